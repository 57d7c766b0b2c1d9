// What a payment costs when "sendtoaddress" answers only once the payment is on disk.
//
// BM_SendToAddress pays from a file-backed wallet of 1,000 addresses (each payment saves it, an
// Argon2id derivation that dominates the payment and varies with the machine's load) through the
// RPC server's handler. "save_before_reply" 0 runs the server without pool persistence; 1 runs it
// with a pool file, so every payment is also made durable before it answers. "pool" is the number
// of other transactions in the pool, each a one-input spend of about 5 kB. Compare the rows of
// one run: the ratio of the pool=40000 row to the pool=0 row with persistence on is what the pool's
// size costs a payment (the aim is at most 1.2).
//
// BM_SaveMempool is the full save of mempool.json alone, at the same pool sizes.
//
// BM_GetBlockCountLatency times "getblockcount" over HTTP against the server with a full pool and
// persistence on, "payments" 0 with the node otherwise idle, 1 while another client sends one
// "sendtoaddress" after another over HTTP. Counters p50_ms and p99_ms are the percentiles of the
// calls' latencies (with 60 calls, p99 is the slowest but one).
//
// Run with 2>/dev/null to keep the pool's accepted lines off the terminal.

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

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "config/network_config.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "node/chain_state.h"
#include "rpc/http/http_server.h"
#include "rpc/rpc_server.h"
#include "wallet/hd_wallet.h"
// The regtest fixture is shared with the tests (test/ is on the benchmark's include path).
#include "bench_support.h"
#include "rpc/http_test_util.h"
#include "test_util/chain_fixture.h"

namespace {

using namespace brivane;

constexpr uint32_t kWalletAddresses = 1000;
constexpr int kMaxPoolFill = 40'000;
// Outputs of one funding transaction: a block holds several, each well within a block's size.
constexpr int kSplitOutputs = 4'000;
constexpr int kSplits = kMaxPoolFill / kSplitOutputs;
static_assert(kMaxPoolFill % kSplitOutputs == 0);
constexpr primitives::Amount kFee = 20'000;
constexpr uint64_t kPoolLimitBytes = uint64_t{300} << 20;
constexpr uint64_t kHourSeconds = 3600;  // no periodic save during a run

wallet::Seed WalletSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 11 + 3);
    return seed;
}

// A chain whose block 1 pays the wallet's first address and whose last kSplits blocks hold one
// mature coin for each of kMaxPoolFill keys, with one signed spend of each of those coins.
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
        // A key is revealed once on a chain: each funding coinbase pays a key of its own.
        std::vector<test::TestKey> funders;
        for (int s = 0; s < kSplits; ++s) funders.push_back(test::TestKey::Generate());
        fixture.MineBlocks(1, {wallet_script});
        for (const test::TestKey& funder : funders) fixture.MineBlocks(1, {funder.script});
        fixture.MineBlocks(100);
        std::vector<test::TestKey> keys;
        for (int i = 0; i < kMaxPoolFill; ++i) keys.push_back(test::TestKey::Generate());
        const primitives::Amount each = (fixture.CoinbaseValue(2) - kFee) / kSplitOutputs;
        std::vector<primitives::CTransaction> splits;
        for (int s = 0; s < kSplits; ++s) {
            std::vector<primitives::CTxOut> outputs;
            for (int i = 0; i < kSplitOutputs; ++i)
                outputs.push_back(primitives::CTxOut{each, keys[static_cast<std::size_t>(s * kSplitOutputs + i)].script});
            const auto funding_height = static_cast<uint32_t>(2 + s);
            splits.push_back(test::MakeSpend({{fixture.CoinbaseOutPoint(funding_height),
                                               &funders[static_cast<std::size_t>(s)]}},
                                             fixture.Coins(), std::move(outputs)));
            fixture.Mine({splits.back()});
        }
        funding_ = fixture.Blocks()[1].vtx[0];

        chain_ = bench::ChainStateHolding(fixture, dir_);

        for (int i = 0; i < kMaxPoolFill; ++i) {
            const primitives::COutPoint coin{splits[static_cast<std::size_t>(i / kSplitOutputs)].GetTxid(),
                                             static_cast<uint32_t>(i % kSplitOutputs)};
            const test::TestKey& key = keys[static_cast<std::size_t>(i)];
            fill_.push_back(
                test::MakeSpend({{coin, &key}}, fixture.Coins(), {primitives::CTxOut{each - kFee, key.script}}));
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
        // What the set-up wrote (the fill's log lines, the wallet) goes to disk now: otherwise the
        // first synced write of a timed payment would pay for it.
        ::sync();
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

constexpr std::string_view kUser = "bench";
constexpr std::string_view kPassword = "bench-password";

std::string RpcRequest(const nlohmann::json& body) {
    return rpc::test::Post(body.dump(), rpc::test::BasicAuthorization(std::string(kUser) + ":" + std::string(kPassword)) +
                                            "Content-Type: application/json\r\nConnection: close\r\n");
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_GetBlockCountLatency(benchmark::State& state) {
    const bool payments = state.range(0) != 0;
    const PaymentBench& b = GetPaymentBench();
    const std::unique_ptr<rpc::RpcServer> server =
        b.Server("latency-" + std::to_string(state.range(0)), true, kMaxPoolFill, true);
    const std::unique_ptr<rpc::HttpServer> http = bench::StartLoopbackHttp(*server, kUser, kPassword);
    const uint16_t port = rpc::HttpServerTestAccess::Port(*http);
    const std::string count_request =
        RpcRequest({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getblockcount"}});
    const std::string pay_request = RpcRequest(
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "sendtoaddress"}, {"params", {{"address", b.payee()}, {"amount", "0.01"}}}});

    std::atomic<bool> stop{false};
    std::atomic<int> paid{0};
    std::thread payer;
    if (payments) {
        payer = std::thread([&] {
            while (!stop.load()) {
                if (rpc::test::Exchange(port, pay_request).body.find("\"accepted_to_mempool\":true") != std::string::npos)
                    paid.fetch_add(1);
            }
        });
        // The first payment is under way before the first call is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const rpc::test::ParsedReply reply = rpc::test::Exchange(port, count_request);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (reply.status != 200) {
            state.SkipWithError("getblockcount failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        latencies_ms.push_back(elapsed.count() * 1000.0);
    }
    stop.store(true);
    if (payer.joinable()) payer.join();
    server->RequestStop();
    http->Stop();
    state.counters["p50_ms"] = Percentile(latencies_ms, 0.50);
    state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
    state.counters["payments"] = paid.load();
}
BENCHMARK(BM_GetBlockCountLatency)
    ->ArgName("payments")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(60);

}  // namespace
