// A follower of a busy miner, with real brivod processes on loopback: B dials A
// (`--connect-peer`) and follows it while A mines M blocks, K per `generatetoaddress` call, as
// fast as it can. A follower's header requests then overlap what it already holds, and a node
// that charged those headers against the miner's share of its header store would refuse the
// miner once M passes that share (4,096 headers), ban it and stop.
//
// Reported: whether B reached A's tip ("reached_tip", 1 or 0) and B's height; how many times B
// logged "exceeded header storage caps"; whether B banned anyone ("banned": its log's "banning
// address" lines) and whether A is still among B's peers at the end ("miner_connected"); the
// seconds A took to mine and B to reach the tip after that.
//
// M is BRIVO_BENCH_MINED_BLOCKS (default 1,000, a run of well under two minutes; the fault above
// needs over 4,096, e.g. 5,000); K is the benchmark's argument. BRIVO_BENCH_BRIVOD names the brivod
// to run (this tree's when unset).
//
//   BRIVO_BENCH_MINED_BLOCKS=5000 brivo_bench --benchmark_filter=BM_FollowMiner
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "chosen_brivod.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// B is counted as stopped when its height has not moved for this long after A stopped mining.
constexpr auto kStuckLimit = 30s;

uint64_t MinedBlocks() {
    const char* text = std::getenv("BRIVO_BENCH_MINED_BLOCKS");
    if (text == nullptr || *text == '\0') return 1000;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value == 0) throw std::runtime_error("BRIVO_BENCH_MINED_BLOCKS must be a positive count");
    return value;
}

std::size_t CountLines(const std::string& log, std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// Whether B has an outbound session (the one to A; it dials no one else).
bool HasOutboundPeer(const bench::ChosenNode& follower) {
    for (const nlohmann::json& peer : follower.Call("getpeerinfo")) {
        if (!peer.value("inbound", true)) return true;
    }
    return false;
}

// Argument: blocks mined per call.
void BM_FollowMiner(benchmark::State& state) {
    const auto per_call = static_cast<uint64_t>(state.range(0));
    state.SetLabel(bench::ChosenBrivod());
    try {
        const uint64_t mined = MinedBlocks();
        for (auto _ : state) {
            const bench::ChosenNode miner({"--disable-wallet", "--allow-generate"});
            const bench::ChosenNode follower(
                {"--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(miner.p2p_port())});
            const std::string address = test::RegtestAddress(7);
            const auto start = Clock::now();
            for (uint64_t done = 0; done < mined; done += per_call) {
                (void)miner.Call("generatetoaddress", nlohmann::json::array({std::min(per_call, mined - done), address}));
            }
            const auto mined_at = Clock::now();
            const uint64_t tip = miner.Height();
            uint64_t height = follower.Height();
            auto moved = Clock::now();
            while (height < tip && Clock::now() - moved < kStuckLimit) {
                std::this_thread::sleep_for(50ms);
                const uint64_t now_height = follower.Height();
                if (now_height != height) moved = Clock::now();
                height = now_height;
            }
            const auto end = Clock::now();
            const std::string log = follower.Log();
            state.counters["reached_tip"] = height >= tip ? 1 : 0;
            state.counters["follower_height"] = static_cast<double>(height);
            state.counters["miner_height"] = static_cast<double>(tip);
            state.counters["cap_lines"] = static_cast<double>(CountLines(log, "exceeded header storage caps"));
            state.counters["banned"] = static_cast<double>(CountLines(log, "banning address"));
            state.counters["miner_connected"] = HasOutboundPeer(follower) ? 1 : 0;
            state.counters["mine_s"] = std::chrono::duration<double>(mined_at - start).count();
            state.counters["tail_s"] = std::chrono::duration<double>(end - mined_at).count();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(BM_FollowMiner)->Arg(25)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
