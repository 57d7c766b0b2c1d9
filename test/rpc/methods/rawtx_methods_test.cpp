// The raw transaction methods through the dispatcher: every error text in its order, hex that
// is not exactly one transaction, a transaction found in the pool and in the active chain, the
// wallet's own outputs marked in the JSON form, and unsigned transactions built from JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Access = RpcServerTestAccess;

// One refused call: the method, its parameters and the full error text expected. The error code is
// not part of it, since ExpectErrors uses the same one throughout.
struct ErrorCase {
    const char* method;
    Json params;
    const char* message;
};

// createrawtransaction returns transactions that nobody has signed yet, so the expected bytes are
// written without the witness part.
std::string NoWitnessHex(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, /*with_witness=*/false);
    return util::HexEncode(bytes);
}

using brivane::test::RegtestAddress;

class RawTxMethods : public test::FundedChainTest {
protected:
    // Compares the whole error object, so the text must match exactly and no further member may
    // appear. These methods report even wrong parameters as -32603.
    void ExpectErrors(const std::vector<ErrorCase>& cases) {
        for (const ErrorCase& c : cases) {
            EXPECT_EQ(CallError(c.method, c.params), Json({{"code", -32603}, {"message", c.message}}))
                << c.method << " " << c.params.dump();
        }
    }

    // The library's type error for a member of the wrong JSON type, reported as -32603.
    void ExpectTypeError(const char* method, const Json& params) {
        // The message is the JSON library's own, so only a fixed piece of it is searched for. The
        // defaults 0 and "" turn a missing member into a failed check instead of an exception.
        const Json error = CallError(method, params);
        EXPECT_EQ(error.value("code", 0), -32603) << params.dump();
        EXPECT_NE(error.value("message", std::string()).find("type must be"), std::string::npos) << error.dump();
    }
};

TEST_F(RawTxMethods, DecodeRefusesAnythingButExactlyOneTransaction) {
    const std::string valid = EncodeTransactionHex(SpendCoinbase(1, {&keys[4]}, 1'000));
    // "abc" has an odd number of digits and "zz" has none that are hex. An empty string is valid
    // hex for zero bytes, so it gets as far as the parser and fails there. Adding "00" leaves one
    // byte over and cutting two digits removes the last byte; both must fail, since the bytes have
    // to be used up exactly.
    ExpectErrors({
        {"decoderawtransaction", Json::array({valid}), "decoderawtransaction expects params.hex"},
        {"decoderawtransaction", Json::object(), "decoderawtransaction expects params.hex"},
        {"decoderawtransaction", {{"hex", "abc"}}, "invalid hex"},
        {"decoderawtransaction", {{"hex", "zz"}}, "invalid hex"},
        {"decoderawtransaction", {{"hex", ""}}, "failed to deserialize transaction"},
        {"decoderawtransaction", {{"hex", valid + "00"}}, "failed to deserialize transaction"},
        {"decoderawtransaction", {{"hex", valid.substr(0, valid.size() - 2)}}, "failed to deserialize transaction"},
    });
    ExpectTypeError("decoderawtransaction", {{"hex", 5}});
}

TEST_F(RawTxMethods, DecodeShowsTheTransactionAndMarksTheWalletsOwnOutputs) {
    auto held = wallet::HDWallet::CreateInMemory(wallet::Seed{}, 0);
    // Copied out before the wallet is moved into the server on the next statement; after the move
    // held is null.
    const crypto::Destination own = held->addresses.at(0).destination;
    server = std::make_unique<RpcServer>(std::move(held), true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                         std::string(), false, false, uint64_t{300} * 1'048'576);

    primitives::CTransaction tx = SpendCoinbase(1, {&keys[4]}, 1'000);
    // The second output pays the wallet's own destination while the first pays a key of the
    // fixture, so one answer shows both a marked and an unmarked output.
    tx.vout.push_back(primitives::CTxOut{123'456, consensus::MakeP2BHScript(own)});
    const Json decoded = Call("decoderawtransaction", {{"hex", EncodeTransactionHex(tx)}});
    // Built without a wallet, this JSON marks no output. The only difference a wallet may make is
    // the algorithm name of output 1, set on the next line.
    Json expected = TransactionToJson(tx, nullptr);
    expected["vout"][1]["pq"]["algo"] = "DIL";
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(decoded["vin"][0]["witness"].size(), 2U);
    EXPECT_EQ(decoded["vout"][0]["pq"]["algo"], "unknown");
    EXPECT_EQ(decoded["vout"][1]["pq"], Json({{"algo", "DIL"}, {"program", util::HexEncode(own.commitment.span())}}));
    // Amounts are shown as text with eight decimals: 123456 units are 0.00123456.
    EXPECT_EQ(decoded["vout"][1]["value"], "0.00123456");

    // A coinbase of the chain: one input spending the null outpoint.
    const Json coinbase = Call("decoderawtransaction", {{"hex", EncodeTransactionHex(fixture.Blocks()[1].vtx[0])}});
    EXPECT_EQ(coinbase["is_coinbase"], true);
    EXPECT_EQ(coinbase["vin"][0]["txid"], std::string(64, '0'));
    // The null outpoint has 32 zero bytes as its txid and the largest 32-bit index, 2^32 - 1.
    EXPECT_EQ(coinbase["vin"][0]["vout"], 4294967295U);
}

TEST_F(RawTxMethods, GetRawTransactionFromThePoolAndTheActiveChain) {
    // The length is checked before the digits: 63 and 65 characters fail on length, while 63 plus
    // a 'g' has the right 64 and fails on the digit. A well-formed id that is in neither place is
    // the last refusal.
    ExpectErrors({
        {"getrawtransaction", Json::array({std::string(64, '0')}), "getrawtransaction expects params.txid"},
        {"getrawtransaction", Json::object(), "getrawtransaction expects params.txid"},
        {"getrawtransaction", {{"txid", std::string(63, 'a')}}, "txid must be 32-byte hex"},
        {"getrawtransaction", {{"txid", std::string(65, 'a')}}, "txid must be 32-byte hex"},
        {"getrawtransaction", {{"txid", std::string(63, 'a') + "g"}}, "invalid txid hex"},
        {"getrawtransaction", {{"txid", std::string(64, '7')}}, "tx not found"},
    });

    // A confirmed transaction: the coinbase of block 2 and of the tip.
    const primitives::CTransaction& mined = fixture.Blocks()[2].vtx[0];
    const std::string mined_id = util::HexEncode(mined.GetTxid().span());
    // Without "verbose", or with false, the answer is a plain hex string and not an object.
    EXPECT_EQ(Call("getrawtransaction", {{"txid", mined_id}}), EncodeTransactionHex(mined));
    EXPECT_EQ(Call("getrawtransaction", {{"txid", mined_id}, {"verbose", false}}), EncodeTransactionHex(mined));
    // The verbose form is the decoded transaction with five members added, so the expected value
    // starts from the same JSON and adds them.
    Json expected = TransactionToJson(mined, nullptr);
    expected["blockhash"] = util::HexEncode(fixture.Blocks()[2].GetHash().span());
    expected["blockheight"] = 2;
    // The containing block counts as the first confirmation: Height - 2 + 1 = Height - 1. With a
    // tip at height 10, block 2 would have 9, and the tip itself has 1.
    expected["confirmations"] = fixture.Height() - 1;
    expected["hex"] = EncodeTransactionHex(mined);
    expected["in_mempool"] = false;
    EXPECT_EQ(Call("getrawtransaction", {{"txid", mined_id}, {"verbose", true}}), expected);
    const std::string tip_id = util::HexEncode(fixture.Tip().vtx[0].GetTxid().span());
    EXPECT_EQ(Call("getrawtransaction", {{"txid", tip_id}, {"verbose", true}})["confirmations"], 1);
    // The number 1 is not taken for true; the flag must be a JSON boolean.
    ExpectTypeError("getrawtransaction", {{"txid", mined_id}, {"verbose", 1}});

    // A pool transaction.
    const primitives::CTransaction pooled = SpendCoinbase(3, {&keys[5]}, 2'000);
    // Puts the entry straight into the server's pool, so the test needs no call that submits a
    // transaction.
    Access::Insert(*server, test::MakeEntry(pooled, 2'000));
    const std::string pooled_id = util::HexEncode(pooled.GetTxid().span());
    EXPECT_EQ(Call("getrawtransaction", {{"txid", pooled_id}}), EncodeTransactionHex(pooled));
    const Json verbose = Call("getrawtransaction", {{"txid", pooled_id}, {"verbose", true}});
    EXPECT_EQ(verbose["in_mempool"], true);
    EXPECT_EQ(verbose["confirmations"], 0);
    // Outside a block the height is null, but the hash is an empty string. Callers have to test
    // the two differently.
    EXPECT_EQ(verbose["blockheight"], nullptr);
    EXPECT_EQ(verbose["blockhash"], "");
    EXPECT_EQ(verbose["hex"], EncodeTransactionHex(pooled));
    EXPECT_EQ(verbose["txid"], pooled_id);
}

TEST_F(RawTxMethods, CreateRefusesBadParametersInOrder) {
    const std::string txid(64, 'a');
    const Json input = {{"txid", txid}, {"vout", 0}};
    const Json output = {{"amount", 1}, {"script_pubkey", "51"}};
    // Supplies both arrays at once, so a case about one of them can't fail because the other is
    // missing.
    const auto with = [](Json inputs, Json outputs) { return Json({{"inputs", inputs}, {"outputs", outputs}}); };
    // The order runs from the parameter object to the two arrays, then the inputs, then the
    // outputs. Within an output the amount comes before the destination, so a valid script without
    // an amount still fails on the amount. "0.000000001" has nine decimals, finer than the
    // smallest unit, and is refused rather than rounded to zero. The last case has a valid first
    // output, which shows that later ones are checked too.
    ExpectErrors({
        {"createrawtransaction", Json::array({Json::array(), Json::array()}), "createrawtransaction expects a params object"},
        {"createrawtransaction", {{"outputs", Json::array()}}, "createrawtransaction requires an 'inputs' array"},
        {"createrawtransaction", {{"inputs", Json::object()}, {"outputs", Json::array()}},
         "createrawtransaction requires an 'inputs' array"},
        {"createrawtransaction", {{"inputs", Json::array()}}, "createrawtransaction requires an 'outputs' array"},
        {"createrawtransaction", with(Json::array({5}), Json::array()), "inputs must be objects"},
        {"createrawtransaction", with(Json::array({{{"txid", txid}}}), Json::array()), "each input requires txid and vout"},
        {"createrawtransaction", with(Json::array({{{"vout", 0}}}), Json::array()), "each input requires txid and vout"},
        {"createrawtransaction", with(Json::array({{{"txid", "ab"}, {"vout", 0}}}), Json::array()),
         "txid must be 32-byte hex"},
        {"createrawtransaction", with(Json::array({{{"txid", std::string(63, 'a') + "x"}, {"vout", 0}}}), Json::array()),
         "invalid txid hex"},
        // The first failing input ends the call before any output is looked at.
        {"createrawtransaction", with(Json::array({input, 5}), Json::array({5})), "inputs must be objects"},
        {"createrawtransaction", with(Json::array({input}), Json::array({"x"})), "outputs must be objects"},
        {"createrawtransaction", with(Json::array(), Json::array({{{"script_pubkey", "51"}}})), "each output requires amount"},
        {"createrawtransaction", with(Json::array(), Json::array({{{"amount", "0.000000001"}}})), "invalid amount in output"},
        {"createrawtransaction", with(Json::array(), Json::array({{{"amount", -1}, {"script_pubkey", "51"}}})),
         "invalid amount in output"},
        {"createrawtransaction", with(Json::array(), Json::array({{{"amount", 1}, {"address", "brv1nonsense"}}})),
         "invalid P2BH address in output"},
        {"createrawtransaction", with(Json::array(), Json::array({{{"amount", 1}, {"script_pubkey", "5"}}})),
         "invalid script_pubkey hex"},
        {"createrawtransaction", with(Json::array(), Json::array({output, {{"amount", 1}}})),
         "each output requires address or script_pubkey"},
    });
    // Members that are present but of the wrong type pass the presence check and fail in the JSON
    // conversion, which is why these cases stand apart from the table.
    ExpectTypeError("createrawtransaction", with(Json::array({{{"txid", 7}, {"vout", 0}}}), Json::array()));
    ExpectTypeError("createrawtransaction", with(Json::array({{{"txid", txid}, {"vout", "0"}}}), Json::array()));
}

TEST_F(RawTxMethods, CreateBuildsAnUnsignedVersionOneTransaction) {
    // Empty arrays are allowed. The bytes are version 1 in little-endian order, a zero input
    // count, a zero output count and a four-byte lock time of zero.
    EXPECT_EQ(Call("createrawtransaction", {{"inputs", Json::array()}, {"outputs", Json::array()}}),
              Json({{"hex", "01000000" "00" "00" "00000000"}}));

    crypto::Destination payee;
    payee.commitment.bytes.fill(0x42);
    primitives::CTransaction expected;
    expected.version = 1;
    primitives::CTxIn first;
    // Sixty-four 'a' digits are 32 bytes of 0xaa.
    first.prevout.txid.bytes.fill(0xaa);
    first.prevout.index = 1;  // 1.9 truncated
    // The first input gives no sequence, so it must get this default; the second one passes its
    // own value of 7.
    first.sequence = 0xFFFFFFFF;
    primitives::CTxIn second;
    // The txid text is 32 zeros followed by 32 ones, so bytes 0 to 15 are zero and bytes 16 to 31
    // are 0x11. The uneven halves show that the digits are read in order; a reversed txid would
    // put 0x11 first.
    for (std::size_t i = 16; i < 32; ++i) second.prevout.txid.bytes[i] = 0x11;
    second.prevout.index = 1;  // true
    second.sequence = 7;
    expected.vin = {first, second};
    // "1.5" becomes 1.5 * 100'000'000 = 150'000'000 units, and "0.00000001" is exactly one unit.
    expected.vout = {primitives::CTxOut{150'000'000, consensus::MakeP2BHScript(payee)},
                     primitives::CTxOut{1, {}}};
    expected.lock_time = 500;

    const Json params = {
        {"inputs", Json::array({{{"txid", std::string(64, 'a')}, {"vout", 1.9}},
                                {{"txid", std::string(32, '0') + std::string(32, '1')}, {"vout", true}, {"sequence", 7}}})},
        // The address wins over a script given beside it; an empty script is allowed.
        {"outputs", Json::array({{{"amount", "1.5"}, {"address", RegtestAddress(payee)}, {"script_pubkey", "00"}},
                                 {{"amount", "0.00000001"}, {"script_pubkey", ""}}})},
        {"lock_time", 500}};
    // Comparing the complete hex covers each field together with its order and the absence of a
    // witness.
    EXPECT_EQ(Call("createrawtransaction", params), Json({{"hex", NoWitnessHex(expected)}}));
}

}  // namespace
}  // namespace brivane::rpc
