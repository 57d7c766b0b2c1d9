/*
 * Tests the ML-DSA-65 signature and Kyber-768 key exchange wrappers: their fixed sizes, round
 * trips, error texts and move behaviour. Two kinds of failure are kept apart. Keys or ciphertexts
 * of the wrong size passed to signing, key import, encapsulation or decapsulation throw a
 * runtime_error with an exact text, while VerifySignature answers false for whatever does not
 * match. Read-only signature tests share one key pair, and tests that move from a key or need a
 * second one generate their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"
#include "crypto/pq_context.h"
#include "crypto/signature_algorithm.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

// Runs fn and compares the whole message, not a part of it. An exception not derived from
// std::runtime_error is not caught here and fails the calling test instead.
void ExpectRuntimeError(const std::function<void()>& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "expected std::runtime_error \"" << text << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// One key pair for the whole suite: generation is the slow part.
const BPqDilithiumKey& SharedKey() {
    // Built on the first call and then reused by every test that asks. It is const because a test
    // that changed or moved from it would affect the ones after it.
    static const BPqDilithiumKey key = BPqDilithiumKey::Generate();
    return key;
}

TEST(PqSchemes, NamesAndSizes) {
    const SignatureSchemeInfo info = GetDefaultSignatureScheme();
    EXPECT_EQ(info.algorithm, SignatureAlgorithm::MlDsa65);
    EXPECT_EQ(info.name, "ML-DSA (Dilithium3)");
    EXPECT_EQ(info.hash_name, "SHA3-256");
    EXPECT_EQ(GetHandshakeKemName(), "Kyber-768");
    EXPECT_EQ(GetHashAlgorithmName(), "SHA3-256");

    // The sizes are written as plain numbers, so a backend built with another parameter set fails
    // here and does not agree with itself.
    EXPECT_EQ(DilithiumPublicKeySize(), 1952U);
    EXPECT_EQ(DilithiumSecretKeySize(), 4032U);
    EXPECT_EQ(DilithiumSignatureSize(), 3309U);
    EXPECT_EQ(KyberPublicKeySize(), 1184U);
    EXPECT_EQ(KyberCiphertextSize(), 1088U);
    EXPECT_EQ(KyberSharedSecretSize(), 32U);
}

TEST(PqSchemes, BackendChecksRefuseForeignSizes) {
    // A null scheme stands for a lookup that found nothing, and it has its own message.
    ExpectRuntimeError([] { CheckKyberContext(nullptr); }, "Failed to initialize OQS KEM context");
    // Only the last number is off: 16 where the shared secret has 32 bytes. One wrong size must be
    // enough for a refusal even when the key and ciphertext sizes are right.
    const pq_backend::KemScheme wrong{"ML-KEM-768", 1184, 2400, 1088, 16};
    ExpectRuntimeError([&] { CheckKyberContext(&wrong); },
                       "ML-KEM-768 size mismatch (liboqs build is incompatible)");
    EXPECT_NO_THROW(CheckKyberContext(pq_backend::FindKemScheme("ML-KEM-768")));
    // The label is put in front of the fixed text, which is how the key and ciphertext errors in
    // the tests below get their wording.
    ExpectRuntimeError([] { RequireKeySize(1, 2, "Widget"); }, "Widget size mismatch");
    EXPECT_NO_THROW(RequireKeySize(7, 7, "Widget"));
}

TEST(DilithiumKey, GeneratedPairsHaveTheRightSizesAndDiffer) {
    const BPqDilithiumKey a = BPqDilithiumKey::Generate();
    const BPqDilithiumKey b = BPqDilithiumKey::Generate();
    EXPECT_EQ(a.public_key.size(), 1952U);
    EXPECT_EQ(a.secret_key.size(), 4032U);
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_NE(a.secret_key, b.secret_key);
}

TEST(DilithiumKey, SignsAndVerifies) {
    const BPqDilithiumKey& key = SharedKey();
    const std::vector<uint8_t> message = test::Bytes("pay 5 to the commitment");
    const std::vector<uint8_t> sig = key.Sign(message);
    ASSERT_EQ(sig.size(), 3309U);
    EXPECT_TRUE(key.Verify(message, sig));
    // The free function takes the algorithm and the raw public key, and must agree with the member
    // function on the same signature.
    EXPECT_TRUE(VerifySignature(SignatureAlgorithm::MlDsa65, message, sig, key.public_key));
    // Hedged signing: the same message signs differently each time, and both verify.
    const std::vector<uint8_t> sig2 = key.Sign(message);
    EXPECT_NE(sig, sig2);
    EXPECT_TRUE(key.Verify(message, sig2));
    // Empty message.
    EXPECT_TRUE(key.Verify({}, key.Sign({})));
}

TEST(DilithiumKey, VerifySignatureRefusesBadInputWithoutThrowing) {
    const BPqDilithiumKey& key = SharedKey();
    const BPqDilithiumKey other = BPqDilithiumKey::Generate();
    const std::vector<uint8_t> message = test::Bytes("message");
    const std::vector<uint8_t> sig = key.Sign(message);

    std::vector<uint8_t> flipped_first = sig;
    // A single flipped bit keeps the length at 3309, so this must be caught by the signature check
    // and not by a size check.
    flipped_first.front() ^= 0x01;
    std::vector<uint8_t> flipped_last = sig;
    flipped_last.back() ^= 0x80;
    std::vector<uint8_t> short_sig(sig.begin(), sig.end() - 1);
    std::vector<uint8_t> long_sig = sig;
    // The first 3309 bytes are still a valid signature, so it has to be the extra length that gets
    // it refused. The 1953-byte key below works the same way.
    long_sig.push_back(0);
    std::vector<uint8_t> short_key(key.public_key.begin(), key.public_key.end() - 1);
    std::vector<uint8_t> long_key = key.public_key;
    long_key.push_back(0);
    // Same length as the signed message, differing in the last letter.
    const std::vector<uint8_t> other_message = test::Bytes("messagf");

    // Holds pointers to the vectors above, which outlive the table; each row changes one input and
    // keeps the others valid.
    struct Case {
        const char* name;
        SignatureAlgorithm algorithm;
        const std::vector<uint8_t>* msg;
        const std::vector<uint8_t>* sig;
        const std::vector<uint8_t>* key;
    };
    // The number is not a supported algorithm. Message, signature and key all match in that row,
    // so the algorithm value alone must cause the refusal.
    const auto kUnknown = static_cast<SignatureAlgorithm>(1);
    const Case cases[] = {
        {"altered first byte", SignatureAlgorithm::MlDsa65, &message, &flipped_first, &key.public_key},
        {"altered last byte", SignatureAlgorithm::MlDsa65, &message, &flipped_last, &key.public_key},
        {"3308-byte signature", SignatureAlgorithm::MlDsa65, &message, &short_sig, &key.public_key},
        {"3310-byte signature", SignatureAlgorithm::MlDsa65, &message, &long_sig, &key.public_key},
        {"1951-byte key", SignatureAlgorithm::MlDsa65, &message, &sig, &short_key},
        {"1953-byte key", SignatureAlgorithm::MlDsa65, &message, &sig, &long_key},
        {"other key", SignatureAlgorithm::MlDsa65, &message, &sig, &other.public_key},
        {"other message", SignatureAlgorithm::MlDsa65, &other_message, &sig, &key.public_key},
        {"unknown algorithm", kUnknown, &message, &sig, &key.public_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that a call that throws, and so assigns nothing, also fails the check
        // for false.
        bool result = true;
        EXPECT_NO_THROW(result = VerifySignature(c.algorithm, *c.msg, *c.sig, *c.key));
        EXPECT_FALSE(result);
    }
    // Through the member function a bad signature is also a plain false, whether its length or its
    // content is wrong.
    EXPECT_FALSE(key.Verify(message, short_sig));
    EXPECT_FALSE(key.Verify(message, flipped_first));
}

TEST(DilithiumKey, SizeErrors) {
    const BPqDilithiumKey& key = SharedKey();
    // One byte short of 4032, paired with a good public key so that the error can only concern the
    // secret key.
    const std::vector<uint8_t> sk4031(4031);
    ExpectRuntimeError([&] { (void)BPqDilithiumKey::FromBytes(sk4031, key.public_key); },
                       "ML-DSA secret key size mismatch");
    const std::vector<uint8_t> pk1951(1951);
    ExpectRuntimeError([&] { (void)BPqDilithiumKey::FromBytes(key.secret_key, pk1951); },
                       "ML-DSA public key size mismatch");

    // A default-constructed key has empty parts. Creating it is allowed, and the size check comes
    // when it is used: Sign looks at the secret key and Verify at the public key.
    const BPqDilithiumKey empty;
    ExpectRuntimeError([&] { (void)empty.Sign(test::Bytes("m")); }, "ML-DSA secret key size mismatch");
    // The signature has the correct 3309 bytes, which leaves the empty public key as the thing to
    // complain about. Unlike a bad signature, this throws.
    ExpectRuntimeError([&] { (void)empty.Verify(test::Bytes("m"), std::vector<uint8_t>(3309)); },
                       "ML-DSA public key size mismatch");
}

TEST(DilithiumKey, FromBytesCopiesAndSignsLikeTheOriginal) {
    const BPqDilithiumKey& key = SharedKey();
    const BPqDilithiumKey copy = BPqDilithiumKey::FromBytes(key.secret_key, key.public_key);
    EXPECT_EQ(copy.secret_key, key.secret_key);
    EXPECT_EQ(copy.public_key, key.public_key);
    // Different buffers show that the new key owns a copy, so its lifetime does not depend on the
    // source.
    EXPECT_NE(copy.secret_key.data(), key.secret_key.data());
    const std::vector<uint8_t> message = test::Bytes("from bytes");
    // Signatures are randomised, so two of them cannot be compared byte for byte. Verifying the
    // copy's signature with the original key shows that they match.
    EXPECT_TRUE(key.Verify(message, copy.Sign(message)));
}

TEST(DilithiumKey, MovesLeaveTheSourceEmpty) {
    BPqDilithiumKey a = BPqDilithiumKey::Generate();
    // Both parts are copied before the move, because afterwards the source has nothing left to
    // compare with.
    const std::vector<uint8_t> pk = a.public_key;
    const std::vector<uint8_t> sk(a.secret_key.begin(), a.secret_key.end());

    BPqDilithiumKey b(std::move(a));
    EXPECT_TRUE(a.secret_key.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_TRUE(a.public_key.empty());
    EXPECT_EQ(b.public_key, pk);
    EXPECT_EQ(b.secret_key, sk);

    BPqDilithiumKey c = BPqDilithiumKey::Generate();
    // Unlike the move construction above, the target already holds a key pair here, which must be
    // fully replaced.
    c = std::move(b);
    EXPECT_TRUE(b.secret_key.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(b.public_key.empty());
    EXPECT_EQ(c.public_key, pk);
    EXPECT_EQ(c.secret_key, sk);
}

TEST(Kyber, EncapsulationAndDecapsulationAgree) {
    const KyberKeyPair pair = KyberKeyPair::Generate();
    ASSERT_EQ(pair.public_key.size(), 1184U);
    ASSERT_EQ(pair.secret_key.size(), 2400U);
    const KyberEncapsulation enc = KyberEncapsulate(pair.public_key);
    ASSERT_EQ(enc.ciphertext.size(), 1088U);
    ASSERT_EQ(enc.shared_secret.size(), 32U);
    // The holder of the secret key recovers the same 32 bytes from the ciphertext that the sender
    // got directly.
    EXPECT_EQ(pair.Decapsulate(enc.ciphertext), enc.shared_secret);

    // Fresh randomness every time.
    const KyberEncapsulation enc2 = KyberEncapsulate(pair.public_key);
    EXPECT_NE(enc2.ciphertext, enc.ciphertext);
    EXPECT_NE(enc2.shared_secret, enc.shared_secret);
    EXPECT_NE(KyberKeyPair::Generate().public_key, pair.public_key);
}

TEST(Kyber, ForgedCiphertextOrWrongKeyGivesAnUnrelatedSecret) {
    const KyberKeyPair pair = KyberKeyPair::Generate();
    const KyberKeyPair other = KyberKeyPair::Generate();
    const KyberEncapsulation enc = KyberEncapsulate(pair.public_key);
    std::vector<uint8_t> forged = enc.ciphertext;
    // Changes one bit and keeps the length at 1088, so the ciphertext passes the size check and
    // reaches the actual decapsulation.
    forged[100] ^= 0x04;
    std::vector<uint8_t> secret;
    // Decapsulation does not report a forged ciphertext. It returns a secret of normal size that
    // differs from the sender's, so callers must not take a normal return as proof that the
    // ciphertext was genuine.
    EXPECT_NO_THROW(secret = pair.Decapsulate(forged));
    EXPECT_EQ(secret.size(), 32U);
    EXPECT_NE(secret, enc.shared_secret);
    // A different secret key behaves the same way: no error, just a secret that does not match.
    EXPECT_NE(other.Decapsulate(enc.ciphertext), enc.shared_secret);
}

TEST(Kyber, SizeErrors) {
    const KyberKeyPair pair = KyberKeyPair::Generate();
    const KyberKeyPair empty;
    const std::vector<uint8_t> ct1087(1087);
    const std::vector<uint8_t> ct1088(1088);
    // The ciphertext is checked before the secret key is looked at.
    ExpectRuntimeError([&] { (void)empty.Decapsulate(ct1087); }, "Kyber ciphertext size mismatch");
    ExpectRuntimeError([&] { (void)pair.Decapsulate(std::vector<uint8_t>(1089)); },
                       "Kyber ciphertext size mismatch");
    // A ciphertext of the right size gets past the first check, so the empty secret key is now
    // what is reported.
    ExpectRuntimeError([&] { (void)empty.Decapsulate(ct1088); }, "Kyber secret key size mismatch");
    ExpectRuntimeError([&] { (void)KyberEncapsulate(std::vector<uint8_t>(1183)); },
                       "Kyber public key size mismatch");
    ExpectRuntimeError([&] { (void)KyberEncapsulate({}); }, "Kyber public key size mismatch");
}

TEST(Kyber, MovesLeaveTheSourceEmpty) {
    KyberKeyPair a = KyberKeyPair::Generate();
    const std::vector<uint8_t> pk = a.public_key;
    KyberKeyPair b(std::move(a));
    EXPECT_TRUE(a.secret_key.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.public_key, pk);
    // Covers move assignment into an empty object; the construction above covers the other kind of
    // move.
    KyberKeyPair c;
    c = std::move(b);
    EXPECT_TRUE(b.public_key.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.public_key, pk);

    KyberEncapsulation e = KyberEncapsulate(pk);
    // Copied before the move, since the source's shared secret is expected to be empty afterwards.
    const std::vector<uint8_t> secret(e.shared_secret.begin(), e.shared_secret.end());
    KyberEncapsulation f(std::move(e));
    EXPECT_TRUE(e.shared_secret.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(f.shared_secret, secret);
}

}  // namespace
}  // namespace brivane::crypto
