#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"

// Loading and saving a wallet of 1,000 addresses, and the Argon2id derivation that each of them
// contains once: the Argon2id share of a save or load is BM_WalletArgon2idFileKey over the other.
namespace {

using namespace brivane;

constexpr uint32_t kAddresses = 1000;

// A file-backed wallet with exactly kAddresses addresses, written to a scratch file.
class WalletFixture {
public:
    WalletFixture()
        : path_(std::filesystem::temp_directory_path() /
                ("brivo-wallet-bench-" + std::to_string(::getpid()) + ".dat")) {
        wallet::Seed seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
        wallet_ = std::make_unique<wallet::HDWallet>(path_.string(), "bench passphrase", 0, seed);
        wallet_->TopUpAddressPool(kAddresses);
        if (!wallet_->Save()) throw std::runtime_error("bench wallet save failed: " + wallet_->last_error);
    }
    WalletFixture(const WalletFixture&) = delete;
    WalletFixture& operator=(const WalletFixture&) = delete;
    ~WalletFixture() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    wallet::HDWallet& wallet() { return *wallet_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::unique_ptr<wallet::HDWallet> wallet_;
};

void BM_WalletSave1000Addresses(benchmark::State& state) {
    WalletFixture fixture;
    for (auto _ : state) {
        if (!fixture.wallet().Save()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_WalletSave1000Addresses)->Unit(benchmark::kMillisecond)->Iterations(5);

// Decryption, parse, re-derivation of every stored address, and the pool top-up.
void BM_WalletLoad1000Addresses(benchmark::State& state) {
    WalletFixture fixture;
    for (auto _ : state) {
        auto loaded = wallet::HDWallet::Load(fixture.path().string(), "bench passphrase");
        if (!loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_WalletLoad1000Addresses)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WalletArgon2idFileKey(benchmark::State& state) {
    const std::vector<uint8_t> salt(wallet::kSaltBytes, 0x5A);
    std::vector<uint8_t> key;
    for (auto _ : state) {
        if (!wallet::DeriveFileKey("bench passphrase", salt.data(), salt.size(), wallet::GetDefaultArgon2Params(),
                                   &key)) {
            state.SkipWithError("argon2id failed");
        }
    }
}
BENCHMARK(BM_WalletArgon2idFileKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
