#ifndef BRIVANE_NET_ENDPOINT_KEYS_H
#define BRIVANE_NET_ENDPOINT_KEYS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivane::net {

// The identity key each dialled endpoint proved in its last encrypted handshake, and the numeric
// address the proving session came from. An inbound session carries no listening port, only the
// key of the node behind it and its address; this is how a node that dialled us is recognised as
// the one at an endpoint we would dial. A key alone is not enough: anything that relays bytes (a
// plain TCP forwarder) carries the same key from another address, and such a session must never
// pass for the direct one. Bounded: when full, an arbitrary entry makes room (a forgotten key
// only costs one redundant dial). Not locked; the owner guards it.
class EndpointKeys {
public:
    static constexpr std::size_t kMaxEntries = 2048;

    // Remembers that `endpoint` proved `key` on a session from `address` (numeric, no port); an
    // empty key (a plaintext link) forgets the endpoint.
    void Learn(const std::string& endpoint, std::span<const uint8_t> key, const std::string& address);
    // Whether a session proving `key` from `address` is the node last proved at `endpoint`:
    // false when nothing is known of the endpoint or either part differs.
    [[nodiscard]] bool Matches(const std::string& endpoint, std::span<const uint8_t> key,
                               const std::string& address) const;
    // Every endpoint whose last proof is `key` from `address` (none for an empty key).
    [[nodiscard]] std::vector<std::string> EndpointsOf(std::span<const uint8_t> key, const std::string& address) const;

private:
    struct Proof {
        std::vector<uint8_t> key;
        std::string address;
    };
    [[nodiscard]] static bool Same(const Proof& proof, std::span<const uint8_t> key, const std::string& address);

    std::unordered_map<std::string, Proof> proofs_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_ENDPOINT_KEYS_H
