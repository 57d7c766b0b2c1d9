// Wallet scanning on regtest: blocks per second of RescanWallet over a chain of 2,000 blocks into
// a wallet of 1,000 addresses, beside reading the same blocks from the chain state alone, in the
// same run. Every coinbase pays one of the wallet's addresses among three foreign outputs, so
// the wallet ends with 2,000 outputs; the second rescan offers every one of them again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
// Shares the block builder of the chain tests (test/ is on the include path).
#include "test_util/chain_fixture.h"
#include "wallet/hd_wallet.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TempChain {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("brivo_wallet_scan_bench_" + std::to_string(std::random_device{}()));
    node::ChainState chain{(dir / "blocks.dat").string(), (dir / "utxo.dat").string()};
    TempChain() {
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
    }
    ~TempChain() { std::filesystem::remove_all(dir); }
    TempChain(const TempChain&) = delete;
    TempChain& operator=(const TempChain&) = delete;
};

// Reads every active block from height 0 up, as a rescan does, and throws the blocks away.
void ReadChain(const node::ChainState& chain) {
    const uint64_t count = chain.GetBlockCount();
    for (uint64_t height = 0; height < count; ++height) {
        const auto info = chain.GetBlockIndexInfoAtHeight(height);
        primitives::CBlock block;
        std::string error;
        if (!info || !chain.GetBlock(chain.FindBlockIndex(info->hash_hex), &block, &error))
            throw std::runtime_error("cannot read block " + std::to_string(height) + ": " + error);
        benchmark::DoNotOptimize(block);
    }
}

void BM_RescanVersusReadingBlocks(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const auto count = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kAddresses = 1000;

    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    auto held = wallet::HDWallet::CreateInMemory(seed, 0);
    held->TopUpAddressPool(kAddresses);

    TempChain temp;
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    primitives::Hash256 prev = params.genesis_hash;
    uint64_t prev_time = params.genesis_block.time;
    for (uint32_t height = 1; height <= count; ++height) {
        const primitives::Amount quarter = consensus::BlockSubsidy(height) / 4;
        std::vector<primitives::CTxOut> outputs;
        outputs.push_back({quarter, consensus::MakeP2BHScript(held->addresses[height % kAddresses].destination)});
        for (uint8_t foreign = 1; foreign <= 3; ++foreign) {
            std::vector<uint8_t> script(34, foreign);
            script[0] = 0x51;
            script[1] = 0x20;
            outputs.push_back({quarter, script});
        }
        primitives::CBlock block;
        block.version = 1;
        block.prev_block_hash = prev;
        block.time = prev_time + params.target_spacing;
        block.bits = params.pow_limit_bits;
        block.vtx.push_back(test::MakeCoinbase(height, std::move(outputs)));
        test::FinalizeBlock(block);
        std::string error;
        if (!temp.chain.ProcessBlock(block, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        prev = block.GetHash();
        prev_time = block.time;
    }
    // Locked: the rescan's closing save is refused at once, so the figure is the scan itself
    // rather than one Argon2id file key.
    held->Lock();
    rpc::RpcServer server(std::move(held), true, temp.chain, nullptr, nullptr, nullptr, nullptr, false,
                          std::string(), false, false, uint64_t{300} << 20);
    const double blocks = static_cast<double>(temp.chain.GetBlockCount());

    for (auto _ : state) {
        auto start = Clock::now();
        ReadChain(temp.chain);
        const double read_first = Seconds(Clock::now() - start);

        start = Clock::now();
        server.RescanWallet(0, true);  // every wallet output is new
        const double scan_new = Seconds(Clock::now() - start);

        start = Clock::now();
        server.RescanWallet(0, true);  // every wallet output is known: a full walk each
        const double scan_known = Seconds(Clock::now() - start);

        start = Clock::now();
        ReadChain(temp.chain);
        const double read_second = Seconds(Clock::now() - start);
        const double read = (read_first + read_second) / 2;

        std::fprintf(stderr,
                     "read alone %8.1f blocks/s | rescan (outputs new) %8.1f blocks/s | rescan (outputs known) "
                     "%8.1f blocks/s\n",
                     blocks / read, blocks / scan_new, blocks / scan_known);
        state.counters["read_blocks_per_s"] = blocks / read;
        state.counters["scan_new_blocks_per_s"] = blocks / scan_new;
        state.counters["scan_known_blocks_per_s"] = blocks / scan_known;
        state.counters["scan_new_over_read_time"] = scan_new / read;
        state.counters["scan_known_over_read_time"] = scan_known / read;
    }
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_RescanVersusReadingBlocks)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
