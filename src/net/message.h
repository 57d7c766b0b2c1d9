#ifndef BRIVANE_NET_MESSAGE_H
#define BRIVANE_NET_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/message_type.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

// Payload layouts of the P2P messages: one encoder per message and, where the node reads the
// message, one strict parser. Encoders write what they are given without checks. Parsers accept
// a message only when its type matches, every count is within its bound and the payload ends
// exactly where the layout ends; a count is compared with the bytes that remain before anything
// is allocated. A parser that returns false may have written part of its output, which the
// caller then discards; a parser given a message of another type leaves the output untouched.
namespace brivane::net {

inline constexpr std::size_t kMaxNetworkIdLength = 64;
inline constexpr std::size_t kMaxInvItems = 50'000;
inline constexpr std::size_t kMaxLocatorHashes = 64;
inline constexpr std::size_t kMaxHeadersPerMessage = 2000;

struct VersionPayload {
    uint32_t version = 0;
    uint64_t services = 0;
    int64_t timestamp = 0;        // sender's clock, Unix seconds
    uint32_t transport_mode = 0;  // 0 or 1 on the wire
    bool encrypt_request = false;
    std::string network_id;  // at most kMaxNetworkIdLength bytes on the wire
    primitives::Hash256 genesis_hash{};

    friend bool operator==(const VersionPayload&, const VersionPayload&) = default;
};

enum class InvType : uint32_t {
    Tx = 1,
    Block = 2,
};

struct InvItem {
    uint32_t type = 0;  // an InvType value
    primitives::Hash256 hash{};

    friend bool operator==(const InvItem&, const InvItem&) = default;
};

struct GetHeadersPayload {
    std::vector<primitives::Hash256> locator;  // at most kMaxLocatorHashes
    primitives::Hash256 stop_hash{};
    uint32_t max_headers = 0;  // the parser caps it at kMaxHeadersPerMessage

    friend bool operator==(const GetHeadersPayload&, const GetHeadersPayload&) = default;
};

struct HandshakeInitPayload {
    std::vector<uint8_t> kem_public_key;       // ML-KEM-768 public key
    std::vector<uint8_t> identity_public_key;  // ML-DSA-65 public key

    friend bool operator==(const HandshakeInitPayload&, const HandshakeInitPayload&) = default;
};

struct HandshakeResponsePayload {
    std::vector<uint8_t> kem_ciphertext;       // ML-KEM-768 ciphertext
    std::vector<uint8_t> identity_public_key;  // ML-DSA-65 public key
    std::vector<uint8_t> signature;            // ML-DSA-65 signature

    friend bool operator==(const HandshakeResponsePayload&, const HandshakeResponsePayload&) = default;
};

// Version: version u32 | services u64 | timestamp i64 | transport mode u8 | encrypt u8 |
// CompactSize n, n network-id bytes | genesis hash (32). Refused: a mode or encrypt byte other
// than 0 or 1, a version below 5, n above 64.
Message MakeVersionMessage(const VersionPayload& payload);
bool ParseVersionMessage(const Message& message, VersionPayload* out);

// Verack: empty payload. Recognised by type alone.
Message MakeVerackMessage();
bool IsVerackMessage(const Message& message);

// Inv and GetData: CompactSize count, then count items of kind u32 (1 or 2) and hash (32).
Message MakeInvMessage(const std::vector<InvItem>& items);
bool ParseInvMessage(const Message& message, std::vector<InvItem>* out);
Message MakeGetDataMessage(const std::vector<InvItem>& items);
bool ParseGetDataMessage(const Message& message, std::vector<InvItem>* out);

// Tx and Block: the serialized transaction or block, copied unchanged. Receivers deserialize
// the payload themselves.
Message MakeTxMessage(std::span<const uint8_t> serialized_tx);
Message MakeBlockMessage(std::span<const uint8_t> serialized_block);

// Ping and Pong: exactly 8 bytes, the nonce.
Message MakePingMessage(uint64_t nonce);
bool ParsePingMessage(const Message& message, uint64_t* nonce);
Message MakePongMessage(uint64_t nonce);
bool ParsePongMessage(const Message& message, uint64_t* nonce);

// GetHeaders: CompactSize count, count locator hashes, stop hash, max_headers u32 (a received
// value above 2000 is read as 2000).
Message MakeGetHeadersMessage(const GetHeadersPayload& payload);
bool ParseGetHeadersMessage(const Message& message, GetHeadersPayload* out);

// Headers: CompactSize count (at most 2000), then count 80-byte block headers.
Message MakeHeadersMessage(const std::vector<primitives::CBlockHeader>& headers);
bool ParseHeadersMessage(const Message& message, std::vector<primitives::CBlockHeader>* out);

// Transport handshake messages: fixed-size fields concatenated without length prefixes.
// Init: KEM public key, identity public key. Response: KEM ciphertext, identity public key,
// signature. Finalize: one signature. Finished: a 32-byte digest. The parsers take the sizes
// from the post-quantum key wrappers, which throw std::runtime_error when the backend does not
// provide the expected schemes.
Message MakeHandshakeInitMessage(const HandshakeInitPayload& payload);
bool ParseHandshakeInitMessage(const Message& message, HandshakeInitPayload* out);
Message MakeHandshakeResponseMessage(const HandshakeResponsePayload& payload);
bool ParseHandshakeResponseMessage(const Message& message, HandshakeResponsePayload* out);
Message MakeHandshakeFinalizeMessage(std::span<const uint8_t> signature);
bool ParseHandshakeFinalizeMessage(const Message& message, std::vector<uint8_t>* signature);
Message MakeHandshakeFinishedMessage(const primitives::Hash256& digest);
bool ParseHandshakeFinishedMessage(const Message& message, primitives::Hash256* digest);

}  // namespace brivane::net

#endif  // BRIVANE_NET_MESSAGE_H
