// Mining against the real brivod on regtest: generate with and without --allow-generate, block
// submission with the stale-tip and branch-switch cases, restarts that keep the mined chain, and
// a SIGTERM in the middle of a long generate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_process.h"
#include "config/network_config.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "consensus/chain_params.h"
#include "test_util/chain_fixture.h"
#include "primitives/block_serialize.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"
#include "test_util/time_bound.h"

namespace brivane::rpc {
namespace {

namespace bt = brivane::test;
using bt::RegtestAddress;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using brivane::test::BlockHex;

// The tests start a real node process on regtest and talk to it over RPC or through the
// command-line client. MiningNode wraps the process, its data directory and both ways of calling
// it, and can stop the node and start it again on the same data. Blocks for submission are made
// here by BlockOn, in the test process, and sent as hex. Tests that restart the node check the
// exit status first, then compare the chain with the hashes reported before the stop.
std::string HexOf(const primitives::CBlock& block) { return util::HexEncode(block.GetHash().span()); }

// A coinbase-only regtest block at `height` on `parent`, told apart by `tag`.
primitives::CBlock BlockOn(const primitives::CBlock& parent, uint32_t height, uint64_t tag) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash = parent.GetHash();
    // One target spacing after the parent, so times rise along a branch and two blocks on the same
    // parent get the same time.
    block.time = parent.time + params.target_spacing;
    block.bits = params.pow_limit_bits;
    block.vtx.push_back(bt::MakeCoinbase(
        height, {primitives::CTxOut{consensus::BlockSubsidy(height), std::vector<uint8_t>(34, 0)}}, tag));
    // Finalizing comes last because the block's hash depends on what was set above; a change made
    // afterwards would leave the block inconsistent.
    bt::FinalizeBlock(block);
    return block;
}

// A regtest node whose data directory outlives its process, so that it can be stopped and
// started again on the same chain.
class MiningNode {
public:
    explicit MiningNode(const std::vector<std::string>& extra) : node_(extra) {}

    // Starts the node again on its chain.
    void Start() { node_.Restart(); }
    // SIGTERM; the exit status, or -1 when the process did not end within `limit`.
    int Stop(std::chrono::milliseconds limit = bt::kStopLimit) { return node_.Stop(limit); }

    // The whole reply object of one call.
    Json Call(const std::string& method, const Json& params = Json::array()) const {
        // Port and credentials are asked from the node on each call and not stored here, so
        // nothing kept in this class can go out of date across a restart.
        return bt::CallRpc(node_.rpc_port(), node_.CookieCredentials(), method, params);
    }
    Json Result(const std::string& method, const Json& params = Json::array()) const {
        const Json reply = Call(method, params);
        // This check does not end the test: after an error the caller goes on with a null value,
        // and the message shows the call and its reply.
        EXPECT_TRUE(reply.contains("result")) << method << " " << params.dump() << " -> " << reply.dump();
        return reply.value("result", Json());
    }

    bt::CliResult Cli(std::vector<std::string> words) const {
        // The options name this node's own port and data directory, so the client reaches it and
        // no other node on the machine; the command's words follow them.
        std::vector<std::string> all = {"--network", "regtest", "--rpc-port", std::to_string(node_.rpc_port()),
                                        "--data-dir", node_.data_dir().string()};
        all.insert(all.end(), words.begin(), words.end());
        return bt::RunCli(all);
    }

    bt::BrivodProcess& process() { return node_.process(); }

private:
    bt::RpcNode node_;
};

TEST(MiningEndToEnd, GenerateToAddressMinesBlocksThatSurviveARestart) {
    MiningNode node({"--allow-generate"});
    const bt::CliResult run = node.Cli({"generatetoaddress", "3", RegtestAddress(1)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // With exceptions off, output that is not JSON gives a discarded value, and the next check
    // fails showing the text.
    const Json hashes = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(hashes.is_array()) << run.out;
    ASSERT_EQ(hashes.size(), 3U);
    for (const Json& hash : hashes) EXPECT_EQ(hash.get<std::string>().size(), 64U);
    EXPECT_EQ(node.Result("getblockcount"), 3);
    EXPECT_EQ(node.Result("getbestblockhash"), hashes[2]);
    EXPECT_EQ(node.Result("getblockhash", Json{{"height", 1}}), hashes[0]);

    // The node must have ended cleanly before the restart, so the blocks found afterwards come
    // from its data directory and not from memory.
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    node.Start();
    EXPECT_EQ(node.Result("getblockcount"), 3);
    EXPECT_EQ(node.Result("getbestblockhash"), hashes[2]);
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
}

TEST(MiningEndToEnd, WithoutAllowGenerateTheMinerIsOff) {
    MiningNode node({});
    for (const char* method : {"generate", "generatetoaddress"}) {
        // The count and address are well formed, so only the missing option can be the cause of
        // the refusal.
        const Json reply = node.Call(method, Json::array({1, RegtestAddress(1)}));
        EXPECT_EQ(reply["error"], (Json{{"code", -32603}, {"message", "generate disabled (start brivod with --allow-generate)"}}))
            << reply.dump();
    }
    EXPECT_EQ(node.Result("getblockcount"), 0);
    ASSERT_EQ(node.Stop(), 0);
}

TEST(MiningEndToEnd, SubmittedBlocksStaleTipAndABranchThatTakesOver) {
    MiningNode node({});
    const bt::CliResult bad = node.Cli({"submitblock", "00"});
    EXPECT_NE(bad.err.find("failed to deserialize block"), std::string::npos) << bad.out << bad.err;

    const primitives::CBlock& genesis = consensus::GetChainParameters(config::NetworkId::regtest).genesis_block;
    const primitives::CBlock first = BlockOn(genesis, 1, 1);
    EXPECT_EQ(node.Result("submitblock", Json::array({BlockHex(first)})),
              (Json{{"hash", HexOf(first)}, {"height", 1}, {"status", "accepted"}}));

    const primitives::CBlock rival = BlockOn(genesis, 1, 2);
    const Json stale = node.Result("submitblock_brv", Json{{"block_hex", BlockHex(rival)}});
    EXPECT_EQ(stale["status"], "rejected");
    EXPECT_EQ(stale["reject_reason"], "stale tip");

    // Tag 2 is used again, but height and parent differ from the rival's, so this is another
    // block. It makes the rival branch two blocks long against one.
    const primitives::CBlock child = BlockOn(rival, 2, 2);
    const Json taken = node.Result("submitblock_brv", Json{{"block_hex", BlockHex(child)}});
    EXPECT_EQ(taken["status"], "accepted");
    EXPECT_TRUE(taken["reject_reason"].is_null());
    EXPECT_EQ(node.Result("getbestblockhash"), HexOf(child));
    bool old_tip_seen = false;
    for (const Json& tip : node.Result("getchaintips")) {
        if (tip["hash"] != HexOf(first)) continue;
        old_tip_seen = true;
        EXPECT_NE(tip["status"], "active") << tip.dump();
        // Only `first` lies off the active chain, as both branches meet at genesis, so the length
        // is 1.
        EXPECT_EQ(tip["branch_length"], 1) << tip.dump();
    }
    EXPECT_TRUE(old_tip_seen);
    ASSERT_EQ(node.Stop(), 0);
}

TEST(MiningEndToEnd, SigtermDuringALongGenerateEndsPromptlyAndKeepsTheBlocks) {
    // Without a wallet, so that the time measured is the miner's stop, not a wallet save.
    MiningNode node({"--allow-generate", "--disable-wallet"});
    // These five blocks are reported to the caller before the signal, so they must all be there
    // after the restart.
    const Json reported = node.Result("generatetoaddress", Json::array({5, RegtestAddress(2)}));
    ASSERT_EQ(reported.size(), 5U);

    // The flag is atomic because the other thread sets it; `long_reply` is a plain object and may
    // be read only after the join.
    std::atomic<bool> replied{false};
    Json long_reply;
    std::thread caller([&] {
        long_reply = node.Call("generatetoaddress", Json::array({2000, RegtestAddress(3)}));
        replied = true;
    });
    // Gives the request time to arrive and mine some blocks; the count check after the restart
    // relies on at least one.
    std::this_thread::sleep_for(1500ms);
    const auto signalled = std::chrono::steady_clock::now();
    // The wait is longer than the 5 seconds checked below, so a slow stop can still give an exit
    // status and a measured time.
    const int status = node.Stop(brivane::test::Scaled(10s));
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The join comes before the first ASSERT that follows the thread's start. A failing ASSERT
    // returns from the test, and destroying a thread not yet joined would terminate the whole
    // process.
    caller.join();
    ASSERT_EQ(status, 0) << node.process().err();
    EXPECT_TRUE(bt::WithinStated(took, 5s));
    ASSERT_TRUE(replied.load());
    // Either the miner was stopped, or (on a very fast machine) it had already finished.
    if (long_reply.contains("error")) {
        EXPECT_EQ(long_reply["error"]["message"], "failed to mine block: shutting down") << long_reply.dump();
    }

    node.Start();
    const int64_t count = node.Result("getblockcount").get<int64_t>();
    // More than five means that blocks from the interrupted request were kept, even if its reply
    // was an error that listed none.
    EXPECT_GT(count, 5);
    for (std::size_t i = 0; i < reported.size(); ++i)
        EXPECT_EQ(node.Result("getblockhash", Json{{"height", i + 1}}), reported[i]);
    if (long_reply.contains("result")) {
        // The five blocks from the first call plus the full 2000 of the second.
        EXPECT_EQ(count, 2005);
    }
    ASSERT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace brivane::rpc
