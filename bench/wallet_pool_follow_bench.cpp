#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_reconcile.h"

// What each pool admission and each scanned block costs the wallet now that spends are learnt
// from inputs: matching a transaction's inputs against a wallet of many outputs. The pool case
// is one foreign transaction (the usual admission: nothing of the wallet's); the block case a
// block of foreign transactions.
namespace {

using namespace brivane;

std::unique_ptr<wallet::HDWallet> WalletWithOutputs(std::size_t outputs) {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 3 + 5);
    std::unique_ptr<wallet::HDWallet> held = wallet::HDWallet::CreateInMemory(seed, 0);
    for (std::size_t i = 0; i < outputs; ++i) {
        wallet::WalletUtxo utxo;
        utxo.txid.bytes.fill(static_cast<uint8_t>(i));
        utxo.txid.bytes[1] = static_cast<uint8_t>(i >> 8);
        utxo.txid.bytes[2] = static_cast<uint8_t>(i >> 16);
        utxo.vout = static_cast<uint32_t>(i % 3);
        utxo.value = 1000;
        held->utxos.push_back(utxo);
    }
    return held;
}

primitives::CTransaction ForeignTx(uint32_t tag, std::size_t inputs) {
    primitives::CTransaction tx;
    for (std::size_t i = 0; i < inputs; ++i) {
        primitives::CTxIn in;
        in.prevout.txid.bytes.fill(0xEE);
        in.prevout.index = tag * 16 + static_cast<uint32_t>(i);
        tx.vin.push_back(in);
    }
    tx.vout.push_back(primitives::CTxOut{1000, std::vector<uint8_t>(34, 0x51)});
    tx.vout.push_back(primitives::CTxOut{2000, std::vector<uint8_t>(34, 0x51)});
    return tx;
}

void BM_WalletLearnsOnePoolTransaction(benchmark::State& state) {
    const std::unique_ptr<wallet::HDWallet> held = WalletWithOutputs(static_cast<std::size_t>(state.range(0)));
    const std::vector<primitives::CTransaction> admitted{ForeignTx(1, 2)};
    for (auto _ : state) benchmark::DoNotOptimize(wallet::LearnPoolTransactions(*held, admitted));
}
BENCHMARK(BM_WalletLearnsOnePoolTransaction)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_WalletMarksSpendsOfABlock(benchmark::State& state) {
    const std::unique_ptr<wallet::HDWallet> held = WalletWithOutputs(static_cast<std::size_t>(state.range(0)));
    primitives::CBlock block;
    for (uint32_t i = 0; i < 2000; ++i) block.vtx.push_back(ForeignTx(i, 2));
    for (auto _ : state) benchmark::DoNotOptimize(wallet::MarkSpentByBlock(*held, block));
}
BENCHMARK(BM_WalletMarksSpendsOfABlock)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
