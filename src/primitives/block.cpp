/*
 * Hashes a header through SerializeBlockHeader, so changing that byte layout changes block hashes
 * and proof of work.
 */
#include "primitives/block.h"

#include "crypto/sha256.h"
#include "primitives/block_serialize.h"

namespace brivane::primitives {

Hash256 CBlockHeader::GetHash() const {
    std::vector<uint8_t> bytes;
    SerializeBlockHeader(*this, bytes);
    return crypto::DoubleSha256(bytes);
}

}  // namespace brivane::primitives
