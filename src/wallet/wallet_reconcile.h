#ifndef BRIVANE_WALLET_WALLET_RECONCILE_H
#define BRIVANE_WALLET_WALLET_RECONCILE_H

#include <cstddef>
#include <functional>
#include <span>

#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "wallet/hd_wallet.h"

// Keeping the wallet's outputs in line with the active chain and the pool. Spends are learnt from
// inputs: a transaction of a scanned block or of the pool that spends a wallet output marks it
// spent, whoever made it. After the chain switched branches, or after payments vanished (a crash
// before the pool was saved, a pool entry dropped), what only a lost transaction created goes,
// and what only a lost transaction spent becomes spendable again. Runs under the wallet's usual
// serialisation (the RPC server's wallet mutex); the callbacks take whatever locks they need.
namespace brivane::wallet {

// What the chain and the pool say about outputs and keys. Every member must be set. The chain
// and the pool move while they are asked (a block takes transactions from the pool into the
// chain); each answer must hold for some moment during its question: a transaction that a block
// moved is not taken as being nowhere. A rule that combines two answers about one output asks
// the pool's question first (see ReleaseIfUnspent).
struct ChainAndPoolView {
    // The outpoint can be spent now: an unspent coin of the active chain, or an output of a
    // pool transaction.
    std::function<bool(const primitives::COutPoint&)> available;
    // A pool transaction spends the outpoint.
    std::function<bool(const primitives::COutPoint&)> spent_by_pool;
    // The active chain or the pool holds a spend that revealed the public key with this
    // SHA3-256 hash.
    std::function<bool(const primitives::Hash256&)> key_revealed;
};

struct ReconcileResult {
    std::size_t released = 0;  // own outputs whose spent flag was cleared
    std::size_t unburned = 0;  // keys that may sign again
    std::size_t dropped = 0;   // change outputs of sends that exist nowhere any more
    [[nodiscard]] bool Changed() const { return released != 0 || unburned != 0 || dropped != 0; }
};

// - An output marked spent that is still available and that no pool transaction spends was spent
//   by a transaction that is neither in the chain nor in the pool: its flag is cleared, and for an
//   own output its key is no longer burned unless the chain or the pool has revealed that key.
// - A change output that is not marked spent and is not available belongs to a send that is
//   neither in the chain nor in the pool: it is removed.
// Key derivation errors pass.
ReconcileResult RestoreSpendable(HDWallet& wallet, const ChainAndPoolView& view);

// A transaction that left the pool. `confirmed`: it left because a block of the active chain
// holds it. Otherwise (eviction, expiry, replacement, a conflict with a block, a removal) it was
// in no chain when it left. A block may mine it later; the wallet scans that block after it
// followed the removal, and the scan brings back the outputs and spends the block holds.
struct PoolRemoval {
    primitives::CTransaction tx;
    bool confirmed = false;
};

// RestoreSpendable for what the pool let go, at the cost of what moved: only the outputs that
// the removed transactions spent are released, and only their own outputs can be dropped.
// - A removed transaction that was not confirmed and none of whose outputs is available is
//   nowhere: every output of it the wallet holds goes, spent or not (what spent one left the pool
//   with it, as its descendant, and no chain holds it), and the keys of its spent own outputs may
//   sign again unless the chain or the pool has revealed them.
// - Of the others, change that is not marked spent and is not available goes (a block not yet
//   scanned spent it: the scan brings it back with its spend).
// Enough after the pool removed transactions when the wallet agreed with the chain and the pool
// before. A payment found nowhere leaves `unmined_payments` too.
ReconcileResult FollowPoolRemovals(HDWallet& wallet, std::span<const PoolRemoval> removed,
                                   const ChainAndPoolView& view);

// FollowPoolRemovals for removals that were not handed over one by one (the wallet relearnt the
// whole pool instead): each of the wallet's `unmined_payments` that is nowhere goes, as a removed
// payment that is nowhere goes there. A payment is nowhere when no output it has up to the last
// one the wallet holds (a payment's change is its last output) is available, and no own output
// of it that the wallet holds has its key revealed by the chain or the pool: an output of the
// chain is either a coin or was spent by a transaction that revealed its key, so a payment whose
// outputs a block spends stays (it is merely mined, in a block the wallet has yet to scan), as
// does one whose output a pool transaction spends. Every output of a payment that is nowhere
// goes, spent or not, and the keys of its spent own outputs may sign again (none is revealed).
// What the payment spent is left to RestoreSpendable, which must run after this. Entries whose
// outputs the wallet no longer holds are forgotten. Run after the whole pool was relearnt.
ReconcileResult DropVanishedPayments(HDWallet& wallet, const ChainAndPoolView& view);

// The spends marked on the wallet's outputs that `block` created are checked again: an output
// that is available and that no pool transaction spends was marked by a transaction that is
// neither in the chain nor in the pool, and is released as RestoreSpendable releases it. Cheap
// after a scan of `block` (a lookup per output); it catches a mark that the pool's removals could
// not take back (the wallet learnt the pool as a whole instead of its changes).
ReconcileResult ReleaseStaleSpendsOfBlock(HDWallet& wallet, const primitives::CBlock& block,
                                          const ChainAndPoolView& view);

// Marks spent every wallet output (own or watched) that an input of a transaction of `block`
// spends, and burns the key of each own one: the spend revealed it. Returns how many outputs
// were newly marked. Offer the block's outputs first (a block may spend what it creates).
std::size_t MarkSpentByBlock(HDWallet& wallet, const primitives::CBlock& block);

// What the pool's transactions tell the wallet, in admission order: each marks the outputs it
// spends as MarkSpentByBlock does, and one that spends a wallet output (a payment of this wallet,
// made here or by another copy of its seed) and has two outputs or more has its last output,
// where a payment puts its change, held as change when it pays an own address: spendable at
// once, as a send holds its change. Outputs already held stay as they are. Each such payment
// joins `unmined_payments`, held before or not.
// Returns whether anything changed (`unmined_payments` aside: it is not saved).
bool LearnPoolTransactions(HDWallet& wallet, std::span<const primitives::CTransaction> txs);

// A loaded wallet cannot tell from its file which of its payments a block holds, and the pool
// may have lost some of them while the node was down (a pool file that was lost or not kept):
// every payment whose change the wallet holds (an own output held as change) joins
// `unmined_payments`, for DropVanishedPayments to find those that are nowhere. A mined one stays
// where it is (its change is a coin, or its key was revealed by the spend of it). Returns how
// many joined.
std::size_t RecallUnminedPayments(HDWallet& wallet);

// Removes every output created by a transaction for which `gone` holds; returns how many.
std::size_t DropOutputsOf(HDWallet& wallet, const std::function<bool(const primitives::Hash256&)>& gone);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_WALLET_RECONCILE_H
