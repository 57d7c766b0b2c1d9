/*
 * These tests pin how a wallet turns its seed and a key index into keys and addresses, how the
 * pool grows, and how lookups answer. Derivation depends on nothing but seed and index, so
 * separate wallets, a child process and a locked wallet must give the same results. The pool then
 * lists derived addresses in index order, and lookups by text or by commitment go through maps
 * into that list. Most wallets here are in memory or have no path, so no file is involved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "crypto/sha3.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// Index 0 of the seed 00 01 ... 1f on the default (main) network. Pinned from this
// implementation; a change here means every wallet's addresses changed.
constexpr const char* kPinnedAddress0 = "brv1pq3fgckmutfxtsl9r20vp7nadr9lqjth94zy60u3mjs6x200kxkpq8khrvd";

TEST(WalletKeysTest, DerivationIsDeterministicAndPinned) {
    HDWallet a("", "", 0, test::CountingSeed());
    HDWallet b("", "", 0, test::CountingSeed());
    const DerivedKey k0 = a.DeriveKey(0);
    const DerivedKey again = b.DeriveKey(0);
    // The key is optional, so its presence is checked before the lines below read through it.
    ASSERT_TRUE(k0.key.has_value());
    EXPECT_EQ(k0.key->public_key, again.key->public_key);
    EXPECT_EQ(k0.key->secret_key, again.key->secret_key);
    EXPECT_EQ(k0.key->public_key.size(), 1952U);
    EXPECT_EQ(k0.key->secret_key.size(), 4032U);
    // The payload is 7 bytes longer than the 1952-byte public key. The commitment below is the
    // hash of this whole payload, not of the key alone.
    EXPECT_EQ(k0.reveal_payload.size(), 1959U);
    EXPECT_EQ(k0.destination.commitment, crypto::Sha3_256(k0.reveal_payload));
    EXPECT_EQ(a.GetAddressForIndex(0), kPinnedAddress0);
    EXPECT_NE(a.GetAddressForIndex(1), a.GetAddressForIndex(0));

    wallet::Seed other = test::CountingSeed();
    // One bit in the last of the 32 bytes changes, so a derivation that ignored the end of the
    // seed would be noticed.
    other[31] ^= 1;
    EXPECT_NE(HDWallet("", "", 0, other).GetAddressForIndex(0), kPinnedAddress0);
}

TEST(WalletKeysTest, SameSeedAndIndexGiveTheSameAddressInAnotherProcess) {
    // The derivation reads nothing but the seed and the index: a child process gets the same text.
    HDWallet w("", "", 0, test::CountingSeed());
    const std::string expected = w.GetAddressForIndex(7);
    testing::internal::CaptureStdout();
    // The statement runs in a child process, which can hand back its verdict only through the exit
    // code: 0 when the texts match, 1 when they do not.
    EXPECT_EXIT(
        {
            HDWallet child("", "", 0, test::CountingSeed());
            std::exit(child.GetAddressForIndex(7) == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    testing::internal::GetCapturedStdout();
}

TEST(WalletKeysTest, PoolTopUpKeepsTwentyUnusedAddresses) {
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    ASSERT_EQ(w->addresses.size(), 20U);
    EXPECT_EQ(w->addresses.front().key_index, 0U);
    EXPECT_EQ(w->addresses.back().key_index, 19U);
    EXPECT_EQ(w->next_key_index, 20U);
    // A second call finds 20 unused addresses and adds nothing, so it can be repeated freely.
    w->TopUpAddressPool();
    EXPECT_EQ(w->addresses.size(), 20U);

    struct Case {
        const char* name;
        uint32_t key_index;
        bool spent;
        bool watch_only;
        // Also the expected next_key_index, because keys are handed out from 0 without gaps.
        std::size_t expected_size;
    };
    // The pool reaches 20 keys past the highest one holding an unspent output. Key 19 gives 19 + 1
    // + 20 = 40 addresses, key 5 gives 26 and key 0 gives 21. A spent output leaves the pool at
    // its first 20.
    const std::vector<Case> cases = {
        {"unspent on the last key", 19, false, false, 40},
        {"unspent on key 5", 5, false, false, 26},
        {"spent output does not count", 19, true, false, 20},
        {"watched output counts for key 0", 0, false, true, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new wallet, since a pool grown by one case would hide the result of
        // the next.
        auto wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0);
        WalletUtxo utxo;
        utxo.key_index = c.key_index;
        utxo.spent = c.spent;
        utxo.watch_only = c.watch_only;
        wallet->utxos.push_back(utxo);
        wallet->TopUpAddressPool();
        EXPECT_EQ(wallet->addresses.size(), c.expected_size);
        EXPECT_EQ(wallet->next_key_index, c.expected_size);
        // Position and key index are equal here because nothing has been removed, and both maps
        // must cover the added entries as well as the first 20.
        for (std::size_t p = 0; p < wallet->addresses.size(); ++p) {
            EXPECT_EQ(wallet->addresses[p].key_index, p);
            EXPECT_EQ(wallet->address_index.at(wallet->addresses[p].address), p);
            EXPECT_EQ(wallet->commitment_index.at(wallet->addresses[p].commitment), p);
        }
    }
    auto gapless = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    // A gap of zero asks for no unused addresses, but those already listed are kept.
    gapless->TopUpAddressPool(0);
    EXPECT_EQ(gapless->addresses.size(), 20U);
}

TEST(WalletKeysTest, LookupsAnswerForOwnAddressesOnly) {
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    // A reference into the vector, good only while no address is added. Comparing pointers below
    // shows that the lookups return the stored entry itself and not a copy.
    const AddressEntry& third = w->addresses[2];
    EXPECT_EQ(w->FindAddressEntry(third.address), &w->addresses[2]);
    EXPECT_EQ(w->GetAddressEntry(third.address), &w->addresses[2]);
    EXPECT_EQ(w->FindKeyIndexByAddress(third.address), 2U);
    EXPECT_EQ(w->FindDestinationByAddress(third.address), third.destination);
    EXPECT_EQ(w->GetScriptForAddress(third.address), consensus::MakeP2BHScript(third.destination));
    // The length must be exactly 32: one byte fewer or more is refused, and so is a null pointer
    // with the right length.
    EXPECT_EQ(w->FindDestinationByCommitment(third.commitment.data(), 32), third.destination);
    EXPECT_FALSE(w->FindDestinationByCommitment(third.commitment.data(), 31));
    EXPECT_FALSE(w->FindDestinationByCommitment(third.commitment.data(), 33));
    EXPECT_FALSE(w->FindDestinationByCommitment(nullptr, 32));

    const std::string foreign = HDWallet("", "", 0, wallet::Seed{}).GetAddressForIndex(0);
    EXPECT_EQ(w->FindAddressEntry(foreign), nullptr);
    EXPECT_FALSE(w->FindKeyIndexByAddress(foreign));
    EXPECT_FALSE(w->FindDestinationByAddress(foreign));
    EXPECT_FALSE(w->GetScriptForAddress(foreign));
    // Watched addresses are not own addresses.
    WatchOnlyEntry watched{foreign, {}, {}};
    // The entry is put into the fields directly instead of being imported, so its place in the
    // text map has to be set by hand too.
    w->watch_only.push_back(watched);
    w->watch_only_index[foreign] = 0;
    EXPECT_EQ(w->FindAddressEntry(foreign), nullptr);
    EXPECT_EQ(w->ListWatchOnly(), std::vector<std::string>{foreign});

    const std::vector<std::string> listed = w->ListAddresses();
    const std::vector<std::string> descriptors = w->ListDescriptors();
    // The sizes are checked first because the loop indexes both lists with the same position.
    ASSERT_EQ(listed.size(), 20U);
    ASSERT_EQ(descriptors.size(), 20U);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i], w->addresses[i].address);
        EXPECT_EQ(descriptors[i], util::HexEncode(crypto::SerializeDestination(w->addresses[i].destination)));
        // 74 hex digits are 37 bytes of serialized destination.
        EXPECT_EQ(descriptors[i].size(), 74U);
    }
}

TEST(WalletKeysTest, KeyMaterialCopiesTheDerivedKey) {
    HDWallet w("", "", 0, test::CountingSeed());
    // A missing output is answered with false before anything is written.
    EXPECT_FALSE(w.GetKeyMaterial(3, nullptr));
    KeyMaterial material;
    ASSERT_TRUE(w.GetKeyMaterial(3, &material));
    const DerivedKey derived = w.DeriveKey(3);
    EXPECT_EQ(material.key_index, 3U);
    EXPECT_EQ(material.destination, derived.destination);
    EXPECT_EQ(material.reveal_payload, derived.reveal_payload);
    EXPECT_EQ(material.public_key, derived.key->public_key);
    EXPECT_EQ(material.secret_key, derived.key->secret_key);
}

TEST(WalletKeysTest, LockedWalletStillDerivesAndLooksUp) {
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    const auto before = w->ListAddresses();
    w->Lock();
    EXPECT_TRUE(w->locked);
    // Locking clears the passphrase but keeps the seed and the lists, which is why derivation and
    // lookups go on working.
    EXPECT_TRUE(w->passphrase.empty());
    EXPECT_EQ(w->ListAddresses(), before);
    EXPECT_EQ(w->seed, test::CountingSeed());
    EXPECT_EQ(w->GetAddressForIndex(0), kPinnedAddress0);
    EXPECT_NE(w->FindAddressEntry(before[0]), nullptr);
}

}  // namespace
}  // namespace brivane::wallet
