// End-to-end tests of the brivod program: usage text, refused start-ups and an orderly run on
// regtest ended by a signal.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "util/hex.h"
#include "test_support.h"
#include "text_shape.h"

namespace brivane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Standard error without the socket layer's lines about failed dials: a regtest node dials its
// built-in seed, on whose port nothing listens in these tests.
std::string WithoutDialFailures(const std::string& err) {
    // Taking lines apart with getline drops each newline and the loop puts one back, so a last
    // line without a newline comes back with one. Searching with rfind from position 0 tests for a
    // prefix: a line that has the same words further on is kept.
    std::istringstream lines(err);
    std::string kept;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[socket] connect(", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

// The help test compares this with the whole of standard output, so a change of even one space in
// the program's help has to be made here as well. Adjacent literals are joined with nothing
// between them: an entry spread over two literals, such as the persist interval, is still one
// printed line.
const char* const kUsage =
    "brivod options:\n"
    "  --network <net>            mainnet, testnet, regtest, signet (default: mainnet)\n"
    "  --data-dir <path>          Base data directory (default: data/<network>)\n"
    "  --wallet <path>            Wallet file path (default: <data>/wallet.dat)\n"
    "  --wallet-pass <passphrase> Wallet passphrase (insecure on shared shells)\n"
    "  --wallet-pass-env <name>   Environment variable with the wallet passphrase\n"
    "  --disable-wallet           Disable wallet loading and wallet RPCs\n"
    "  --no-wallet-autoload       Do not auto-load/create a wallet at startup (wallet RPC remains enabled)\n"
    "  --rpc-bind <addr>          RPC bind address (default: 127.0.0.1)\n"
    "  --rpc-port <port>          RPC port (default: network-specific)\n"
    "  --rpc-user <name>          RPC basic auth user\n"
    "  --rpc-pass <secret>        RPC basic auth password (use env or prompt if possible)\n"
    "  --rpc-pass-env <name>      Env var containing the RPC password\n"
    "  --rpc-allow-ip <addr>      Allow specific client IP (repeatable). Default: loopback only\n"
    "  --unsafe-allow-remote      Permit non-loopback RPC binds (requires auth + allowlist)\n"
    "  --rpc-require-auth         Require HTTP basic auth for RPC (default: on)\n"
    "  --rpc-read-only           Restrict RPC to non-mutating, read-only methods\n"
    "  --rpc-gbt-rate <n>         Max getblocktemplate RPCs per second (0=unlimited, default: 5)\n"
    "  --rpc-submit-rate <n>      Max submitblock RPCs per second (0=unlimited, default: 10)\n"
    "  --p2p-port <port>          P2P listen port override\n"
    "  --mining-address <brv1...> Default reward address for getblocktemplate\n"
    "  --connect-peer <host:port> Manually connect to a specific peer (repeatable)\n"
    "  --mempool-limit-mb <mb>    Target mempool size limit in MB (default: 300)\n"
    "  --mempool-expiry-seconds <sec> Evict mempool txs older than <sec> (0=disable, default: 1209600)\n"
    "  --mempool-rebroadcast-seconds <sec> Re-announce mempool txids every <sec> (0=disable, default: 1800)\n"
    "  --mempool-persist          Persist mempool to disk (default: on)\n"
    "  --no-mempool-persist       Disable mempool persistence\n"
    "  --mempool-persist-path <path> Override persistence path (default: <data>/mempool.json)\n"
    "  --mempool-persist-interval-seconds <sec> Flush persisted mempool every <sec> when dirty (0=disable, "
    "default: 60)\n"
    "  --fee-estimator-decay <r>  Rolling fee estimator decay rate (0<r<1, default: 0.95)\n"
    "  --fee-estimator-samples <n> Max confirmation samples to keep (default: 512)\n"
    "  --allow-generate           Enable generate/generatetoaddress RPCs\n"
    "  --enable-upnp              Attempt to map the P2P port via UPnP (optional)\n"
    "  --seed-node                Treat this node as a public bootstrap seed (bind 0.0.0.0, prefer addr relay)\n"
    "  --require-encryption       Require Kyber/AEAD transport (reject plaintext peers)\n"
    "  --require-authenticated-transport  Require identity-authenticated encrypted transport (mainnet "
    "default)\n"
    "  --no-require-authenticated-transport  Allow unauthenticated encrypted transport (NOT SAFE for "
    "mainnet)\n"
    "  --allow-private-peers      Permit peers discovered via private/reserved IPs from DNS seeds\n"
    "  --debug-log <path>         Append structured logs to the given file\n"
    "  --log-level <lvl>          Log level: debug, info, warn, error (default: debug)\n"
    "  --log-max-size-mb <mb>     Rotate debug log after approximately <mb> megabytes (0=disable)\n"
    "  --log-max-files <n>        Number of rotated debug log files to keep (default: 0)\n"
    "  --conf <path>              Load options from brivane.conf (default: ./brivane.conf)\n"
    "  --no-conf                  Disable config file loading\n";

// GoogleTest builds a new fixture object for each test, so a test does not share its directory
// member or ports with another test. Nodes started inside one test do share them, which is what
// makes a second StartNode a restart on the same data, and why the first node has to be stopped
// before it.
class BrivodTest : public ::testing::Test {
protected:
    // The log is placed beside the data directory, not in it, so tests can prepare or inspect the
    // node's data without the log file among it.
    BrivodTest() : data_dir_(dir_.path() / "node"), log_path_(dir_.path() / "logs" / "debug.log") {}

    // Regtest in the scratch directory, on ports nothing else in this test run uses.
    std::vector<std::string> BaseArguments() const {
        // Leaves the debug log out, since several refused start-ups expect an exact standard error
        // and need no log; StartNode adds the option for nodes that are meant to run.
        return {"--network", "regtest",   "--data-dir",  data_dir_.string(),
                "--rpc-port", std::to_string(rpc_port_), "--p2p-port", std::to_string(p2p_port_)};
    }

    // Extra arguments go last on purpose. A bare "--network" or "--conf" is then the final word of
    // the command line, with nothing after it that could be taken as its value. With "--rpc-port
    // abc" the command line holds the option twice, a good value first, and the later one must
    // still be refused.
    std::vector<std::string> With(std::vector<std::string> extra) const {
        auto arguments = BaseArguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // Runs to completion (a start-up that must end by itself).
    std::unique_ptr<BrivodProcess> RunToExit(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& env = {}) {
        // The child runs in the scratch directory, where StopWith looks for its stdout.txt.
        auto process = std::make_unique<BrivodProcess>(arguments, env, dir_.path());
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a pointer. A caller therefore gets the process back even when it
        // has not ended in time.
        EXPECT_TRUE(process->WaitForExit(kStartLimit)) << "brivod did not exit";
        return process;
    }

    // Starts a node with the debug log on and waits until it is past its signal set-up.
    std::unique_ptr<BrivodProcess> StartNode(std::vector<std::string> extra = {},
                                             const std::vector<std::string>& env = {}) {
        extra.push_back("--debug-log");
        extra.push_back(log_path_.string());
        // A restart appends to the same log: only this run's start line counts.
        std::error_code ignored;
        // The size has to be taken before the process is created. Taken afterwards, it could
        // already include the new start line, and the wait below would search behind it until the
        // limit runs out. On a first start there is no file yet and the search begins at 0.
        const auto log_size = fs::exists(log_path_) ? fs::file_size(log_path_, ignored) : 0;
        auto process = std::make_unique<BrivodProcess>(With(extra), env, dir_.path());
        // Reaching this line does not mean that start-up is over: the wallet and the listeners may
        // still be to come. StopWith waits for the later console line before it sends its signal.
        EXPECT_TRUE(process->WaitForText(log_path_, "] [DEBUG] brivod starting on network=", kStartLimit,
                                         static_cast<std::size_t>(log_size)))
            << process->err();
        return process;
    }

    // Signals a running node and expects an orderly exit within kStopLimit (the shutdown saves
    // the wallet, one Argon2id derivation, which alone can take seconds on a busy machine).
    void StopWith(BrivodProcess& process, int signal_number) {
        // Let start-up (which creates or loads the wallet) finish and the main loop begin sleeping.
        EXPECT_TRUE(process.WaitForText(dir_.path() / "stdout.txt", ") listening on ", kStartLimit));
        std::this_thread::sleep_for(300ms);
        // A wait of zero is only a poll. Without it, a node that had ended by itself with code 0
        // would pass the checks below although the signal had no part in it. A failed ASSERT
        // leaves this function alone, and the calling test goes on with its next statement.
        ASSERT_FALSE(process.WaitForExit(0ms)) << "ended early: " << process.err();
        process.Signal(signal_number);
        ASSERT_TRUE(process.WaitForExit(kStopLimit)) << "still running long after the signal";
        // Checked apart from the exit code, so that a node killed by the signal is told from one
        // that handled it and returned 0.
        EXPECT_TRUE(process.exited_normally());
        EXPECT_EQ(process.exit_code(), 0) << process.err();
    }

    // Members are initialised in the order of their declaration, and both paths are built from
    // dir_.path(), so dir_ has to stay first.
    TempDir dir_;
    fs::path data_dir_;
    fs::path log_path_;
    // Chosen once for each fixture object, so a restart within a test gets the same ports, and the
    // expected log line can be built from the same two numbers.
    uint16_t rpc_port_ = FreeLoopbackPort();
    uint16_t p2p_port_ = FreeLoopbackPort();
};

TEST_F(BrivodTest, HelpPrintsTheUsageTextAndExitsZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"--bogus", "--rpc-port", "not-a-port", "--help", "--conf"},
    };
    for (const auto& arguments : cases) {
        // The environment value and the words around --help in the last case are ones that other
        // start-ups are refused for. Help has to win over all of them, whether they come before or
        // after it, and leave standard error empty.
        auto process = RunToExit(arguments, {"BRV_RPC_PORT=70000"});
        EXPECT_EQ(process->exit_code(), 0);
        EXPECT_EQ(process->out(), kUsage);
        EXPECT_EQ(process->err(), "");
    }
}

TEST_F(BrivodTest, RefusedStartUpsPrintTheirFatalLineAndExitOne) {
    // A plain file given as the data directory: no rpc.cookie can be created below it, which leads
    // to the last case of the table.
    const fs::path blocker = dir_.path() / "plain-file";
    WriteFileText(blocker, "x");
    const fs::path conf = dir_.path() / "bad.conf";
    WriteFileText(conf, "# node settings\nrpcport abc\n");
    // The expected text is what follows the common "[brivod] fatal: " prefix. A bare "stoi" is the
    // text of the exception that std::stoi throws in libstdc++ when it finds no digits; another
    // standard library may word it differently. For "--disable-wallet=1" the message names just
    // the 1, the part after the equals sign.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string expected;
    } cases[] = {
        {With({"--bogus"}), {}, "unknown option: --bogus"},
        {With({"--network"}), {}, "missing value for argument"},
        {With({"--rpc-port", "abc"}), {}, "stoi"},
        {With({"--rpc-port", "70000"}), {}, "port out of range: 70000 (expected 0-65535)"},
        {With({"--disable-wallet=1"}), {}, "unknown option: 1"},
        {With({"--conf"}), {}, "missing value for argument"},
        {With({"--conf", conf.string()}), {}, conf.string() + ":2: stoi"},
        {BaseArguments(), {"BRV_RPC_PORT=70000"}, "invalid BRV_RPC_PORT (out of range)"},
        {BaseArguments(), {"BRV_SEED_NODE=maybe"}, "invalid boolean value: maybe"},
        {With({"--debug-log", dir_.path().string()}), {}, "failed to open debug log: " + dir_.path().string()},
        {With({"--rpc-bind", "0.0.0.0"}), {},
         "refusing to bind RPC to non-loopback address without --unsafe-allow-remote"},
        {With({"--rpc-bind", "127.0.0.1.example.com"}), {},
         "refusing to bind RPC to non-loopback address without --unsafe-allow-remote"},
        {With({"--rpc-bind", "0.0.0.0", "--unsafe-allow-remote"}), {},
         "non-loopback RPC requires at least one --rpc-allow-ip entry"},
        {With({"--unsafe-allow-remote"}), {}, "non-loopback RPC requires at least one --rpc-allow-ip entry"},
        {With({"--rpc-user", "alice"}), {}, "--rpc-user and --rpc-pass must be set together"},
        {With({"--rpc-pass", "secret"}), {}, "--rpc-user and --rpc-pass must be set together"},
        {With({"--rpc-bind", "0.0.0.0", "--unsafe-allow-remote", "--rpc-allow-ip", "10.0.0.1"}),
         {"BRV_RPC_REQUIRE_AUTH=0"},
         "refusing to bind RPC to 0.0.0.0 without authentication"},
        {With({"--data-dir", blocker.string()}), {},
         "unable to write RPC cookie at " + (blocker / "rpc.cookie").string()},
    };
    for (const auto& c : cases) {
        auto process = RunToExit(c.arguments, c.env);
        EXPECT_EQ(process->exit_code(), 1) << c.expected;
        // The whole of standard error is compared, so a start-up that prints a warning before its
        // fatal line, or a second line after it, fails the case too.
        EXPECT_EQ(process->err(), "[brivod] fatal: " + c.expected + "\n");
    }
}

TEST_F(BrivodTest, RegtestNodeWritesItsCookieAndStopsOnSigterm) {
    auto process = StartNode();
    // StartNode has already waited for the log line that comes after the signal set-up, so the
    // default action, which would end the process, is no longer in place. If the node did end
    // here, the poll in StopWith would report it.
    process->Signal(SIGPIPE);  // a broken pipe never ends the node
    StopWith(*process, SIGTERM);

    const fs::path cookie = data_dir_ / "rpc.cookie";
    const std::string out = process->out();
    EXPECT_NE(out.find("[brivod] info: resetting peers cache after protocol/protocol-id change (0 -> 5)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[brivod] RPC auth cookie: " + cookie.string() + "\n"), std::string::npos) << out;
    EXPECT_EQ(WithoutDialFailures(process->err()), "");

    const std::string first_cookie = ReadFileText(cookie);
    EXPECT_TRUE(MatchesShape(first_cookie, CookieShape())) << first_cookie;
    struct stat st {};
    ASSERT_EQ(::stat(cookie.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be exactly
    // 0600: the owner may read and write the cookie, which holds the RPC password, and group and
    // others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFileText(data_dir_ / "peers.version"), "5\n");

    // The address book was saved at shutdown with the network's built-in seeds as permanent
    // entries on the network's own port (not the --p2p-port override).
    const auto& regtest = config::NetworkConfigFor(config::NetworkId::regtest);
    // Read after StopWith because the address book is saved during shutdown. Text that is not
    // valid JSON makes parse throw, which GoogleTest reports as a failure of this test.
    const auto peers = nlohmann::json::parse(ReadFileText(data_dir_ / "peers.json"));
    for (const auto& seed : regtest.static_seeds) {
        bool found = false;
        for (const auto& entry : peers) {
            if (entry["host"] == seed) {
                found = true;
                EXPECT_EQ(entry["port"], regtest.p2p_port);
                EXPECT_EQ(entry["permanent"], true);
            }
        }
        EXPECT_TRUE(found) << seed;
    }

    const std::string log = ReadFileText(log_path_);
    const std::vector<std::string> in_order = {
        "---- brivod debug log started ",
        "] [DEBUG] Debug log enabled at " + log_path_.string() + "\n",
        "] [DEBUG] brivod starting on network=regtest, data_dir=" + data_dir_.string() +
            ", wallet=" + (data_dir_ / "wallet.dat").string() + ", rpc=127.0.0.1:" + std::to_string(rpc_port_) +
            ", p2p_port=" + std::to_string(p2p_port_) + "\n",
        "] [DEBUG] RPC auth cookie written to " + cookie.string() + "\n",
        "] [DEBUG] Shutdown: stopping services\n",
        "] [DEBUG] Shutdown: completed\n",
    };
    // Each search starts behind the previous match, so a text that occurs only earlier in the log
    // counts as missing. The ASSERT is needed for the next step as well: npos plus a length would
    // wrap round to a small offset and hide the wrong order.
    std::size_t position = 0;
    for (const auto& text : in_order) {
        const auto found = log.find(text, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        position = found + text.size();
    }

    // A second start keeps the cache, generates a new password and also stops on SIGINT.
    auto second = StartNode();
    // The first run left version 5 in peers.version, so this one has no reason to reset the cache.
    // The cookie is different because the password is made anew at each start, not read back from
    // the file.
    StopWith(*second, SIGINT);
    EXPECT_EQ(second->out().find("resetting peers cache"), std::string::npos);
    const std::string second_cookie = ReadFileText(cookie);
    EXPECT_TRUE(MatchesShape(second_cookie, CookieShape()));
    EXPECT_NE(second_cookie, first_cookie);
}

TEST_F(BrivodTest, FreshDirectoryGetsGenesisAndSnapshotsThatARestartReloads) {
    auto first = StartNode();
    StopWith(*first, SIGTERM);

    // blocks.dat holds exactly the regtest genesis record; the four snapshot files exist.
    const fs::path blocks = data_dir_ / "blocks.dat";
    ASSERT_TRUE(fs::exists(blocks)) << first->err();
    // Kept for the restart below: an equal size then shows that genesis was not written a second
    // time.
    const auto blocks_size = fs::file_size(blocks);
    EXPECT_GT(blocks_size, 80u);
    for (const char* name : {"utxo.dat", "utxo.dat.meta", "utxo.dat.pubkeys", "utxo.dat.pubkeys.meta"}) {
        EXPECT_TRUE(fs::exists(data_dir_ / name)) << name;
    }
    const std::string meta = ReadFileText(data_dir_ / "utxo.dat.meta");
    const auto& genesis = consensus::GetChainParameters(config::NetworkId::regtest);
    // Genesis is the only block of this chain, so the snapshot's meta file has to name its hash.
    // The search is for the hex text anywhere in the file and does not depend on the rest of its
    // layout.
    EXPECT_NE(meta.find(util::HexEncode(genesis.genesis_hash)), std::string::npos) << meta;

    // A restart takes the stored chain as it is: nothing is appended, the chain comes up again.
    auto second = StartNode();
    StopWith(*second, SIGINT);
    EXPECT_EQ(fs::file_size(blocks), blocks_size);
    EXPECT_EQ(WithoutDialFailures(second->err()), "");
    const std::string log = ReadFileText(log_path_);
    std::size_t initialized = 0;
    // The log is appended to across restarts, so it holds the lines of both runs, and the expected
    // count of 2 is one successful initialisation for each start. Counting from the size noted by
    // StartNode would give 1.
    for (auto at = log.find("] [DEBUG] Chain state initialized successfully\n"); at != std::string::npos;
         at = log.find("] [DEBUG] Chain state initialized successfully\n", at + 1)) {
        ++initialized;
    }
    EXPECT_EQ(initialized, 2u) << log;
}

TEST_F(BrivodTest, UnreadableBlockStoreIsAFailedStartUp) {
    fs::create_directories(data_dir_);
    // The directory and the file are made before the node starts, so it finds a block store that
    // it cannot read instead of an empty directory in which it would create a new one.
    WriteFileText(data_dir_ / "blocks.dat", "not a block store");
    auto process = RunToExit(With({}));
    EXPECT_EQ(process->exit_code(), 1);
    // Only the start of the message is fixed here. The reason after the colon comes from the chain
    // code and may change without breaking this test.
    EXPECT_NE(process->err().find("[brivod] fatal: chain init failed: "), std::string::npos) << process->err();
}

TEST_F(BrivodTest, ConfiguredOrDisabledAuthenticationWritesNoCookie) {
    {
        auto process = StartNode({"--rpc-user", "alice", "--rpc-pass", "correct horse"});
        StopWith(*process, SIGTERM);
        EXPECT_EQ(process->out().find("RPC auth cookie"), std::string::npos);
        // The password goes in as a single argument, space included, and is searched for as one
        // piece. The log is read after the shutdown, so lines written while stopping are covered
        // too.
        EXPECT_EQ(ReadFileText(log_path_).find("correct horse"), std::string::npos);
    }
    {
        auto process = StartNode({}, {"BRV_RPC_REQUIRE_AUTH=0"});
        StopWith(*process, SIGTERM);
    }
    // Both runs above used the same data directory, so a cookie left by either of them makes this
    // check fail.
    EXPECT_FALSE(fs::exists(data_dir_ / "rpc.cookie"));
}

TEST_F(BrivodTest, SeedsFileEntriesJoinTheAddressBookAndBadOnesOnlyWarn) {
    fs::create_directories(data_dir_);
    // Loopback hosts only: the node dials its seeds at start-up, and tests never reach beyond this
    // machine. Nothing listens on the regtest port there, so each dial is refused at once.
    WriteFileText(data_dir_ / "seeds.json", R"({"static_seeds": ["127.0.0.9", 3, "localhost"]})");
    auto process = StartNode();
    StopWith(*process, SIGTERM);
    const auto& regtest = config::NetworkConfigFor(config::NetworkId::regtest);
    const auto peers = nlohmann::json::parse(ReadFileText(data_dir_ / "peers.json"));
    for (const std::string host : {"127.0.0.9", "localhost"}) {
        bool found = false;
        for (const auto& entry : peers) {
            if (entry["host"] == host) {
                // The seeds file gives hosts without ports, so the network's own port is expected,
                // not the --p2p-port value given to this node. The number 3 between the two names
                // is no host, and must not keep the one after it from being added.
                found = entry["port"] == regtest.p2p_port && entry["permanent"] == true;
            }
        }
        EXPECT_TRUE(found) << host;
    }

    WriteFileText(data_dir_ / "seeds.json", "[\"unterminated");
    auto second = StartNode();
    StopWith(*second, SIGTERM);
    // A result of 0 means that the warning is the very first text on standard error. Lines about
    // failed dials may follow it, which is why the whole text is not compared. StopWith has
    // already shown that the node ran on and ended with code 0.
    EXPECT_EQ(second->err().rfind("[brivod] warn: failed to load seeds.json: ", 0), 0u) << second->err();
}

TEST_F(BrivodTest, StaleCacheVersionDiscardsPeersJson) {
    fs::create_directories(data_dir_);
    WriteFileText(data_dir_ / "peers.version", "4\n");
    // The entry is well formed and marked permanent, so its loss can be put down to the version, 4
    // where the program expects 5, and not to damaged content.
    WriteFileText(data_dir_ / "peers.json",
                  R"([{"host":"127.0.0.10","port":1234,"attempts":0,"last_attempt":0,"last_success":0,)"
                  R"("permanent":true}])");
    auto process = StartNode();
    StopWith(*process, SIGTERM);
    EXPECT_NE(process->out().find("[brivod] info: resetting peers cache after protocol/protocol-id change (4 -> 5)\n"),
              std::string::npos);
    // Checked after the shutdown, which writes peers.json again: the old host must be gone from
    // memory as well as from the file, or the save would bring it back.
    EXPECT_EQ(ReadFileText(data_dir_ / "peers.json").find("127.0.0.10"), std::string::npos);
    EXPECT_EQ(ReadFileText(data_dir_ / "peers.version"), "5\n");
}

TEST_F(BrivodTest, WalletPassphraseNeverReachesTheConsoleOrLog) {
    auto process = StartNode({"--wallet-pass", "hunter2-passphrase"});
    StopWith(*process, SIGTERM);
    // All three texts are taken after the node has ended, so the output of creating the wallet at
    // start-up and of saving it at shutdown is searched as well.
    for (const std::string& text : {process->out(), process->err(), ReadFileText(log_path_)}) {
        EXPECT_EQ(text.find("hunter2-passphrase"), std::string::npos);
    }
}

// A second node beside the fixture's: its own working directory (console files), data
// directory, debug log and kernel-chosen RPC port.
struct OtherNode {
    // The other paths derive from cwd, which therefore has to stay the first member declared. Only
    // cwd is created here, because the child is started in it; the data directory is left to the
    // node.
    explicit OtherNode(const fs::path& root)
        : cwd(root / "other"), data_dir(cwd / "node"), log_path(cwd / "debug.log") {
        fs::create_directories(cwd);
    }

    // Returns at once, without the wait that StartNode does, so the caller has to wait for the
    // line it needs. The P2P port is a parameter because one test passes a free port and another
    // passes one that is already taken.
    std::unique_ptr<BrivodProcess> Start(uint16_t p2p_port, std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"--network",  "regtest", "--data-dir", data_dir.string(),
                                              "--rpc-port", std::to_string(rpc_port), "--p2p-port",
                                              std::to_string(p2p_port), "--debug-log", log_path.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<BrivodProcess>(arguments, std::vector<std::string>{}, cwd);
    }

    fs::path cwd;
    fs::path data_dir;
    fs::path log_path;
    uint16_t rpc_port = FreeLoopbackPort();
};

// Whether the kernel holds an established TCP connection on IPv4 loopback whose local end is
// `port` (an accepted connection of a listener on that port).
bool HasEstablishedConnectionOn(uint16_t port) {
    std::istringstream table(ReadFileText("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The table gives the local end as address and port in hexadecimal, and the state as a
        // code in which 01 is established. Port 19000 appears as ":4A38", which stoul with base 16
        // turns back into 19000. A listening socket has state 0A and does not match, and the
        // dialer's own socket has the port at its remote end.
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon != std::string::npos && state == "01" &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

TEST_F(BrivodTest, TwoRegtestNodesConnectThroughConnectPeerAndStopInOrder) {
    auto listener = StartNode();
    // The dialer is started only after this line has appeared, so that its connection attempt does
    // not run ahead of the listener's start-up.
    ASSERT_TRUE(listener->WaitForText(log_path_, "] [DEBUG] Starting peer listener on port " +
                                                     std::to_string(p2p_port_) + "\n",
                                      kStartLimit, 0));
    OtherNode other(dir_.path());
    const std::string target = "127.0.0.1:" + std::to_string(p2p_port_);
    auto dialer = other.Start(FreeLoopbackPort(), {"--connect-peer", target});
    ASSERT_TRUE(dialer->WaitForText(other.log_path, "] [DEBUG] Manual peer connection to 127.0.0.1 succeeded\n",
                                    kStartLimit, 0))
        << dialer->out() << dialer->err();
    // The handshake is complete on both ends: the listener keeps the accepted connection.
    EXPECT_TRUE(HasEstablishedConnectionOn(p2p_port_));
    EXPECT_TRUE(fs::exists(data_dir_ / "p2p_identity.dilithium"));
    EXPECT_TRUE(fs::exists(other.data_dir / "p2p_identity.dilithium"));

    // Read while both nodes are still running. The attempt is logged with host and port, while the
    // success line awaited above names the host alone.
    const std::string dialer_log = ReadFileText(other.log_path);
    EXPECT_NE(dialer_log.find("] [DEBUG] Attempting manual peer connection to " + target + "\n"), std::string::npos);
    EXPECT_EQ(dialer->out().find("[brivod] warn: connect-peer"), std::string::npos) << dialer->out();
    // A connected manual peer counts as a seed connection.
    EXPECT_EQ(dialer->out().find("no seed connections succeeded"), std::string::npos) << dialer->out();
    // The listener could not reach the regtest seed (nothing listens on the network's own port)
    // and says so, but is connected all the same through its inbound peer.
    EXPECT_NE(listener->out().find("[brivod] warn: unable to reach seed 127.0.0.1\n"), std::string::npos);

    // The dialer goes first, so the listener also has to cope with losing its peer before its own
    // orderly stop.
    ExpectStopsOnSigterm(*dialer);
    ExpectStopsOnSigterm(*listener);
    // Nothing on standard error beyond the failed dials of the regtest seed.
    EXPECT_EQ(WithoutDialFailures(dialer->err()), "");
    EXPECT_EQ(WithoutDialFailures(listener->err()), "");
    for (const fs::path& dir : {data_dir_, other.data_dir}) {
        EXPECT_TRUE(nlohmann::json::parse(ReadFileText(dir / "peers.json")).is_array()) << dir;
    }
    for (const fs::path& log : {log_path_, other.log_path}) {
        const std::string text = ReadFileText(log);
        // The search for the completed line starts at this position, so one that came before the
        // services were stopped would not count.
        const auto stopping = text.find("] [DEBUG] Shutdown: stopping services\n");
        ASSERT_NE(stopping, std::string::npos) << text;
        EXPECT_NE(text.find("] [DEBUG] Shutdown: completed\n", stopping), std::string::npos) << text;
    }
    // A closed connection can stay in the kernel's table for a while in another state, such as
    // time-wait. The helper accepts established entries alone, so this holds as soon as both ends
    // have closed.
    EXPECT_FALSE(HasEstablishedConnectionOn(p2p_port_));
}

TEST_F(BrivodTest, ASecondNodeOnATakenP2PPortRunsWithoutItsListener) {
    auto first = StartNode();
    ASSERT_TRUE(first->WaitForText(log_path_, "] [DEBUG] Starting peer listener on port", kStartLimit, 0));
    OtherNode other(dir_.path());
    // The P2P port is the one thing the two nodes have in common: the data directory, the log and
    // the RPC port are separate, so the failed bind is the only clash.
    auto second = other.Start(p2p_port_, {});
    ASSERT_TRUE(second->WaitForText(other.cwd / "stderr.txt", "Failed to bind P2P listener\n", kStartLimit, 0))
        << second->out() << second->err();
    // Start-up went on to the seed connections and the main loop.
    ASSERT_TRUE(second->WaitForText(other.cwd / "stdout.txt",
                                    "[brivod] warn: no seed connections succeeded; waiting for inbound peers\n",
                                    kStartLimit, 0))
        << second->out();
    // The pause gives a node that would end shortly after start-up the time to do so, before the
    // zero wait below polls it once.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(second->WaitForExit(0ms)) << second->err();
    ExpectStopsOnSigterm(*second);
    // The address book is still saved at shutdown although this node had no listener.
    EXPECT_TRUE(fs::exists(other.data_dir / "peers.json"));
    // Shows that the second node's attempt on the port caused no error in the first, which is
    // still running at this point and is stopped afterwards.
    EXPECT_EQ(WithoutDialFailures(first->err()), "");
    ExpectStopsOnSigterm(*first);
}

}  // namespace
}  // namespace brivane::test
