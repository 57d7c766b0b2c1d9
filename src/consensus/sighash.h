#ifndef BRIVANE_CONSENSUS_SIGHASH_H
#define BRIVANE_CONSENSUS_SIGHASH_H

#include <cstddef>

#include "consensus/coins.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

// The message an ML-DSA-65 signature in a spending witness signs. One digest per input; it
// commits to the whole transaction except witnesses and unlocking descriptors, to the outpoint
// being spent and to the script and value of the spent coin. Because no witness enters it,
// inputs can be signed one after another.
namespace brivane::consensus {

// The signature hash of input `input_index` of `tx`, which spends `spent` (only its value
// and script are used). Throws std::runtime_error "sighash input index out of range" when
// `input_index` is not below the number of inputs, before anything is hashed.
primitives::Hash256 ComputeSighash(const primitives::CTransaction& tx, std::size_t input_index,
                                   const Coin& spent);

// Signature hashes of every input of one transaction. The three transaction-wide digests
// (prevouts, sequences, outputs) are computed once at construction instead of once per input,
// which keeps hashing linear in the size of a transaction with many inputs. Results equal
// ComputeSighash exactly.
// Holds a reference to `tx`: the transaction must outlive this object and must not change
// while it is in use.
class TransactionSighasher {
public:
    explicit TransactionSighasher(const primitives::CTransaction& tx);

    // As ComputeSighash, including the exception for an index out of range.
    [[nodiscard]] primitives::Hash256 Compute(std::size_t input_index, const Coin& spent) const;

private:
    const primitives::CTransaction& tx_;
    primitives::Hash256 prevouts_digest_;
    primitives::Hash256 sequences_digest_;
    primitives::Hash256 outputs_digest_;
};

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_SIGHASH_H
