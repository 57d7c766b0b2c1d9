#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/coins.h"
#include "consensus/script.h"
#include "consensus/tx_validation.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"
#include "wallet/key_batch.h"
#include "wallet/wallet_reconcile.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// An own output of `value` on the address of `entry`; `tag` makes its txid unique.
WalletUtxo LoadCheckOutputOn(const AddressEntry& entry, uint16_t tag, primitives::Amount value) {
    WalletUtxo utxo;
    utxo.txid[0] = static_cast<uint8_t>(tag);
    utxo.txid[1] = static_cast<uint8_t>(tag >> 8);
    utxo.vout = 1;
    utxo.value = value;
    utxo.script_pubkey = consensus::MakeP2BHScript(entry.destination);
    utxo.key_index = entry.key_index;
    return utxo;
}

consensus::UTXOSet LoadCheckCoinsOf(const HDWallet& w) {
    consensus::UTXOSet coins;
    for (const WalletUtxo& utxo : w.utxos) {
        coins.InsertOrAssign(primitives::COutPoint{utxo.txid, utxo.vout},
                             consensus::Coin{utxo.value, utxo.script_pubkey, 1, false});
    }
    return coins;
}

std::string LoadCheckMismatch(uint32_t index, const std::string& stored, const std::string& expected) {
    return "wallet address derivation mismatch at index " + std::to_string(index) + " (stored=" + stored +
           ", expected=" + expected + "); check network selection and wallet compatibility";
}

// Every stored address is derived again at load, however many there are (they are generated in
// a batch on several threads): the first in file order that the seed does not give fails the load
// with its index, its stored text and the seed's address. The addresses are replaced by another
// seed's at the same index, as a file of another wallet would hold them. When the payload is cut
// short as well, whichever of the two comes first in the file is reported.
TEST(WalletLoadCheckTest, TheFirstStoredAddressTheSeedDoesNotGiveFailsTheLoad) {
    constexpr std::size_t kAddresses = 300;  // several batch threads
    test::TempDir dir;
    const auto own = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    own->TopUpAddressPool(kAddresses);
    ASSERT_EQ(own->addresses.size(), kAddresses);
    Seed other_seed = test::CountingSeed();
    other_seed[0] = 0xEE;
    const auto other = HDWallet::CreateInMemory(other_seed, 0);
    other->TopUpAddressPool(kAddresses);

    // The payload of `own` with the texts at `swapped` taken from `other`, cut `cut_at` bytes
    // into the address record at that position when set.
    const auto payload_of = [&](const std::vector<std::size_t>& swapped, std::optional<std::size_t> cut_at) {
        HDWallet copy("", "", 0, own->seed);
        copy.next_key_index = own->next_key_index;
        copy.addresses = own->addresses;
        for (const std::size_t position : swapped) copy.addresses[position].address = other->addresses[position].address;
        std::vector<uint8_t> payload = copy.SerializePayload();
        if (cut_at) {
            // Seed, next key index, default policy, address count (one byte below 253), then per
            // record: key index, policy, text length (one byte) and the text.
            std::size_t offset = kSeedBytes + 4 + 1 + 3;  // the count takes 3 bytes for 300
            for (std::size_t n = 0; n < *cut_at; ++n) offset += 4 + 1 + 1 + copy.addresses[n].address.size();
            payload.resize(offset + 2);
        }
        return payload;
    };
    const auto mismatch_at = [&](std::size_t position) {
        return LoadCheckMismatch(own->addresses[position].key_index, other->addresses[position].address,
                                 own->addresses[position].address);
    };

    struct Case {
        const char* name;
        std::vector<std::size_t> swapped;
        std::optional<std::size_t> cut_at;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the first", {0}, std::nullopt, mismatch_at(0)},
        {"one in the middle", {150}, std::nullopt, mismatch_at(150)},
        {"the last", {kAddresses - 1}, std::nullopt, mismatch_at(kAddresses - 1)},
        {"the earliest of several", {280, 77, 160}, std::nullopt, mismatch_at(77)},
        {"a mismatch before a cut", {40}, 200, mismatch_at(40)},
        {"a cut before a mismatch", {240}, 100, "wallet payload truncated (address index)"},
    };
    // Files sealed under cheap key-derivation costs: what is tested is the payload.
    const Argon2Params cheap{1, 64, 1};
    const std::vector<uint8_t> block = test::Argon2Block(cheap.t_cost, cheap.m_cost_kib, cheap.parallelism);
    std::vector<uint8_t> key;
    ASSERT_TRUE(DeriveFileKey("pw", block.data(), kSaltBytes, cheap, &key));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("wallet.dat");
        test::WriteFileBytes(path, test::BuildWalletFile(7, kKdfArgon2id, block, key, payload_of(c.swapped, c.cut_at)));
        std::string error;
        EXPECT_EQ(HDWallet::Load(path, "pw", &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    // The same file without a swapped address loads.
    test::WriteFileBytes(dir.File("wallet.dat"), test::BuildWalletFile(7, kKdfArgon2id, block, key, payload_of({}, {})));
    std::string error;
    const auto loaded = HDWallet::Load(dir.File("wallet.dat"), "pw", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->ListAddresses(), own->ListAddresses());
}

// A wallet of many addresses, with 200 vanished payments (each change spent by the next, as in a
// wallet that paid again and again) and two received outputs, is saved and loaded. The load
// generates each stored address's key once and keeps its hash; the payload written back is the
// one read; the reconciliation that drops the vanished payments generates no key; and the loaded
// wallet signs a spend that the consensus rules accept.
TEST(WalletLoadCheckTest, ALoadDerivesEachAddressOnceAndReconciliationNone) {
    constexpr uint32_t kPayments = 200;
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto saved = HDWallet::Create(path, "", 0);
    ASSERT_NE(saved, nullptr);
    const std::size_t first = saved->addresses.size();
    // Enough unused addresses after the last used one that the load adds none.
    saved->TopUpAddressPool(static_cast<uint32_t>(first) + kPayments + 2 + kAddressPoolGap);
    for (uint32_t n = 0; n < kPayments; ++n) {
        WalletUtxo change = LoadCheckOutputOn(saved->addresses[first + n], static_cast<uint16_t>(n + 1), 1'000);
        change.is_change = true;
        change.spent = n + 1 < kPayments;
        if (change.spent) saved->BurnKeyIndex(change.key_index);
        saved->utxos.push_back(change);
    }
    saved->utxos.push_back(LoadCheckOutputOn(saved->addresses[first + kPayments], 9'001, 70'000));
    saved->utxos.push_back(LoadCheckOutputOn(saved->addresses[first + kPayments + 1], 9'002, 60'000));
    ASSERT_TRUE(saved->Save()) << saved->last_error;

    std::string error;
    auto loaded = HDWallet::Load(path, "", &error);
    ASSERT_NE(loaded, nullptr) << error;
    // Every entry was derived once, and the pool needed no new address.
    EXPECT_EQ(loaded->key_derivations, saved->addresses.size());
    ASSERT_EQ(loaded->addresses.size(), saved->addresses.size());
    for (std::size_t i = 0; i < saved->addresses.size(); ++i) {
        SCOPED_TRACE(i);
        const AddressEntry& was = saved->addresses[i];
        const AddressEntry& now = loaded->addresses[i];
        EXPECT_EQ(now.key_index, was.key_index);
        EXPECT_EQ(now.address, was.address);
        EXPECT_EQ(now.commitment, was.commitment);
        EXPECT_EQ(now.key_hash, was.key_hash);
        EXPECT_EQ(loaded->address_index.at(now.address), i);
        EXPECT_EQ(loaded->commitment_index.at(now.commitment), i);
    }
    std::vector<uint8_t> read;
    uint16_t version = 0;
    ASSERT_TRUE(loaded->ReadEncryptedFile(&read, &version)) << loaded->last_error;
    EXPECT_EQ(loaded->SerializePayload(), read) << "a load writes back the payload it read";

    const ChainAndPoolView nowhere{
        .available = [](const primitives::COutPoint&) { return false; },
        .spent_by_pool = [](const primitives::COutPoint&) { return false; },
        .key_revealed = [](const primitives::Hash256&) { return false; },
    };
    // The load recalls the payments whose change it holds.
    ASSERT_EQ(loaded->unmined_payments.size(), kPayments);
    const std::size_t before = loaded->key_derivations;
    const ReconcileResult dropped = DropVanishedPayments(*loaded, nowhere);
    EXPECT_EQ(dropped.dropped, kPayments);
    EXPECT_EQ(dropped.unburned, kPayments - 1);
    EXPECT_EQ(loaded->key_derivations, before) << "the keys' hashes came from the load";
    ASSERT_EQ(loaded->utxos.size(), 2U);

    const std::optional<CreatedTransaction> created =
        loaded->CreateTransaction({{saved->addresses[5].address, 100'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    std::string reason;
    EXPECT_TRUE(consensus::ValidateTransaction(created->tx, LoadCheckCoinsOf(*loaded), consensus::RevealedPubkeySet{},
                                               200, 0, nullptr, &reason))
        << reason;
}

// Entries without their key's hash (built by hand; the wallet's own entries always carry it):
// reconciling 300 payments that neither the chain nor the pool holds generates each key it asks
// about once, in one batch, giving the hash a derivation of its own gives, so that exactly the
// payments whose key the chain revealed stay. A second reconciliation generates nothing.
TEST(WalletLoadCheckTest, AReconciliationGeneratesEachMissingKeyHashOnce) {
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
        WalletUtxo change = LoadCheckOutputOn(entry, static_cast<uint16_t>(n), 1'000);
        change.is_change = true;
        w->utxos.push_back(change);
    }
    for (AddressEntry& entry : w->addresses) entry.key_hash.reset();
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

// A batch runs every job once, on several threads when there are many, and hands back what a job
// threw in that job's slot without stopping the others (a throw on a worker thread would
// otherwise end the process).
TEST(WalletLoadCheckTest, AKeyBatchRunsEveryJobOnceAndCarriesBackWhatOneThrew) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
        SCOPED_TRACE(count);
        std::vector<int> runs(count, 0);
        const std::vector<std::exception_ptr> failures = RunKeyBatch(count, [&runs](std::size_t i) {
            ++runs[i];
            if (i % 97 == 5) throw std::runtime_error("job " + std::to_string(i));
        });
        ASSERT_EQ(failures.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(runs[i], 1) << i;
            if (i % 97 != 5) {
                EXPECT_EQ(failures[i], nullptr) << i;
                continue;
            }
            ASSERT_NE(failures[i], nullptr) << i;
            try {
                std::rethrow_exception(failures[i]);
            } catch (const std::runtime_error& thrown) {
                EXPECT_EQ(std::string(thrown.what()), "job " + std::to_string(i));
            }
        }
    }
}

}  // namespace
}  // namespace brivane::wallet
