/*
 * Each id comes from a fresh serialization hashed with SHA3-256; the witness test also steers the
 * serializer's choice of layout, so it affects the wtxid but never the txid.
 */
#include "primitives/transaction.h"

#include <algorithm>

#include "crypto/sha3.h"
#include "primitives/transaction_serialize.h"

namespace brivane::primitives {
namespace {

Hash256 HashSerialization(const CTransaction& tx, bool with_witness) {
    std::vector<uint8_t> bytes;
    SerializeTransaction(tx, bytes, with_witness);
    return crypto::Sha3_256(bytes);
}

}  // namespace

bool CTransaction::HasWitness() const {
    return std::any_of(vin.begin(), vin.end(), [](const CTxIn& in) { return !in.witness.empty(); });
}

// The size test comes first, so vin[0] is not read from an empty list.
bool CTransaction::IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

Hash256 CTransaction::GetTxid() const { return HashSerialization(*this, false); }

Hash256 CTransaction::GetWtxid() const { return HashSerialization(*this, true); }

}  // namespace brivane::primitives
