// "submitblock", "submitblock_brv", "generate" and "generatetoaddress" through the dispatcher,
// and the report of every block that joins the active chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "crypto/address.h"
#include "primitives/block_serialize.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mining_test_util.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using test::MakeEntry;
using Access = RpcServerTestAccess;

using brivane::test::BlockHex;

// The tests send blocks and mining requests to an RPC server as JSON, then check the reply, the
// chain's tip and, in ReportTest, the pool and the fee samples taken from it. OnGenesis or the
// fixture builds a block, BlockHex turns it into text, and Call or CallError passes it to the
// fixture's server. Miner makes a further server on the same chain, which ErrorOf or Dispatch then
// asks. Steps within a test depend on each other, since a reply depends on which blocks the chain
// already holds.
std::string AddressOf(uint8_t fill) {
    crypto::Destination destination;
    destination.commitment.bytes.fill(fill);
    return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
}

// Submissions are rate limited process-wide; these tests submit faster than the default allows.
struct UnlimitedRates {
    UnlimitedRates() { SetRpcRateLimits(0, 0); }
    // The limits outlive this object, so without this line later tests in the same process would
    // run with 0 and 0.
    ~UnlimitedRates() { SetRpcRateLimits(5, 10); }
    // A copy would run the destructor too and bring the limits back while the original is still
    // meant to hold them off.
    UnlimitedRates(const UnlimitedRates&) = delete;
    UnlimitedRates& operator=(const UnlimitedRates&) = delete;
};

class BlockSubmissionTest : public test::RpcChainTest {
protected:
    // As a member of the fixture it is built before each test body and destroyed after it, so no
    // test has to set the rates itself.
    UnlimitedRates rates;

    const primitives::CBlock& Genesis() const {
        return consensus::GetChainParameters(config::NetworkId::regtest).genesis_block;
    }
    // A block at height 1 on genesis, told apart by `tag`.
    primitives::CBlock OnGenesis(uint64_t tag) const {
        // Parent, time and height are the same on each call, so OnGenesis(1) and OnGenesis(2) are
        // two different blocks competing for height 1.
        return test::BlockOn(Genesis().GetHash(), Genesis().time, 1, tag);
    }
    std::unique_ptr<RpcServer> Miner(std::string mining_address, bool allow = true) {
        // The new server shares the fixture's chain, so blocks it mines show up in `chain`. With
        // `allow` false it refuses to generate, and with an empty `mining_address` "generate" has
        // nowhere to pay.
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::move(mining_address), allow, false, uint64_t{1} << 28,
                                           std::string(), 0, 0, 0);
    }
    Json ErrorOf(RpcServer& target, const std::string& method, const Json& params) {
        const Json reply = target.Dispatch(Request(method, params));
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
        // A reply without an error has already recorded a failure above; the caller then gets a
        // null value.
        return reply.value("error", Json());
    }
};

TEST_F(BlockSubmissionTest, SubmitBlockInputErrors) {
    struct Case {
        Json params;
        std::string message;
    };
    // "00" is good hex but no whole block, while "0g" has a character that is no hex digit and
    // "abc" has an odd number of digits. The first therefore fails in the block parser and the
    // other two before it.
    for (const Case& c : {Case{Json::array(), "submitblock expects hex string"},
                          Case{Json::object(), "submitblock expects hex string"},
                          Case{Json::array({"00"}), "failed to deserialize block"},
                          Case{Json{{"hex", "0g"}}, "invalid hex"},
                          Case{Json::array({"abc"}), "invalid hex"}}) {
        const Json error = CallError("submitblock", c.params);
        EXPECT_EQ(error["code"], -32603) << c.params.dump();
        EXPECT_EQ(error["message"], c.message) << c.params.dump();
    }
    const Json type_error = CallError("submitblock", Json{{"hex", 5}});
    EXPECT_EQ(type_error["code"], -32603);
    // Only a fragment is compared, so the test does not depend on the rest of the wording around
    // it.
    EXPECT_NE(type_error["message"].get<std::string>().find("type must be string"), std::string::npos);

    // Bad input to "submitblock_brv" gives -32602, the JSON-RPC code for invalid parameters, where
    // "submitblock" gives -32603. Clients telling errors apart by code see this difference.
    for (const Json& params : {Json::array(), Json{{"block_hex", "zz"}}, Json{{"block_hex", "00"}}}) {
        EXPECT_EQ(CallError("submitblock_brv", params)["code"], -32602) << params.dump();
    }
    EXPECT_EQ(CallError("submitblock_brv", Json::array())["message"], "missing block_hex");
}

TEST_F(BlockSubmissionTest, AcceptedStaleTipAndABranchThatTakesOver) {
    const primitives::CBlock first = OnGenesis(1);
    // Bytes after the block: "submitblock" ignores them, "submitblock_brv" refuses them.
    EXPECT_EQ(CallError("submitblock_brv", Json{{"block_hex", BlockHex(first) + "00"}})["message"],
              "failed to deserialize block");
    // This also shows that the refusal above left nothing behind: had the block been stored, the
    // answer would be a duplicate error.
    EXPECT_EQ(Call("submitblock", Json::array({BlockHex(first) + "00"})),
              (Json{{"hash", test::HexOf(first)}, {"height", 1}, {"status", "accepted"}}));
    // "submitblock" turns a rejected block into an RPC error with a prefix, while
    // "submitblock_brv" below returns a normal result carrying status and reject_reason.
    EXPECT_EQ(CallError("submitblock", Json{{"hex", BlockHex(first)}})["message"], "block rejected: duplicate block");

    const primitives::CBlock rival = OnGenesis(2);
    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(rival)}}),
              (Json{{"block_hash", test::HexOf(rival)},
                    {"reject_reason", "stale tip"},
                    {"rpc_version", 1},
                    {"status", "rejected"}}));
    // Although its status was "rejected", the rival was kept: sending it again makes it a
    // duplicate, and the child below can build on it. The tip stays with the block that came
    // first.
    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(rival)}})["reject_reason"], "duplicate block");
    EXPECT_EQ(Call("getbestblockhash"), test::HexOf(first));

    // With this child at height 2 the rival branch has two blocks against one, so the active chain
    // switches over and `first` falls off it.
    const primitives::CBlock child = test::BlockOn(rival.GetHash(), rival.time, 2, 3);
    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(child)}}),
              (Json{{"block_hash", test::HexOf(child)},
                    {"reject_reason", nullptr},
                    {"rpc_version", 1},
                    {"status", "accepted"}}));
    EXPECT_EQ(Call("getbestblockhash"), test::HexOf(child));
    // The flag makes the test fail when the old tip is missing from the list; the check inside the
    // loop alone would then pass without running.
    bool old_tip_listed = false;
    for (const Json& tip : Call("getchaintips")) {
        if (tip["hash"] == test::HexOf(first)) {
            old_tip_listed = true;
            EXPECT_NE(tip["status"], "active");
        }
    }
    EXPECT_TRUE(old_tip_listed);
}

class ReportTest : public test::FundedChainTest {
protected:
    UnlimitedRates rates;
};

TEST_F(ReportTest, AReorganisationReportsEachNewlyActiveBlockOnceInHeightOrder) {
    const uint32_t tip = fixture.Height();
    // The two transactions spend different coinbases, so they do not conflict and can be confirmed
    // in separate blocks.
    const auto tx1 = SpendCoinbase(1, {&keys[4]}, 2'000);
    const auto tx2 = SpendCoinbase(2, {&keys[5]}, 7'000);
    // Height recorded as the entries' admission to the pool. The targets expected below are the
    // confirming height minus this number.
    constexpr uint32_t kAdmitted = 100;
    Access::Insert(*server, MakeEntry(tx1, 2'000, kAdmitted));
    Access::Insert(*server, MakeEntry(tx2, 7'000, kAdmitted));

    // The active branch gains a coinbase-only block; the rival branch carries the two txs.
    const primitives::CBlock plain = test::BlockOn(fixture.Tip().GetHash(), fixture.Tip().time, tip + 1, 77);
    EXPECT_EQ(Call("submitblock", Json::array({BlockHex(plain)}))["status"], "accepted");
    // Mine moves the fixture's own tip to b1, so BuildBlock puts b2 on top of it at tip + 2.
    // Neither reaches the server until submitted. `plain` has to be built before this, while the
    // fixture's tip is still the shared parent.
    const primitives::CBlock b1 = fixture.Mine({tx1});
    const primitives::CBlock b2 = fixture.BuildBlock({tx2});

    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(b1)}})["reject_reason"], "stale tip");
    EXPECT_TRUE(Access::Contains(*server, tx1.GetTxid())) << "a block beside the chain is not reported";
    // Still no sample after two blocks: `plain` holds only a coinbase, and b1 lies off the active
    // chain.
    EXPECT_TRUE(Access::Samples(*server).empty());

    // One submission makes two blocks active, b1 and b2, so both transactions must leave the pool
    // although b1 was sent earlier.
    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(b2)}})["status"], "accepted");
    EXPECT_EQ(Access::Size(*server), 0U);
    const auto samples = Access::Samples(*server);
    ASSERT_EQ(samples.size(), 2U);
    // b1 first (at tip + 1, decayed once since), then b2 (at tip + 2).
    EXPECT_EQ(samples[0].target_blocks, tip + 1 - kAdmitted);
    // Building an entry from the same transaction and fee gives the expected rate without
    // repeating the size arithmetic here.
    EXPECT_DOUBLE_EQ(samples[0].feerate, MakeEntry(tx1, 2'000).feerate_dovs_per_vb);
    EXPECT_DOUBLE_EQ(samples[0].weight, 0.95);
    EXPECT_EQ(samples[1].target_blocks, tip + 2 - kAdmitted);
    EXPECT_DOUBLE_EQ(samples[1].weight, 1.0);
}

TEST_F(ReportTest, TheMinerTakesPoolTransactionsAndClearsThemOnce) {
    // The replacement must come before the insert below, because the pool belongs to the server.
    // It has no mining address of its own, so the payout comes from the call.
    server = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                         std::string(), true, false, uint64_t{1} << 28, std::string(), 0, 0, 0);
    const auto tx = SpendCoinbase(3, {&keys[6]}, 4'000);
    // Admitted at the current height and mined into the next block, the transaction gives a sample
    // with a target of 1.
    Access::Insert(*server, MakeEntry(tx, 4'000, fixture.Height()));
    const Json hashes = Call("generatetoaddress", Json::array({1, AddressOf(4)}));
    ASSERT_EQ(hashes.size(), 1U);
    EXPECT_EQ(chain->GetTipInfo()->hash_hex, hashes[0]);
    EXPECT_EQ(Access::Size(*server), 0U);
    const auto samples = Access::Samples(*server);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].target_blocks, 1U);
    // The fixture does not see blocks mined by the server, so its height is still the one from
    // before the call.
    EXPECT_EQ(chain->GetHeight(), fixture.Height() + 1);
}

TEST_F(BlockSubmissionTest, GenerateParameterErrors) {
    auto disabled = Miner(AddressOf(1), false);
    EXPECT_EQ(ErrorOf(*disabled, "generate", Json::array())["message"],
              "generate disabled (start brivod with --allow-generate)");
    auto miner = Miner(std::string());
    struct Case {
        std::string method;
        Json params;
        std::string message;
    };
    // The cases also fix the order of the checks: {0, "x"} complains about the count although the
    // address is bad as well, and only {1, "x"} gets as far as parsing the address.
    for (const Case& c :
         {Case{"generate", Json::array({0}), "blocks must be > 0"},
          Case{"generate", Json::array({-1}), "blocks must be > 0"},
          Case{"generate", Json::array(),
               "no mining payout configured; pass an address, set --mining-address, or load a wallet"},
          Case{"generatetoaddress", Json::array({1}), "generatetoaddress requires address"},
          Case{"generatetoaddress", Json::array({0, "x"}), "blocks must be > 0"},
          Case{"generatetoaddress", Json{{"blocks", 1}}, "generatetoaddress requires address"},
          Case{"generatetoaddress", Json("text"), "generatetoaddress requires address"},
          Case{"generatetoaddress", Json::array({1, ""}), "generatetoaddress requires address"},
          Case{"generatetoaddress", Json::array({1, "x"}), "invalid P2BH address"}}) {
        const Json error = ErrorOf(*miner, c.method, c.params);
        EXPECT_EQ(error["code"], -32603) << c.method << c.params.dump();
        EXPECT_EQ(error["message"], c.message) << c.method << c.params.dump();
    }
    EXPECT_EQ(chain->GetHeight(), 0U);
}

TEST_F(BlockSubmissionTest, GenerateMinesOnTheTipAndStopsForShutdown) {
    auto miner = Miner(AddressOf(5));
    const Json reply = miner->Dispatch(Request("generate", Json::array({2})));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    ASSERT_EQ(reply["result"].size(), 2U);
    EXPECT_EQ(chain->GetHeight(), 2U);
    EXPECT_EQ(chain->GetTipInfo()->hash_hex, reply["result"][1]);

    const Json to_address = miner->Dispatch(Request("generatetoaddress", Json{{"blocks", 1}, {"address", AddressOf(6)}}));
    ASSERT_TRUE(to_address.contains("result")) << to_address.dump();
    primitives::CBlock mined;
    std::string error;
    ASSERT_TRUE(chain->GetBlock(chain->GetTip(), &mined, &error)) << error;
    // The expected script is 0x51, 0x20 and 32 bytes of 6, 34 in all. The server's own address is
    // filled with 5, so this proves that the address in the call was used.
    std::vector<uint8_t> script = {0x51, 0x20};
    script.resize(34, 6);
    EXPECT_EQ(mined.vtx[0].vout[0].script_pubkey, script);
    // The descriptor begins with the height, here 3 after the two blocks mined above.
    EXPECT_EQ(mined.vtx[0].vin[0].unlocking_descriptor[0], 3);

    miner->RequestStop();
    // The stop was requested before this call, so not one of the five blocks is mined and the
    // height stays at 3.
    EXPECT_EQ(ErrorOf(*miner, "generatetoaddress", Json::array({5, AddressOf(6)}))["message"],
              "failed to mine block: shutting down");
    EXPECT_EQ(chain->GetHeight(), 3U);
}

}  // namespace
}  // namespace brivane::rpc
