/*
 * Checks that a seeded byte stream is reproducible and that it feeds ML-DSA key generation on the
 * thread that opened it. A scope object turns a seed and a mode into a stream; while it lives it
 * is the thread's current scope, and key generation picks it up from there without an argument.
 * The first tests compare each mode's bytes with an independent source and cover seed shaping,
 * nesting and no-op reads. The later ones generate real keys and show that system randomness,
 * signing, KEM calls and other threads leave the stream's position alone. The last test repeats a
 * derivation in new processes, with this same binary acting as the child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/deterministic_random.h"
#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"
#include "crypto/sha3.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Hex;
using test::Unhex;

// Builds 32 consecutive byte values, so Seed(0) is 00 01 .. 1f and Seed(200) runs from 200 to 231.
// Different starting values give different seeds.
std::vector<uint8_t> Seed(uint8_t first) {
    std::vector<uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
    return seed;
}

// Each call continues where the previous read of the same scope stopped, so a comparison with the
// start of a stream needs a scope that has not been read yet.
std::vector<uint8_t> ReadScope(DeterministicRandomScope& scope, std::size_t n) {
    std::vector<uint8_t> out(n);
    scope.Read(out.data(), out.size());
    return out;
}

// The scope is not passed to Generate(); it works by being the current scope of this thread while
// the call runs. It closes on return, so every call starts again at the first byte of the seed's
// stream.
BPqDilithiumKey KeyFromSeed(const std::vector<uint8_t>& seed) {
    DeterministicRandomScope scope(seed.data(), seed.size(), DeterministicRandomMode::Shake256);
    return BPqDilithiumKey::Generate();
}

TEST(DeterministicRandomScope, Shake256ModeHandsOutTheShakeStreamAcrossAnyReadPattern) {
    const std::vector<uint8_t> seed = Seed(0);
    const std::vector<uint8_t> expected = Shake256(seed, 100);
    // Reference literal (python hashlib.shake_256) so the wrapper is not its own oracle.
    ASSERT_EQ(Hex(std::span(expected).first(32)),
              "69f07c8840ce80024db30939882c3d5bbc9c98b3e31e4513ebd2ca9b4503cdd3");

    DeterministicRandomScope scope(seed.data(), seed.size(), DeterministicRandomMode::Shake256);
    std::vector<uint8_t> got;
    // The sizes add up to the 100 expected bytes: 1 + 31 + 33 + 7 + 0 + 28. The odd sizes leave
    // the position unaligned, and the zero-length read in the middle must not move it.
    for (std::size_t n : {1U, 31U, 33U, 7U, 0U, 28U}) {
        const std::vector<uint8_t> part = ReadScope(scope, n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Hex(got), Hex(expected));
}

TEST(DeterministicRandomScope, Sha3CounterModeAndUnknownModes) {
    // block j = SHA3-256(SHA3-256(seed) || j as u64 LE); literals from python hashlib.
    const std::string expected =
        "872647735ad2225147d448f21b8777b527fecbd5cd26ddc8e98faac163909f9a"
        "5ce89545bd05ef60911796a3a2d25c8b6450e41b63d04f61b1b90c0b44288923";
    const std::vector<uint8_t> seed = Seed(0);
    // All four raw values must give the same counter stream, so a number without a mode of its own
    // falls back to it and does not fail.
    for (uint8_t mode : {uint8_t{0}, uint8_t{3}, uint8_t{7}, uint8_t{255}}) {
        // Cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(mode));
        DeterministicRandomScope scope(seed.data(), seed.size(), static_cast<DeterministicRandomMode>(mode));
        // 64 bytes span two 32-byte blocks, so the step from one counter value to the next is
        // checked as well.
        EXPECT_EQ(Hex(ReadScope(scope, 64)), expected);
    }
}

TEST(DeterministicRandomScope, Mt19937ModeMatchesTheStandardEngineAndSeedSequence) {
    const std::vector<uint8_t> seed = Seed(200);
    // Each seed byte becomes a separate 32-bit element of the sequence. Packing four bytes into a
    // word would seed the engine differently and change every output.
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937_64 engine(sequence);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 12; ++i) {
        const uint64_t v = engine();
        // Outputs are laid out low byte first whatever the host's byte order: 0x0102030405060708
        // would append 08, 07 and so on down to 01. Twelve outputs make 96 bytes.
        for (int b = 0; b < 8; ++b) expected.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    DeterministicRandomScope scope(seed.data(), seed.size(), DeterministicRandomMode::Mt19937);
    EXPECT_EQ(Hex(ReadScope(scope, expected.size())), Hex(expected));
}

TEST(DeterministicRandomScope, SeedIsTruncatedOrZeroPaddedTo32Bytes) {
    // 40 bytes: 9 to 40 from Seed, then eight more that must have no influence on the stream.
    std::vector<uint8_t> long_seed = Seed(9);
    long_seed.insert(long_seed.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<uint8_t> prefix(long_seed.begin(), long_seed.begin() + 32);
    const std::vector<uint8_t> short_seed{0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::vector<uint8_t> padded = short_seed;
    // AA BB CC DD EE followed by 27 zero bytes, which is what the five-byte seed has to be
    // equivalent to.
    padded.resize(32, 0);
    const std::vector<uint8_t> zeros(32, 0);

    for (auto mode : {DeterministicRandomMode::Sha3Counter, DeterministicRandomMode::Mt19937,
                      DeterministicRandomMode::Shake256}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Opens a new scope for each call, so both sides of a comparison start at the first byte
        // of their streams.
        auto stream = [mode](const uint8_t* seed, std::size_t len) {
            DeterministicRandomScope scope(seed, len, mode);
            return ReadScope(scope, 48);
        };
        EXPECT_EQ(stream(long_seed.data(), long_seed.size()), stream(prefix.data(), prefix.size()));
        EXPECT_EQ(stream(short_seed.data(), short_seed.size()), stream(padded.data(), padded.size()));
        // A null seed counts as 32 zero bytes even when the length says 10, so the length must not
        // lead to a read through the pointer.
        EXPECT_EQ(stream(nullptr, 10), stream(zeros.data(), zeros.size()));
        // Without this check, an implementation that ignored short seeds and used zeros could go
        // unnoticed.
        EXPECT_NE(stream(short_seed.data(), short_seed.size()), stream(zeros.data(), zeros.size()));
    }
}

TEST(DeterministicRandomScope, NestsPerThreadAndRestoresTheEnclosingScope) {
    // The test needs a thread with no scope open; one left over from earlier code would make the
    // nesting checks meaningless.
    EXPECT_EQ(DeterministicRandomScope::Current(), nullptr);
    const std::vector<uint8_t> outer_seed = Seed(1);
    const std::vector<uint8_t> inner_seed = Seed(2);
    DeterministicRandomScope outer(outer_seed.data(), 32, DeterministicRandomMode::Shake256);
    EXPECT_EQ(DeterministicRandomScope::Current(), &outer);
    {
        DeterministicRandomScope inner(inner_seed.data(), 32, DeterministicRandomMode::Shake256);
        EXPECT_EQ(DeterministicRandomScope::Current(), &inner);
        std::vector<uint8_t> buf(16);
        // The free function takes no scope argument and reads from the innermost one open on this
        // thread.
        ReadDeterministicRandomBytes(buf.data(), buf.size());
        EXPECT_EQ(Hex(buf), Hex(Shake256(inner_seed, 16)));
    }
    EXPECT_EQ(DeterministicRandomScope::Current(), &outer);
    std::vector<uint8_t> buf(16);
    ReadDeterministicRandomBytes(buf.data(), buf.size());
    // These are the outer stream's first 16 bytes, so the inner scope's read did not advance the
    // outer position.
    EXPECT_EQ(Hex(buf), Hex(Shake256(outer_seed, 16)));
}

TEST(DeterministicRandomScope, ReadWithoutScopeOrBytesLeavesTheDestination) {
    ASSERT_EQ(DeterministicRandomScope::Current(), nullptr);
    // 0x77 is a filler that makes any write visible, including one of zeros.
    std::vector<uint8_t> buf(8, 0x77);
    ReadDeterministicRandomBytes(buf.data(), buf.size());
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x77));

    const std::vector<uint8_t> seed = Seed(3);
    DeterministicRandomScope scope(seed.data(), 32, DeterministicRandomMode::Shake256);
    // With a scope open, a zero length or a null destination must still be a no-op.
    ReadDeterministicRandomBytes(buf.data(), 0);
    ReadDeterministicRandomBytes(nullptr, 8);
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x77));
    // Nothing was consumed by those calls.
    EXPECT_EQ(Hex(ReadScope(scope, 8)), Hex(Shake256(seed, 8)));
}

// The hook needs two things before it serves the stream: an open scope and the keygen_active flag.
// An open scope alone is not enough, which is what keeps other random draws out of the stream.
TEST(DeterministicRandomScope, RandomHookServesTheScopeOnlyDuringKeyGeneration) {
    const std::vector<uint8_t> seed = Seed(4);
    DeterministicRandomScope scope(seed.data(), 32, DeterministicRandomMode::Shake256);
    DeterministicRandomState* state = GetDeterministicRandomState();
    ASSERT_FALSE(state->keygen_active);
    ASSERT_EQ(state->current_scope, &scope);

    std::vector<uint8_t> from_system(32);
    // The flag is down here, so these bytes must differ from the stream's first 32 even though the
    // scope is open.
    OqsRandomBytesCallback(from_system.data(), from_system.size());
    EXPECT_NE(Hex(from_system), Hex(Shake256(seed, 32)));

    // Raised by hand to stand in for a key generation in progress.
    state->keygen_active = true;
    std::vector<uint8_t> from_scope(32);
    OqsRandomBytesCallback(from_scope.data(), from_scope.size());
    OqsRandomBytesCallback(nullptr, 4);
    OqsRandomBytesCallback(from_scope.data(), 0);
    // The flag must go down again, since the state is not owned by this test and other checks
    // expect to find it false.
    state->keygen_active = false;
    // The system draw did not consume the scope; the key-generation draw did.
    EXPECT_EQ(Hex(from_scope), Hex(Shake256(seed, 32)));
}

TEST(DeterministicKeygen, SameSeedSameKeyOtherwiseDifferent) {
    const std::vector<uint8_t> seed = Seed(5);
    const BPqDilithiumKey a = KeyFromSeed(seed);
    const BPqDilithiumKey b = KeyFromSeed(seed);
    EXPECT_EQ(a.public_key, b.public_key);
    EXPECT_EQ(a.secret_key, b.secret_key);
    EXPECT_NE(KeyFromSeed(Seed(6)).public_key, a.public_key);
    // With no scope open, two generations in a row must give different keys.
    EXPECT_NE(BPqDilithiumKey::Generate().public_key, BPqDilithiumKey::Generate().public_key);
    EXPECT_FALSE(GetDeterministicRandomState()->keygen_active);
}

TEST(DeterministicKeygen, NestedScopesFeedTheInnermost) {
    const std::vector<uint8_t> outer_seed = Seed(10);
    const std::vector<uint8_t> inner_seed = Seed(11);
    // Both reference keys are made before the outer scope opens, each from the start of its own
    // stream.
    const BPqDilithiumKey expected_outer = KeyFromSeed(outer_seed);
    const BPqDilithiumKey expected_inner = KeyFromSeed(inner_seed);

    DeterministicRandomScope outer(outer_seed.data(), 32, DeterministicRandomMode::Shake256);
    {
        DeterministicRandomScope inner(inner_seed.data(), 32, DeterministicRandomMode::Shake256);
        EXPECT_EQ(BPqDilithiumKey::Generate().public_key, expected_inner.public_key);
    }
    // This matches only if the inner generation took nothing from the outer stream, whose first
    // bytes are still unread here.
    EXPECT_EQ(BPqDilithiumKey::Generate().public_key, expected_outer.public_key);
}

TEST(DeterministicKeygen, SigningAndKemInsideAScopeUseTheSystemAndLeaveTheStream) {
    const std::vector<uint8_t> seed = Seed(12);
    const BPqDilithiumKey expected = KeyFromSeed(seed);

    DeterministicRandomScope scope(seed.data(), 32, DeterministicRandomMode::Shake256);
    const KyberKeyPair kem_a = KyberKeyPair::Generate();
    const KyberKeyPair kem_b = KyberKeyPair::Generate();
    // Differing keys alone would not prove that the stream is unused, because two successive reads
    // of it differ too. The generation at the end of the test settles that.
    EXPECT_NE(kem_a.public_key, kem_b.public_key);
    const KyberEncapsulation enc_a = KyberEncapsulate(kem_a.public_key);
    // Both encapsulations use the same public key, so differing secrets must come from new
    // randomness.
    const KyberEncapsulation enc_b = KyberEncapsulate(kem_a.public_key);
    EXPECT_NE(enc_a.shared_secret, enc_b.shared_secret);
    const std::vector<uint8_t> message = test::Bytes("hedged");
    EXPECT_NE(expected.Sign(message), expected.Sign(message));

    // None of that consumed the scope: key generation still gets the stream's first bytes.
    EXPECT_EQ(BPqDilithiumKey::Generate().public_key, expected.public_key);
}

TEST(DeterministicKeygen, ScopeOnOneThreadDoesNotFeedAnother) {
    const std::vector<uint8_t> seed = Seed(13);
    const BPqDilithiumKey expected = KeyFromSeed(seed);

    // The two latches force an overlap: the second thread generates its key after the scope opens
    // and before the first thread uses it. Without them the threads might run one after the other
    // and the test would prove nothing.
    std::latch scope_open(1);
    std::latch other_done(1);
    std::vector<uint8_t> scoped_pk;
    std::vector<uint8_t> other_pk;
    std::thread with_scope([&] {
        DeterministicRandomScope scope(seed.data(), 32, DeterministicRandomMode::Shake256);
        scope_open.count_down();
        other_done.wait();
        scoped_pk = BPqDilithiumKey::Generate().public_key;
    });
    std::thread without_scope([&] {
        scope_open.wait();
        EXPECT_EQ(DeterministicRandomScope::Current(), nullptr);
        other_pk = BPqDilithiumKey::Generate().public_key;
        other_done.count_down();
    });
    // Both threads write to locals captured by reference, so both must be joined before the keys
    // are compared.
    without_scope.join();
    with_scope.join();
    EXPECT_NE(other_pk, expected.public_key);
    EXPECT_EQ(scoped_pk, expected.public_key);
}

// Cross-process reproducibility: the test binary re-runs itself (a fresh process with fresh
// statics and heap) to derive a key from a fixed seed, twice, and compares the digests.
constexpr char kChildEnv[] = "BRIVO_PQ_KEYGEN_CHILD";
// GoogleTest writes its own lines to the same output, so the parent finds the digest by searching
// for this prefix.
constexpr char kChildMarker[] = "KEYGEN-PK-SHA3=";

// Hashing reduces the public key to 64 hex characters, short enough to pass through the child's
// output on one line.
std::string PublicKeyDigestForFixedSeed() {
    const std::vector<uint8_t> seed = Unhex("8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
    return Hex(Sha3_256(KeyFromSeed(seed).public_key).span());
}

TEST(DeterministicKeygenChild, PrintsTheDigestWhenRunAsHelper) {
    // In an ordinary run the variable is absent and the test is skipped; RunChild sets it for the
    // child.
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "helper for SameSeedSameKeyInSeparateProcesses";
    std::cout << kChildMarker << PublicKeyDigestForFixedSeed() << std::endl;
}

// Returns the child's 64-character digest, or a text that says what went wrong. The caller's
// length check turns such a text into a readable failure.
std::string RunChild() {
    std::array<char, 4096> exe{};
    // readlink does not add a terminator. Holding back one byte of the zero-filled array leaves
    // the path terminated for execv.
    const ssize_t len = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (len <= 0) return "readlink failed";
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        // After this the child's standard output is the pipe, and both original descriptors can be
        // closed.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // Set after the fork, so the parent's own environment stays as it was.
        setenv(kChildEnv, "1", 1);
        std::string filter = "--gtest_filter=DeterministicKeygenChild.PrintsTheDigestWhenRunAsHelper";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        execv(exe.data(), argv);
        // Reached only when execv fails. _exit avoids running the parent's exit handlers and
        // flushing its copied buffers in the child; the parent sees status 127 as a failure.
        _exit(127);
    }
    // The parent has to drop its write end, or read() would never report end of file and the loop
    // below would hang.
    close(fds[1]);
    std::string output;
    std::array<char, 512> buf{};
    ssize_t n = 0;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) output.append(buf.data(), static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, because a child blocked on a full pipe could not
    // exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + output;
    const std::size_t at = output.find(kChildMarker);
    if (at == std::string::npos) return "no digest in child output: " + output;
    // sizeof counts the terminating zero, so 16 - 1 = 15 skips exactly the marker.
    return output.substr(at + sizeof(kChildMarker) - 1, 64);
}

TEST(DeterministicKeygen, SameSeedSameKeyInSeparateProcesses) {
    const std::string first = RunChild();
    const std::string second = RunChild();
    ASSERT_EQ(first.size(), 64U) << first;
    EXPECT_EQ(first, second);
    // The parent derives the key as well, so a result that depended on being run as the child
    // would show up here.
    EXPECT_EQ(first, PublicKeyDigestForFixedSeed());
}

}  // namespace
}  // namespace brivane::crypto
