#ifndef BRIVANE_NODE_BEST_HEADER_ANCESTRY_H
#define BRIVANE_NODE_BEST_HEADER_ANCESTRY_H

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "primitives/hash256.h"

namespace brivane::node {

// Whether the best header's branch runs through the chain's tip, answered without walking the
// stored headers from the best header down to the tip on every call. While a node is far
// behind, each connected block asks again with a tip one higher: a plain walk costs the whole
// distance each time, so a download pays the square of its length. This keeps the hashes of the
// best header's ancestors from the walks already made and walks only further down.
//
// The answer is exactly the plain walk's: from the best header down to the height just above the
// tip, every header must be stored (its parent is followed), and the hash reached at the tip's
// height must be the tip's. The store tells it which of the walked headers leave and come back
// (Erased, Stored), since a header that left breaks the walk until it is stored again; hashes
// and parents never change, so what was walked stays true of the branch. A new best header
// starts the walk afresh.
class BestHeaderAncestry {
public:
    // The parent of the stored header `hash`; null when it is not stored.
    using ParentOf = std::function<const primitives::Hash256*(const primitives::Hash256&)>;

    [[nodiscard]] bool BuildsOn(const primitives::Hash256& best, uint64_t best_height, const primitives::Hash256& tip,
                                uint64_t tip_height, const ParentOf& parent_of);
    // A header left the store / was stored (again).
    void Erased(const primitives::Hash256& hash, uint64_t height);
    void Stored(const primitives::Hash256& hash, uint64_t height);
    // The store was emptied.
    void Clear();

    // Hashes kept, for the tests and the benchmark.
    [[nodiscard]] std::size_t WalkedCount() const { return branch.size(); }

private:
    // Whether `height` is one whose header the walks looked up: above the lowest hash kept.
    [[nodiscard]] bool Walked(uint64_t height) const;
    [[nodiscard]] const primitives::Hash256& At(uint64_t height) const { return branch[best_height - height]; }

    primitives::Hash256 best{};
    uint64_t best_height = 0;
    // branch[i]: the hash at height best_height - i, branch[0] == best. Empty: no walk kept.
    // Invariant: every hash but the last was found stored when walked (its parent followed).
    std::vector<primitives::Hash256> branch;
    // Heights of walked headers that have left the store since (and not come back): a walk
    // through any of them fails.
    std::set<uint64_t> left;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BEST_HEADER_ANCESTRY_H
