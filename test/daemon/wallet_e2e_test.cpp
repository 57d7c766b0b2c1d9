// brivod's wallet at start-up and shutdown, through the real program: creation of a missing
// wallet, loading, the rewrite at shutdown, and wallet files that must never be overwritten.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brivod_process.h"
#include "config/current_network.h"
#include "test_support.h"
#include "test_util/files.h"
#include "test_util/regtest_test.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;

// One regtest node at a time on a data directory that outlives it, so that a restart finds the
// wallet the previous run left.
// The test reads the node's wallet itself: addresses are checked against the node's network.
class WalletNodeTest : public RegtestTest {
protected:
    std::filesystem::path data_dir() const { return dir_.path() / "node"; }
    std::filesystem::path wallet_file() const { return data_dir() / "wallet.dat"; }

    // Starts the node and waits until its RPC port answers.
    std::unique_ptr<BrivodProcess> Start(const std::vector<std::string>& extra) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint16_t rpc_port = FreeLoopbackPort();
            std::vector<std::string> arguments = {"--network",  "regtest", "--data-dir",
                                                  data_dir().string(), "--rpc-port", std::to_string(rpc_port),
                                                  "--p2p-port", std::to_string(FreeLoopbackPort())};
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            auto process = std::make_unique<BrivodProcess>(arguments, std::vector<std::string>{}, dir_.path());
            const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
            while (std::chrono::steady_clock::now() < deadline && !process->WaitForExit(0ms)) {
                if (HttpAnswersOn(rpc_port)) return process;
                std::this_thread::sleep_for(20ms);
            }
            if (process->WaitForExit(0ms) && process->err().find("failed to bind RPC port") != std::string::npos)
                continue;
            ADD_FAILURE() << "brivod did not answer: " << process->out() << process->err();
            return process;
        }
        ADD_FAILURE() << "no free RPC port";
        return nullptr;
    }

    // Runs the node once until it answers, then stops it; returns its standard output.
    std::string RunOnce(const std::vector<std::string>& extra) {
        auto process = Start(extra);
        if (!process) return {};
        ExpectStopsOnSigterm(*process);
        return process->out();
    }

    bool TemporaryWalletFileLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
            if (entry.path().filename().string().rfind("wallet.dat.tmp", 0) == 0) return true;
        return false;
    }

    TempDir dir_;
};

TEST_F(WalletNodeTest, FreshNodeCreatesAnOwnerOnlyWallet) {
    const std::string out = RunOnce({});
    EXPECT_NE(out.find("[brivod] creating new wallet at " + wallet_file().string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[brivod] warn: creating wallet with empty passphrase; run encryptwallet to set one\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("wallet disabled"), std::string::npos);
    const std::vector<uint8_t> bytes = ReadFileBytes(wallet_file());
    ASSERT_GE(bytes.size(), 8U);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x54, 0x4C, 0x57, 0x42, 0x07, 0x00, 0x01, 0x00}));
    struct stat st {};
    ASSERT_EQ(::stat(wallet_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    EXPECT_FALSE(TemporaryWalletFileLeft());

    std::string error;
    auto loaded = wallet::HDWallet::Load(wallet_file().string(), "", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->birth_height, 0U);
    // Created with both heights 0, then caught up with the chain at start-up: the genesis block.
    EXPECT_EQ(loaded->last_scan_height, 1U);
    EXPECT_EQ(loaded->addresses.size(), 20U);
}

TEST_F(WalletNodeTest, PassphraseWalletIsReloadedRewrittenAndNeverOverwrittenOnAWrongPassphrase) {
    const std::string first = RunOnce({"--wallet-pass", "pw1"});
    EXPECT_NE(first.find("[brivod] creating new wallet at "), std::string::npos) << first;
    EXPECT_EQ(first.find("empty passphrase"), std::string::npos) << first;
    const std::vector<uint8_t> created = ReadFileBytes(wallet_file());
    auto original = wallet::HDWallet::Load(wallet_file().string(), "pw1");
    ASSERT_NE(original, nullptr);

    // Loaded with pw1 and written again at shutdown: new salt (bytes 8-23) and nonce (40-51).
    const std::string second = RunOnce({"--wallet-pass", "pw1"});
    EXPECT_EQ(second.find("creating new wallet"), std::string::npos) << second;
    EXPECT_EQ(second.find("could not be loaded"), std::string::npos) << second;
    const std::vector<uint8_t> rewritten = ReadFileBytes(wallet_file());
    ASSERT_EQ(rewritten.size(), created.size());
    EXPECT_FALSE(std::equal(created.begin() + 8, created.begin() + 24, rewritten.begin() + 8));
    EXPECT_FALSE(std::equal(created.begin() + 40, created.begin() + 52, rewritten.begin() + 40));
    auto reloaded = wallet::HDWallet::Load(wallet_file().string(), "pw1");
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->seed, original->seed);
    EXPECT_EQ(reloaded->ListAddresses(), original->ListAddresses());
    EXPECT_FALSE(TemporaryWalletFileLeft());

    // A wrong passphrase: the warning with the reason, the node runs on, the file is untouched.
    auto process = Start({"--wallet-pass", "wrong"});
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(process->WaitForText(dir_.path() / "stdout.txt",
                                     "[brivod] warn: wallet file exists but could not be loaded: wallet decryption "
                                     "failed (wrong passphrase or corrupted file)\n",
                                     5s))
        << process->out();
    ExpectStopsOnSigterm(*process);
    EXPECT_EQ(ReadFileBytes(wallet_file()), rewritten);

    // Without a passphrase the warning says so.
    const std::string without = RunOnce({});
    EXPECT_NE(without.find("[brivod] warn: wallet file exists but could not be loaded (passphrase not provided): "
                           "wallet decryption failed (wrong passphrase or corrupted file)\n"),
              std::string::npos)
        << without;
    EXPECT_EQ(ReadFileBytes(wallet_file()), rewritten);
}

TEST_F(WalletNodeTest, DamagedWalletFilesAreReportedAndKept) {
    RunOnce({"--wallet-pass", "pw"});
    const std::vector<uint8_t> good = ReadFileBytes(wallet_file());
    ASSERT_GT(good.size(), 56U);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(55); }, "wallet file truncated"},
        {"trailing data", [](std::vector<uint8_t>& b) { b.push_back(0); }, "wallet file has trailing data"},
        {"flipped ciphertext byte", [](std::vector<uint8_t>& b) { b[60] ^= 1; },
         "wallet decryption failed (wrong passphrase or corrupted file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        WriteFileBytes(wallet_file(), bytes);
        const std::string out = RunOnce({"--wallet-pass", "pw"});
        EXPECT_NE(out.find("[brivod] warn: wallet file exists but could not be loaded: " + c.reason + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("creating new wallet"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(wallet_file()), bytes);
    }
}

}  // namespace
}  // namespace brivane::test
