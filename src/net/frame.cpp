/*
 * Converts frame headers to and from their wire bytes by shifting, so neither host byte order nor
 * struct padding matters. Parsing accepts any ten bytes; the magic and the length are judged
 * afterwards by separate calls, and a receiver makes them in that order before making room for the
 * payload.
 */
#include "net/frame.h"

#include <atomic>

namespace brivane::net {

namespace {

// The only state shared between connections.
std::atomic<uint64_t> g_frame_payload_drops{0};

}  // namespace

std::array<uint8_t, kFrameHeaderSize> SerializeFrameHeader(const FrameHeader& header) {
    std::array<uint8_t, kFrameHeaderSize> bytes{};
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(header.magic >> (8 * i));
    for (std::size_t i = 0; i < 2; ++i) bytes[4 + i] = static_cast<uint8_t>(header.type >> (8 * i));
    // A length of 300 (0x12C) goes out as 2C 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) bytes[6 + i] = static_cast<uint8_t>(header.length >> (8 * i));
    return bytes;
}

FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes) {
    FrameHeader header;
    // Widened before the shift: a byte of 0x80 or more moved up 24 bits would not fit an int.
    for (std::size_t i = 0; i < 4; ++i) header.magic |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    header.type = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    for (std::size_t i = 0; i < 4; ++i) header.length |= static_cast<uint32_t>(bytes[6 + i]) << (8 * i);
    return header;
}

bool DecodeFrameHeader(const FrameHeader& header, uint32_t expected_magic, uint32_t* type, uint32_t* length) {
    if (header.magic != expected_magic) return false;
    if (type != nullptr) *type = header.type;
    if (length != nullptr) *length = header.length;
    return true;
}

bool CheckFramePayloadSize(uint32_t length) {
    if (length <= kMaxFramePayload) return true;
    // Relaxed is enough for a plain tally that orders no other memory.
    g_frame_payload_drops.fetch_add(1, std::memory_order_relaxed);
    return false;
}

uint64_t GetFramePayloadDrops() { return g_frame_payload_drops.load(std::memory_order_relaxed); }

}  // namespace brivane::net
