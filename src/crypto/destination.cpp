/*
 * Turns a Destination into its fixed 37-byte wire form and maps signature algorithms to and from
 * one-byte ids. The two directions treat the unknown differently: an unrecognised algorithm is
 * written as 0xFF, while reading any id but 1 throws, so 0xFF cannot be read back.
 */
#include "crypto/destination.h"

#include <algorithm>
#include <stdexcept>

namespace brivane::crypto {
namespace {

constexpr uint8_t kMlDsa65Id = 1;
constexpr uint8_t kUnknownAlgorithmId = 0xFF;

}  // namespace

uint8_t SignatureAlgorithmToId(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::MlDsa65 ? kMlDsa65Id : kUnknownAlgorithmId;
}

SignatureAlgorithm SignatureAlgorithmFromId(uint8_t id) {
    if (id == kMlDsa65Id) return SignatureAlgorithm::MlDsa65;
    throw std::invalid_argument("Unknown or unsupported signature algorithm id");
}

uint8_t DefaultSignatureAlgorithmId() { return kMlDsa65Id; }

std::array<uint8_t, kSerializedDestinationBytes> SerializeDestination(const Destination& destination) {
    std::array<uint8_t, kSerializedDestinationBytes> out{};
    out[0] = destination.version;
    out[1] = SignatureAlgorithmToId(destination.algorithm);
    out[2] = destination.fixed_byte;
    // Low byte first whatever the host's byte order: a fixed_word of 0x0102 is stored as 02 01.
    out[3] = static_cast<uint8_t>(destination.fixed_word & 0xFFU);
    out[4] = static_cast<uint8_t>(destination.fixed_word >> 8);
    // Five header bytes and the 32-byte commitment fill the array exactly.
    std::copy(destination.commitment.begin(), destination.commitment.end(), out.begin() + 5);
    return out;
}

std::vector<uint8_t> SerializeDestinationBytes(const Destination& destination) {
    const auto bytes = SerializeDestination(destination);
    return {bytes.begin(), bytes.end()};
}

}  // namespace brivane::crypto
