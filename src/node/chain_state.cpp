/*
 * Gives the rest of the node its read access to the chain: tip, entries by height or hash, coins,
 * and the figures a block template needs. Readers take chain_mutex in shared mode, so they run
 * side by side but wait for a holder of the exclusive lock. Block entries leave either as raw
 * pointers, whose fields are then read without the lock, or as BlockIndexInfo copies filled while
 * it is held. A height doubles as the position in active_chain, whose last element is the tip.
 */
#include "node/chain_state.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "storage/utxo_snapshot.h"

namespace brivane::node {
namespace {

// The times that decide the next block's earliest allowed time.
constexpr std::size_t kMedianTimeSpan = 11;

}  // namespace

// The pubkeys path is built from the member utxo_path, because the parameter has already been
// moved from. That relies on utxo_path being declared before pubkeys_path in the class, since
// members initialise in declaration order. A utxo path of "utxo.dat" gives "utxo.dat.pubkeys".
ChainState::ChainState(std::string blocks_path_in, std::string utxo_path_in)
    : blocks_path(std::move(blocks_path_in)),
      utxo_path(std::move(utxo_path_in)),
      pubkeys_path(utxo_path + ".pubkeys"),
      utxo_snapshot_writer(&storage::SaveUTXOSnapshot) {}

ChainState::~ChainState() = default;

void ChainState::SetUTXOSnapshotWriter(UTXOSnapshotWriter writer) {
    std::unique_lock lock(chain_mutex);
    // Passing null restores the default writer, so the stored pointer does not become null here.
    utxo_snapshot_writer = writer != nullptr ? writer : &storage::SaveUTXOSnapshot;
}

uint64_t ChainState::GetBlockCount() const {
    std::shared_lock lock(chain_mutex);
    return active_chain.size();
}

bool ChainState::IsEmpty() const {
    std::shared_lock lock(chain_mutex);
    return active_chain.empty();
}

uint64_t ChainState::GetHeight() const {
    std::shared_lock lock(chain_mutex);
    // An empty chain and one holding only the block at height 0 both give 0; IsEmpty tells them
    // apart.
    return active_chain.empty() ? 0 : active_chain.back()->height;
}

const BlockIndex* ChainState::GetTip() const {
    std::shared_lock lock(chain_mutex);
    return active_chain.empty() ? nullptr : active_chain.back();
}

const BlockIndex* ChainState::FindBlockIndex(const std::string& hash_hex) const {
    std::shared_lock lock(chain_mutex);
    const auto it = block_index.find(hash_hex);
    return it == block_index.end() ? nullptr : it->second.get();
}

const BlockIndex* ChainState::GetBlockIndexAtHeight(uint64_t height) const {
    std::shared_lock lock(chain_mutex);
    // The bound is tested at 64 bits before the cast, so a huge height cannot be narrowed into a
    // valid position.
    return height < active_chain.size() ? active_chain[static_cast<std::size_t>(height)] : nullptr;
}

uint64_t ChainState::GetUTXOCount() const {
    std::shared_lock lock(chain_mutex);
    return utxo_set.size();
}

uint64_t ChainState::GetRevealedPubkeyCount() const {
    std::shared_lock lock(chain_mutex);
    return revealed_pubkeys.size();
}

consensus::UTXOSet ChainState::CopyUTXOSet() const {
    std::shared_lock lock(chain_mutex);
    return utxo_set;
}

consensus::RevealedPubkeySet ChainState::CopyRevealedPubkeySet() const {
    std::shared_lock lock(chain_mutex);
    return revealed_pubkeys;
}

// Both sets are copied under one lock and so describe the same chain state. Calling CopyUTXOSet
// and then CopyRevealedPubkeySet would let a writer in between the two.
void ChainState::CopyCoinAndRevealedSets(consensus::UTXOSet* coins, consensus::RevealedPubkeySet* revealed) const {
    std::shared_lock lock(chain_mutex);
    *coins = utxo_set;
    *revealed = revealed_pubkeys;
}

bool ChainState::GetCoin(const primitives::COutPoint& outpoint, consensus::Coin* out) const {
    if (out == nullptr) return false;
    std::shared_lock lock(chain_mutex);
    // The pointer refers into the set, so the coin must be copied out before the lock is released.
    // When nothing is found, *out stays untouched.
    const consensus::Coin* coin = utxo_set.Find(outpoint);
    if (coin == nullptr) return false;
    *out = *coin;
    return true;
}

bool ChainState::GetCoinInfo(const primitives::COutPoint& outpoint, uint32_t* height, bool* is_coinbase) const {
    std::shared_lock lock(chain_mutex);
    const consensus::Coin* coin = utxo_set.Find(outpoint);
    if (coin == nullptr) return false;
    // Either output may be null; with both null the call merely tests whether the coin exists.
    if (height != nullptr) *height = coin->height;
    if (is_coinbase != nullptr) *is_coinbase = coin->is_coinbase;
    return true;
}

ChainTelemetry ChainState::GetTelemetry() const {
    std::shared_lock lock(chain_mutex);
    return telemetry;
}

// Takes no lock itself: callers already hold chain_mutex, and locking it again on the same thread
// could deadlock.
BlockIndexInfo ChainState::CopyEntryLocked(const BlockIndex& entry) {
    BlockIndexInfo info;
    info.hash = entry.hash;
    info.hash_hex = entry.hash_hex;
    info.height = entry.height;
    info.header = entry.header;
    info.chain_work = entry.chain_work;
    info.in_active_chain = entry.in_active_chain;
    return info;
}

std::optional<BlockIndexInfo> ChainState::GetTipInfo() const {
    std::shared_lock lock(chain_mutex);
    if (active_chain.empty()) return std::nullopt;
    return CopyEntryLocked(*active_chain.back());
}

std::optional<BlockIndexInfo> ChainState::GetBlockIndexInfoAtHeight(uint64_t height) const {
    std::shared_lock lock(chain_mutex);
    if (height >= active_chain.size()) return std::nullopt;
    return CopyEntryLocked(*active_chain[static_cast<std::size_t>(height)]);
}

std::optional<BlockIndexInfo> ChainState::FindBlockIndexInfo(const std::string& hash_hex) const {
    std::shared_lock lock(chain_mutex);
    const auto it = block_index.find(hash_hex);
    if (it == block_index.end()) return std::nullopt;
    return CopyEntryLocked(*it->second);
}

// Walks back from the old tip to its nearest active ancestor and returns what lies above it,
// lowest height first. If the old tip is a stale block at 105, the fork is at 102 and the active
// tip at 106, the result is 103 to 106. An empty string returns the whole active chain.
std::vector<BlockIndexInfo> ChainState::GetActiveEntriesSince(const std::string& old_tip_hex) const {
    std::shared_lock lock(chain_mutex);
    std::size_t first = 0;  // height of the first newly active entry
    if (!old_tip_hex.empty()) {
        const auto it = block_index.find(old_tip_hex);
        // An unknown hash gives the same empty list as an old tip that is still the tip.
        if (it == block_index.end()) return {};
        const BlockIndex* fork = it->second.get();
        while (fork != nullptr && !fork->in_active_chain) fork = fork->prev;
        // No active ancestor at all: the old tip's branch shares nothing with the active chain.
        first = fork == nullptr ? 0 : static_cast<std::size_t>(fork->height) + 1;
    }
    std::vector<BlockIndexInfo> entries;
    for (std::size_t h = first; h < active_chain.size(); ++h) entries.push_back(CopyEntryLocked(*active_chain[h]));
    return entries;
}

TemplateChainView ChainState::GetTemplateChainView() const {
    const uint32_t interval =
        consensus::GetChainParameters(config::CurrentNetworkConfig().network_id).retarget_interval;
    std::shared_lock lock(chain_mutex);
    TemplateChainView view;
    const std::size_t count = active_chain.size();
    view.block_count = count;
    if (count == 0) return view;
    view.tip = CopyEntryLocked(*active_chain.back());
    // Collects times newest first, fewer than kMedianTimeSpan on a short chain. The index runs one
    // above the position read, so the unsigned counter stops at 0 without wrapping.
    for (std::size_t i = count; i > 0 && view.recent_times.size() < kMedianTimeSpan; --i)
        view.recent_times.push_back(active_chain[i - 1]->header.time);
    // The count equals the next block's height, so this holds when that block starts a new
    // interval. With an interval of 10 and 30 blocks, the times come from heights 20 and 29.
    // Testing for zero first avoids a division by zero.
    if (interval != 0 && count % interval == 0 && count >= interval) {
        view.retarget_first_time = active_chain[count - interval]->header.time;
        view.retarget_last_time = active_chain[count - 1]->header.time;
    }
    return view;
}

}  // namespace brivane::node
