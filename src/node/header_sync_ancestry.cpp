// Header sync: the stored chain below a header, for block download to tell which blocks a peer
// whose chain reaches that header holds.

#include <string>
#include <vector>

#include "node/header_sync.h"
#include "util/hex.h"

namespace brivane::node {

std::vector<primitives::Hash256> HeaderSync::StoredAncestryLocked(const primitives::Hash256& tip,
                                                                  uint64_t lowest_height) const {
    std::vector<primitives::Hash256> chain;
    auto stored = header_store.find(util::HexEncode(tip.span()));
    // Every stored header's parent is indexed or stored, so the walk ends at the index at the
    // latest; the bound keeps it within the store's size whatever the store holds.
    while (stored != header_store.end() && chain.size() < kMaxStoredHeaders) {
        chain.push_back(stored->second.hash);
        if (stored->second.height <= lowest_height || stored->second.prev.IsNull()) break;
        stored = header_store.find(util::HexEncode(stored->second.prev.span()));
    }
    return chain;
}

}  // namespace brivane::node
