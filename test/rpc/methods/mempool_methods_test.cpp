// The pool and fee methods through the dispatcher: parameter errors, the estimate's target
// conversion, and a submission that is announced once and refused the second time.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// Each test sends its requests through Call or CallError of the funded base fixture and compares
// the JSON that comes back. Spends are built from the fixture's keys and coinbases, so a test
// controls the fee and the exact bytes it submits.
class MempoolMethodsTest : public test::FundedChainTest {};

TEST_F(MempoolMethodsTest, ParameterErrorsCarryTheirTexts) {
    // A well-formed spend that no row submits intact. Inside an array it tests the shape of the
    // parameters, and with "00" appended it tests that a trailing byte makes the transaction
    // undecodable.
    const std::string valid_hex = EncodeTransactionHex(SpendCoinbase(1, {&keys[5]}, 20'000));
    struct Row {
        const char* method;
        Json params;
        std::string message;
    };
    // Each txid row gets one check further than the row before: 63 digits fail on length, 63
    // digits plus "g" have the right length but are not hex, and 64 digits parse but name nothing
    // in the pool.
    const std::vector<Row> rows = {
        {"getmempoolentry", Json::array({std::string(64, 'a')}), "getmempoolentry expects params.txid"},
        {"getmempoolentry", {{"txid", std::string(63, 'a')}}, "txid must be 32-byte hex"},
        {"getmempoolentry", {{"txid", std::string(63, 'a') + "g"}}, "invalid txid hex"},
        {"getmempoolentry", {{"txid", std::string(64, 'a')}}, "tx not in mempool"},
        {"sendrawtransaction", Json::array({valid_hex}), "sendrawtransaction expects params.hex"},
        {"sendrawtransaction", {{"hex", "abc"}}, "invalid hex"},
        {"sendrawtransaction", {{"hex", valid_hex + "00"}}, "failed to deserialize transaction"},
        {"sendrawtransaction", {{"hex", EncodeTransactionHex(fixture.Tip().vtx[0])}},
         "sendrawtransaction cannot be used with coinbase transactions"},
        {"sendrawtransaction", {{"hex", EncodeTransactionHex(SpendCoinbase(2, {&keys[5]}, 0))}},
         "transaction rejected: min relay fee not met"},
    };
    for (const Row& row : rows) {
        const Json error = CallError(row.method, row.params);
        EXPECT_EQ(error["code"], -32603) << row.method << " " << row.params.dump();
        // rfind with position 0 can match only at the start, so this is a prefix test: a message
        // may go on after the expected text.
        EXPECT_EQ(error["message"].get<std::string>().rfind(row.message, 0), 0U)
            << row.method << " " << row.params.dump() << " -> " << error.dump();
    }
    // None of the refused submissions above may leave an entry behind.
    EXPECT_EQ(Call("getrawmempool"), Json::array());
}

TEST_F(MempoolMethodsTest, EstimateTargetsAreWholeBlockCounts) {
    struct Row {
        Json params;
        uint32_t blocks;
    };
    // An integer keeps its low 32 bits and a real is truncated toward zero first; 0 is the next block.
    const std::vector<Row> rows = {
        {Json::object(), 3},
        {Json::array(), 3},
        {"text", 3},
        {Json::array({0}), 1},
        {{{"target_blocks", 0}}, 1},
        {Json::array({2.9}), 2},
        {Json::array({true}), 1},
        {Json::array({4294967295U}), 4294967295U},
        {Json::array({-1}), 4294967295U},
        {{{"target_blocks", -1}}, 4294967295U},
        {Json::array({-1.5}), 4294967295U},
        {Json::array({4294967296LL}), 1},
        {Json::array({4294967298LL}), 2},
        {Json::array({std::numeric_limits<int64_t>::min()}), 1},
        {Json::array({std::numeric_limits<uint64_t>::max()}), 4294967295U},
        {Json::array({1e19}), 2313682944U},  // 10^19 = 0x8AC7230489E80000, past the signed range
        {Json::array({-9.2e18}), 1650982912U},  // -9.2e18 = -0x7FACF7419D980000, exact as a double
    };
    for (const Row& row : rows) {
        const Json result = Call("estimatesmartfee", row.params);
        EXPECT_EQ(result["blocks"], row.blocks) << row.params.dump();
        EXPECT_EQ(result["feerate"], 1.0) << row.params.dump();
    }
    // A string inside the array is an error, unlike the bare string "text" above, which counts as
    // no target and gives 3.
    EXPECT_EQ(CallError("estimatesmartfee", Json::array({"3"}))["code"], -32603);
    // Reals that no 64-bit integer holds cannot be converted without undefined behaviour.
    const double kInfinity = std::numeric_limits<double>::infinity();
    // The two finite values near the limits sit just outside them: 1.9e19 is above 2^64 (about
    // 1.845e19) and -9.3e18 is below -2^63 (about -9.223e18). The rows 1e19 and -9.2e18 above are
    // their accepted counterparts.
    for (const Json& target : {Json(1e300), Json(-1e300), Json(1.9e19), Json(-9.3e18), Json(kInfinity),
                               Json(-kInfinity), Json(std::numeric_limits<double>::quiet_NaN())}) {
        const Json error = CallError("estimatesmartfee", {{"target_blocks", target}});
        // The library dumps infinities and NaN as null, so a failure message cannot tell those
        // three apart.
        EXPECT_EQ(error["code"], -32603) << target.dump();
        EXPECT_EQ(error["message"], "target_blocks out of range") << target.dump();
        EXPECT_EQ(CallError("estimatesmartfee", Json::array({target}))["message"], "target_blocks out of range");
    }
}

TEST_F(MempoolMethodsTest, ASubmittedTransactionIsListedDescribedAndNotTakenTwice) {
    const primitives::CTransaction tx = SpendCoinbase(1, {&keys[5]}, 20'000);
    const std::string txid = util::HexEncode(tx.GetTxid().span());
    EXPECT_EQ(Call("sendrawtransaction", {{"hex", EncodeTransactionHex(tx)}}), txid);
    // The same bytes are sent again, so the refusal comes from the pool already holding this txid.
    EXPECT_EQ(CallError("sendrawtransaction", {{"hex", EncodeTransactionHex(tx)}})["message"],
              "transaction rejected: already in mempool");
    EXPECT_EQ(Call("getrawmempool"), Json::array({txid}));

    const Json info = Call("getmempoolinfo");
    const Json entry = Call("getmempoolentry", {{"txid", txid}});
    EXPECT_EQ(info["size"], 1);
    // With a single entry in the pool, the total must equal the size of that entry.
    EXPECT_EQ(info["bytes"], entry["size_bytes"]);
    EXPECT_EQ(info["minrelaytxfee"], 1.0);
    EXPECT_EQ(entry["fee_dovs"], 20'000);
    EXPECT_EQ(entry["entry_height"], chain->GetHeight());
    // The rate is the fee divided by vbytes, not by size_bytes, and is compared with a tolerance
    // for floating-point rounding.
    EXPECT_DOUBLE_EQ(entry["feerate_dovs_per_vb"].get<double>(), 20'000.0 / entry["vbytes"].get<double>());
}

}  // namespace
}  // namespace brivane::rpc
