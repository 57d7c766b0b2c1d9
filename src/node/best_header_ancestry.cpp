// The best header's ancestry, kept between calls (see best_header_ancestry.h).
#include "node/best_header_ancestry.h"

namespace brivane::node {

bool BestHeaderAncestry::Walked(uint64_t height) const {
    // Heights above the best and an empty branch are ruled out first, since either unsigned
    // subtraction would wrap. With best_height 100 and four hashes kept (100 to 97), heights 98 to
    // 100 count; 97 is known only as a parent.
    return !branch.empty() && height <= best_height && best_height - height < branch.size() - 1;
}

bool BestHeaderAncestry::BuildsOn(const primitives::Hash256& best_in, uint64_t best_height_in,
                                  const primitives::Hash256& tip, uint64_t tip_height, const ParentOf& parent_of) {
    if (tip_height >= best_height_in) return best_in == tip;
    if (branch.empty() || best != best_in || best_height != best_height_in) {
        best = best_in;
        best_height = best_height_in;
        branch.assign(1, best_in);
        left.clear();
    }
    // A header above the tip that left since it was walked breaks the walk.
    if (left.upper_bound(tip_height) != left.end()) return false;
    // The left side is the height of the lowest hash kept. A failed lookup keeps the progress
    // made, so a later call resumes at the same header.
    while (best_height - (branch.size() - 1) > tip_height) {
        const primitives::Hash256* parent = parent_of(branch.back());
        if (parent == nullptr) return false;
        branch.push_back(*parent);
    }
    return At(tip_height) == tip;
}

void BestHeaderAncestry::Erased(const primitives::Hash256& hash, uint64_t height) {
    // A header on another branch can share the height, hence the hash check.
    if (Walked(height) && At(height) == hash) left.insert(height);
}

void BestHeaderAncestry::Stored(const primitives::Hash256& hash, uint64_t height) {
    if (Walked(height) && At(height) == hash) left.erase(height);
}

// The empty branch makes the next walk restart, even for an unchanged best header.
void BestHeaderAncestry::Clear() {
    branch.clear();
    left.clear();
}

}  // namespace brivane::node
