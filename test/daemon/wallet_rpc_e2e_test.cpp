// The wallet methods through brivo-cli against a real regtest brivod: creating a wallet at a
// chosen path (never over an existing one), balances, a watched address found by its rescan,
// re-encryption, locking and unlocking, and an owner-only backup.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "cli/cli_process.h"
#include "config/current_network.h"
#include "crypto/address.h"
#include "daemon/e2e_util.h"
#include "test_support.h"
#include "test_util/files.h"
#include "test_util/regtest_test.h"

namespace brivane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WalletRpcEndToEnd : public RegtestTest {
protected:
    // One brivo-cli run against `node`, with `stdin_text` on its standard input when given.
    static CliResult Cli(RpcNode& node, const std::vector<std::string>& command,
                         std::optional<std::string> stdin_text = std::nullopt) {
        CliRun run;
        run.words = {"--network", "regtest", "--data-dir", node.data_dir().string(), "--rpc-port",
                     std::to_string(node.rpc_port())};
        run.words.insert(run.words.end(), command.begin(), command.end());
        run.stdin_text = std::move(stdin_text);
        run.timeout = kRpcReplyLimit;  // a rescan or an Argon2id save takes its time
        return RunCli(run);
    }

    // The printed result of a command that must succeed.
    static json Result(RpcNode& node, const std::vector<std::string>& command,
                       std::optional<std::string> stdin_text = std::nullopt) {
        const CliResult run = Cli(node, command, std::move(stdin_text));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "") << command.front();
        return json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    }

    // The error line of a command the node refused (brivo-cli exits 1).
    static std::string ErrorLine(RpcNode& node, const std::vector<std::string>& command,
                                 std::optional<std::string> stdin_text = std::nullopt) {
        const CliResult run = Cli(node, command, std::move(stdin_text));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        return run.err;
    }

    static std::string Refusal(const std::string& message) {
        return "error: " + json({{"code", -32603}, {"message", message}}).dump() + "\n";
    }
};

TEST_F(WalletRpcEndToEnd, CreateLockUnlockBackupAndWatch) {
    RpcNode node({"--allow-generate"});
    const std::filesystem::path wallet_file = node.dir() / "w" / "a" / "wallet.dat";
    const std::string create = "--wallet-path=" + wallet_file.string();

    const json created = Result(node, {"createwallet", create, "--passphrase-stdin"}, "pw1\n");
    EXPECT_EQ(created["wallet_name"], "a");
    EXPECT_EQ(created["status"], "created");
    const std::vector<uint8_t> file_bytes = ReadFileBytes(wallet_file);
    ASSERT_FALSE(file_bytes.empty());
    EXPECT_EQ(ErrorLine(node, {"createwallet", create, "--passphrase-stdin"}, "pw2\n"),
              Refusal("failed to create wallet: wallet file already exists"));
    EXPECT_EQ(ReadFileBytes(wallet_file), file_bytes);

    // Two blocks pay two wallet addresses (a key's balance is its one largest output), one a
    // stranger's address that the wallet then watches.
    crypto::Destination stranger;
    stranger.commitment.data()[0] = 0x5A;
    const std::string watched = crypto::EncodeAddress(stranger, config::CurrentNetworkConfig().hrp);
    Result(node, {"generatetoaddress", "1", watched});
    for (int i = 0; i < 2; ++i) {
        const std::string own = Result(node, {"getnewaddress"})["address"].get<std::string>();
        Result(node, {"generatetoaddress", "1", own});
    }
    EXPECT_EQ(Result(node, {"getwalletinfo"}),
              json({{"balance", "100.00000000"},
                    {"locked", false},
                    {"pending", "0.00000000"},
                    {"total", "100.00000000"},
                    {"wallet_default_policy", "DIL"},
                    {"watch_only_balance", "0.00000000"}}));
    EXPECT_EQ(Result(node, {"importaddress", watched}),
              json({{"added", true}, {"address", watched}, {"rescan", true}}));
    const json after_rescan = Result(node, {"getwalletinfo"});
    EXPECT_EQ(after_rescan["watch_only_balance"], "50.00000000");
    EXPECT_EQ(after_rescan["total"], "150.00000000");

    EXPECT_EQ(Result(node, {"encryptwallet", "--passphrase-stdin"}, "pw2\n"),
              json({{"locked", true}, {"status", "encrypted"}}));
    EXPECT_EQ(Result(node, {"getwalletinfo"})["locked"], true);
    EXPECT_EQ(ErrorLine(node, {"walletpassphrase", "--passphrase-stdin"}, "pw1\n"), Refusal("invalid passphrase"));
    EXPECT_EQ(Result(node, {"walletpassphrase", "--passphrase-stdin"}, "pw2\n"),
              json({{"locked", false}, {"status", "unlocked"}}));
    EXPECT_EQ(Result(node, {"walletlock"}), json({{"locked", true}, {"status", "locked"}}));
    EXPECT_EQ(Result(node, {"getwalletinfo"})["locked"], true);

    // The backup goes into directories that do not exist yet, owner-only, byte for byte.
    const std::filesystem::path backup = node.dir() / "backups" / "new" / "copy.dat";
    EXPECT_EQ(Result(node, {"backupwallet", "--destination=" + backup.string()}),
              json({{"destination", backup.string()}, {"status", "ok"}}));
    EXPECT_EQ(ReadFileBytes(backup), ReadFileBytes(wallet_file));
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);

    ExpectStopsOnSigterm(node.process());
}

}  // namespace
}  // namespace brivane::test
