#ifndef BRIVANE_NET_ENDPOINT_KEYS_H
#define BRIVANE_NET_ENDPOINT_KEYS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivane::net {

// The identity key each dialled endpoint proved in its last encrypted handshake. An inbound
// session carries no listening port, only the key of the node behind it; this is how a node
// that dialled us is recognised as the one at an endpoint we would dial. Bounded: when full,
// an arbitrary entry makes room (a forgotten key only costs one redundant dial). Not locked;
// the owner guards it.
class EndpointKeys {
public:
    static constexpr std::size_t kMaxEntries = 2048;

    // Remembers `key` for `endpoint`; an empty key (a plaintext link) forgets it.
    void Learn(const std::string& endpoint, std::span<const uint8_t> key);
    // The key last proved at `endpoint`; empty when none is known.
    [[nodiscard]] std::span<const uint8_t> KeyOf(const std::string& endpoint) const;
    // Every endpoint whose last proved key is `key` (none for an empty key).
    [[nodiscard]] std::vector<std::string> EndpointsOf(std::span<const uint8_t> key) const;

private:
    std::unordered_map<std::string, std::vector<uint8_t>> keys_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_ENDPOINT_KEYS_H
