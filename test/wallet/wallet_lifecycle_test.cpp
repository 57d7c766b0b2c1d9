/*
 * Checks that a wallet's memory and its encrypted file stay in step while the wallet is created,
 * saved, locked, given a new passphrase, reloaded and backed up. Tests that touch the disk work in
 * a temporary folder of their own and judge the outcome through public members or by loading the
 * file again. After a refused call they look for the old seed, passphrase or file bytes, since a
 * failure must not leave a half-changed wallet. Some plant a known text in last_error first,
 * because certain refusals report a reason and others leave that field alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

using test::ReadFileBytes;

TEST(WalletLifecycleTest, FreshObjectAndCreatedWallet) {
    // The constructor generates no addresses, so the key index stays at 0; Create is what fills
    // the pool, with 20 addresses on indexes 0 to 19.
    HDWallet fresh("p", "", 0, test::CountingSeed());
    EXPECT_EQ(fresh.format_version, 7);
    EXPECT_EQ(fresh.next_key_index, 0U);
    EXPECT_TRUE(fresh.addresses.empty());
    EXPECT_TRUE(fresh.utxos.empty());
    EXPECT_FALSE(fresh.birth_height);
    EXPECT_FALSE(fresh.last_scan_height);
    EXPECT_FALSE(fresh.locked);
    EXPECT_FALSE(fresh.in_memory);
    EXPECT_EQ(fresh.GetSeedHex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    test::TempDir dir;
    const std::string path = dir.File("sub/wallet.dat");
    // Create and Load accept an empty passphrase, whereas ChangePassphrase, LoadFromFile and
    // Recreate refuse one further down.
    auto created = HDWallet::Create(path, "", 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->addresses.size(), 20U);
    EXPECT_EQ(created->next_key_index, 20U);
    EXPECT_FALSE(created->locked);
    EXPECT_EQ(test::FileMode(path), 0600U);
    std::string error;
    auto loaded = HDWallet::Load(path, "", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->seed, created->seed);
    EXPECT_EQ(loaded->ListAddresses(), created->ListAddresses());

    // A save that fails makes Create fail: here the parent of the path is a regular file.
    EXPECT_EQ(HDWallet::Create(path + "/inner.dat", "pw", 0), nullptr);
}

TEST(WalletLifecycleTest, CreateFromSeedHexReadsByteGroups) {
    test::TempDir dir;
    // The input has 66 digits, which is 33 bytes: the first 32 fill the seed and the trailing FF
    // is ignored.
    auto full = HDWallet::CreateFromSeedHex(dir.File("a.dat"), "pw",
                                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fFF", 0);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->seed, test::CountingSeed());
    // Eleven digits make five whole pairs, 0a to 0e. The lone last "1" is dropped, so the sixth
    // byte reads 00, not 01 or 10, and the remaining 54 digits are zero.
    auto partial = HDWallet::CreateFromSeedHex(dir.File("b.dat"), "pw", "0a0b0c0d0e1", 0);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->GetSeedHex().substr(0, 12), "0a0b0c0d0e00");
    EXPECT_EQ(partial->GetSeedHex().substr(10), std::string(54, '0'));
    // Digits that are not hex throw, unlike a failed save, which makes Create return null.
    EXPECT_THROW(HDWallet::CreateFromSeedHex(dir.File("c.dat"), "pw", "zz00", 0), std::invalid_argument);
}

TEST(WalletLifecycleTest, LockSaveUnlock) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto w = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(w, nullptr);
    // Taken before the refused save, so that an equal file afterwards proves nothing was written
    // while locked.
    const std::vector<uint8_t> before = ReadFileBytes(path);
    w->Lock();
    EXPECT_TRUE(w->locked);
    EXPECT_TRUE(w->passphrase.empty());
    EXPECT_FALSE(w->Save());
    EXPECT_EQ(w->last_error, "wallet is locked");
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_FALSE(w->ChangePassphrase("new"));
    EXPECT_EQ(w->last_error, "wallet is locked");

    // A failed Unlock returns false without giving a reason, so the planted text has to survive
    // both attempts.
    w->last_error = "kept";
    EXPECT_FALSE(w->Unlock("wrong"));
    EXPECT_FALSE(w->Unlock(""));
    EXPECT_TRUE(w->locked);
    EXPECT_EQ(w->last_error, "kept");
    EXPECT_TRUE(w->Unlock("pw"));
    EXPECT_FALSE(w->locked);
    EXPECT_EQ(w->passphrase, "pw");
    // Saving works again because Unlock put the passphrase back that Lock had wiped.
    EXPECT_TRUE(w->Save());
    EXPECT_NE(HDWallet::Load(path, "pw"), nullptr);
}

TEST(WalletLifecycleTest, ChangePassphraseRewritesAndAFailedSaveKeepsTheOldOne) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto w = HDWallet::Create(path, "old", 0);
    ASSERT_NE(w, nullptr);

    // An empty new passphrase is refused silently; callers have only the return value to go by.
    w->last_error = "untouched";
    EXPECT_FALSE(w->ChangePassphrase(""));
    EXPECT_EQ(w->last_error, "untouched");

    // A save that cannot write: the parent of the path is a regular file.
    const std::string blocked = dir.File("wallet.dat") + "/inner.dat";
    w->path = blocked;
    EXPECT_FALSE(w->ChangePassphrase("new"));
    EXPECT_NE(w->last_error.find("create_directories failed: "), std::string::npos) << w->last_error;
    EXPECT_EQ(w->passphrase, "old");
    w->path = path;
    // Saving to the real path shows which passphrase the wallet still encrypts with: the file must
    // open with "old" and not with "new".
    ASSERT_TRUE(w->Save());
    EXPECT_NE(HDWallet::Load(path, "old"), nullptr);
    EXPECT_EQ(HDWallet::Load(path, "new"), nullptr);

    ASSERT_TRUE(w->ChangePassphrase("new"));
    std::string error;
    // A wrong passphrase and a damaged file give the same message, so callers cannot tell the two
    // apart.
    EXPECT_EQ(HDWallet::Load(path, "old", &error), nullptr);
    EXPECT_EQ(error, "wallet decryption failed (wrong passphrase or corrupted file)");
    EXPECT_NE(HDWallet::Load(path, "new"), nullptr);
}

TEST(WalletLifecycleTest, LoadFromFileAndRecreate) {
    test::TempDir dir;
    const std::string path_a = dir.File("a.dat");
    auto a = HDWallet::Create(path_a, "pa", 0);
    ASSERT_NE(a, nullptr);
    a->birth_height = 4;
    ASSERT_TRUE(a->Save());
    auto b = HDWallet::Create(dir.File("b.dat"), "pb", 0);
    ASSERT_NE(b, nullptr);
    // An entry that exists only in memory: it must outlive the three failed loads and vanish with
    // the successful one, which replaces the whole state with that of the other file.
    b->history.push_back(HistoryEntry{});
    const Seed b_seed = b->seed;

    EXPECT_FALSE(b->LoadFromFile(path_a, ""));
    EXPECT_EQ(b->last_error, "passphrase cannot be empty");
    EXPECT_FALSE(b->LoadFromFile("", "pa"));
    EXPECT_EQ(b->last_error, "wallet path is empty");
    EXPECT_FALSE(b->LoadFromFile(path_a, "wrong"));
    EXPECT_EQ(b->last_error, "wallet decryption failed (wrong passphrase or corrupted file)");
    EXPECT_EQ(b->seed, b_seed);
    EXPECT_EQ(b->history.size(), 1U);

    ASSERT_TRUE(b->LoadFromFile(path_a, "pa"));
    EXPECT_EQ(b->seed, a->seed);
    EXPECT_EQ(b->path, path_a);
    EXPECT_EQ(b->passphrase, "pa");
    EXPECT_EQ(b->birth_height, 4U);
    EXPECT_TRUE(b->history.empty());
    EXPECT_TRUE(b->last_error.empty());

    // The empty passphrase is rejected before a new seed is drawn, so the wallet keeps the one it
    // loaded.
    EXPECT_FALSE(b->Recreate(dir.File("c.dat"), "", 0));
    EXPECT_EQ(b->last_error, "passphrase cannot be empty");
    EXPECT_EQ(b->seed, a->seed);
    // Recreate draws a new seed and empties the addresses, their index and the key counter, but
    // adds no pool as Create does. The birth height of 4 from the earlier load is carried over.
    ASSERT_TRUE(b->Recreate(dir.File("c.dat"), "pc", 0));
    EXPECT_NE(b->seed, a->seed);
    EXPECT_TRUE(b->addresses.empty());
    EXPECT_TRUE(b->address_index.empty());
    EXPECT_EQ(b->next_key_index, 0U);
    EXPECT_EQ(b->birth_height, 4U);
    auto c = HDWallet::Load(dir.File("c.dat"), "pc");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->seed, b->seed);
}

TEST(WalletLifecycleTest, BackupIsAnOwnerOnlyCopy) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto w = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(w, nullptr);
    const std::string target = dir.File("deep/er/backup.dat");
    ASSERT_TRUE(w->Backup(target));
    // The backup is the encrypted file byte for byte, so it opens with the passphrase that file
    // was saved under.
    EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(path));
    EXPECT_EQ(test::FileMode(target), 0600U);

    // Over an existing, world-readable file: replaced, and owner-only afterwards.
    const std::string existing = dir.File("existing.dat");
    test::WriteFileBytes(existing, {1, 2, 3});
    std::filesystem::permissions(existing, std::filesystem::perms::all);
    ASSERT_TRUE(w->Backup(existing));
    EXPECT_EQ(ReadFileBytes(existing), ReadFileBytes(path));
    EXPECT_EQ(test::FileMode(existing), 0600U);

    // Backup copies the file at path, not the state in memory. With no file there it fails, leaves
    // no target behind and sets no error text.
    w->path = dir.File("missing.dat");
    w->last_error.clear();
    EXPECT_FALSE(w->Backup(dir.File("other.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.dat")));
    EXPECT_TRUE(w->last_error.empty());
}

TEST(WalletLifecycleTest, BackupRemovesTemporariesThatKilledBackupsLeftInItsFolder) {
    test::TempDir dir;
    auto w = HDWallet::Create(dir.File("wallet.dat"), "pw", 0);
    ASSERT_NE(w, nullptr);
    const std::filesystem::path folder = dir.File("backups");
    std::filesystem::create_directories(folder);
    // 2147483000 is above every Linux pid_max: a writer that is gone.
    const std::string own = std::to_string(::getpid());
    // Leftovers are recognised by a suffix of .tmp. and three numbers, the first being the
    // writer's process id. Neither base name matches the coming target tuesday.bak, so cleaning is
    // not limited to one backup name.
    const std::vector<std::string> stale = {"wallet.bak.tmp.2147483000.1.2", "monday.bak.tmp.2147483000.3.4"};
    // These stay: one belongs to a running process, this one, and the others lack the full
    // three-number suffix.
    const std::vector<std::string> kept = {"wallet.bak.tmp." + own + ".5.6", "wallet.bak.tmp", "notes.txt",
                                           "wallet.bak.tmp.2147483000.1"};
    for (const auto& name : stale) test::WriteFileBytes((folder / name).string(), {1});
    for (const auto& name : kept) test::WriteFileBytes((folder / name).string(), {2});

    ASSERT_TRUE(w->Backup((folder / "tuesday.bak").string()));
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_EQ(ReadFileBytes((folder / "tuesday.bak").string()), ReadFileBytes(dir.File("wallet.dat")));
}

TEST(WalletLifecycleTest, SecureClearEmptiesAndReleases) {
    std::vector<uint8_t> bytes(100, 7);
    SecureClear(bytes);
    EXPECT_TRUE(bytes.empty());
    // Zero capacity shows that the buffer was given back; clear() alone would keep it allocated.
    // For the string only emptiness is checked, as a std::string may report some capacity even
    // when empty.
    EXPECT_EQ(bytes.capacity(), 0U);
    std::string text(100, 'x');
    SecureClear(text);
    EXPECT_TRUE(text.empty());
    EXPECT_GT(UnixTimeSeconds(), 1'600'000'000);
}

}  // namespace
}  // namespace brivane::wallet
