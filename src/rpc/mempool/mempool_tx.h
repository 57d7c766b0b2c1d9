#ifndef BRIVANE_RPC_MEMPOOL_MEMPOOL_TX_H
#define BRIVANE_RPC_MEMPOOL_MEMPOOL_TX_H

// rpc/mempool: the transaction pool -- its entries and indexes, admission, removal for blocks,
// expiry and eviction, the pool file and its journal, the fee estimator and the timed
// maintenance. Its state is guarded by mempool_mutex (rpc_server.h); the journal's lock is a
// leaf under it.

// Facts about one transaction that the pool, block templates and the template methods share.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "consensus/coins.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::rpc {

// The lowest fee rate the pool ever asks, in dovs per virtual byte: the floor of its minimum fee
// and the fixed relay fee the network and mining methods report.
inline constexpr double kMinRelayFeeDovsPerVbyte = 1.0;

// The fee rate as a sortable integer: rate x 1,000,000 + 0.5 in long double, truncated; 0 for
// a rate that is not finite or not positive, the largest u64 at or above 2^64.
uint64_t FeeKeyFromRate(double feerate_dovs_per_vb);

// Inputs minus outputs over `view`. False when an input's coin is missing, when a value or a
// running sum exceeds the money supply, or when the outputs exceed the inputs.
bool ComputeTransactionFee(const primitives::CTransaction& tx, const consensus::UTXOSet& view, uint64_t* fee);

// The SHA3-256 hashes of the public keys the inputs reveal (their first witness items), in input
// order. A coinbase-shaped transaction reveals nothing. Fails with "empty witness stack",
// "invalid descriptor reveal" or "public key reused within transaction"; `out` then keeps the
// hashes collected so far. `error` may be null.
bool CollectRevealedKeyHashes(const primitives::CTransaction& tx, std::vector<primitives::Hash256>* out,
                              std::string* error);

// One transaction with witness data allowed, canonical CompactSize, filling all of `bytes`:
// the form raw transactions and mempool.json carry. False for anything else (bytes left over
// included); `tx` is then unspecified.
bool DecodeWholeTransaction(std::span<const uint8_t> bytes, primitives::CTransaction* tx);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_MEMPOOL_TX_H
