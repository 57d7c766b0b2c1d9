/*
 * Brings the chain state up from disk and writes its snapshots. Start-up indexes the stored
 * blocks, or creates a store holding genesis, and then either adopts the saved coin and
 * revealed-key sets or replays the chain into fresh ones. A replay checks each block's time,
 * difficulty and contents in height order, since every block is validated against the state its
 * predecessors left. Snapshot data files are written before the meta files that name their block,
 * and adoption demands that both meta files agree with the best tip, so an interrupted or failed
 * write leads to a replay.
 */
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "node/chain_state.h"
#include "node/chain_state_common.h"
#include "node/snapshot_meta.h"
#include "storage/block_store.h"
#include "storage/pubkeys_snapshot.h"
#include "storage/utxo_snapshot.h"
#include "util/hex.h"

namespace brivane::node {
namespace {

// How far ahead of the local clock a block's time may be.
constexpr uint64_t kMaxFutureBlockTime = 7200;

// A clock set before the epoch gives 0; casting the negative count would turn it into an enormous
// time and disable the future limit.
uint64_t NowSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Snapshot meta files hold a 32-bit height; a taller chain is beyond what they can name.
uint32_t MetaHeight(uint64_t height) {
    // Saturates instead of wrapping: height 4294967296 is written as 4294967295, where a plain
    // cast would give 0.
    return height > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(height);
}

// What the adoption step found on disk, for the line that says why it was not adopted.
struct SnapshotFindings {
    // A meta file is read only after its snapshot has loaded, so a false meta flag may also mean
    // that the snapshot itself was unreadable. Heights and hashes mean something only when the
    // matching meta flag is true.
    bool utxo_read = false;
    bool keys_read = false;
    bool utxo_meta_read = false;
    bool keys_meta_read = false;
    uint32_t utxo_height = 0;
    uint32_t keys_height = 0;
    std::string utxo_hash;
    std::string keys_hash;
};

// A snapshot that did not load: gone, or there but unusable.
std::string UnreadSnapshot(const std::string& path) {
    // The error_code overload does not throw; a path that cannot be examined is reported as
    // missing.
    std::error_code ec;
    return path + (std::filesystem::exists(path, ec) ? " is damaged or of another network" : " is missing");
}

// Why snapshots that do not fit `tip` cannot be adopted, first failing check first.
std::string NotAdoptedReason(const SnapshotFindings& found, const std::string& utxo_path,
                             const std::string& pubkeys_path, const BlockIndex& tip) {
    // The snapshots have to be tested before their meta files: an unread snapshot leaves its meta
    // flag false too, and the message would otherwise blame the wrong file.
    if (!found.utxo_read) return UnreadSnapshot(utxo_path);
    if (!found.keys_read) return UnreadSnapshot(pubkeys_path);
    if (!found.utxo_meta_read) return SnapshotMetaPath(utxo_path) + " is missing or unreadable";
    if (!found.keys_meta_read) return SnapshotMetaPath(pubkeys_path) + " is missing or unreadable";
    if (found.utxo_height != found.keys_height || found.utxo_hash != found.keys_hash)
        return "the coin and revealed-key snapshots name different blocks";
    const std::string named = "the snapshots name block " + std::to_string(found.utxo_height) + " " + found.utxo_hash;
    if (found.utxo_height < tip.height) return named + ", older than the best tip at height " + std::to_string(tip.height);
    // Reached when the named height is not below the tip's, for example the same height on another
    // branch.
    return named + ", not the best tip " + std::to_string(tip.height) + " " + tip.hash_hex;
}

}  // namespace

using chain_detail::Params;
using chain_detail::SetError;
using chain_detail::Warn;

bool ChainState::Initialize(std::string* error) {
    std::unique_lock lock(chain_mutex);
    if (!LoadBlocksLocked(error)) return false;
    // An empty index here means that there was no store, because LoadBlocksLocked fails for an
    // existing store from which it indexed no genesis block.
    const bool store_missing = block_index.empty();
    if (store_missing && !WriteGenesisLocked(error)) return false;
    if (best_tip == nullptr) {
        SetError(error, "no best tip available");
        return false;
    }
    // The tip the snapshots were written for, read before adoption or a rebuild rewrites them.
    uint32_t snapshot_height = 0;
    std::string snapshot_hash;
    const bool snapshot_named = ReadSnapshotTipMeta(utxo_path, &snapshot_height, &snapshot_hash);
    if (!LoadOrRebuildSnapshotsLocked(error)) return false;
    // Snapshots are rewritten for every connected block, so they never run ahead of the blocks on
    // disk unless blocks were lost (the block store deleted or cut short). The node then starts
    // lower than it ran; that is worth one line rather than a silent drop in height.
    if (snapshot_named && snapshot_height > best_tip->height) {
        const std::string tip = std::to_string(best_tip->height);
        const std::string found = store_missing ? " was missing" : " holds blocks up to height " + tip;
        const std::string done = store_missing ? "started over from the genesis block at height 0"
                                               : "rebuilt the chain state from those blocks at height " + tip;
        Warn("[chain] warn: " + blocks_path + found + " while the snapshots name block " +
             std::to_string(snapshot_height) + "; " + done + "\n");
    }
    return true;
}

bool ChainState::LoadBlocksLocked(std::string* error) {
    try {
        storage::BlockStore store(blocks_path);
        // Clearing the index frees its entries, so the active chain and best tip, which point into
        // it, have to be reset along with it.
        block_index.clear();
        active_chain.clear();
        best_tip = nullptr;
        best_work = consensus::UInt256();
        // A missing store is not an error at this stage; the index stays empty and Initialize
        // creates the store.
        if (!store.Exists()) return true;

        std::string store_error;
        const bool walked = store.ForEachBlock(
            [this](primitives::CBlock block, uint64_t, uint64_t offset) {
                // Offsets are recorded as positions, so later reads can go straight to a block.
                // The reason for a refusal is dropped because with duplicates allowed it can only
                // be an unknown parent, which merely ends the walk.
                return AddBlockIndexLocked(block, offset, nullptr, true) != nullptr;
            },
            &store_error);
        if (!walked) {
            SetError(error, "failed to read block store: " + store_error);
            return false;
        }
        // A record cut short by a crash mid-append would otherwise sit in front of the next
        // block appended and hide it from every later walk. Anything but such a torn tail is
        // damage that start-up must not paper over: the file is left as it is for inspection.
        switch (store.TrimTornTail(nullptr, &store_error)) {
            case storage::TailRepair::kDone:
                break;
            case storage::TailRepair::kDamaged:
                SetError(error, "failed to read block store: " + store_error);
                return false;
            // Start-up goes on, since the blocks in front of the tail are already indexed.
            case storage::TailRepair::kFailed:
                Warn("[chain] warn: failed to trim torn block store tail: " + store_error + "\n");
                break;
        }
    } catch (const std::exception&) {
        SetError(error, "failed to read block store");
        return false;
    }

    // Also catches a store written for another network, whose records start from a different root.
    if (!block_index.contains(util::HexEncode(Params().genesis_hash.span()))) {
        SetError(error, "block store does not contain the expected genesis block for this network");
        return false;
    }
    SelectBestTipLocked();
    return true;
}

bool ChainState::WriteGenesisLocked(std::string* error) {
    const consensus::ChainParameters& params = Params();
    uint64_t position = storage::kUnknownBlockPosition;
    bool appended = false;
    try {
        appended = storage::BlockStore(blocks_path).AppendBlock(params.genesis_block, &position);
    } catch (const std::exception&) {
        appended = false;
    }
    if (!appended) {
        SetError(error, "failed to write genesis block");
        return false;
    }
    block_index.clear();
    active_chain.clear();
    best_tip = nullptr;
    best_work = consensus::UInt256();
    // The block is the first record of a new store, so a position the store could not report is
    // taken as offset 0.
    const uint64_t disk_pos = position == storage::kUnknownBlockPosition ? 0 : position;
    const BlockIndex* genesis = AddBlockIndexLocked(params.genesis_block, disk_pos, error, false);
    if (genesis == nullptr) return false;
    // The entry has a disk position, so the replay reads genesis back from the file and validates
    // it like any other block; a record that cannot be read back makes start-up fail.
    return RebuildStateToLocked(genesis, error);
}

// The replay works on local sets, and the members change only once every block has passed. This
// lets the caller try another entry after a failure. A successful call moves best_tip to `entry`
// even when another entry carries more work.
bool ChainState::RebuildStateToLocked(const BlockIndex* entry, std::string* error) {
    if (entry == nullptr) {
        SetError(error, "no chain tip available");
        return false;
    }
    std::vector<const BlockIndex*> chain;
    BuildChainTo(entry, &chain);
    ReplayedSets sets;
    // A failure at height 12 reads "block 12 invalid: " followed by the reason. No action is
    // needed because nothing has been changed that would have to be taken back.
    const ReplayFailure failure{[](std::size_t height, const std::string& reason) {
                                    return "block " + std::to_string(height) + " invalid: " + reason;
                                },
                                {}};
    if (!ReplayChainLocked(chain, nullptr, ReplayOrder::kHeaderRulesFirst, &sets, failure, error)) return false;
    // A path built from `prev` links always meets the activation checks, as each entry got its
    // parent's height plus one when it was indexed.
    SetActiveChainLocked(std::move(chain));
    utxo_set = std::move(sets.coins);
    revealed_pubkeys = std::move(sets.revealed);
    best_tip = entry;
    best_work = entry->chain_work;
    return true;
}

bool ChainState::ReplayChainLocked(std::span<const BlockIndex* const> chain, const primitives::CBlock* tip_block,
                                   ReplayOrder order, ReplayedSets* out, const ReplayFailure& failure,
                                   std::string* error) const {
    const consensus::ChainParameters& params = Params();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::string reason;
        uint64_t median = 0;
        primitives::CBlock block;
        // Only the last entry may use the block supplied by the caller; the earlier ones come from
        // the store or the cache.
        const primitives::CBlock* in_hand = i + 1 == chain.size() ? tip_block : nullptr;
        // The time check also fills `median`, which the block validation below needs. Both lambdas
        // must succeed before validation starts, so the median is set whichever order is chosen.
        const auto header_rules = [&] {
            return CheckBlockTimeAt(chain, i, &median, &reason) && CheckDifficultyAt(chain, i, &reason);
        };
        const auto data = [&] { return ReadBlockLocked(chain[i], in_hand, &block, &reason); };
        const bool checked =
            order == ReplayOrder::kHeaderRulesFirst ? header_rules() && data() : data() && header_rules();
        // Applying block i changes the sets that block i + 1 is checked against, so the loop
        // cannot skip or reorder entries. After a failure the sets are of no use and the caller
        // has to discard them.
        const bool ok = checked &&
                        consensus::ValidateAndApplyBlock(block, static_cast<uint32_t>(i), median,
                                                         params.max_block_serialized_size,
                                                         params.witness_commitment_height, &out->coins,
                                                         &out->revealed, &reason);
        if (!ok) {
            // The action runs before the error is set, so an error text it may write to the same
            // string is replaced.
            if (failure.action) failure.action();
            SetError(error, failure.text(i, reason));
            return false;
        }
    }
    return true;
}

bool ChainState::CheckBlockTimeAt(std::span<const BlockIndex* const> chain, uint64_t i, uint64_t* median_out,
                                  std::string* error) {
    if (median_out != nullptr) *median_out = 0;
    if (i >= chain.size()) {
        SetError(error, "invalid time index");
        return false;
    }
    // A root has no blocks before it, so its time is not checked and its median stays 0.
    if (i == 0) return true;
    // Passing i as the count leaves the block itself out of its own median. For i = 3 with earlier
    // times 100, 130 and 120 the median is 120.
    const uint64_t mtp = MedianTimePast(chain, i);
    if (median_out != nullptr) *median_out = mtp;
    const uint64_t t = chain[static_cast<std::size_t>(i)]->header.time;
    // A time equal to the median is refused: with a median of 120, 121 is the earliest that
    // passes.
    if (t <= mtp) {
        SetError(error, "block timestamp too early (timestamp=" + std::to_string(t) + ", mtp=" + std::to_string(mtp) +
                            ")");
        return false;
    }
    const uint64_t now = NowSeconds();
    const uint64_t max_future = now + kMaxFutureBlockTime;
    // The limit itself is allowed: at local time 1000 a block may say 8200 but not 8201. As the
    // clock advances, a block refused here can pass a later check.
    if (t > max_future) {
        SetError(error, "block timestamp too far in the future (timestamp=" + std::to_string(t) +
                            ", now=" + std::to_string(now) + ", max_future=" + std::to_string(max_future) + ")");
        return false;
    }
    return true;
}

bool ChainState::CheckDifficultyAt(std::span<const BlockIndex* const> chain, uint64_t i, std::string* error) {
    if (i >= chain.size()) {
        SetError(error, "invalid difficulty index");
        return false;
    }
    const consensus::ChainParameters& params = Params();
    const std::size_t at = static_cast<std::size_t>(i);
    const uint32_t got = chain[at]->header.bits;
    if (i == 0) {
        if (got == params.genesis_bits) return true;
        SetError(error, "genesis difficulty does not match chain parameters");
        return false;
    }
    // The bootstrap height is exclusive. With a value of 10, heights 1 to 9 must carry the limit
    // bits and height 10 is the first under the ordinary rule. A retarget height inside this range
    // is not retargeted.
    if (params.bootstrap_height != 0 && i < params.bootstrap_height) {
        if (got == params.pow_limit_bits) return true;
        SetError(error, "unexpected difficulty bits at height " + std::to_string(i) + " during bootstrap (expected " +
                            std::to_string(params.pow_limit_bits) + ", got " + std::to_string(got) + ")");
        return false;
    }
    // An interval of zero means no difficulty rule after bootstrap, so any bits pass; returning
    // here also keeps the modulo below from dividing by zero.
    if (params.retarget_interval == 0) return true;
    uint32_t expected = chain[at - 1]->header.bits;
    const uint64_t interval = params.retarget_interval;
    // With an interval of 10, height 20 is computed from the times of blocks 10 and 19, and
    // heights 21 to 29 then have to repeat the bits of block 20. The two times are nine block gaps
    // apart, not ten.
    if (i % interval == 0 && i >= interval) {
        // Header times are consensus-limited to 32 bits.
        expected = consensus::RetargetBits(chain[at - 1]->header.bits,
                                           static_cast<uint32_t>(chain[at - interval]->header.time),
                                           static_cast<uint32_t>(chain[at - 1]->header.time), params.target_spacing,
                                           params.retarget_interval, params.pow_limit_bits);
    }
    if (got == expected) return true;
    SetError(error, "unexpected difficulty bits at height " + std::to_string(i) + " (expected " +
                        std::to_string(expected) + ", got " + std::to_string(got) + ")");
    return false;
}

bool ChainState::LoadOrRebuildSnapshotsLocked(std::string* error) {
    if (best_tip == nullptr) {
        SetError(error, "missing best tip");
        return false;
    }
    SnapshotFindings found;
    // Both files are loaded straight into the live sets. If they are not adopted, their contents
    // stay there until a successful replay replaces them.
    found.utxo_read = storage::LoadUTXOSnapshot(&utxo_set, utxo_path);
    found.keys_read = storage::LoadRevealedPubkeysSnapshot(&revealed_pubkeys, pubkeys_path);
    if (found.utxo_read) found.utxo_meta_read = ReadSnapshotTipMeta(utxo_path, &found.utxo_height, &found.utxo_hash);
    if (found.keys_read) found.keys_meta_read = ReadSnapshotTipMeta(pubkeys_path, &found.keys_height, &found.keys_hash);
    const uint32_t h1 = found.utxo_height;
    const std::string& x1 = found.utxo_hash;
    const bool utxo_meta_ok = found.utxo_meta_read;

    // Height and hash must agree between the two meta files and with the best tip, otherwise coins
    // and revealed keys could belong to different blocks. Adoption validates no block again and
    // leaves the snapshot files as they are.
    if (found.utxo_read && found.keys_read && utxo_meta_ok && found.keys_meta_read && h1 == found.keys_height &&
        x1 == found.keys_hash && h1 == best_tip->height && x1 == best_tip->hash_hex) {
        std::vector<const BlockIndex*> chain;
        BuildChainTo(best_tip, &chain);
        SetActiveChainLocked(std::move(chain));
        return true;
    }

    // A replay of a long chain takes hours: the operator learns why, and how much is ahead.
    // Not for a chain of genesis alone (a fresh directory), nor when the snapshots name a block
    // above the best tip: blocks were lost, which Initialize reports with the height it reached.
    if (best_tip->height > 0 && !(utxo_meta_ok && h1 > best_tip->height)) {
        // The count includes genesis, so a best tip at height 100 means 101 blocks to replay.
        Warn("[chain] warn: snapshots not adopted: " + NotAdoptedReason(found, utxo_path, pubkeys_path, *best_tip) +
             "; replaying " + std::to_string(best_tip->height + 1) + " blocks from " + blocks_path +
             " to rebuild the coin set\n");
    }

    std::string reason;
    if (!RebuildStateToLocked(best_tip, &reason)) {
        const BlockIndex* fallback = nullptr;
        // The block named by the coin meta file is a second candidate when the best branch holds
        // an invalid block. It is looked up by hash on any branch, and the best tip itself is
        // excluded because replaying it again would repeat the failure.
        if (utxo_meta_ok) {
            const auto it = block_index.find(x1);
            if (it != block_index.end() && it->second.get() != best_tip) fallback = it->second.get();
        }
        // A second failure overwrites `reason`, so the caller is told about the last replay tried.
        // A success makes the fallback the best tip, and the snapshots written below name it.
        if (fallback == nullptr || !RebuildStateToLocked(fallback, &reason)) {
            SetError(error, reason);
            return false;
        }
    }
    WriteSnapshotsLocked(true);
    return true;
}

// Expects a non-null best_tip and data files already written for it. The second meta file is
// attempted even when the first fails; the two then name different blocks unless the old file
// already named this tip, and a mismatch prevents adoption.
void ChainState::WriteSnapshotMetasLocked() {
    const uint32_t height = MetaHeight(best_tip->height);
    std::string text;
    bool ok = true;
    if (!WriteSnapshotTipMeta(pubkeys_path, height, best_tip->hash_hex, &text)) {
        ++telemetry.pubkeys_snapshot_failures;
        Warn("[chain] warn: failed to write revealed-pubkeys snapshot metadata: " + text + "\n");
        ok = false;
    }
    text.clear();
    if (!WriteSnapshotTipMeta(utxo_path, height, best_tip->hash_hex, &text)) {
        ++telemetry.utxo_snapshot_failures;
        Warn("[chain] warn: failed to write UTXO snapshot metadata: " + text + "\n");
        ok = false;
    }
    // One failure marks both snapshots dirty because neither can be adopted without the other.
    // Success of both clears the flags left by an earlier failure.
    telemetry.utxo_snapshot_dirty = !ok;
    telemetry.pubkeys_snapshot_dirty = !ok;
}

void ChainState::WriteSnapshotsLocked(bool after_rebuild) {
    const char* keys_warning =
        after_rebuild ? "[chain] warn: failed to persist revealed-pubkeys snapshot after rebuild; node will continue\n"
                      : "[chain] warn: failed to update revealed-pubkeys snapshot; node will continue (restart may "
                        "require reindex)\n";
    const auto mark_dirty = [this] {
        telemetry.utxo_snapshot_dirty = true;
        telemetry.pubkeys_snapshot_dirty = true;
    };
    // Both data files have to be saved before any meta file is touched. A meta file written
    // earlier could name the new tip while one of the sets on disk still belonged to an old one.
    if (utxo_snapshot_writer(utxo_set, utxo_path)) {
        if (!storage::SaveRevealedPubkeysSnapshot(revealed_pubkeys, pubkeys_path)) {
            ++telemetry.pubkeys_snapshot_failures;
            Warn(keys_warning);
            mark_dirty();
            return;
        }
        WriteSnapshotMetasLocked();
        return;
    }
    // Without a fresh coin snapshot no meta file may name the new tip; the old meta files keep
    // naming an older tip, so the next start replays instead of adopting stale files.
    const bool keys_saved = storage::SaveRevealedPubkeysSnapshot(revealed_pubkeys, pubkeys_path);
    ++telemetry.utxo_snapshot_failures;
    Warn(after_rebuild ? "[chain] warn: failed to persist UTXO snapshot after rebuild; node will continue\n"
                       : "[chain] warn: failed to update UTXO snapshot; node will continue (restart may require "
                         "reindex)\n");
    // The two failures are counted and reported separately, so a call in which both saves fail
    // raises both counters.
    if (!keys_saved) {
        ++telemetry.pubkeys_snapshot_failures;
        Warn(keys_warning);
    }
    mark_dirty();
}

}  // namespace brivane::node
