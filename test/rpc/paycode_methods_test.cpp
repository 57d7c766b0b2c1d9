/*
 * Checks the JSON-RPC answers of "getpaymentcode" and "validatepaymentcode" against the wallet
 * library itself. Each test installs an in-memory wallet, takes the code straight from it, and
 * compares the server's reply with that code or with the fields the library decodes from it. The
 * refusal test derives its broken codes from a good one, so each differs only where intended.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "rpc/wallet_rpc_test_util.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"

namespace brivane::test {
namespace {

using nlohmann::json;

class PaycodeMethods : public WalletRpcTest {};

TEST_F(PaycodeMethods, GetPaymentCodeShowsTheWalletsCodeAlsoWhenLocked) {
    wallet::HDWallet* held = Install(InMemoryWallet(3));
    const std::string code = held->GetPaymentCode();
    const json expected = {{"encoding", "base32"}, {"format", "PAYCODE_V1"}, {"payment_code", code}};
    EXPECT_EQ(Call("getpaymentcode"), expected);
    // The expected reply was built before locking, so equality here shows the lock changes nothing
    // in it.
    held->Lock();
    EXPECT_EQ(Call("getpaymentcode"), expected);
    const std::string hrp = config::CurrentNetworkConfig().hrp;
    // Prefix, "pay1", then 128 characters: with the prefix "brv" that is 3 + 4 + 128 = 135.
    EXPECT_EQ(code.size(), hrp.size() + 4 + 128);
    EXPECT_EQ(code.substr(0, hrp.size() + 4), hrp + "pay1");
}

TEST_F(PaycodeMethods, ValidatePaymentCodeShowsTheDecodedFields) {
    wallet::HDWallet* held = Install(InMemoryWallet(4));
    const std::string code = held->GetPaymentCode();
    wallet::PaymentCode decoded;
    ASSERT_TRUE(wallet::DecodePaymentCode(code, "", &decoded, nullptr));
    const json expected = {{"kdf_id", 1},
                           {"network_id_le", config::CurrentNetworkConfig().magic},
                           {"scan_pubkey", util::HexEncode(decoded.scan_pubkey)},
                           {"spend_root_commitment", util::HexEncode(decoded.spend_root_commitment)},
                           {"valid", true}};
    EXPECT_EQ(Call("validatepaymentcode", {{"payment_code", code}}), expected);
    EXPECT_EQ(Call("validatepaymentcode", {{"code", code}}), expected);
    // "payment_code" wins over "code".
    EXPECT_EQ(Call("validatepaymentcode", {{"payment_code", code}, {"code", "x"}}), expected);
}

TEST_F(PaycodeMethods, ValidatePaymentCodeRefusals) {
    wallet::HDWallet* held = Install(InMemoryWallet(5));
    const std::string code = held->GetPaymentCode();
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    wallet::PaymentCode other_network;
    ASSERT_TRUE(wallet::DecodePaymentCode(code, "", &other_network, nullptr));
    // Flipping the lowest bit gives a different id whatever the current network's is.
    other_network.network_id ^= 1U;
    std::string bad_checksum = code;
    // The replacement must differ from the last character, so an 'a' becomes 'b'.
    bad_checksum.back() = bad_checksum.back() == 'a' ? 'b' : 'a';

    struct Case {
        json params;
        std::string message;
    };
    // Both foreign-network codes carry the altered id; the one that also has another prefix must
    // be refused for its prefix. A positional array counts as a missing parameter.
    const Case cases[] = {
        {json::object(), "missing payment_code"},
        {json::array({code}), "missing payment_code"},
        {{{"payment_code", "short"}}, "payment code too short"},
        {{{"payment_code", wallet::EncodePaymentCode(other_network, network.hrp == "brv" ? "tbrv" : "brv")}},
         "network prefix mismatch"},
        {{{"payment_code", bad_checksum}}, "checksum mismatch"},
        {{{"payment_code", wallet::EncodePaymentCode(other_network, network.hrp)}}, "payment code network mismatch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureText("validatepaymentcode", c.params, -32602), c.message) << c.params.dump();
    }
}

}  // namespace
}  // namespace brivane::test
