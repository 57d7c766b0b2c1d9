// The template methods through the dispatcher on a funded regtest chain: both result forms with
// and without pool transactions, the payout rules and the per-tip wallet address, the long poll
// (changed id, timeout, stop request), and a template that mines into a block the chain takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/pow.h"
#include "consensus/script.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "primitives/merkle.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/regtest_text.h"
#include "test_util/time_scale.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Access = RpcServerTestAccess;
using namespace std::chrono_literals;

using brivane::test::RegtestAddress;

// nlohmann::json keeps object members sorted by key unless told otherwise, so the result can be
// compared with an alphabetical list. The comparison fails on an extra member as well as on a
// missing one.
std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain ASSERT;
// after bad hex the test goes on with whatever was decoded. The offset check demands that the
// transaction fills the whole string, so trailing bytes count as a failure.
primitives::CTransaction TxFromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(util::HexDecode(hex, &bytes));
    primitives::CTransaction tx;
    std::size_t offset = 0;
    EXPECT_TRUE(primitives::DeserializeTransaction(bytes, offset, &tx, true, false, false));
    EXPECT_EQ(offset, bytes.size());
    return tx;
}

// Base bytes count four times and witness bytes once: 100 base bytes with 200 witness bytes weigh
// 4 * 100 + 200 = 600. Computed here from the sizes so that the reply's weight is compared with a
// separate sum.
uint64_t Weight(const primitives::CTransaction& tx) {
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(tx);
    return 4 * sizes.base + sizes.witness;
}

// Fixture for the template tests: `fixture` mines the blocks, the server answers from `chain`, and
// `payee` gives both the address sent in requests and the script expected back.
class TemplateMethods : public test::FundedChainTest {
protected:
    // Tests call the template methods more often than the default per-second limit allows.
    void SetUp() override {
        // The limits are set through a free function and not on a server object, so they hold
        // across Restart and have to be put back in TearDown.
        SetRpcRateLimits(0, 0);
        test::FundedChainTest::SetUp();
        payee.commitment.bytes.fill(0x5a);
        address = RegtestAddress(payee);
    }
    void TearDown() override {
        test::FundedChainTest::TearDown();
        // Restores the limits for whichever test runs next in this process.
        SetRpcRateLimits(5, 10);
    }

    // A server with the given wallet (may be null) and configured mining address.
    void Restart(std::unique_ptr<wallet::HDWallet> held, std::string mining) {
        // The old server goes first: assigning over it would build the new one while the old one
        // still used the same chain. Its pool and its wallet go with it, so a test must insert its
        // transactions again and drop pointers into the old wallet.
        server.reset();
        server = std::make_unique<RpcServer>(std::move(held), true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                             std::move(mining), false, false, uint64_t{300} * 1'048'576);
    }

    // This is the tip of the fixture, which is the server's tip only after Feed has passed the
    // mined blocks on.
    std::string TipHex() const { return util::HexEncode(fixture.Tip().GetHash().span()); }

    // The payout script of a template's coinbase.
    std::string PayoutOf(const Json& gbt) const {
        return util::HexEncode(TxFromHex(gbt["coinbasetxn"].get<std::string>()).vout.at(0).script_pubkey);
    }

    // The address and the expected payout script both derive from this one destination, so the two
    // cannot drift apart.
    crypto::Destination payee;
    std::string address;
};

// With nothing in the pool each value can be worked out from the chain alone: the full subsidy, no
// fees, and a merkle root over the coinbase.
TEST_F(TemplateMethods, AnEmptyPoolGivesACoinbaseOnlyTemplateInBothForms) {
    // A template describes the block after the tip, so the height and the subsidy are those of tip
    // + 1.
    const uint32_t height = fixture.Height() + 1;
    const uint32_t bits = fixture.Params().pow_limit_bits;
    // Eight hex digits and the terminating null.
    char bits_text[9];
    std::snprintf(bits_text, sizeof(bits_text), "%08" PRIx32, bits);
    const std::string target = util::HexEncode(consensus::CompactToTarget(bits));

    const Json gbt = Call("getblocktemplate", {{"address", address}});
    // Compares the complete set of members, so adding a field to the reply means adding it here,
    // in sorted position.
    EXPECT_EQ(Keys(gbt), (std::vector<std::string>{"bits", "capabilities", "coinbasetxn", "coinbasevalue", "curtime",
                                                   "height", "longpollid", "merkleroot", "mutable",
                                                   "previousblockhash", "rules", "target", "totalfees",
                                                   "transactions", "version"}));
    EXPECT_EQ(gbt["bits"], bits_text);
    EXPECT_EQ(gbt["capabilities"], Json::array());
    EXPECT_EQ(gbt["coinbasevalue"], consensus::BlockSubsidy(height));
    // A block's time must be strictly above the median of the preceding blocks' times, so a
    // template with an equal time could not be mined as given.
    EXPECT_GT(gbt["curtime"].get<uint64_t>(), fixture.MedianTimePast());
    EXPECT_EQ(gbt["height"], height);
    // The id is the tip hash, the pool's size in bytes and its number of transactions, joined by
    // colons; an empty pool gives 0 for both numbers.
    EXPECT_EQ(gbt["longpollid"], TipHex() + ":0:0");
    EXPECT_EQ(gbt["mutable"], Json::array({"coinbase/append", "time"}));
    EXPECT_EQ(gbt["previousblockhash"], TipHex());
    EXPECT_EQ(gbt["rules"], Json::array());
    EXPECT_EQ(gbt["target"], target);
    EXPECT_EQ(gbt["totalfees"], 0);
    EXPECT_EQ(gbt["transactions"], Json::array());
    EXPECT_EQ(gbt["version"], 1);
    const primitives::CTransaction coinbase = TxFromHex(gbt["coinbasetxn"]);
    EXPECT_EQ(coinbase.vout.at(0).script_pubkey, consensus::MakeP2BHScript(payee));
    // A tree with a single leaf: the root must match the very coinbase in the reply, not one built
    // again for the comparison.
    const std::vector<primitives::CTransaction> alone = {coinbase};
    EXPECT_EQ(gbt["merkleroot"], util::HexEncode(primitives::ComputeMerkleRoot(alone).span()));

    // Params that are not an object are ignored: the configured mining address pays.
    Restart(nullptr, address);
    const Json brv = Call("getblocktemplate_brv", Json::array({"ignored"}));
    EXPECT_EQ(Keys(brv), (std::vector<std::string>{"coinbase", "curtime", "difficulty_bits", "height", "limits",
                                                   "mutable_fields", "prev_block_hash", "rpc_version", "target",
                                                   "template_id", "transactions", "version"}));
    const Json rules = {{"extra_nonce_bytes", 8}, {"height_varint", "canonical"}, {"no_trailing_bytes", true},
                        {"tag", "BRVW01"}, {"witness_root_bytes", 32}};
    // This form describes the coinbase instead of supplying it: the miner gets the payout script,
    // the subsidy and the fees as separate values and builds the transaction itself.
    EXPECT_EQ(brv["coinbase"], Json({{"payout_script", util::HexEncode(consensus::MakeP2BHScript(payee))},
                                     {"reward_unlocking_descriptor_rules", rules},
                                     {"subsidy_dovs", consensus::BlockSubsidy(height)},
                                     {"total_fees_dovs", 0},
                                     {"witness_commitment_required", true},
                                     {"witness_commitment_tag", "4252565701"}}));
    EXPECT_EQ(brv["difficulty_bits"], bits);
    EXPECT_EQ(brv["height"], height);
    EXPECT_EQ(brv["limits"], Json({{"max_block_serialized_bytes", 1'048'576}, {"max_block_weight", 8'000'000}}));
    EXPECT_EQ(brv["mutable_fields"], Json::array({"time", "transactions"}));
    EXPECT_EQ(brv["prev_block_hash"], TipHex());
    EXPECT_EQ(brv["rpc_version"], 1);
    EXPECT_EQ(brv["target"], target);
    // The same text as the other form's longpollid, since both are derived from the same tip and
    // pool.
    EXPECT_EQ(brv["template_id"], TipHex() + ":0:0");
    EXPECT_EQ(brv["transactions"], Json::array());
    EXPECT_EQ(brv["version"], 1);
}

TEST_F(TemplateMethods, PayoutAndParameterErrors) {
    const std::string unconfigured =
        "mining payout not configured; pass params.address, set --mining-address, or load a wallet";
    for (const char* method : {"getblocktemplate", "getblocktemplate_brv"}) {
        EXPECT_EQ(CallError(method), Json({{"code", -32603}, {"message", unconfigured}})) << method;
        EXPECT_EQ(CallError(method, {{"address", ""}}), Json({{"code", -32603}, {"message", unconfigured}})) << method;
        // An address that is present but does not decode has its own message; it does not fall
        // back to another payout source.
        EXPECT_EQ(CallError(method, {{"address", "brv1qqqq"}}),
                  Json({{"code", -32603}, {"message", "invalid P2BH address"}}))
            << method;
        // Only the code is compared for a value of the wrong type. The default of 0 turns a
        // missing code into a failed comparison instead of an exception.
        EXPECT_EQ(CallError(method, {{"address", 5}}).value("code", 0), -32603) << method;
    }
    // One row has a number where the id must be a string, the other a string where the timeout
    // must be a number. The message is the JSON library's own, so only a fragment of it is
    // matched.
    for (const Json& params : {Json{{"address", address}, {"longpollid", 1}},
                               Json{{"address", address}, {"longpollid", "x"}, {"timeout", "1"}}}) {
        const Json error = CallError("getblocktemplate", params);
        EXPECT_NE(error.value("message", std::string()).find("type must be"), std::string::npos) << error.dump();
    }
}

TEST_F(TemplateMethods, PoolTransactionsWithTheirFeesAndDependencies) {
    // A parent paying two keys, a child spending both of its outputs, an unrelated spend.
    const auto parent = SpendCoinbase(1, {&keys[4], &keys[5]}, 1'000);
    // The parent is in no block, so its outputs are missing from the fixture's coins. They are
    // added to this local view because MakeSpend takes the coins being spent from it.
    consensus::UTXOSet view = fixture.Coins();
    for (uint32_t i = 0; i < 2; ++i)
        view.InsertOrAssign(primitives::COutPoint{parent.GetTxid(), i},
                            consensus::Coin{parent.vout[i].value, parent.vout[i].script_pubkey, 0, false});
    // The single output is the sum of both inputs less 90'000, which makes that the fee.
    const auto child = test::MakeSpend(
        {{primitives::COutPoint{parent.GetTxid(), 0}, &keys[4]}, {primitives::COutPoint{parent.GetTxid(), 1}, &keys[5]}},
        view, {primitives::CTxOut{parent.vout[0].value + parent.vout[1].value - 90'000, keys[6].script}});
    const auto other = SpendCoinbase(2, {&keys[7]}, 20'000);
    // The entries must state the fees the transactions really leave: the coinbase claims their
    // sum, and the block is handed to the chain at the end of the test.
    for (const auto& [tx, fee] : {std::pair{parent, 1'000}, std::pair{child, 90'000}, std::pair{other, 20'000}})
        Access::Insert(*server, test::MakeEntry(tx, static_cast<uint64_t>(fee)));
    // Taken while the pool holds all three transactions; the byte count is read from the pool so
    // the test does not depend on exact transaction sizes.
    const std::string id = TipHex() + ":" + std::to_string(Access::Bytes(*server)) + ":3";

    const Json gbt = Call("getblocktemplate", {{"address", address}});
    // The parent comes first although its own fee is the lowest. The child cannot precede it, and
    // together they bring 91'000 against 20'000 for the unrelated spend.
    const std::vector<std::pair<primitives::CTransaction, uint64_t>> order = {{parent, 1'000}, {child, 90'000},
                                                                             {other, 20'000}};
    // Positions in the transactions array, counted from 0 without the coinbase. There is one entry
    // per input that spends a listed transaction, so the child, with two inputs from the parent,
    // has 0 twice.
    const std::vector<Json> depends = {Json::array(), Json::array({0, 0}), Json::array()};
    ASSERT_EQ(gbt["transactions"].size(), 3U) << gbt.dump();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [tx, fee] = order[i];
        EXPECT_EQ(gbt["transactions"][i], Json({{"data", EncodeTransactionHex(tx)},
                                                {"depends", depends[i]},
                                                {"fee", fee},
                                                {"hash", util::HexEncode(tx.GetWtxid().span())},
                                                {"txid", util::HexEncode(tx.GetTxid().span())},
                                                {"valid", true},
                                                {"weight", Weight(tx)}}))
            << i;
    }
    const uint32_t height = fixture.Height() + 1;
    // 1'000 + 90'000 + 20'000.
    EXPECT_EQ(gbt["totalfees"], 111'000);
    EXPECT_EQ(gbt["coinbasevalue"], consensus::BlockSubsidy(height) + 111'000);
    EXPECT_EQ(gbt["longpollid"], id);

    Restart(nullptr, address);
    // The new server starts with an empty pool. The same transactions on the same tip must lead to
    // the same id as before.
    for (const auto& [tx, fee] : order) Access::Insert(*server, test::MakeEntry(tx, fee));
    const Json brv = Call("getblocktemplate_brv");
    ASSERT_EQ(brv["transactions"].size(), 3U) << brv.dump();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [tx, fee] = order[i];
        // The same data under other names: `wtxid` here is `hash` in the first form, and
        // `fee_dovs` is `fee`.
        EXPECT_EQ(brv["transactions"][i], Json({{"data", EncodeTransactionHex(tx)},
                                                {"depends", depends[i]},
                                                {"fee_dovs", fee},
                                                {"txid", util::HexEncode(tx.GetTxid().span())},
                                                {"weight", Weight(tx)},
                                                {"wtxid", util::HexEncode(tx.GetWtxid().span())}}))
            << i;
    }
    EXPECT_EQ(brv["coinbase"]["total_fees_dovs"], 111'000);
    EXPECT_EQ(brv["template_id"], id);

    // The template is a block the chain takes once its header is mined.
    primitives::CBlock block;
    block.version = gbt["version"].get<uint32_t>();
    block.prev_block_hash = fixture.Tip().GetHash();
    block.time = gbt["curtime"].get<uint64_t>();
    block.bits = fixture.Params().pow_limit_bits;
    // The coinbase leads and the others keep the template's order, because a child must follow its
    // parent and the merkle root depends on the order.
    block.vtx.push_back(TxFromHex(gbt["coinbasetxn"]));
    for (const Json& entry : gbt["transactions"]) block.vtx.push_back(TxFromHex(entry["data"]));
    // Must be set before MineHeader, since the proof of work covers the root and a later change
    // would undo it.
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
    EXPECT_EQ(gbt["merkleroot"], util::HexEncode(block.merkle_root.span()));
    test::MineHeader(block);
    std::string error;
    EXPECT_TRUE(chain->ProcessBlock(block, &error)) << error;
    EXPECT_EQ(chain->GetHeight(), height);
}

TEST_F(TemplateMethods, LongPollEndsOnAChangedIdATimeoutOrAStop) {
    const std::string current = TipHex() + ":0:0";
    const auto timed = [&](const Json& params) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Call("getblocktemplate", params)["height"], fixture.Height() + 1);
        return std::chrono::steady_clock::now() - start;
    };
    // An id that is not the current one is answered at once, whatever the timeout; the next call
    // has the current id but no time to wait.
    EXPECT_LT(timed({{"address", address}, {"longpollid", "stale"}, {"timeout", 600}}), brivane::test::Scaled(1s));
    EXPECT_LT(timed({{"address", address}, {"longpollid", current}, {"timeout", 0}}), brivane::test::Scaled(1s));
    EXPECT_LT(timed({{"address", address}, {"longpollid", ""}, {"timeout", 600}}), brivane::test::Scaled(1s));
    // The timeout counts in seconds. Only the slack is scaled for slow machines, as the wait
    // itself runs in real time.
    const auto waited = timed({{"address", address}, {"longpollid", current}, {"timeout", 1}});
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 1s + brivane::test::Scaled(2s));

    // A pool change ends the wait with a template that holds the new transaction.
    std::thread adder([&] {
        // The pause lets the call below begin waiting. Were the insert to come first, the id would
        // already be outdated and the reply immediate, so the test would pass without a wait.
        std::this_thread::sleep_for(300ms);
        Access::Insert(*server, test::MakeEntry(SpendCoinbase(1, {&keys[4]}, 1'000), 1'000));
    });
    const auto start = std::chrono::steady_clock::now();
    const Json changed = Call("getblocktemplate", {{"address", address}, {"longpollid", current}, {"timeout", 600}});
    // Joined before anything else, because destroying a thread that is still joinable ends the
    // process.
    adder.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, brivane::test::Scaled(5s));
    EXPECT_EQ(changed["transactions"].size(), 1U);

    // A stop request ends the wait with the template of the moment.
    const std::string now_id = changed["longpollid"];
    // The poll below uses the id from the last reply: the pool has changed, so `current` would
    // return at once and the stop would not be tested.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        server->RequestStop();
    });
    const auto waited_for_stop = timed({{"address", address}, {"longpollid", now_id}, {"timeout", 600}});
    stopper.join();
    EXPECT_LT(waited_for_stop, brivane::test::Scaled(5s));
}

TEST_F(TemplateMethods, WalletPayoutIsDrawnOncePerTipAndNeverWithAMiningAddress) {
    auto held = wallet::HDWallet::CreateInMemory(wallet::Seed{}, 0);
    const wallet::HDWallet* view = held.get();  // only read while no request runs
    const std::size_t initial = view->addresses.size();
    Restart(std::move(held), std::string());

    // Neither the request nor the server names an address, so the payout comes from the wallet.
    const std::string first = PayoutOf(Call("getblocktemplate"));
    EXPECT_EQ(PayoutOf(Call("getblocktemplate")), first);
    EXPECT_EQ(Call("getblocktemplate_brv")["coinbase"]["payout_script"], first);
    // Three calls in two forms used up a single address, because the tip did not change between
    // them.
    EXPECT_EQ(view->addresses.size(), initial + 1);
    EXPECT_EQ(first, util::HexEncode(consensus::MakeP2BHScript(view->addresses.back().destination)));

    fixture.MineBlocks(1);
    // Mining moves only the fixture; the server sees a new tip, and draws the next address, once
    // the block is fed to its chain.
    Feed(fixture);
    const std::string second = PayoutOf(Call("getblocktemplate"));
    EXPECT_NE(second, first);
    EXPECT_EQ(view->addresses.size(), initial + 2);

    auto other = wallet::HDWallet::CreateInMemory(wallet::Seed{}, 0);
    // Has to be repointed, as Restart destroys the first wallet along with its server. The new
    // wallet is created the same way, so `initial` is its starting count too.
    view = other.get();
    Restart(std::move(other), address);
    EXPECT_EQ(PayoutOf(Call("getblocktemplate")), util::HexEncode(consensus::MakeP2BHScript(payee)));
    EXPECT_EQ(view->addresses.size(), initial);
}

}  // namespace
}  // namespace brivane::rpc
