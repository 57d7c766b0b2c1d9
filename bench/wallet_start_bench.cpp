// The start of a real regtest brivod whose wallet file holds many outputs, each on an address of
// its own: the time from the program's start to its first RPC answer, which includes the wallet
// load and the reconciliation with the chain and the pool.
// - Vanished payments: the outputs are the change of payments that the chain and the pool do not
//   hold, which the start drops after asking whether the chain revealed their keys. Each payment
//   spent the change of the one before (as a wallet paying again and again does), so every
//   change but the last is spent and its key burned.
// - Received outputs: the outputs were paid to the wallet; nothing is reconciled, and the start
//   costs what the load costs. The node runs this tree's brivod; when BRIVO_BENCH_BRIVOD names
// another build's, both are started in turns on copies of the same files, in the same run, and
// their wallet answers must agree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "chosen_brivod.h"
#include "config/current_network.h"
#include "consensus/script.h"
#include "wallet/hd_wallet.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr char kRpcCredentials[] = "bench:bench";
constexpr int kRunsPerProgram = 3;

enum class Held { kVanishedPayments, kReceivedOutputs };

// A wallet file at `path` with `payments` outputs on fresh addresses of the wallet. As vanished
// payments: payment n's change, spent by payment n + 1; as received outputs: unspent, not change.
// Scanned up to the regtest genesis block, so that the node's start reconciles it at once.
void WriteWalletOfPayments(const std::filesystem::path& path, uint32_t payments, Held kind) {
    auto held = wallet::HDWallet::Create(path.string(), "", 0);
    if (!held) throw std::runtime_error("cannot create the wallet file");
    const std::size_t first = held->addresses.size();
    held->TopUpAddressPool(static_cast<uint32_t>(first) + payments);
    std::mt19937_64 draw(payments);
    for (uint32_t n = 0; n < payments; ++n) {
        const wallet::AddressEntry& entry = held->addresses[first + n];
        wallet::WalletUtxo change;
        for (auto& byte : change.txid.bytes) byte = static_cast<uint8_t>(draw());
        change.vout = 1;
        change.value = 10'000;
        change.script_pubkey = consensus::MakeP2BHScript(entry.destination);
        change.key_index = entry.key_index;
        change.is_change = kind == Held::kVanishedPayments;
        change.spent = kind == Held::kVanishedPayments && n + 1 < payments;
        if (change.spent) held->BurnKeyIndex(entry.key_index);
        held->utxos.push_back(std::move(change));
    }
    held->birth_height = 0;
    held->last_scan_height = 1;
    if (!held->Save()) throw std::runtime_error("cannot save the wallet file: " + held->last_error);
}

struct StartResult {
    double seconds = 0;
    nlohmann::json answers;  // what the wallet shows right after the start
};

// Starts `program` on a copy of `wallet_file`, measures the time to its first RPC answer, reads
// the wallet's answers and stops it.
StartResult TimeStart(const std::string& program, const std::filesystem::path& wallet_file) {
    const std::filesystem::path dir = bench::FreshDir("brivo-wallet-start-");
    std::filesystem::create_directories(dir / "node");
    std::filesystem::copy_file(wallet_file, dir / "node" / "wallet.dat");
    const test::ReservedPort rpc;
    const test::ReservedPort p2p;
    test::ChildCommand command;
    command.program = program;
    command.arguments = {"--network",  "regtest", "--data-dir", (dir / "node").string(), "--rpc-port",
                         std::to_string(rpc.port()), "--p2p-port", std::to_string(p2p.port()),
                         "--rpc-user", "bench", "--rpc-pass", "bench"};
    command.working_dir = dir;
    command.stdout_path = dir / "stdout.txt";
    command.stderr_path = dir / "stderr.txt";
    StartResult result;
    const auto started = Clock::now();
    test::ChildProcess child(command);
    for (;;) {
        const nlohmann::json reply = test::CallRpc(rpc.port(), kRpcCredentials, "getblockcount",
                                                   nlohmann::json::array(), std::chrono::seconds(60));
        if (reply.is_object() && reply.contains("result")) break;
        if (child.Ended()) throw std::runtime_error("brivod ended at start: " + test::ReadFileText(dir / "stderr.txt"));
        if (Clock::now() - started > std::chrono::minutes(2)) throw std::runtime_error("brivod did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const char* method : {"getwalletinfo", "listaddresses", "getpqinfo", "listutxos"}) {
        nlohmann::json answer = test::CallRpc(rpc.port(), kRpcCredentials, method, nlohmann::json::array());
        answer.erase("id");
        result.answers[method] = answer;
    }
    child.Signal(SIGTERM);
    if (!child.WaitForExit(test::kStopLimit)) child.Signal(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void TimeStarts(benchmark::State& state, Held kind) {
    config::SelectNetwork(config::NetworkId::regtest);
    const auto payments = static_cast<uint32_t>(state.range(0));
    const std::filesystem::path files = bench::FreshDir("brivo-wallet-start-files-");
    std::filesystem::create_directories(files);
    WriteWalletOfPayments(files / "wallet.dat", payments, kind);
    const std::string own = BRIVOD_PATH;
    const std::string other = bench::ChosenBrivod();
    const bool compare = other != own;

    for (auto _ : state) {
        std::vector<double> own_times;
        std::vector<double> other_times;
        nlohmann::json own_answers;
        nlohmann::json other_answers;
        for (int run = 0; run < kRunsPerProgram; ++run) {
            if (compare) {
                StartResult before = TimeStart(other, files / "wallet.dat");
                other_times.push_back(before.seconds);
                other_answers = std::move(before.answers);
            }
            StartResult after = TimeStart(own, files / "wallet.dat");
            own_times.push_back(after.seconds);
            own_answers = std::move(after.answers);
        }
        const double own_median = Median(own_times);
        state.counters["first_answer_s"] = own_median;
        std::fprintf(stderr, "%s %6u: this build %.3f s (runs",
                     kind == Held::kVanishedPayments ? "vanished payments" : "received outputs ", payments, own_median);
        for (double t : own_times) std::fprintf(stderr, " %.3f", t);
        std::fprintf(stderr, ")");
        if (compare) {
            const double other_median = Median(other_times);
            state.counters["other_first_answer_s"] = other_median;
            std::fprintf(stderr, " | other build %.3f s (runs", other_median);
            for (double t : other_times) std::fprintf(stderr, " %.3f", t);
            std::fprintf(stderr, ") | other / this %.2fx | answers %s", other_median / own_median,
                         own_answers == other_answers ? "equal" : "DIFFER");
            if (own_answers != other_answers) state.SkipWithError("the two builds' wallet answers differ");
        }
        std::fprintf(stderr, "\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(files, ignored);
    config::SelectNetwork(config::NetworkId::mainnet);
}
void BM_WalletStartWithVanishedPayments(benchmark::State& state) { TimeStarts(state, Held::kVanishedPayments); }
void BM_WalletStartWithReceivedOutputs(benchmark::State& state) { TimeStarts(state, Held::kReceivedOutputs); }
BENCHMARK(BM_WalletStartWithVanishedPayments)
    ->Arg(0)
    ->Arg(2'500)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_WalletStartWithReceivedOutputs)->Arg(2'500)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
