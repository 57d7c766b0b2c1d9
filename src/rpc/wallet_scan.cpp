// How the wallet learns of its coins and follows the chain: every output of a block that joined
// the active chain is offered to it, a rescan offers the active chain's blocks from a start
// height to the tip, and a wallet that fell behind or scanned a branch the chain has left
// catches up from its scan tip (wallet::ScanTip): what it scanned on the left branch is taken
// back, the active branch is scanned from the fork point, and spends that no longer exist are
// undone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "node/chain_state.h"
#include "rpc/chain_branch.h"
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

bool RpcServer::ScanOutputsLocked(wallet::HDWallet& held, const primitives::CBlock& block, TxidSet* txids) {
    bool matched = false;
    for (const primitives::CTransaction& tx : block.vtx) {
        // A coinbase by shape, wherever it stands in the block.
        const bool coinbase = tx.IsCoinBase();
        const primitives::Hash256 txid = tx.GetTxid();
        if (txids != nullptr) txids->insert(txid);
        for (std::size_t index = 0; index < tx.vout.size(); ++index) {
            if (held.ScanOutput(txid, static_cast<uint32_t>(index), tx.vout[index], coinbase)) matched = true;
        }
    }
    // Spends are learnt from inputs, whoever made them: after the outputs, since a block may
    // spend what it creates.
    if (wallet::MarkSpentByBlock(held, block) != 0) matched = true;
    if (matched) held.scan_unsaved = true;
    return matched;
}

void RpcServer::ScanBlockIntoWallet(const primitives::CBlock& block, bool save) {
    wallet::HDWallet* held = RequireWallet();
    // A failed save is warned about and leaves the outputs in memory for the next save.
    if (ScanOutputsLocked(*held, block, nullptr) && save) SaveWalletLocked();
}

void RpcServer::RescanWallet(uint64_t start_height, bool use_start) {
    wallet::HDWallet* held = RequireWallet();
    const uint64_t count = chain.GetBlockCount();
    if (count == 0) return;
    const std::optional<uint32_t> last_scan_before = held->last_scan_height;

    // What the wallet scanned on a branch the chain has left comes out once the active branch
    // is scanned: a transaction mined on both branches keeps its outputs and their flags.
    held->scan_tip = ConsistentScanTip(*held);
    std::optional<LeftBranch> left;
    bool tip_unknown = false;
    if (held->scan_tip) {
        left = FindLeftBranch(chain, held->scan_tip->hash);
        if (!left->known) {
            // Scanned on a chain this node does not hold: nothing below it can be trusted.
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
    TxidSet left_txids;
    if (left) {
        for (const primitives::CBlock& block : ReadLeftBlocks(chain, *left))
            for (const primitives::CTransaction& tx : block.vtx) left_txids.insert(tx.GetTxid());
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
        const std::optional<node::BlockIndexInfo> info = chain.GetBlockIndexInfoAtHeight(height);
        if (!info || !info->in_active_chain) continue;
        primitives::CBlock block;
        std::string ignored;
        if (!chain.GetBlock(chain.FindBlockIndex(info->hash_hex), &block, &ignored)) continue;
        ScanOutputsLocked(*held, block, left ? &scanned : nullptr);
        const bool continues = held->scan_tip ? block.prev_block_hash == held->scan_tip->hash : height == start;
        if (continues) held->scan_tip = wallet::ScanTip{static_cast<uint32_t>(height), info->hash};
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
    if (RestoreSpendableLocked(*held)) held->scan_unsaved = true;

    held->last_scan_height =
        held->scan_tip ? held->scan_tip->height + 1 : static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    if (held->scan_unsaved || held->last_scan_height != last_scan_before) {
        SaveWalletLocked();
    } else {
        held->StoreScanRecord();
    }
}

bool RpcServer::RestoreSpendableLocked(wallet::HDWallet& held) {
    std::optional<consensus::RevealedPubkeySet> chain_revealed;  // copied once, when first asked
    const wallet::ChainAndPoolView view{
        .available =
            [this](const primitives::COutPoint& outpoint) {
                consensus::Coin coin;
                if (chain.GetCoin(outpoint, &coin)) return true;
                std::lock_guard<std::mutex> lock(mempool_mutex);
                const auto parent = mempool.find(outpoint.txid);
                return parent != mempool.end() && outpoint.index < parent->second.tx.vout.size();
            },
        .spent_by_pool =
            [this](const primitives::COutPoint& outpoint) {
                std::lock_guard<std::mutex> lock(mempool_mutex);
                return mempool_spent.contains(outpoint);
            },
        .key_revealed =
            [this, &chain_revealed](const primitives::Hash256& key_hash) {
                if (!chain_revealed) chain_revealed = chain.CopyRevealedPubkeySet();
                if (chain_revealed->Contains(key_hash)) return true;
                std::lock_guard<std::mutex> lock(mempool_mutex);
                return mempool_revealed_keys.contains(key_hash);
            },
    };
    return wallet::RestoreSpendable(held, view).Changed();
}

void RpcServer::FollowPoolInWalletLocked() {
    std::vector<primitives::CTransaction> admitted;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        admitted.swap(pool_admitted_for_wallet);
        removed = std::exchange(pool_removed_for_wallet, false);
    }
    if (!wallet_enabled || wallet == nullptr) return;
    if (!admitted.empty()) wallet::LearnPoolTransactions(*wallet, admitted);
    if (removed) RestoreSpendableLocked(*wallet);
}

void RpcServer::FollowPoolInWallet() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    FollowPoolInWalletLocked();
}

bool RpcServer::LearnWholePoolLocked(wallet::HDWallet& held) {
    std::vector<primitives::CTransaction> pool;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        // Everything the hand-over would bring is in the copy.
        pool_admitted_for_wallet.clear();
        pool_removed_for_wallet = false;
        pool.reserve(mempool.size());
        for (const auto& [txid, entry] : mempool) pool.push_back(entry.tx);
    }
    // The copy has no admission order: a payment that spends the change of another is known as
    // the wallet's only once that change is held, so the pass repeats until nothing new is
    // learnt (once per link of the longest such chain, plus one).
    bool changed = false;
    for (std::size_t pass = 0; pass <= pool.size() && wallet::LearnPoolTransactions(held, pool); ++pass) changed = true;
    return changed;
}

void RpcServer::FollowBlockInWalletLocked(const primitives::CBlock& block, uint32_t height) {
    if (!wallet_enabled || wallet == nullptr) return;
    wallet::HDWallet& held = *wallet;
    const primitives::Hash256 hash = block.GetHash();
    const std::optional<wallet::ScanTip> tip = ConsistentScanTip(held);
    if (tip && block.prev_block_hash == tip->hash) {
        const bool matched = ScanOutputsLocked(held, block, nullptr);
        held.scan_tip = wallet::ScanTip{height, hash};
        held.last_scan_height = height + 1;
        // A block that pays the wallet nothing costs no Argon2id save: only the record moves,
        // and only while the file holds every earlier scan result.
        const auto now = std::chrono::steady_clock::now();
        if (matched) {
            SaveWalletLocked();
            scan_record_written = now;
        } else if (now - scan_record_written >= kScanRecordInterval) {
            held.StoreScanRecord();
            scan_record_written = now;
        }
        return;
    }
    if (tip && BranchHolds(chain, *tip, hash, height)) return;
    RescanWallet(0, /*use_start=*/false);
}

void RpcServer::ScanBlockIfWalletLoaded(const primitives::CBlock& block, bool save) {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    if (!wallet_enabled || wallet == nullptr) return;
    ScanBlockIntoWallet(block, save);
}

}  // namespace brivane::rpc
