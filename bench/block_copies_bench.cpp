// How many copies of each block a real follower process downloads when several peers show it,
// on loopback: the follower F (BRIVO_BENCH_BRIVOD, or this tree's brivod) starts at the genesis
// block and the benchmark's own peers (counting_peers.h), each from an address of its own, learn
// one block at a time and announce it. Cases:
//  - silent_beside_8_relays: one peer announces each block first and never answers; eight honest
//    relays announce it kRelayLag later (as relays 3.1 s behind the miner would) and answer
//    within 100 ms;
//  - silent_beside_8_large: the same, the relays' announcements spread over a second and their
//    answers taking a second, as a large block's would;
//  - 8_slow_peers: eight honest peers alone, each answering 3 s after a request, a new block
//    every second (a different peer announcing first each time);
//  - 8_fast_peers_at_tip: eight honest peers answering at once, a block every second, their
//    announcements 50 ms apart (a different peer first each time).
// Reported: the copies the answering peers sent, per block ("copies_per_block": requests for a
// block the peer had shown; a request made before the peer showed the block draws nothing); all
// requests to them per block ("asks_per_block"); the blocks that came more than once
// ("fetched_twice", of "blocks"); the mean and longest time from the first answering peer's
// announcement to F holding the block; the requests the silent peer received; the blocks F
// never reached. With BRIVO_BENCH_LOG_DIR set, F's log is kept there with each block's
// requests and copies per peer after it.
//
//   brivo_bench --benchmark_filter=BM_BlockCopies
//   BRIVO_BENCH_BRIVOD=/old/build/bin/brivod brivo_bench --benchmark_filter=BM_BlockCopies
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chosen_brivod.h"
#include "config/current_network.h"
#include "counting_peers.h"
#include "util/hex.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHonestPeers = 8;
constexpr auto kRelayLag = 3100ms;
// How long F may take for a block once the honest peers announced it; a block still missing then
// counts as reached at that moment (and as unreached).
constexpr auto kBlockLimit = 40s;

struct CopiesCase {
    const char* name;
    bool silent_first;                   // one peer announces first and never answers
    std::chrono::milliseconds answer;    // the honest peers' answer time
    std::chrono::milliseconds lag;       // from the silent peer's announcement to the first honest one
    std::chrono::milliseconds gap;       // between two honest announcements of one block
    std::chrono::milliseconds spacing;   // between two blocks
    uint32_t blocks;
    bool wait_each;                      // the next block only once F holds this one
};

const CopiesCase kCopiesCases[] = {
    {"silent_beside_8_relays", true, 100ms, kRelayLag, 0ms, 5s, 6, true},
    {"silent_beside_8_large", true, 1000ms, kRelayLag, 125ms, 6s, 6, true},
    {"8_slow_peers", false, 3000ms, 0ms, 0ms, 1s, 8, false},
    {"8_fast_peers_at_tip", false, 0ms, 0ms, 50ms, 1s, 40, false},
};

std::string CopiesSource(std::size_t index) { return "127.0." + std::to_string(20 + index) + ".1"; }

struct CopiesOutcome {
    double copies_per_block = 0;
    double asks_per_block = 0;
    uint64_t fetched_twice = 0;
    double mean_s = 0;
    double longest_s = 0;
    uint64_t silent_asks = 0;
    uint64_t unreached = 0;
};

CopiesOutcome CountCopies(const CopiesCase& c) {
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(c.blocks, /*tag=*/31);
    bench::ChosenNode follower({"--disable-wallet"});
    std::unique_ptr<bench::CountingPeer> silent;
    if (c.silent_first) {
        silent = std::make_unique<bench::CountingPeer>("127.0.19.1", follower.p2p_port(), bench::LateStyle::kNever);
    }
    std::vector<std::unique_ptr<bench::CountingPeer>> honest;
    for (std::size_t p = 0; p < kHonestPeers; ++p) {
        honest.push_back(std::make_unique<bench::CountingPeer>(CopiesSource(p), follower.p2p_port(), c.answer));
    }
    // The handshakes and opening header exchanges settle before the first block.
    std::this_thread::sleep_for(1s);

    std::vector<Clock::time_point> shown(blocks.size());
    std::vector<Clock::time_point> held(blocks.size());
    std::size_t next_held = 0;
    const auto note_held = [&] {
        const uint64_t height = follower.Height();
        const auto now = Clock::now();
        for (; next_held < height && next_held < blocks.size(); ++next_held) held[next_held] = now;
    };
    // Waits until `due`, noting the heights F reaches meanwhile.
    const auto watch_until = [&](Clock::time_point due) {
        while (Clock::now() < due) {
            note_held();
            std::this_thread::sleep_for(5ms);
        }
    };
    const auto start = Clock::now();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        watch_until(start + i * c.spacing);
        if (silent) {
            silent->Announce(blocks[i]);
            watch_until(Clock::now() + c.lag);
        }
        shown[i] = Clock::now();
        for (std::size_t p = 0; p < kHonestPeers; ++p) {
            honest[(i + p) % kHonestPeers]->Announce(blocks[i]);
            watch_until(Clock::now() + c.gap);
        }
        if (c.wait_each) {
            const auto limit = Clock::now() + kBlockLimit;
            while (next_held <= i && Clock::now() < limit) {
                note_held();
                std::this_thread::sleep_for(5ms);
            }
        }
    }
    const auto limit = Clock::now() + kBlockLimit;
    while (next_held < blocks.size() && Clock::now() < limit) {
        note_held();
        std::this_thread::sleep_for(5ms);
    }
    const auto end = Clock::now();
    // Copies already asked for come in within the answer time.
    std::this_thread::sleep_for(c.answer + 500ms);

    CopiesOutcome outcome;
    uint64_t copies = 0;
    uint64_t asks = 0;
    double total = 0;
    std::string notes;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const primitives::Hash256 hash = blocks[i].GetHash();
        std::size_t block_copies = 0;
        notes += "== block " + std::to_string(i + 1) + " " + util::HexEncode(hash.span()) + " asks/copies:";
        for (const auto& peer : honest) {
            asks += peer->Asks(hash);
            block_copies += peer->Copies(hash);
            notes += " " + std::to_string(peer->Asks(hash)) + "/" + std::to_string(peer->Copies(hash));
        }
        if (silent) notes += " silent " + std::to_string(silent->Asks(hash));
        notes += "\n";
        copies += block_copies;
        if (block_copies > 1) ++outcome.fetched_twice;
        if (i >= next_held) {
            held[i] = end;
            ++outcome.unreached;
        }
        const double seconds = std::max(0.0, std::chrono::duration<double>(held[i] - shown[i]).count());
        total += seconds;
        outcome.longest_s = std::max(outcome.longest_s, seconds);
    }
    outcome.copies_per_block = static_cast<double>(copies) / static_cast<double>(blocks.size());
    outcome.asks_per_block = static_cast<double>(asks) / static_cast<double>(blocks.size());
    outcome.mean_s = total / static_cast<double>(blocks.size());
    outcome.silent_asks = silent ? silent->AllAsks() : 0;
    follower.KeepLog(std::string("block_copies_") + c.name, notes);
    honest.clear();
    silent.reset();
    if (!follower.Stop()) throw std::runtime_error("the follower did not stop cleanly");
    return outcome;
}

void BM_BlockCopies(benchmark::State& state, CopiesCase c) {
    config::SelectNetwork(config::NetworkId::regtest);
    state.SetLabel(bench::ChosenBrivod());
    for (auto _ : state) {
        const CopiesOutcome outcome = CountCopies(c);
        state.counters["copies_per_block"] = outcome.copies_per_block;
        state.counters["asks_per_block"] = outcome.asks_per_block;
        state.counters["fetched_twice"] = static_cast<double>(outcome.fetched_twice);
        state.counters["blocks"] = c.blocks;
        state.counters["mean_s"] = outcome.mean_s;
        state.counters["longest_s"] = outcome.longest_s;
        state.counters["unreached"] = static_cast<double>(outcome.unreached);
        if (c.silent_first) state.counters["silent_asks"] = static_cast<double>(outcome.silent_asks);
        state.SetIterationTime(std::max(outcome.mean_s, 1e-3));
    }
}

// One benchmark per case, so that --benchmark_filter can pick cases.
[[maybe_unused]] const bool kCopiesRegistered = [] {
    for (const CopiesCase& c : kCopiesCases) {
        benchmark::RegisterBenchmark((std::string("BM_BlockCopies/") + c.name).c_str(), BM_BlockCopies, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
