/*
 * Tests 24-word recovery phrases from text to a working wallet. The first group covers the word
 * list, validation, normalisation and seed derivation against fixed vectors; the second restores
 * an HDWallet from a phrase and looks at its fields, its addresses and the saved file. Both groups
 * share kAbandonArt and kSeedVectors, and the restore tests pick vectors by index. Together the
 * restore tests separate two kinds of failure: a refused argument leaves the wallet as it was,
 * while a failed save leaves the new state in memory.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/mnemonic.h"
#include "wallet/mnemonic_words.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// Expected values below were computed once, independently of this code base, with Python's
// hashlib: pbkdf2_hmac("sha512", phrase, b"mnemonic" + passphrase, 2048, 64), then sha3_256 of
// those 64 bytes for the wallet seed.
std::string Repeat(const std::string& word, int times) {
    std::string out;
    // The separator goes before every word but the first, so there is no trailing space and
    // callers add their own before a further word. Zero times gives an empty string.
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + word;
    return out;
}

// Encodes 256 zero bits of entropy. "abandon" is index 0, so 23 of them give 253 zero bits; "art"
// is index 102, binary 000 01100110, which adds three more zero bits and the checksum byte 0x66.
const std::string kAbandonArt = Repeat("abandon", 23) + " art";
const std::string kLegalTitle =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";

// The hex fields hold 64 and 32 bytes. The derivation test compares only the first; the restore
// tests compare wallet_seed_hex with the wallet's own seed.
struct SeedVector {
    std::string phrase;
    std::string passphrase;
    std::string bip39_seed_hex;
    std::string wallet_seed_hex;
};

// Must stay below kAbandonArt and kLegalTitle, since globals in one source file are initialised in
// order and these entries copy them. New vectors belong at the end: the restore tests use index 0
// (no passphrase) and index 1 ("TREZOR").
const std::vector<SeedVector> kSeedVectors = {
    {kAbandonArt, "",
     "408b285c123836004f4b8842c89324c1f01382450c0d439af345ba7fc49acf705489c6fc77dbd4e3dc1dd8cc6bc9f043db8ada1e243c4a0eaf"
     "b290d399480840",
     "668edd5e799b28e36f9e97bdc55fef27c73688623ed5d05794360c03bd79ed1e"},
    {kAbandonArt, "TREZOR",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a5"
     "e608d68f92fcc8",
     "dea69dd78d7ce51ab5acc09099daeefaf43e07db3e3a85cbdc0bef752b00f2da"},
    // A passphrase is used byte for byte (here UTF-8), with no Unicode normalisation.
    {kAbandonArt, "p\xc3\xa4ssw\xc3\xb6rd",
     "26acd042d9822119d9fd480afead08b2443630bca1f71f66720d56866dc2da63670fceaf1c771665506dbe78a812b1ea8116be46b9e0183d4d"
     "7799f4aa7f7747",
     "376a8d65dae4feb23b83f549cf9ad4d8437f1cc4cd7c77a65f38f31e19383c09"},
    {kLegalTitle, "TREZOR",
     "bc09fca1804f7e69da93c2f2028eb238c227f2e9dda30cd63699232578480a4021b146ad717fbb7e451ce9eb835f43620bf5c514db0f8add49"
     "f5d121449d3e87",
     "8a2bf8f8056d458af361a3a2fa836ce61fcd620211517521c25c5a835d3851de"},
};

TEST(MnemonicTest, WordListIsTheStandardEnglishList) {
    const std::vector<std::string>& words = GetMnemonicWordList();
    ASSERT_EQ(words.size(), 2048U);
    // Comparing addresses shows that repeated calls return the same list object, not a fresh copy.
    EXPECT_EQ(&words, &GetMnemonicWordList());
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
    EXPECT_EQ(BuildMnemonicWordList(), words);
    // The list file: one word a line, with a final newline.
    std::string file;
    // Hashing the joined text pins every word and its position, which matters because a word's
    // index is the 11-bit value it stands for.
    for (const std::string& word : words) file += word + "\n";
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    EXPECT_EQ(util::HexEncode(crypto::Sha256(bytes)),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(MnemonicTest, SeedsMatchTheIndependentComputation) {
    for (const SeedVector& v : kSeedVectors) {
        SCOPED_TRACE(v.phrase.substr(0, 12) + " / " + v.passphrase);
        EXPECT_TRUE(MnemonicToEntropy(v.phrase, nullptr));
        EXPECT_EQ(util::HexEncode(MnemonicToSeed(v.phrase, v.passphrase)), v.bip39_seed_hex);
    }
}

TEST(MnemonicTest, ValidationErrorsAndNormalisation) {
    struct Case {
        const char* what;
        std::string phrase;
        const char* error;  // empty: valid, and normalises to kAbandonArt
    };
    // The mixed cases fix which error wins. A 25th word is a count error even if it is unknown,
    // but an unknown word among the first 24 is reported before a count that is too low: the
    // fifth-word case and the no-break space case both have only 23 words, yet give the word list
    // error.
    const std::vector<Case> cases = {
        {"canonical", kAbandonArt, ""},
        {"upper case", "ABANDON " + Repeat("Abandon", 22) + " ART", ""},
        {"tabs, runs of spaces, CR LF, leading and trailing white space",
         " \t\n" + Repeat("abandon", 12) + "\t\t" + Repeat("abandon", 11) + "  \r\n art \v\f", ""},
        {"23 words", Repeat("abandon", 22) + " art", "mnemonic must contain exactly 24 words"},
        {"no words", " \t ", "mnemonic must contain exactly 24 words"},
        {"25 words, the last not in the list", kAbandonArt + " notaword", "mnemonic must contain exactly 24 words"},
        {"unknown fifth word in 23 words", Repeat("abandon", 4) + " abandonx " + Repeat("abandon", 17) + " art",
         "mnemonic contains a word not in the English wordlist"},
        {"non-ASCII letter is not lower-cased", Repeat("abandon", 23) + " \xc3\x81rt",
         "mnemonic contains a word not in the English wordlist"},
        {"no-break space is not white space", Repeat("abandon", 22) + " abandon\xc2\xa0" + "art",
         "mnemonic contains a word not in the English wordlist"},
        {"bad checksum", Repeat("abandon", 24), "mnemonic checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts non-empty so that a valid phrase passes only if the call clears the text.
        std::string error = "stale";
        const bool valid = MnemonicToEntropy(c.phrase, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(valid, std::string(c.error).empty());
        if (!valid) continue;
        std::string normalized = "stale";
        ASSERT_TRUE(NormalizeMnemonic(c.phrase, &normalized));
        EXPECT_EQ(normalized, kAbandonArt);
    }
    std::string normalized = "stale";
    EXPECT_FALSE(NormalizeMnemonic(Repeat("abandon", 25), &normalized));
    // A failed normalisation must empty the output, so a caller cannot go on with an earlier
    // phrase.
    EXPECT_EQ(normalized, "");
}

TEST(MnemonicTest, EveryOtherLastWordWithTheSameEntropyBitsFailsTheChecksum) {
    // The last word carries 3 entropy bits and the 8 checksum bits: of the 256 words sharing
    // the top 3 bits of "art" (index 102), exactly one is valid.
    const std::vector<std::string>& words = GetMnemonicWordList();
    int valid = 0;
    // Indices 0 to 255 have the top three of their 11 bits clear, so the entropy stays all zero
    // while the low eight bits run through every possible checksum byte. Only 102, or 0x66, equals
    // the first byte of the SHA-256 of 32 zero bytes.
    for (std::size_t index = 0; index < 256; ++index) {
        std::string error;
        if (MnemonicToEntropy(Repeat("abandon", 23) + " " + words[index], &error)) {
            ++valid;
            EXPECT_EQ(words[index], "art");
        } else {
            EXPECT_EQ(error, "mnemonic checksum mismatch") << words[index];
        }
    }
    EXPECT_EQ(valid, 1);
}

TEST(MnemonicTest, GeneratedPhrasesAreValidAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string phrase = GenerateMnemonic();
        std::string error;
        EXPECT_TRUE(MnemonicToEntropy(phrase, &error)) << phrase << ": " << error;
        std::string normalized;
        ASSERT_TRUE(NormalizeMnemonic(phrase, &normalized));
        // Generated phrases are already in canonical form, so normalising must not alter them.
        EXPECT_EQ(normalized, phrase);
        seen.insert(phrase);
    }
    EXPECT_EQ(seen.size(), 8U);
}

TEST(MnemonicRestoreTest, RestoredWalletHasTheDerivedSeedAndTwentyAddresses) {
    test::TempDir dir;
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    // Every field set here gets a value a fresh wallet would not be expected to have, so the
    // checks after the restore can tell what was reset from what was kept. The two heights
    // survive; the lists are emptied and next_key_index drops from 25 to 20.
    w->birth_height = 7;
    w->last_scan_height = 9;
    w->next_key_index = 25;
    w->history.push_back(HistoryEntry{});
    w->watch_only.push_back(WatchOnlyEntry{});
    w->reservations.push_back(PaymentCodeReservation{});
    w->utxos.push_back(WalletUtxo{});
    w->burned_key_indices.push_back(3);

    // Upper case and odd spacing restore the same wallet as the canonical phrase.
    const std::string path = dir.File("restored/wallet.dat");
    ASSERT_TRUE(w->RestoreFromMnemonic(path, "pw", "  " + Repeat("ABANDON", 23) + "\tArt\n", "TREZOR",
                                       crypto::SignatureAlgorithm::MlDsa65))
        << w->last_error;
    EXPECT_EQ(w->last_error, "");
    EXPECT_EQ(w->GetSeedHex(), kSeedVectors[1].wallet_seed_hex);
    EXPECT_EQ(w->path, path);
    EXPECT_EQ(w->passphrase, "pw");
    ASSERT_EQ(w->addresses.size(), 20U);
    // Key indices start again at 0 and follow the list order, which makes 20 the next free index.
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(w->addresses[i].key_index, i);
    EXPECT_EQ(w->next_key_index, 20U);
    EXPECT_TRUE(w->utxos.empty());
    EXPECT_TRUE(w->history.empty());
    EXPECT_TRUE(w->watch_only.empty());
    EXPECT_TRUE(w->reservations.empty());
    EXPECT_TRUE(w->burned_key_indices.empty());
    EXPECT_EQ(w->format_version, 7);
    EXPECT_FALSE(w->locked);
    EXPECT_FALSE(w->in_memory);
    EXPECT_EQ(w->birth_height, 7U);
    EXPECT_EQ(w->last_scan_height, 9U);

    // The file holds the restored wallet, and a second restore elsewhere derives the same keys.
    std::string error;
    // Loading with the new passphrase shows that the file was written under it.
    auto loaded = HDWallet::Load(path, "pw", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->seed, w->seed);
    auto other = HDWallet::CreateInMemory(Seed{}, 0);
    ASSERT_TRUE(other->RestoreFromMnemonic(dir.File("again.dat"), "pw2", kAbandonArt, "TREZOR",
                                           crypto::SignatureAlgorithm::MlDsa65));
    // Compares the whole lists, so order and length must agree too. The next restore reuses this
    // wallet object and must replace its addresses.
    EXPECT_EQ(other->ListAddresses(), w->ListAddresses());
    // Without the phrase passphrase it is another wallet.
    ASSERT_TRUE(other->RestoreFromMnemonic(dir.File("plain.dat"), "pw2", kAbandonArt, "",
                                           crypto::SignatureAlgorithm::MlDsa65));
    EXPECT_EQ(other->GetSeedHex(), kSeedVectors[0].wallet_seed_hex);
    EXPECT_NE(other->ListAddresses(), w->ListAddresses());
}

// One wallet goes through all the cases, so each refusal must overwrite the previous reason and
// leave seed, path, passphrase and addresses alone. The arguments must therefore be checked before
// any field is assigned.
TEST(MnemonicRestoreTest, RefusalsChangeNothingButTheReason) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto w = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(w, nullptr);
    const Seed seed_before = w->seed;
    const std::vector<std::string> addresses_before = w->ListAddresses();
    const std::vector<uint8_t> file_before = test::ReadFileBytes(path);

    struct Case {
        std::string path;
        std::string passphrase;
        std::string phrase;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"", "pw", kAbandonArt, "wallet path is empty"},
        // The passphrase is tested before the phrase is looked at.
        {dir.File("n.dat"), "", "not a phrase", "passphrase cannot be empty"},
        {dir.File("n.dat"), "pw", Repeat("abandon", 23), "invalid 24-word mnemonic: mnemonic must contain exactly 24 words"},
        {dir.File("n.dat"), "pw", Repeat("abandon", 23) + " arts",
         "invalid 24-word mnemonic: mnemonic contains a word not in the English wordlist"},
        {dir.File("n.dat"), "pw", Repeat("abandon", 24), "invalid 24-word mnemonic: mnemonic checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(w->RestoreFromMnemonic(c.path, c.passphrase, c.phrase, "", crypto::SignatureAlgorithm::MlDsa65));
        EXPECT_EQ(w->last_error, c.error);
        EXPECT_EQ(w->seed, seed_before);
        EXPECT_EQ(w->path, path);
        EXPECT_EQ(w->passphrase, "pw");
        EXPECT_EQ(w->ListAddresses(), addresses_before);
    }
    // Checked once after the loop, so it covers all the cases: the wallet's own file is byte for
    // byte the same, and no refused restore created the new one.
    EXPECT_EQ(test::ReadFileBytes(path), file_before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("n.dat")));
}

// Here a false return does not mean that nothing changed. The seed, path and addresses are
// replaced before the save is tried and are not rolled back, so a caller has to tell this case
// from a refusal.
TEST(MnemonicRestoreTest, FailedSaveKeepsTheRestoredStateInMemory) {
    test::TempDir dir;
    auto w = HDWallet::CreateInMemory(Seed{}, 0);
    // The parent of the new path is a regular file, so the save cannot succeed.
    test::WriteFileBytes(dir.File("file"), {1});
    const std::string path = dir.File("file") + "/inner.dat";
    EXPECT_FALSE(w->RestoreFromMnemonic(path, "new", kAbandonArt, "", crypto::SignatureAlgorithm::MlDsa65));
    // Only the presence of a reason is checked, not its wording.
    EXPECT_FALSE(w->last_error.empty());
    EXPECT_EQ(w->GetSeedHex(), kSeedVectors[0].wallet_seed_hex);
    EXPECT_EQ(w->path, path);
    EXPECT_EQ(w->addresses.size(), 20U);
}

}  // namespace
}  // namespace brivane::wallet
