/*
 * Builds and parses a fixed layout of a 7-byte header followed by a public key, and derives a
 * destination from such a payload. Builder and parser share the same constants, so what one
 * returns the other accepts. The destination path parses first and then hashes the raw input, so
 * the header bytes are committed to along with the key.
 */
#include "crypto/reveal_payload.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "crypto/pq_sizes.h"
#include "crypto/sha3.h"

namespace brivane::crypto {
namespace {

constexpr uint8_t kPayloadVersion = 1;
constexpr uint8_t kFixedByte = 1;
constexpr uint16_t kFixedWord = 0;
constexpr uint8_t kMlDsa65Id = 1;

// 7 + 1952 = 1959; changing one of these constants alone stops the build.
static_assert(kRevealPayloadBytes == kRevealPayloadHeaderBytes + kDilithiumPublicKeyBytes);

// Low byte first: A0 07 gives 160 + 7 * 256 = 1952. The caller must guarantee two readable bytes
// at p.
uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::vector<uint8_t> BuildRevealPayload(std::span<const uint8_t> public_key) {
    if (public_key.size() != kDilithiumPublicKeyBytes) {
        throw std::invalid_argument("ML-DSA public key size mismatch");
    }
    constexpr auto kKeyLength = static_cast<uint16_t>(kDilithiumPublicKeyBytes);
    const std::array<uint8_t, kRevealPayloadHeaderBytes> header{
        kPayloadVersion,
        kMlDsa65Id,
        kFixedByte,
        static_cast<uint8_t>(kFixedWord & 0xFFU),
        static_cast<uint8_t>(kFixedWord >> 8),
        static_cast<uint8_t>(kKeyLength & 0xFFU),
        static_cast<uint8_t>(kKeyLength >> 8),
    };
    std::vector<uint8_t> payload;
    payload.reserve(kRevealPayloadBytes);
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), public_key.begin(), public_key.end());
    return payload;
}

bool ParseRevealPayload(const uint8_t* data, std::size_t len, RevealPayload* out) {
    // The length test must precede the reads below, which reach index 6, the last header byte.
    if (out == nullptr || data == nullptr || len < kRevealPayloadHeaderBytes) return false;
    if (data[1] != kMlDsa65Id) return false;
    const uint16_t fixed_word = ReadLe16(data + 3);
    // The total length must match exactly, so a correct header followed by a key one byte short or
    // long (1958 or 1960 bytes in all) is rejected.
    if (data[0] != kPayloadVersion || data[2] != kFixedByte || fixed_word != kFixedWord ||
        static_cast<std::size_t>(ReadLe16(data + 5)) != kDilithiumPublicKeyBytes || len != kRevealPayloadBytes) {
        return false;
    }
    out->version = data[0];
    out->algorithm = SignatureAlgorithm::MlDsa65;
    out->fixed_byte = data[2];
    out->fixed_word = fixed_word;
    out->public_key.assign(data + kRevealPayloadHeaderBytes, data + len);
    return true;
}

Destination DestinationFromRevealPayload(std::span<const uint8_t> payload) {
    RevealPayload parsed;
    if (!ParseRevealPayload(payload.data(), payload.size(), &parsed)) {
        throw std::invalid_argument("Invalid P2BH reveal payload");
    }
    Destination destination;
    destination.version = 1;
    destination.algorithm = SignatureAlgorithm::MlDsa65;
    destination.fixed_byte = parsed.fixed_byte;
    destination.fixed_word = parsed.fixed_word;
    // Since the parser accepts a single encoding for a given key, each key leads to one
    // commitment.
    destination.commitment = Sha3_256(payload);
    return destination;
}

}  // namespace brivane::crypto
