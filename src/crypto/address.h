#ifndef BRIVANE_CRYPTO_ADDRESS_H
#define BRIVANE_CRYPTO_ADDRESS_H

#include <string>
#include <string_view>

#include "crypto/destination.h"

// Address text: bech32m with witness version 1 and the destination's 32-byte commitment as
// program, under the network's human-readable part.
namespace brivane::crypto {

// Throws std::invalid_argument from the encoder for an unusable HRP ("Invalid HRP").
std::string EncodeAddress(const Destination& destination, std::string_view hrp);

// True for valid bech32m under expected_hrp (compared ignoring case) with witness version 1 and
// a 32-byte program; then *out (when not null) receives {1, MlDsa65, 1, 0, program}. *out is
// untouched on failure. Never throws.
bool DecodeAddress(std::string_view address, std::string_view expected_hrp, Destination* out);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_ADDRESS_H
