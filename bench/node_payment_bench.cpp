// "sendtoaddress" against real brivod processes, as a user sees it: the HTTP call's time on a
// regtest node with a wallet, its pool persisted (every payment is made durable before the
// reply), no peers. Each payment spends the change of the one before.
//
// The programs compared: BRIVO_BENCH_BRIVODS, a colon-separated list of brivod paths (for
// example this tree's and another commit's), one case per program; unset, this tree's own. The
// label names the program. To compare two builds, run them in one process and interleave the
// repetitions, so that both see the same machine load:
//   BRIVO_BENCH_BRIVODS=/old/bin/brivod:/new/bin/brivod brivo_bench
//       --benchmark_filter=BM_NodeSendToAddress --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
// The end-to-end tests' port reservation, process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "test_util/child_process.h"
#include "test_util/files.h"

namespace {

using namespace brivane;
using Json = nlohmann::json;

// The brivod programs BRIVO_BENCH_BRIVODS names, or this tree's.
const std::vector<std::string>& Programs() {
    static const std::vector<std::string> programs = [] {
        std::vector<std::string> out;
        const char* const listed = std::getenv("BRIVO_BENCH_BRIVODS");
        const std::string text = listed != nullptr ? listed : "";
        std::size_t begin = 0;
        while (begin < text.size()) {
            const std::size_t end = std::min(text.find(':', begin), text.size());
            if (end > begin) out.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        if (out.empty()) out.emplace_back(BRIVOD_PATH);
        return out;
    }();
    return programs;
}

// A regtest node of `program` in a scratch folder, with a wallet and generation allowed, up once
// it answers on its RPC port; stopped (SIGTERM, then SIGKILL) and its folder removed at the end.
class BenchNode {
public:
    explicit BenchNode(const std::string& program) : dir_(bench::FreshDir("brivo-node-payment-bench-")) {
        std::filesystem::create_directories(dir_);
        test::ChildCommand command;
        command.program = program;
        command.arguments = {"--network",  "regtest", "--data-dir", (dir_ / "node").string(), "--rpc-port",
                             std::to_string(rpc_.port()), "--p2p-port", std::to_string(p2p_.port()),
                             "--allow-generate"};
        command.working_dir = dir_;
        command.stdout_path = dir_ / "stdout.txt";
        command.stderr_path = dir_ / "stderr.txt";
        child_ = std::make_unique<test::ChildProcess>(command);
        const auto deadline = std::chrono::steady_clock::now() + test::kStartLimit;
        while (!test::HttpAnswersOn(rpc_.port()) || !std::filesystem::exists(dir_ / "node" / "rpc.cookie")) {
            if (child_->Ended() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("brivod did not start: " + test::ReadFileText(dir_ / "stderr.txt"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        credentials_ = test::ReadFileText(dir_ / "node" / "rpc.cookie");
        while (!credentials_.empty() && (credentials_.back() == '\n' || credentials_.back() == '\r'))
            credentials_.pop_back();
    }
    BenchNode(const BenchNode&) = delete;
    BenchNode& operator=(const BenchNode&) = delete;
    ~BenchNode() {
        child_->Signal(SIGTERM);
        if (!child_->WaitForExit(test::kStopLimit)) child_->Signal(SIGKILL);
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The call's "result"; throws with the reply when it holds none.
    Json Result(const std::string& method, const Json& params = Json::array()) const {
        const Json reply = test::CallRpc(rpc_.port(), credentials_, method, params);
        if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error(method + " -> " + reply.dump());
        return reply["result"];
    }

private:
    std::filesystem::path dir_;
    test::ReservedPort rpc_;
    test::ReservedPort p2p_;
    std::unique_ptr<test::ChildProcess> child_;
    std::string credentials_;
};

void BM_NodeSendToAddress(benchmark::State& state) {
    const std::string& program = Programs().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(program);
    try {
        const BenchNode node(program);
        // One mature coin for the wallet; the blocks that mature it pay an address of no wallet.
        const std::string own = node.Result("getnewaddress").value("address", "");
        node.Result("generatetoaddress", Json::array({1, own}));
        node.Result("generatetoaddress", Json::array({100, test::RegtestAddress(7)}));
        const Json params = {{"address", test::RegtestAddress(9)}, {"amount", "0.01"}};
        for (auto _ : state) {
            const Json paid = node.Result("sendtoaddress", params);
            if (!paid.value("accepted_to_mempool", false)) {
                state.SkipWithError(("payment refused: " + paid.dump()).c_str());
                return;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void EachProgram(benchmark::internal::Benchmark* bench) {
    bench->ArgName("program");
    for (std::size_t i = 0; i < Programs().size(); ++i) bench->Arg(static_cast<int64_t>(i));
}
BENCHMARK(BM_NodeSendToAddress)->Apply(EachProgram)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
