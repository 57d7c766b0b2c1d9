#ifndef BRIVANE_CONSENSUS_BLOCK_VALIDATION_H
#define BRIVANE_CONSENSUS_BLOCK_VALIDATION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "consensus/coins.h"
#include "primitives/block.h"
#include "util/worker_pool.h"

namespace brivane::consensus {

// The four bytes "BRVW" and the version byte 0x01 that precede the witness merkle root in the
// coinbase's unlocking descriptor.
inline constexpr uint8_t kWitnessCommitmentTag[5] = {'B', 'R', 'V', 'W', 0x01};
inline constexpr std::size_t kMaxCoinbaseDescriptorSize = 100;

// Checks `block` against the consensus rules at `height` and applies it to `coins` and
// `revealed`: every input is spent, every output added, every revealed key recorded. It is the
// only place where a block's transactions change chain state. Context that depends on the
// surrounding chain (expected bits, timestamps, parent height) is checked by the caller first.
//
//  - `lock_time_reference`: handed to every transaction check (callers pass the median time of
//    the 11 blocks before this one).
//  - `max_block_serialized_size`: 0 switches the size rule off.
//  - `witness_commitment_height`: from this height on the coinbase must commit to the witness
//    merkle root.
//  - `reason` (nullable): the text of the first failed rule.
//
// All or nothing: when the result is false the two sets are exactly as they were before the
// call (every change made on the way is undone before returning, and also when an exception
// such as std::bad_alloc leaves). Callers can therefore validate directly against the sets
// they keep and never observe a half-applied block, and need no scratch copy of a whole set
// per block. The undo is a private journal of this call, not an operation of the sets, which
// stay plain values.
//
// The signature checks of the block's inputs run on SignatureCheckPool() (see
// consensus/witness_check_batch.h) while the other rules are checked on the calling thread.
bool ValidateAndApplyBlock(const primitives::CBlock& block, uint32_t height, uint64_t lock_time_reference,
                           uint32_t max_block_serialized_size, uint32_t witness_commitment_height,
                           UTXOSet* coins, RevealedPubkeySet* revealed, std::string* reason);

// Blocks with fewer inputs than this check their signatures on the calling thread: handing a
// few checks to other threads costs more in wake-ups than it saves.
inline constexpr std::size_t kMinInputsForParallelChecks = 8;

// The same validation with the signature checks run on `pool` (its workers, and the calling
// thread while it waits); null or a pool without threads runs everything on the calling
// thread. Whatever the pool, the result, the reason and the sets afterwards are the same: the
// checks are collected in the order the rules meet them, every other rule still runs in order
// on the calling thread, and a failed check wins over any failure the calling thread found
// after that check was collected, exactly as if the check had run in its place.
bool ValidateAndApplyBlock(const primitives::CBlock& block, uint32_t height, uint64_t lock_time_reference,
                           uint32_t max_block_serialized_size, uint32_t witness_commitment_height,
                           UTXOSet* coins, RevealedPubkeySet* revealed, std::string* reason,
                           util::WorkerPool* pool);

// Whether the block's transactions are the ones its header commits to: the merkle root of the
// transaction ids, no transaction id twice (a repeated tail leaves the root unchanged), the
// witness commitment of the coinbase (checked only when `height` is known and at or above
// `witness_commitment_height`, and only when the coinbase carries one: a missing commitment is
// a fault of the committed coinbase itself), and the size and weight limits (witness bytes are
// not covered by the merkle root). A failure means this copy was altered on its way, not that
// the header names an invalid block: another copy of the same header may be sound. `reason`
// (nullable) gets the failed rule.
bool BodyMatchesHeader(const primitives::CBlock& block, std::optional<uint32_t> height,
                       uint32_t max_block_serialized_size, uint32_t witness_commitment_height, std::string* reason);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_BLOCK_VALIDATION_H
