/*
 * Allocates zeroed heap blocks for secret bytes and wipes each over its full size before freeing
 * it.
 */
#include "crypto/secret_bytes.h"

#include "util/secure_wipe.h"

namespace brivane::crypto {

// The "()" value-initialises: the block starts as zeros.
SecretBytes::SecretBytes(std::size_t size) : block_(new uint8_t[size](), secret_bytes_detail::WipeAndDelete{size}) {}

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), block_.get());
}

void secret_bytes_detail::WipeAndDelete::operator()(uint8_t* block) const noexcept {
    // The wipe must come first: after delete[] the block may no longer be touched.
    util::SecureWipe(block, size);
    delete[] block;
}

}  // namespace brivane::crypto
