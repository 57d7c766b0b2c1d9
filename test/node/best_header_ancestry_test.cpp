// The kept walk from the best header to the tip answers as the plain walk does, and walks each
// stored header once per best header.
#include "node/best_header_ancestry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace brivane::node {
namespace {

primitives::Hash256 AncestryHash(uint32_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 4; ++i) hash.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    hash.bytes[31] = 1;  // never the null hash
    return hash;
}

struct AncestryHeader {
    primitives::Hash256 prev;
    uint64_t height = 0;
};

// A header store as the node keeps one: hash -> parent and height.
class AncestryStore {
public:
    std::map<primitives::Hash256, AncestryHeader> stored;
    uint64_t lookups = 0;

    BestHeaderAncestry::ParentOf ParentOf() {
        return [this](const primitives::Hash256& hash) -> const primitives::Hash256* {
            ++lookups;
            const auto it = stored.find(hash);
            return it != stored.end() ? &it->second.prev : nullptr;
        };
    }
    // The walk the kept one replaces.
    bool PlainBuildsOn(const primitives::Hash256& best, uint64_t best_height, const primitives::Hash256& tip,
                       uint64_t tip_height) const {
        primitives::Hash256 hash = best;
        for (uint64_t height = best_height; height > tip_height; --height) {
            const auto it = stored.find(hash);
            if (it == stored.end()) return false;
            hash = it->second.prev;
        }
        return hash == tip;
    }
};

TEST(BestHeaderAncestry, AnswersAsThePlainWalkThroughStoresErasuresAndNewBestHeaders) {
    // Several branches off one chain; headers come and go (a connected block's header leaves,
    // a forgotten one leaves, a header is sent again), the best header moves, the tip moves up
    // and down. Every answer must be the plain walk's.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        // Every header ever made: hash -> (parent, height); the first is at height 10, its
        // parent the chain's block at height 9.
        std::map<primitives::Hash256, AncestryHeader> made;
        std::vector<primitives::Hash256> order;
        const primitives::Hash256 base = AncestryHash(0);
        uint32_t next = 1;
        const auto make = [&](const primitives::Hash256& prev, uint64_t height) {
            const primitives::Hash256 hash = AncestryHash(next++);
            made[hash] = {prev, height};
            order.push_back(hash);
            return hash;
        };
        primitives::Hash256 top = make(base, 10);
        for (int i = 0; i < 60; ++i) top = make(top, made[top].height + 1);
        AncestryStore store;
        BestHeaderAncestry ancestry;
        for (const auto& hash : order) {
            store.stored[hash] = made[hash];
            ancestry.Stored(hash, made[hash].height);
        }
        primitives::Hash256 best = top;
        uint64_t best_height = made[top].height;
        for (int step = 0; step < 2000; ++step) {
            const std::size_t action = pick(10);
            if (action == 0) {
                // A branch off some header, a few headers long.
                primitives::Hash256 from = order[pick(order.size())];
                const int length = 1 + static_cast<int>(pick(8));
                for (int i = 0; i < length; ++i) {
                    from = make(from, made[from].height + 1);
                    store.stored[from] = made[from];
                    ancestry.Stored(from, made[from].height);
                }
            } else if (action <= 2 && !store.stored.empty()) {
                auto it = store.stored.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(pick(store.stored.size())));
                ancestry.Erased(it->first, it->second.height);
                store.stored.erase(it);
            } else if (action == 3) {
                const primitives::Hash256 hash = order[pick(order.size())];
                if (store.stored.emplace(hash, made[hash]).second) ancestry.Stored(hash, made[hash].height);
            } else if (action == 4) {
                best = order[pick(order.size())];
                best_height = made[best].height;
            } else if (action == 5 && pick(50) == 0) {
                store.stored.clear();
                ancestry.Clear();
            } else {
                // A tip: a made header (on the best branch or not), or the base.
                const primitives::Hash256 tip = pick(10) == 0 ? base : order[pick(order.size())];
                const uint64_t tip_height = tip == base ? 9 : made[tip].height;
                ASSERT_EQ(ancestry.BuildsOn(best, best_height, tip, tip_height, store.ParentOf()),
                          store.PlainBuildsOn(best, best_height, tip, tip_height))
                    << "seed " << seed << " step " << step;
            }
        }
    }
}

TEST(BestHeaderAncestry, AConnectedTipsHeaderLeavingKeepsTheAnswerAndAHeaderAboveItBreaksIt) {
    AncestryStore store;
    BestHeaderAncestry ancestry;
    std::vector<primitives::Hash256> chain = {AncestryHash(0)};  // height 0: the tip
    for (uint32_t n = 1; n <= 10; ++n) {
        chain.push_back(AncestryHash(n));
        store.stored[chain[n]] = {chain[n - 1], n};
        ancestry.Stored(chain[n], n);
    }
    const primitives::Hash256 best = chain[10];
    EXPECT_TRUE(ancestry.BuildsOn(best, 10, chain[0], 0, store.ParentOf()));
    // Block 1 connects: its header leaves the store, and the tip is block 1.
    ancestry.Erased(chain[1], 1);
    store.stored.erase(chain[1]);
    EXPECT_TRUE(ancestry.BuildsOn(best, 10, chain[1], 1, store.ParentOf()));
    EXPECT_FALSE(ancestry.BuildsOn(best, 10, AncestryHash(99), 1, store.ParentOf()));
    // Header 5 is forgotten: the walk from 10 down to tip 1 passes through it.
    ancestry.Erased(chain[5], 5);
    store.stored.erase(chain[5]);
    EXPECT_FALSE(ancestry.BuildsOn(best, 10, chain[1], 1, store.ParentOf()));
    // A tip at 5 or above no longer walks through it.
    EXPECT_TRUE(ancestry.BuildsOn(best, 10, chain[5], 5, store.ParentOf()));
    // Sent again: the walk holds again.
    store.stored[chain[5]] = {chain[4], 5};
    ancestry.Stored(chain[5], 5);
    EXPECT_TRUE(ancestry.BuildsOn(best, 10, chain[1], 1, store.ParentOf()));
}

TEST(BestHeaderAncestry, ATipRisingOneByOneLooksUpEachHeaderOnce) {
    // 5,000 stored headers above the tip; the tip rises one block at a time, its header leaving
    // the store as it connects. The plain walk would look up 12.5 million headers.
    constexpr uint32_t kDistance = 5000;
    AncestryStore store;
    BestHeaderAncestry ancestry;
    std::vector<primitives::Hash256> chain = {AncestryHash(0)};
    for (uint32_t n = 1; n <= kDistance; ++n) {
        chain.push_back(AncestryHash(n));
        store.stored[chain[n]] = {chain[n - 1], n};
    }
    for (uint32_t tip = 0; tip < kDistance; ++tip) {
        if (tip > 0) {
            ancestry.Erased(chain[tip], tip);
            store.stored.erase(chain[tip]);
        }
        ASSERT_TRUE(ancestry.BuildsOn(chain[kDistance], kDistance, chain[tip], tip, store.ParentOf())) << tip;
    }
    EXPECT_EQ(store.lookups, kDistance);
    EXPECT_EQ(ancestry.WalkedCount(), kDistance + 1);
}

}  // namespace
}  // namespace brivane::node
