// One expiry pass over 6,000 pool entries as the node runs it (RpcServer::ExpireMempool): the
// walk, the removals, what the journal records of them and the wallet's look at the pool's
// changes, on a server whose pool is persisted (mempool.json and its journal) and which holds a
// wallet, as a node started with defaults does. The entries are real signed spends admitted
// through AcceptToMempool.
//
// The time is the whole call's. Counter hold_ms is the longest the pool's lock kept another
// caller out meanwhile, the mean over the passes (hold_min_ms the shortest, the figure least
// disturbed by a busy machine): a second thread asks the pool about a transaction in a loop
// (HasMempoolTx, which takes the lock) and keeps its slowest answer. Only the public server
// calls are used, so that this file builds on older trees too and two builds can be compared
// (build it in both and run the two programs one after the other, alternating).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/current_network.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
#include "wallet/hd_wallet.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "bench_support.h"
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 6'000;
constexpr int kSplitOutputs = 2'000;
constexpr int kSplits = kEntries / kSplitOutputs;
static_assert(kEntries % kSplitOutputs == 0);
constexpr primitives::Amount kFee = 20'000;
constexpr uint64_t kPoolLimitBytes = uint64_t{300} << 20;
constexpr uint64_t kExpirySeconds = 3600;
constexpr uint64_t kHourSeconds = 3600;  // no periodic save during a run

int64_t WallClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

wallet::Seed WalletSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 5);
    return seed;
}

// A chain whose last kSplits blocks hold one mature coin for each of kEntries keys, and one
// signed spend of each of those coins.
class ExpiryBench {
public:
    ExpiryBench() : dir_(bench::FreshDir("brivo-expiry-hold-bench-")) {
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);
        test::ChainFixture fixture;
        std::vector<test::TestKey> funders;
        for (int s = 0; s < kSplits; ++s) funders.push_back(test::TestKey::Generate());
        for (const test::TestKey& funder : funders) fixture.MineBlocks(1, {funder.script});
        fixture.MineBlocks(100);
        std::vector<test::TestKey> keys;
        for (int i = 0; i < kEntries; ++i) keys.push_back(test::TestKey::Generate());
        const primitives::Amount each = (fixture.CoinbaseValue(1) - kFee) / kSplitOutputs;
        std::vector<primitives::CTransaction> splits;
        for (int s = 0; s < kSplits; ++s) {
            std::vector<primitives::CTxOut> outputs;
            for (int i = 0; i < kSplitOutputs; ++i)
                outputs.push_back(primitives::CTxOut{each, keys[static_cast<std::size_t>(s * kSplitOutputs + i)].script});
            splits.push_back(test::MakeSpend({{fixture.CoinbaseOutPoint(static_cast<uint32_t>(1 + s)),
                                               &funders[static_cast<std::size_t>(s)]}},
                                             fixture.Coins(), std::move(outputs)));
            fixture.Mine({splits.back()});
        }
        chain_ = bench::ChainStateHolding(fixture, dir_);
        for (int i = 0; i < kEntries; ++i) {
            const primitives::COutPoint coin{splits[static_cast<std::size_t>(i / kSplitOutputs)].GetTxid(),
                                             static_cast<uint32_t>(i % kSplitOutputs)};
            const test::TestKey& key = keys[static_cast<std::size_t>(i)];
            spends_.push_back(
                test::MakeSpend({{coin, &key}}, fixture.Coins(), {primitives::CTxOut{each - kFee, key.script}}));
        }
    }
    ExpiryBench(const ExpiryBench&) = delete;
    ExpiryBench& operator=(const ExpiryBench&) = delete;
    ~ExpiryBench() {
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A server with a fresh pool file of `name` and an in-memory wallet, holding every spend,
    // each first seen at `first_seen`.
    std::unique_ptr<rpc::RpcServer> Server(const std::string& name, int64_t first_seen) const {
        const std::filesystem::path pool_path = dir_ / (name + ".mempool.json");
        std::filesystem::remove(pool_path);
        std::filesystem::remove(pool_path.string() + ".journal");
        auto server = std::make_unique<rpc::RpcServer>(wallet::HDWallet::CreateInMemory(WalletSeed(), 0), true,
                                                       *chain_, nullptr, nullptr, nullptr, nullptr, false,
                                                       std::string(), false, false, kPoolLimitBytes,
                                                       pool_path.string(), kExpirySeconds, 0, kHourSeconds);
        for (const primitives::CTransaction& tx : spends_) {
            std::string reason;
            if (!server->AcceptToMempool(tx, &reason, first_seen))
                throw std::runtime_error("pool fill refused: " + reason);
        }
        // The fill's writes reach the disk now, not during the timed pass.
        ::sync();
        return server;
    }

    primitives::Hash256 probe() const { return spends_.front().GetTxid(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<node::ChainState> chain_;
    std::vector<primitives::CTransaction> spends_;
};

const ExpiryBench& GetExpiryBench() {
    static const ExpiryBench bench;
    return bench;
}

void BM_ExpirePersistedPool(benchmark::State& state) {
    const ExpiryBench& b = GetExpiryBench();
    const primitives::Hash256 probe = b.probe();
    double hold_ms_sum = 0;
    double hold_ms_min = 0;
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // First seen now: the server's own maintenance finds nothing expired; the pass below is
        // told it is two expiry periods later.
        const int64_t seen = WallClockSeconds();
        std::unique_ptr<rpc::RpcServer> server = b.Server("expire-" + std::to_string(passes), seen);
        std::atomic<bool> stop{false};
        std::atomic<bool> probing{false};
        double longest = 0;  // written by the prober only, read after it has ended
        std::thread prober([&] {
            while (!stop.load()) {
                const auto start = Clock::now();
                benchmark::DoNotOptimize(server->HasMempoolTx(probe));
                longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                probing.store(true);
            }
        });
        while (!probing.load()) std::this_thread::yield();
        state.ResumeTiming();
        server->ExpireMempool(static_cast<uint64_t>(seen) + 2 * kExpirySeconds);
        state.PauseTiming();
        stop.store(true);
        prober.join();
        hold_ms_sum += longest;
        hold_ms_min = passes == 0 ? longest : std::min(hold_ms_min, longest);
        ++passes;
        if (server->HasMempoolTx(probe)) state.SkipWithError("entries left after expiry");
        server.reset();  // its shutdown save is not part of the pass
        state.ResumeTiming();
    }
    state.counters["hold_ms"] = passes == 0 ? 0.0 : hold_ms_sum / passes;
    state.counters["hold_min_ms"] = hold_ms_min;
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ExpirePersistedPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
