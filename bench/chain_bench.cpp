// Connecting a regtest chain through the chain state: blocks/s and time per connected block as
// the coin set grows, with the share spent rewriting the coin snapshot. Then the cost of one
// connected block on top of a large adopted snapshot (time per block, peak memory while
// connecting against the memory at rest, the start-up load), the snapshot writers against a
// one-entry-at-a-time reference writer, and revealed-key lookups in the ordered set against a
// hashed one.
//
// Figures that compare code paths are meant to be read from one run, e.g.
//   brivo_bench --benchmark_filter=BM_SnapshotWriter --benchmark_repetitions=3
//               --benchmark_enable_random_interleaving=true
// The peak-memory counters of BM_ConnectOnLargeSet are only meaningful when that benchmark runs
// alone in its process (one --benchmark_filter per size), since freed memory of earlier
// benchmarks lingers in the allocator.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "config/current_network.h"
#include "crypto/sha3.h"
#include "node/chain_state.h"
#include "node/snapshot_meta.h"
#include "primitives/serialize.h"
#include "storage/pubkeys_snapshot.h"
#include "storage/utxo_snapshot.h"
#include "util/atomic_file.h"
#include "util/hex.h"
// Shares the block builder of the chain processing tests (test/ is on the include path).
#include "node/chain_processing_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double g_snapshot_seconds = 0;

// The real writer, timed.
bool TimedWriter(const brivane::consensus::UTXOSet& set, const std::string& path) {
    const auto start = Clock::now();
    const bool ok = brivane::storage::SaveUTXOSnapshot(set, path);
    g_snapshot_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
}

// Coinbase-only blocks with `outputs` outputs each on `parent`, so the coin set grows by that
// much per block.
std::vector<brivane::primitives::CBlock> MineChain(uint32_t count, uint32_t outputs,
                                                    const brivane::primitives::CBlock& parent, uint32_t first_height) {
    using namespace brivane;
    std::vector<primitives::CBlock> blocks;
    primitives::Hash256 prev = parent.GetHash();
    uint64_t prev_time = parent.time;
    for (uint32_t height = first_height; height < first_height + count; ++height) {
        primitives::CBlock block = test::BlockOn(prev, prev_time, height, /*tag=*/0, outputs);
        prev = block.GetHash();
        prev_time = block.time;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

const brivane::primitives::CBlock& RegtestGenesis() {
    return brivane::consensus::GetChainParameters(brivane::config::NetworkId::regtest).genesis_block;
}

std::filesystem::path FreshDir(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string(name) + "_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
}

void BM_ConnectChain(benchmark::State& state) {
    using namespace brivane;
    config::SelectNetwork(config::NetworkId::regtest);
    const auto count = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kOutputs = 16;
    constexpr uint32_t kWindow = 100;
    const auto blocks = MineChain(count, kOutputs, RegtestGenesis(), 1);
    const auto dir = FreshDir("brivo_chain_bench");

    for (auto _ : state) {
        std::filesystem::remove_all(dir);
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        chain.SetUTXOSnapshotWriter(&TimedWriter);
        std::string error;
        if (!chain.Initialize(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        g_snapshot_seconds = 0;
        const auto start = Clock::now();
        auto window_start = start;
        double window_snapshot = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (!chain.ProcessBlock(blocks[i], &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            if ((i + 1) % kWindow == 0) {
                const auto now = Clock::now();
                const double window = std::chrono::duration<double>(now - window_start).count();
                std::fprintf(stderr,
                             "blocks %5u-%5u  coins %6llu  %.2f ms/block  (coin snapshot %.2f ms/block)\n",
                             i + 2 - kWindow, i + 1, static_cast<unsigned long long>(chain.GetUTXOCount()),
                             window * 1000.0 / kWindow, (g_snapshot_seconds - window_snapshot) * 1000.0 / kWindow);
                window_start = now;
                window_snapshot = g_snapshot_seconds;
            }
        }
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["blocks_per_s"] = count / total;
        state.counters["ms_per_block"] = total * 1000.0 / count;
        state.counters["coin_snapshot_share"] = g_snapshot_seconds / total;
        state.counters["final_coins"] = static_cast<double>(chain.GetUTXOCount());
    }
    std::filesystem::remove_all(dir);
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_ConnectChain)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Large sets ----

brivane::primitives::Hash256 RandomHash(std::mt19937_64& rng) {
    brivane::primitives::Hash256 h;
    for (std::size_t i = 0; i < h.bytes.size(); i += 8) {
        const uint64_t word = rng();
        for (std::size_t j = 0; j < 8; ++j) h.bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return h;
}

// `count` coins shaped like ordinary payments: a 34-byte script, mixed heights and values.
brivane::consensus::UTXOSet SyntheticCoins(std::size_t count) {
    using namespace brivane;
    std::mt19937_64 rng(7);
    consensus::UTXOSet set;
    set.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        consensus::Coin coin;
        coin.script_pubkey.assign(34, static_cast<uint8_t>(i));
        coin.script_pubkey[0] = 0x51;
        coin.height = static_cast<uint32_t>(rng() % 1'000'000);
        coin.value = rng() % 5'000'000'000ULL;
        coin.is_coinbase = i % 7 == 0;
        set.InsertOrAssign(primitives::COutPoint{RandomHash(rng), static_cast<uint32_t>(i % 3)}, std::move(coin));
    }
    return set;
}

brivane::consensus::RevealedPubkeySet SyntheticKeys(std::size_t count) {
    std::mt19937_64 rng(11);
    brivane::consensus::RevealedPubkeySet set;
    while (set.size() < count) set.Insert(RandomHash(rng));
    return set;
}

uint64_t ProcStatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    return 0;
}

// Writes a data directory whose snapshots hold `coins` coins and `coins / 4` revealed keys and
// name the genesis block as their tip, so that a chain state opened on it adopts them. Done in
// this process: the snapshot writers hand their digests to the shared worker pool, whose threads
// a forked child would not have once an earlier benchmark started them (its first job would wait
// for ever). The sets are gone and their memory handed back before the caller measures any.
bool PrepareLargeSnapshot(const std::filesystem::path& dir, std::size_t coins) {
    using namespace brivane;
    std::string error;
    {
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        if (!chain.Initialize(&error)) return false;
    }
    const std::string tip = util::HexEncode(RegtestGenesis().GetHash().span());
    const std::string utxo = (dir / "utxo.dat").string();
    const std::string keys = utxo + ".pubkeys";
    const bool ok = storage::SaveUTXOSnapshot(SyntheticCoins(coins), utxo) &&
                    storage::SaveRevealedPubkeysSnapshot(SyntheticKeys(coins / 4), keys) &&
                    node::WriteSnapshotTipMeta(utxo, 0, tip, &error) && node::WriteSnapshotTipMeta(keys, 0, tip, &error);
    ::malloc_trim(0);
    return ok;
}

// One connected block (16 new coins, nothing spent) on top of `range(0)` adopted coins: the
// validation, the block store append and both snapshot rewrites. Counters: the start-up load
// of the snapshots, and resident memory at rest after loading against its peak while connecting.
void BM_ConnectOnLargeSet(benchmark::State& state) {
    using namespace brivane;
    config::SelectNetwork(config::NetworkId::regtest);
    const auto coins = static_cast<std::size_t>(state.range(0));
    const auto dir = FreshDir("brivo_chain_large");
    if (!PrepareLargeSnapshot(dir, coins)) {
        state.SkipWithError("failed to prepare the snapshot");
        return;
    }
    constexpr uint32_t kBlocks = 64;
    const auto blocks = MineChain(kBlocks, 16, RegtestGenesis(), 1);
    {
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        std::string error;
        const auto load_start = Clock::now();
        if (!chain.Initialize(&error) || chain.GetUTXOCount() != coins) {
            state.SkipWithError(("failed to adopt the snapshot: " + error).c_str());
            return;
        }
        const double load = std::chrono::duration<double>(Clock::now() - load_start).count();
        ::malloc_trim(0);
        const uint64_t rest_kib = ProcStatusKiB("VmRSS");
        // Starts the peak over from the current size (Linux: "5" resets VmHWM).
        std::ofstream("/proc/self/clear_refs") << "5";

        uint32_t next = 0;
        for (auto _ : state) {
            if (next == kBlocks || !chain.ProcessBlock(blocks[next++], &error)) {
                state.SkipWithError(("failed to connect: " + error).c_str());
                break;
            }
        }
        const uint64_t peak_kib = ProcStatusKiB("VmHWM");
        state.counters["coins"] = static_cast<double>(coins);
        state.counters["load_s"] = load;
        state.counters["rest_MiB"] = static_cast<double>(rest_kib) / 1024.0;
        state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
        state.counters["peak_over_rest"] =
            rest_kib == 0 ? 0.0 : static_cast<double>(peak_kib) / static_cast<double>(rest_kib);
    }
    std::filesystem::remove_all(dir);
    config::SelectNetwork(config::NetworkId::mainnet);
}
// The adopted set sizes: BRIVO_BENCH_LARGE_SET_COINS, a comma-separated list (the test script
// runs two small sizes, so that a second size runs after the first has started the shared
// worker pool's threads), or 100,000 and 1,000,000.
void LargeSetSizes(benchmark::internal::Benchmark* bench) {
    const char* const listed = std::getenv("BRIVO_BENCH_LARGE_SET_COINS");
    const std::string sizes = listed != nullptr && *listed != '\0' ? listed : "100000,1000000";
    std::size_t begin = 0;
    while (begin <= sizes.size()) {
        const std::size_t end = std::min(sizes.find(',', begin), sizes.size());
        bench->Arg(std::stoll(sizes.substr(begin, end - begin)));
        begin = end + 1;
    }
}
BENCHMARK(BM_ConnectOnLargeSet)
    ->Apply(LargeSetSizes)
    ->Iterations(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Snapshot writers ----

// The coin snapshot writer as it was before its digests moved to worker threads: one entry at a
// time, a fresh digest input per entry. Kept here only as the baseline of the comparison.
bool ReferenceSaveUTXOSnapshot(const brivane::consensus::UTXOSet& set, const std::string& path) {
    using namespace brivane;
    const auto writer = [&set](std::ofstream& out) {
        std::vector<uint8_t> buffer;
        primitives::WriteU32(buffer, storage::kUTXOSnapshotMagic);
        buffer.push_back(static_cast<uint8_t>(storage::kUTXOSnapshotVersion & 0xFF));
        buffer.push_back(static_cast<uint8_t>(storage::kUTXOSnapshotVersion >> 8));
        const config::NetworkConfig& network = config::CurrentNetworkConfig();
        const primitives::Hash256& genesis = consensus::GetChainParameters(network.network_id).genesis_hash;
        primitives::WriteCompactSize(buffer, network.network_name.size());
        buffer.insert(buffer.end(), network.network_name.begin(), network.network_name.end());
        buffer.insert(buffer.end(), genesis.begin(), genesis.end());
        primitives::WriteU64(buffer, set.size());
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));

        std::vector<uint8_t> record;
        for (const auto& [outpoint, coin] : set) {
            record.clear();
            primitives::WriteU32(record, coin.height);
            record.push_back(coin.is_coinbase ? 1 : 0);
            primitives::WriteU64(record, coin.value);
            primitives::WriteCompactSize(record, coin.script_pubkey.size());
            record.insert(record.end(), coin.script_pubkey.begin(), coin.script_pubkey.end());
            if (record.size() > storage::kMaxCoinRecordSize) return false;
            buffer.clear();
            buffer.insert(buffer.end(), outpoint.txid.begin(), outpoint.txid.end());
            primitives::WriteU32(buffer, outpoint.index);
            primitives::WriteU32(buffer, static_cast<uint32_t>(record.size()));
            buffer.insert(buffer.end(), record.begin(), record.end());
            std::vector<uint8_t> input;
            input.reserve(32 + 4 + record.size());
            input.insert(input.end(), outpoint.txid.begin(), outpoint.txid.end());
            primitives::WriteU32(input, outpoint.index);
            input.insert(input.end(), record.begin(), record.end());
            const primitives::Hash256 digest = crypto::Sha3_256(input);
            buffer.insert(buffer.end(), digest.begin(), digest.end());
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
            if (!out.good()) return false;
        }
        return out.good();
    };
    return util::AtomicWriteFile(path, writer, nullptr);
}

// Coin snapshot of range(1) coins; range(0) 1 = the writer in use, 0 = the reference. Time is
// wall time, CPU the whole process's (every thread). The per-coin slope is the difference of two
// sizes over the difference of their counts.
void BM_SnapshotWriter(benchmark::State& state) {
    using namespace brivane;
    config::SelectNetwork(config::NetworkId::regtest);
    const bool current = state.range(0) == 1;
    const auto count = static_cast<std::size_t>(state.range(1));
    static std::size_t cached_count = 0;
    static consensus::UTXOSet cached;
    if (cached_count != count) {
        cached = SyntheticCoins(count);
        cached_count = count;
    }
    const auto dir = FreshDir("brivo_writer_bench");
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "utxo.dat").string();
    for (auto _ : state) {
        const bool ok = current ? storage::SaveUTXOSnapshot(cached, path) : ReferenceSaveUTXOSnapshot(cached, path);
        if (!ok) state.SkipWithError("write failed");
    }
    state.counters["us_per_coin"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    std::filesystem::remove_all(dir);
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_SnapshotWriter)
    ->ArgNames({"current", "coins"})
    ->ArgsProduct({{0, 1}, {100'000, 1'000'000}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The revealed-key snapshot of range(0) keys, and its start-up load.
void BM_KeySnapshotWriteAndLoad(benchmark::State& state) {
    using namespace brivane;
    config::SelectNetwork(config::NetworkId::regtest);
    const auto count = static_cast<std::size_t>(state.range(0));
    const consensus::RevealedPubkeySet keys = SyntheticKeys(count);
    const auto dir = FreshDir("brivo_keys_bench");
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "utxo.dat.pubkeys").string();
    for (auto _ : state) {
        consensus::RevealedPubkeySet loaded;
        if (!storage::SaveRevealedPubkeysSnapshot(keys, path) || !storage::LoadRevealedPubkeysSnapshot(&loaded, path))
            state.SkipWithError("write or load failed");
    }
    std::filesystem::remove_all(dir);
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_KeySnapshotWriteAndLoad)
    ->Arg(250'000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Revealed-key lookups ----

// Membership tests at range(1) keys, half of them hits: range(0) 1 = the ordered set the chain
// state keeps, 0 = a hashed set with the 32-byte hasher, for comparison.
void BM_RevealedKeyLookup(benchmark::State& state) {
    using namespace brivane;
    const bool ordered = state.range(0) == 1;
    const auto count = static_cast<std::size_t>(state.range(1));
    std::mt19937_64 rng(5);
    std::vector<primitives::Hash256> keys(count);
    for (auto& key : keys) key = RandomHash(rng);
    std::set<primitives::Hash256> tree(keys.begin(), keys.end());
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> hashed(keys.begin(), keys.end());
    std::vector<primitives::Hash256> probes;
    for (std::size_t i = 0; i < 4096; ++i) probes.push_back(i % 2 == 0 ? keys[rng() % count] : RandomHash(rng));
    std::size_t i = 0;
    for (auto _ : state) {
        const primitives::Hash256& probe = probes[i++ & 4095];
        benchmark::DoNotOptimize(ordered ? tree.contains(probe) : hashed.contains(probe));
    }
}
BENCHMARK(BM_RevealedKeyLookup)->ArgNames({"ordered", "keys"})->ArgsProduct({{0, 1}, {1'000'000}});

}  // namespace
