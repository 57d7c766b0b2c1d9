/*
 * Exercises the payment code at three levels: the 80-byte binary payload, the prefixed base32 text
 * around it, and the wallet that derives its own code and reserves addresses for it. The codec
 * tests build a valid sample, damage it in chosen ways and expect the first failing check to name
 * the error while the caller's record stays untouched. The wallet tests compare against codes
 * computed elsewhere, then check that a reservation adds an address and a record together or
 * leaves neither. The selected network is process-wide state, so a test that switches it must put
 * it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/current_network.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// Computed once, independently of this code base, with Python's hashlib and base64 for the seed
// 00 01 .. 1f: scan = sha3_256(b"BRV-PAYCODE-SCAN-V1" + magic + seed), spend root =
// sha3_256(b"BRV-PAYCODE-SPENDROOT-V1" + magic + seed), payload = b"BRVPC1" 01 magic 01 scan
// spend + sha3_256(payload)[:4], text = hrp + "pay1" + lower-case unpadded base32.
const std::string kMainnetCode =
    "brvpay1ijjfmucdgeaueuswgeay4edlddqmuvoynx3oxogqwekouk2mfisyws6g2iemilpd3nu5enkex4asuwrhhkl6kkt74ocq6lcgxaibwrc"
    "weyjr52lntjbcrs4uapjbc3lw";
const std::string kRegtestCode =
    "rbrvpay1ijjfmucdgeaueuswkia5zlr6u4wne33iaf65wuv62sjxyrzeyay6rycmxh2ga5hgbhijsfq53khg2lyerxllnm3qjzplxxklk42x6h"
    "q43hkyi75oat42ytmfn43cgn6c";

// A fixed record with regtest's network id; `kdf_id` keeps its default. The two 32-byte fields
// differ at every index, so a codec that swapped or shifted them could not pass the round trip.
PaymentCode SampleCode() {
    PaymentCode code;
    code.network_id = 0x52565242;
    for (std::size_t i = 0; i < 32; ++i) {
        // The largest value is 31 * 7 + 1 = 218, so nothing wraps in a byte; the other field runs
        // from 255 down to 224.
        code.scan_pubkey[i] = static_cast<uint8_t>(i * 7 + 1);
        code.spend_root_commitment[i] = static_cast<uint8_t>(255 - i);
    }
    return code;
}

// Restores the process-wide network after a test that selects another one.
struct NetworkGuard {
    // Runs on every way out of the test, including the early return of a failed ASSERT. It selects
    // mainnet rather than remembering the earlier choice, so tests are expected to start on
    // mainnet.
    ~NetworkGuard() { config::SelectNetwork(config::NetworkId::mainnet); }
};

TEST(PaymentCodeTest, RoundTripKeepsTheRecordAndHas128Characters) {
    const PaymentCode code = SampleCode();
    // The same record, with regtest's id inside, passes under three prefixes: the text codec does
    // not compare the prefix with `network_id`.
    for (const std::string hrp : {"brv", "rbrv", "tbrv"}) {
        const std::string text = EncodePaymentCode(code, hrp);
        // The 3 and 1 are "pay" and the separator. 80 bytes are 640 bits, which is exactly 128
        // base32 characters of 5 bits, so no padding is needed.
        ASSERT_EQ(text.size(), hrp.size() + 3 + 1 + 128);
        EXPECT_EQ(text.substr(0, hrp.size() + 4), GetPaymentCodePrefix(hrp) + "1");
        PaymentCode decoded;
        // Zero is a value the decoder rejects, so the equality below holds only if decoding really
        // writes this field.
        decoded.kdf_id = 0;
        std::string error = "stale";
        ASSERT_TRUE(DecodePaymentCode(text, hrp, &decoded, &error)) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(decoded, code);
        // An empty expected part accepts any prefix.
        EXPECT_TRUE(DecodePaymentCode(text, "", &decoded, nullptr));
    }
}

TEST(PaymentCodeTest, PayloadErrorsInCheckOrder) {
    const PaymentCodePayload good = EncodePaymentCodePayload(SampleCode());
    // A case first sets the length, then flips bits in a copy of the valid payload.
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::pair<std::size_t, uint8_t>> xors;  // byte offset, bits flipped
        std::string expected;
    };
    // Offsets follow the payload layout: tag at 0, version at 6, network id at 7, kdf at 11, the
    // two 32-byte fields at 12 and 44, checksum at 76. Flipping 0x03 turns version 1 into 2, and
    // flipping 0x01 turns kdf 1 into 0. Those rows damage the checksum too, which proves that it
    // is compared last.
    const std::vector<Case> cases = {
        {"short", 79, {}, "invalid payload length"},
        {"long", 81, {}, "invalid payload length"},
        // Every later fault is present too: the first check decides.
        {"magic", 80, {{0, 0x01}, {6, 0x03}, {11, 0x02}, {76, 0x01}}, "invalid magic"},
        {"version 2 with bad checksum", 80, {{6, 0x03}, {76, 0x01}}, "unsupported version"},
        {"kdf 0", 80, {{11, 0x01}, {77, 0x01}}, "unsupported kdf_id"},
        {"checksum bit", 80, {{79, 0x80}}, "checksum mismatch"},
        {"body bit", 80, {{30, 0x10}}, "checksum mismatch"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(good.begin(), good.end());
        // Length 79 cuts off the last checksum byte and 81 appends a zero; at 80 nothing changes.
        bytes.resize(c.length, 0);
        for (const auto& [offset, bits] : c.xors) bytes[offset] ^= bits;
        PaymentCode out = SampleCode();
        // A marker that no decoded sample would carry, so a partial write before a failure shows
        // up.
        out.network_id = 7;
        std::string error;
        EXPECT_FALSE(DecodePaymentCodePayload(bytes.data(), bytes.size(), &out, &error)) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(out.network_id, 7U) << c.name << ": the out record is written only on success";
    }
    std::string error;
    EXPECT_FALSE(DecodePaymentCodePayload(good.data(), good.size(), nullptr, &error));
    EXPECT_EQ(error, "invalid output pointer");
    PaymentCode out;
    // `error` still holds the null-pointer message here, so the check after it proves that success
    // clears the text.
    EXPECT_TRUE(DecodePaymentCodePayload(good.data(), good.size(), &out, &error));
    EXPECT_TRUE(error.empty());
}

TEST(PaymentCodeTest, TextErrorsInCheckOrder) {
    const std::string good = EncodePaymentCode(SampleCode(), "rbrv");
    const std::string body = good.substr(8);  // the 128 base32 characters
    // The last character carries checksum bits only.
    std::string flipped = good;
    // Picks a letter that differs from the present one whatever it is. The result is still valid
    // base32 of the right length, so only the checksum can refuse it.
    flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
    struct Case {
        std::string text;
        std::string expected_hrp;
        std::string expected;
    };
    // Rows follow the order of the checks: length, character set, separator, prefix, base32,
    // decoded size, checksum. A separator at either end counts as missing, since both sides must
    // hold something. The row with a second '1' inside the body reports bad base32 rather than a
    // wrong prefix, because the text is split at the first '1'. Base32 has no '1' or '8'. 136
    // characters are a whole number of 8-character groups, so that row passes the base32 step and
    // fails on size.
    const std::vector<Case> cases = {
        {"rbrvpay1aaaaaaa", "rbrv", "payment code too short"},  // 15 characters
        {"rbrvpay1" + body.substr(0, 10) + "A" + body.substr(11), "rbrv", "payment code must be lowercase ASCII"},
        {"Rbrvpay" + body, "rbrv", "payment code must be lowercase ASCII"},  // before the separator is sought
        {"rbrvpay1 " + body, "rbrv", "payment code must be lowercase ASCII"},
        {"rbrvpay1" + body.substr(0, 60) + "\x7f" + body.substr(61), "rbrv", "payment code must be lowercase ASCII"},
        {"rbrvpayqqqqqqqqqqqqqqqq", "rbrv", "missing separator"},
        {"1rbrvpayqqqqqqqqqqqqqq", "rbrv", "missing separator"},
        {"rbrvpayqqqqqqqqqqqqqq1", "rbrv", "missing separator"},
        {good, "brv", "network prefix mismatch"},
        {good, "tbrv", "network prefix mismatch"},
        {"rbrvpay1" + body.substr(0, 127), "rbrv", "invalid base32 payload"},
        {good + "a", "rbrv", "invalid base32 payload"},
        {"rbrvpay1" + body.substr(0, 127) + "8", "rbrv", "invalid base32 payload"},
        {"rbrvpay1" + body.substr(0, 20) + "1" + body.substr(21), "rbrv", "invalid base32 payload"},
        {good + "aaaaaaaa", "rbrv", "invalid decoded payload size"},  // 136 characters, 85 bytes
        {flipped, "rbrv", "checksum mismatch"},
    };
    for (const Case& c : cases) {
        PaymentCode out;
        out.network_id = 9;
        std::string error = "stale";
        EXPECT_FALSE(DecodePaymentCode(c.text, c.expected_hrp, &out, &error)) << c.text;
        EXPECT_EQ(error, c.expected) << c.text;
        EXPECT_EQ(out.network_id, 9U) << c.text;
    }
    std::string error;
    EXPECT_FALSE(DecodePaymentCode(good, "rbrv", nullptr, &error));
    EXPECT_EQ(error, "invalid output pointer");
}

TEST(PaymentCodeTest, WalletCodeMatchesIndependentComputation) {
    // Declared first, so it is destroyed last, after the wallet.
    NetworkGuard guard;
    auto wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    ASSERT_TRUE(wallet);
    // Selected after the wallet exists: the code follows the network in force at the call, not the
    // one at creation.
    config::SelectNetwork(config::NetworkId::mainnet);
    EXPECT_EQ(wallet->GetPaymentCode(), kMainnetCode);
    // Asking again must give the same text; the code is not a one-time value.
    EXPECT_EQ(wallet->GetPaymentCode(), kMainnetCode);
    config::SelectNetwork(config::NetworkId::regtest);
    EXPECT_EQ(wallet->GetPaymentCode(), kRegtestCode);
    wallet->Lock();
    // Locking does not withdraw a code the wallet has already given for this network.
    EXPECT_EQ(wallet->GetPaymentCode(), kRegtestCode);

    PaymentCode decoded;
    ASSERT_TRUE(DecodePaymentCode(kRegtestCode, "rbrv", &decoded, nullptr));
    // Equals 0x52565242, the id that `SampleCode` uses.
    EXPECT_EQ(decoded.network_id, 1381388866U);
    EXPECT_EQ(decoded.kdf_id, 1);
}

TEST(PaymentCodeTest, ReservationAppendsAddressAndRecord) {
    auto wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    ASSERT_TRUE(wallet);
    wallet->TopUpAddressPool(3);
    const std::size_t addresses_before = wallet->addresses.size();
    const uint32_t next_before = wallet->next_key_index;

    PaymentCodeReservation request;
    request.key_index = 999;  // replaced by the new address's index
    request.issued_height = 10;
    request.expiry_height = 154;
    request.challenge.fill(0xab);
    request.status = 0;
    // Taken before the call, because `issued_time` is left unset in the request and the wallet
    // fills in the present time. The stored value must then lie between this reading and one made
    // afterwards.
    const auto start = static_cast<uint64_t>(UnixTimeSeconds());
    std::string address = "stale";
    std::string error = "stale";
    ASSERT_TRUE(wallet->ReservePaymentCodeAddress(request, &address, &error)) << error;
    EXPECT_TRUE(error.empty());
    ASSERT_EQ(wallet->addresses.size(), addresses_before + 1);
    EXPECT_EQ(wallet->next_key_index, next_before + 1);
    EXPECT_EQ(address, wallet->addresses.back().address);
    // The reservation takes the next unused key instead of handing out one of the pooled
    // addresses.
    EXPECT_EQ(wallet->addresses.back().key_index, next_before);
    EXPECT_EQ(wallet->FindKeyIndexByAddress(address), next_before);
    ASSERT_EQ(wallet->reservations.size(), 1U);
    const PaymentCodeReservation& stored = wallet->reservations.back();
    EXPECT_EQ(stored.key_index, next_before);
    EXPECT_GE(stored.issued_time, start);
    EXPECT_LE(stored.issued_time, static_cast<uint64_t>(UnixTimeSeconds()));
    EXPECT_EQ(stored.issued_height, 10U);
    EXPECT_EQ(stored.expiry_height, 154U);
    EXPECT_EQ(stored.challenge, request.challenge);

    // A time set by the caller is kept, unlike `key_index`, which is replaced again.
    request.issued_time = 12345;
    ASSERT_TRUE(wallet->ReservePaymentCodeAddress(request, &address, nullptr));
    ASSERT_EQ(wallet->reservations.size(), 2U);
    EXPECT_EQ(wallet->reservations.back().issued_time, 12345U);
    EXPECT_EQ(wallet->reservations.back().key_index, next_before + 1);
}

TEST(PaymentCodeTest, FailedReservationLeavesWalletAsBefore) {
    auto wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    ASSERT_TRUE(wallet);
    wallet->TopUpAddressPool(2);
    // Serves both wallets below: they share the seed and pool size, so they derive identical
    // addresses.
    const auto addresses_before = wallet->ListAddresses();
    const uint32_t next_before = wallet->next_key_index;
    PaymentCodeReservation request;

    wallet->Lock();
    std::string address = "stale";
    std::string error;
    EXPECT_FALSE(wallet->ReservePaymentCodeAddress(request, &address, &error));
    EXPECT_EQ(error, "wallet is locked");
    // The stale text must be cleared, so a caller that ignores the result cannot hand out an old
    // address.
    EXPECT_TRUE(address.empty());
    EXPECT_EQ(wallet->ListAddresses(), addresses_before);
    EXPECT_EQ(wallet->next_key_index, next_before);
    EXPECT_TRUE(wallet->reservations.empty());

    // Neither a file nor the in-memory mark: the save cannot happen and everything is taken back.
    auto fileless = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    fileless->TopUpAddressPool(2);
    // Cleared only after the pool is filled, so that the reservation is the step that fails.
    fileless->in_memory = false;
    error.clear();
    EXPECT_FALSE(fileless->ReservePaymentCodeAddress(request, &address, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(address.empty());
    EXPECT_EQ(fileless->ListAddresses(), addresses_before);
    EXPECT_EQ(fileless->next_key_index, next_before);
    // The lookup tables must shrink back along with the list, or the withdrawn address would still
    // be found as the wallet's own.
    EXPECT_EQ(fileless->address_index.size(), addresses_before.size());
    EXPECT_EQ(fileless->commitment_index.size(), addresses_before.size());
    EXPECT_TRUE(fileless->reservations.empty());
}

}  // namespace
}  // namespace brivane::wallet
