#ifndef BRIVANE_NET_FRAME_H
#define BRIVANE_NET_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The 10-byte frame header and the process-wide limits shared by every connection. A frame is
// magic (u32), type (u16) and payload length (u32), all little-endian, followed directly by the
// payload; there is no checksum.
namespace brivane::net {

// 1 MiB plus 64 bytes: room for a full-size payload and the encrypted transport's framing.
inline constexpr uint32_t kMaxFramePayload = 1'048'640;
inline constexpr uint64_t kMaxFramesPerWindow = 512;
// A rate window has ended once more than this many nanoseconds have passed since its start.
inline constexpr int64_t kFrameWindowNanos = 999'999'999;
inline constexpr std::size_t kFrameHeaderSize = 10;

struct FrameHeader {
    uint32_t magic = 0;
    uint16_t type = 0;
    uint32_t length = 0;
};

std::array<uint8_t, kFrameHeaderSize> SerializeFrameHeader(const FrameHeader& header);
FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes);

// False when the header's magic is not `expected_magic` (nothing is written then); otherwise
// writes the type (widened) and the length into the outputs that are given.
bool DecodeFrameHeader(const FrameHeader& header, uint32_t expected_magic, uint32_t* type, uint32_t* length);

// True when a payload of `length` bytes may travel in one frame; otherwise counts one drop.
bool CheckFramePayloadSize(uint32_t length);
// Frames refused for an oversized payload, in either direction, since the process started.
uint64_t GetFramePayloadDrops();

}  // namespace brivane::net

#endif  // BRIVANE_NET_FRAME_H
