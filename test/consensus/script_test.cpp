/*
 * Covers the two standard output script forms and the witness check for P2BH spends. The form
 * tests build scripts, parse them back and then alter one header byte or the length to see the
 * match fail. The witness tests sign a fixed message with a generated key and pass the stack, the
 * reveal followed by the signature, to the verifier. Altered stacks must fail with an exact
 * reason, which also pins the order of the checks.
 */
#include "consensus/script.h"

#include <gtest/gtest.h>

#include <string>

#include "consensus/sighash.h"
#include "crypto/reveal_payload.h"
#include "test_util/chain_fixture.h"

namespace brivane::consensus {
namespace {

// Pads the head with fill bytes up to size, which is the total length and not the number of bytes
// added: Script({0x51, 0x20}, 34) has 32 fill bytes. A size below the head's length would cut the
// head.
std::vector<uint8_t> Script(std::initializer_list<uint8_t> head, std::size_t size, uint8_t fill = 0x42) {
    std::vector<uint8_t> s(head);
    s.resize(size, fill);
    return s;
}

TEST(ScriptFormTest, P2BHRoundTripAndMatching) {
    crypto::Destination dest;
    // The values run from 0 to 31 * 7 = 217 without wrapping, so all 32 bytes differ and a
    // reordered or shifted copy of the commitment would not compare equal.
    for (uint8_t i = 0; i < 32; ++i) dest.commitment[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> script = MakeP2BHScript(dest);
    ASSERT_EQ(script.size(), 34u);
    EXPECT_EQ(script[0], 0x51);
    EXPECT_EQ(script[1], 0x20);
    primitives::Hash256 program;
    ASSERT_TRUE(MatchP2BHScript(script, &program));
    EXPECT_EQ(program, dest.commitment);
    EXPECT_TRUE(MatchP2BHScript(script, nullptr));

    EXPECT_TRUE(MatchP2BHScript(Script({0x51, 0x20}, 34, 0xFF), nullptr));  // any program
    EXPECT_FALSE(MatchP2BHScript(Script({0x51, 0x20}, 33), nullptr));
    EXPECT_FALSE(MatchP2BHScript(Script({0x51, 0x20}, 35), nullptr));
    EXPECT_FALSE(MatchP2BHScript(Script({0x51, 0x21}, 34), nullptr));
    EXPECT_FALSE(MatchP2BHScript(Script({0x50, 0x20}, 34), nullptr));
    // A failed match must leave the output parameter as it was, so the marker byte has to survive.
    primitives::Hash256 untouched;
    untouched[0] = 9;
    EXPECT_FALSE(MatchP2BHScript(Script({0x51, 0x21}, 34), &untouched));
    EXPECT_EQ(untouched[0], 9);
}

TEST(ScriptFormTest, Script36RoundTripAndMatching) {
    Script36Fields fields;
    fields.selector = 0xFFFF;
    fields.program.fill(0x33);
    const std::vector<uint8_t> script = MakeScript36(fields);
    ASSERT_EQ(script.size(), 36u);
    EXPECT_EQ(script[0], 0x00);
    EXPECT_EQ(script[1], 0xFF);
    EXPECT_EQ(script[2], 0xFF);
    EXPECT_EQ(script[3], 0x20);
    Script36Fields parsed;
    ASSERT_TRUE(MatchScript36(script, &parsed));
    EXPECT_EQ(parsed, fields);

    fields.selector = 0x1234;  // little-endian on the wire
    const std::vector<uint8_t> le = MakeScript36(fields);
    EXPECT_EQ(le[1], 0x34);
    EXPECT_EQ(le[2], 0x12);
    ASSERT_TRUE(MatchScript36(le, &parsed));
    EXPECT_EQ(parsed.selector, 0x1234);

    // Each bad script starts again from the good one, so only a single header byte is wrong at a
    // time and the refusal can be pinned on it.
    std::vector<uint8_t> bad = script;
    bad[3] = 0x21;
    EXPECT_FALSE(MatchScript36(bad, nullptr));
    bad = script;
    bad[0] = 0x01;
    EXPECT_FALSE(MatchScript36(bad, nullptr));
    EXPECT_FALSE(MatchScript36(Script({0x00, 0x01, 0x02, 0x20}, 35), nullptr));
    EXPECT_FALSE(MatchScript36(Script({0x00, 0x01, 0x02, 0x20}, 37), nullptr));
}

TEST(ScriptFormTest, Classify) {
    // The last two rows pair a valid header of one form with the length of the other: neither the
    // header nor the size alone decides the kind.
    const struct {
        std::vector<uint8_t> script;
        ScriptKind kind;
    } cases[] = {
        {{}, ScriptKind::NonStandard},
        {{0x51}, ScriptKind::NonStandard},
        {Script({0x51, 0x20}, 34), ScriptKind::P2BH},
        {Script({0x00, 0x00, 0x00, 0x20}, 36), ScriptKind::Script36},
        {Script({0x00, 0x00, 0x00, 0x20}, 34), ScriptKind::NonStandard},
        {Script({0x51, 0x20}, 36), ScriptKind::NonStandard},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyScript(c.script), c.kind) << c.script.size();
    // The numeric values are pinned as well, so reordering the enumerators fails here even though
    // the classification above would still pass.
    EXPECT_EQ(static_cast<int>(ScriptKind::NonStandard), 0);
    EXPECT_EQ(static_cast<int>(ScriptKind::P2BH), 1);
    EXPECT_EQ(static_cast<int>(ScriptKind::Script36), 2);
}

// Fixture with two key pairs shared by the whole suite and a message and witness rebuilt for each
// test. The keys are generated once and only read afterwards; a test that changed them would
// affect the ones after it.
class P2BHWitnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new test::TestKey(test::TestKey::Generate());
        other_ = new test::TestKey(test::TestKey::Generate());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }

    // Runs before each test. The stack order matters: item 0 is the descriptor reveal, item 1 the
    // signature over message_.
    void SetUp() override {
        message_.fill(0x5A);
        witness_ = {key_->reveal, key_->key.Sign(message_)};
    }

    bool Verify(const std::vector<uint8_t>& script, std::string* reason) const {
        return VerifyP2BHWitness(script, witness_, message_, reason);
    }

    static test::TestKey* key_;
    static test::TestKey* other_;
    std::array<uint8_t, 32> message_{};
    std::vector<std::vector<uint8_t>> witness_;
};
test::TestKey* P2BHWitnessTest::key_ = nullptr;
test::TestKey* P2BHWitnessTest::other_ = nullptr;

TEST_F(P2BHWitnessTest, ValidSpendVerifiesAndLeavesReasonAlone) {
    std::string reason = "unchanged";
    EXPECT_TRUE(Verify(key_->script, &reason));
    EXPECT_EQ(reason, "unchanged");
    EXPECT_TRUE(Verify(key_->script, nullptr));
}

TEST_F(P2BHWitnessTest, EveryRefusalHasItsReason) {
    using Stack = std::vector<std::vector<uint8_t>>;
    // Applies a change to a copy of the valid stack, so witness_ stays intact for the other rows
    // and for the changed-message check at the end.
    auto with = [&](auto mutate) {
        Stack s = witness_;
        mutate(s);
        return s;
    };
    const std::vector<uint8_t> non_p2bh = Script({0x00, 0x00, 0x00, 0x20}, 36);
    // The rows follow the order in which the verifier gives up: empty stack, malformed reveal,
    // commitment, stack size, signature. The other key's reveal is well formed, so it gets as far
    // as the commitment. The flipped bit keeps the signature at its valid length of 3309 bytes, so
    // that row fails on content, while its neighbours fail with one byte fewer or more.
    const struct {
        const char* name;
        Stack stack;
        std::vector<uint8_t> script;
        const char* reason;
    } cases[] = {
        {"empty", {}, key_->script, "empty witness stack"},
        {"short reveal", with([](Stack& s) { s[0].pop_back(); }), key_->script, "invalid descriptor reveal"},
        {"long reveal", with([](Stack& s) { s[0].push_back(0); }), key_->script, "invalid descriptor reveal"},
        {"bad algorithm byte", with([](Stack& s) { s[0][1] = 2; }), key_->script, "invalid descriptor reveal"},
        {"other key's reveal", with([&](Stack& s) { s[0] = other_->reveal; }), key_->script,
         "descriptor commitment mismatch"},
        {"non-P2BH spent script", witness_, non_p2bh, "descriptor commitment mismatch"},
        {"empty spent script", witness_, {}, "descriptor commitment mismatch"},
        {"reveal only", with([](Stack& s) { s.pop_back(); }), key_->script, "unexpected witness stack size"},
        {"three items", with([](Stack& s) { s.push_back({}); }), key_->script, "unexpected witness stack size"},
        // Commitment comes before the stack size: three items against a non-P2BH script.
        {"three items, non-P2BH", with([](Stack& s) { s.push_back({}); }), non_p2bh,
         "descriptor commitment mismatch"},
        {"flipped signature bit", with([](Stack& s) { s[1][100] ^= 1; }), key_->script,
         "Dilithium signature failure"},
        {"3308-byte signature", with([](Stack& s) { s[1].pop_back(); }), key_->script,
         "Dilithium signature failure"},
        {"3310-byte signature", with([](Stack& s) { s[1].push_back(0); }), key_->script,
         "Dilithium signature failure"},
        {"empty signature", with([](Stack& s) { s[1].clear(); }), key_->script, "Dilithium signature failure"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_FALSE(VerifyP2BHWitness(c.script, c.stack, message_, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_FALSE(VerifyP2BHWitness(c.script, c.stack, message_, nullptr)) << c.name;
    }
    // Here the witness and script are the valid ones and a single message bit differs, so the
    // failure shows that the signature is bound to the message and not just to the key.
    std::array<uint8_t, 32> other_message = message_;
    other_message[0] ^= 1;
    std::string reason;
    EXPECT_FALSE(VerifyP2BHWitness(key_->script, witness_, other_message, &reason));
    EXPECT_EQ(reason, "Dilithium signature failure");
}

}  // namespace
}  // namespace brivane::consensus
