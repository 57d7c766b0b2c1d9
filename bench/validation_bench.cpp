// Block validation against its floor, ML-DSA-65 signature verification.
//
// BM_ValidateBlockP2BH validates one regtest block of 1,000 transactions, each spending one
// P2BH coin with its own key; BM_VerifySignaturesOnly makes the 1,000 bare VerifySignature
// calls the same block needs. Compare their "per_input" figures: the difference is what the
// rest of validation (txids, merkle and witness roots, weight, sighashes, key hashes, reveal
// parsing, set updates) costs per input.
//
// The argument of BM_ValidateBlockP2BH is the number of threads checking signatures: 1 runs
// every check on the validating thread, N > 1 hands them to a pool of N workers (the node's
// own pool has one per core). BM_VerifySignaturesParallel spreads the bare verifications over
// the same pools: its ratio between sizes is what the machine allows at the time (on a shared
// machine often far below the core count), the ceiling for the block's ratio. Run the sizes
// interleaved in one process to compare them:
//   brivo_bench --benchmark_filter=ValidateBlock --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true
//
// 1,000 such spends serialize to about 5.4 MB, beyond the networks' 1 MB block size rule, so the
// block is validated with the size rule switched off (limit 0); the weight rule still applies.

#include <benchmark/benchmark.h>

#include <algorithm>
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

void ReportPerInput(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
    // Seconds per input (shown scaled, e.g. "140us").
    state.counters["per_input"] = benchmark::Counter(
        kInputs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ValidateBlockP2BH(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    const uint32_t commitment_height = b.chain->Params().witness_commitment_height;
    const auto threads = static_cast<std::size_t>(state.range(0));
    util::WorkerPool pool(threads > 1 ? threads : 0);
    for (auto _ : state) {
        state.PauseTiming();  // a fresh copy of the sets for every run; not part of validation
        consensus::UTXOSet coins = b.chain->Coins();
        consensus::RevealedPubkeySet revealed = b.chain->Revealed();
        std::string reason;
        state.ResumeTiming();
        const bool ok = consensus::ValidateAndApplyBlock(b.block, b.height, b.lock_time_reference,
                                                         /*max_block_serialized_size=*/0, commitment_height,
                                                         &coins, &revealed, &reason, &pool);
        if (!ok) {
            state.SkipWithError(("block failed: " + reason).c_str());
            break;
        }
        state.PauseTiming();  // releasing the sets is not part of validation either
        coins = {};
        revealed = {};
        state.ResumeTiming();
    }
    ReportPerInput(state);
}
BENCHMARK(BM_ValidateBlockP2BH)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)->UseRealTime();

void BM_VerifySignaturesOnly(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    for (auto _ : state) {
        bool all = true;
        for (std::size_t i = 0; i < b.messages.size(); ++i) {
            all = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, b.messages[i].span(),
                                          b.signatures[i], b.public_keys[i]) && all;
        }
        if (!all) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    ReportPerInput(state);
}
BENCHMARK(BM_VerifySignaturesOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_VerifySignaturesParallel(benchmark::State& state) {
    const BenchChain& b = GetBenchChain();
    const auto threads = static_cast<std::size_t>(state.range(0));
    util::WorkerPool pool(threads > 1 ? threads : 0);
    std::vector<uint8_t> results(b.messages.size());
    for (auto _ : state) {
        util::ParallelFor(&pool, b.messages.size(), [&](std::size_t i) {
            results[i] = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, b.messages[i].span(),
                                                 b.signatures[i], b.public_keys[i]);
        });
        if (std::find(results.begin(), results.end(), uint8_t{0}) != results.end()) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    ReportPerInput(state);
}
BENCHMARK(BM_VerifySignaturesParallel)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)->UseRealTime();

}  // namespace
