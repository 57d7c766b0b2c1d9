// Pool admission beside its floor, ML-DSA-65 signature verification.
//
// BM_AdmitSingleInputSpends admits 500 transactions, each spending one P2BH coin of the chain
// with its own key, into an empty pool (AcceptToMempool: policy, serialization, the chain's coin
// and revealed-key lookups, consensus validation, fee and floor, the pool's indexes, the accepted
// line on standard error). BM_VerifySpendSignaturesOnly makes the 500 bare VerifySignature calls
// of the same inputs. Compare their "per_input" figures: the difference is what admission adds.
// Run with 2>/dev/null to keep the accepted lines off the terminal.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/sighash.h"
#include "crypto/dilithium_key.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "bench_support.h"
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;

constexpr int kSpends = 500;
constexpr primitives::Amount kFee = 20'000;

// A chain state whose tip holds one matured coin per key, and one signed spend of each.
class AdmissionBench {
public:
    AdmissionBench()
        : dir_(std::filesystem::temp_directory_path() / ("brivo-mempool-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);

        test::ChainFixture fixture;
        const test::TestKey funder = test::TestKey::Generate();
        fixture.MineBlocks(1, {funder.script});
        fixture.MineBlocks(100);
        for (int i = 0; i < kSpends; ++i) keys_.push_back(test::TestKey::Generate());
        const primitives::Amount each = (fixture.CoinbaseValue(1) - kFee) / kSpends;
        std::vector<primitives::CTxOut> outputs;
        for (const auto& key : keys_) outputs.push_back(primitives::CTxOut{each, key.script});
        const primitives::CTransaction split =
            test::MakeSpend({{fixture.CoinbaseOutPoint(1), &funder}}, fixture.Coins(), std::move(outputs));
        fixture.Mine({split});

        chain_ = bench::ChainStateHolding(fixture, dir_);

        const primitives::Hash256 split_txid = split.GetTxid();
        const std::vector<uint8_t> sink = keys_.front().script;
        for (uint32_t i = 0; i < kSpends; ++i) {
            const primitives::COutPoint coin{split_txid, i};
            const primitives::CTransaction spend =
                test::MakeSpend({{coin, &keys_[i]}}, fixture.Coins(), {primitives::CTxOut{each - kFee, sink}});
            messages_.push_back(consensus::ComputeSighash(spend, 0, *fixture.Coins().Find(coin)));
            signatures_.push_back(spend.vin[0].witness[1]);
            spends_.push_back(spend);
        }
    }
    AdmissionBench(const AdmissionBench&) = delete;
    AdmissionBench& operator=(const AdmissionBench&) = delete;
    ~AdmissionBench() {
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::unique_ptr<rpc::RpcServer> EmptyPool() const {
        return std::make_unique<rpc::RpcServer>(nullptr, false, *chain_, nullptr, nullptr, nullptr, nullptr, false,
                                                std::string(), false, false, uint64_t{300} << 20, std::string(), 0, 0,
                                                0);
    }
    const std::vector<primitives::CTransaction>& spends() const { return spends_; }
    const std::vector<primitives::Hash256>& messages() const { return messages_; }
    const std::vector<std::vector<uint8_t>>& signatures() const { return signatures_; }
    const test::TestKey& key(std::size_t i) const { return keys_[i]; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<node::ChainState> chain_;
    std::vector<test::TestKey> keys_;
    std::vector<primitives::CTransaction> spends_;
    std::vector<primitives::Hash256> messages_;
    std::vector<std::vector<uint8_t>> signatures_;
};

const AdmissionBench& GetAdmissionBench() {
    static const AdmissionBench bench;
    return bench;
}

void ReportPerInput(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSpends);
    state.counters["per_input"] =
        benchmark::Counter(kSpends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AdmitSingleInputSpends(benchmark::State& state) {
    const AdmissionBench& b = GetAdmissionBench();
    for (auto _ : state) {
        state.PauseTiming();  // a fresh, empty pool for every run
        std::unique_ptr<rpc::RpcServer> pool = b.EmptyPool();
        state.ResumeTiming();
        for (const primitives::CTransaction& spend : b.spends()) {
            std::string reason;
            if (!pool->AcceptToMempool(spend, &reason, std::nullopt)) {
                state.SkipWithError(("admission refused: " + reason).c_str());
                return;
            }
        }
        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
    ReportPerInput(state);
}
BENCHMARK(BM_AdmitSingleInputSpends)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_VerifySpendSignaturesOnly(benchmark::State& state) {
    const AdmissionBench& b = GetAdmissionBench();
    for (auto _ : state) {
        bool all = true;
        for (std::size_t i = 0; i < b.messages().size(); ++i) {
            all = crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, b.messages()[i].span(),
                                          b.signatures()[i], b.key(i).key.public_key) &&
                  all;
        }
        if (!all) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    ReportPerInput(state);
}
BENCHMARK(BM_VerifySpendSignaturesOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
