#ifndef BRIVANE_CRYPTO_DESTINATION_H
#define BRIVANE_CRYPTO_DESTINATION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/signature_algorithm.h"
#include "primitives/hash256.h"

namespace brivane::crypto {

// What an address pays to: a commitment (SHA3-256 of the complete reveal payload) to a public
// key of the given algorithm. The fixed fields carry the constant values below in every
// destination the node produces; only the commitment travels in an address.
struct Destination {
    uint8_t version = 1;
    SignatureAlgorithm algorithm = SignatureAlgorithm::MlDsa65;
    uint8_t fixed_byte = 1;
    uint16_t fixed_word = 0;
    primitives::Hash256 commitment;

    friend bool operator==(const Destination&, const Destination&) = default;
};

inline constexpr std::size_t kSerializedDestinationBytes = 37;

// One-byte wire id: MlDsa65 -> 1, anything else -> 0xFF.
uint8_t SignatureAlgorithmToId(SignatureAlgorithm algorithm);
// 1 -> MlDsa65; any other id throws std::invalid_argument
// "Unknown or unsupported signature algorithm id".
SignatureAlgorithm SignatureAlgorithmFromId(uint8_t id);
// The wire id of the default algorithm (1).
uint8_t DefaultSignatureAlgorithmId();

// version, algorithm id, fixed_byte, fixed_word (little-endian), commitment: 37 bytes.
std::array<uint8_t, kSerializedDestinationBytes> SerializeDestination(const Destination& destination);
std::vector<uint8_t> SerializeDestinationBytes(const Destination& destination);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_DESTINATION_H
