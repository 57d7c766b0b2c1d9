/*
 * Checks the transaction writer and parser against hand-assembled bytes, in both directions and
 * over the plain, witness and old inline witness layouts. ParseWhole serves input that must parse
 * to its last byte, Parses answers only yes or no, and Serialized gives hex to compare with the
 * vectors. Other tests call the parser directly, because they watch the offset and the output
 * object: both must stay as they were when a parse fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "primitives/serialize.h"
#include "primitives/transaction_serialize.h"
#include "test_util/hex.h"
#include "tx_vectors.h"

namespace brivane::primitives {
namespace {

using test::Hex;
using test::Unhex;
namespace v = test::vectors;

// The defaults describe the strict modern reader, so a test names only the switch it changes.
// Designated initializers must keep the order of declaration.
struct ParseFlags {
    bool allow_witness = true;
    // Permits a second reading in the old layout when the witness layout does not fit. It has no
    // effect on marked input while allow_witness is false.
    bool inline_fallback = false;
    // Accepts lengths written as fd followed by four bytes, besides the canonical forms.
    bool legacy = false;
};

// Parses a whole buffer; fails the test unless exactly all bytes are consumed.
CTransaction ParseWhole(const std::string& hex, ParseFlags f = {}) {
    const std::vector<uint8_t> bytes = Unhex(hex);
    CTransaction tx;
    std::size_t offset = 0;
    EXPECT_TRUE(DeserializeTransaction(bytes, offset, &tx, f.allow_witness, f.inline_fallback, f.legacy))
        << hex;
    EXPECT_EQ(offset, bytes.size());
    return tx;
}

// The end offset is dropped, so a valid transaction followed by extra bytes counts as parsed. Use
// ParseWhole where the length matters.
bool Parses(const std::vector<uint8_t>& bytes, ParseFlags f = {}) {
    CTransaction tx;
    std::size_t offset = 0;
    return DeserializeTransaction(bytes, offset, &tx, f.allow_witness, f.inline_fallback, f.legacy);
}

std::string Serialized(const CTransaction& tx, bool with_witness) {
    std::vector<uint8_t> out;
    SerializeTransaction(tx, out, with_witness);
    return Hex(out);
}

std::vector<uint8_t> Filled(std::size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

TEST(TransactionSerialize, HandBuiltTransactionMatchesBytes) {
    CTransaction tx;
    tx.version = 2;
    CTxIn in;
    in.prevout.txid.bytes.fill(0x11);
    in.prevout.index = 3;
    in.unlocking_descriptor = {0xab, 0xcd};
    in.sequence = 0xFFFFFFFE;
    tx.vin.push_back(in);
    // Amounts are eight bytes, low byte first: 50000 is 0xc350 and appears in the vector as
    // 50c3000000000000.
    tx.vout.push_back(CTxOut{50000, {0x51, 0x52, 0x53}});
    tx.vout.push_back(CTxOut{100'000'000, {}});
    tx.lock_time = 0x65;

    EXPECT_EQ(Serialized(tx, false), v::kTxA);
    // Asking for the witness layout changes nothing when no input has a witness item.
    EXPECT_EQ(Serialized(tx, true), v::kTxA);
    EXPECT_EQ(ParseWhole(v::kTxA), tx);

    CTransaction wtx;
    wtx.version = 1;
    wtx.vin.resize(2);
    wtx.vin[0].prevout.txid.bytes.fill(0x22);
    // The second item is empty but still counts, so this stack is written as 02 020102 00. Input 1
    // keeps an empty stack, which is the single byte 00.
    wtx.vin[0].witness = {{0x01, 0x02}, {}};
    wtx.vin[1].prevout = {Hash256{}, 1};
    wtx.vin[1].prevout.txid.bytes.fill(0x33);
    wtx.vin[1].unlocking_descriptor = {0xaa};
    wtx.vin[1].sequence = 0;
    wtx.vout.push_back(CTxOut{10000, {0x6a, 0x6a}});
    EXPECT_EQ(Serialized(wtx, true), v::kTxB);
    EXPECT_EQ(Serialized(wtx, false), v::kTxBPlain);
    EXPECT_EQ(ParseWhole(v::kTxB), wtx);
}

TEST(TransactionSerialize, RoundTripsByteForByte) {
    struct Case {
        std::string name, with_witness, plain;
    };
    const Case cases[] = {
        {"plain", v::kTxA, v::kTxA},
        {"witness", v::kTxB, v::kTxBPlain},
        {"coinbase", v::kTxC, v::kTxCPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransaction tx = ParseWhole(c.with_witness);
        EXPECT_EQ(Serialized(tx, true), c.with_witness);
        EXPECT_EQ(Serialized(tx, false), c.plain);
        std::vector<uint8_t> plain;
        SerializeTransactionNoWitness(tx, plain);
        EXPECT_EQ(Hex(plain), c.plain);

        // The plain layout reads back as the transaction without its witness stacks.
        CTransaction stripped = tx;
        for (CTxIn& in : stripped.vin) in.witness.clear();
        EXPECT_EQ(ParseWhole(c.plain), stripped);
    }
}

TEST(TransactionSerialize, AppendsToExistingOutputAndPartsMatch) {
    const CTransaction tx = ParseWhole(v::kTxB);
    std::vector<uint8_t> out = {0xee};
    SerializeTransaction(tx, out, true);
    EXPECT_EQ(Hex(out), "ee" + v::kTxB);

    std::vector<uint8_t> ins, outs, wits;
    WriteTxIns(tx.vin, ins);
    WriteTxOuts(tx.vout, outs);
    WriteWitnesses(tx.vin, wits);
    // Two hex digits are one byte, here the count, which the caller of WriteTxIns has to write
    // itself.
    EXPECT_EQ(Hex(ins), v::kTxBInputs.substr(2));  // without the count
    EXPECT_EQ(Hex(outs), v::kTxBOutputs.substr(2));
    EXPECT_EQ(Hex(wits), v::kTxBWitness);  // one stack per input, the empty one included
}

TEST(TransactionSerialize, WitnessLayoutOnlyWithWitnessItems) {
    CTransaction tx = ParseWhole(v::kTxA);
    tx.vin.push_back(tx.vin[0]);
    EXPECT_EQ(Serialized(tx, true), Serialized(tx, false));

    // Marker and flag present but every stack empty: accepted, and written back plain.
    const std::string marked = "01000000" "0001" + v::kTxCInputs + v::kTxCOutputs + "00" "00000000";
    const CTransaction parsed = ParseWhole(marked);
    EXPECT_FALSE(parsed.HasWitness());
    EXPECT_EQ(Serialized(parsed, true), v::kTxCPlain);
}

TEST(TransactionSerialize, MarkerHandling) {
    std::string bad_flag = v::kTxB;
    // The version takes hex digits 0 to 7 and the marker 8 and 9, so the flag starts at digit 10.
    bad_flag.replace(10, 2, "02");  // marker 00, flag 02
    EXPECT_FALSE(Parses(Unhex(bad_flag)));
    EXPECT_FALSE(Parses(Unhex(v::kTxB), {.allow_witness = false}));
    EXPECT_FALSE(Parses(Unhex(v::kTxB), {.allow_witness = false, .inline_fallback = true}));
    EXPECT_TRUE(Parses(Unhex(v::kTxBPlain), {.allow_witness = false}));

    // Witness layout with no inputs.
    EXPECT_FALSE(Parses(Unhex("01000000" "0001" "00" + v::kTxCOutputs + "00000000")));
}

TEST(TransactionSerialize, ZeroInputsDoNotRoundTrip) {
    // The input count 0x00 is taken for the witness marker.
    for (int outputs = 0; outputs <= 2; ++outputs) {
        // The output count lands where the flag is read. Counts 0 and 2 are unknown flags. Count 1
        // looks like the witness flag, and the next byte, 0x10 from the value 10000 (0x2710), then
        // reads as 16 inputs, far more than the remaining bytes can hold.
        CTransaction tx;
        for (int i = 0; i < outputs; ++i) tx.vout.push_back(CTxOut{10000, {0x51}});
        std::vector<uint8_t> bytes;
        SerializeTransaction(tx, bytes, true);
        EXPECT_FALSE(Parses(bytes)) << outputs << " outputs";
    }
}

TEST(TransactionSerialize, WitnessItemLimit) {
    CTransaction tx = ParseWhole(v::kTxA);
    tx.vin[0].witness.assign(64, {0x5a});
    std::vector<uint8_t> ok;
    SerializeTransaction(tx, ok, true);
    CTransaction back;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeTransaction(ok, offset, &back, true, false, false));
    EXPECT_EQ(back, tx);

    // The 65th item is empty, which shows that the limit counts items and not their bytes.
    tx.vin[0].witness.emplace_back();
    std::vector<uint8_t> too_many;
    SerializeTransaction(tx, too_many, true);
    EXPECT_FALSE(Parses(too_many));
}

TEST(TransactionSerialize, LargeFieldsCrossCompactSizeBoundaries) {
    CTransaction tx = ParseWhole(v::kTxB);
    tx.vout[0].script_pubkey = Filled(253, 0x01);          // FD prefix
    tx.vin[1].unlocking_descriptor = Filled(65535, 0x02);  // largest FD value
    // 65536 is the first length that needs the fe prefix with four bytes, while 3309 and 1952 use
    // fd with two. Input 0 keeps its small stack, so several length forms meet in one buffer.
    tx.vin[1].witness = {Filled(65536, 0x03), Filled(3309, 0x04), Filled(1952, 0x05)};
    std::vector<uint8_t> bytes;
    SerializeTransaction(tx, bytes, true);
    CTransaction back;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeTransaction(bytes, offset, &back, true, false, false));
    EXPECT_EQ(back, tx);
    EXPECT_EQ(offset, bytes.size());
}

TEST(TransactionSerialize, HostileCountsAndLengthsFailWithoutAllocating) {
    const std::string head = "01000000";
    const std::string input = "01" + std::string(64, '2') + "00000000" "00" "ffffffff";
    const std::string out = "01" "1027000000000000" "00";
    // Added to an offset, this length wraps round to one less than the offset and would pass a
    // simple end check. A length has to be compared with the bytes that remain.
    const std::string huge = "ffffffffffffffffff";  // 2^64 - 1
    struct Case {
        std::string hex;
        // With the fallback, a witness-layout buffer may legitimately parse in the inline
        // layout (marker read as zero inputs, flag as one output), so only the plain-layout
        // cases are checked with it.
        bool check_fallback;
    };
    // The other large values are 2^60 as an input count, which overflows 64 bits once multiplied
    // by 16 or more, and 2^63 - 1 as an item length, the largest signed 64-bit value. The zero
    // padding gives the parser some bytes to read, though far fewer than the counts call for.
    const Case cases[] = {
        {head + "feffffff00" + std::string(200, '0'), true},  // input count 0x00ffffff
        {head + "ff" "0000000000000010" + std::string(200, '0'), true},
        {head + input + "feffffff00" + std::string(200, '0'), true},  // output count
        {head + "01" + std::string(64, '2') + "00000000" + huge + "ffffffff" + out + "00000000", true},
        {head + input + "01" "1027000000000000" + huge + "00000000", true},  // script length
        {head + "0001" + input + out + "feffffff00" + "00000000", false},     // witness items
        {head + "0001" + input + out + "01" + huge + "00000000", false},      // witness item length
        {head + "0001" + input + out + "01" "ff" "ffffffffffffff7f" + "00000000", false},
    };
    for (const Case& c : cases) {
        for (bool legacy : {false, true}) {
            EXPECT_FALSE(Parses(Unhex(c.hex), {.legacy = legacy})) << c.hex;
            if (c.check_fallback) {
                EXPECT_FALSE(Parses(Unhex(c.hex), {.inline_fallback = true, .legacy = legacy})) << c.hex;
            }
        }
    }
}

TEST(TransactionSerialize, EveryTruncationFailsAndLeavesOutputUntouched) {
    // The inline fallback is exercised on the plain vector only: a cut witness-layout buffer
    // may parse in the inline layout (its marker read as zero inputs).
    for (const std::string& hex : {v::kTxA, v::kTxB, v::kTxC}) {
        const std::vector<uint8_t> full = Unhex(hex);
        for (std::size_t len = 0; len < full.size(); ++len) {
            const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
            // For the two witness vectors the second value is false as well, so they run twice
            // without the fallback.
            for (bool fallback : {false, hex == v::kTxA}) {
                CTransaction tx;
                // A marker value: the vectors use versions 1 and 2 and a new object has 1, so 77
                // survives only if the failed parse wrote nothing to the version.
                tx.version = 77;
                std::size_t offset = 0;
                ASSERT_FALSE(DeserializeTransaction(cut, offset, &tx, true, fallback, false))
                    << "length " << len << " of " << hex;
                EXPECT_EQ(offset, 0U);
                EXPECT_EQ(tx.version, 77U);
            }
        }
    }
}

TEST(TransactionSerialize, CorruptedBytesNeverReadOutOfBounds) {
    const std::vector<uint8_t> full = Unhex(v::kTxB);
    for (std::size_t i = 0; i < full.size(); ++i) {
        // 00 and 01 are the marker and flag values as well as small counts, and fd, fe and ff
        // start longer lengths. Some changes still give a valid transaction, such as a different
        // amount, so success is allowed and only the end offset is checked.
        for (uint8_t b : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xfd}, uint8_t{0xfe}, uint8_t{0xff}}) {
            std::vector<uint8_t> bytes = full;
            bytes[i] = b;
            for (bool fallback : {false, true}) {
                CTransaction tx;
                std::size_t offset = 0;
                if (DeserializeTransaction(bytes, offset, &tx, true, fallback, false)) {
                    EXPECT_LE(offset, bytes.size());
                }
            }
        }
    }
}

TEST(TransactionSerialize, ReadsFromOffsetAndIgnoresTrailingBytes) {
    const std::vector<uint8_t> bytes = Unhex(v::kTxA + v::kTxB + "ee");
    std::size_t offset = 0;
    CTransaction a, b, c;
    ASSERT_TRUE(DeserializeTransaction(bytes, offset, &a, true, false, false));
    EXPECT_EQ(offset, v::kTxA.size() / 2);
    ASSERT_TRUE(DeserializeTransaction(bytes, offset, &b, true, false, false));
    EXPECT_EQ(offset, bytes.size() - 1);
    EXPECT_EQ(b, ParseWhole(v::kTxB));
    EXPECT_FALSE(DeserializeTransaction(bytes, offset, &c, true, false, false));
    EXPECT_EQ(offset, bytes.size() - 1);
    // Past the end, an unsigned size minus offset would wrap to a huge remainder, so the parser
    // has to test for this before subtracting. The fallback is on so that it cannot get round the
    // test.
    offset = bytes.size() + 5;
    EXPECT_FALSE(DeserializeTransaction(bytes, offset, &c, true, true, false));
}

// Old layout: each witness stack sits between the input's descriptor and its sequence.
const std::string kInline = "01000000" "01" + std::string(64, '2') + "00000000" "00" +
                            "01" "020102" + "ffffffff" + v::kTxBOutputs + "00000000";

TEST(TransactionSerialize, InlineWitnessFallback) {
    // Read as the plain layout, the stack bytes 01 02 01 02 pass for the sequence. The real
    // sequence then starts the output count with ff, which takes in the next eight bytes and gives
    // a count far too large for the buffer.
    EXPECT_FALSE(Parses(Unhex(kInline)));
    EXPECT_FALSE(Parses(Unhex(kInline), {.allow_witness = false, .inline_fallback = true}));

    const CTransaction tx = ParseWhole(kInline, {.inline_fallback = true});
    ASSERT_EQ(tx.vin.size(), 1U);
    EXPECT_EQ(tx.vin[0].witness, (std::vector<std::vector<uint8_t>>{{0x01, 0x02}}));
    EXPECT_EQ(tx.vin[0].sequence, 0xFFFFFFFFU);
    EXPECT_EQ(tx.vout, ParseWhole(v::kTxB).vout);

    // A marker with an unknown flag goes straight to the inline layout when allowed: here
    // the zero input count and the two outputs after it parse in that layout.
    const std::string odd_flag = "01000000" "00" "02" "1027000000000000" "00"
                                 "2027000000000000" "00" "00000000";
    EXPECT_FALSE(Parses(Unhex(odd_flag)));
    const CTransaction odd = ParseWhole(odd_flag, {.inline_fallback = true});
    EXPECT_TRUE(odd.vin.empty());
    ASSERT_EQ(odd.vout.size(), 2U);
    // The second amount's bytes 20 27 are 0x2720, which is 10016, so both outputs were read from
    // their proper places.
    EXPECT_EQ(odd.vout[1].value, 10016U);

    // A well-formed modern transaction is never reinterpreted.
    EXPECT_EQ(ParseWhole(v::kTxB, {.inline_fallback = true}), ParseWhole(v::kTxB));
}

TEST(TransactionSerialize, LegacyCompactSizes) {
    // Transaction A with its descriptor length in the legacy five-byte form.
    std::string legacy = v::kTxA;
    const std::size_t at = legacy.find("02abcd");
    ASSERT_NE(at, std::string::npos);
    // Only the length byte 02 is replaced; the descriptor bytes stay. The strict reader takes just
    // two bytes after fd and gets 2, a value that must be written in one byte, so it refuses.
    legacy.replace(at, 2, "fd02000000");
    EXPECT_FALSE(Parses(Unhex(legacy)));
    EXPECT_EQ(ParseWhole(legacy, {.legacy = true}), ParseWhole(v::kTxA));
    // The canonical form is also valid for the legacy reader.
    EXPECT_EQ(ParseWhole(v::kTxB, {.legacy = true}), ParseWhole(v::kTxB));
}

TEST(TransactionSizes, MatchSerializations) {
    const SerializedSizes a = GetTransactionSizes(ParseWhole(v::kTxA));
    EXPECT_EQ(a, (SerializedSizes{v::kTxA.size() / 2, 0, v::kTxA.size() / 2}));

    const SerializedSizes b = GetTransactionSizes(ParseWhole(v::kTxB));
    const uint64_t base = v::kTxBPlain.size() / 2, total = v::kTxB.size() / 2;
    // The middle figure covers the marker and flag as well as the stacks. For B that is 2 + 6 = 8
    // bytes, on a base of 104 and a total of 112.
    EXPECT_EQ(b, (SerializedSizes{base, total - base, total}));

    CTransaction big = ParseWhole(v::kTxB);
    // These lengths need prefixes of three and five bytes, so a size computed with one-byte
    // prefixes would come out too small.
    big.vin[0].witness = {Filled(3309, 1), Filled(70000, 2)};
    big.vout[0].script_pubkey = Filled(300, 3);
    std::vector<uint8_t> plain, full;
    SerializeTransaction(big, plain, false);
    SerializeTransaction(big, full, true);
    EXPECT_EQ(GetTransactionSizes(big), (SerializedSizes{plain.size(), full.size() - plain.size(), full.size()}));
}

}  // namespace
}  // namespace brivane::primitives
