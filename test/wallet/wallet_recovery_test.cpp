/*
 * Checks that RecoverFromChain rebuilds a wallet's records from a set of unspent coins and a set
 * of revealed public key hashes. Both tests plant entries at chosen key indices, next to entries
 * of a wallet from another seed, then run the recovery once and compare its result with the
 * wallet's own fields. The first test spreads the used keys so that each find extends the search,
 * and reloads the wallet from disk. The second places its coins out of reach and expects an
 * untouched wallet.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/script.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_recovery.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// Only the first txid byte is set, so coins need distinct tags or distinct indices to stay apart.
primitives::COutPoint Outpoint(uint8_t tag, uint32_t index) {
    primitives::COutPoint out;
    out.txid[0] = tag;
    out.index = index;
    return out;
}

void AddCoin(consensus::UTXOSet* coins, const primitives::COutPoint& at, primitives::Amount value,
             std::vector<uint8_t> script, uint32_t height, bool coinbase) {
    consensus::Coin coin;
    coin.value = value;
    coin.script_pubkey = std::move(script);
    coin.height = height;
    coin.is_coinbase = coinbase;
    coins->InsertOrAssign(at, std::move(coin));
}

// Derived from the wallet under test, so expectations rest on key indices and need no fixed
// addresses.
std::vector<uint8_t> ScriptOf(const HDWallet& w, uint32_t index) {
    return consensus::MakeP2BHScript(w.DeriveKey(index).destination);
}

// Revealed keys are looked up by the SHA3-256 of the public key, not by script, so a key can count
// as used with no coin left.
primitives::Hash256 KeyHashOf(const HDWallet& w, uint32_t index) {
    return crypto::Sha3_256(w.DeriveKey(index).key->public_key);
}

// A wallet seen from another seed shares nothing with these keys.
const Seed kOtherSeed = [] {
    Seed s{};
    s.fill(0x42);
    return s;
}();

TEST(WalletRecoveryTest, FindsOutputsAndSpentKeysWithinTheGapAndSaves) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto w = HDWallet::Create(path, "pw", 0);
    ASSERT_NE(w, nullptr);
    // Pool keys are 0 to 19, and the indices chosen below depend on that last key.
    ASSERT_EQ(w->next_key_index, 20U);
    auto stranger = HDWallet::CreateInMemory(kOtherSeed, 0);

    consensus::UTXOSet coins;
    consensus::RevealedPubkeySet revealed;
    // Key 3 lies in the pool; key 25 is the first gap past it; 44 was spent from (revealed, no
    // coin left); 64 is exactly 20 past 44; 85 is 21 past 64 and stays unseen.
    AddCoin(&coins, Outpoint(1, 0), 700, ScriptOf(*w, 3), 9, false);
    AddCoin(&coins, Outpoint(2, 0), 5000, ScriptOf(*w, 25), 2, true);
    AddCoin(&coins, Outpoint(3, 1), 300, ScriptOf(*w, 25), 1, false);  // lower height: listed first
    revealed.Insert(KeyHashOf(*w, 44));
    AddCoin(&coins, Outpoint(4, 2), 64, ScriptOf(*w, 64), 5, false);
    AddCoin(&coins, Outpoint(5, 0), 85, ScriptOf(*w, 85), 5, false);
    AddCoin(&coins, Outpoint(6, 0), 1, ScriptOf(*stranger, 0), 5, false);
    AddCoin(&coins, Outpoint(7, 0), 1, {0x6a}, 5, false);
    revealed.Insert(KeyHashOf(*stranger, 1));

    // The search limit moves with each find: 19 + 20 = 39 reaches 25, 25 + 20 = 45 reaches 44, 44
    // + 20 = 64 reaches 64, and 64 + 20 = 84 stops short of 85.
    const RecoveryResult result = RecoverFromChain(*w, coins, revealed);
    EXPECT_EQ(result.used_keys, 4U);
    EXPECT_EQ(result.outputs_added, 4U);
    EXPECT_EQ(result.highest_used, 64U);
    EXPECT_TRUE(result.saved);

    struct Expected {
        uint8_t tag;
        uint32_t vout;
        uint32_t key_index;
        primitives::Amount value;
        bool coinbase;
    };
    // Ordered by key index, then by height: for key 25 the 300 at height 1 precedes the 5000 at
    // height 2, although it was added later.
    const std::vector<Expected> expected = {
        {1, 0, 3, 700, false}, {3, 1, 25, 300, false}, {2, 0, 25, 5000, true}, {4, 2, 64, 64, false}};
    // Must be fatal, because the loop indexes the wallet's list by the expected size.
    ASSERT_EQ(w->utxos.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const WalletUtxo& u = w->utxos[i];
        EXPECT_EQ(u.txid, Outpoint(expected[i].tag, 0).txid);
        EXPECT_EQ(u.vout, expected[i].vout);
        EXPECT_EQ(u.key_index, expected[i].key_index);
        EXPECT_EQ(u.value, expected[i].value);
        EXPECT_EQ(u.coinbase, expected[i].coinbase);
        EXPECT_EQ(u.script_pubkey, ScriptOf(*w, expected[i].key_index));
        EXPECT_FALSE(u.spent || u.is_change || u.watch_only);
    }
    EXPECT_EQ(w->history.size(), 4U);
    EXPECT_EQ(w->burned_key_indices, std::vector<uint32_t>{44});
    // Per key the largest unspent output, burned key 44 holding none.
    EXPECT_EQ(w->GetBalance(), 700U + 5000U + 64U);

    // Entries for every key up to 20 past the highest used; the next one handed out is 85.
    EXPECT_EQ(w->next_key_index, 85U);
    // 64 + 20 = 84 is the last index, which makes 85 entries counting from 0.
    ASSERT_EQ(w->addresses.size(), 85U);
    for (uint32_t i = 0; i < 85; ++i) EXPECT_EQ(w->addresses[i].key_index, i);
    EXPECT_NE(w->FindAddressEntry(w->GetAddressForIndex(64)), nullptr);

    std::string error;
    auto loaded = HDWallet::Load(path, "pw", &error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->next_key_index, 85U);
    EXPECT_EQ(loaded->utxos.size(), 4U);
    EXPECT_EQ(loaded->burned_key_indices, std::vector<uint32_t>{44});
}

TEST(WalletRecoveryTest, NothingOnChainChangesNothing) {
    auto w = HDWallet::CreateInMemory(test::CountingSeed(), 0);
    auto stranger = HDWallet::CreateInMemory(kOtherSeed, 0);
    consensus::UTXOSet coins;
    consensus::RevealedPubkeySet revealed;
    // Key 40 is one past the first look-ahead (20 past the pool's last key, 19).
    AddCoin(&coins, Outpoint(1, 0), 10, ScriptOf(*w, 40), 1, true);
    AddCoin(&coins, Outpoint(2, 0), 10, ScriptOf(*stranger, 3), 1, true);
    // Index 3 also lies in this wallet's pool, so a match by index instead of by key hash would
    // show up here.
    revealed.Insert(KeyHashOf(*stranger, 3));
    const std::vector<std::string> before = w->ListAddresses();

    const RecoveryResult result = RecoverFromChain(*w, coins, revealed);
    EXPECT_EQ(result.used_keys, 0U);
    // Empty rather than 0, since 0 is itself a valid key index.
    EXPECT_FALSE(result.highest_used);
    EXPECT_FALSE(result.saved);
    EXPECT_EQ(w->ListAddresses(), before);
    // Looking ahead through key 39 must not enlarge the pool when nothing is found.
    EXPECT_EQ(w->next_key_index, 20U);
    EXPECT_TRUE(w->utxos.empty());
    EXPECT_TRUE(w->history.empty());
    EXPECT_TRUE(w->burned_key_indices.empty());
}

}  // namespace
}  // namespace brivane::wallet
