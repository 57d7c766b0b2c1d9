// Block validation against its floor, ML-DSA-65 signature verification.
//
// BM_ValidateBlockP2BH validates one regtest block of 1,000 transactions, each spending one
// P2BH coin with its own key; BM_VerifySignaturesOnly makes the 1,000 bare VerifySignature
// calls the same block needs, on the calling thread.
//
// The argument of BM_ValidateBlockP2BH is the number of threads checking signatures: 1 runs
// every check on the validating thread, N > 1 hands them to a pool of N workers (the node's
// own pool has one per core). BM_VerifySignaturesParallel spreads the bare verifications over
// pools of the same sizes.
//
// Every benchmark here reports both clocks per input, over the measured sections only:
// "cpu_per_input" is the CPU time of the whole process (every pool worker included) and
// "wall_per_input" the elapsed time; the Time and CPU columns are the same two clocks per
// block. Compare like with like:
// - what the rest of validation (txids, merkle and witness roots, weight, sighashes, key
//   hashes, reveal parsing, set updates) costs per input: cpu_per_input of
//   BM_ValidateBlockP2BH/threads:1 against BM_VerifySignaturesOnly. CPU time hardly moves
//   when other work shares the machine, where elapsed time stretches with the load.
// - how far a pool speeds a block up: wall_per_input of BM_ValidateBlockP2BH/threads:N against
//   BM_VerifySignaturesParallel/threads:N, the same pool size in the same run. The bare
//   verifications' figure is what the machine allows at the time (on a shared machine often
//   far below the core count), the ceiling for the block's.
// Run the sizes interleaved in one process to compare them:
//   brivo_bench --benchmark_filter='ValidateBlock|VerifySignatures' --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true
//
// 1,000 such spends serialize to about 5.4 MB, beyond the networks' 1 MB block size rule, so the
// block is validated with the size rule switched off (limit 0); the weight rule still applies.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/block_validation.h"
#include "crypto/dilithium_key.h"
#include "crypto/reveal_payload.h"
#include "util/worker_pool.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;

constexpr int kInputs = 1000;
constexpr primitives::Amount kFee = 1000;

struct BenchChain {
    std::unique_ptr<test::ChainFixture> chain;
    std::vector<test::TestKey> keys;
    primitives::CBlock block;  // the block under test, on top of chain's tip
    uint32_t height = 0;
    uint64_t lock_time_reference = 0;
    // What the bare verification benchmark checks: per input, message, signature and key.
    std::vector<primitives::Hash256> messages;
    std::vector<std::vector<uint8_t>> signatures;
    std::vector<std::vector<uint8_t>> public_keys;
};

const BenchChain& GetBenchChain() {
    static const BenchChain bench = [] {
        BenchChain b;
        b.chain = std::make_unique<test::ChainFixture>();
        const test::TestKey funder = test::TestKey::Generate();
        b.chain->MineBlocks(1, {funder.script});
        b.chain->MineBlocks(100);

        // One transaction splits the matured coinbase into one coin per key.
        for (int i = 0; i < kInputs; ++i) b.keys.push_back(test::TestKey::Generate());
        const primitives::Amount each = (b.chain->CoinbaseValue(1) - kFee) / kInputs;
        std::vector<primitives::CTxOut> outputs;
        for (const auto& key : b.keys) outputs.push_back(primitives::CTxOut{each, key.script});
        const primitives::CTransaction split =
            test::MakeSpend({{b.chain->CoinbaseOutPoint(1), &funder}}, b.chain->Coins(), std::move(outputs));
        b.chain->Mine({split});

        const primitives::Hash256 split_txid = split.GetTxid();
        const std::vector<uint8_t> sink(34, 0);
        std::vector<primitives::CTransaction> spends;
        for (uint32_t i = 0; i < kInputs; ++i) {
            spends.push_back(test::MakeSpend({{primitives::COutPoint{split_txid, i}, &b.keys[i]}},
                                             b.chain->Coins(), {primitives::CTxOut{each - kFee, sink}}));
        }
        b.block = b.chain->BuildBlock(std::move(spends));
        b.height = b.chain->Height() + 1;
        b.lock_time_reference = b.chain->MedianTimePast();

        for (std::size_t i = 1; i < b.block.vtx.size(); ++i) {
            const primitives::CTransaction& tx = b.block.vtx[i];
            const consensus::Coin* coin = b.chain->Coins().Find(tx.vin[0].prevout);
            b.messages.push_back(consensus::ComputeSighash(tx, 0, *coin));
            b.signatures.push_back(tx.vin[0].witness[1]);
            b.public_keys.push_back(b.keys[i - 1].key.public_key);
        }
        return b;
    }();
    return bench;
}

// CPU seconds used so far by every thread of this process.
double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Elapsed and process CPU time summed over the measured sections of one benchmark run, each
// section between Start and Stop (the benchmark's own pauses are left out the same way).
class SectionClocks {
public:
    void Start() {
        wall_start_ = std::chrono::steady_clock::now();
        cpu_start_ = ProcessCpuSeconds();
    }
    void Stop() {
        cpu_ += ProcessCpuSeconds() - cpu_start_;
        wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    }

    // Both clocks per input (shown scaled, e.g. "140u" for 140 microseconds).
    void Report(benchmark::State& state) const {
        const auto inputs = static_cast<int64_t>(state.iterations()) * kInputs;
        state.SetItemsProcessed(inputs);
        if (inputs == 0) return;
        state.counters["cpu_per_input"] = cpu_ / static_cast<double>(inputs);
        state.counters["wall_per_input"] = wall_ / static_cast<double>(inputs);
    }

private:
    std::chrono::steady_clock::time_point wall_start_;
    double cpu_start_ = 0;
    double wall_ = 0;
    double cpu_ = 0;
};

void BM_ValidateBlockP2BH(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    const uint32_t commitment_height = b.chain->Params().witness_commitment_height;
    const auto threads = static_cast<std::size_t>(state.range(0));
    util::WorkerPool pool(threads > 1 ? threads : 0);
    SectionClocks clocks;
    for (auto _ : state) {
        state.PauseTiming();  // a fresh copy of the sets for every run; not part of validation
        consensus::UTXOSet coins = b.chain->Coins();
        consensus::RevealedPubkeySet revealed = b.chain->Revealed();
        std::string reason;
        state.ResumeTiming();
        clocks.Start();
        const bool ok = consensus::ValidateAndApplyBlock(b.block, b.height, b.lock_time_reference,
                                                         /*max_block_serialized_size=*/0, commitment_height,
                                                         &coins, &revealed, &reason, &pool);
        clocks.Stop();
        if (!ok) {
            state.SkipWithError(("block failed: " + reason).c_str());
            break;
        }
        state.PauseTiming();  // releasing the sets is not part of validation either
        coins = {};
        revealed = {};
        state.ResumeTiming();
    }
    clocks.Report(state);
}
BENCHMARK(BM_ValidateBlockP2BH)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)->MeasureProcessCPUTime()->UseRealTime();

void BM_VerifySignaturesOnly(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    SectionClocks clocks;
    for (auto _ : state) {
        clocks.Start();
        bool all = true;
        for (std::size_t i = 0; i < b.messages.size(); ++i) {
            all = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, b.messages[i].span(),
                                          b.signatures[i], b.public_keys[i]) && all;
        }
        clocks.Stop();
        if (!all) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    clocks.Report(state);
}
BENCHMARK(BM_VerifySignaturesOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime()->UseRealTime();

void BM_VerifySignaturesParallel(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    const auto threads = static_cast<std::size_t>(state.range(0));
    util::WorkerPool pool(threads > 1 ? threads : 0);
    std::vector<uint8_t> results(b.messages.size());
    SectionClocks clocks;
    for (auto _ : state) {
        clocks.Start();
        util::ParallelFor(&pool, b.messages.size(), [&](std::size_t i) {
            results[i] = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, b.messages[i].span(),
                                                 b.signatures[i], b.public_keys[i]);
        });
        clocks.Stop();
        if (std::find(results.begin(), results.end(), uint8_t{0}) != results.end()) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    clocks.Report(state);
}
// The pool sizes of BM_ValidateBlockP2BH, so that each of its sizes has its ceiling in the same run.
BENCHMARK(BM_VerifySignaturesParallel)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
