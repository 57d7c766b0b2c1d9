/*
 * Calls getpaymentcode, validatepaymentcode and resolvepaymentcode on an RPC server and compares
 * the JSON answer, or the error code and text, with what a wallet should give. Each test installs
 * a wallet and keeps the raw pointer that comes back, so it can look at or lock the same wallet
 * the server works on. The tests of successful resolving follow a call from its parameters to the
 * key index, address and reservation it leaves in the wallet. The refusal tests read those values
 * before the calls and again afterwards, because a refused call must leave them as they were. The
 * last test does the same with a wallet file on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "rpc/wallet_rpc_test_util.h"
#include "test_util/chain_fixture.h"
#include "util/base64.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"

namespace brivane::test {
namespace {

using nlohmann::json;

class PaycodeMethods : public WalletRpcTest {
protected:
    // A chain of `height` blocks, so that issued and expiry heights are not both small.
    void GrowChain(uint32_t height) {
        // The fixture lives only for this call; the test's own chain gets the blocks through Feed.
        // A height of 3 is what later gives an issued height of 3.
        ChainFixture fixture;
        fixture.MineBlocks(height);
        Feed(fixture);
    }
};

// The wallet's own code, the same keys under another network id, and the code with its last
// character changed (a checksum failure).
struct CodeVariants {
    std::string code;
    std::string other_network;
    std::string bad_checksum;
};

// Derives both faulty codes from a valid one. Each has a single fault, so the error text shows
// which check refused it. The code passed in must decode, or the changed network id would be built
// on an empty payment code.
CodeVariants VariantsOf(const std::string& code) {
    wallet::PaymentCode other;
    EXPECT_TRUE(wallet::DecodePaymentCode(code, "", &other, nullptr));
    // Flipping the lowest bit always gives a different id. Encoding again under the current prefix
    // makes prefix and checksum fit, which leaves the network id as the one thing to refuse.
    other.network_id ^= 1U;
    CodeVariants variants{code, wallet::EncodePaymentCode(other, config::CurrentNetworkConfig().hrp), code};
    // A last character of 'a' becomes 'b' and any other becomes 'a', so the text always changes
    // while its length and lowercase form stay the same.
    variants.bad_checksum.back() = code.back() == 'a' ? 'b' : 'a';
    return variants;
}

// 16 bytes 0x00..0x0f, and texts that decode to 15 and 17 bytes.
const std::string kChallenge16 = "AAECAwQFBgcICQoLDA0ODw==";
// Twenty characters without padding are five groups of three bytes, so 15.
const std::string kChallenge15 = "AAECAwQFBgcICQoLDA0O";
// This text has 24 characters, as many as the 16-byte one, but a single '=' makes it 6 * 3 - 1 =
// 17 bytes. A check on the text length alone would miss it.
const std::string kChallenge17 = "AAECAwQFBgcICQoLDA0ODxA=";

TEST_F(PaycodeMethods, GetPaymentCodeShowsTheWalletsCodeAlsoWhenLocked) {
    wallet::HDWallet* held = Install(InMemoryWallet(3));
    const std::string code = held->GetPaymentCode();
    const json expected = {{"encoding", "base32"}, {"format", "PAYCODE_V1"}, {"payment_code", code}};
    EXPECT_EQ(Call("getpaymentcode"), expected);
    // The pointer leads to the wallet the server uses, so the next call runs against a locked
    // wallet. Showing the code must not need the unlocked keys.
    held->Lock();
    EXPECT_EQ(Call("getpaymentcode"), expected);
    const std::string hrp = config::CurrentNetworkConfig().hrp;
    // The prefix, the four characters "pay1" and 128 characters of data: with the prefix "brv"
    // that is 3 + 4 + 128 = 135.
    EXPECT_EQ(code.size(), hrp.size() + 4 + 128);
    EXPECT_EQ(code.substr(0, hrp.size() + 4), hrp + "pay1");
}

TEST_F(PaycodeMethods, ValidatePaymentCodeShowsTheDecodedFields) {
    wallet::HDWallet* held = Install(InMemoryWallet(4));
    const std::string code = held->GetPaymentCode();
    wallet::PaymentCode decoded;
    ASSERT_TRUE(wallet::DecodePaymentCode(code, "", &decoded, nullptr));
    // The two byte fields come from decoding the code directly, so the answer is compared with the
    // decoder and not with itself. Comparing whole objects also fails on a member too many.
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
    const CodeVariants variants = VariantsOf(code);
    wallet::PaymentCode other_network;
    ASSERT_TRUE(wallet::DecodePaymentCode(code, "", &other_network, nullptr));
    // Together with the foreign prefix used below, this code has two faults at once. The expected
    // text names the prefix, so the prefix has to be compared before the network id.
    other_network.network_id ^= 1U;

    struct Case {
        json params;
        std::string message;
    };
    // Parameters given as an array count as a missing code even when the array holds a valid one,
    // since the method reads named members only.
    const Case cases[] = {
        {json::object(), "missing payment_code"},
        {json::array({code}), "missing payment_code"},
        {{{"payment_code", "short"}}, "payment code too short"},
        {{{"payment_code", wallet::EncodePaymentCode(other_network, network.hrp == "brv" ? "tbrv" : "brv")}},
         "network prefix mismatch"},
        {{{"payment_code", variants.bad_checksum}}, "checksum mismatch"},
        {{{"payment_code", variants.other_network}}, "payment code network mismatch"},
    };
    for (const Case& c : cases) {
        // FailureText is given the expected error code and returns the message. The dumped
        // parameters tell which case of the table failed.
        EXPECT_EQ(FailureText("validatepaymentcode", c.params, -32602), c.message) << c.params.dump();
    }
}

TEST_F(PaycodeMethods, ResolvePaymentCodeReservesAndRecordsAFreshAddress) {
    GrowChain(3);
    wallet::HDWallet* held = Install(InMemoryWallet(6));
    const std::string code = held->GetPaymentCode();
    // Read before the call, because resolving takes this index and moves the counter on by one.
    const uint32_t first_index = held->next_key_index;

    const json first = Call("resolvepaymentcode", {{"payment_code", code},
                                                   {"challenge_b64", kChallenge16},
                                                   {"client_time_unix", 1700000000},
                                                   {"requested_expiry_delta_blocks", 12}});
    const std::string address = first.at("address").get<std::string>();
    ASSERT_NE(held->FindDestinationByAddress(address), std::nullopt);
    // The descriptor and the pq object are copied from the answer, so for these two the comparison
    // proves only that they are present. The algorithm is checked on its own below. The expiry is
    // 3 + 12 = 15.
    json expected = {{"address", address},
                     {"challenge_b64", kChallenge16},
                     {"descriptor_hex", first.at("descriptor_hex")},
                     {"expiry_height", 15},
                     {"issued_height", 3},
                     {"payment_code", code},
                     {"pq", first.at("pq")},
                     {"resolver",
                      {{"mode", "http-insecure"},
                       {"notes", "Unauthenticated resolution. Use only trusted local transport or an authenticated "
                                 "secure channel."}}},
                     {"wallet_persistence", "ephemeral"}};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first["pq"]["algo"], "DIL");
    EXPECT_EQ(held->FindKeyIndexByAddress(address), first_index);
    EXPECT_EQ(held->next_key_index, first_index + 1);
    ASSERT_EQ(held->reservations.size(), 1U);
    // A reference into the vector: its last use has to come before the second call, which appends
    // a reservation and may move the elements.
    const wallet::PaymentCodeReservation& made = held->reservations[0];
    EXPECT_EQ(made.key_index, first_index);
    EXPECT_EQ(made.issued_height, 3U);
    EXPECT_EQ(made.expiry_height, 15U);
    EXPECT_EQ(util::HexEncode(made.challenge), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(made.status, 0);
    EXPECT_GT(made.issued_time, 1700000000U);  // the node's clock, not the payer's

    // Without a challenge the node draws one; the "code" member names the code as well.
    const json second = Call("resolvepaymentcode", {{"code", code}});
    EXPECT_NE(second["address"], first["address"]);
    ASSERT_EQ(held->reservations.size(), 2U);
    const std::string drawn = second["challenge_b64"].get<std::string>();
    // Base64 turns each started group of three bytes into four characters, so 16 bytes give 6 * 4
    // = 24.
    EXPECT_EQ(drawn.size(), 24U);
    // A drawn challenge can't be known in advance, so the answer is held against the one stored in
    // the wallet. The two must agree.
    EXPECT_EQ(drawn, util::Base64Encode(held->reservations[1].challenge));
    EXPECT_EQ(held->reservations[1].key_index, first_index + 1);
}

TEST_F(PaycodeMethods, ResolvePaymentCodeExpiryDeltaIsShortenedNeverRefused) {
    GrowChain(2);
    wallet::HDWallet* held = Install(InMemoryWallet(7));
    const std::string code = held->GetPaymentCode();
    struct Case {
        json delta;
        uint64_t expiry;
    };
    // At height 2 a delta from 1 to 12 is added as it is, so 5 gives 7. Zero, negative values and
    // anything above 12 all end at 2 + 12 = 14. The last value, 2^63, is one more than a signed
    // 64-bit integer can hold and must not wrap into a small or negative delta.
    const Case cases[] = {
        {5, 7}, {1, 3}, {12, 14}, {0, 14}, {13, 14}, {1000, 14}, {-1, 14}, {json(uint64_t{1} << 63), 14},
    };
    // No block is added between the rounds, so the issued height stays 2 although each call
    // reserves another address.
    for (const Case& c : cases) {
        const json result = Call("resolvepaymentcode", {{"payment_code", code}, {"requested_expiry_delta_blocks", c.delta}});
        EXPECT_EQ(result["issued_height"], 2U) << c.delta;
        EXPECT_EQ(result["expiry_height"], c.expiry) << c.delta;
        // JSON numbers compare by value across signed, unsigned and floating types, so the
        // comparison above would not notice a change of type.
        EXPECT_TRUE(result["expiry_height"].is_number_unsigned());
    }
}

TEST_F(PaycodeMethods, ResolvePaymentCodeParameterRefusalsChangeNothing) {
    wallet::HDWallet* held = Install(InMemoryWallet(8));
    const std::string code = held->GetPaymentCode();
    const CodeVariants variants = VariantsOf(code);
    // Puts one more member beside the valid code, so that a refusal can only come from that
    // member.
    const auto with = [&](const char* name, const json& value) { return json{{"payment_code", code}, {name, value}}; };

    struct Case {
        json params;
        std::string message;
    };
    // Text that is not strict base64 gets the same message as a wrong length: an inner space, a
    // trailing newline, a stray '!', an empty string and even the number 16. Nothing is trimmed.
    // For the expiry delta only the type is refused, here a fraction, a string and null; a null
    // counts as given, not as left out. Whole numbers out of range are shortened instead, as the
    // test above shows.
    const Case cases[] = {
        {json::object(), "missing payment_code"},
        {json::array({code}), "missing payment_code"},
        {{{"payment_code", code.substr(0, 15)}}, "payment code too short"},
        {{{"payment_code", "BRV" + code.substr(3)}}, "payment code must be lowercase ASCII"},
        {{{"payment_code", variants.bad_checksum}}, "checksum mismatch"},
        {{{"payment_code", variants.other_network}}, "payment code network mismatch"},
        {with("challenge_b64", kChallenge15), "invalid challenge length"},
        {with("challenge_b64", kChallenge17), "invalid challenge length"},
        {with("challenge_b64", "AAECAwQFBgcI CQoLDA0ODw=="), "invalid challenge length"},
        {with("challenge_b64", "AAECAwQFBgcICQoLDA0ODw==\n"), "invalid challenge length"},
        {with("challenge_b64", "AAECAwQFBgcICQoLDA0OD!=="), "invalid challenge length"},
        {with("challenge_b64", ""), "invalid challenge length"},
        {with("challenge_b64", 16), "invalid challenge length"},
        {with("requested_expiry_delta_blocks", 2.5), "invalid requested_expiry_delta_blocks"},
        {with("requested_expiry_delta_blocks", "5"), "invalid requested_expiry_delta_blocks"},
        {with("requested_expiry_delta_blocks", nullptr), "invalid requested_expiry_delta_blocks"},
    };
    // One snapshot serves the whole table: if any single case took a key or added an address, the
    // comparison after the loop would fail.
    const uint32_t next_before = held->next_key_index;
    const std::size_t addresses_before = held->addresses.size();
    for (const Case& c : cases) {
        EXPECT_EQ(FailureText("resolvepaymentcode", c.params, -32602), c.message) << c.params.dump();
    }
    EXPECT_EQ(held->next_key_index, next_before);
    EXPECT_EQ(held->addresses.size(), addresses_before);
    EXPECT_TRUE(held->reservations.empty());
}

TEST_F(PaycodeMethods, ResolvePaymentCodeWalletRefusals) {
    wallet::HDWallet* held = Install(InMemoryWallet(9));
    const std::string code = held->GetPaymentCode();
    // A well-formed code for this network from another wallet. It passes the parameter checks and
    // fails only when the wallet looks for its own code.
    const std::string foreign = InMemoryWallet(10)->GetPaymentCode();
    const uint32_t next_before = held->next_key_index;

    EXPECT_EQ(FailureText("resolvepaymentcode", {{"payment_code", foreign}}, -42001), "unknown payment code");
    held->Lock();
    EXPECT_EQ(FailureText("resolvepaymentcode", {{"payment_code", code}}, -42002), "wallet locked");
    // The parameters are judged before the wallet: a bad challenge on a locked wallet is -32602.
    EXPECT_EQ(FailureText("resolvepaymentcode", {{"payment_code", code}, {"challenge_b64", kChallenge15}}, -32602),
              "invalid challenge length");
    EXPECT_EQ(held->next_key_index, next_before);
    EXPECT_TRUE(held->reservations.empty());

    // The method changes the wallet, so read-only mode refuses it; without a wallet the gate does.
    server = MakeServer({.wallet_enabled = true, .read_only = true});
    // This server is read-only and has no wallet, so both refusals would fit. The expected text
    // shows that the missing wallet is reported first.
    EXPECT_EQ(FailureText("resolvepaymentcode", {{"payment_code", code}}, -32601), "wallet not loaded");
    // Now a wallet is present, which leaves read-only mode as the reason to refuse.
    server = std::make_unique<rpc::RpcServer>(InMemoryWallet(9), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                              false, std::string(), false, true, uint64_t{300} * 1'048'576,
                                              std::string(), 0, 0, 0);
    EXPECT_EQ(FailureText("resolvepaymentcode", {{"payment_code", code}}, -32001),
              "RPC method disabled in read-only mode");
}

TEST_F(PaycodeMethods, ResolvePaymentCodeSavesTheReservationOrTakesItBack) {
    const std::filesystem::path wallet_dir = files.path() / "d";
    const std::string path = (wallet_dir / "wallet.dat").string();
    wallet::HDWallet* held = Install(wallet::HDWallet::Create(path, "pw", kPolicy));
    ASSERT_NE(held, nullptr);
    const std::string code = held->GetPaymentCode();

    const json resolved = Call("resolvepaymentcode", {{"payment_code", code}, {"challenge_b64", kChallenge16}});
    EXPECT_EQ(resolved["wallet_persistence"], "persistent");
    {
        // A second wallet object read from the file shows what was really written, not what the
        // first one holds in memory. The inner block ends its life before the directory is
        // removed.
        const auto reloaded = wallet::HDWallet::Load(path, "pw");
        ASSERT_NE(reloaded, nullptr);
        ASSERT_EQ(reloaded->reservations.size(), 1U);
        EXPECT_EQ(reloaded->reservations[0].key_index, held->reservations[0].key_index);
        EXPECT_EQ(util::HexEncode(reloaded->reservations[0].challenge), "000102030405060708090a0b0c0d0e0f");
        EXPECT_NE(reloaded->FindDestinationByAddress(resolved["address"].get<std::string>()), std::nullopt);
    }

    // A file that can no longer be written: the address is not handed out and nothing stays.
    std::filesystem::remove_all(wallet_dir);
    // A plain file now bears the directory's name, so "d/wallet.dat" can't be opened and the
    // directory can't be made again. The temporary stream closes the file at the end of the
    // statement.
    std::ofstream(wallet_dir) << "not a directory";
    const uint32_t next_before = held->next_key_index;
    const std::size_t addresses_before = held->addresses.size();
    const std::string message = FailureText("resolvepaymentcode", {{"payment_code", code}}, -42003);
    // Checked apart from the next line, because two empty strings would also be equal.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message, held->last_error);
    // The failed call had to take back its key index and address. The one reservation left belongs
    // to the first call, which was saved.
    EXPECT_EQ(held->next_key_index, next_before);
    EXPECT_EQ(held->addresses.size(), addresses_before);
    EXPECT_EQ(held->reservations.size(), 1U);
}

}  // namespace
}  // namespace brivane::test
