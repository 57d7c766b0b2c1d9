#ifndef BRIVANE_CRYPTO_REVEAL_PAYLOAD_H
#define BRIVANE_CRYPTO_REVEAL_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/destination.h"
#include "crypto/signature_algorithm.h"

// The P2BH reveal payload: what a spender shows in the witness to open the commitment an
// output pays to. Exactly 1959 bytes:
//   01 (version) | 01 (algorithm id, ML-DSA-65) | 01 (fixed byte) | 00 00 (fixed word, LE) |
//   A0 07 (key length 1952, LE) | the 1952-byte ML-DSA-65 public key.
namespace brivane::crypto {

inline constexpr std::size_t kRevealPayloadHeaderBytes = 7;
inline constexpr std::size_t kRevealPayloadBytes = 1959;

struct RevealPayload {
    uint8_t version = 1;
    SignatureAlgorithm algorithm = SignatureAlgorithm::MlDsa65;
    uint8_t fixed_byte = 1;
    uint16_t fixed_word = 0;
    std::vector<uint8_t> public_key;
};

// Throws std::invalid_argument "ML-DSA public key size mismatch" for a key that is not 1952 bytes.
std::vector<uint8_t> BuildRevealPayload(std::span<const uint8_t> public_key);

// Accepts exactly the 1959-byte form above; *out is written only on success. Never throws;
// false for null data or a null out.
bool ParseRevealPayload(const uint8_t* data, std::size_t len, RevealPayload* out);

// The destination committing to a payload (commitment = SHA3-256 of all its bytes). Throws
// std::invalid_argument "Invalid P2BH reveal payload" for a payload that does not parse.
Destination DestinationFromRevealPayload(std::span<const uint8_t> payload);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_REVEAL_PAYLOAD_H
