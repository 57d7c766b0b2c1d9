#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wallet/coin_selection.h"
#include "wallet/wallet_records.h"

// Collecting the candidates of a payment from a wallet of many outputs, half of them coinbases:
// without a maturity check, and with one asked per coinbase (the send path asks the chain).
namespace {

using namespace brivane;

std::vector<wallet::WalletUtxo> ManyOutputs(std::size_t count) {
    std::vector<wallet::WalletUtxo> utxos(count);
    for (std::size_t i = 0; i < count; ++i) {
        utxos[i].key_index = static_cast<uint32_t>(i);
        utxos[i].vout = static_cast<uint32_t>(i);
        utxos[i].value = 1'000 + i;
        utxos[i].coinbase = i % 2 == 0;
    }
    return utxos;
}

void BM_CollectCoinCandidates(benchmark::State& state) {
    const std::vector<wallet::WalletUtxo> utxos = ManyOutputs(static_cast<std::size_t>(state.range(0)));
    const bool checked = state.range(1) != 0;
    // Every fourth output is immature.
    const wallet::CoinbaseSpendable spendable = [](const primitives::COutPoint& outpoint) {
        return outpoint.index % 4 != 0;
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(wallet::CollectCoinCandidates(utxos, {}, checked ? spendable : nullptr));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectCoinCandidates)->Args({10'000, 0})->Args({10'000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
