#ifndef BRIVANE_NET_RANDOM_NONCE_H
#define BRIVANE_NET_RANDOM_NONCE_H

#include <array>
#include <cstdint>

#include "util/random.h"

namespace brivane::net {

// 64 bits from the system's random source (the process aborts when there is none).
inline uint64_t RandomNonce() {
    std::array<uint8_t, sizeof(uint64_t)> bytes{};
    util::GetRandomBytesOrAbort(bytes.data(), bytes.size());
    uint64_t nonce = 0;
    for (const uint8_t byte : bytes) nonce = (nonce << 8) | byte;
    return nonce;
}

}  // namespace brivane::net

#endif  // BRIVANE_NET_RANDOM_NONCE_H
