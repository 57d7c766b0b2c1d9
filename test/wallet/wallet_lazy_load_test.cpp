#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/coins.h"
#include "consensus/script.h"
#include "consensus/tx_validation.h"
#include "crypto/address.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_reconcile.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// An own output of `value` on the address of `entry`.
WalletUtxo LazyOutputOn(const AddressEntry& entry, uint8_t tag, primitives::Amount value) {
    WalletUtxo utxo;
    utxo.txid[0] = tag;
    utxo.vout = 1;
    utxo.value = value;
    utxo.script_pubkey = consensus::MakeP2BHScript(entry.destination);
    utxo.key_index = entry.key_index;
    return utxo;
}

consensus::UTXOSet LazyCoinsOf(const HDWallet& w) {
    consensus::UTXOSet coins;
    for (const WalletUtxo& utxo : w.utxos) {
        coins.InsertOrAssign(primitives::COutPoint{utxo.txid, utxo.vout},
                             consensus::Coin{utxo.value, utxo.script_pubkey, 1, false});
    }
    return coins;
}

// A wallet of 60 addresses with outputs on the 11th and the 21st is saved and loaded again. The
// load generates one key (it checks the first stored address against the seed) and no other until
// a key is used: the pool needs no top-up, and every entry is taken from its text. The loaded
// entries, and the payload written back, are those of the saved wallet; a key's hash is generated
// once, at its first question; and the loaded wallet signs spends that the consensus rules accept.
TEST(WalletLazyLoadTest, ALoadedWalletGeneratesNoKeyUntilOneIsUsedAndSignsValidSpends) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto saved = HDWallet::Create(path, "", 0);
    ASSERT_NE(saved, nullptr);
    saved->TopUpAddressPool(60);
    ASSERT_EQ(saved->addresses.size(), 60U);
    saved->utxos.push_back(LazyOutputOn(saved->addresses[10], 1, 70'000));
    saved->utxos.push_back(LazyOutputOn(saved->addresses[20], 2, 60'000));
    ASSERT_TRUE(saved->Save()) << saved->last_error;

    std::string error;
    auto loaded = HDWallet::Load(path, "", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->key_derivations, 1U);
    ASSERT_EQ(loaded->addresses.size(), saved->addresses.size());
    for (std::size_t i = 0; i < saved->addresses.size(); ++i) {
        SCOPED_TRACE(i);
        const AddressEntry& was = saved->addresses[i];
        const AddressEntry& now = loaded->addresses[i];
        EXPECT_EQ(now.key_index, was.key_index);
        EXPECT_EQ(now.policy, was.policy);
        EXPECT_EQ(now.address, was.address);
        EXPECT_EQ(now.destination, was.destination);
        EXPECT_EQ(now.commitment, was.commitment);
        EXPECT_EQ(loaded->address_index.at(now.address), i);
        EXPECT_EQ(loaded->commitment_index.at(now.commitment), i);
        // Only the checked first entry has its key's hash yet.
        EXPECT_EQ(now.key_hash.has_value(), i == 0);
    }
    EXPECT_EQ(loaded->ListDescriptors(), saved->ListDescriptors());
    EXPECT_EQ(loaded->SerializePayload(), saved->SerializePayload());
    std::vector<uint8_t> read;
    uint16_t version = 0;
    ASSERT_TRUE(loaded->ReadEncryptedFile(&read, &version)) << loaded->last_error;
    EXPECT_EQ(loaded->SerializePayload(), read) << "a load and a save write back the payload they read";
    EXPECT_EQ(loaded->key_derivations, 1U);

    const uint32_t key = saved->addresses[20].key_index;
    const primitives::Hash256 expected = crypto::Sha3_256(saved->DeriveKey(key).key->public_key);
    EXPECT_EQ(loaded->PublicKeyHash(key), expected);
    EXPECT_EQ(loaded->key_derivations, 2U);
    EXPECT_EQ(loaded->PublicKeyHash(key), expected);
    EXPECT_EQ(loaded->key_derivations, 2U) << "the hash is kept after its first derivation";

    const std::optional<CreatedTransaction> created =
        loaded->CreateTransaction({{saved->addresses[50].address, 100'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    ASSERT_EQ(created->tx.vin.size(), 2U);
    std::string reason;
    EXPECT_TRUE(consensus::ValidateTransaction(created->tx, LazyCoinsOf(*loaded), consensus::RevealedPubkeySet{}, 200,
                                               0, nullptr, &reason))
        << reason;
}

// What the load still refuses, and what it now finds where a key is first used. A payload is
// written from an in-memory wallet of the counting seed whose entry at `position` was given the
// text of `text`.
TEST(WalletLazyLoadTest, AnAddressTheSeedDoesNotGiveIsRefusedAtTheFirstEntryOrWhereItsKeySigns) {
    const auto own = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    Seed other_seed = test::CountingSeed();
    other_seed[0] = 0xEE;
    const auto other = HDWallet::CreateInMemory(other_seed, 0);
    const auto payload_with = [&own](std::size_t position, const std::string& text) {
        HDWallet copy("", "", 0, own->seed);
        copy.next_key_index = own->next_key_index;
        copy.addresses = own->addresses;
        copy.addresses[position].address = text;
        crypto::DecodeAddress(text, config::CurrentNetworkConfig().hrp, &copy.addresses[position].destination);
        copy.utxos.push_back(LazyOutputOn(copy.addresses[position], 7, 90'000));
        return copy.SerializePayload();
    };
    const auto mismatch = [](uint32_t index, const std::string& stored, const std::string& expected) {
        return "wallet address derivation mismatch at index " + std::to_string(index) + " (stored=" + stored +
               ", expected=" + expected + "); check network selection and wallet compatibility";
    };
    std::string upper = own->addresses[5].address;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::size_t position;
        std::string text;
        bool loads;
    };
    const std::vector<Case> cases = {
        // Another wallet's address first: the whole file is taken as another seed's, as before.
        {"another seed's first address", 0, other->addresses[0].address, false},
        // Not the text the wallet writes: refused without deriving it first.
        {"a later address in upper case", 5, upper, false},
        // A later address the seed does not give loads, and its key refuses to sign for it.
        {"a later address of another seed", 5, other->addresses[5].address, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HDWallet parsed("", "", 0, Seed{});
        const bool loaded = parsed.ParsePayload(payload_with(c.position, c.text), 7);
        ASSERT_EQ(loaded, c.loads) << parsed.last_error;
        const uint32_t index = own->addresses[c.position].key_index;
        if (!loaded) {
            EXPECT_EQ(parsed.last_error, mismatch(index, c.text, own->addresses[c.position].address));
            continue;
        }
        parsed.in_memory = true;
        std::string error;
        EXPECT_FALSE(parsed.CreateTransaction({{own->addresses[9].address, 10'000}}, 1, &error).has_value());
        EXPECT_EQ(error, mismatch(index, c.text, own->addresses[c.position].address));
    }
}

// A loaded wallet keeps no key's hash. Reconciling 300 payments that neither the chain nor the
// pool holds asks about each one's key: each is generated once (in one batch, on several threads),
// and gives the hash a derivation of its own gives, so that exactly the payments whose key the
// chain revealed stay. A second reconciliation generates nothing.
TEST(WalletLazyLoadTest, AReconciliationGeneratesEachKeyItAsksAboutOnce) {
    constexpr uint32_t kPayments = 300;
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    const std::size_t first = w->addresses.size();
    w->TopUpAddressPool(static_cast<uint32_t>(first) + kPayments);
    std::vector<primitives::Hash256> derived_hashes;
    std::set<primitives::Hash256> revealed;
    for (uint32_t n = 0; n < kPayments; ++n) {
        AddressEntry& entry = w->addresses[first + n];
        ASSERT_TRUE(entry.key_hash.has_value());
        derived_hashes.push_back(*entry.key_hash);
        if (n % 3 == 0) revealed.insert(*entry.key_hash);
        WalletUtxo change = LazyOutputOn(entry, static_cast<uint8_t>(n), 1'000);
        change.txid[1] = static_cast<uint8_t>(n >> 8);
        change.is_change = true;
        w->utxos.push_back(change);
    }
    for (AddressEntry& entry : w->addresses) entry.key_hash.reset();  // as a load leaves them
    const ChainAndPoolView view{
        .available = [](const primitives::COutPoint&) { return false; },
        .spent_by_pool = [](const primitives::COutPoint&) { return false; },
        .key_revealed = [&revealed](const primitives::Hash256& key) { return revealed.contains(key); },
    };

    ASSERT_EQ(RecallUnminedPayments(*w), kPayments);
    const std::size_t before = w->key_derivations;
    EXPECT_EQ(DropVanishedPayments(*w, view).dropped, kPayments - kPayments / 3);
    EXPECT_EQ(w->key_derivations - before, kPayments);
    ASSERT_EQ(w->utxos.size(), kPayments / 3);
    for (const WalletUtxo& utxo : w->utxos) EXPECT_EQ((utxo.key_index - first) % 3, 0U);
    for (uint32_t n = 0; n < kPayments; ++n) {
        ASSERT_TRUE(w->addresses[first + n].key_hash.has_value()) << n;
        EXPECT_EQ(*w->addresses[first + n].key_hash, derived_hashes[n]) << n;
    }
    EXPECT_FALSE(DropVanishedPayments(*w, view).Changed());
    EXPECT_EQ(w->key_derivations - before, kPayments);
}

}  // namespace
}  // namespace brivane::wallet
