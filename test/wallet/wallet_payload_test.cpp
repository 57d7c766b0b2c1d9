/*
 * Checks the byte format in which a wallet's state is stored, through SerializePayload and
 * ParsePayload. One test sends a filled wallet through both; the others parse bytes put together
 * by PayloadBuilder, so they fix the layout without relying on the serializer. The required fields
 * come first, then an optional watch-only list and tagged parts, and reading may end after the
 * outputs. A failed parse returns false and names the field in last_error. The last test changes
 * the selected network, which other tests share, and has to set it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/current_network.h"
#include "primitives/serialize.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// A payload built field by field: seed, next index, policy, addresses, outputs; the optional
// parts are appended by each test.
struct PayloadBuilder {
    std::vector<uint8_t> bytes;

    // Address i gets key index i, and the next index is the number of addresses. With none given,
    // the seed takes bytes 0 to 31, the next index 32 to 35, the policy byte is 36 and the address
    // count 37. The payload is not complete until Outputs() has been called, even with an empty
    // list.
    explicit PayloadBuilder(const std::vector<std::string>& address_texts = {}) {
        const Seed seed = test::CountingSeed();
        bytes.assign(seed.begin(), seed.end());
        primitives::WriteU32(bytes, static_cast<uint32_t>(address_texts.size()));
        bytes.push_back(1);
        primitives::WriteCompactSize(bytes, address_texts.size());
        for (uint32_t i = 0; i < address_texts.size(); ++i) {
            primitives::WriteU32(bytes, i);
            bytes.push_back(1);
            Text(address_texts[i]);
        }
    }
    PayloadBuilder& Text(const std::string& text) {
        primitives::WriteCompactSize(bytes, text.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // The field order and sizes matter to the error table, which cuts from the end. The coinbase
    // and change flags are not written here, as the format keeps them in a tagged part of its own.
    PayloadBuilder& Outputs(const std::vector<WalletUtxo>& outputs) {
        primitives::WriteCompactSize(bytes, outputs.size());
        for (const WalletUtxo& u : outputs) {
            bytes.insert(bytes.end(), u.txid.begin(), u.txid.end());
            primitives::WriteU32(bytes, u.vout);
            primitives::WriteU64(bytes, u.value);
            primitives::WriteCompactSize(bytes, u.script_pubkey.size());
            bytes.insert(bytes.end(), u.script_pubkey.begin(), u.script_pubkey.end());
            primitives::WriteU32(bytes, u.key_index);
            // The signature policy id, followed by the spent and watch-only bytes.
            bytes.push_back(1);
            bytes.push_back(u.spent ? 1 : 0);
            bytes.push_back(u.watch_only ? 1 : 0);
        }
        return *this;
    }
    // Adds the bytes with no length in front, which suits tags, counts and deliberately incomplete
    // fields.
    PayloadBuilder& Raw(const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    PayloadBuilder& U32(uint32_t v) {
        primitives::WriteU32(bytes, v);
        return *this;
    }
};

// The id gives both the txid and the output index, so an entry that refers to this output can be
// built from one number. The script has two bytes, so with its length byte it takes three in the
// payload.
WalletUtxo PayloadOutput(uint8_t id, uint32_t key_index, bool spent = false, primitives::Amount value = 1000) {
    WalletUtxo u;
    u.txid.bytes.fill(id);
    u.vout = id;
    u.value = value;
    u.script_pubkey = {0x51, 0x20};
    u.key_index = key_index;
    u.spent = spent;
    return u;
}

bool Parse(HDWallet& w, const std::vector<uint8_t>& payload, uint16_t version = 7) {
    return w.ParsePayload(payload, version);
}

TEST(WalletPayloadTest, SerializeThenParseRestoresTheStoredState) {
    auto source = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    WalletUtxo coinbase = PayloadOutput(1, 3);
    // Coinbase and change are set on different outputs, so the checks after loading would notice
    // the two flags being swapped or landing on the wrong output.
    coinbase.coinbase = true;
    WalletUtxo change = PayloadOutput(2, 4, true);
    change.is_change = true;
    source->utxos = {coinbase, change, PayloadOutput(3, 0)};
    source->utxos[2].watch_only = true;
    source->burned_key_indices = {2, 9};
    PaymentCodeReservation r;
    r.key_index = 5;
    r.issued_time = 1'700'000'000;
    r.issued_height = 10;
    r.expiry_height = 30;
    r.challenge.fill(0xAB);
    r.status = 2;
    source->reservations = {r};
    source->birth_height = 0;
    source->last_scan_height = 12;
    // The parser refuses watch-only text that is not an address, so a real one is needed. Only the
    // text is read back, which is why the entry's other fields can stay empty.
    const std::string watched = HDWallet("", "", 0, Seed{}).GetAddressForIndex(0);
    source->watch_only.push_back({watched, {}, {}});
    // The loaded wallet must have no history, so this entry shows that history does not travel
    // with the payload.
    source->history.push_back(HistoryEntry{});

    HDWallet loaded("", "", 0, Seed{});
    ASSERT_TRUE(loaded.ParsePayload(source->SerializePayload(), 7)) << loaded.last_error;
    EXPECT_EQ(loaded.seed, source->seed);
    EXPECT_EQ(loaded.next_key_index, 20U);
    EXPECT_EQ(loaded.ListAddresses(), source->ListAddresses());
    ASSERT_EQ(loaded.utxos.size(), 3U);
    EXPECT_TRUE(loaded.utxos[0].coinbase);
    EXPECT_FALSE(loaded.utxos[0].is_change);
    EXPECT_TRUE(loaded.utxos[1].is_change);
    EXPECT_TRUE(loaded.utxos[1].spent);
    EXPECT_TRUE(loaded.utxos[2].watch_only);
    EXPECT_EQ(loaded.utxos[1].value, 1000U);
    EXPECT_EQ(loaded.burned_key_indices, (std::vector<uint32_t>{2, 9}));
    ASSERT_EQ(loaded.reservations.size(), 1U);
    EXPECT_EQ(loaded.reservations[0].challenge, r.challenge);
    EXPECT_EQ(loaded.reservations[0].expiry_height, 30U);
    EXPECT_EQ(loaded.ReservationCount(), 1U);
    EXPECT_TRUE(loaded.HasReservationForKeyIndex(5));
    EXPECT_FALSE(loaded.HasReservationForKeyIndex(4));
    // A stored height of 0 has to come back as a value and not as a missing height.
    EXPECT_EQ(loaded.birth_height, 0U);
    EXPECT_EQ(loaded.last_scan_height, 12U);
    EXPECT_EQ(loaded.ListWatchOnly(), std::vector<std::string>{watched});
    EXPECT_EQ(loaded.watch_only_index.at(watched), 0U);
    EXPECT_TRUE(loaded.history.empty());
}

TEST(WalletPayloadTest, OptionalPartsAndTags) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint16_t version;
        std::vector<uint32_t> burned;
        std::optional<uint32_t> birth;
    };
    // In the raw bytes the leading 0 is an empty watch-only list and the next byte is a tag: 1 for
    // heights, 2 for output flags, 3 for burned keys, 4 for reservations. Tag 9 is unknown, so the
    // bytes after it are ignored without an error. In the first version 6 case the spent outputs
    // use keys 9, 4 and 4, so the stored list {1} is replaced by {4, 9}, sorted and without the
    // repeat; the unspent output on key 6 adds nothing.
    const std::vector<Case> cases = {
        {"ends after the outputs", PayloadBuilder().Outputs({}).bytes, 7, {}, std::nullopt},
        {"unknown tag stops reading",
         PayloadBuilder().Outputs({}).Raw({0, 9, 0xFF, 0xFF, 1}).bytes, 7, {}, std::nullopt},
        {"burned keys sorted", PayloadBuilder().Outputs({}).Raw({0, 3, 2}).U32(7).U32(2).bytes, 7, {2, 7},
         std::nullopt},
        {"birth height only", PayloadBuilder().Outputs({}).Raw({0, 1, 1}).U32(5).bytes, 7, {}, 5U},
        {"version 6 takes spent own outputs",
         PayloadBuilder().Outputs({PayloadOutput(1, 9, true), PayloadOutput(2, 4, true), PayloadOutput(3, 4, true), PayloadOutput(4, 6)})
             .Raw({0, 3, 1})
             .U32(1)
             .bytes,
         6, {4, 9}, std::nullopt},
        {"version 7 keeps the listed burned keys",
         PayloadBuilder().Outputs({PayloadOutput(1, 9, true), PayloadOutput(2, 4, true)}).Raw({0, 3, 1}).U32(1).bytes, 7, {1},
         std::nullopt},
        {"version 6 without spent outputs keeps the list",
         PayloadBuilder().Outputs({PayloadOutput(1, 9)}).Raw({0, 3, 1}).U32(1).bytes, 6, {1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HDWallet w("", "", 0, Seed{});
        w.history.push_back(HistoryEntry{});
        ASSERT_TRUE(Parse(w, c.payload, c.version)) << w.last_error;
        // An accepted version 6 payload also leaves the wallet at version 7.
        EXPECT_EQ(w.format_version, 7);
        EXPECT_EQ(w.burned_key_indices, c.burned);
        EXPECT_EQ(w.birth_height, c.birth);
        EXPECT_FALSE(w.last_scan_height);
        EXPECT_TRUE(w.watch_only.empty());
        EXPECT_TRUE(w.reservations.empty());
    }
}

TEST(WalletPayloadTest, OutputFlagsApplyToTheFirstMatchingOutput) {
    std::vector<uint8_t> entry;
    // An entry is the txid, the output index and one flags byte. assign() clears what the previous
    // call left in the shared vector, and the caller receives a copy.
    const auto flags_entry = [&](uint8_t id, uint8_t flags) {
        entry.assign(32, id);
        primitives::WriteU32(entry, id);
        entry.push_back(flags);
        return entry;
    };
    PayloadBuilder b;
    // Raw({0, 2, 2}) means no watched addresses, then tag 2 with two entries. The entry for id 7
    // matches no output and is skipped without an error; the one for id 2 reaches the second
    // output, where the value 3 sets both coinbase and change.
    b.Outputs({PayloadOutput(1, 0), PayloadOutput(2, 0)}).Raw({0, 2, 2}).Raw(flags_entry(7, 3)).Raw(flags_entry(2, 3));
    HDWallet w("", "", 0, Seed{});
    ASSERT_TRUE(Parse(w, b.bytes)) << w.last_error;
    EXPECT_FALSE(w.utxos[0].coinbase);
    EXPECT_TRUE(w.utxos[1].coinbase);
    EXPECT_TRUE(w.utxos[1].is_change);
}

TEST(WalletPayloadTest, ParseErrorsTable) {
    const std::string own0 = HDWallet("", "", 0, test::CountingSeed()).GetAddressForIndex(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::string error;
    };
    // Cuts bytes off the end, so each drop count is the size of the fields that follow the cut,
    // plus any part of the cut field itself.
    const auto truncated = [](std::vector<uint8_t> bytes, std::size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    const std::vector<uint8_t> seed_only(32, 1);
    std::vector<uint8_t> bad_policy = PayloadBuilder().bytes;
    // The policy byte comes after 32 seed bytes and the 4-byte next index.
    bad_policy[36] = 2;
    std::vector<uint8_t> long_count = PayloadBuilder().bytes;
    long_count.pop_back();  // the address count
    // 0xFD announces a two-byte number. Zero fits in one byte, so this longer form of the same
    // count is refused.
    long_count.insert(long_count.end(), {0xFD, 0x00, 0x00});
    // Counted from the end, this output has three single bytes, a 4-byte key index, 3 bytes of
    // script with its length, an 8-byte value and a 4-byte index. Dropping 3 + 4 + 3 + 2 therefore
    // leaves 6 of the 8 value bytes, and the parse fails in that field.
    const std::vector<uint8_t> one_output = PayloadBuilder().Outputs({PayloadOutput(1, 0)}).bytes;
    std::vector<uint8_t> bad_output_policy = one_output;
    // The third byte from the end is the policy id, ahead of the spent and watch-only bytes.
    bad_output_policy[bad_output_policy.size() - 3] = 0;
    const std::vector<uint8_t> reservation_head = PayloadBuilder().Outputs({}).Raw({0, 4, 1}).bytes;
    std::vector<uint8_t> bad_status = reservation_head;
    // The 36 zero bytes fill the fields in front of the status. Status 2 is accepted in the round
    // trip above, so 3 is the first value past it.
    bad_status.resize(bad_status.size() + 36, 0);
    bad_status.push_back(3);
    const std::vector<Case> cases = {
        {"seed", {1, 2, 3}, "wallet payload truncated (seed)"},
        {"next index", seed_only, "wallet payload truncated (next key index)"},
        {"policy byte", truncated(PayloadBuilder().bytes, 2), "wallet payload truncated (default policy byte)"},
        {"policy id", bad_policy, "wallet payload contains invalid default signature policy id"},
        {"address count", truncated(PayloadBuilder().bytes, 1), "wallet payload invalid varint (address count)"},
        {"non-canonical address count", long_count, "wallet payload invalid varint (address count)"},
        {"address index", [] {
             // The last byte is the address count; 1 promises an entry that does not follow.
             auto b = PayloadBuilder().bytes;
             b.back() = 1;
             return b;
         }(),
         "wallet payload truncated (address index)"},
        {"address policy", truncated(PayloadBuilder({own0}).bytes, own0.size() + 2),
         "wallet payload truncated (address policy id)"},
        {"address length", truncated(PayloadBuilder({own0}).bytes, own0.size() + 1),
         "wallet payload invalid varint (address length)"},
        {"address bytes", truncated(PayloadBuilder({own0}).bytes, 1), "wallet payload truncated (address bytes)"},
        {"utxo count", PayloadBuilder().bytes, "wallet payload invalid varint (utxo count)"},
        {"utxo txid", PayloadBuilder().Raw({1, 5}).bytes, "wallet payload truncated (utxo txid)"},
        {"utxo index", truncated(one_output, 3 + 4 + 3 + 8 + 2), "wallet payload truncated (utxo outpoint index)"},
        {"utxo value", truncated(one_output, 3 + 4 + 3 + 2), "wallet payload truncated (utxo value)"},
        {"utxo value range", PayloadBuilder().Outputs({PayloadOutput(1, 0, false, 2'100'000'000'000'001)}).bytes,
         "wallet payload contains out-of-range utxo value"},
        {"utxo script length", truncated(one_output, 3 + 4 + 3), "wallet payload invalid varint (utxo script length)"},
        {"utxo script bytes", truncated(one_output, 3 + 4 + 1), "wallet payload truncated (utxo script bytes)"},
        {"utxo key index", truncated(one_output, 3 + 1), "wallet payload truncated (utxo key index)"},
        {"utxo flags", truncated(one_output, 1), "wallet payload truncated (utxo flags)"},
        {"utxo policy", bad_output_policy, "wallet payload contains invalid utxo signature policy id"},
        {"watch-only count", PayloadBuilder().Outputs({}).Raw({0xFD}).bytes,
         "wallet payload invalid varint (watch-only count)"},
        {"watch-only length", PayloadBuilder().Outputs({}).Raw({1}).bytes,
         "wallet payload invalid varint (watch-only address length)"},
        {"watch-only bytes", PayloadBuilder().Outputs({}).Raw({1, 5, 'a'}).bytes,
         "wallet payload truncated (watch-only address bytes)"},
        {"watch-only text", PayloadBuilder().Outputs({}).Raw({1}).Text("nope").bytes,
         "wallet payload contains invalid watch-only address nope"},
        {"metadata flags", PayloadBuilder().Outputs({}).Raw({0, 1}).bytes, "wallet payload truncated (metadata flags)"},
        {"birth height", PayloadBuilder().Outputs({}).Raw({0, 1, 1, 0}).bytes, "wallet payload truncated (birth height)"},
        {"last scan height", PayloadBuilder().Outputs({}).Raw({0, 1, 3, 0, 0, 0, 0}).bytes,
         "wallet payload truncated (last scan height)"},
        {"utxo flags count", PayloadBuilder().Outputs({}).Raw({0, 2}).bytes,
         "wallet payload invalid varint (utxo flags count)"},
        {"utxo flags txid", PayloadBuilder().Outputs({}).Raw({0, 2, 1, 0}).bytes,
         "wallet payload truncated (utxo flags txid)"},
        {"utxo flags index", [] {
             auto b = PayloadBuilder().Outputs({}).Raw({0, 2, 1}).bytes;
             // 32 bytes complete the txid, so the missing field is the index.
             b.resize(b.size() + 32, 0);
             return b;
         }(),
         "wallet payload truncated (utxo flags index)"},
        {"utxo flags byte", [] {
             auto b = PayloadBuilder().Outputs({}).Raw({0, 2, 1}).bytes;
             // 36 bytes cover the txid and the index, so only the flags byte is missing.
             b.resize(b.size() + 36, 0);
             return b;
         }(),
         "wallet payload truncated (utxo flags byte)"},
        {"burned count", PayloadBuilder().Outputs({}).Raw({0, 3}).bytes,
         "wallet payload invalid varint (burned keys count)"},
        {"burned entries", PayloadBuilder().Outputs({}).Raw({0, 3, 2}).U32(1).bytes,
         "wallet payload truncated (burned keys)"},
        {"burned duplicates", PayloadBuilder().Outputs({}).Raw({0, 3, 2}).U32(5).U32(5).bytes,
         "wallet payload contains duplicate burned key indices"},
        {"reservation count", PayloadBuilder().Outputs({}).Raw({0, 4}).bytes,
         "wallet payload invalid varint (payment code reservations count)"},
        {"reservation entries", reservation_head, "wallet payload truncated (payment code reservations)"},
        {"reservation status", bad_status, "wallet payload contains invalid reservation status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new wallet for each case, so last_error cannot be left over from the case before.
        HDWallet w("", "", 0, Seed{});
        EXPECT_FALSE(Parse(w, c.payload));
        EXPECT_EQ(w.last_error, c.error);
    }
    HDWallet w("", "", 0, Seed{});
    // The same payload is accepted as version 7 above, so only the version can cause this failure.
    EXPECT_FALSE(Parse(w, PayloadBuilder().Outputs({}).bytes, 5));
    EXPECT_EQ(w.last_error, "unsupported wallet state version 5");
    // The largest accepted value, one below the one refused in the table.
    EXPECT_TRUE(Parse(w, PayloadBuilder().Outputs({PayloadOutput(1, 0, false, 2'100'000'000'000'000)}).bytes));
}

TEST(WalletPayloadTest, StoredAddressesAreDerivedAgain) {
    const std::string own0 = HDWallet("", "", 0, test::CountingSeed()).GetAddressForIndex(0);
    const std::string own1 = HDWallet("", "", 0, test::CountingSeed()).GetAddressForIndex(1);
    HDWallet w("", "", 0, Seed{});
    ASSERT_TRUE(Parse(w, PayloadBuilder({own0, ""}).Outputs({}).bytes)) << w.last_error;
    EXPECT_EQ(w.ListAddresses(), (std::vector<std::string>{own0, own1}));
    // The address map is filled again during the parse and gives the position in the list.
    EXPECT_EQ(w.address_index.at(own1), 1U);

    // The same key on another network: the stored text no longer matches.
    config::SelectNetwork(config::NetworkId::regtest);
    // Addresses depend on the selected network, so both this derivation and the parse below must
    // run before mainnet is restored. An ASSERT between the two SelectNetwork calls could return
    // early and leave regtest selected for later tests.
    const std::string regtest0 = HDWallet("", "", 0, test::CountingSeed()).GetAddressForIndex(0);
    HDWallet other("", "", 0, Seed{});
    EXPECT_FALSE(Parse(other, PayloadBuilder({own0}).Outputs({}).bytes));
    config::SelectNetwork(config::NetworkId::mainnet);
    // If both networks gave the same text, the mismatch below would prove nothing.
    EXPECT_NE(regtest0, own0);
    // The message carries the index and both texts, stored first and then derived.
    EXPECT_EQ(other.last_error, "wallet address derivation mismatch at index 0 (stored=" + own0 +
                                    ", expected=" + regtest0 +
                                    "); check network selection and wallet compatibility");
}

}  // namespace
}  // namespace brivane::wallet
