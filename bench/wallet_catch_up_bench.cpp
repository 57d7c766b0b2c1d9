// The wallet's part of a node start on regtest, in one run, for three wallet files on the same
// 2,000-block chain (every tenth coinbase pays the wallet):
//   - current: its scan record names the tip, nothing to catch up;
//   - missed 100: its file and record stop 100 blocks below the tip (a crash or failed saves);
//   - no record, no heights: the one full scan from genesis such a file gets.
// Each start is timed as the daemon runs it: chain state load, wallet load (one Argon2id file
// key), then the catch-up (which saves once when it found outputs or moved the stored height;
// a save of the same wallet is timed beside it). Before the catch-up existed
// a start cost the "current" figure whatever the wallet had missed, and the missed coins stayed
// missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
// Shares the block builder of the chain tests (test/ is on the include path).
#include "test_util/chain_fixture.h"
#include "wallet/hd_wallet.h"
#include "wallet/scan_record.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlocks = 2000;
constexpr uint32_t kMissed = 100;
constexpr char kPassphrase[] = "bench passphrase";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Paths {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("brivo_wallet_catch_up_bench_" + std::to_string(std::random_device{}()));
    std::string blocks = (dir / "blocks.dat").string();
    std::string utxo = (dir / "utxo.dat").string();
    std::string wallet = (dir / "wallet.dat").string();
    Paths() { std::filesystem::create_directories(dir); }
    ~Paths() { std::filesystem::remove_all(dir); }
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;
};

std::unique_ptr<rpc::RpcServer> Serve(std::unique_ptr<wallet::HDWallet> held, node::ChainState& chain) {
    return std::make_unique<rpc::RpcServer>(std::move(held), true, chain, nullptr, nullptr, nullptr, nullptr, false,
                                            std::string(), false, false, uint64_t{300} << 20, std::string(), 0, 0, 0);
}

// The wallet file and its record, kept aside under `name` or put back from there.
void Keep(const Paths& paths, const std::string& name) {
    for (const std::string& file : {paths.wallet, wallet::ScanRecordPath(paths.wallet)}) {
        if (std::filesystem::exists(file))
            std::filesystem::copy_file(file, file + "." + name, std::filesystem::copy_options::overwrite_existing);
    }
}
void PutBack(const Paths& paths, const std::string& name) {
    for (const std::string& file : {paths.wallet, wallet::ScanRecordPath(paths.wallet)}) {
        std::filesystem::remove(file);
        if (std::filesystem::exists(file + "." + name)) std::filesystem::copy_file(file + "." + name, file);
    }
}

// Appends blocks up to `height`, every tenth coinbase paying one of the wallet's addresses.
void Extend(node::ChainState& chain, const wallet::HDWallet& held, uint32_t height) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    for (uint32_t h = static_cast<uint32_t>(chain.GetHeight()) + 1; h <= height; ++h) {
        const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
        std::vector<uint8_t> script(34, 0x33);
        script[0] = 0x51;
        script[1] = 0x20;
        if (h % 10 == 0) script = consensus::MakeP2BHScript(held.addresses[(h / 10) % held.addresses.size()].destination);
        primitives::CBlock block;
        block.version = 1;
        block.prev_block_hash = tip->hash;
        block.time = tip->header.time + params.target_spacing;
        block.bits = params.pow_limit_bits;
        block.vtx.push_back(test::MakeCoinbase(h, {primitives::CTxOut{consensus::BlockSubsidy(h), script}}));
        test::FinalizeBlock(block);
        std::string error;
        if (!chain.ProcessBlock(block, &error)) throw std::runtime_error(error);
    }
}

struct StartFigures {
    double chain_load = 0;
    double wallet_load = 0;
    double catch_up = 0;
    double one_save = 0;  // a save of the same wallet, timed after the start, for comparison
    std::size_t outputs = 0;
};

StartFigures Start(const Paths& paths) {
    StartFigures figures;
    auto start = Clock::now();
    node::ChainState chain(paths.blocks, paths.utxo);
    std::string error;
    if (!chain.Initialize(&error)) throw std::runtime_error(error);
    figures.chain_load = Seconds(Clock::now() - start);

    start = Clock::now();
    std::unique_ptr<wallet::HDWallet> held = wallet::HDWallet::Load(paths.wallet, kPassphrase, &error);
    if (!held) throw std::runtime_error(error);
    figures.wallet_load = Seconds(Clock::now() - start);

    wallet::HDWallet* raw = held.get();
    const auto server = Serve(std::move(held), chain);
    start = Clock::now();
    server->CatchUpWallet();
    figures.catch_up = Seconds(Clock::now() - start);
    figures.outputs = raw->utxos.size();
    start = Clock::now();
    if (!raw->Save()) throw std::runtime_error(raw->last_error);
    figures.one_save = Seconds(Clock::now() - start);
    return figures;
}

void BM_StartUpCatchUp(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    Paths paths;
    {
        node::ChainState chain(paths.blocks, paths.utxo);
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        // As start-up creates it: both heights 0.
        std::unique_ptr<wallet::HDWallet> created = wallet::HDWallet::Create(paths.wallet, kPassphrase, 0);
        created->birth_height = 0;
        created->last_scan_height = 0;
        wallet::HDWallet* held = created.get();
        Extend(chain, *held, kBlocks - kMissed);
        auto server = Serve(std::move(created), chain);
        server->CatchUpWallet();
        Keep(paths, "missed");
        Extend(chain, *held, kBlocks);
        server->CatchUpWallet();
        Keep(paths, "current");
        // The same wallet with neither record nor heights.
        held->birth_height.reset();
        held->last_scan_height.reset();
        held->scan_tip.reset();
        if (!held->Save()) throw std::runtime_error(held->last_error);
        Keep(paths, "bare");
    }

    const struct {
        const char* name;
        const char* files;
    } cases[] = {{"current", "current"}, {"missed 100", "missed"}, {"no record", "bare"}};
    for (auto _ : state) {
        for (const auto& c : cases) {
            // The median of five starts, each from the kept files.
            std::vector<StartFigures> runs;
            for (int i = 0; i < 5; ++i) {
                PutBack(paths, c.files);
                runs.push_back(Start(paths));
            }
            std::sort(runs.begin(), runs.end(), [](const StartFigures& a, const StartFigures& b) {
                return a.chain_load + a.wallet_load + a.catch_up < b.chain_load + b.wallet_load + b.catch_up;
            });
            const StartFigures& median = runs[2];
            const double total = median.chain_load + median.wallet_load + median.catch_up;
            std::fprintf(stderr,
                         "%-11s start %6.3f s = chain load %6.3f + wallet load %6.3f + catch-up %6.3f "
                         "(one save alone %6.3f; outputs %zu)\n",
                         c.name, total, median.chain_load, median.wallet_load, median.catch_up, median.one_save,
                         median.outputs);
            const std::string key = std::string(c.files);
            state.counters[key + "_start_s"] = total;
            state.counters[key + "_catch_up_s"] = median.catch_up;
        }
    }
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_StartUpCatchUp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
