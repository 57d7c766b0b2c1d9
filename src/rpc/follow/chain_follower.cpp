// What happens when the chain moves. Every block that joined the active chain is reported here
// in height order from the fork point up, after the chain state has finished any switch of
// branches: the pool takes back the transactions of the blocks a switch disconnected (read once,
// one block at a time), the wallet follows the pool's changes and then the block: a block on its
// scan tip is scanned, anything else is a catch-up from its scan tip (what it scanned on the
// left branch is taken back, the active branch is scanned from the fork point, the pool's
// payments are learnt, the wallet's payments that are nowhere any more are dropped, and spends
// that no longer exist are undone). A wallet that has scanned further than the chain reaches (a
// wallet brought to a node whose chain is behind it) is left as it is until the chain gets to
// its scan tip; the first block that does runs the catch-up.
#include "rpc/follow/chain_follower.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::rpc {
namespace {

// A block that pays the wallet nothing moves only the scan record, and at most this often: a
// record write syncs the disk twice, which a long sync would otherwise pay for every block. A
// crash costs the catch-up of the blocks since.
constexpr std::chrono::seconds kScanRecordInterval{1};

// The wallet's scan tip, when it still speaks for the stored last-scan height (code that sets
// the heights directly, such as "createwallet", leaves a tip that no longer does).
std::optional<wallet::ScanTip> ConsistentScanTip(const wallet::HDWallet& held) {
    if (!held.scan_tip || !held.last_scan_height ||
        *held.last_scan_height != uint64_t{held.scan_tip->height} + 1) {
        return std::nullopt;
    }
    return held.scan_tip;
}

// Whether the wallet has scanned further than the chain reaches: the chain has fewer blocks than
// the wallet's scan height and does not know the wallet's scan tip (a known tip above a shorter
// active chain is a switch to another branch, which the catch-up follows as such). A wallet
// brought to a node whose chain is behind it is in this state until the chain gets there.
bool AheadOfChain(const node::ChainState& chain, const wallet::HDWallet& held) {
    if (!held.last_scan_height || chain.GetBlockCount() >= *held.last_scan_height) return false;
    const std::optional<wallet::ScanTip> tip = ConsistentScanTip(held);
    return !tip || chain.FindBlockIndex(util::HexEncode(tip->hash.span())) == nullptr;
}

// Whether the branch ending at `tip` holds the block `hash` at `height`.
bool BranchHolds(const node::ChainState& chain, const wallet::ScanTip& tip, const primitives::Hash256& hash,
                 uint64_t height) {
    if (height > tip.height) return false;
    // The fields read here (height, hash, prev) never change after an entry is created.
    const node::BlockIndex* entry = chain.FindBlockIndex(util::HexEncode(tip.hash.span()));
    while (entry != nullptr && entry->height > height) entry = entry->prev;
    return entry != nullptr && entry->height == height && entry->hash == hash;
}

}  // namespace

LeftBranch FindLeftBranch(const node::ChainState& chain, const primitives::Hash256& former_tip) {
    LeftBranch branch;
    const node::BlockIndex* entry = chain.FindBlockIndex(util::HexEncode(former_tip.span()));
    branch.known = entry != nullptr;
    while (entry != nullptr) {
        const std::optional<node::BlockIndexInfo> info = chain.FindBlockIndexInfo(entry->hash_hex);
        if (info && info->in_active_chain) break;
        branch.blocks.push_back(entry);
        entry = entry->prev;
    }
    branch.fork = entry;
    std::reverse(branch.blocks.begin(), branch.blocks.end());
    return branch;
}

void ForEachLeftBlock(const node::ChainState& chain, const LeftBranch& branch,
                      const std::function<void(const primitives::CBlock&)>& visit) {
    for (const node::BlockIndex* entry : branch.blocks) {
        primitives::CBlock block;
        std::string error;
        if (!chain.GetBlock(entry, &block, &error)) {
            std::cerr << "[chain] warn: cannot read disconnected block " + entry->hash_hex + ": " + error + "\n";
            continue;
        }
        visit(block);
    }
}

void RpcServer::FollowNewlyActiveBlock(const primitives::CBlock& block, uint32_t height) {
    // The pool first: the wallet keeps the change of its own sends that are back in the pool.
    const std::optional<LeftBranchTxids> left = ReturnLeftBranchToPool(block);
    // The wallet mutex is released before the block's pool pass: the two are never held
    // together here. Blocks that peers reported before this one are followed first, in order.
    std::lock_guard<std::mutex> lock(wallet_mutex);
    FollowPendingInWalletLocked();
    FollowBlockInWalletLocked(block, height, left ? &*left : nullptr);
}

void RpcServer::FollowBlockFromPeer(const primitives::CBlock& block, uint32_t height) {
    std::optional<LeftBranchTxids> left = ReturnLeftBranchToPool(block);
    RemoveForBlockFromPool(block, height);
    // The wallet follows on its own thread: the block thread, and so the block's announcement
    // to the other peers, never waits for a payment's save or a rescan.
    if (wallet_enabled) {
        pending_wallet_blocks.Push(PendingWalletBlocks::Block{.block = block, .height = height, .left = std::move(left)});
    }
}

void RpcServer::FollowPendingInWalletLocked() {
    // A catch-up inside the walk below asks for the wallet again (RequireWallet): the blocks it
    // would find are left for the next walk, so that blocks are always followed in order.
    if (following_pending) {
        FollowPoolInWalletLocked();
        return;
    }
    following_pending = true;
    struct Reset {
        bool* flag;
        ~Reset() { *flag = false; }
    } reset{&following_pending};
    PendingWalletBlocks::Taken taken = pending_wallet_blocks.Take();
    FollowPoolInWalletLocked();
    if (!wallet_enabled || wallet == nullptr) return;
    // Past the bound the blocks were dropped: the chain has them all.
    if (taken.overflowed) RescanWalletLocked(0, /*use_start=*/false, nullptr);
    for (const PendingWalletBlocks::Block& pending : taken.blocks) {
        FollowBlockInWalletLocked(pending.block, pending.height, pending.left ? &*pending.left : nullptr);
    }
}

void RpcServer::WalletFollowLoop(std::stop_token stop) {
    while (pending_wallet_blocks.WaitForWork(stop)) {
        std::lock_guard<std::mutex> lock(wallet_mutex);
        try {
            FollowPendingInWalletLocked();
        } catch (const std::exception& e) {
            // The next block or the next start catches the wallet up from its scan record.
            WarnWalletLocked(std::string("[wallet] warn: failed to follow the chain: ") + e.what());
        }
    }
}

std::optional<LeftBranchTxids> RpcServer::ReturnLeftBranchToPool(const primitives::CBlock& block) {
    std::optional<primitives::Hash256> previous;
    {
        std::lock_guard<std::mutex> lock(followed_tip_mutex);
        previous = followed_tip;
        followed_tip = block.GetHash();
    }
    if (!previous || block.prev_block_hash == *previous) return std::nullopt;
    // The chain state has finished the switch before any block of it is reported, so what the
    // former tip's branch no longer shares with the active chain is exactly what was taken off.
    // A former tip that is still active (a block whose report was skipped) leaves nothing.
    const LeftBranch left = FindLeftBranch(chain, *previous);
    if (left.blocks.empty()) return std::nullopt;

    // Lowest block first and in block order, so that a parent is back before its children;
    // admission checks each against the chain as it now stands. Each block is dropped before
    // the next is read; the wallet keeps only the txids.
    LeftBranchTxids txids{.former_tip = *previous, .txids = {}};
    SwitchReadmission counts;
    ForEachLeftBlock(chain, left, [&](const primitives::CBlock& disconnected) {
        for (const primitives::CTransaction& tx : disconnected.vtx) txids.txids.insert(tx.GetTxid());
        ReadmitAfterSwitch(disconnected, &counts);
    });
    SyncReturnedToPool();
    const std::size_t dropped = DropEntriesWithoutInputs();
    std::ostringstream line;
    line << "[mempool] chain switch: " << left.blocks.size() << " blocks disconnected, " << counts.admitted << " of "
         << counts.offered << " of their transactions back in the pool, " << dropped
         << " pool transactions without inputs removed\n";
    std::cerr << line.str();
    return txids;
}

void RpcServer::ReadmitAfterSwitch(const primitives::CBlock& disconnected, SwitchReadmission* counts) {
    for (const primitives::CTransaction& tx : disconnected.vtx) {
        if (tx.IsCoinBase()) continue;
        ++counts->offered;
        std::string reason;
        // Journaled as it is admitted; SyncReturnedToPool puts the switch's records on disk.
        if (!AdmitToMempool(tx, &reason, std::nullopt, Journaling::kUnsynced, nullptr)) continue;
        ++counts->admitted;
        AnnounceTx(tx);
    }
}

void RpcServer::FollowBlockInWalletLocked(const primitives::CBlock& block, uint32_t height,
                                          const LeftBranchTxids* read_left) {
    if (!wallet_enabled || wallet == nullptr) return;
    wallet::HDWallet& held = *wallet;
    // The catch-up owed since the wallet found itself ahead of the chain: it reconciles once the
    // chain has got to the wallet's scan tip, and scans whatever lies beyond.
    if (held.awaiting_chain) {
        CatchUpWalletLocked(read_left);
        return;
    }
    const primitives::Hash256 hash = block.GetHash();
    const std::optional<wallet::ScanTip> tip = ConsistentScanTip(held);
    if (tip && block.prev_block_hash == tip->hash) {
        ScanOutputsLocked(held, block, nullptr);
        // A spend of one of the block's outputs that the wallet marked from the pool, by a
        // payment that has since left it unmined, would otherwise hide the output for good.
        ChainKeysCopy chain_keys;
        if (wallet::ReleaseStaleSpendsOfBlock(held, block, ChainAndPoolViewOf(&chain_keys)).Changed())
            held.scan_unsaved = true;
        held.scan_tip = wallet::ScanTip{height, hash};
        held.last_scan_height = height + 1;
        // A block that changes nothing costs no Argon2id save: only the record moves, and only
        // while the file holds every earlier change. A change the wallet learnt before the block
        // (a spend seen in the pool, which the block then merely confirms) is saved here, so
        // that the record never names a block past what the file holds.
        const auto now = std::chrono::steady_clock::now();
        if (held.scan_unsaved) {
            SaveWalletLocked();
            scan_record_written = now;
        } else if (now - scan_record_written >= kScanRecordInterval) {
            StoreScanRecordLocked(held);
            scan_record_written = now;
        }
        return;
    }
    if (tip && BranchHolds(chain, *tip, hash, height)) return;
    RescanWalletLocked(0, /*use_start=*/false, read_left);
}

void RpcServer::RescanWallet(uint64_t start_height, bool use_start) {
    RescanWalletLocked(start_height, use_start, nullptr);
}

void RpcServer::RescanWalletLocked(uint64_t start_height, bool use_start, const LeftBranchTxids* read_left) {
    wallet::HDWallet* held = RequireWallet();
    AdoptScanRecordLocked(*held);
    const uint64_t count = chain.GetBlockCount();
    if (count == 0) return;
    if (AheadOfChain(chain, *held)) {
        // Everything below the wallet's scan tip is in it already, and a chain that lacks the
        // blocks holding its payments would take them for gone: nothing is dropped, released or
        // rewritten until the chain gets there (FollowBlockInWalletLocked then catches up).
        if (!held->awaiting_chain) {
            std::cerr << "[wallet] the wallet has scanned " + std::to_string(*held->last_scan_height) +
                             " blocks, this node's chain holds " + std::to_string(count) +
                             ": the wallet follows the chain once it gets there\n";
        }
        held->awaiting_chain = true;
        // Only what a walk asked for from a given height adds (an imported address's outputs,
        // the spends of its blocks); the scan progress stays where the wallet had it.
        if (use_start) {
            for (uint64_t height = start_height; height < count; ++height) ScanActiveBlockLocked(*held, height, nullptr);
            if (held->scan_unsaved) SaveWalletLocked();
        }
        return;
    }
    held->awaiting_chain = false;
    const std::optional<uint32_t> last_scan_before = held->last_scan_height;

    // What the wallet scanned on a branch the chain has left comes out once the active branch
    // is scanned: a transaction mined on both branches keeps its outputs and their flags.
    held->scan_tip = ConsistentScanTip(*held);
    const primitives::Hash256 scan_tip_before = held->scan_tip ? held->scan_tip->hash : primitives::Hash256{};
    std::optional<LeftBranch> left;
    bool tip_unknown = false;
    if (held->scan_tip) {
        left = FindLeftBranch(chain, held->scan_tip->hash);
        if (!left->known) {
            // Scanned on a chain this node does not hold (a tip the wallet kept while the chain
            // was behind it, which the chain then passed): nothing below it can be trusted.
            WarnWalletLocked("[wallet] warn: the wallet's scan tip, block " + util::HexEncode(held->scan_tip->hash.span()) +
                             " at height " + std::to_string(held->scan_tip->height) +
                             ", is not in this node's chain: rescanning from the start");
            tip_unknown = true;
            left.reset();
            held->scan_tip.reset();
        } else if (left->blocks.empty()) {
            left.reset();
        } else if (left->fork != nullptr) {
            held->scan_tip = wallet::ScanTip{static_cast<uint32_t>(left->fork->height), left->fork->hash};
        } else {
            held->scan_tip.reset();
        }
    }
    // Only the txids of the left branch are kept; the pass that returned its transactions to
    // the pool has read them already when it started from the same former tip.
    TxidSet left_txids;
    if (left && read_left != nullptr && read_left->former_tip == scan_tip_before) {
        left_txids = read_left->txids;
    } else if (left) {
        ForEachLeftBlock(chain, *left, [&left_txids](const primitives::CBlock& block) {
            for (const primitives::CTransaction& tx : block.vtx) left_txids.insert(tx.GetTxid());
        });
    }

    uint64_t start = start_height;
    if (!use_start) {
        if (tip_unknown) {
            start = 0;
        } else if (held->scan_tip) {
            start = uint64_t{held->scan_tip->height} + 1;
        } else if (!left && held->last_scan_height) {
            start = *held->last_scan_height;
        } else if (!left && held->birth_height) {
            start = *held->birth_height;
        }
    }
    if (left) start = std::min(start, held->scan_tip ? uint64_t{held->scan_tip->height} + 1 : uint64_t{0});

    // The chain lock is taken per call, never across the walk: blocks may join meanwhile, and
    // each of those is followed by its own report. The scan tip moves only along a walk that
    // continues it (or starts it: a wallet without tip counts the start as scanned up to, as its
    // last-scan height says), so that it never claims a block the walk did not see.
    TxidSet scanned;
    for (uint64_t height = start; height < count; ++height) {
        const std::optional<primitives::CBlock> block = ScanActiveBlockLocked(*held, height, left ? &scanned : nullptr);
        if (!block) continue;
        const bool continues = held->scan_tip ? block->prev_block_hash == held->scan_tip->hash : height == start;
        if (continues) held->scan_tip = wallet::ScanTip{static_cast<uint32_t>(height), block->GetHash()};
    }

    if (left) {
        const std::size_t dropped = wallet::DropOutputsOf(*held, [&](const primitives::Hash256& txid) {
            return left_txids.contains(txid) && !scanned.contains(txid) && !HasMempoolTx(txid);
        });
        if (dropped != 0) held->scan_unsaved = true;
    }
    // The pool's payments count as the chain's do: their spends are marked and their change
    // held before what neither holds is released.
    if (LearnWholePoolLocked(*held)) held->scan_unsaved = true;
    ChainKeysCopy chain_keys;
    if (wallet::DropVanishedPayments(*held, ChainAndPoolViewOf(&chain_keys)).Changed()) held->scan_unsaved = true;
    if (RestoreSpendableLocked(*held)) held->scan_unsaved = true;

    held->last_scan_height =
        held->scan_tip ? held->scan_tip->height + 1 : static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    if (held->scan_unsaved || held->last_scan_height != last_scan_before) {
        SaveWalletLocked();
    } else {
        StoreScanRecordLocked(*held);
    }
}

void RpcServer::CatchUpWallet() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    if (!wallet_enabled || wallet == nullptr) return;
    // The pool is loaded (or known empty): the payments the loaded file holds the change of are
    // among the unmined ones, and those that neither the chain nor the pool holds go with the
    // catch-up's reconciliation, as a payment that left the pool goes.
    wallet::RecallUnminedPayments(*wallet);
    CatchUpWalletLocked(nullptr);
}

void RpcServer::CatchUpWalletLocked(const LeftBranchTxids* read_left) {
    RescanWalletLocked(0, /*use_start=*/false, read_left);
    // A wallet ahead of the chain keeps every payment counted for the catch-up that ends the wait.
    if (wallet == nullptr || wallet->awaiting_chain) return;
    // The reconciliation has kept only payments that the chain or the pool holds: one that is
    // still counted and that the pool does not hold is in a block of the chain (a block joining
    // meanwhile is scanned after this, which forgets its payments anyway; one leaving the pool
    // meanwhile reaches the wallet through the pool's hand-over). Forgetting those keeps later
    // reconciliations from asking about every payment the wallet ever made.
    std::erase_if(wallet->unmined_payments, [this](const primitives::Hash256& txid) { return !HasMempoolTx(txid); });
}

std::optional<primitives::CBlock> RpcServer::ScanActiveBlockLocked(wallet::HDWallet& held, uint64_t height,
                                                                   TxidSet* txids) {
    const std::optional<node::BlockIndexInfo> info = chain.GetBlockIndexInfoAtHeight(height);
    if (!info || !info->in_active_chain) return std::nullopt;
    primitives::CBlock block;
    std::string ignored;
    if (!chain.GetBlock(chain.FindBlockIndex(info->hash_hex), &block, &ignored)) return std::nullopt;
    ScanOutputsLocked(held, block, txids);
    return block;
}

wallet::ChainAndPoolView RpcServer::ChainAndPoolViewOf(ChainKeysCopy* chain_keys) {
    ChainSide chain_side{
        .has_coin =
            [this](const primitives::COutPoint& outpoint) {
                consensus::Coin coin;
                return chain.GetCoin(outpoint, &coin);
            },
        .tip =
            [this]() -> std::optional<primitives::Hash256> {
                const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
                if (!tip) return std::nullopt;
                return tip->hash;
            },
        .copy_revealed = [this] { return chain.CopyRevealedPubkeySet(); },
    };
    PoolSide pool_side{
        .has_output =
            [this](const primitives::COutPoint& outpoint) {
                std::lock_guard<std::mutex> lock(pool.mempool_mutex);
                const auto parent = pool.mempool.find(outpoint.txid);
                return parent != pool.mempool.end() && outpoint.index < parent->second.tx.vout.size();
            },
        .spends =
            [this](const primitives::COutPoint& outpoint) {
                std::lock_guard<std::mutex> lock(pool.mempool_mutex);
                return pool.mempool_spent.contains(outpoint);
            },
        .key_revealed =
            [this](const primitives::Hash256& key_hash) {
                std::lock_guard<std::mutex> lock(pool.mempool_mutex);
                return pool.mempool_revealed_keys.contains(key_hash);
            },
    };
    return ComposeChainAndPoolView(std::move(chain_side), std::move(pool_side), chain_keys);
}

bool RpcServer::RestoreSpendableLocked(wallet::HDWallet& held) {
    ChainKeysCopy chain_keys;
    return wallet::RestoreSpendable(held, ChainAndPoolViewOf(&chain_keys)).Changed();
}

void RpcServer::FollowPoolInWalletLocked() {
    PoolHandOver::Taken taken;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        taken = pool.wallet_hand_over.Take();
    }
    if (!wallet_enabled || wallet == nullptr) return;
    const std::vector<primitives::CTransaction>& admitted = taken.admitted;
    const std::vector<wallet::PoolRemoval>& removed = taken.removed;
    bool changed = false;
    if (wallet->awaiting_chain) {
        // Ahead of the chain the wallet only learns: what left the pool meanwhile is found by
        // the catch-up that ends the wait, which relearns the whole pool and then drops what
        // neither the chain nor the pool holds.
        if (taken.overflowed) changed = LearnWholePoolLocked(*wallet);
        if (!admitted.empty() && wallet::LearnPoolTransactions(*wallet, admitted)) changed = true;
        if (changed) wallet->scan_unsaved = true;
        return;
    }
    if (taken.overflowed) {
        // More changed than the hand-over keeps: the wallet reconciles with the whole pool. The
        // removals were dropped with the rest, so its payments that left meanwhile are found
        // from what it holds, before what they spent is released.
        changed = LearnWholePoolLocked(*wallet);
        ChainKeysCopy chain_keys;
        if (wallet::DropVanishedPayments(*wallet, ChainAndPoolViewOf(&chain_keys)).Changed()) changed = true;
        if (RestoreSpendableLocked(*wallet)) changed = true;
    }
    // Admissions first: a transaction admitted and removed again since the last look is learnt,
    // then let go. Both ask the pool as it is now, so the order of the two lists is enough.
    if (!admitted.empty() && wallet::LearnPoolTransactions(*wallet, admitted)) changed = true;
    if (!removed.empty()) {
        ChainKeysCopy chain_keys;
        if (wallet::FollowPoolRemovals(*wallet, removed, ChainAndPoolViewOf(&chain_keys)).Changed()) changed = true;
    }
    // What the pool taught the wallet is a change like any other: the file must hold it before
    // the scan record moves past a block that merely confirms it.
    if (changed) wallet->scan_unsaved = true;
}

void RpcServer::FollowPoolInWallet() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    FollowPoolInWalletLocked();
}

void RpcServer::FollowPoolInWalletIfFree() {
    std::unique_lock<std::mutex> lock(wallet_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        FollowPoolInWalletLocked();
        return;
    }
    // Whoever holds the wallet (a payment through its save, a rescan) is not waited for: the
    // follower thread takes the hand-over once the wallet is free, or its next user does first
    // (RequireWallet).
    if (wallet_enabled) pending_wallet_blocks.NotePoolChange();
}

bool RpcServer::LearnWholePoolLocked(wallet::HDWallet& held) {
    std::vector<primitives::CTransaction> copy;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        // Everything the hand-over would bring is in the copy.
        pool.wallet_hand_over.Clear();
        copy.reserve(pool.mempool.size());
        for (const auto& [txid, entry] : pool.mempool) copy.push_back(entry.tx);
    }
    // The copy has no admission order: a payment that spends the change of another is known as
    // the wallet's only once that change is held, so the pass repeats until nothing new is
    // learnt (once per link of the longest such chain, plus one).
    bool changed = false;
    for (std::size_t pass = 0; pass <= copy.size() && wallet::LearnPoolTransactions(held, copy); ++pass) changed = true;
    return changed;
}

}  // namespace brivane::rpc
