// Message codec: exact layouts, strict parsers and the bounds that refuse forged counts.
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "primitives/block_serialize.h"
#include "test_util/hex.h"

namespace brivane::net {
namespace {

using primitives::CBlockHeader;
using primitives::Hash256;
using test::Hex;
using test::Unhex;

// Message::type holds a plain 16-bit number, so a MessageType has to be cast before it can be
// stored there or compared with it.
constexpr uint16_t Wire(MessageType type) { return static_cast<uint16_t>(type); }

// Each of the 32 bytes gets the same value, so the hash reads the same in either byte order and
// its hex form is one pair repeated: FilledHash(0x11) prints as 64 ones.
Hash256 FilledHash(uint8_t value) {
    Hash256 hash;
    for (uint8_t& b : hash) b = value;
    return hash;
}

// The step of 13 is odd, so values repeat only after 256 bytes, and a field cut a few bytes too
// early or late compares unequal. Seed 1 gives 1, 14, 27 and so on, wrapping modulo 256; different
// seeds keep neighbouring fields apart.
std::vector<uint8_t> PayloadPattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// Goes round the Make functions, so a test can put bytes no encoder would write under any type and
// hand them straight to a parser.
Message WithPayload(MessageType type, std::vector<uint8_t> payload) { return Message{Wire(type), std::move(payload)}; }

// Joins byte strings in the order given. A braced part such as {0x00} is a list of byte values,
// here a single zero byte, not a size.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The encoded form of FilledHash(value), for building expected payloads. The parentheses matter:
// with braces, {32, value} would be a vector of two bytes.
std::vector<uint8_t> HashBytes(uint8_t value) { return std::vector<uint8_t>(32, value); }

// ---- Version ------------------------------------------------------------------------------

VersionPayload SampleVersion() {
    // A valid starting point from which the tests change one field at a time. Version 5 is the
    // lowest they expect to be accepted, and the timestamp has eight different bytes so that a
    // wrong byte order shows.
    VersionPayload v;
    v.version = 5;
    v.services = 3;
    v.timestamp = 0x0102030405060708;
    v.transport_mode = 1;
    v.encrypt_request = false;
    v.network_id = "regtest";
    v.genesis_hash = FilledHash(0x11);
    return v;
}

// Pins the offsets that later tests index directly: version at 0, services at 4, timestamp at 12,
// mode at 20, encrypt flag at 21, network id length at 22, then the id and the 32-byte genesis
// hash. Integers are little-endian, so version 5 is 05000000.
TEST(VersionMessageTest, EncodesTheDocumentedLayout) {
    const Message m = MakeVersionMessage(SampleVersion());
    // Compared with a literal rather than Wire(MessageType::Version), so renumbering the enum
    // fails here instead of silently changing the wire format.
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(Hex(m.payload), "05000000"
                              "0300000000000000"
                              "0807060504030201"
                              "01"
                              "00"
                              "07" "72656774657374" +
                                  std::string(64, '1'));
}

TEST(VersionMessageTest, RoundTrips) {
    std::vector<VersionPayload> cases;
    cases.push_back(SampleVersion());
    // The lower end of the variable part: no id at all, with the encrypt flag and mode each at the
    // value SampleVersion does not use.
    VersionPayload empty_id = SampleVersion();
    empty_id.network_id.clear();
    empty_id.encrypt_request = true;
    empty_id.transport_mode = 0;
    cases.push_back(empty_id);
    // The upper end: 64 characters is the longest id the parser takes, and the integers have all
    // their bits set, so a field read too narrow or with the wrong sign comes back different.
    VersionPayload longest = SampleVersion();
    longest.network_id = std::string(64, 'x');
    longest.timestamp = -1;
    longest.version = 0xFFFFFFFF;
    longest.services = ~uint64_t{0};
    cases.push_back(longest);
    VersionPayload binary_id = SampleVersion();
    binary_id.network_id = std::string("\x00\xff\x80 id", 6);  // no character set is imposed
    cases.push_back(binary_id);

    for (const VersionPayload& v : cases) {
        VersionPayload parsed;
        ASSERT_TRUE(ParseVersionMessage(MakeVersionMessage(v), &parsed)) << v.network_id;
        EXPECT_EQ(parsed, v);
    }
}

// 22 fixed bytes, one length byte and the 32-byte hash make 55. Byte 22 is the length, which is
// still written as 0 when the id is empty.
TEST(VersionMessageTest, SmallestValidPayloadIs55Bytes) {
    VersionPayload v = SampleVersion();
    v.network_id.clear();
    const Message m = MakeVersionMessage(v);
    ASSERT_EQ(m.payload.size(), 55U);
    EXPECT_EQ(m.payload[22], 0x00);
    VersionPayload parsed;
    EXPECT_TRUE(ParseVersionMessage(m, &parsed));
}

// Starts from a payload known to be valid and spoils one thing per case, so that a refusal can be
// put down to that one change. The accepted values next to the limits are checked at the end.
TEST(VersionMessageTest, RefusesMalformedPayloads) {
    const std::vector<uint8_t> valid = MakeVersionMessage(SampleVersion()).payload;
    struct Case {
        const char* name;
        // Built only when the loop calls it. The lambdas capture the valid payload and the helpers
        // by reference, so they must run before this test returns.
        std::function<std::vector<uint8_t>()> payload;
    };
    // Encoding goes through the normal encoder, so everything but the version stays well-formed
    // and the parser has only the number to object to.
    auto with_version = [&](uint32_t version) {
        VersionPayload v = SampleVersion();
        v.version = version;
        return MakeVersionMessage(v).payload;
    };
    // These cases need the encoder to write the id at full length: if it cut 65 characters to 64,
    // the payload would parse and the case would fail. At 253 the CompactSize length also changes
    // form, from one byte to FD FD 00.
    auto with_id_length = [&](std::size_t n) {
        VersionPayload v = SampleVersion();
        v.network_id = std::string(n, 'n');
        return MakeVersionMessage(v).payload;
    };
    const std::vector<Case> cases = {
        {"one trailing byte", [&] { return Concat({valid, {0x00}}); }},
        {"network id of 65 bytes", [&] { return with_id_length(65); }},
        {"network id of 253 bytes", [&] { return with_id_length(253); }},
        {"version 4", [&] { return with_version(4); }},
        {"version 0", [&] { return with_version(0); }},
        {"mode byte 2", [&] { auto p = valid; p[20] = 2; return p; }},
        {"encrypt byte 2", [&] { auto p = valid; p[21] = 2; return p; }},
        {"encrypt byte 255", [&] { auto p = valid; p[21] = 0xFF; return p; }},
        {"21 bytes", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 21); }},
        {"22 bytes, no length", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 22); }},
        {"genesis hash one byte short", [&] { return std::vector<uint8_t>(valid.begin(), valid.end() - 1); }},
        {"network id longer than the rest", [&] {
             // Length 40 is followed by 50 bytes, so the id would fit but leave just 10 bytes for
             // the 32-byte genesis hash. At 73 bytes the payload is well above the 55-byte
             // minimum, so a check of the total size alone would let it through.
             auto p = std::vector<uint8_t>(valid.begin(), valid.begin() + 22);
             p.push_back(40);
             p.insert(p.end(), 50, 'a');
             return p;
         }},
        {"non-minimal length FD 07 00", [&] {
             // The single length byte 07 is replaced by the three-byte form of the same number,
             // and the rest resumes at byte 23. Accepting it would let one message have several
             // encodings.
             return Concat({std::vector<uint8_t>(valid.begin(), valid.begin() + 22), {0xFD, 0x07, 0x00},
                            std::vector<uint8_t>(valid.begin() + 23, valid.end())});
         }},
        {"empty", [] { return std::vector<uint8_t>{}; }},
    };
    for (const Case& c : cases) {
        VersionPayload parsed;
        EXPECT_FALSE(ParseVersionMessage(WithPayload(MessageType::Version, c.payload()), &parsed)) << c.name;
    }

    // The nearest values inside the bounds are accepted: version 5 beside the refused 4, and an id
    // of 64 bytes beside the refused 65. Without these, a parser that refused everything would
    // pass the loop above.
    VersionPayload parsed;
    EXPECT_TRUE(ParseVersionMessage(WithPayload(MessageType::Version, with_version(5)), &parsed));
    EXPECT_TRUE(ParseVersionMessage(WithPayload(MessageType::Version, with_id_length(64)), &parsed));
}

// The struct field is wider than its one byte on the wire. 0x0101 is cut to 0x01 at offset 20, and
// the upper byte must not spill into the encrypt flag that follows.
TEST(VersionMessageTest, EncoderWritesLowByteOfTransportMode) {
    VersionPayload v = SampleVersion();
    v.transport_mode = 0x0101;
    EXPECT_EQ(MakeVersionMessage(v).payload[20], 0x01);
}

// Unlike the other messages with a fixed size, a verack may carry extra bytes: the payload {1, 2,
// 3} is still recognised, and only a different type is turned down.
TEST(VerackMessageTest, RecognisedByTypeAlone) {
    const Message m = MakeVerackMessage();
    EXPECT_EQ(m.type, 2);
    EXPECT_TRUE(m.payload.empty());
    EXPECT_TRUE(IsVerackMessage(m));
    EXPECT_TRUE(IsVerackMessage(WithPayload(MessageType::Verack, {1, 2, 3})));
    EXPECT_FALSE(IsVerackMessage(WithPayload(MessageType::Version, {})));
}

// ---- Inventory ----------------------------------------------------------------------------

struct InventoryCodec {
    const char* name;
    MessageType type;
    Message (*make)(const std::vector<InvItem>&);
    bool (*parse)(const Message&, std::vector<InvItem>*);
};

// Inv and getdata share one payload format and differ only in type, so both inventory tests run
// over this table and a change to one codec alone is noticed.
const InventoryCodec kInventoryCodecs[] = {
    {"inv", MessageType::Inv, MakeInvMessage, ParseInvMessage},
    {"getdata", MessageType::GetData, MakeGetDataMessage, ParseGetDataMessage},
};

// One item is 36 bytes: the kind as four little-endian bytes, then a 32-byte hash. Kind is not
// checked here, which lets the tests build items of kind 0 and 3 for the parser to refuse.
std::vector<uint8_t> InvItemBytes(uint32_t kind, uint8_t fill) {
    return Concat({{static_cast<uint8_t>(kind), static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind >> 16),
                    static_cast<uint8_t>(kind >> 24)},
                   HashBytes(fill)});
}

// CompactSize count followed by `n` well-formed items.
std::vector<uint8_t> InventoryPayload(std::vector<uint8_t> count_bytes, std::size_t n) {
    // The count is passed as raw bytes and need not agree with `n`, so a case can claim two items
    // and supply one, or write the count in a longer form than needed.
    std::vector<uint8_t> payload = std::move(count_bytes);
    payload.reserve(payload.size() + n * 36);
    for (std::size_t i = 0; i < n; ++i) {
        // Kinds alternate between 1 and 2, the two that are valid. The hash byte wraps at 256, so
        // item 256 equals item 0, and a large payload shows that repeated items are accepted.
        const auto item = InvItemBytes(1 + (i % 2), static_cast<uint8_t>(i));
        payload.insert(payload.end(), item.begin(), item.end());
    }
    return payload;
}

// Works on its own copy, so the caller's bytes stay whole. The input must not be empty, since
// pop_back on an empty vector is undefined.
std::vector<uint8_t> WithoutLastByte(std::vector<uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
}

TEST(InventoryMessageTest, EncodesAndRoundTrips) {
    const std::vector<InvItem> items = {{1, FilledHash(0xAA)}, {2, FilledHash(0xBB)}};
    for (const InventoryCodec& codec : kInventoryCodecs) {
        SCOPED_TRACE(codec.name);
        const Message m = codec.make(items);
        EXPECT_EQ(m.type, Wire(codec.type));
        // The two adjacent literals join first: 02 is the count and 01000000 the first item's
        // kind. The same hex is expected from both codecs.
        EXPECT_EQ(Hex(m.payload), "02" "01000000" + Hex(HashBytes(0xAA)) + "02000000" + Hex(HashBytes(0xBB)));
        std::vector<InvItem> parsed;
        ASSERT_TRUE(codec.parse(m, &parsed));
        EXPECT_EQ(parsed, items);
    }
}

TEST(InventoryMessageTest, CountBoundsAndStrictness) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool accepted;
        std::size_t items;
    };
    // FD introduces a two-byte little-endian count, so FD 50 C3 is 0xC350, or 50,000, the largest
    // accepted. The 50,001 case supplies all its items, leaving the limit as the only ground for
    // refusal. For the 2^63 count, 2^63 * 36 wraps to 0 in 64 bits, which would match the zero
    // bytes that follow, so a size check by plain multiplication is not enough.
    const std::vector<Case> cases = {
        {"count 0 alone", {0x00}, true, 0},
        {"count 0 followed by a byte", {0x00, 0x00}, false, 0},
        {"one item", InventoryPayload({0x01}, 1), true, 1},
        {"kind 3", Concat({{0x01}, InvItemBytes(3, 1)}), false, 0},
        {"kind 0", Concat({{0x01}, InvItemBytes(0, 1)}), false, 0},
        {"count larger than the items present", InventoryPayload({0x02}, 1), false, 0},
        {"item one byte short", WithoutLastByte(InventoryPayload({0x01}, 1)), false, 0},
        {"trailing byte", Concat({InventoryPayload({0x01}, 1), {0x00}}), false, 0},
        {"non-minimal count", InventoryPayload({0xFD, 0x01, 0x00}, 1), false, 0},
        {"empty payload", {}, false, 0},
        {"50,000 items", InventoryPayload({0xFD, 0x50, 0xC3}, 50'000), true, 50'000},
        {"50,001 items, all present", InventoryPayload({0xFD, 0x51, 0xC3}, 50'001), false, 0},
        // A forged count near 2^64 with nothing behind it: refused before any reservation.
        {"count 2^63", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}, false, 0},
    };
    for (const InventoryCodec& codec : kInventoryCodecs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codec.name) + ": " + c.name);
            // Starts with one item so that an accepted parse has to replace the old contents:
            // count 0 must leave 0 items, not 1, and one item must leave 1, not 2.
            std::vector<InvItem> parsed = {{1, FilledHash(9)}};
            const bool ok = codec.parse(WithPayload(codec.type, c.payload), &parsed);
            EXPECT_EQ(ok, c.accepted);
            if (c.accepted) {
                EXPECT_EQ(parsed.size(), c.items);
            }
        }
    }
}

// ---- GetHeaders / Headers -----------------------------------------------------------------

TEST(GetHeadersMessageTest, EncodesAndRoundTrips) {
    GetHeadersPayload payload;
    payload.locator = {FilledHash(1), FilledHash(2)};
    payload.stop_hash = FilledHash(3);
    // 2000 is 0x7D0, written last as d0070000. It is also the most the parser lets through, so
    // this value comes back unchanged.
    payload.max_headers = 2000;
    const Message m = MakeGetHeadersMessage(payload);
    EXPECT_EQ(m.type, 12);
    EXPECT_EQ(Hex(m.payload), "02" + Hex(HashBytes(1)) + Hex(HashBytes(2)) + Hex(HashBytes(3)) + "d0070000");
    GetHeadersPayload parsed;
    ASSERT_TRUE(ParseGetHeadersMessage(m, &parsed));
    EXPECT_EQ(parsed, payload);
}

// Two limits that act differently: too many locator hashes refuse the whole message, while a
// max_headers that is too high is lowered and the message still accepted.
TEST(GetHeadersMessageTest, BoundsAndCap) {
    auto payload_with = [](std::size_t locators, uint32_t max_headers) {
        GetHeadersPayload p;
        for (std::size_t i = 0; i < locators; ++i) p.locator.push_back(FilledHash(static_cast<uint8_t>(i)));
        p.stop_hash = FilledHash(0xEE);
        p.max_headers = max_headers;
        return MakeGetHeadersMessage(p);
    };

    GetHeadersPayload parsed;
    const Message smallest = payload_with(0, 10);
    // One count byte, the 32-byte stop hash and the four bytes of max_headers make 37.
    ASSERT_EQ(smallest.payload.size(), 37U);
    ASSERT_TRUE(ParseGetHeadersMessage(smallest, &parsed));
    EXPECT_TRUE(parsed.locator.empty());
    EXPECT_EQ(parsed.max_headers, 10U);

    // A request for 5000 headers is cut to 2000 rather than refused.
    ASSERT_TRUE(ParseGetHeadersMessage(payload_with(3, 5000), &parsed));
    EXPECT_EQ(parsed.max_headers, 2000U);
    EXPECT_TRUE(ParseGetHeadersMessage(payload_with(64, 1), &parsed));
    // `parsed` still held three locators from the call before, so 64 rather than 67 also shows
    // that a new parse replaces the list.
    EXPECT_EQ(parsed.locator.size(), 64U);
    EXPECT_FALSE(ParseGetHeadersMessage(payload_with(65, 1), &parsed));

    Message trailing = payload_with(1, 1);
    trailing.payload.push_back(0);
    EXPECT_FALSE(ParseGetHeadersMessage(trailing, &parsed));
    Message short_trailer = payload_with(0, 1);
    short_trailer.payload.pop_back();  // 36 bytes: no room for stop hash and max_headers
    EXPECT_FALSE(ParseGetHeadersMessage(short_trailer, &parsed));
    // With the count raised from 2 to 3, the stop hash would be taken as the third locator and
    // only 4 bytes would remain where 36 are needed.
    Message count_too_large = payload_with(2, 1);
    count_too_large.payload[0] = 3;
    EXPECT_FALSE(ParseGetHeadersMessage(count_too_large, &parsed));
    EXPECT_FALSE(ParseGetHeadersMessage(WithPayload(MessageType::GetHeaders, {}), &parsed));
}

// Fields vary with `n`, so headers in the wrong order compare unequal, and the merkle root is
// filled with n + 1 so that it cannot be mistaken for the previous hash.
CBlockHeader SampleHeader(uint32_t n) {
    CBlockHeader h;
    h.version = 0x20000000 + n;
    h.prev_block_hash = FilledHash(static_cast<uint8_t>(n));
    h.merkle_root = FilledHash(static_cast<uint8_t>(n + 1));
    h.time = 1'700'000'000 + n;
    h.bits = 0x1d00ffff;
    h.nonce = n * 7;
    return h;
}

TEST(HeadersMessageTest, EncodesAndRoundTrips) {
    const std::vector<CBlockHeader> headers = {SampleHeader(1), SampleHeader(2), SampleHeader(3)};
    const Message m = MakeHeadersMessage(headers);
    EXPECT_EQ(m.type, 13);
    // One count byte and three headers of 80 bytes, 241 in all, which leaves no room for anything
    // between the headers.
    ASSERT_EQ(m.payload.size(), 1U + 3U * 80U);
    std::vector<uint8_t> first;
    primitives::SerializeBlockHeader(headers[0], first);
    // Bytes 1 to 80 must equal what the block serializer writes, which ties the message to the
    // same header encoding.
    EXPECT_EQ(std::vector<uint8_t>(m.payload.begin() + 1, m.payload.begin() + 81), first);
    std::vector<CBlockHeader> parsed;
    ASSERT_TRUE(ParseHeadersMessage(m, &parsed));
    EXPECT_EQ(parsed, headers);
}

TEST(HeadersMessageTest, BoundsAndStrictness) {
    // Holds a header beforehand, so the empty result below shows that a count of 0 clears the
    // output.
    std::vector<CBlockHeader> parsed = {SampleHeader(9)};
    ASSERT_TRUE(ParseHeadersMessage(WithPayload(MessageType::Headers, {0x00}), &parsed));
    EXPECT_TRUE(parsed.empty());

    // 2000 copies of one header cannot form a chain, yet they parse: linking headers to each other
    // is not the codec's job. One more header exceeds the limit and the message is refused.
    std::vector<CBlockHeader> many(2000, SampleHeader(4));
    EXPECT_TRUE(ParseHeadersMessage(MakeHeadersMessage(many), &parsed));
    EXPECT_EQ(parsed.size(), 2000U);
    many.push_back(SampleHeader(5));
    EXPECT_FALSE(ParseHeadersMessage(MakeHeadersMessage(many), &parsed));

    // Count 2 calls for 160 bytes after the count byte, and 159 are left.
    Message truncated = MakeHeadersMessage({SampleHeader(1), SampleHeader(2)});
    truncated.payload.pop_back();
    EXPECT_FALSE(ParseHeadersMessage(truncated, &parsed));
    Message trailing = MakeHeadersMessage({SampleHeader(1)});
    trailing.payload.push_back(0);
    EXPECT_FALSE(ParseHeadersMessage(trailing, &parsed));
    // As with inventory counts, 2^63 * 80 wraps to 0 in 64 bits and would match the empty
    // remainder, so the count has to be bounded before it is multiplied.
    EXPECT_FALSE(ParseHeadersMessage(WithPayload(MessageType::Headers, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}), &parsed));
    EXPECT_FALSE(ParseHeadersMessage(WithPayload(MessageType::Headers, {}), &parsed));
}

// ---- Ping, Pong, Tx, Block ----------------------------------------------------------------

TEST(NonceMessageTest, ExactlyEightBytes) {
    struct Codec {
        MessageType type;
        Message (*make)(uint64_t);
        bool (*parse)(const Message&, uint64_t*);
    };
    for (const Codec& codec : {Codec{MessageType::Ping, MakePingMessage, ParsePingMessage},
                               Codec{MessageType::Pong, MakePongMessage, ParsePongMessage}}) {
        const Message m = codec.make(0x1122334455667788);
        EXPECT_EQ(m.type, Wire(codec.type));
        EXPECT_EQ(Hex(m.payload), "8877665544332211");
        uint64_t nonce = 0;
        ASSERT_TRUE(codec.parse(m, &nonce));
        EXPECT_EQ(nonce, 0x1122334455667788U);
        // The sizes on either side of 8, and none at all: a short payload must not be padded, nor
        // a ninth byte ignored.
        for (const std::size_t size : {0U, 7U, 9U}) {
            EXPECT_FALSE(codec.parse(WithPayload(codec.type, std::vector<uint8_t>(size, 1)), &nonce)) << size;
        }
    }
}

// The payload is exactly the bytes passed in, with no length prefix and no check of their content.
// Even an empty transaction gives a message, so judging the bytes is left to whoever receives
// them.
TEST(RawPayloadMessageTest, TxAndBlockCarryBytesUnchanged) {
    const std::vector<uint8_t> bytes = PayloadPattern(1000, 3);
    const Message tx = MakeTxMessage(bytes);
    EXPECT_EQ(tx.type, 4);
    EXPECT_EQ(tx.payload, bytes);
    const Message block = MakeBlockMessage(bytes);
    EXPECT_EQ(block.type, 5);
    EXPECT_EQ(block.payload, bytes);
    EXPECT_TRUE(MakeTxMessage({}).payload.empty());
}

// ---- Transport handshake ------------------------------------------------------------------

TEST(HandshakeMessageTest, RoundTripsSplitFieldsInOrder) {
    // The payload carries no field lengths: 1184 + 1952 is already the full 3136, so the parser
    // can split it only by fixed sizes. The seeds differ, so swapped fields or a shifted boundary
    // make the comparison fail.
    const HandshakeInitPayload init{PayloadPattern(1184, 1), PayloadPattern(1952, 2)};
    const Message init_message = MakeHandshakeInitMessage(init);
    EXPECT_EQ(init_message.type, 8);
    EXPECT_EQ(init_message.payload.size(), 3136U);
    HandshakeInitPayload init_parsed;
    ASSERT_TRUE(ParseHandshakeInitMessage(init_message, &init_parsed));
    EXPECT_EQ(init_parsed, init);

    // Three fields are joined the same way: 1088 + 1952 + 3309 = 6349. The second has the same
    // size as the init message's second field but another seed.
    const HandshakeResponsePayload response{PayloadPattern(1088, 3), PayloadPattern(1952, 4), PayloadPattern(3309, 5)};
    const Message response_message = MakeHandshakeResponseMessage(response);
    EXPECT_EQ(response_message.type, 9);
    EXPECT_EQ(response_message.payload.size(), 6349U);
    HandshakeResponsePayload response_parsed;
    ASSERT_TRUE(ParseHandshakeResponseMessage(response_message, &response_parsed));
    EXPECT_EQ(response_parsed, response);

    const std::vector<uint8_t> signature = PayloadPattern(3309, 6);
    const Message finalize = MakeHandshakeFinalizeMessage(signature);
    EXPECT_EQ(finalize.type, 10);
    std::vector<uint8_t> signature_parsed;
    ASSERT_TRUE(ParseHandshakeFinalizeMessage(finalize, &signature_parsed));
    EXPECT_EQ(signature_parsed, signature);

    const Message finished = MakeHandshakeFinishedMessage(FilledHash(0x5A));
    EXPECT_EQ(finished.type, 15);
    EXPECT_EQ(finished.payload, HashBytes(0x5A));
    Hash256 digest;
    ASSERT_TRUE(ParseHandshakeFinishedMessage(finished, &digest));
    EXPECT_EQ(digest, FilledHash(0x5A));
}

// The content is arbitrary pattern bytes and still accepted at the right size, so these parsers
// check type and length only; whether a key, signature or digest is valid has to be decided
// elsewhere.
TEST(HandshakeMessageTest, SizesMustMatchExactly) {
    HandshakeInitPayload init;
    HandshakeResponsePayload response;
    std::vector<uint8_t> signature;
    Hash256 digest;
    struct Case {
        MessageType type;
        std::size_t size;
        std::function<bool(const Message&)> parse;
    };
    // The lambdas hide the different output types behind one signature. They write to the locals
    // above by reference, and those results are not looked at here.
    const std::vector<Case> sizes = {
        {MessageType::HandshakeInit, 3136, [&](const Message& m) { return ParseHandshakeInitMessage(m, &init); }},
        {MessageType::HandshakeResponse, 6349,
         [&](const Message& m) { return ParseHandshakeResponseMessage(m, &response); }},
        {MessageType::HandshakeFinalize, 3309,
         [&](const Message& m) { return ParseHandshakeFinalizeMessage(m, &signature); }},
        {MessageType::HandshakeFinished, 32,
         [&](const Message& m) { return ParseHandshakeFinishedMessage(m, &digest); }},
    };
    for (const Case& c : sizes) {
        EXPECT_TRUE(c.parse(WithPayload(c.type, PayloadPattern(c.size, 1)))) << c.size;
        // One byte less and one byte more are both refused, so the size is an exact match and not
        // a minimum.
        EXPECT_FALSE(c.parse(WithPayload(c.type, PayloadPattern(c.size - 1, 1)))) << c.size - 1;
        EXPECT_FALSE(c.parse(WithPayload(c.type, PayloadPattern(c.size + 1, 1)))) << c.size + 1;
        EXPECT_FALSE(c.parse(WithPayload(c.type, {})));
    }
}

// ---- Every parser checks the type first ---------------------------------------------------

TEST(MessageParsersTest, WrongTypeIsRefusedAndOutputUntouched) {
    // Each parser gets a payload that would be valid for it, under every other message type.
    struct Case {
        const char* name;
        MessageType type;
        std::vector<uint8_t> payload;
        // Parses into an output preset to a sentinel; returns the result and whether the output
        // still holds the sentinel.
        std::function<std::pair<bool, bool>(const Message&)> parse;
    };
    // Sentinels must differ from what the payloads decode to, otherwise a parser that wrote its
    // output would look as if it had left it alone. The inventory payloads hold one item of kind
    // 1, the sentinel one of kind 2.
    const VersionPayload sentinel_version = SampleVersion();
    const std::vector<InvItem> sentinel_items = {{2, FilledHash(0x77)}};
    const std::vector<Case> cases = {
        {"version", MessageType::Version, MakeVersionMessage(SampleVersion()).payload,
         [&](const Message& m) {
             VersionPayload out = sentinel_version;
             // The payload is built from the same sample, so the id is changed to tell the two
             // apart: a parse that went through would leave "regtest" here.
             out.network_id = "sentinel";
             const bool ok = ParseVersionMessage(m, &out);
             return std::pair{ok, out.network_id == "sentinel"};
         }},
        {"inv", MessageType::Inv, InventoryPayload({0x01}, 1),
         [&](const Message& m) {
             std::vector<InvItem> out = sentinel_items;
             const bool ok = ParseInvMessage(m, &out);
             return std::pair{ok, out == sentinel_items};
         }},
        {"getdata", MessageType::GetData, InventoryPayload({0x01}, 1),
         [&](const Message& m) {
             std::vector<InvItem> out = sentinel_items;
             const bool ok = ParseGetDataMessage(m, &out);
             return std::pair{ok, out == sentinel_items};
         }},
        {"ping", MessageType::Ping, std::vector<uint8_t>(8, 1),
         [](const Message& m) {
             // Eight bytes of 1 decode to 0x0101010101010101, which cannot be confused with 42.
             uint64_t out = 42;
             const bool ok = ParsePingMessage(m, &out);
             return std::pair{ok, out == 42};
         }},
        {"pong", MessageType::Pong, std::vector<uint8_t>(8, 1),
         [](const Message& m) {
             uint64_t out = 42;
             const bool ok = ParsePongMessage(m, &out);
             return std::pair{ok, out == 42};
         }},
        {"getheaders", MessageType::GetHeaders, MakeGetHeadersMessage({{FilledHash(1)}, FilledHash(2), 5}).payload,
         [](const Message& m) {
             GetHeadersPayload out{{FilledHash(9)}, FilledHash(9), 9};
             const GetHeadersPayload before = out;
             const bool ok = ParseGetHeadersMessage(m, &out);
             return std::pair{ok, out == before};
         }},
        {"headers", MessageType::Headers, MakeHeadersMessage({SampleHeader(1)}).payload,
         [](const Message& m) {
             std::vector<CBlockHeader> out = {SampleHeader(8)};
             const bool ok = ParseHeadersMessage(m, &out);
             return std::pair{ok, out == std::vector<CBlockHeader>{SampleHeader(8)}};
         }},
        {"handshake init", MessageType::HandshakeInit, PayloadPattern(3136, 1),
         [](const Message& m) {
             // One-byte fields can never result from a successful parse, which yields 1184 and
             // 1952 bytes.
             HandshakeInitPayload out{{1}, {2}};
             const bool ok = ParseHandshakeInitMessage(m, &out);
             return std::pair{ok, out == HandshakeInitPayload{{1}, {2}}};
         }},
        {"handshake response", MessageType::HandshakeResponse, PayloadPattern(6349, 1),
         [](const Message& m) {
             HandshakeResponsePayload out{{1}, {2}, {3}};
             const bool ok = ParseHandshakeResponseMessage(m, &out);
             return std::pair{ok, out == HandshakeResponsePayload{{1}, {2}, {3}}};
         }},
        {"handshake finalize", MessageType::HandshakeFinalize, PayloadPattern(3309, 1),
         [](const Message& m) {
             std::vector<uint8_t> out = {7};
             const bool ok = ParseHandshakeFinalizeMessage(m, &out);
             return std::pair{ok, out == std::vector<uint8_t>{7}};
         }},
        {"handshake finished", MessageType::HandshakeFinished, PayloadPattern(32, 1),
         [](const Message& m) {
             Hash256 out = FilledHash(7);
             const bool ok = ParseHandshakeFinishedMessage(m, &out);
             return std::pair{ok, out == FilledHash(7)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // First shows that the payload parses under its own type. Without this, the refusals below
        // could come from a bad payload instead of the type.
        EXPECT_TRUE(c.parse(WithPayload(c.type, c.payload)).first) << "the payload itself is valid";
        // Runs over raw numbers rather than enum names, so a number is tried whether or not a
        // message type uses it.
        for (uint16_t other = 0; other <= 16; ++other) {
            if (other == Wire(c.type)) continue;
            // Besides refusing, the parser must leave the output alone, so a caller can keep its
            // earlier value when a parse fails.
            const auto [ok, untouched] = c.parse(Message{other, c.payload});
            EXPECT_FALSE(ok) << "type " << other;
            EXPECT_TRUE(untouched) << "type " << other;
        }
    }
}

// Each message is valid for its parser, including the inventory and header lists with count 0, so
// the null output is the only reason to refuse. The parser must return false instead of writing
// through the pointer.
TEST(MessageParsersTest, NullOutputIsRefused) {
    EXPECT_FALSE(ParseVersionMessage(MakeVersionMessage(SampleVersion()), nullptr));
    EXPECT_FALSE(ParseInvMessage(MakeInvMessage({}), nullptr));
    EXPECT_FALSE(ParsePingMessage(MakePingMessage(1), nullptr));
    EXPECT_FALSE(ParseHeadersMessage(MakeHeadersMessage({}), nullptr));
    EXPECT_FALSE(ParseHandshakeFinishedMessage(MakeHandshakeFinishedMessage(FilledHash(1)), nullptr));
}

}  // namespace
}  // namespace brivane::net
