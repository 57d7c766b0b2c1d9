/*
 * These tests change a wallet's own and watched address lists and check that the position maps
 * beside them still agree with the vectors. Most start from a locked wallet, so list changes run
 * without a file write, and read the wallet's fields directly afterwards. Each map turns an
 * address text or a commitment into a position in its vector, so removing an entry has to shift
 * the positions of the later ones. An allocation is kept only if it was saved or the wallet is in
 * memory; otherwise the lists must look as they did before. The selected network is global state
 * that address encoding reads, so a test that switches it must switch it back.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "crypto/address.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// What the address lists look like, for comparing a wallet before and after a refused change.
struct ListsSnapshot {
    std::vector<std::string> addresses;
    std::size_t address_index = 0;
    std::size_t commitment_index = 0;
    uint32_t next_key_index = 0;
    // Compares the four members together, so a change that was undone in one list but not in
    // another still shows.
    friend bool operator==(const ListsSnapshot&, const ListsSnapshot&) = default;
};

// Takes only the sizes of the two maps, so it notices an entry added or lost there but not one
// that points to a wrong position.
ListsSnapshot Snapshot(const HDWallet& w) {
    return {w.ListAddresses(), w.address_index.size(), w.commitment_index.size(), w.next_key_index};
}

// A wallet with a file path whose saves are refused at once (locked): the list changes are
// tested without paying for the file key.
std::unique_ptr<HDWallet> LockedWallet(const std::string& path) {
    auto w = std::make_unique<HDWallet>(path, "", 0, test::CountingSeed());
    // The pool is filled before locking, so the callers can use entries such as addresses[0] at
    // once.
    w->TopUpAddressPool();
    w->Lock();
    return w;
}

// Derives from the wallet's own seed at an index beyond its pool, which gives a well-formed
// address that is not in its lists. The prefix comes from the network selected at the moment of
// the call, so the same helper also makes addresses of another network.
std::string ForeignAddress(const HDWallet& w, uint32_t key_index) {
    return crypto::EncodeAddress(w.DeriveKey(key_index).destination, config::CurrentNetworkConfig().hrp);
}

TEST(WalletAddressBookTest, AllocationAppendsAfterThePoolAndIsKeptOnlyWhenSaved) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto created = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(created->addresses.size(), kAddressPoolGap);

    const std::string address = created->GetNewAddress();
    // With a pool of 20 the listed keys are 0 to 19, so the new address is that of key 20 and the
    // next free index becomes 21.
    EXPECT_EQ(address, created->GetAddressForIndex(kAddressPoolGap));
    EXPECT_EQ(created->next_key_index, kAddressPoolGap + 1);
    ASSERT_NE(created->FindAddressEntry(address), nullptr);
    EXPECT_EQ(created->FindAddressEntry(address)->key_index, kAddressPoolGap);

    // The allocation reached the file.
    auto reloaded = HDWallet::Load(path, "pw");
    ASSERT_NE(reloaded, nullptr);
    EXPECT_NE(reloaded->FindAddressEntry(address), nullptr);
}

TEST(WalletAddressBookTest, AllocationWithoutAFileIsKeptOnlyForAnInMemoryWallet) {
    auto in_memory = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    EXPECT_EQ(in_memory->AllocateAddress(), in_memory->GetAddressForIndex(kAddressPoolGap));
    EXPECT_EQ(in_memory->next_key_index, kAddressPoolGap + 1);

    test::TempDir dir;
    // A plain array lets each case be built in place; a vector's initializer list would have to
    // copy the cases, and a unique_ptr cannot be copied.
    const struct {
        const char* name;
        std::unique_ptr<HDWallet> wallet;
        const char* error;
    } refused[] = {
        {"no path and not in memory", std::make_unique<HDWallet>("", "", 0, test::CountingSeed()),
         "wallet path is empty"},
        {"locked", LockedWallet(dir.File("wallet.dat")), "wallet is locked"},
    };
    for (const auto& c : refused) {
        // Gives the wallet without a path its pool, so that kAddressPoolGap is the next index in
        // both cases. The locked wallet is already full and gains nothing. The snapshot has to
        // come after this step.
        c.wallet->TopUpAddressPool();
        const ListsSnapshot before = Snapshot(*c.wallet);
        // A refusal is reported as an empty text, with the reason in last_error.
        EXPECT_EQ(c.wallet->AllocateAddress(), "") << c.name;
        EXPECT_EQ(c.wallet->last_error, c.error) << c.name;
        EXPECT_EQ(Snapshot(*c.wallet), before) << c.name;
        // This is the address the allocation would have handed out, so finding it would mean an
        // entry was left behind in the index.
        EXPECT_EQ(c.wallet->FindAddressEntry(c.wallet->GetAddressForIndex(kAddressPoolGap)), nullptr) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("wallet.dat")));
}

TEST(WalletAddressBookTest, ForgettingAnAddressMovesTheLaterOnesForward) {
    test::TempDir dir;
    auto w = LockedWallet(dir.File("wallet.dat"));
    // Resizing the vector does not touch the maps, which would still point to the removed
    // positions 3 and up. They are cleared and rebuilt for the three entries left, while
    // next_key_index stays where the full pool put it.
    w->addresses.resize(3);
    w->address_index.clear();
    w->commitment_index.clear();
    for (std::size_t i = 0; i < 3; ++i) w->IndexAddressEntry(i);
    const std::vector<std::string> texts = w->ListAddresses();
    // Copied now, because after the removal addresses[0] is a different entry.
    const primitives::Hash256 first_commitment = w->addresses[0].commitment;

    EXPECT_FALSE(w->ForgetAddress(ForeignAddress(*w, 99)));
    EXPECT_EQ(w->addresses.size(), 3U);

    // Succeeds although the wallet is locked, so the result does not depend on a save.
    ASSERT_TRUE(w->ForgetAddress(texts[0]));
    ASSERT_EQ(w->addresses.size(), 2U);
    EXPECT_EQ(w->FindAddressEntry(texts[0]), nullptr);
    EXPECT_FALSE(w->commitment_index.contains(first_commitment));
    // The text from position 1 is now at 0 and the one from 2 is at 1, and both maps must follow,
    // or a lookup would return the neighbouring entry or run past the end.
    for (std::size_t pos = 0; pos < 2; ++pos) {
        const AddressEntry& entry = w->addresses[pos];
        EXPECT_EQ(entry.address, texts[pos + 1]);
        EXPECT_EQ(w->address_index.at(entry.address), pos);
        EXPECT_EQ(w->commitment_index.at(entry.commitment), pos);
    }
    // The forgotten key index is not handed out again.
    EXPECT_EQ(w->next_key_index, kAddressPoolGap);
    EXPECT_FALSE(w->ForgetAddress(texts[0]));
}

TEST(WalletAddressBookTest, WatchedAddressesAreImportedOnceAndRemovedWithTheirIndexes) {
    test::TempDir dir;
    auto w = LockedWallet(dir.File("wallet.dat"));
    const std::string a = ForeignAddress(*w, 100);
    const std::string b = ForeignAddress(*w, 101);
    config::SelectNetwork(config::NetworkId::regtest);
    const std::string other_network = ForeignAddress(*w, 102);
    // Must be restored before the imports below, since the addresses made under mainnet have to
    // match the selected network to be accepted.
    config::SelectNetwork(config::NetworkId::mainnet);

    for (const std::string& bad : {std::string(), std::string("not an address"), other_network})
        EXPECT_FALSE(w->ImportWatchOnly(bad)) << bad;
    EXPECT_TRUE(w->watch_only.empty());

    EXPECT_TRUE(w->ImportWatchOnly(a));
    EXPECT_FALSE(w->ImportWatchOnly(a));
    EXPECT_TRUE(w->ImportWatchOnly(b));
    // An own address may be watched as well.
    EXPECT_TRUE(w->ImportWatchOnly(w->addresses[0].address));
    EXPECT_EQ(w->ListWatchOnly(), (std::vector<std::string>{a, b, w->addresses[0].address}));

    EXPECT_FALSE(w->RemoveWatchOnly(ForeignAddress(*w, 103)));
    // Removing position 0 moves b from 1 to 0 and the own address from 2 to 1, in the text map and
    // in the commitment map alike.
    ASSERT_TRUE(w->RemoveWatchOnly(a));
    EXPECT_FALSE(w->watch_only_index.contains(a));
    EXPECT_EQ(w->watch_only_index.at(b), 0U);
    EXPECT_EQ(w->watch_only_commitment_index.at(w->watch_only[0].commitment), 0U);
    EXPECT_EQ(w->watch_only_commitment_index.at(w->watch_only[1].commitment), 1U);
    EXPECT_EQ(w->watch_only_commitment_index.size(), 2U);
}

TEST(WalletAddressBookTest, ACommitmentWatchedUnderTwoTextsStaysRecognisedWhileEitherIsListed) {
    test::TempDir dir;
    auto w = LockedWallet(dir.File("wallet.dat"));
    const std::string lower = ForeignAddress(*w, 100);
    std::string upper = lower;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(w->ImportWatchOnly(lower));
    if (!w->ImportWatchOnly(upper)) GTEST_SKIP() << "upper-case addresses are not accepted";
    const primitives::Hash256 commitment = w->watch_only[0].commitment;
    // Both texts decode to one commitment, and the map has room for one position per commitment,
    // so the later import at position 1 takes the slot.
    EXPECT_EQ(w->watch_only_commitment_index.at(commitment), 1U);

    // Removing the text that holds the slot hands it to the remaining one.
    ASSERT_TRUE(w->RemoveWatchOnly(upper));
    EXPECT_EQ(w->watch_only_commitment_index.at(commitment), 0U);
    ASSERT_TRUE(w->RemoveWatchOnly(lower));
    EXPECT_TRUE(w->watch_only_commitment_index.empty());
}

}  // namespace
}  // namespace brivane::wallet
