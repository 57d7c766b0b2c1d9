// What a payment costs when "sendtoaddress" answers only once mempool.json holds it.
//
// BM_SendToAddress pays from a file-backed wallet of 1,000 addresses (each payment saves it, an
// Argon2id derivation that dominates the payment and varies with the machine's load) through the
// RPC server's handler. "save_before_reply" 0 runs the server without a pool file, so the handler
// does exactly the work it did before payments were saved before the reply (the periodic save ran
// on its own thread then); 1 runs it with a pool file, so every payment also rewrites mempool.json
// (atomic write with fsync) before it answers. "pool" is the number of other transactions in the
// pool, each a one-input spend of about 5 kB. Compare the rows of one run: the difference at each
// pool size is the cost per payment.
//
// BM_SaveMempool is that save alone, at the same pool sizes.
//
// Run with 2>/dev/null to keep the pool's accepted lines off the terminal.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "config/network_config.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
#include "wallet/hd_wallet.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "bench_support.h"
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;

constexpr uint32_t kWalletAddresses = 1000;
constexpr int kMaxPoolFill = 3000;
constexpr primitives::Amount kFee = 20'000;
constexpr uint64_t kPoolLimitBytes = uint64_t{300} << 20;
constexpr uint64_t kHourSeconds = 3600;  // no periodic save during a run

wallet::Seed WalletSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 11 + 3);
    return seed;
}

// A chain whose block 1 pays the wallet's first address and whose last block holds one mature
// coin for each of kMaxPoolFill keys, with one signed spend of each of those coins.
class PaymentBench {
public:
    PaymentBench()
        : dir_(std::filesystem::temp_directory_path() / ("brivo-payment-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);

        const std::unique_ptr<wallet::HDWallet> probe = wallet::HDWallet::CreateInMemory(WalletSeed(), 0);
        const std::vector<uint8_t> wallet_script = consensus::MakeP2BHScript(probe->addresses.at(0).destination);

        test::ChainFixture fixture;
        const test::TestKey funder = test::TestKey::Generate();
        fixture.MineBlocks(1, {wallet_script});
        fixture.MineBlocks(1, {funder.script});
        fixture.MineBlocks(100);
        std::vector<test::TestKey> keys;
        for (int i = 0; i < kMaxPoolFill; ++i) keys.push_back(test::TestKey::Generate());
        const primitives::Amount each = (fixture.CoinbaseValue(2) - kFee) / kMaxPoolFill;
        std::vector<primitives::CTxOut> outputs;
        for (const auto& key : keys) outputs.push_back(primitives::CTxOut{each, key.script});
        const primitives::CTransaction split =
            test::MakeSpend({{fixture.CoinbaseOutPoint(2), &funder}}, fixture.Coins(), std::move(outputs));
        fixture.Mine({split});
        funding_ = fixture.Blocks()[1].vtx[0];

        chain_ = bench::ChainStateHolding(fixture, dir_);

        const primitives::Hash256 split_txid = split.GetTxid();
        for (uint32_t i = 0; i < kMaxPoolFill; ++i) {
            const primitives::COutPoint coin{split_txid, i};
            fill_.push_back(test::MakeSpend({{coin, &keys[i]}}, fixture.Coins(),
                                            {primitives::CTxOut{each - kFee, keys[i].script}}));
        }
        crypto::Destination outside;
        outside.commitment.bytes.fill(0x42);
        payee_ = crypto::EncodeAddress(outside, config::NetworkConfigFor(config::NetworkId::regtest).hrp);
    }
    PaymentBench(const PaymentBench&) = delete;
    PaymentBench& operator=(const PaymentBench&) = delete;
    ~PaymentBench() {
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A server holding `pool_fill` of the spends, persisting to a fresh file of `name` when
    // `persist`, and, when `with_wallet`, a new file-backed wallet of kWalletAddresses addresses
    // that owns the coin of block 1.
    std::unique_ptr<rpc::RpcServer> Server(const std::string& name, bool persist, int pool_fill,
                                           bool with_wallet) const {
        std::unique_ptr<wallet::HDWallet> owned;
        if (with_wallet) {
            const std::filesystem::path wallet_path = dir_ / (name + ".wallet.dat");
            std::filesystem::remove(wallet_path);
            owned = std::make_unique<wallet::HDWallet>(wallet_path.string(), "bench passphrase", 0, WalletSeed());
            owned->TopUpAddressPool(kWalletAddresses);
            if (!owned->ScanOutput(funding_.GetTxid(), 0, funding_.vout[0], true) || !owned->Save())
                throw std::runtime_error("bench wallet set-up failed: " + owned->last_error);
        }
        const std::filesystem::path pool_path = dir_ / (name + ".mempool.json");
        std::filesystem::remove(pool_path);
        auto server = std::make_unique<rpc::RpcServer>(
            std::move(owned), with_wallet, *chain_, nullptr, nullptr, nullptr, nullptr, false, std::string(), false,
            false, kPoolLimitBytes, persist ? pool_path.string() : std::string(), 0, 0, kHourSeconds);
        for (int i = 0; i < pool_fill; ++i) {
            std::string reason;
            if (!server->AcceptToMempool(fill_[static_cast<std::size_t>(i)], &reason, std::nullopt))
                throw std::runtime_error("pool fill refused: " + reason);
        }
        return server;
    }

    const std::string& payee() const { return payee_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<node::ChainState> chain_;
    primitives::CTransaction funding_;
    std::vector<primitives::CTransaction> fill_;
    std::string payee_;
};

const PaymentBench& GetPaymentBench() {
    static const PaymentBench bench;
    return bench;
}

void BM_SendToAddress(benchmark::State& state) {
    const bool save_before_reply = state.range(0) != 0;
    const int pool = static_cast<int>(state.range(1));
    const PaymentBench& b = GetPaymentBench();
    const std::unique_ptr<rpc::RpcServer> server =
        b.Server("send-" + std::to_string(state.range(0)) + "-" + std::to_string(pool), save_before_reply, pool, true);
    // Every payment spends the change of the one before, so the wallet never runs dry.
    const nlohmann::json params = {{"address", b.payee()}, {"amount", "0.01"}};
    for (auto _ : state) {
        const nlohmann::json result = server->HandleSendToAddress(params);
        if (!result.value("accepted_to_mempool", false)) {
            state.SkipWithError(("payment refused: " + result.dump()).c_str());
            return;
        }
    }
}
BENCHMARK(BM_SendToAddress)
    ->ArgNames({"save_before_reply", "pool"})
    ->ArgsProduct({{0, 1}, {0, kMaxPoolFill}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_SaveMempool(benchmark::State& state) {
    const int pool = static_cast<int>(state.range(0));
    const std::unique_ptr<rpc::RpcServer> server =
        GetPaymentBench().Server("save-" + std::to_string(pool), true, pool, false);
    for (auto _ : state) {
        std::string error;
        if (!server->SaveMempool(&error)) {
            state.SkipWithError(("save failed: " + error).c_str());
            return;
        }
    }
}
BENCHMARK(BM_SaveMempool)->ArgName("pool")->Arg(0)->Arg(kMaxPoolFill)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
