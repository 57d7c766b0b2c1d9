#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_wipe.h"
#include "cli/secret_input.h"
#include "cli_process.h"
#include "daemon/test_support.h"
#include "stub_rpc_server.h"

namespace brivane::test {
namespace {

using nlohmann::json;

TEST(SecretInputTest, ReadStdinLineTakesOneLine) {
    std::istringstream lines("first\r\nsecond");
    EXPECT_EQ(cli::ReadStdinLine("x", lines), "first");
    EXPECT_EQ(cli::ReadStdinLine("x", lines), "second");
    try {
        (void)cli::ReadStdinLine("mnemonic", lines);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to read mnemonic from stdin");
    }
    std::istringstream empty_line("\n");
    EXPECT_EQ(cli::ReadStdinLine("x", empty_line), "");
}

TEST(SecretInputTest, FileSourceTakesTheFirstLineOnly) {
    const TempDir dir;
    const std::string path = (dir.path() / "pass").string();
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"secret\r\nnext\n", "secret"},
        {"no newline", "no newline"},
        {"a b\tc\n", "a b\tc"},
        {"", std::nullopt},  // empty: refused as empty when required
    };
    for (const auto& [content, expected] : cases) {
        WriteFileText(path, content);
        const std::vector<std::string> args = {"walletpassphrase", "--passphrase-file=" + path};
        if (expected) {
            EXPECT_EQ(cli::ResolveSecretInput(args, cli::kWalletPassphrase, true, true), expected);
        } else {
            EXPECT_EQ(cli::ResolveSecretInput(args, cli::kWalletPassphrase, false, false), std::optional<std::string>(""));
            EXPECT_THROW(cli::ResolveSecretInput(args, cli::kWalletPassphrase, true, true), std::runtime_error);
        }
    }
    // Not given and not required: nothing, and nothing is read.
    EXPECT_EQ(cli::ResolveSecretInput({"loadwallet"}, cli::kWalletPassphrase, false, false), std::nullopt);
}

TEST(SecretInputTest, WipeJsonStringsReachesNestedValues) {
    json value = {{"passphrase", std::string(40, 's')},
                  {"list", {"a-long-secret-word-list-item-000000", 7, {{"inner", "text"}}}},
                  {"flag", true}};
    util::WipeJsonStrings(value);
    EXPECT_EQ(value, json::parse(R"({"flag":true,"list":["",7,{"inner":""}],"passphrase":""})"));
}

// ---- the real program ----

class CliSecretTest : public ::testing::Test {
protected:
    std::vector<std::string> Words(std::vector<std::string> words) const {
        std::vector<std::string> all = {"--network", "regtest", "--data-dir", dir_.path().string(), "--rpc-port",
                                        std::to_string(server_.port())};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    TempDir dir_;
    StubRpcServer server_;
};

TEST_F(CliSecretTest, PassphraseIsSentButNeverPrinted) {
    server_.SetReply(HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":null})"));
    CliRun run;
    run.words = Words({"walletpassphrase", "--passphrase-stdin"});
    run.stdin_text = "correct horse battery staple\n";
    const CliResult result = RunCli(run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "null\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(server_.OnlyRequest().Json().at("params").at("passphrase"), "correct horse battery staple");
}

TEST_F(CliSecretTest, InlineSecretWarnsOnStandardError) {
    const CliResult result = RunCli(Words({"walletpassphrase", "--passphrase=inline-secret"}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err,
              "warning: --passphrase=... exposes secrets via process listings/shell history; prefer "
              "--passphrase-stdin or --passphrase-file=<path>\n");
    EXPECT_EQ(result.out.find("inline-secret"), std::string::npos);
}

// A pseudo-terminal whose slave end becomes the program's standard input.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) {
            throw std::runtime_error("cannot open the pseudo-terminal slave");
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal() {
        ::close(slave_);
        ::close(master_);
    }
    int slave() const { return slave_; }
    bool Echo() const {
        termios attributes{};
        return ::tcgetattr(slave_, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
    }
    // Waits until the program has switched echo off (its input is read only after that).
    bool WaitForEchoOff() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Echo()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void Type(const std::string& text) const {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(CliSecretTest, HiddenPromptRestoresEchoOnEveryPath) {
    struct Case {
        std::string typed;
        int exit_code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"typed secret\n", 0, "Enter wallet passphrase: \n"},
        {"\n", 1, "Enter wallet passphrase: \nbrivo-cli: wallet passphrase must not be empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const PseudoTerminal terminal;
        ASSERT_TRUE(terminal.Echo());
        CliRun run;
        run.words = Words({"encryptwallet"});
        run.stdin_fd = terminal.slave();
        CliProcess process(run);
        ASSERT_TRUE(terminal.WaitForEchoOff());
        terminal.Type(c.typed);
        const CliResult result = process.Wait();
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(terminal.Echo());
    }
    EXPECT_EQ(server_.OnlyRequest().Json().at("params").at("passphrase"), "typed secret");
}

}  // namespace
}  // namespace brivane::test
