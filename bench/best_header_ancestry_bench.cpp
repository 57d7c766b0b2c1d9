// What deciding whether to announce a new tip costs per connected block while the node is far
// behind its best header: whether the best header's branch runs through the tip. The store is
// keyed by hex text, as the node's header store is. Two ways over the same store, the tip rising
// one block at a time from `distance` below the best header to it, each connected block's header
// leaving the store:
// - BM_PlainWalkToTheTip: the walk from the best header down to the tip on every block;
// - BM_KeptWalkToTheTip: BestHeaderAncestry, which keeps what it walked.
// Reported per connected block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "node/best_header_ancestry.h"
#include "util/hex.h"

namespace {

using namespace brivane;

struct StoredHeader {
    primitives::Hash256 prev;
    uint64_t height = 0;
};

std::string HexKey(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

primitives::Hash256 BenchHash(uint64_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 8; ++i) hash.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    hash.bytes[31] = 0x5A;
    return hash;
}

struct BenchChain {
    std::vector<primitives::Hash256> hashes;
    std::unordered_map<std::string, StoredHeader> store;
    explicit BenchChain(uint64_t distance) {
        for (uint64_t n = 0; n <= distance; ++n) hashes.push_back(BenchHash(n));
        Refill();
    }
    void Refill() {
        store.clear();
        for (uint64_t n = 1; n < hashes.size(); ++n) store[HexKey(hashes[n])] = {hashes[n - 1], n};
    }
};

bool PlainWalk(const std::unordered_map<std::string, StoredHeader>& store, const primitives::Hash256& best,
               uint64_t best_height, const primitives::Hash256& tip, uint64_t tip_height) {
    primitives::Hash256 hash = best;
    for (uint64_t height = best_height; height > tip_height; --height) {
        const auto stored = store.find(HexKey(hash));
        if (stored == store.end()) return false;
        hash = stored->second.prev;
    }
    return hash == tip;
}

template <bool kKept>
void WalkToTheTip(benchmark::State& state) {
    const auto distance = static_cast<uint64_t>(state.range(0));
    BenchChain chain(distance);
    const primitives::Hash256 best = chain.hashes.back();
    for (auto _ : state) {
        state.PauseTiming();
        chain.Refill();
        node::BestHeaderAncestry ancestry;
        state.ResumeTiming();
        for (uint64_t tip = 0; tip < distance; ++tip) {
            if (tip > 0) {
                if constexpr (kKept) ancestry.Erased(chain.hashes[tip], tip);
                chain.store.erase(HexKey(chain.hashes[tip]));
            }
            bool builds = false;
            if constexpr (kKept) {
                builds = ancestry.BuildsOn(best, distance, chain.hashes[tip], tip,
                                           [&chain](const primitives::Hash256& hash) -> const primitives::Hash256* {
                                               const auto stored = chain.store.find(HexKey(hash));
                                               return stored != chain.store.end() ? &stored->second.prev : nullptr;
                                           });
            } else {
                builds = PlainWalk(chain.store, best, distance, chain.hashes[tip], tip);
            }
            if (!builds) state.SkipWithError("the tip is on the best header's branch");
            benchmark::DoNotOptimize(builds);
        }
    }
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(distance),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainWalkToTheTip(benchmark::State& state) { WalkToTheTip<false>(state); }
void BM_KeptWalkToTheTip(benchmark::State& state) { WalkToTheTip<true>(state); }
BENCHMARK(BM_PlainWalkToTheTip)->Arg(100)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptWalkToTheTip)->Arg(100)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
