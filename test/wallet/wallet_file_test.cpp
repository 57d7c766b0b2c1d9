/*
 * These tests pin the wallet file format from both sides: what a save writes and what a load
 * accepts or refuses. Files come from a real save, from a damaged copy of one, or from a builder
 * that puts header, key and payload together by hand, and then go through HDWallet::Load. The
 * header starts with magic, version and key derivation id in 8 bytes, followed by a 32-byte
 * derivation block, the nonce and the ciphertext length. The key comes from the passphrase and
 * that block, so a change in the block has to end in a refusal, except where zero costs stand for
 * the defaults. The last tests cover the key functions themselves and a save that cannot write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// Copies the characters without a terminating zero, so the lengths passed to the hash functions
// are those of the text alone.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WalletFileTest, SavedFileHasTheHeaderLayoutAndOwnerOnlyMode) {
    test::TempDir dir;
    const std::string file = dir.File("wallet.dat");
    auto wallet = HDWallet::Create(file, "pw", 0);
    ASSERT_NE(wallet, nullptr);
    const std::vector<uint8_t> bytes = ReadFileBytes(file);
    // Must stop the test on failure, because the reads below use fixed offsets inside the header.
    ASSERT_GE(bytes.size(), kWalletHeaderBytes);
    const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 8);
    // After the four magic bytes come two 16-bit numbers, low byte first: 07 00 is version 7 and
    // 01 00 is the key derivation id.
    EXPECT_EQ(util::HexEncode(head), "544c574207000100");
    // The derivation block starts at offset 8 with a 16-byte salt, so the costs begin at 24:
    // t_cost 3, m_cost 65536 KiB (64 MiB) and parallelism 1, then a reserved word of zero.
    EXPECT_EQ(test::LoadU32(bytes, 24), 3U);
    EXPECT_EQ(test::LoadU32(bytes, 28), 65536U);
    EXPECT_EQ(test::LoadU32(bytes, 32), 1U);
    EXPECT_EQ(test::LoadU32(bytes, 36), 0U);
    const uint32_t n = test::LoadU32(bytes, kCiphertextLengthOffset);
    EXPECT_EQ(bytes.size(), kWalletHeaderBytes + n);
    // The stored length counts the ciphertext together with its 16-byte authentication tag, so it
    // is the payload size plus 16.
    EXPECT_EQ(n, wallet->SerializePayload().size() + 16);
    EXPECT_EQ(test::FileMode(file), 0600U);
    // Nothing but the wallet is left in the directory (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(WalletFileTest, EverySaveDrawsNewSaltAndNonceAndBothLoadToTheSameState) {
    test::TempDir dir;
    const std::string file = dir.File("wallet.dat");
    auto wallet = HDWallet::Create(file, "pw", 0);
    ASSERT_NE(wallet, nullptr);
    const std::vector<uint8_t> first = ReadFileBytes(file);
    ASSERT_TRUE(wallet->Save());
    const std::vector<uint8_t> second = ReadFileBytes(file);
    // Equal sizes are a precondition of the comparison below, which applies the first file's
    // ranges to the second without checking its end.
    ASSERT_EQ(first.size(), second.size());
    // True as soon as one byte in the range differs; it does not show that every byte changed.
    const auto differs = [&](std::size_t from, std::size_t len) {
        return !std::equal(first.begin() + static_cast<long>(from), first.begin() + static_cast<long>(from + len),
                           second.begin() + static_cast<long>(from));
    };
    EXPECT_TRUE(differs(kKdfBlockOffset, kSaltBytes));
    EXPECT_TRUE(differs(kNonceOffset, kNonceBytes));
    EXPECT_TRUE(differs(kWalletHeaderBytes, first.size() - kWalletHeaderBytes));

    // The second save replaced the first at the same path, so the earlier bytes are written to a
    // file of their own to be loaded too.
    WriteFileBytes(dir.File("first.dat"), first);
    for (const std::string& path : {dir.File("first.dat"), file}) {
        std::string error;
        auto loaded = HDWallet::Load(path, "pw", &error);
        ASSERT_NE(loaded, nullptr) << error;
        EXPECT_EQ(loaded->seed, wallet->seed);
        EXPECT_EQ(loaded->ListAddresses(), wallet->ListAddresses());
        EXPECT_EQ(loaded->next_key_index, 20U);
    }
}

// Every reader text reached by one damaged file; the damaged file is never rewritten by a load.
TEST(WalletFileTest, DamagedFilesFailWithTheReaderTexts) {
    test::TempDir dir;
    const std::string good_path = dir.File("good.dat");
    ASSERT_NE(HDWallet::Create(good_path, "pw", 0), nullptr);
    // One good file serves as the base for every case, so the slow key derivation of a save is
    // paid once.
    const std::vector<uint8_t> good = ReadFileBytes(good_path);

    struct Case {
        const char* name;
        // Edits a copy of the good file in place; it may also change its length.
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string passphrase;
        std::string error;
    };
    const auto truncate_to = [](std::size_t n) { return [n](std::vector<uint8_t>& b) { b.resize(n); }; };
    const auto set_u32 = [](std::size_t offset, uint32_t v) {
        return [offset, v](std::vector<uint8_t>& b) { test::StoreU32(b, offset, v); };
    };
    // Flips the lowest bit, so the byte is sure to differ whatever random value the save put
    // there.
    const auto flip = [](std::size_t offset) { return [offset](std::vector<uint8_t>& b) { b[offset] ^= 0x01; }; };
    // The cases go roughly from the front of the file to its end. Three bytes are too few for the
    // magic and count as a mismatch, not as a truncation. Setting byte 5 to 1 beside the low byte
    // 7 gives version 1 * 256 + 7 = 263. An m_cost of 1'048'577 KiB is one above the limit of 1
    // GiB, while 1 passes the limit and is refused only by the derivation. A changed salt,
    // reserved byte, nonce, ciphertext or tag ends in the same text as a wrong passphrase.
    const std::vector<Case> cases = {
        {"empty", truncate_to(0), "pw", "wallet file is empty"},
        {"three bytes", truncate_to(3), "pw", "wallet file magic mismatch"},
        {"bad magic", flip(0), "pw", "wallet file magic mismatch"},
        {"cut in version", truncate_to(5), "pw", "wallet file truncated"},
        {"version 5", [](std::vector<uint8_t>& b) { b[4] = 5; }, "pw", "unsupported wallet format version 5"},
        {"version 0x0107", [](std::vector<uint8_t>& b) { b[5] = 1; }, "pw", "unsupported wallet format version 263"},
        {"cut in kdf id", truncate_to(7), "pw", "wallet file truncated"},
        {"cut in block", truncate_to(20), "pw", "wallet file truncated"},
        {"cut in nonce", truncate_to(45), "pw", "wallet file truncated"},
        {"55 bytes", truncate_to(55), "pw", "wallet file truncated"},
        {"header only", truncate_to(56), "pw", "wallet file truncated"},
        {"cut in ciphertext", [](std::vector<uint8_t>& b) { b.pop_back(); }, "pw", "wallet file truncated"},
        {"trailing byte", [](std::vector<uint8_t>& b) { b.push_back(0); }, "pw", "wallet file has trailing data"},
        {"t_cost 11", set_u32(24, 11), "pw",
         "wallet Argon2id parameters exceed maximums (t_cost=11, m_cost_kib=65536, parallelism=1)"},
        {"m_cost 1 GiB + 1", set_u32(28, 1'048'577), "pw",
         "wallet Argon2id parameters exceed maximums (t_cost=3, m_cost_kib=1048577, parallelism=1)"},
        {"parallelism 9", set_u32(32, 9), "pw",
         "wallet Argon2id parameters exceed maximums (t_cost=3, m_cost_kib=65536, parallelism=9)"},
        {"memory below libargon2 minimum", set_u32(28, 1), "pw", "wallet key derivation failed"},
        {"flipped salt byte", flip(kKdfBlockOffset), "pw",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
        {"flipped reserved byte", flip(kKdfBlockOffset + 28), "pw",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
        {"flipped nonce byte", flip(kNonceOffset), "pw",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
        {"flipped ciphertext byte", flip(kWalletHeaderBytes + 10), "pw",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
        {"flipped tag byte", [](std::vector<uint8_t>& b) { b.back() ^= 0x80; }, "pw",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
        {"wrong passphrase", [](std::vector<uint8_t>&) {}, "wrong",
         "wallet decryption failed (wrong passphrase or corrupted file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        const std::string path = dir.File("damaged.dat");
        WriteFileBytes(path, bytes);
        // A leftover text, which shows that a failed load replaces what the caller had in the
        // string.
        std::string error = "stale";
        EXPECT_EQ(HDWallet::Load(path, c.passphrase, &error), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ReadFileBytes(path), bytes);
    }

    std::string error;
    EXPECT_EQ(HDWallet::Load(dir.File("missing.dat"), "pw", &error), nullptr);
    EXPECT_EQ(error, "wallet file not found or unreadable");
    // A directory exists but cannot be read as a file, and gets the same text as a missing one.
    EXPECT_EQ(HDWallet::Load(dir.path().string(), "pw", &error), nullptr);
    EXPECT_EQ(error, "wallet file not found or unreadable");
    EXPECT_EQ(HDWallet::Load("", "pw", &error), nullptr);
    EXPECT_EQ(error, "wallet path is empty");
}

TEST(WalletFileTest, ZeroCostsAreReadAsTheDefaults) {
    test::TempDir dir;
    // This wallet has no path and only supplies a payload; the files are put together by hand
    // below.
    HDWallet source("", "", 0, test::CountingSeed());
    const std::vector<uint8_t> payload = source.SerializePayload();
    // Each round sets one cost to zero and leaves the other two at the values a save writes.
    for (const auto& [t, m, p] : {std::tuple{0U, 65536U, 1U}, {3U, 0U, 1U}, {3U, 65536U, 0U}}) {
        const std::vector<uint8_t> block = test::Argon2Block(t, m, p);
        std::vector<uint8_t> key;
        // The key is derived with the default costs while the block stores the zero, so the file
        // opens only if the reader puts in the defaults. The salt is the start of the block.
        ASSERT_TRUE(DeriveFileKey("pw", block.data(), kSaltBytes, GetDefaultArgon2Params(), &key));
        WriteFileBytes(dir.File("w.dat"), test::BuildWalletFile(7, kKdfArgon2id, block, key, payload));
        std::string error;
        auto loaded = HDWallet::Load(dir.File("w.dat"), "pw", &error);
        ASSERT_NE(loaded, nullptr) << error;
        EXPECT_EQ(loaded->seed, test::CountingSeed());
    }
    // Zero t_cost with an over-limit partner is replaced by the defaults too, so it opens.
    const std::vector<uint8_t> block = test::Argon2Block(0, 2'000'000, 1);
    std::vector<uint8_t> key;
    ASSERT_TRUE(DeriveFileKey("pw", block.data(), kSaltBytes, GetDefaultArgon2Params(), &key));
    WriteFileBytes(dir.File("w.dat"), test::BuildWalletFile(7, kKdfArgon2id, block, key, payload));
    EXPECT_NE(HDWallet::Load(dir.File("w.dat"), "pw"), nullptr);
}

TEST(WalletFileTest, Pbkdf2FormLoadsAndIsRewrittenAsArgon2idVersion7) {
    test::TempDir dir;
    const std::string path = dir.File("old.dat");
    HDWallet source("", "", 0, test::CountingSeed());
    // In this older form the whole 32-byte block is the salt; there are no costs in it, and the
    // iteration count is a constant.
    std::vector<uint8_t> block(32);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> key = Pbkdf2HmacSha3_256("old pass", block, kPbkdf2Iterations);
    WriteFileBytes(path, test::BuildWalletFile(6, 0, block, key, source.SerializePayload()));

    std::string error;
    auto loaded = HDWallet::Load(path, "old pass", &error);
    ASSERT_NE(loaded, nullptr) << error;
    // The loaded wallet already carries version 7 before it is saved, so the next save writes the
    // new form.
    EXPECT_EQ(loaded->format_version, 7);
    EXPECT_EQ(loaded->seed, test::CountingSeed());
    ASSERT_TRUE(loaded->Save());
    const std::vector<uint8_t> rewritten = ReadFileBytes(path);
    EXPECT_EQ(util::HexEncode(std::vector<uint8_t>(rewritten.begin(), rewritten.begin() + 8)), "544c574207000100");
    // Save takes no passphrase: the wallet keeps the one given to Load, so the rewritten file
    // opens with the same text.
    EXPECT_NE(HDWallet::Load(path, "old pass"), nullptr);
}

TEST(WalletFileTest, HmacAndPbkdf2OverSha3MatchReferenceValues) {
    // Reference values computed with an independent HMAC/PBKDF2 implementation over SHA3-256.
    std::vector<uint8_t> key32(32), key200(200), key136(136);
    // The three key lengths cover the three ways HMAC treats a key, given the 136-byte block of
    // SHA3-256: 32 bytes are padded with zeros, 200 are hashed down first, and 136 fill the block
    // exactly and are used as they are.
    for (std::size_t i = 0; i < key200.size(); ++i) {
        if (i < 32) key32[i] = static_cast<uint8_t>(i);
        if (i < 136) key136[i] = static_cast<uint8_t>(i);
        key200[i] = static_cast<uint8_t>(i);
    }
    const std::vector<uint8_t> sample = Bytes("Sample message for keylen<blocklen");
    EXPECT_EQ(util::HexEncode(HmacSha3_256(key32, sample.data(), sample.size())),
              "4fe8e202c4f058e8dddc23d8c34e467343e23555e24fc2f025d598f558f67205");
    // A null pointer with length 0 stands for the empty message and must be accepted.
    EXPECT_EQ(util::HexEncode(HmacSha3_256(key200, nullptr, 0)),
              "6306a5b45d53742f10c70b80b43a0c2f268605939cf90907e5274451ec407829");
    const std::vector<uint8_t> abc = Bytes("abc");
    EXPECT_EQ(util::HexEncode(HmacSha3_256(key136, abc.data(), abc.size())),
              "9d7b3c586ae9795d6d363907b9538f34f7917d2cdaed78a34761d934dac800cf");
    // Three iterations are enough to cover the chaining, where each round's HMAC output feeds the
    // next and is XORed into the result. Here key32 serves as the salt.
    EXPECT_EQ(util::HexEncode(Pbkdf2HmacSha3_256("pw", key32, 3)),
              "883b57baeece53ab6c44efab209deab9ffbbd8a82c3712d9089b7a1c629c5d86");
}

TEST(WalletFileTest, DeriveFileKeyRefusesANullOutput) {
    const std::vector<uint8_t> salt(16, 1);
    EXPECT_FALSE(DeriveFileKey("pw", salt.data(), salt.size(), GetDefaultArgon2Params(), nullptr));
}

TEST(WalletFileTest, AFailedWriteLeavesThePreviousFile) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto wallet = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(wallet, nullptr);
    const std::vector<uint8_t> before = ReadFileBytes(path);
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    // Without write permission on the directory no temporary file can be created in it. The wallet
    // file itself stays writable, so a save that wrote straight into it would succeed and fail
    // this test.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // A non-fatal check, so that the permissions are restored below even when it fails; otherwise
    // the temporary directory could not be emptied.
    EXPECT_FALSE(wallet->Save());
    EXPECT_EQ(wallet->last_error, "failed to open temp file for write");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(ReadFileBytes(path), before);
}

}  // namespace
}  // namespace brivane::wallet
