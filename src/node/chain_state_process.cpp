#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "consensus/tx_validation.h"
#include "node/chain_state.h"
#include "node/chain_state_common.h"
#include "node/chain_state_undo.h"
#include "storage/block_store.h"

namespace brivane::node {
namespace {

using chain_detail::Params;
using chain_detail::SetError;
using chain_detail::Warn;

// Cuts blocks.dat back to the size it had before a failed append or reorganisation; a failure
// to do so leaves records the index does not know, which the next start indexes harmlessly.
void RollBackStore(storage::BlockStore& store, bool size_known, uint64_t size) {
    if (!size_known) return;
    std::string text;
    if (!store.TruncateTo(size, &text)) Warn("[chain] warn: failed to rollback block store append: " + text + "\n");
}

// Size of blocks.dat before an append, when the file system can tell.
bool NoteSize(const std::optional<storage::BlockStore>& store, uint64_t* size) {
    if (!store) return false;
    const std::optional<uint64_t> noted = store->FileSize();
    *size = noted.value_or(0);
    return noted.has_value();
}

// The store's constructor creates missing directories and may throw; an append that cannot even
// open its store has simply failed.
bool Append(storage::BlockStore& store, const primitives::CBlock& block, uint64_t* position) {
    try {
        return store.AppendBlock(block, position);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<storage::BlockStore> OpenStore(const std::string& path) {
    try {
        return storage::BlockStore(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool ChainState::ProcessBlock(const primitives::CBlock& block, std::string* error, bool* connected) {
    std::unique_lock lock(chain_mutex);
    if (connected != nullptr) *connected = false;

    std::string reason;
    const BlockIndex* entry = AddBlockIndexLocked(block, std::nullopt, &reason, false);
    if (entry == nullptr) {
        if (reason == "unknown parent") ++telemetry.orphan_blocks;
        SetError(error, std::move(reason));
        return false;
    }

    // Not more work than what we have: keep it for a branch that may win later, unvalidated.
    if (best_tip != nullptr && !(entry->chain_work > best_work)) {
        CacheBlockLocked(entry->hash_hex, block);
        return true;
    }

    const bool ok = !active_chain.empty() && entry->prev == active_chain.back()
                        ? ExtendTipLocked(entry, block, error)
                        : ReorganizeLocked(entry, block, error);
    if (ok && connected != nullptr) *connected = true;
    return ok;
}

void ChainState::DropFailedEntryLocked(const BlockIndex* entry) {
    EraseBlockIndexLocked(entry);
    SelectBestTipLocked();
}

bool ChainState::ExtendTipLocked(const BlockIndex* entry, const primitives::CBlock& block, std::string* error) {
    const consensus::ChainParameters& params = Params();
    std::string reason;
    uint64_t mtp = 0;
    if (!CheckContextualHeaderLocked(block, entry->height, &mtp, &reason)) {
        DropFailedEntryLocked(entry);
        SetError(error, "validation failed: " + reason);
        return false;
    }
    // The block is applied to the live sets: the validator leaves them untouched when it rejects
    // the block, and `undo` takes an accepted block back out if storing it fails. Readers wait
    // for the exclusive lock, so none sees the sets between these steps.
    BlockUndo undo = BlockUndo::Capture(block, utxo_set, revealed_pubkeys);
    active_chain.reserve(active_chain.size() + 1);  // the push below then cannot throw
    if (!consensus::ValidateAndApplyBlock(block, static_cast<uint32_t>(entry->height), mtp,
                                          params.max_block_serialized_size, params.witness_commitment_height,
                                          &utxo_set, &revealed_pubkeys, &reason)) {
        DropFailedEntryLocked(entry);
        SetError(error, "validation failed: " + reason);
        return false;
    }

    std::optional<storage::BlockStore> store = OpenStore(blocks_path);
    uint64_t size_before = 0;
    const bool size_known = NoteSize(store, &size_before);
    uint64_t position = storage::kUnknownBlockPosition;
    if (!store || !Append(*store, block, &position)) {
        UndoAppliedBlockLocked(undo);
        DropFailedEntryLocked(entry);
        if (store) RollBackStore(*store, size_known, size_before);
        SetError(error, "failed to append block");
        return false;
    }

    // The store reports where the record really landed: a torn tail left by a crash may have
    // been cut away first, so the size noted before can be past the record.
    if (position != storage::kUnknownBlockPosition)
        MutableEntry(entry)->disk_pos = position;
    else if (size_known)
        MutableEntry(entry)->disk_pos = size_before;
    EraseCachedBlock(entry->hash_hex);

    MutableEntry(entry)->in_active_chain = true;
    active_chain.push_back(entry);
    best_tip = entry;
    best_work = entry->chain_work;
    WriteSnapshotsLocked(false);
    return true;
}

void ChainState::UndoAppliedBlockLocked(BlockUndo& undo) {
    if (undo.Restore(&utxo_set, &revealed_pubkeys)) return;
    // The record did not cover what the block changed. Replaying the unchanged active chain
    // gives the sets that belong to it; should even that fail, the sets cannot be trusted and
    // the snapshots must not be rewritten from them.
    std::string reason;
    const BlockIndex* tip = active_chain.empty() ? nullptr : active_chain.back();
    if (tip != nullptr && RebuildStateToLocked(tip, &reason)) return;
    Warn("[chain] warn: failed to restore chain state after a failed block append: " + reason + "\n");
}

bool ChainState::ReorganizeLocked(const BlockIndex* entry, const primitives::CBlock& block, std::string* error) {
    std::vector<const BlockIndex*> chain;
    BuildChainTo(entry, &chain);

    // The whole candidate chain is validated again from genesis into fresh sets, so nothing
    // depends on undo data for the blocks being disconnected. This rare path is the only one
    // that holds a second pair of sets; extending the tip works on the live ones.
    ReplayedSets sets;
    const ReplayFailure failure{[](std::size_t, const std::string& reason) { return "validation failed: " + reason; },
                                [this, entry] { DropFailedEntryLocked(entry); }};
    if (!ReplayChainLocked(chain, &block, ReplayOrder::kBlockDataFirst, &sets, failure, error)) return false;

    const std::size_t fork = NoteForkLocked(chain);

    std::optional<storage::BlockStore> store = OpenStore(blocks_path);
    uint64_t size_before = 0;
    const bool size_known = NoteSize(store, &size_before);
    const auto fail = [&](std::string text) {
        if (store) RollBackStore(*store, size_known, size_before);
        DropFailedEntryLocked(entry);
        SetError(error, std::move(text));
        return false;
    };
    if (!store) return fail("failed to append reorg blocks");

    std::vector<std::pair<const BlockIndex*, uint64_t>> positions;
    std::vector<std::string> appended;
    for (std::size_t i = fork; i < chain.size(); ++i) {
        std::string reason;
        primitives::CBlock current;
        if (!ReadBlockLocked(chain[i], chain[i] == entry ? &block : nullptr, &current, &reason))
            return fail("failed to load reorg blocks: " + reason);
        uint64_t position = storage::kUnknownBlockPosition;
        if (!Append(*store, current, &position)) return fail("failed to append reorg blocks");
        // A block that was active before keeps its first record; the new one is a harmless
        // duplicate that the next load skips.
        if (!chain[i]->disk_pos) {
            if (position == storage::kUnknownBlockPosition) return fail("failed to track reorg block disk position");
            positions.emplace_back(chain[i], position);
        }
        appended.push_back(chain[i]->hash_hex);
    }
    for (const auto& [e, position] : positions) MutableEntry(e)->disk_pos = position;
    for (const std::string& hex : appended) EraseCachedBlock(hex);

    SetActiveChainLocked(std::move(chain));
    utxo_set = std::move(sets.coins);
    revealed_pubkeys = std::move(sets.revealed);
    best_tip = entry;
    best_work = entry->chain_work;
    WriteSnapshotsLocked(false);
    return true;
}

std::size_t ChainState::NoteForkLocked(std::span<const BlockIndex* const> chain) {
    std::size_t fork = 0;
    const std::size_t common = std::min(active_chain.size(), chain.size());
    while (fork < common && active_chain[fork] == chain[fork]) ++fork;
    if (fork < active_chain.size()) {
        ++telemetry.reorg_events;
        telemetry.max_reorg_depth = std::max<uint64_t>(telemetry.max_reorg_depth, active_chain.size() - fork);
    }
    return fork;
}

bool ChainState::CheckContextualHeaderLocked(const primitives::CBlockHeader& header, uint64_t height,
                                             uint64_t* median_time_out, std::string* error) const {
    if (median_time_out != nullptr) *median_time_out = 0;
    if (height == 0) return true;
    if (active_chain.empty()) {
        SetError(error, "missing active chain");
        return false;
    }
    if (height != active_chain.back()->height + 1) {
        SetError(error, "unexpected next-block height");
        return false;
    }
    if (median_time_out != nullptr) *median_time_out = MedianTimePast(active_chain, active_chain.size());

    // The same rules as for any candidate chain: the active chain with the header on top.
    BlockIndex candidate;
    candidate.header = header;
    candidate.height = height;
    candidate.prev = active_chain.back();
    std::vector<const BlockIndex*> chain = active_chain;
    chain.push_back(&candidate);
    const std::size_t at = chain.size() - 1;
    return CheckBlockTimeAt(chain, at, nullptr, error) && CheckDifficultyAt(chain, at, error);
}

bool ChainState::CheckTransactionAtTip(const primitives::CTransaction& tx, std::string* error) const {
    std::shared_lock lock(chain_mutex);
    if (best_tip == nullptr) {
        SetError(error, "no active chain");
        return false;
    }
    return consensus::ValidateTransaction(tx, utxo_set, revealed_pubkeys, static_cast<uint32_t>(best_tip->height + 1),
                                          MedianTimePast(active_chain, active_chain.size()), nullptr, error);
}

bool ChainState::ConnectTipLocked(const BlockIndex* entry, std::string* error) {
    const consensus::ChainParameters& params = Params();
    std::string reason;
    uint64_t mtp = 0;
    primitives::CBlock block;
    active_chain.reserve(active_chain.size() + 1);  // the push below then cannot throw
    // Nothing can fail after the validator accepts the block, and it undoes a rejected block
    // itself, so the live sets are updated directly.
    if (entry == nullptr || !CheckContextualHeaderLocked(entry->header, entry->height, &mtp, &reason) ||
        !ReadBlockLocked(entry, nullptr, &block, &reason) ||
        !consensus::ValidateAndApplyBlock(block, static_cast<uint32_t>(entry->height), mtp,
                                          params.max_block_serialized_size, params.witness_commitment_height,
                                          &utxo_set, &revealed_pubkeys, &reason)) {
        SetError(error, "validation failed: " + reason);
        return false;
    }
    MutableEntry(entry)->in_active_chain = true;
    active_chain.push_back(entry);
    best_tip = entry;
    best_work = entry->chain_work;
    return true;
}

bool ChainState::ActivateBestChainLocked(const BlockIndex* entry, std::string* error, bool* activated) {
    if (activated != nullptr) *activated = false;
    if (entry == nullptr) {
        SetError(error, "no chain tip available");
        return false;
    }
    if (best_tip != nullptr && !(entry->chain_work > best_work)) return true;
    bool ok = false;
    if (!active_chain.empty() && entry->prev == active_chain.back()) {
        ok = ConnectTipLocked(entry, error);
    } else {
        std::vector<const BlockIndex*> chain;
        BuildChainTo(entry, &chain);
        NoteForkLocked(chain);
        ok = RebuildStateToLocked(entry, error);
    }
    if (ok && activated != nullptr) *activated = true;
    return ok;
}

}  // namespace brivane::node
