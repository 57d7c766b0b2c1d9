// Reveal payloads, destinations and address text. The literals were computed once with an
// independent implementation (python hashlib and the published bech32m reference code) for the
// public key whose byte i is i mod 251.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/destination.h"
#include "crypto/dilithium_key.h"
#include "crypto/reveal_payload.h"
#include "crypto/sha3.h"
#include "test_util/hex.h"
#include "util/bech32m.h"

namespace brivane::crypto {
namespace {

using test::Hex;
using test::Unhex;

// SHA3-256 over the complete 1959-byte reveal payload, header included, not over the public key
// alone. Changing a header byte or the pattern key changes this value, and with it the addresses
// in kNetworkAddresses.
constexpr char kCommitment[] = "6ff8159e0666fb7d315123fc907c2388c66e40b72fe525c69aa916b1d9a809fd";

// The key has the ML-DSA-65 public key size. Values run from 0 to 250 and start again, so byte 251
// is 0 and byte 1951 is 194; the period shares no factor with a power of two, so a copy shifted by
// 16 or 256 bytes does not compare equal.
std::vector<uint8_t> PatternKey() {
    std::vector<uint8_t> key(1952);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i % 251);
    return key;
}

Destination PatternDestination() { return DestinationFromRevealPayload(BuildRevealPayload(PatternKey())); }

TEST(RevealPayload, BuildsTheExactBytes) {
    const std::vector<uint8_t> key = PatternKey();
    const std::vector<uint8_t> payload = BuildRevealPayload(key);
    ASSERT_EQ(payload.size(), 1959U);
    // In order: version 01, algorithm 01, fixed byte 01, fixed word 00 00, then the key length as
    // little-endian a0 07, which is 0x07a0 = 1952.
    EXPECT_EQ(Hex(std::span(payload).first(7)), "0101010000a007");
    EXPECT_TRUE(std::equal(key.begin(), key.end(), payload.begin() + 7));

    // Empty, one byte short and one byte long. The exception is caught by hand because its text is
    // checked too, which EXPECT_THROW cannot do.
    for (std::size_t len : {0U, 1951U, 1953U}) {
        SCOPED_TRACE(len);
        try {
            (void)BuildRevealPayload(std::vector<uint8_t>(len));
            ADD_FAILURE() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "ML-DSA public key size mismatch");
        }
    }
}

TEST(RevealPayload, ParsesOnlyTheExactForm) {
    const std::vector<uint8_t> payload = BuildRevealPayload(PatternKey());
    RevealPayload parsed;
    ASSERT_TRUE(ParseRevealPayload(payload.data(), payload.size(), &parsed));
    EXPECT_EQ(parsed.version, 1);
    EXPECT_EQ(parsed.algorithm, SignatureAlgorithm::MlDsa65);
    EXPECT_EQ(parsed.fixed_byte, 1);
    EXPECT_EQ(parsed.fixed_word, 0);
    EXPECT_EQ(parsed.public_key, PatternKey());

    // Works on a copy, so each edited case has the right length of 1959 bytes and differs from a
    // valid payload in a single byte.
    auto with = [&](std::size_t offset, uint8_t value) {
        std::vector<uint8_t> bad = payload;
        bad[offset] = value;
        return bad;
    };
    std::vector<uint8_t> longer = payload;
    longer.push_back(0);
    struct Case {
        const char* why;
        std::vector<uint8_t> bytes;
    };
    // Five wrong lengths, then nine one-byte edits. "header only" announces a 1952-byte key but
    // carries none, and A1 07 announces 1953 bytes while 1952 follow. The fixed word is tried in
    // both of its bytes, so a check of just one of them would be noticed.
    const Case cases[] = {
        {"1958 bytes", std::vector<uint8_t>(payload.begin(), payload.end() - 1)},
        {"1960 bytes", longer},
        {"6 bytes", std::vector<uint8_t>(payload.begin(), payload.begin() + 6)},
        {"header only", std::vector<uint8_t>(payload.begin(), payload.begin() + 7)},
        {"empty", {}},
        {"version 0", with(0, 0)},
        {"version 2", with(0, 2)},
        {"algorithm 2", with(1, 2)},
        {"algorithm 0", with(1, 0)},
        {"fixed byte 0", with(2, 0)},
        {"fixed word 01 00", with(3, 1)},
        {"fixed word 00 01", with(4, 1)},
        {"key length A1 07", with(5, 0xA1)},
        {"key length A0 08", with(6, 0x08)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RevealPayload out;
        // A marker value: a parser that fills in fields as it goes and fails later would overwrite
        // it.
        out.fixed_byte = 0x55;
        EXPECT_FALSE(ParseRevealPayload(c.bytes.data(), c.bytes.size(), &out));
        EXPECT_EQ(out.fixed_byte, 0x55) << "output written on failure";
        EXPECT_TRUE(out.public_key.empty());
    }
    // Even a valid payload is refused without somewhere to put the result. DecodeAddress differs
    // here: it accepts a null output and then only validates.
    EXPECT_FALSE(ParseRevealPayload(payload.data(), payload.size(), nullptr));
    EXPECT_FALSE(ParseRevealPayload(nullptr, payload.size(), &parsed));
}

TEST(RevealPayload, UnknownAlgorithmIsRefusedQuietlyButItsIdThrows) {
    std::vector<uint8_t> payload = BuildRevealPayload(PatternKey());
    payload[1] = 0x02;
    RevealPayload out;
    // Checks two things at once: the call returns false, and the exception that
    // SignatureAlgorithmFromId throws for the same id does not escape from the parser.
    EXPECT_NO_THROW(EXPECT_FALSE(ParseRevealPayload(payload.data(), payload.size(), &out)));
    try {
        (void)SignatureAlgorithmFromId(2);
        ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown or unsupported signature algorithm id");
    }
    // Deriving a destination from the same payload does throw, but with the message for the
    // payload as a whole and not the one about the algorithm id.
    try {
        (void)DestinationFromRevealPayload(payload);
        ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid P2BH reveal payload");
    }
}

TEST(Destination, CommitsToTheWholePayloadAndSerializesTo37Bytes) {
    const std::vector<uint8_t> payload = BuildRevealPayload(PatternKey());
    const Destination dest = DestinationFromRevealPayload(payload);
    EXPECT_EQ(dest.version, 1);
    EXPECT_EQ(dest.algorithm, SignatureAlgorithm::MlDsa65);
    EXPECT_EQ(dest.fixed_byte, 1);
    EXPECT_EQ(dest.fixed_word, 0);
    EXPECT_EQ(Hex(dest.commitment.span()), kCommitment);
    // Ties the literal to its definition: the hash input is the whole payload.
    EXPECT_EQ(dest.commitment, Sha3_256(payload));

    const auto bytes = SerializeDestination(dest);
    // Five header bytes and the 32-byte commitment make 37. The payload's key length field is not
    // carried over.
    EXPECT_EQ(Hex(bytes), std::string("0101010000") + kCommitment);
    EXPECT_EQ(SerializeDestinationBytes(dest), std::vector<uint8_t>(bytes.begin(), bytes.end()));

    // Every field lands where the layout says, the 16-bit field little-endian.
    Destination odd = dest;
    odd.version = 7;
    // 9 is no known algorithm, so it is written as id ff instead of throwing.
    odd.algorithm = static_cast<SignatureAlgorithm>(9);
    odd.fixed_byte = 0x33;
    odd.fixed_word = 0x1234;
    const auto odd_bytes = SerializeDestination(odd);
    EXPECT_EQ(Hex(std::span(odd_bytes).first(5)), "07ff333412");
}

TEST(Destination, AlgorithmIds) {
    EXPECT_EQ(SignatureAlgorithmToId(SignatureAlgorithm::MlDsa65), 1);
    // The enumerator's numeric value is not its wire id: casting 1 gives something other than
    // MlDsa65. Code must convert through these functions and never by a cast.
    EXPECT_EQ(SignatureAlgorithmToId(static_cast<SignatureAlgorithm>(1)), 0xFF);
    EXPECT_EQ(DefaultSignatureAlgorithmId(), 1);
    EXPECT_EQ(SignatureAlgorithmFromId(1), SignatureAlgorithm::MlDsa65);
    // 0xFF, which stands for an unknown algorithm on output, is refused on input as well.
    for (int id : {0, 2, 0xFF}) {
        SCOPED_TRACE(id);
        EXPECT_THROW((void)SignatureAlgorithmFromId(static_cast<uint8_t>(id)), std::invalid_argument);
    }
}

// The four networks' prefixes.
struct NetworkAddress {
    const char* hrp;
    const char* address;
};
// All four encode the same destination. After the separator, "p" is version 1 and the next 52
// characters are the commitment; these agree, while the last six, the checksum, differ because it
// also covers the prefix.
constexpr NetworkAddress kNetworkAddresses[] = {
    {"brv", "brv1pdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87sm8gk23"},
    {"tbrv", "tbrv1pdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87ssgvg4y"},
    {"rbrv", "rbrv1pdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87s23sssv"},
    {"sbrv", "sbrv1pdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87sked59h"},
};

TEST(Address, EncodesAndDecodesForEveryNetwork) {
    const Destination dest = PatternDestination();
    for (const NetworkAddress& n : kNetworkAddresses) {
        SCOPED_TRACE(n.hrp);
        EXPECT_EQ(EncodeAddress(dest, n.hrp), n.address);
        Destination decoded;
        // Cleared so that the comparison below can hold only if DecodeAddress wrote the
        // commitment.
        decoded.commitment.SetNull();
        ASSERT_TRUE(DecodeAddress(n.address, n.hrp, &decoded));
        EXPECT_EQ(decoded, dest);
        EXPECT_TRUE(DecodeAddress(n.address, n.hrp, nullptr));
        for (const NetworkAddress& other : kNetworkAddresses) {
            // Compares positions in the table, so each address is tried against the three other
            // prefixes.
            if (&other != &n) {
                EXPECT_FALSE(DecodeAddress(n.address, other.hrp, nullptr)) << other.hrp;
            }
        }
    }
}

TEST(Address, CaseRules) {
    const Destination dest = PatternDestination();
    std::string upper = kNetworkAddresses[0].address;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Destination decoded;
    ASSERT_TRUE(DecodeAddress(upper, "brv", &decoded));
    EXPECT_EQ(decoded, dest);
    // The expected prefix is matched without regard to case, even when its case differs from the
    // address.
    EXPECT_TRUE(DecodeAddress(kNetworkAddresses[0].address, "BRV", nullptr));

    std::string mixed = kNetworkAddresses[0].address;
    mixed[4] = 'P';  // the version character
    ASSERT_EQ(mixed.substr(0, 5), "brv1P");
    EXPECT_FALSE(DecodeAddress(mixed, "brv", nullptr));
}

TEST(Address, RefusesWhatIsNotAVersion1CommitmentAndLeavesTheOutput) {
    struct Case {
        const char* why;
        const char* text;
        bool bech32m_ok;  // what the bare decoder says
    };
    // The first three rows have a correct bech32m checksum and fail only on the address rules for
    // version and program length. The fourth carries a 32-byte version 1 program, but its checksum
    // is not a bech32m one.
    const Case cases[] = {
        {"witness version 0", "brv1qdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87syvcnh0", true},
        {"20-byte program", "brv1pdlupt8sxvmah6v23y07fqlpr3rrxus9hk265l9", true},
        {"empty program", "brv1pttgmdt", true},
        {"bech32 checksum", "brv1pdlupt8sxvmah6v23y07fqlpr3rrxus9h9ljjt3564yttrkdgp87swmc60n", false},
        {"not an address", "hello", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Shows which layer refuses the text: where this is true, the refusal below comes from
        // DecodeAddress's own checks.
        EXPECT_EQ(util::Bech32mDecode(c.text, "brv", nullptr, nullptr), c.bech32m_ok);
        Destination out;
        out.fixed_byte = 0x5A;
        EXPECT_FALSE(DecodeAddress(c.text, "brv", &out));
        EXPECT_EQ(out.fixed_byte, 0x5A);
    }
}

TEST(Address, RealKeyRoundTrip) {
    const BPqDilithiumKey key = BPqDilithiumKey::Generate();
    const Destination dest = DestinationFromRevealPayload(BuildRevealPayload(key.public_key));
    const std::string address = EncodeAddress(dest, "rbrv");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(address.rfind("rbrv1p", 0), 0U);
    Destination decoded;
    ASSERT_TRUE(DecodeAddress(address, "rbrv", &decoded));
    EXPECT_EQ(decoded.commitment, dest.commitment);
}

TEST(Address, EncodeRefusesAnUnusableHrp) {
    EXPECT_THROW((void)EncodeAddress(PatternDestination(), ""), std::invalid_argument);
    // A space lies just below the range of characters that bech32 allows in a prefix, 33 to 126.
    EXPECT_THROW((void)EncodeAddress(PatternDestination(), "b rv"), std::invalid_argument);
}

}  // namespace
}  // namespace brivane::crypto
