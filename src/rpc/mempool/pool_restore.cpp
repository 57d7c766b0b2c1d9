// Rebuilding the pool at start: parents first within each source, and an entry refused for want
// of an input tried again once the rest is in.
#include "rpc/mempool/pool_restore.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brivane::rpc {
namespace {

// Admission's refusal of a transaction whose input neither the chain nor the pool holds (yet):
// the one refusal that another candidate going in can lift.
constexpr char kMissingInputReason[] = "missing UTXO";

std::size_t IndexOf(RestoreSource source) { return static_cast<std::size_t>(source); }

// The positions of `candidates` in an order that puts each after those of them whose outputs it
// spends, and otherwise keeps their order. A depth-first walk over the inputs, with an explicit
// stack: a chain as long as the file must not exhaust the thread's stack. Of two candidates with
// the same txid the first is the parent (the second is a duplicate that admission refuses
// anyway). A cycle cannot occur between real transactions, since a txid commits to the inputs;
// were there one, its members keep the walk's order.
std::vector<std::size_t> ParentsFirstOrder(const std::vector<const RestoreCandidate*>& candidates) {
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> position;
    position.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i]->txid, i);

    enum class Mark : uint8_t { kUnseen, kOnStack, kPlaced };
    std::vector<Mark> marks(candidates.size(), Mark::kUnseen);
    std::vector<std::size_t> order;
    order.reserve(candidates.size());
    struct Frame {
        std::size_t entry;
        std::size_t next_input;
    };
    std::vector<Frame> stack;
    for (std::size_t root = 0; root < candidates.size(); ++root) {
        if (marks[root] != Mark::kUnseen) continue;
        marks[root] = Mark::kOnStack;
        stack.push_back(Frame{root, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::vector<primitives::CTxIn>& inputs = candidates[top.entry]->tx.vin;
            if (top.next_input < inputs.size()) {
                const auto parent = position.find(inputs[top.next_input++].prevout.txid);
                if (parent != position.end() && marks[parent->second] == Mark::kUnseen) {
                    marks[parent->second] = Mark::kOnStack;
                    stack.push_back(Frame{parent->second, 0});  // `top` is not used after this
                }
                continue;
            }
            marks[top.entry] = Mark::kPlaced;
            order.push_back(top.entry);
            stack.pop_back();
        }
    }
    return order;
}

}  // namespace

PoolRestore::PoolRestore(Admit admit) : admit_(std::move(admit)) {}

void PoolRestore::CountUnusable(RestoreSource source, uint64_t count) { tallies_[IndexOf(source)].rejected += count; }

void PoolRestore::Offer(RestoreSource source, std::vector<RestoreCandidate> candidates) {
    std::vector<Offered> round;
    round.reserve(candidates.size());
    for (RestoreCandidate& candidate : candidates) round.push_back(Offered{std::move(candidate), source});
    AdmitRound(std::move(round));
}

bool PoolRestore::AdmitRound(std::vector<Offered> candidates) {
    std::vector<const RestoreCandidate*> view;
    view.reserve(candidates.size());
    for (const Offered& offered : candidates) view.push_back(&offered.candidate);
    bool progress = false;
    std::string reason;
    for (const std::size_t i : ParentsFirstOrder(view)) {
        Offered& offered = candidates[i];
        RestoreTally& tally = tallies_[IndexOf(offered.source)];
        if (admit_(offered.candidate.tx, offered.candidate.time_first_seen, &reason)) {
            ++tally.accepted;
            progress = true;
        } else if (reason == kMissingInputReason) {
            waiting_txids_.insert(offered.candidate.txid);
            waiting_.push_back(std::move(offered));
        } else {
            ++tally.rejected;
        }
    }
    return progress;
}

void PoolRestore::Withdraw(std::span<const primitives::Hash256> txids) {
    if (waiting_.empty()) return;
    const TxidSet gone(txids.begin(), txids.end());
    std::erase_if(waiting_, [&](const Offered& offered) {
        if (!gone.contains(offered.candidate.txid)) return false;
        ++tallies_[IndexOf(offered.source)].rejected;
        waiting_txids_.erase(offered.candidate.txid);
        return true;
    });
}

void PoolRestore::Finish() {
    // Each round is parents first, so one round takes in every chain whose root's input has come
    // since; a further round is needed only where admissions depend on each other otherwise.
    bool progress = true;
    while (progress && !waiting_.empty()) {
        std::vector<Offered> round = std::exchange(waiting_, {});
        waiting_txids_.clear();
        progress = AdmitRound(std::move(round));
    }
    for (const Offered& offered : waiting_) ++tallies_[IndexOf(offered.source)].rejected;
    waiting_.clear();
    waiting_txids_.clear();
}

const RestoreTally& PoolRestore::tally(RestoreSource source) const { return tallies_[IndexOf(source)]; }

}  // namespace brivane::rpc
