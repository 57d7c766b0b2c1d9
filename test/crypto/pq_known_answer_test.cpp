// Known answers of the post-quantum backend. The node's stored keys, its wallets' derived
// addresses and its peers depend on these exact bytes, including how many random bytes each
// operation draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "crypto/deterministic_random.h"
#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"
#include "crypto/pq_backend.h"
#include "crypto/sha3.h"
#include "scripted_random.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Hex;
using test::ScriptedRandom;
using test::Unhex;

// Keys and signatures run to thousands of bytes, so the tests pin their SHA3-256 digest as 64 hex
// digits instead; a change in one byte still shows.
std::string Sha3Hex(std::span<const uint8_t> bytes) { return Hex(Sha3_256(bytes).span()); }

// Fed straight to the backend, this seed gives the key pair whose two hashes follow.
// GenerateTakesExactly32BytesFromTheScope uses it as a scope seed instead, so the key there is a
// different one and those hashes do not apply.
constexpr char kXi[] = "28cc961cc41261299d28c900f43894bd83617afeb594788f33164e8ba649b0bc";
constexpr char kXiPkHash[] = "4bbb111bdd74a12e7ccc1f7b42a337bc87e6509a9324313717c96c99aa49e896";
constexpr char kXiSkHash[] = "ba931b15ec82f40860bde2979d2edf240952074edfdc400f10c3cf7504ba1968";
// kSigHash holds for the combination of these 32 bytes, the key from kXi and a message of 32 zero
// bytes; changing one of them means pinning a new hash.
constexpr char kRnd[] = "cd0e391db2ebdff330eb8dccb4e66518130e1c1ff96ccce711ed691b5cb25a8c";
constexpr char kSigHash[] = "7b4051edc28ab9efdda5bcbb25cb2fe2035be416077770c76a4742d58bd27d29";

// The script is local, so its source is uninstalled on return and callers install their own for
// later draws. The constructor takes the secret key first while the backend takes the public key
// first; both are byte vectors, so the compiler would not notice a swap.
BPqDilithiumKey KeyFromXi() {
    std::vector<uint8_t> pk(1952);
    std::vector<uint8_t> sk(4032);
    ScriptedRandom script(Unhex(kXi));
    // ASSERT_TRUE returns without a value and does not compile in a function that returns a key,
    // hence EXPECT_TRUE.
    EXPECT_TRUE(pq_backend::MlDsa65Keypair(pk, sk));
    return BPqDilithiumKey(std::move(sk), std::move(pk));
}

TEST(MlDsa65KnownAnswer, KeyPairFromFixedSeedDrawsOne32ByteRequest) {
    std::vector<uint8_t> pk(1952);
    std::vector<uint8_t> sk(4032);
    ScriptedRandom script(Unhex(kXi));
    ASSERT_TRUE(pq_backend::MlDsa65Keypair(pk, sk));
    // The list pins the split as well as the total: two draws of 16 bytes would record {16, 16}
    // and fail here.
    EXPECT_EQ(script.requests(), (std::vector<std::size_t>{32}));
    EXPECT_EQ(Sha3Hex(pk), kXiPkHash);
    EXPECT_EQ(Sha3Hex(sk), kXiSkHash);
}

TEST(MlDsa65KnownAnswer, SignatureWithFixedRndAndVerification) {
    const BPqDilithiumKey key = KeyFromXi();
    const std::vector<uint8_t> message(32, 0);
    std::vector<uint8_t> signature;
    {
        // The inner block limits this script to signing, so the list of requests checked below
        // belongs to Sign alone and not to key generation or verification.
        ScriptedRandom script(Unhex(kRnd));
        signature = key.Sign(message);
        EXPECT_EQ(script.requests(), (std::vector<std::size_t>{32}));
    }
    ASSERT_EQ(signature.size(), 3309U);
    EXPECT_EQ(Sha3Hex(signature), kSigHash);

    // An empty script does not fail a draw, it serves zeros. A draw made by verification would
    // therefore show up in requests() and nowhere else, which is why the list is checked after
    // both calls.
    ScriptedRandom no_draws({});
    EXPECT_TRUE(VerifySignature(SignatureAlgorithm::MlDsa65, message, signature, key.public_key));
    EXPECT_TRUE(key.Verify(message, signature));
    EXPECT_TRUE(no_draws.requests().empty());
}

TEST(MlDsa65KnownAnswer, GenerateTakesExactly32BytesFromTheScope) {
    // Generate must feed the scope's first 32 bytes to the backend as the seed and take nothing
    // more: the next 32 bytes of the scope are still the stream's second block.
    const std::vector<uint8_t> seed = Unhex(kXi);
    // Bytes 0 to 31 of this stream are the expected key seed, and bytes 32 to 63 are what the
    // scope must hand out next.
    const std::vector<uint8_t> stream = Shake256(seed, 64);
    DeterministicRandomScope scope(seed.data(), seed.size(), DeterministicRandomMode::Shake256);
    const BPqDilithiumKey generated = BPqDilithiumKey::Generate();

    std::vector<uint8_t> next(32);
    // Had Generate drawn 33 bytes, this read would start at byte 33 of the stream and the
    // comparison would fail.
    scope.Read(next.data(), next.size());
    EXPECT_EQ(Hex(next), Hex(std::span(stream).subspan(32)));

    std::vector<uint8_t> pk(1952);
    std::vector<uint8_t> sk(4032);
    // The scope is still alive but has already given out 64 bytes, so the backend must draw from
    // this newer script to repeat the key from the first block.
    ScriptedRandom script(std::vector<uint8_t>(stream.begin(), stream.begin() + 32));
    ASSERT_TRUE(pq_backend::MlDsa65Keypair(pk, sk));
    EXPECT_EQ(generated.public_key, pk);
    EXPECT_EQ(generated.secret_key, sk);
}

TEST(MlDsa65KnownAnswer, WalletDerivationOfIndexZero) {
    // The wallet's seed for key i is SHA3-256("BRV-MLDSA-KEYGEN-V1" || master seed || i as 4
    // bytes), and the key is generated inside a SHAKE-256 scope of that seed.
    const std::vector<uint8_t> master =
        Unhex("6d2c6226bad0ff8d82cf87a3aa91e2d5d4b9246b7e3fd442568ec5986494b14e");
    const std::string_view tag = "BRV-MLDSA-KEYGEN-V1";
    // The size is 19 + 32 + 4 = 55 bytes. The last four are never written and stay zero, which is
    // index 0 in either byte order, so this test does not pin the order in which an index is
    // stored.
    std::vector<uint8_t> preimage(tag.size() + master.size() + 4, 0);
    std::copy(tag.begin(), tag.end(), preimage.begin());
    std::copy(master.begin(), master.end(), preimage.begin() + static_cast<std::ptrdiff_t>(tag.size()));
    const primitives::Hash256 h = Sha3_256(preimage);
    // Checking the derived seed first separates a wrong preimage or hash from a fault in key
    // generation, and stops before the slower step.
    ASSERT_EQ(Hex(h.span()), "a6a00d625afbd72033108004f720e892ef91430173cf006c5b0aedeafb40827f");

    DeterministicRandomScope scope(h.data(), h.size(), DeterministicRandomMode::Shake256);
    const BPqDilithiumKey key = BPqDilithiumKey::Generate();
    EXPECT_EQ(Sha3Hex(key.public_key), "53a8418d5d83545466131dda10941bf481c567c8b12690adfc881d7a87cfef90");
    EXPECT_EQ(Sha3Hex(key.secret_key), "650f661c02637ffe772232607749317ed2c26abf29ef23fd2331f4ec2b254c1a");
}

TEST(MlKem768KnownAnswer, KeyPairEncapsulationAndDecapsulation) {
    // ML-KEM key generation uses two 32-byte seeds; here they must arrive in one request of 64
    // bytes, first line first. This script stays installed to the end of the test, and the later
    // ones stack on top of it.
    ScriptedRandom keygen_script(Unhex(
        "0cc4ea78c3e48cfe1d11491fe8f7c61fa56dcf1029fb080504d96da88a73f673"
        "f0159cbe9a3d1897d586351d6c64e16b9ff5292f1e3e2485527081355624f270"));
    const KyberKeyPair pair = KyberKeyPair::Generate();
    EXPECT_EQ(keygen_script.requests(), (std::vector<std::size_t>{64}));
    EXPECT_EQ(Sha3Hex(pair.public_key), "b0df502efd4a4020b92b11ec8798961b0b2bf9744e558fd345234e8cf1a3870c");
    EXPECT_EQ(Sha3Hex(pair.secret_key), "c6408430b6aadcaf7f4c468f85b26821a4d4b7238e04df173df370c6fe0f4360");

    ScriptedRandom encaps_script(Unhex("499f2a55e6206232ecfb76fe23cf140f617fe0b006335879983037e1276b5ca6"));
    const KyberEncapsulation enc = KyberEncapsulate(pair.public_key);
    EXPECT_EQ(encaps_script.requests(), (std::vector<std::size_t>{32}));
    EXPECT_EQ(Sha3Hex(enc.ciphertext), "17f8afb77c0fa07f5c57a1b13e541dc80d88a35fea5a01631cf8c890940c5dde");
    const std::string expected_secret = "774ab1eb5ebfcdc40025747cabfd8b885989b0bca1dea01d09f111b4c2ecffc6";
    EXPECT_EQ(Hex(enc.shared_secret), expected_secret);

    // Decapsulation must recover the secret from the ciphertext and secret key alone; as the
    // newest source, this empty script would record a draw.
    ScriptedRandom no_draws({});
    EXPECT_EQ(Hex(pair.Decapsulate(enc.ciphertext)), expected_secret);
    EXPECT_TRUE(no_draws.requests().empty());
}

// Each call has one thing wrong: a buffer one byte short, such as 4031 for 4032 or 1087 for 1088,
// or a null length pointer. The other keys, signatures and ciphertexts have their full size, so
// the refusal can be traced to that argument.
TEST(PqBackend, RefusesBuffersOfTheWrongSize) {
    std::vector<uint8_t> pk(1952);
    std::vector<uint8_t> sk(4031);
    EXPECT_FALSE(pq_backend::MlDsa65Keypair(pk, sk));
    std::vector<uint8_t> sig(3309);
    std::size_t written = 0;
    EXPECT_FALSE(pq_backend::MlDsa65Sign(sig, &written, {}, sk));
    EXPECT_FALSE(pq_backend::MlDsa65Sign(sig, nullptr, {}, std::vector<uint8_t>(4032)));
    EXPECT_FALSE(pq_backend::MlDsa65Verify(std::vector<uint8_t>(3308), {}, pk));
    std::vector<uint8_t> ss(32);
    std::vector<uint8_t> short_ct(1087);
    EXPECT_FALSE(pq_backend::MlKem768Encapsulate(short_ct, ss, std::vector<uint8_t>(1184)));
    EXPECT_FALSE(pq_backend::MlKem768Decapsulate(ss, std::vector<uint8_t>(1088), std::vector<uint8_t>(2399)));
    std::vector<uint8_t> short_pk(1183);
    std::vector<uint8_t> kem_sk(2400);
    EXPECT_FALSE(pq_backend::MlKem768Keypair(short_pk, kem_sk));

    // Lookup is by exact parameter set: a sibling from the same family gives null, not the nearest
    // match.
    EXPECT_NE(pq_backend::FindSignatureScheme("ML-DSA-65"), nullptr);
    EXPECT_EQ(pq_backend::FindSignatureScheme("ML-DSA-87"), nullptr);
    EXPECT_NE(pq_backend::FindKemScheme("ML-KEM-768"), nullptr);
    EXPECT_EQ(pq_backend::FindKemScheme("ML-KEM-512"), nullptr);
}

TEST(PqBackend, RandomSourceIsPerThreadAndRestored) {
    // A source installed on one thread must not serve another thread's draws.
    ScriptedRandom script(std::vector<uint8_t>(64, 0x5A));
    std::vector<uint8_t> other_thread_pk;
    // Key generation here runs while the script is installed on the main thread. The join below
    // must come before other_thread_pk and the request list are read, since neither is guarded by
    // a lock.
    std::thread other([&] {
        const KyberKeyPair pair = KyberKeyPair::Generate();
        other_thread_pk = pair.public_key;
    });
    other.join();
    EXPECT_TRUE(script.requests().empty());

    const KyberKeyPair scripted = KyberKeyPair::Generate();
    EXPECT_EQ(script.requests().size(), 1U);
    EXPECT_NE(scripted.public_key, other_thread_pk);
    {
        // The outer script has served all of its 64 bytes, so an equal key shows that the draw
        // came from the start of this inner copy.
        ScriptedRandom inner(std::vector<uint8_t>(64, 0x5A));
        const KyberKeyPair same = KyberKeyPair::Generate();
        EXPECT_EQ(same.public_key, scripted.public_key);
    }
    // The outer script is current again (and now serves zeros past its end).
    (void)KyberKeyPair::Generate();
    // The count is 2, not 3: the inner script recorded the middle draw itself.
    EXPECT_EQ(script.requests().size(), 2U);
}

}  // namespace
}  // namespace brivane::crypto
