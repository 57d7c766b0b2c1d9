/*
 * Turns typed P2P messages into payload bytes and back. Each encoder appends its fields in wire
 * order to the payload of a fresh Message. Each parser checks the type, then walks the payload in
 * the same order with one `offset` that every successful read advances, so an encoder and its
 * parser must change together. Inv and GetData share one encoder and parser, as do Ping and Pong,
 * with the message type as the sole difference.
 */
#include "net/message.h"

#include <algorithm>

#include "primitives/block_serialize.h"
#include "primitives/serialize.h"

namespace brivane::net {

namespace {

// Version messages below protocol version 5 are refused.
constexpr uint32_t kMinProtocolVersion = 5;
// version (4) + services (8) + timestamp (8) + mode (1) + encrypt (1): the fixed part that
// precedes the network-id length.
constexpr std::size_t kVersionFixedSize = 22;
// Must equal what MakeInventory writes per item, because ParseInventory divides by it: 4 bytes of
// kind and a 32-byte hash make 36.
constexpr std::size_t kInvItemSize = 4 + primitives::Hash256::kSize;
constexpr std::size_t kNonceSize = 8;

constexpr uint16_t Wire(MessageType type) { return static_cast<uint16_t>(type); }

// Compares raw wire values, so a type outside the enum matches nothing and needs no special case.
bool Is(const Message& message, MessageType type) { return message.type == Wire(type); }

Message Make(MessageType type) { return Message{Wire(type), {}}; }

void WriteHash(std::vector<uint8_t>& out, const primitives::Hash256& hash) {
    out.insert(out.end(), hash.begin(), hash.end());
}

// Requires `offset` to be no greater than the buffer size; beyond it the unsigned subtraction
// would wrap and let the check pass. On a short buffer neither `offset` nor `hash` changes.
bool ReadHash(std::span<const uint8_t> buffer, std::size_t& offset, primitives::Hash256* hash) {
    if (buffer.size() - offset < primitives::Hash256::kSize) return false;
    *hash = primitives::Hash256::FromSpan(buffer.subspan(offset).first<primitives::Hash256::kSize>());
    offset += primitives::Hash256::kSize;
    return true;
}

bool ReadFlagByte(std::span<const uint8_t> buffer, std::size_t& offset, uint8_t* value) {
    // The bounds test must come first, since the second operand reads the byte. A refused byte is
    // not consumed.
    if (offset >= buffer.size() || buffer[offset] > 1) return false;
    *value = buffer[offset++];
    return true;
}

Message MakeInventory(MessageType type, const std::vector<InvItem>& items) {
    Message message = Make(type);
    // The exact final size, so the appends below need no reallocation: 3 items take 1 + 3 * 36 =
    // 109 bytes.
    message.payload.reserve(primitives::CompactSizeLength(items.size()) + items.size() * kInvItemSize);
    primitives::WriteCompactSize(message.payload, items.size());
    for (const InvItem& item : items) {
        primitives::WriteU32(message.payload, item.type);
        WriteHash(message.payload, item.hash);
    }
    return message;
}

bool ParseInventory(MessageType type, const Message& message, std::vector<InvItem>* out) {
    if (!Is(message, type) || out == nullptr) return false;
    const std::span<const uint8_t> payload(message.payload);
    std::size_t offset = 0;
    uint64_t count = 0;
    if (!primitives::ReadCompactSize(payload, offset, &count)) return false;
    // Bounded by what the payload can hold before anything is reserved.
    const std::size_t rest = payload.size() - offset;
    // With 72 bytes left, 72 / 36 = 2, so a count of 3 is refused here. The comparison stays in 64
    // bits, so a huge count is not narrowed first. This is an upper bound only: a count of 1
    // passes and the leftover bytes are caught at the end.
    if (count > std::min<uint64_t>(rest / kInvItemSize, kMaxInvItems)) return false;

    out->clear();
    primitives::ReserveForCount(*out, count, rest);
    for (uint64_t i = 0; i < count; ++i) {
        InvItem item;
        if (!primitives::ReadU32(payload, offset, &item.type)) return false;
        // One unknown kind refuses the whole message, not just its item. A new InvType value must
        // be added here before it can be received.
        if (item.type != static_cast<uint32_t>(InvType::Tx) && item.type != static_cast<uint32_t>(InvType::Block)) {
            return false;
        }
        if (!ReadHash(payload, offset, &item.hash)) return false;
        out->push_back(item);
    }
    // Rejects trailing bytes: a count of 1 followed by 72 bytes leaves 36 unread and gives false,
    // although `out` already holds the item.
    return offset == payload.size();
}

Message MakeNonce(MessageType type, uint64_t nonce) {
    Message message = Make(type);
    primitives::WriteU64(message.payload, nonce);
    return message;
}

bool ParseNonce(MessageType type, const Message& message, uint64_t* nonce) {
    if (!Is(message, type) || nonce == nullptr) return false;
    // The exact length is settled before the read, so a payload of the wrong size leaves `nonce`
    // unwritten.
    if (message.payload.size() != kNonceSize) return false;
    std::size_t offset = 0;
    return primitives::ReadU64(message.payload, offset, nonce);
}

}  // namespace

Message MakeVersionMessage(const VersionPayload& payload) {
    Message message = Make(MessageType::Version);
    std::vector<uint8_t>& out = message.payload;
    primitives::WriteU32(out, payload.version);
    primitives::WriteU64(out, payload.services);
    // The cast keeps the bit pattern, so negative times survive: -1 travels as eight 0xFF bytes
    // and the parser's cast back yields -1.
    primitives::WriteU64(out, static_cast<uint64_t>(payload.timestamp));
    // One byte carries the mode, and the parser takes 0 or 1 alone, so callers must keep to those
    // values for the message to be accepted.
    out.push_back(static_cast<uint8_t>(payload.transport_mode & 0xFF));
    out.push_back(payload.encrypt_request ? 1 : 0);
    primitives::WriteCompactSize(out, payload.network_id.size());
    out.insert(out.end(), payload.network_id.begin(), payload.network_id.end());
    WriteHash(out, payload.genesis_hash);
    return message;
}

bool ParseVersionMessage(const Message& message, VersionPayload* out) {
    if (!Is(message, MessageType::Version) || out == nullptr) return false;
    const std::span<const uint8_t> payload(message.payload);
    // Turns short payloads away before `out` is touched. The smallest accepted message is longer:
    // 22 fixed bytes, 1 length byte for an empty network id and 32 hash bytes make 55.
    if (payload.size() < kVersionFixedSize) return false;

    std::size_t offset = 0;
    uint64_t timestamp = 0;
    uint8_t mode = 0;
    uint8_t encrypt = 0;
    // Version and services go straight into `out`, so they are already overwritten when a flag
    // byte is refused; the other fields pass through locals because their types differ.
    if (!primitives::ReadU32(payload, offset, &out->version) || !primitives::ReadU64(payload, offset, &out->services) ||
        !primitives::ReadU64(payload, offset, &timestamp) || !ReadFlagByte(payload, offset, &mode) ||
        !ReadFlagByte(payload, offset, &encrypt)) {
        return false;
    }
    out->timestamp = static_cast<int64_t>(timestamp);
    out->transport_mode = mode;
    out->encrypt_request = encrypt != 0;
    // Resets the variable part before the first refusal that follows, so a reused `out` keeps no
    // id or hash from an earlier message.
    out->network_id.clear();
    out->genesis_hash.SetNull();
    if (out->version < kMinProtocolVersion) return false;

    uint64_t id_length = 0;
    if (!primitives::ReadCompactSize(payload, offset, &id_length) || id_length > kMaxNetworkIdLength) return false;
    const auto n = static_cast<std::size_t>(id_length);
    // The length is at most 64 by now, so the sum cannot overflow. An id of 4 bytes needs 36 bytes
    // left; this check also keeps the iterator range below inside the payload.
    if (payload.size() - offset < n + primitives::Hash256::kSize) return false;
    out->network_id.assign(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                           payload.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    if (!ReadHash(payload, offset, &out->genesis_hash)) return false;
    return offset == payload.size();
}

Message MakeVerackMessage() { return Make(MessageType::Verack); }

bool IsVerackMessage(const Message& message) { return Is(message, MessageType::Verack); }

Message MakeInvMessage(const std::vector<InvItem>& items) { return MakeInventory(MessageType::Inv, items); }

bool ParseInvMessage(const Message& message, std::vector<InvItem>* out) {
    return ParseInventory(MessageType::Inv, message, out);
}

Message MakeGetDataMessage(const std::vector<InvItem>& items) { return MakeInventory(MessageType::GetData, items); }

bool ParseGetDataMessage(const Message& message, std::vector<InvItem>* out) {
    return ParseInventory(MessageType::GetData, message, out);
}

Message MakeTxMessage(std::span<const uint8_t> serialized_tx) {
    // The inner braces pick the vector's iterator-range constructor, so the message owns a copy
    // and the caller's buffer may go afterwards.
    return Message{Wire(MessageType::Tx), {serialized_tx.begin(), serialized_tx.end()}};
}

Message MakeBlockMessage(std::span<const uint8_t> serialized_block) {
    return Message{Wire(MessageType::Block), {serialized_block.begin(), serialized_block.end()}};
}

Message MakePingMessage(uint64_t nonce) { return MakeNonce(MessageType::Ping, nonce); }

bool ParsePingMessage(const Message& message, uint64_t* nonce) { return ParseNonce(MessageType::Ping, message, nonce); }

Message MakePongMessage(uint64_t nonce) { return MakeNonce(MessageType::Pong, nonce); }

bool ParsePongMessage(const Message& message, uint64_t* nonce) { return ParseNonce(MessageType::Pong, message, nonce); }

Message MakeGetHeadersMessage(const GetHeadersPayload& payload) {
    Message message = Make(MessageType::GetHeaders);
    std::vector<uint8_t>& out = message.payload;
    // The extra hash is the stop hash and the 4 bytes are max_headers: a locator of 2 takes 1 + 3
    // * 32 + 4 = 101 bytes.
    out.reserve(primitives::CompactSizeLength(payload.locator.size()) +
                (payload.locator.size() + 1) * primitives::Hash256::kSize + 4);
    primitives::WriteCompactSize(out, payload.locator.size());
    for (const primitives::Hash256& hash : payload.locator) WriteHash(out, hash);
    WriteHash(out, payload.stop_hash);
    primitives::WriteU32(out, payload.max_headers);
    return message;
}

bool ParseGetHeadersMessage(const Message& message, GetHeadersPayload* out) {
    if (!Is(message, MessageType::GetHeaders) || out == nullptr) return false;
    const std::span<const uint8_t> payload(message.payload);
    std::size_t offset = 0;
    uint64_t count = 0;
    if (!primitives::ReadCompactSize(payload, offset, &count)) return false;
    // The stop hash and max_headers follow the locator.
    constexpr std::size_t kTrailerSize = primitives::Hash256::kSize + 4;
    const std::size_t rest = payload.size() - offset;
    // Must precede the subtraction below, which would wrap for a shorter remainder and allow far
    // too large a count.
    if (rest < kTrailerSize) return false;
    // With 100 bytes left, (100 - 36) / 32 = 2, so at most two locator hashes are accepted. An
    // empty locator is valid.
    if (count > std::min<uint64_t>((rest - kTrailerSize) / primitives::Hash256::kSize, kMaxLocatorHashes)) {
        return false;
    }

    out->locator.clear();
    primitives::ReserveForCount(out->locator, count, rest);
    for (uint64_t i = 0; i < count; ++i) {
        primitives::Hash256 hash;
        if (!ReadHash(payload, offset, &hash)) return false;
        out->locator.push_back(hash);
    }
    uint32_t max_headers = 0;
    if (!ReadHash(payload, offset, &out->stop_hash) || !primitives::ReadU32(payload, offset, &max_headers)) {
        return false;
    }
    // An excessive request is lowered, not refused: 5000 becomes 2000, while 0 stays 0.
    out->max_headers = std::min<uint32_t>(max_headers, static_cast<uint32_t>(kMaxHeadersPerMessage));
    return offset == payload.size();
}

// Does not split long lists: callers must pass at most kMaxHeadersPerMessage headers, or
// ParseHeadersMessage refuses the result.
Message MakeHeadersMessage(const std::vector<primitives::CBlockHeader>& headers) {
    Message message = Make(MessageType::Headers);
    message.payload.reserve(primitives::CompactSizeLength(headers.size()) +
                            headers.size() * primitives::kBlockHeaderSize);
    primitives::WriteCompactSize(message.payload, headers.size());
    for (const primitives::CBlockHeader& header : headers) primitives::SerializeBlockHeader(header, message.payload);
    return message;
}

bool ParseHeadersMessage(const Message& message, std::vector<primitives::CBlockHeader>* out) {
    if (!Is(message, MessageType::Headers) || out == nullptr) return false;
    const std::span<const uint8_t> payload(message.payload);
    std::size_t offset = 0;
    uint64_t count = 0;
    if (!primitives::ReadCompactSize(payload, offset, &count)) return false;
    const std::size_t rest = payload.size() - offset;
    // With 239 bytes left, 239 / 80 = 2, so a count of 3 is refused before any header is read.
    if (count > std::min<uint64_t>(rest / primitives::kBlockHeaderSize, kMaxHeadersPerMessage)) return false;

    out->clear();
    primitives::ReserveForCount(*out, count, rest);
    for (uint64_t i = 0; i < count; ++i) {
        primitives::CBlockHeader header;
        if (!primitives::DeserializeBlockHeader(payload, offset, &header)) return false;
        out->push_back(header);
    }
    return offset == payload.size();
}

}  // namespace brivane::net
