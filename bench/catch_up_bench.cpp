// Catch-up of a follower kBlocks behind its honest peers, real brivod processes on loopback: up
// to eight peers hold the same kBlocks-block chain (the first mines it, the others start from
// copies of its chain files), and a fresh follower dials 1, 4 or 8 of them, each through a link
// that holds every byte back 50 or 200 ms each way (delay_relay.h). Reported per run: the
// seconds from the follower's start until it holds the last block ("_s"), the seconds from its
// first block to its last ("_download_s", without the start, the handshakes and the header
// round trip), and how many times faster than one block per round trip the catch-up went
// ("_x_round_trip": kBlocks x 2 x the delay over the whole catch-up). A run with no delay gives
// the floor that connecting the blocks sets.
//
//   brivo_bench --benchmark_filter=BM_CatchUp
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "chain_files.h"
#include "chosen_brivod.h"
#include "config/current_network.h"
#include "counting_peers.h"
#include "delay_relay.h"
#include "follower_watch.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr uint64_t kBlocks = 100;
constexpr std::size_t kMostPeers = 8;
constexpr uint64_t kMinedPerCall = 100;

// kMostPeers nodes holding the same chain (kBlocks blocks unless told), each with an identity of
// its own.
class Sources {
public:
    // The first mines the chain.
    explicit Sources(uint64_t blocks = kBlocks) : blocks_(blocks) {
        nodes_.push_back(std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--allow-generate"}));
        for (uint64_t mined = 0; mined < blocks_; mined += kMinedPerCall) {
            const uint64_t count = std::min(kMinedPerCall, blocks_ - mined);
            (void)bench::Call(*nodes_[0], "generatetoaddress", nlohmann::json::array({count, test::RegtestAddress(7)}));
        }
        CopyToTheOthers();
    }
    // The first is handed `chain` (kBlocks blocks), which the benchmark's own peers then know too.
    explicit Sources(const std::vector<primitives::CBlock>& chain) : blocks_(chain.size()) {
        nodes_.push_back(
            std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--rpc-submit-rate", "0"}));
        for (const primitives::CBlock& block : chain) bench::Submit(*nodes_[0], block);
        CopyToTheOthers();
    }

    uint16_t Port(std::size_t index) const { return nodes_.at(index)->p2p_port(); }
    uint64_t Blocks() const { return blocks_; }

private:
    void CopyToTheOthers() {
        if (nodes_[0]->Stop() != 0) throw std::runtime_error("source did not stop cleanly");
        while (nodes_.size() < kMostPeers) {
            nodes_.push_back(std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet"}));
            if (nodes_.back()->Stop() != 0) throw std::runtime_error("source did not stop cleanly");
            bench::CopyChainFiles(nodes_[0]->data_dir(), nodes_.back()->data_dir());
        }
        for (auto& node : nodes_) node->RestartOnSamePorts();
        for (auto& node : nodes_) {
            if (bench::Height(*node) != blocks_) throw std::runtime_error("a source does not hold the chain");
        }
    }

    uint64_t blocks_ = kBlocks;
    std::vector<std::unique_ptr<RpcNode>> nodes_;
};

struct CatchUp {
    double total_s = 0;
    double download_s = 0;
    uint64_t height = 0;
};

// A fresh follower of the first `peers` sources, each behind a link of `one_way` delay, until it
// holds the sources' chain or its height has not moved for a minute (`height` tells which).
// With BRIVO_BENCH_LOG_DIR set, the follower's log and the heights it reached are written there
// (`round`, when given, in the name).
CatchUp Follow(const Sources& sources, std::size_t peers, std::chrono::milliseconds one_way,
               const std::string& round = {}) {
    std::vector<std::unique_ptr<bench::DelayRelay>> relays;
    std::vector<std::string> arguments{"--disable-wallet"};
    for (std::size_t i = 0; i < peers; ++i) {
        relays.push_back(std::make_unique<bench::DelayRelay>(sources.Port(i), one_way));
        arguments.push_back("--connect-peer");
        arguments.push_back("127.0.0.1:" + std::to_string(relays.back()->Port()));
    }
    const auto start = Clock::now();
    RpcNode follower(arguments);
    bench::FollowerLog log(follower, "catch_up_" + std::to_string(one_way.count()) + "ms_" + std::to_string(peers) +
                                         "peers" + round);
    // Polled every 20 ms; given up when the height has not moved for kStuckLimit.
    constexpr auto kStuckLimit = 60s;
    Clock::time_point first{};
    uint64_t height = 0;
    auto moved = Clock::now();
    while (height < sources.Blocks() && Clock::now() - moved < kStuckLimit) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now_height = bench::Height(follower);
        if (now_height == height) continue;
        height = now_height;
        moved = Clock::now();
        log.Note("height " + std::to_string(height));
        if (first == Clock::time_point{}) first = moved;
    }
    const auto end = Clock::now();
    if (follower.Stop() != 0) throw std::runtime_error("the follower did not stop cleanly");
    return CatchUp{std::chrono::duration<double>(end - start).count(),
                   std::chrono::duration<double>(end - first).count(), height};
}

void BM_CatchUp(benchmark::State& state) {
    struct Run {
        std::chrono::milliseconds one_way;
        std::size_t peers;
    };
    // The run with no delay is the floor: what connecting the blocks (each written through to
    // disk) costs the follower, whatever the links.
    constexpr Run kRuns[] = {{0ms, 4}, {50ms, 1}, {50ms, 4}, {50ms, 8}, {200ms, 1}, {200ms, 4}, {200ms, 8}};
    for (auto _ : state) {
        const Sources sources;
        double longest = 0;
        for (const Run& run : kRuns) {
            const CatchUp result = Follow(sources, run.peers, run.one_way);
            if (result.height < kBlocks) throw std::runtime_error("the follower stopped making progress");
            const double round_trips = static_cast<double>(kBlocks) * 2.0 *
                                       std::chrono::duration<double>(run.one_way).count();
            const std::string name =
                std::to_string(run.one_way.count()) + "ms_" + std::to_string(run.peers) + "peers";
            state.counters[name + "_s"] = result.total_s;
            state.counters[name + "_download_s"] = result.download_s;
            if (run.one_way.count() != 0) state.counters[name + "_x_round_trip"] = round_trips / result.total_s;
            longest = std::max(longest, result.total_s);
        }
        state.SetIterationTime(longest);
    }
}

}  // namespace

BENCHMARK(BM_CatchUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Repeated catch-ups of kLongCatchUp blocks from 8 peers 200 ms away, each a fresh follower of
// this tree's brivod on the same sources: how many of the rounds reached the tip (a round ends
// when the follower's height has not moved for a minute), for as many rounds as the argument
// says or BRIVO_BENCH_ROUNDS_FOR seconds allow, whichever ends first; with each round's seconds
// (mean and longest) and the lowest height a round stopped at.
//
//   BRIVO_BENCH_ROUNDS_FOR=1200 brivo_bench --benchmark_filter=BM_RepeatedCatchUp
namespace {

constexpr uint64_t kLongCatchUp = 2000;

void BM_RepeatedCatchUp(benchmark::State& state) {
    const auto rounds = static_cast<uint64_t>(state.range(0));
    const char* const budget_text = std::getenv("BRIVO_BENCH_ROUNDS_FOR");
    const auto budget = std::chrono::seconds(budget_text != nullptr ? std::atol(budget_text) : 0);
    for (auto _ : state) {
        const Sources sources(kLongCatchUp);
        const auto start = Clock::now();
        uint64_t ran = 0;
        uint64_t reached = 0;
        uint64_t lowest_stop = kLongCatchUp;
        double total = 0;
        double longest = 0;
        while (ran < rounds && (budget.count() == 0 || Clock::now() - start < budget)) {
            const CatchUp result = Follow(sources, kMostPeers, 200ms, "_round" + std::to_string(ran));
            ++ran;
            if (result.height >= kLongCatchUp) {
                ++reached;
            } else {
                lowest_stop = std::min(lowest_stop, result.height);
            }
            total += result.total_s;
            longest = std::max(longest, result.total_s);
        }
        state.counters["rounds"] = static_cast<double>(ran);
        state.counters["reached_tip"] = static_cast<double>(reached);
        state.counters["lowest_stop"] = static_cast<double>(lowest_stop);
        state.counters["mean_s"] = ran == 0 ? 0 : total / static_cast<double>(ran);
        state.counters["longest_s"] = longest;
        state.SetIterationTime(std::max(total, 1e-3));
    }
}

}  // namespace

BENCHMARK(BM_RepeatedCatchUp)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Sitters at the start of a catch-up: a follower F (BRIVO_BENCH_BRIVOD, or this tree's brivod)
// with no peer of its own first takes kSitters inbound peers, each from an address of its own,
// that show it the whole kBlocks-block chain and never serve a block: by headers (they announce
// the tip and answer GETHEADERS at once), or by INV only (they name every block every
// kShowEvery and never send a header). Then F is given 4 honest peers 200 ms away (as BM_CatchUp)
// and catches up. Reported: the seconds from F being given the honest peers to F holding the last
// block, beside the same catch-up without sitters ("none_s") and their ratio; the block requests
// the sitters received.
//
//   brivo_bench --benchmark_filter=BM_CatchUpBesideSitters
namespace {

constexpr std::size_t kHonestSources = 4;
constexpr auto kSourceDelay = 200ms;
constexpr auto kShowEvery = 2s;
constexpr auto kSitterSettle = 1s;
constexpr auto kSitterCatchUpLimit = 300s;

struct SitterCase {
    const char* name;
    std::size_t sitters;
    bool by_inv;
};

const SitterCase kSitterCases[] = {
    {"none", 0, false},
    {"4_by_headers", 4, false},
    {"16_by_headers", 16, false},
    {"4_by_inv", 4, true},
    {"16_by_inv", 16, true},
};

struct SatCatchUp {
    double seconds = 0;
    uint64_t sitter_requests = 0;
};

std::string SitterSource(std::size_t k) { return "127.0." + std::to_string(60 + k) + ".1"; }

SatCatchUp CatchUpBesideSitters(const Sources& sources, const std::vector<primitives::CBlock>& chain,
                                const SitterCase& c) {
    bench::ChosenNode follower({"--disable-wallet"});
    std::vector<primitives::Hash256> hashes;
    for (const primitives::CBlock& block : chain) hashes.push_back(block.GetHash());
    std::vector<std::unique_ptr<bench::CountingPeer>> by_headers;
    std::vector<std::unique_ptr<bench::InvShower>> by_inv;
    for (std::size_t k = 0; k < c.sitters; ++k) {
        if (c.by_inv) {
            by_inv.push_back(
                std::make_unique<bench::InvShower>(SitterSource(k), follower.p2p_port(), hashes, kShowEvery));
        } else {
            by_headers.push_back(
                std::make_unique<bench::CountingPeer>(SitterSource(k), follower.p2p_port(), bench::LateStyle::kNever));
            by_headers.back()->Learn(chain);
            by_headers.back()->Announce(chain.back());
        }
    }
    std::this_thread::sleep_for(kSitterSettle);
    std::vector<std::unique_ptr<bench::DelayRelay>> relays;
    for (std::size_t i = 0; i < kHonestSources; ++i) {
        relays.push_back(std::make_unique<bench::DelayRelay>(sources.Port(i), kSourceDelay));
    }
    const auto start = Clock::now();
    for (const auto& relay : relays) {
        (void)follower.Call("addnode", {{"address", "127.0.0.1:" + std::to_string(relay->Port())}});
    }
    while (follower.Height() < kBlocks && Clock::now() - start < kSitterCatchUpLimit) {
        std::this_thread::sleep_for(20ms);
    }
    SatCatchUp result{std::chrono::duration<double>(Clock::now() - start).count(), 0};
    for (const auto& sitter : by_headers) result.sitter_requests += sitter->AllAsks();
    follower.KeepLog(std::string("catch_up_beside_sitters_") + c.name);
    const bool reached = follower.Height() >= kBlocks;
    by_headers.clear();
    by_inv.clear();
    if (!follower.Stop()) throw std::runtime_error("the follower did not stop cleanly");
    if (!reached) throw std::runtime_error("the follower did not catch up beside the sitters");
    return result;
}

void BM_CatchUpBesideSitters(benchmark::State& state, SitterCase c) {
    config::SelectNetwork(config::NetworkId::regtest);
    state.SetLabel(bench::ChosenBrivod());
    const std::vector<primitives::CBlock> chain = bench::MineRegtestChain(kBlocks, /*tag=*/33);
    const Sources sources(chain);
    for (auto _ : state) {
        const SatCatchUp plain = CatchUpBesideSitters(sources, chain, kSitterCases[0]);
        state.counters["none_s"] = plain.seconds;
        if (c.sitters == 0) {
            state.SetIterationTime(plain.seconds);
            continue;
        }
        const SatCatchUp beside = CatchUpBesideSitters(sources, chain, c);
        state.counters["beside_s"] = beside.seconds;
        state.counters["ratio"] = beside.seconds / plain.seconds;
        if (!c.by_inv) state.counters["sitter_requests"] = static_cast<double>(beside.sitter_requests);
        state.SetIterationTime(beside.seconds);
    }
}

// One benchmark per case, each measuring its own undisturbed catch-up in the same minutes.
[[maybe_unused]] const bool kSittersRegistered = [] {
    for (const SitterCase& c : kSitterCases) {
        if (c.sitters == 0) continue;
        benchmark::RegisterBenchmark((std::string("BM_CatchUpBesideSitters/") + c.name).c_str(),
                                     BM_CatchUpBesideSitters, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
