// What the wallet tells the operator when its files let it down: a scan record the chain does
// not bear out (or that cannot be read) is ignored with one warning and the wallet rescans from
// its file's heights; every failed save, after a payment or a "createwallet" too, is warned
// about; a locked wallet, whose every save fails, says so once until it is unlocked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/script.h"
#include "crypto/address.h"
#include "rpc/amount.h"
#include "rpc/mining_test_util.h"
#include "rpc/wallet_rpc_test_util.h"
#include "test_util/time_scale.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/scan_record.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using Access = rpc::RpcServerTestAccess;

constexpr char kSeedHex[] = "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576777879";
constexpr std::size_t kPaidBlocks = 6;

// The lines of `text` that begin with "[wallet]".
std::vector<std::string> WalletLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, next = 0; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        const std::string line = text.substr(at, next - at);
        if (line.rfind("[wallet]", 0) == 0) lines.push_back(line);
    }
    return lines;
}

class WalletWarningTest : public WalletRpcTest {
protected:
    void Serve(std::unique_ptr<wallet::HDWallet> owned) { held = Install(std::move(owned)); }

    // A wallet file at `path` with the fixed seed: every such wallet has the same addresses.
    static std::unique_ptr<wallet::HDWallet> FileWallet(const std::string& path) {
        return wallet::HDWallet::CreateFromSeedHex(path, "pw", kSeedHex, 0);
    }
    static std::vector<uint8_t> Script(std::size_t address) {
        static const std::unique_ptr<wallet::HDWallet> keys = [] {
            wallet::Seed seed{};
            std::vector<uint8_t> bytes;
            util::HexDecode(kSeedHex, &bytes);
            std::copy(bytes.begin(), bytes.end(), seed.begin());
            return wallet::HDWallet::CreateInMemory(seed, 0);
        }();
        return consensus::MakeP2BHScript(keys->addresses.at(address).destination);
    }
    static std::string ForeignAddress() {
        crypto::Destination destination;
        destination.commitment.bytes.fill(0x77);
        return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
    }

    std::size_t UnspentOwnOutputs() const {
        std::size_t count = 0;
        for (const wallet::WalletUtxo& utxo : held->utxos) count += !utxo.spent && !utxo.watch_only ? 1 : 0;
        return count;
    }

    // Replaces the file at `path` by a directory that is not empty: no save can rename onto it.
    static void BlockSaves(const std::string& path) {
        std::filesystem::remove(path);
        std::filesystem::create_directories(path + "/kept");
    }

    wallet::HDWallet* held = nullptr;
};

// Blocks 1 to 6 each pay the wallet once; the wallet file has scanned block 1 (its heights say
// so). A record beside it that claims a scan which the chain does not bear out, or that cannot
// be read, must not hide any coin: the wallet rescans from its file's height (from the start
// when the record names a block this node does not know), and one line names the record and
// says why.
TEST_F(WalletWarningTest, AScanRecordTheChainDoesNotBearOutIsIgnoredWithOneWarning) {
    ChainFixture fixture;
    for (std::size_t i = 0; i < kPaidBlocks; ++i) fixture.MineBlocks(1, {Script(i)});
    Feed(fixture);
    const auto hash_at = [&fixture](uint32_t height) { return fixture.Blocks()[height].GetHash(); };
    primitives::Hash256 unknown;
    unknown.bytes.fill(0x77);

    enum class Kind { kRecord, kDirectory, kFifo, kTruncated };
    const struct Row {
        const char* name;
        Kind kind;
        uint32_t height;
        primitives::Hash256 hash;
        const char* why;         // in the warning; empty: the record is trusted
        std::size_t found;       // unspent outputs after the catch-up
        std::size_t scanned_from;  // the first block the catch-up scanned
    } rows[] = {
        // Trusted: block 2 counts as scanned, so its coin, which the file lacks, stays unknown.
        {"the record of block 2", Kind::kRecord, 2, hash_at(2), "", kPaidBlocks - 1, 3},
        {"height one too high", Kind::kRecord, 3, hash_at(2), "is at height 2, not 3", kPaidBlocks, 2},
        {"height 30 too high", Kind::kRecord, 32, hash_at(2), "is at height 2, not 32", kPaidBlocks, 2},
        {"height 0xFFFFFFFE", Kind::kRecord, 0xFFFFFFFE, hash_at(2), "is at height 2, not 4294967294", kPaidBlocks,
         2},
        {"height 0xFFFFFFFF", Kind::kRecord, 0xFFFFFFFF, hash_at(2), "height 4294967295 is beyond any scan height",
         kPaidBlocks, 2},
        {"an older block's hash", Kind::kRecord, 5, hash_at(1), "is at height 1, not 5", kPaidBlocks, 2},
        {"a block this node does not know", Kind::kRecord, 2, unknown, "is not known", kPaidBlocks, 0},
        {"a directory", Kind::kDirectory, 0, {}, "not a regular file", kPaidBlocks, 2},
        {"a fifo", Kind::kFifo, 0, {}, "not a regular file", kPaidBlocks, 2},
        {"a truncated record", Kind::kTruncated, 2, hash_at(2), "40 bytes, not 74", kPaidBlocks, 2},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.dir.File("w" + std::to_string(n++) + ".dat");
        const std::string record_path = wallet::ScanRecordPath(path);
        {
            std::unique_ptr<wallet::HDWallet> made = FileWallet(path);
            ASSERT_NE(made, nullptr);
            const primitives::CTransaction& first = fixture.Blocks()[1].vtx[0];
            ASSERT_TRUE(made->ScanOutput(first.GetTxid(), 0, first.vout[0], true));
            made->last_scan_height = 2;
            ASSERT_TRUE(made->Save());
            const wallet::ScanRecord record{wallet::ScanTip{row.height, row.hash}, *made->file_digest};
            switch (row.kind) {
                case Kind::kRecord:
                    ASSERT_TRUE(wallet::WriteScanRecord(record_path, record, nullptr));
                    break;
                case Kind::kDirectory:
                    std::filesystem::create_directories(record_path + "/kept");
                    break;
                case Kind::kFifo:
                    ASSERT_EQ(::mkfifo(record_path.c_str(), 0600), 0);
                    break;
                case Kind::kTruncated: {
                    ASSERT_TRUE(wallet::WriteScanRecord(record_path, record, nullptr));
                    std::filesystem::resize_file(record_path, 40);
                    break;
                }
            }
        }

        testing::internal::CaptureStderr();
        Serve(wallet::HDWallet::Load(path, "pw"));
        ASSERT_NE(held, nullptr);
        server->CatchUpWallet();
        const std::vector<std::string> lines = WalletLines(testing::internal::GetCapturedStderr());

        EXPECT_EQ(UnspentOwnOutputs(), row.found);
        // One history line per block scanned, each paying the wallet once (a load starts empty).
        EXPECT_EQ(held->history.size(), kPaidBlocks + 1 - std::max<std::size_t>(row.scanned_from, 1));
        EXPECT_EQ(held->last_scan_height, std::optional<uint32_t>(kPaidBlocks + 1)) << "never wrapped";
        if (row.why[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("[wallet] warn: ignoring scan record " + record_path + ": ", 0), 0U) << lines[0];
        EXPECT_NE(lines[0].find(row.why), std::string::npos) << lines[0];
    }
}

// A payment whose wallet save fails is still a payment (the pool has it), but not a silent one.
TEST_F(WalletWarningTest, AFailedSaveAfterAPaymentIsWarned) {
    const std::string path = dir.dir.File("wallet.dat");
    std::unique_ptr<wallet::HDWallet> owned = FileWallet(path);
    ASSERT_NE(owned, nullptr);
    ChainFixture fixture;
    fixture.MineBlocks(1, {Script(0)});
    fixture.MineBlocks(100);
    Feed(fixture);
    const primitives::CTransaction& coinbase = fixture.Blocks()[1].vtx[0];
    ASSERT_TRUE(owned->ScanOutput(coinbase.GetTxid(), 0, coinbase.vout[0], true));
    Serve(std::move(owned));
    BlockSaves(path);

    // No change output (so no new address to save first): the estimate for one input at one
    // dov per virtual byte is 2,816 dovs, and 5,000 more go to the fee.
    const primitives::Amount amount = coinbase.vout[0].value - 2'816 - 5'000;
    testing::internal::CaptureStderr();
    const Json paid = Call("sendtoaddress", {{"address", ForeignAddress()}, {"amount", rpc::FormatAmount(amount)},
                                             {"fee_rate", 1}});
    const std::vector<std::string> lines = WalletLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(paid["accepted_to_mempool"], true) << paid.dump();
    EXPECT_EQ(held->utxos.size(), 1U) << "no change output";
    ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("[wallet] warn: failed to save wallet " + path + ": rename failed: ", 0), 0U)
        << lines[0];
}

// "createwallet" saves twice: once as it creates the file, once more for the heights. When the
// second save fails the wallet still exists, and the operator is told.
TEST_F(WalletWarningTest, AFailedSecondSaveOfCreateWalletIsWarned) {
    const std::string path = dir.dir.File("created.dat");
    // The first save puts the file in place; the second one (an Argon2id key derivation later)
    // then finds a directory there.
    std::atomic<bool> blocked{false};
    std::jthread blocker([&](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(60));
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) {
                BlockSaves(path);
                blocked = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    testing::internal::CaptureStderr();
    const Json created = Call("createwallet", {{"wallet_path", path}, {"passphrase", "pw"}});
    const std::vector<std::string> lines = WalletLines(testing::internal::GetCapturedStderr());
    blocker.request_stop();
    blocker.join();
    ASSERT_TRUE(blocked.load());
    EXPECT_EQ(created.value("status", ""), "created") << created.dump();
    ASSERT_NE(Access::Wallet(*server), nullptr);
    ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("[wallet] warn: failed to save wallet " + path + ": rename failed: ", 0), 0U)
        << lines[0];
}

// Every block that pays a locked wallet fails its save the same way: one line per locked
// period, not one per block.
TEST_F(WalletWarningTest, ALockedWalletWarnsOnceUntilItIsUnlocked) {
    const std::string path = dir.dir.File("wallet.dat");
    Serve(FileWallet(path));
    uint32_t height = 0;
    const auto pay = [&] {
        ++height;
        primitives::CBlock paying;
        paying.vtx.push_back(MakeCoinbase(height, {primitives::CTxOut{100'000, Script(height)}}));
        server->ScanBlockIntoWallet(paying, true);
    };
    const std::string locked_line = "[wallet] warn: failed to save wallet " + path + ": wallet is locked";

    testing::internal::CaptureStderr();
    held->Lock();
    pay();
    pay();
    pay();
    EXPECT_EQ(WalletLines(testing::internal::GetCapturedStderr()), std::vector<std::string>{locked_line});

    testing::internal::CaptureStderr();
    Call("walletpassphrase", {{"passphrase", "pw"}});
    pay();  // saved
    held->Lock();
    pay();
    pay();
    EXPECT_EQ(WalletLines(testing::internal::GetCapturedStderr()), std::vector<std::string>{locked_line})
        << "unlocking starts a new locked period";
    EXPECT_EQ(held->utxos.size(), 6U) << "the outputs stay in memory";
}

}  // namespace
}  // namespace brivane::test
