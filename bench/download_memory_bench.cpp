// Resident memory of a follower during an initial download, real brivod processes on loopback:
// four peers hold the same chain (the first is handed the blocks, the others start from copies
// of its chain files) and a fresh follower dials all four. Reported per run, from the follower's
// /proc/<pid>/status: its peak resident memory (VmHWM) read as soon as it holds the last block
// ("peak_MiB"), its resident memory then ("rss_MiB") and when it first held a tenth and a half
// of the chain ("rss_tenth_MiB", "rss_half_MiB"), its thread count at the end, the seconds
// from its start to the last block ("download_s"), and the highest "pending_blocks" and
// "orphan_blocks" its getblockchaininfo showed under "block_sync" ("most_pending",
// "most_orphans"), read at each new height. (pending_blocks counts every block still wanted,
// queued ones too, so it tells how far the headers ran ahead, not what is held in memory.)
//
// Arguments: the chain's length (2,000 blocks; 200 for a quick look); the signed one-input
// spends in each block past the first 140 (22, as in the in-process initial download benchmark;
// 0 for coinbase-only blocks); and, when not 0, the follower's MALLOC_ARENA_MAX, to tell the
// allocator's per-thread pools apart from what the node itself holds (0 leaves the node's own
// setting: one heap for all its threads, daemon/allocator_arenas.h; builds older than that setting
// give each thread a heap of its own). BRIVO_BENCH_BRIVOD, when set, names the follower's binary
// instead of this tree's (the peers always run this tree's), so that two builds can be compared
// in the same minutes; BRIVO_BENCH_FOLLOWER_ENVS, when set, names environments (allocator
// settings, say) each binary is run with in turn.
//
//   brivo_bench --benchmark_filter='BM_DownloadMemory/blocks:2000/spends:22/arena_max:0'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "consensus/subsidy.h"
#include "consensus/tx_validation.h"
#include "chain_files.h"
#include "follower_watch.h"
#include "util/worker_pool.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "test_util/chain_fixture.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/test_ports.h"
#include "test_util/child_process.h"
#include "test_util/temp_dir.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr std::size_t kPeers = 4;

// A regtest chain of `blocks` blocks whose blocks after the first 140 carry `spends_per_block`
// one-input signed spends each, as an initial download meets them: 20 coinbases for 20 keys,
// maturity, 20 blocks that split each coinbase into the coins of the spends, then the spends.
// With `spends_per_block` 0 every block holds its coinbase alone.
std::vector<primitives::CBlock> SpendingChain(uint32_t blocks, uint32_t spends_per_block) {
    constexpr uint32_t kFunders = 20;
    constexpr primitives::Amount kFee = 1000;
    test::ChainFixture fixture;
    if (spends_per_block == 0 || blocks <= 2 * kFunders + consensus::kCoinbaseMaturity) {
        fixture.MineBlocks(blocks);
        return {fixture.Blocks().begin() + 1, fixture.Blocks().end()};
    }
    const uint32_t spend_blocks = blocks - 2 * kFunders - consensus::kCoinbaseMaturity;
    const uint32_t per_funder = (spend_blocks * spends_per_block + kFunders - 1) / kFunders;
    std::vector<test::TestKey> funders;
    for (uint32_t f = 0; f < kFunders; ++f) {
        funders.push_back(test::TestKey::Generate());
        fixture.MineBlocks(1, {funders.back().script});
    }
    fixture.MineBlocks(consensus::kCoinbaseMaturity);
    // A key may be revealed only once: one per coin.
    std::vector<test::TestKey> keys(static_cast<std::size_t>(per_funder) * kFunders);
    util::ParallelFor(&util::SharedWorkerPool(), keys.size(),
                      [&keys](std::size_t i) { keys[i] = test::TestKey::Generate(); });
    std::vector<primitives::Hash256> split_txids;
    std::vector<primitives::Amount> split_values;
    std::vector<uint32_t> split_heights;
    for (uint32_t f = 0; f < kFunders; ++f) {
        const primitives::Amount each = (fixture.CoinbaseValue(f + 1) - kFee) / per_funder;
        std::vector<primitives::CTxOut> outputs;
        for (uint32_t j = 0; j < per_funder; ++j) outputs.push_back(primitives::CTxOut{each, keys[f * per_funder + j].script});
        const primitives::CTransaction split =
            test::MakeSpend({{fixture.CoinbaseOutPoint(f + 1), &funders[f]}}, fixture.Coins(), std::move(outputs));
        split_txids.push_back(split.GetTxid());
        split_values.push_back(each);
        fixture.Mine({split});
        split_heights.push_back(fixture.Height());
    }
    std::vector<primitives::CBlock> chain(fixture.Blocks().begin() + 1, fixture.Blocks().end());

    const std::vector<uint8_t> sink(34, 0);
    const std::size_t spends = static_cast<std::size_t>(spend_blocks) * spends_per_block;
    std::vector<primitives::CTransaction> signed_spends(spends);
    util::ParallelFor(&util::SharedWorkerPool(), spends, [&](std::size_t k) {
        const std::size_t f = k / per_funder;
        const consensus::Coin coin{split_values[f], keys[k].script, split_heights[f], false};
        primitives::CTransaction& tx = signed_spends[k];
        primitives::CTxIn in;
        in.prevout = primitives::COutPoint{split_txids[f], static_cast<uint32_t>(k % per_funder)};
        tx.vin.push_back(std::move(in));
        tx.vout.push_back(primitives::CTxOut{split_values[f] - kFee, sink});
        test::SignInput(tx, 0, coin, keys[k]);
    });
    const consensus::ChainParameters& params = fixture.Params();
    for (uint32_t b = 0; b < spend_blocks; ++b) {
        const primitives::CBlock& prev = chain.back();
        const auto height = static_cast<uint32_t>(chain.size() + 1);
        primitives::CBlock block;
        block.version = 1;
        block.prev_block_hash = prev.GetHash();
        block.time = prev.time + params.target_spacing;
        block.bits = params.pow_limit_bits;
        block.vtx.push_back(test::MakeCoinbase(
            height, {primitives::CTxOut{consensus::BlockSubsidy(height) + spends_per_block * kFee, sink}}));
        for (uint32_t i = 0; i < spends_per_block; ++i) {
            block.vtx.push_back(std::move(signed_spends[static_cast<std::size_t>(b) * spends_per_block + i]));
        }
        test::FinalizeBlock(block);
        chain.push_back(std::move(block));
    }
    return chain;
}

// kPeers nodes holding the same chain, each with an identity of its own: the first is handed
// the blocks, the others start from copies of its chain files.
class DownloadSources {
public:
    explicit DownloadSources(const std::vector<primitives::CBlock>& chain) {
        nodes_.push_back(
            std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--rpc-submit-rate", "0"}));
        for (const primitives::CBlock& block : chain) bench::Submit(*nodes_[0], block);
        if (nodes_[0]->Stop() != 0) throw std::runtime_error("source did not stop cleanly");
        while (nodes_.size() < kPeers) {
            nodes_.push_back(std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet"}));
            if (nodes_.back()->Stop() != 0) throw std::runtime_error("source did not stop cleanly");
            bench::CopyChainFiles(nodes_[0]->data_dir(), nodes_.back()->data_dir());
        }
        for (auto& node : nodes_) node->RestartOnSamePorts();
        for (auto& node : nodes_) {
            if (bench::Height(*node) != chain.size()) throw std::runtime_error("a source does not hold the chain");
        }
    }

    uint16_t Port(std::size_t index) const { return nodes_.at(index)->p2p_port(); }

private:
    std::vector<std::unique_ptr<RpcNode>> nodes_;
};

// The parts of `list` between `separator`s; with `keep_empty`, empty parts too.
std::vector<std::string> SplitList(const std::string& list, char separator, bool keep_empty) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(separator, begin), list.size());
        if (end > begin || keep_empty) parts.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// The followers' binaries: BRIVO_BENCH_BRIVOD when set (several, separated by ':', each run in
// turn on the same sources), else this tree's.
std::vector<std::string> FollowerBinaries() {
    const char* const named = std::getenv("BRIVO_BENCH_BRIVOD");
    if (named == nullptr || *named == '\0') return {BRIVOD_PATH};
    return SplitList(named, ':', false);
}

// The followers' environments beside the arena argument: BRIVO_BENCH_FOLLOWER_ENVS when set,
// several separated by ';' (an empty one for none), each a ','-separated list of NAME=VALUE
// (e.g. "GLIBC_TUNABLES=glibc.malloc.arena_max=1"); each binary runs once with each, on the
// same sources. One empty environment when unset.
std::vector<std::vector<std::string>> FollowerEnvironments() {
    const char* const named = std::getenv("BRIVO_BENCH_FOLLOWER_ENVS");
    if (named == nullptr || *named == '\0') return {{}};
    std::vector<std::vector<std::string>> environments;
    for (const std::string& variant : SplitList(named, ';', true)) environments.push_back(SplitList(variant, ',', false));
    return environments;
}

// A field of /proc/<pid>/status in KiB (or as counted, for "Threads"); 0 when it cannot be read.
uint64_t StatusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    }
    return 0;
}

double MiB(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// A regtest follower run from `binary` in a scratch directory of its own, on reserved
// loopback ports, until it answers on its RPC port. Its own class rather than test::RpcNode,
// which always runs this tree's binary.
class DownloadFollower {
public:
    DownloadFollower(const std::string& binary, const std::vector<std::string>& extra,
                     const std::vector<std::string>& env) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            rpc_port_ = std::make_unique<test::ReservedPort>();
            p2p_port_ = std::make_unique<test::ReservedPort>();
            test::ChildCommand command;
            command.program = binary;
            command.arguments = {"--network",  "regtest", "--data-dir", (dir_.path() / "node").string(),
                                 "--rpc-port", std::to_string(rpc_port_->port()), "--p2p-port",
                                 std::to_string(p2p_port_->port())};
            command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
            command.extra_env = env;
            command.working_dir = dir_.path();
            command.stdout_path = dir_.path() / "stdout.txt";
            command.stderr_path = dir_.path() / "stderr.txt";
            child_ = std::make_unique<test::ChildProcess>(command);
            if (AwaitStart()) return;
            Stop();
        }
        throw std::runtime_error("the follower did not start: " + test::ReadFileText(dir_.path() / "stderr.txt"));
    }
    DownloadFollower(const DownloadFollower&) = delete;
    DownloadFollower& operator=(const DownloadFollower&) = delete;
    ~DownloadFollower() { Stop(); }

    pid_t pid() const { return child_->pid(); }

    // The follower's height; 0 when it does not answer.
    uint64_t Height() const {
        std::string credentials = test::ReadFileText(dir_.path() / "node" / "rpc.cookie");
        while (!credentials.empty() && (credentials.back() == '\n' || credentials.back() == '\r')) credentials.pop_back();
        const nlohmann::json reply =
            test::CallRpc(rpc_port_->port(), credentials, "getblockcount", nlohmann::json::array());
        return reply.is_object() && reply.contains("result") && reply["result"].is_number()
                   ? reply["result"].get<uint64_t>()
                   : 0;
    }

    // The follower's getblockchaininfo "block_sync" "pending_blocks" and "orphan_blocks"; zeros
    // when it does not tell them.
    std::pair<uint64_t, uint64_t> PendingAndOrphans() const {
        std::string credentials = test::ReadFileText(dir_.path() / "node" / "rpc.cookie");
        while (!credentials.empty() && (credentials.back() == '\n' || credentials.back() == '\r')) credentials.pop_back();
        const nlohmann::json reply =
            test::CallRpc(rpc_port_->port(), credentials, "getblockchaininfo", nlohmann::json::array());
        if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return {0, 0};
        const nlohmann::json sync = reply["result"].value("block_sync", nlohmann::json::object());
        return {sync.value("pending_blocks", uint64_t{0}), sync.value("orphan_blocks", uint64_t{0})};
    }

    // SIGTERM; true when it exited with status 0.
    bool Stop() {
        if (!child_) return true;
        child_->Signal(SIGTERM);
        if (!child_->WaitForExit(test::kStopLimit)) {
            child_->Signal(SIGKILL);
            child_->WaitForExit(5s);
            child_.reset();
            return false;
        }
        const bool clean = child_->exited_normally() && child_->exit_code() == 0;
        child_.reset();
        return clean;
    }

private:
    bool AwaitStart() {
        const auto deadline = Clock::now() + test::kStartLimit;
        while (Clock::now() < deadline) {
            if (child_->WaitForExit(0ms)) return false;
            if (test::ProcessListensOn(child_->pid(), rpc_port_->port()) && test::HttpAnswersOn(rpc_port_->port())) {
                return test::ProcessListensOn(child_->pid(), p2p_port_->port());
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    test::TempDir dir_;
    std::unique_ptr<test::ReservedPort> rpc_port_;
    std::unique_ptr<test::ReservedPort> p2p_port_;
    std::unique_ptr<test::ChildProcess> child_;
};

struct DownloadMemory {
    uint64_t peak_kib = 0;
    uint64_t rss_kib = 0;
    uint64_t rss_tenth_kib = 0;
    uint64_t rss_half_kib = 0;
    uint64_t threads = 0;
    double download_s = 0;
    // The highest "pending_blocks" and "orphan_blocks" seen.
    uint64_t most_pending = 0;
    uint64_t most_orphans = 0;
};

DownloadMemory Download(const DownloadSources& sources, uint32_t blocks, const std::string& binary,
                        const std::vector<std::string>& env) {
    std::vector<std::string> arguments{"--disable-wallet"};
    for (std::size_t i = 0; i < kPeers; ++i) {
        arguments.push_back("--connect-peer");
        arguments.push_back("127.0.0.1:" + std::to_string(sources.Port(i)));
    }
    const auto start = Clock::now();
    DownloadFollower follower(binary, arguments, env);
    DownloadMemory memory;
    // Polled every 20 ms; given up when the height has not moved for kStuckLimit. The peak is
    // read the moment the last block is seen, before anything the node does at rest.
    constexpr auto kStuckLimit = 60s;
    uint64_t height = 0;
    auto moved = Clock::now();
    while (height < blocks && Clock::now() - moved < kStuckLimit) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now_height = follower.Height();
        if (now_height == height) continue;
        height = now_height;
        moved = Clock::now();
        const auto [pending, orphans] = follower.PendingAndOrphans();
        memory.most_pending = std::max(memory.most_pending, pending);
        memory.most_orphans = std::max(memory.most_orphans, orphans);
        if (memory.rss_tenth_kib == 0 && height * 10 >= blocks) memory.rss_tenth_kib = StatusField(follower.pid(), "VmRSS");
        if (memory.rss_half_kib == 0 && height * 2 >= blocks) memory.rss_half_kib = StatusField(follower.pid(), "VmRSS");
    }
    memory.peak_kib = StatusField(follower.pid(), "VmHWM");
    memory.rss_kib = StatusField(follower.pid(), "VmRSS");
    memory.threads = StatusField(follower.pid(), "Threads");
    memory.download_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!follower.Stop()) throw std::runtime_error("the follower did not stop cleanly");
    if (height < blocks) throw std::runtime_error("the follower stopped making progress");
    return memory;
}

// Arguments: the chain's length; signed spends per block; the follower's MALLOC_ARENA_MAX, 0 for
// the allocator's default.
void BM_DownloadMemory(benchmark::State& state) {
    const auto blocks = static_cast<uint32_t>(state.range(0));
    std::vector<std::string> env;
    if (state.range(2) != 0) env.push_back("MALLOC_ARENA_MAX=" + std::to_string(state.range(2)));
    config::SelectNetwork(config::NetworkId::regtest);
    const DownloadSources sources(SpendingChain(blocks, static_cast<uint32_t>(state.range(1))));
    config::SelectNetwork(config::NetworkId::mainnet);
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    for (const std::string& binary : FollowerBinaries()) {
        for (std::vector<std::string> variant : FollowerEnvironments()) {
            variant.insert(variant.end(), env.begin(), env.end());
            runs.emplace_back(binary, std::move(variant));
        }
    }
    for (auto _ : state) {
        double longest = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const DownloadMemory memory = Download(sources, blocks, runs[i].first, runs[i].second);
            // With several runs, each one's figures end in its place in the list (binaries
            // outside, environments inside).
            const std::string suffix = runs.size() == 1 ? "" : "_" + std::to_string(i);
            state.counters["peak_MiB" + suffix] = MiB(memory.peak_kib);
            state.counters["rss_MiB" + suffix] = MiB(memory.rss_kib);
            state.counters["rss_tenth_MiB" + suffix] = MiB(memory.rss_tenth_kib);
            state.counters["rss_half_MiB" + suffix] = MiB(memory.rss_half_kib);
            state.counters["threads" + suffix] = static_cast<double>(memory.threads);
            state.counters["download_s" + suffix] = memory.download_s;
            state.counters["most_pending" + suffix] = static_cast<double>(memory.most_pending);
            state.counters["most_orphans" + suffix] = static_cast<double>(memory.most_orphans);
            longest = std::max(longest, memory.download_s);
        }
        state.SetIterationTime(longest);
    }
}

}  // namespace

BENCHMARK(BM_DownloadMemory)
    ->ArgNames({"blocks", "spends", "arena_max"})
    ->Args({2000, 22, 0})
    ->Args({2000, 22, 2})
    ->Args({2000, 0, 0})
    ->Args({200, 22, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
