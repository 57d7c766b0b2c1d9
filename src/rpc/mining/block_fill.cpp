// Fills a template with pool transactions: by fee key, each with its missing in-pool ancestors
// first, every transaction checked against private copies of the chain's coin and revealed-key
// sets, the serialized block kept within 1,000,000 bytes, and a package that fails part-way
// undone as a whole.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/block_validation.h"
#include "consensus/tx_validation.h"
#include "node/chain_state.h"
#include "primitives/amount.h"
#include "primitives/block_serialize.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mining/block_template.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {
namespace {

// The checks against this limit use a strict comparison, so a running total of exactly 1,000,000
// still passes.
constexpr uint64_t kMaxTemplateBytes = 1'000'000;

using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;
using OutPointSet = std::unordered_set<primitives::COutPoint, consensus::OutPointHasher>;

// Adds `fee` to `total`, pinning the total at the money supply instead of failing.
uint64_t SaturatingFeeAdd(uint64_t total, uint64_t fee) {
    // Both operands are compared with the supply first, so the subtraction cannot wrap. With 5
    // units left below the supply, a fee of 7 pins the total and a fee of 5 reaches the supply
    // exactly.
    if (total > primitives::kMaxMoney || fee > primitives::kMaxMoney || fee > primitives::kMaxMoney - total)
        return primitives::kMaxMoney;
    return total + fee;
}

// The state a package changes, so that a failure part-way puts all of it back.
struct PackageJournal {
    std::vector<primitives::COutPoint> created;
    // Copies of coins that existed before the package. Outputs made inside the package are left
    // out, since restoring them would leave coins whose transaction is gone.
    std::vector<std::pair<primitives::COutPoint, consensus::Coin>> spent;
    std::vector<primitives::Hash256> revealed;
    std::vector<primitives::Hash256> included;
    // This and the next two fields hold values from before the package. They are put back by
    // assignment, because a pinned fee total could not be recovered by subtraction.
    std::size_t tx_count = 0;
    uint64_t block_size = 0;
    uint64_t fee_total = 0;
};

// Working state of one fill.
struct FillState {
    // Not owned; the caller's block grows in place as entries are added.
    primitives::CBlock* block = nullptr;
    consensus::UTXOSet coins;
    consensus::RevealedPubkeySet revealed;
    TxidSet included;
    uint64_t block_size = 0;
    uint64_t fee_total = 0;

    // Also covers an entry that failed half-way. The spent list may then name coins not yet
    // erased, and InsertOrAssign simply writes the same value over them.
    void Undo(const PackageJournal& journal) {
        for (const primitives::COutPoint& outpoint : journal.created) coins.Erase(outpoint);
        for (const auto& [outpoint, coin] : journal.spent) coins.InsertOrAssign(outpoint, consensus::Coin(coin));
        for (const primitives::Hash256& key : journal.revealed) revealed.Erase(key);
        for (const primitives::Hash256& txid : journal.included) included.erase(txid);
        // Entries are only ever appended, so everything past the old count belongs to the failed
        // package.
        block->vtx.resize(journal.tx_count);
        block_size = journal.block_size;
        fee_total = journal.fee_total;
    }
};

// Adds one entry of a package; false leaves the journal holding what must be undone.
bool AddEntry(FillState& state, const RpcServer::MempoolEntry& entry, uint32_t height, uint64_t median_time,
              PackageJournal& journal, OutPointSet& package_created) {
    if (state.block_size + entry.size_bytes > kMaxTemplateBytes) return false;
    std::vector<primitives::Hash256> keys;
    // Validation runs against the working sets, so it sees outputs of parents added earlier and no
    // longer sees coins that earlier entries spent.
    if (!consensus::ValidateTransaction(entry.tx, state.coins, state.revealed, height, median_time, &keys, nullptr))
        return false;
    for (const primitives::Hash256& key : keys) {
        // A key is journaled only after its insert succeeded, so Undo does not erase a key that
        // this package failed to add.
        if (!state.revealed.Insert(key)) return false;
        journal.revealed.push_back(key);
    }
    uint64_t fee = 0;
    // The fee needs the input coins, so it is computed before they are erased below.
    if (!ComputeTransactionFee(entry.tx, state.coins, &fee)) return false;
    for (const primitives::CTxIn& input : entry.tx.vin) {
        // If A creates an output and B in the same package spends it, undoing erases A's output
        // through the created list; it must not be restored as a spent coin.
        if (package_created.contains(input.prevout)) continue;
        const consensus::Coin* coin = state.coins.Find(input.prevout);
        if (coin == nullptr) return false;
        journal.spent.emplace_back(input.prevout, *coin);
    }
    // Erasing waits until every input has been looked up, so an entry that returns false has
    // removed no coins.
    for (const primitives::CTxIn& input : entry.tx.vin) state.coins.Erase(input.prevout);
    for (uint32_t i = 0; i < entry.tx.vout.size(); ++i) {
        const primitives::COutPoint outpoint{entry.txid, i};
        // Outputs become spendable at once, which is what lets a child later in this package or in
        // a later one validate.
        state.coins.InsertOrAssign(
            outpoint, consensus::Coin{entry.tx.vout[i].value, entry.tx.vout[i].script_pubkey, height, false});
        journal.created.push_back(outpoint);
        package_created.insert(outpoint);
    }
    state.block->vtx.push_back(entry.tx);
    state.block_size += entry.size_bytes;
    state.fee_total = SaturatingFeeAdd(state.fee_total, fee);
    state.included.insert(entry.txid);
    journal.included.push_back(entry.txid);
    return true;
}

// Credits the fees, rewrites the witness commitment for the final list and the merkle root.
void CompleteBlock(primitives::CBlock& block, uint32_t height, uint64_t fee_total) {
    // Needs a non-empty block; the caller checks that.
    primitives::CTransaction& coinbase = block.vtx.front();
    if (!coinbase.vout.empty()) {
        primitives::Amount value = coinbase.vout.front().value;
        // The output is written only when the addition succeeds; otherwise the coinbase keeps the
        // value it had.
        if (primitives::AddMoney(&value, fee_total)) coinbase.vout.front().value = value;
    }
    if (!coinbase.vin.empty()) {
        std::vector<uint8_t>& descriptor = coinbase.vin.front().unlocking_descriptor;
        std::size_t offset = 0;
        uint64_t descriptor_height = 0;
        uint64_t extra_nonce = 0;
        // The descriptor is rebuilt only if it starts with this height followed by an extra nonce,
        // which is carried over. With any other layout it stays as it is.
        if (primitives::ReadCompactSize(descriptor, offset, &descriptor_height) && descriptor_height == height &&
            primitives::ReadU64(descriptor, offset, &extra_nonce)) {
            std::vector<uint8_t> rebuilt;
            primitives::WriteCompactSize(rebuilt, height);
            primitives::WriteU64(rebuilt, extra_nonce);
            rebuilt.insert(rebuilt.end(), std::begin(consensus::kWitnessCommitmentTag),
                           std::end(consensus::kWitnessCommitmentTag));
            const primitives::Hash256 root = primitives::ComputeWitnessMerkleRoot(block.vtx);
            rebuilt.insert(rebuilt.end(), root.begin(), root.end());
            descriptor = std::move(rebuilt);
        }
    }
    // Computed last, because the output value and descriptor written above change the coinbase
    // that the root covers.
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
}

}  // namespace

// Works greedily on a snapshot of the pool: a package that cannot be added is skipped and the next
// candidate is tried. A null block is ignored.
void RpcServer::FillBlockFromMempool(primitives::CBlock* block, unsigned int height_in) {
    if (block == nullptr) return;
    const auto height = static_cast<uint32_t>(height_in);
    FillState state;
    state.block = block;
    {
        std::vector<uint8_t> bytes;
        // The count starts from the block as handed in, coinbase included; each added entry then
        // contributes its own size_bytes.
        primitives::SerializeBlock(*block, bytes);
        state.block_size = bytes.size();
    }
    std::vector<MempoolEntry> candidates;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        candidates.reserve(pool.mempool.size());
        // Entries are copied so that validation runs without the pool lock; later changes to the
        // pool do not reach this fill.
        for (const auto& [txid, entry] : pool.mempool) candidates.push_back(entry);
    }
    // The chain lock is taken only after the pool mutex was released.
    state.coins = chain.CopyUTXOSet();
    // A block may have joined the chain since the pool was copied. Entries whose inputs it spent
    // no longer find their coins here and drop out.
    state.revealed = chain.CopyRevealedPubkeySet();
    const uint64_t median_time = MedianTimePast(chain);

    // The highest fee key comes first, and ties go to the smaller txid, so the order does not
    // depend on how the pool iterates.
    std::sort(candidates.begin(), candidates.end(), [](const MempoolEntry& a, const MempoolEntry& b) {
        return a.fee_key != b.fee_key ? a.fee_key > b.fee_key : a.txid < b.txid;
    });
    // Built after sorting, because it stores indexes into the sorted list.
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> position;
    for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i].txid, i);

    for (const MempoolEntry& candidate : candidates) {
        // It may already have come in as an ancestor of an earlier candidate.
        if (state.included.contains(candidate.txid)) continue;

        // Every entry of the list follows all of its missing in-pool ancestors.
        std::vector<const MempoolEntry*> package;
        TxidSet visited;
        // Depth-first walk that appends an entry after its parents: if C spends B and B spends A,
        // the package becomes A, B, C. False means some needed output cannot be obtained.
        std::function<bool(const primitives::Hash256&)> visit = [&](const primitives::Hash256& txid) {
            // Marking a txid before walking its parents lists an ancestor shared by two paths once
            // and ends the recursion on any repeat.
            if (state.included.contains(txid) || !visited.insert(txid).second) return true;
            const auto at = position.find(txid);
            if (at == position.end()) return false;
            const MempoolEntry& entry = candidates[at->second];
            for (const primitives::CTxIn& input : entry.tx.vin) {
                // A coin already in the working set, from the chain or from an added entry, needs
                // no parent in the package.
                if (state.coins.Find(input.prevout) != nullptr) continue;
                const auto parent = position.find(input.prevout.txid);
                if (parent == position.end()) return false;
                if (input.prevout.index >= candidates[parent->second].tx.vout.size()) return false;
                // A parent already in the block returns true even if another entry has spent this
                // output; AddEntry then finds no coin and the package is undone.
                if (!visit(input.prevout.txid)) return false;
            }
            package.push_back(&entry);
            return true;
        };
        if (!visit(candidate.txid)) continue;

        uint64_t package_bytes = 0;
        bool overflow = false;
        for (const MempoolEntry* entry : package) {
            if (entry->size_bytes > UINT64_MAX - package_bytes) {
                overflow = true;
                break;
            }
            package_bytes += entry->size_bytes;
        }
        // The package is skipped whole, and a smaller one may still fit later: at 999,500 bytes a
        // 600-byte package is passed over and a 500-byte one is taken.
        if (overflow || state.block_size + package_bytes > kMaxTemplateBytes) continue;

        PackageJournal journal;
        journal.tx_count = block->vtx.size();
        journal.block_size = state.block_size;
        journal.fee_total = state.fee_total;
        OutPointSet package_created;
        for (const MempoolEntry* entry : package) {
            if (state.included.contains(entry->txid)) continue;
            // Ancestors that had passed are undone too; one whose turn in the fee order is still
            // to come is tried again on its own. The break ends only this package.
            if (!AddEntry(state, *entry, height, median_time, journal, package_created)) {
                state.Undo(journal);
                break;
            }
        }
    }

    // Runs even when nothing was added, so the commitment and merkle root match the final list in
    // either case.
    if (!block->vtx.empty()) CompleteBlock(*block, height, state.fee_total);
}

}  // namespace brivane::rpc
