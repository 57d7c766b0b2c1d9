#ifndef BRIVANE_NET_MESSAGE_TYPE_H
#define BRIVANE_NET_MESSAGE_TYPE_H

#include <cstdint>
#include <vector>

namespace brivane::net {

// Message ids as they travel in the 16-bit type field of a frame.
enum class MessageType : uint16_t {
    Version = 1,
    Verack = 2,
    Inv = 3,
    Tx = 4,
    Block = 5,
    Ping = 6,
    Pong = 7,
    HandshakeInit = 8,
    HandshakeResponse = 9,
    HandshakeFinalize = 10,
    Encrypted = 11,
    GetHeaders = 12,
    Headers = 13,
    GetData = 14,
    HandshakeFinished = 15,
};

// One P2P message: its type and its payload. The type is kept as the raw wire value so that a
// frame of an unknown type still passes the frame layer; compare it with
// static_cast<uint16_t>(MessageType::...).
struct Message {
    uint16_t type = 0;
    std::vector<uint8_t> payload;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_MESSAGE_TYPE_H
