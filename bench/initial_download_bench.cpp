// An initial download on one node against its floor, the signatures it has to verify: the chain
// state connects a regtest chain of 2,000 blocks through ProcessBlock, from genesis in a fresh
// data directory, whose last 1,860 blocks hold 22 one-input P2BH spends each (40,940 signed
// inputs in all, the 20 that split the funding coinbases included; the chain stays below the
// first difficulty retarget at 2,016); in the same run the same signatures are verified bare,
// spread over the shared worker pool (every CPU the process may use). "download_over_verify" is
// the ratio of the two elapsed times: what connecting the blocks costs on top of checking their
// signatures.
//
//   brivo_bench --benchmark_filter=BM_InitialDownload
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/current_network.h"
#include "consensus/sighash.h"
#include "consensus/subsidy.h"
#include "consensus/tx_validation.h"
#include "crypto/dilithium_key.h"
#include "node/chain_state.h"
#include "util/worker_pool.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFunders = 20;
constexpr uint32_t kSpendBlocks = 1860;
constexpr uint32_t kSpendsPerBlock = 22;
constexpr uint32_t kSpends = kSpendBlocks * kSpendsPerBlock;
constexpr uint32_t kOutputsPerFunder = kSpends / kFunders;
constexpr primitives::Amount kFee = 1000;

struct DownloadChain {
    std::vector<primitives::CBlock> blocks;  // height 1 to the tip
    // Per signed input: its signature hash, signature and public key.
    std::vector<primitives::Hash256> messages;
    std::vector<std::vector<uint8_t>> signatures;
    std::vector<std::vector<uint8_t>> public_keys;
};

void NoteInput(DownloadChain& chain, const primitives::CTransaction& tx, const consensus::Coin& spent,
               const std::vector<uint8_t>& public_key) {
    chain.messages.push_back(consensus::ComputeSighash(tx, 0, spent));
    chain.signatures.push_back(tx.vin[0].witness[1]);
    chain.public_keys.push_back(public_key);
}

const DownloadChain& GetDownloadChain() {
    static const DownloadChain chain = [] {
        config::SelectNetwork(config::NetworkId::regtest);
        DownloadChain c;
        test::ChainFixture fixture;
        // One key per funding coinbase, as for every spend: a key may be revealed only once.
        std::vector<test::TestKey> funders;
        for (uint32_t f = 0; f < kFunders; ++f) {
            funders.push_back(test::TestKey::Generate());
            fixture.MineBlocks(1, {funders.back().script});
        }
        fixture.MineBlocks(consensus::kCoinbaseMaturity);

        std::vector<test::TestKey> keys(kSpends);
        util::ParallelFor(&util::SharedWorkerPool(), keys.size(),
                          [&keys](std::size_t i) { keys[i] = test::TestKey::Generate(); });

        // Each funding coinbase is split into the coins of 2,046 spends, one split per block.
        std::vector<primitives::Hash256> split_txids;
        std::vector<primitives::Amount> split_values;
        std::vector<uint32_t> split_heights;
        for (uint32_t f = 0; f < kFunders; ++f) {
            const primitives::Amount each = (fixture.CoinbaseValue(f + 1) - kFee) / kOutputsPerFunder;
            std::vector<primitives::CTxOut> outputs;
            for (uint32_t j = 0; j < kOutputsPerFunder; ++j)
                outputs.push_back(primitives::CTxOut{each, keys[f * kOutputsPerFunder + j].script});
            const consensus::Coin funding = *fixture.Coins().Find(fixture.CoinbaseOutPoint(f + 1));
            const primitives::CTransaction split =
                test::MakeSpend({{fixture.CoinbaseOutPoint(f + 1), &funders[f]}}, fixture.Coins(), std::move(outputs));
            NoteInput(c, split, funding, funders[f].key.public_key);
            split_txids.push_back(split.GetTxid());
            split_values.push_back(each);
            fixture.Mine({split});
            split_heights.push_back(fixture.Height());
        }
        c.blocks.assign(fixture.Blocks().begin() + 1, fixture.Blocks().end());

        // The spends, signed on every CPU, each paying its coin less the fee to a sink.
        const std::vector<uint8_t> sink(34, 0);
        std::vector<primitives::CTransaction> spends(kSpends);
        std::vector<primitives::Hash256> sighashes(kSpends);
        util::ParallelFor(&util::SharedWorkerPool(), kSpends, [&](std::size_t k) {
            const std::size_t f = k / kOutputsPerFunder;
            const consensus::Coin coin{split_values[f], keys[k].script, split_heights[f], false};
            primitives::CTransaction& tx = spends[k];
            primitives::CTxIn in;
            in.prevout = primitives::COutPoint{split_txids[f], static_cast<uint32_t>(k % kOutputsPerFunder)};
            tx.vin.push_back(std::move(in));
            tx.vout.push_back(primitives::CTxOut{split_values[f] - kFee, sink});
            test::SignInput(tx, 0, coin, keys[k]);
            sighashes[k] = consensus::ComputeSighash(tx, 0, coin);
        });
        for (uint32_t k = 0; k < kSpends; ++k) {
            c.messages.push_back(sighashes[k]);
            c.signatures.push_back(spends[k].vin[0].witness[1]);
            c.public_keys.push_back(keys[k].key.public_key);
        }

        const consensus::ChainParameters& params = fixture.Params();
        for (uint32_t b = 0; b < kSpendBlocks; ++b) {
            const primitives::CBlock& prev = c.blocks.back();
            const auto height = static_cast<uint32_t>(c.blocks.size() + 1);
            primitives::CBlock block;
            block.version = 1;
            block.prev_block_hash = prev.GetHash();
            block.time = prev.time + params.target_spacing;
            block.bits = params.pow_limit_bits;
            block.vtx.push_back(
                test::MakeCoinbase(height, {primitives::CTxOut{consensus::BlockSubsidy(height) + kSpendsPerBlock * kFee, sink}}));
            for (uint32_t i = 0; i < kSpendsPerBlock; ++i) block.vtx.push_back(std::move(spends[b * kSpendsPerBlock + i]));
            test::FinalizeBlock(block);
            c.blocks.push_back(std::move(block));
        }
        return c;
    }();
    return chain;
}

double VerifyAllSeconds(const DownloadChain& chain) {
    std::vector<uint8_t> results(chain.messages.size());
    const auto start = Clock::now();
    util::ParallelFor(&util::SharedWorkerPool(), chain.messages.size(), [&](std::size_t i) {
        results[i] = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, chain.messages[i].span(),
                                             chain.signatures[i], chain.public_keys[i]);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return std::find(results.begin(), results.end(), uint8_t{0}) == results.end() ? seconds : -1.0;
}

void BM_InitialDownload(benchmark::State& state) {
    const DownloadChain& chain = GetDownloadChain();
    config::SelectNetwork(config::NetworkId::regtest);
    // The floor: the best of three, so that a moment of load elsewhere does not flatter the ratio.
    double verify = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double seconds = VerifyAllSeconds(chain);
        if (seconds < 0) {
            state.SkipWithError("a signature failed");
            return;
        }
        verify = std::min(verify, seconds);
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("brivo_download_bench_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    double download = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(dir);
        {
            node::ChainState node((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
            std::string error;
            if (!node.Initialize(&error)) {
                state.SkipWithError(error.c_str());
                break;
            }
            const auto start = Clock::now();
            for (const primitives::CBlock& block : chain.blocks) {
                if (!node.ProcessBlock(block, &error)) {
                    state.SkipWithError(error.c_str());
                    break;
                }
            }
            download = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(download);
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["blocks"] = static_cast<double>(chain.blocks.size());
    state.counters["inputs"] = static_cast<double>(chain.messages.size());
    state.counters["download_s"] = download;
    state.counters["blocks_per_s"] = download > 0 ? static_cast<double>(chain.blocks.size()) / download : 0.0;
    state.counters["verify_s"] = verify;
    state.counters["download_over_verify"] = verify > 0 ? download / verify : 0.0;
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_InitialDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
