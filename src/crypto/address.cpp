/*
 * Converts between a destination's commitment and its bech32m address text. Both directions use
 * the same witness version, so decoding rejects text that carries another one.
 */
#include "crypto/address.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/bech32m.h"

namespace brivane::crypto {
namespace {

constexpr uint8_t kAddressWitnessVersion = 1;

}  // namespace

std::string EncodeAddress(const Destination& destination, std::string_view hrp) {
    return util::Bech32mEncode(hrp, kAddressWitnessVersion, destination.commitment.span());
}

bool DecodeAddress(std::string_view address, std::string_view expected_hrp, Destination* out) {
    uint8_t version = 0;
    std::vector<uint8_t> program;
    // The decoder only allocates a bounded program (at most 90 characters of text).
    if (!util::Bech32mDecode(address, expected_hrp, &version, &program)) return false;
    // The size check also keeps the copy below within the fixed-size commitment.
    if (version != kAddressWitnessVersion || program.size() != primitives::Hash256::kSize) return false;
    if (out != nullptr) {
        // Fields other than the commitment keep the defaults of Destination.
        Destination decoded;
        std::copy(program.begin(), program.end(), decoded.commitment.begin());
        *out = decoded;
    }
    return true;
}

}  // namespace brivane::crypto
