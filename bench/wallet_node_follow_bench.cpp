// What a large wallet costs the node's hot paths, through the RPC server's own code: the wallet
// follows every pool change and every block.
//
// BM_PeerTxIntoFullPool admits kPeerTxs peer transactions (AcceptTxFromPeer) into a pool filled
// to its limit, so that each one evicts a cheaper entry. BM_ConnectBlocks connects kBlocks blocks
// of 150 transactions each (the chain state's ProcessBlock, then OnBlockConnected, as the sync
// manager reports a block) beside a full pool. "wallet_outputs" 0 runs the server with the wallet
// disabled; otherwise with an in-memory wallet of that many outputs, half of them spent, none
// touched by the transactions. Compare the rows of one run: the ratio of a wallet row to the
// disabled row is what the wallet costs (the aims: 1.2 for peer transactions, 1.1 for blocks).
//
// Run with 2>/dev/null to keep the pool's lines off the terminal.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/current_network.h"
#include "node/chain_state.h"
#include "primitives/transaction_serialize.h"
#include "rpc/rpc_server.h"
#include "wallet/hd_wallet.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "bench_support.h"
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;

constexpr int kFillTxs = 300;
constexpr int kPeerTxs = 150;
constexpr int kBlocks = 2;
constexpr int kTxsPerBlock = 150;  // the coinbase included
constexpr int kBlockSpends = kBlocks * (kTxsPerBlock - 1);
constexpr int kCoins = kFillTxs + kPeerTxs + kBlockSpends;
constexpr primitives::Amount kFillFee = 20'000;
constexpr primitives::Amount kPeerFee = 60'000;

// A chain whose block 102 splits one coinbase into one coin per key, and kBlocks blocks above it
// spending some of them; the pool's fill and the peers' transactions spend the others.
class FollowBench {
public:
    FollowBench()
        : dir_(std::filesystem::temp_directory_path() / ("brivo-wallet-follow-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);

        const test::TestKey funder = test::TestKey::Generate();
        fixture_.MineBlocks(1, {funder.script});
        fixture_.MineBlocks(100);
        std::vector<test::TestKey> keys;
        for (int i = 0; i < kCoins; ++i) keys.push_back(test::TestKey::Generate());
        const primitives::Amount each = (fixture_.CoinbaseValue(1) - kFillFee) / kCoins;
        std::vector<primitives::CTxOut> outputs;
        for (const auto& key : keys) outputs.push_back(primitives::CTxOut{each, key.script});
        const primitives::CTransaction split =
            test::MakeSpend({{fixture_.CoinbaseOutPoint(1), &funder}}, fixture_.Coins(), std::move(outputs));
        fixture_.Mine({split});
        split_height_ = fixture_.Height();

        const primitives::Hash256 split_txid = split.GetTxid();
        const std::vector<uint8_t> sink = keys.front().script;
        const auto spend = [&](int i, primitives::Amount fee) {
            const primitives::COutPoint coin{split_txid, static_cast<uint32_t>(i)};
            return test::MakeSpend({{coin, &keys[static_cast<std::size_t>(i)]}}, fixture_.Coins(),
                                   {primitives::CTxOut{each - fee, sink}});
        };
        for (int i = 0; i < kFillTxs; ++i) {
            fill_.push_back(spend(i, kFillFee));
            std::vector<uint8_t> bytes;
            primitives::SerializeTransaction(fill_.back(), bytes, true);
            fill_bytes_ += bytes.size();
        }
        for (int i = 0; i < kPeerTxs; ++i) peer_.push_back(spend(kFillTxs + i, kPeerFee));
        for (int b = 0; b < kBlocks; ++b) {
            std::vector<primitives::CTransaction> txs;
            const int first = kFillTxs + kPeerTxs + b * (kTxsPerBlock - 1);
            for (int i = 0; i < kTxsPerBlock - 1; ++i) txs.push_back(spend(first + i, kFillFee));
            fixture_.Mine(std::move(txs));
        }
    }
    FollowBench(const FollowBench&) = delete;
    FollowBench& operator=(const FollowBench&) = delete;
    ~FollowBench() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A fresh chain state holding the blocks up to the split.
    std::unique_ptr<node::ChainState> Chain(const std::string& name) const {
        const std::filesystem::path dir = dir_ / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto chain = std::make_unique<node::ChainState>((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        std::string error;
        if (!chain->Initialize(&error)) throw std::runtime_error("chain init failed: " + error);
        for (uint32_t h = 1; h <= split_height_; ++h) Process(*chain, h);
        return chain;
    }

    void Process(node::ChainState& chain, uint32_t height) const {
        std::string error;
        bool connected = false;
        if (!chain.ProcessBlock(fixture_.Blocks()[height], &error, &connected) || !connected)
            throw std::runtime_error("block " + std::to_string(height) + " refused: " + error);
    }

    // A server over `chain` whose pool holds the fill at its limit; with `wallet_outputs` above
    // 0 a wallet of that many outputs (every other one spent) that has scanned up to the split.
    std::unique_ptr<rpc::RpcServer> Server(node::ChainState& chain, int64_t wallet_outputs) const {
        std::unique_ptr<wallet::HDWallet> held;
        if (wallet_outputs > 0) {
            wallet::Seed seed{};
            seed.fill(0x5A);
            held = wallet::HDWallet::CreateInMemory(seed, 0);
            held->utxos.reserve(static_cast<std::size_t>(wallet_outputs));
            for (int64_t i = 0; i < wallet_outputs; ++i) {
                wallet::WalletUtxo utxo;
                for (std::size_t k = 0; k < 8; ++k)
                    utxo.txid.bytes[k] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * k));
                utxo.txid.bytes[31] = 0xA7;
                utxo.vout = static_cast<uint32_t>(i % 2);
                utxo.value = 1000;
                utxo.key_index = static_cast<uint32_t>(i % 20);
                utxo.spent = i % 2 == 0;
                held->utxos.push_back(utxo);
            }
            const primitives::CBlock& tip = fixture_.Blocks()[split_height_];
            held->scan_tip = wallet::ScanTip{split_height_, tip.GetHash()};
            held->last_scan_height = split_height_ + 1;
        }
        auto server = std::make_unique<rpc::RpcServer>(std::move(held), wallet_outputs > 0, chain, nullptr, nullptr,
                                                       nullptr, nullptr, false, std::string(), false, false,
                                                       fill_bytes_, std::string(), 0, 0, 0);
        for (const primitives::CTransaction& tx : fill_) {
            std::string reason;
            if (!server->AcceptTxFromPeer(tx, &reason)) throw std::runtime_error("fill refused: " + reason);
        }
        return server;
    }

    const std::vector<primitives::CTransaction>& peer() const { return peer_; }
    const primitives::CBlock& Block(uint32_t height) const { return fixture_.Blocks()[height]; }
    uint32_t split_height() const { return split_height_; }

private:
    std::filesystem::path dir_;
    test::ChainFixture fixture_;
    uint32_t split_height_ = 0;
    std::vector<primitives::CTransaction> fill_;
    uint64_t fill_bytes_ = 0;
    std::vector<primitives::CTransaction> peer_;
};

const FollowBench& GetFollowBench() {
    static const FollowBench bench;
    return bench;
}

// Each benchmark runs with the wallet disabled (0) and with a wallet of 100,000 outputs.
void WalletDisabledAndLarge(benchmark::internal::Benchmark* bench) {
    bench->ArgName("wallet_outputs")->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

void BM_PeerTxIntoFullPool(benchmark::State& state) {
    const FollowBench& b = GetFollowBench();
    const std::unique_ptr<node::ChainState> chain = b.Chain("peer");
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<rpc::RpcServer> server = b.Server(*chain, state.range(0));
        state.ResumeTiming();
        for (const primitives::CTransaction& tx : b.peer()) {
            std::string reason;
            if (!server->AcceptTxFromPeer(tx, &reason)) {
                state.SkipWithError(("peer transaction refused: " + reason).c_str());
                return;
            }
        }
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    state.counters["per_tx"] =
        benchmark::Counter(kPeerTxs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PeerTxIntoFullPool)->Apply(WalletDisabledAndLarge);

void BM_ConnectBlocks(benchmark::State& state) {
    const FollowBench& b = GetFollowBench();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<node::ChainState> chain = b.Chain("blocks-" + std::to_string(run++));
        std::unique_ptr<rpc::RpcServer> server = b.Server(*chain, state.range(0));
        state.ResumeTiming();
        for (uint32_t h = b.split_height() + 1; h <= b.split_height() + kBlocks; ++h) {
            b.Process(*chain, h);
            server->OnBlockConnected(b.Block(h), h);
        }
        // The wallet follows the blocks on its own thread: timed until it has followed them all.
        server->SaveWallet();
        state.PauseTiming();
        server.reset();
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["per_block"] =
        benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConnectBlocks)->Apply(WalletDisabledAndLarge);

}  // namespace
