/*
 * Checks how an in-memory wallet takes in outputs, lists them in its history and turns them into
 * balances. Outputs enter through ScanOutput, which matches a script against the wallet's own and
 * watched commitments, or through AddUtxo, which takes a finished record. The balance tests skip
 * both and assign utxos and burned_key_indices directly, so they depend on GetBalance and
 * GetWatchOnlyBalance alone. The fixture builds a new wallet from the same seed for each test, so
 * key indices are predictable and no state carries over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "primitives/amount.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// The same tag gives the same transaction id and different tags give different ones, so a test
// chooses a repeat or a new outpoint by the tag alone.
primitives::Hash256 Txid(uint8_t tag) {
    primitives::Hash256 id;
    id.bytes.fill(tag);
    return id;
}

primitives::CTxOut PayTo(const crypto::Destination& destination, primitives::Amount value) {
    return primitives::CTxOut{value, consensus::MakeP2BHScript(destination)};
}

// vout and the flags keep their defaults, so two records made here are different outpoints only if
// their tags differ.
WalletUtxo Own(uint8_t tag, uint32_t key_index, primitives::Amount value) {
    WalletUtxo u;
    u.txid = Txid(tag);
    u.key_index = key_index;
    u.value = value;
    return u;
}

class WalletOutputsTest : public testing::Test {
protected:
    void SetUp() override { wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0); }

    // A destination of the same seed that the wallet does not list (beyond its pool).
    crypto::Destination Foreign() const { return wallet->DeriveKey(500).destination; }

    // The list and both maps have to agree: the maps hold positions in watch_only, hence size() -
    // 1 after the push. Entries share one address text, so watch_only_index ends at the last one,
    // while the commitment map keeps a position for each destination.
    void Watch(const crypto::Destination& destination) {
        WatchOnlyEntry entry{"watched", destination, destination.commitment};
        wallet->watch_only.push_back(entry);
        wallet->watch_only_index[entry.address] = wallet->watch_only.size() - 1;
        wallet->watch_only_commitment_index[entry.commitment] = wallet->watch_only.size() - 1;
    }

    std::unique_ptr<HDWallet> wallet;
};

TEST_F(WalletOutputsTest, OnlyP2BHScriptsPayingAListedCommitmentAreAdded) {
    const crypto::Destination own = wallet->addresses[3].destination;
    // Each refused script breaks one condition only. The valid form is 34 bytes, 0x51 0x20 and the
    // commitment; one is a byte too long, the other keeps the length but has 0x21 as its second
    // byte.
    std::vector<uint8_t> long_script = consensus::MakeP2BHScript(own);
    long_script.push_back(0x00);
    std::vector<uint8_t> wrong_prefix = consensus::MakeP2BHScript(own);
    wrong_prefix[1] = 0x21;
    const struct {
        const char* name;
        primitives::CTxOut output;
    } refused[] = {
        {"35 bytes", {10, long_script}},
        {"34 bytes without 0x51 0x20", {10, wrong_prefix}},
        {"empty script", {10, {}}},
        {"P2BH to an unknown key", PayTo(Foreign(), 10)},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(wallet->ScanOutput(Txid(1), 0, c.output, false)) << c.name;
    }
    // A refused output leaves no history line either, unlike a repeated outpoint, which is refused
    // but still listed.
    EXPECT_TRUE(wallet->utxos.empty());
    EXPECT_TRUE(wallet->history.empty());

    // Tag 2, output 4, key 3 and value 50 all differ, so fields swapped on the way into the record
    // would show.
    ASSERT_TRUE(wallet->ScanOutput(Txid(2), 4, PayTo(own, 50), false));
    ASSERT_EQ(wallet->utxos.size(), 1U);
    const WalletUtxo& u = wallet->utxos[0];
    EXPECT_EQ(u.txid, Txid(2));
    EXPECT_EQ(u.vout, 4U);
    EXPECT_EQ(u.value, 50U);
    EXPECT_EQ(u.script_pubkey, consensus::MakeP2BHScript(own));
    EXPECT_EQ(u.key_index, 3U);
    EXPECT_FALSE(u.spent || u.is_change || u.coinbase || u.watch_only);
}

TEST_F(WalletOutputsTest, WatchedOutputsCarryKeyIndexZeroAndOwnWinsOverWatched) {
    const crypto::Destination foreign = Foreign();
    const crypto::Destination own = wallet->addresses[5].destination;
    Watch(foreign);
    // This destination is now both listed and watched; the wallet's own key has to win.
    Watch(own);

    ASSERT_TRUE(wallet->ScanOutput(Txid(1), 0, PayTo(foreign, 4), false));
    ASSERT_TRUE(wallet->ScanOutput(Txid(1), 1, PayTo(own, 6), false));
    ASSERT_EQ(wallet->utxos.size(), 2U);
    EXPECT_TRUE(wallet->utxos[0].watch_only);
    // Zero is also the index of a real key of the wallet, so watch_only must be read before
    // key_index means anything.
    EXPECT_EQ(wallet->utxos[0].key_index, 0U);
    EXPECT_FALSE(wallet->utxos[1].watch_only);
    EXPECT_EQ(wallet->utxos[1].key_index, 5U);
    EXPECT_EQ(wallet->GetBalance(), 6U);
    EXPECT_EQ(wallet->GetWatchOnlyBalance(), 4U);
}

TEST_F(WalletOutputsTest, AKnownOutpointIsNotAddedAgainButEveryOfferIsInTheHistory) {
    const primitives::CTxOut out = PayTo(wallet->addresses[0].destination, 5);
    EXPECT_TRUE(wallet->ScanOutput(Txid(7), 0, out, false));
    EXPECT_FALSE(wallet->ScanOutput(Txid(7), 0, out, false));
    EXPECT_FALSE(wallet->utxos[0].coinbase);
    // A later coinbase offer marks the known output; one without the flag never clears it.
    EXPECT_FALSE(wallet->ScanOutput(Txid(7), 0, out, true));
    EXPECT_TRUE(wallet->utxos[0].coinbase);
    EXPECT_FALSE(wallet->ScanOutput(Txid(7), 0, out, false));
    EXPECT_TRUE(wallet->utxos[0].coinbase);
    EXPECT_EQ(wallet->utxos.size(), 1U);

    // Four calls give four lines for one output. Each label follows the flag of its own call, so
    // the last is "Incoming" although the output is already marked coinbase by then.
    const std::vector<HistoryEntry> lines = wallet->ListTransactions();
    ASSERT_EQ(lines.size(), 4U);
    const char* labels[] = {"Incoming", "Incoming", "Mined", "Incoming"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].label, labels[i]) << i;
        EXPECT_EQ(lines[i].coinbase, lines[i].label == "Mined") << i;
        EXPECT_EQ(lines[i].txid, util::HexEncode(Txid(7).span()));
        EXPECT_EQ(lines[i].amount, 5U);
        EXPECT_TRUE(lines[i].incoming);
        EXPECT_EQ(lines[i].fee, 0U);
        EXPECT_EQ(lines[i].confirmations, 0);
        EXPECT_GT(lines[i].timestamp, 1'600'000'000);
    }
}

TEST_F(WalletOutputsTest, AddUtxoTakesTheCallsCoinbaseFlagAndRefusesValuesAboveTheMoneyLimit) {
    // The record says coinbase and the call says not: the call's argument wins, while is_change is
    // kept from the record.
    WalletUtxo flagged = Own(1, 0, 9);
    flagged.coinbase = true;
    flagged.is_change = true;
    EXPECT_TRUE(wallet->AddUtxo(flagged, false));
    EXPECT_FALSE(wallet->utxos.back().coinbase);
    EXPECT_TRUE(wallet->utxos.back().is_change);

    // One unit above the limit is refused before the output or a history line is stored. The limit
    // itself passes below, although the wallet already holds 9, so the check is on the single
    // value and not on the total.
    EXPECT_FALSE(wallet->AddUtxo(Own(2, 0, primitives::kMaxMoney + 1), true));
    EXPECT_EQ(wallet->utxos.size(), 1U);
    EXPECT_EQ(wallet->history.size(), 1U);
    EXPECT_TRUE(wallet->AddUtxo(Own(3, 0, primitives::kMaxMoney), true));
    EXPECT_TRUE(wallet->utxos.back().coinbase);
    EXPECT_EQ(wallet->history.back().label, "Mined");
}

TEST_F(WalletOutputsTest, BalanceCountsTheLargestUsableOutputPerKey) {
    // The spent and watched outputs sit on keys of their own, so counting either would lift the
    // expected 3 to 103 instead of hiding behind a larger output of the same key.
    WalletUtxo spent = Own(5, 4, 100);
    spent.spent = true;
    WalletUtxo watched = Own(6, 5, 100);
    watched.watch_only = true;
    const struct {
        const char* name;
        std::vector<WalletUtxo> utxos;
        std::vector<uint32_t> burned;
        primitives::Amount balance;
    } cases[] = {
        {"5 and 7 on one key, 3 on another", {Own(1, 1, 5), Own(2, 1, 7), Own(3, 2, 3)}, {}, 10},
        {"the first key burned", {Own(1, 1, 5), Own(2, 1, 7), Own(3, 2, 3)}, {1}, 3},
        {"spent and watched never count", {spent, watched, Own(3, 2, 3)}, {}, 3},
        {"zero value on a key of its own", {Own(1, 1, 0), Own(2, 2, 8)}, {}, 8},
        {"the sum stops at the money limit",
         {Own(1, 1, primitives::kMaxMoney), Own(2, 2, primitives::kMaxMoney)},
         {},
         primitives::kMaxMoney},
    };
    // In the first case key 1 gives its larger output, 7, and key 2 gives 3, which makes 10.
    // Burning key 1 removes both of its outputs and leaves 3. Two outputs at the limit are capped
    // at kMaxMoney, not added up to twice that.
    for (const auto& c : cases) {
        wallet->utxos = c.utxos;
        wallet->burned_key_indices = c.burned;
        EXPECT_EQ(wallet->GetBalance(), c.balance) << c.name;
    }
}

TEST_F(WalletOutputsTest, WatchOnlyBalanceSumsUnspentWatchedOutputs) {
    auto watched = [](uint8_t tag, primitives::Amount value, bool spent) {
        WalletUtxo u = Own(tag, 0, value);
        u.watch_only = true;
        u.spent = spent;
        return u;
    };
    // All three share key index 0, yet the watched ones give 4 + 6 = 10: this sum has no rule of
    // one output per key, and the wallet's own 50 stays out.
    wallet->utxos = {watched(1, 4, false), watched(2, 6, false), Own(3, 0, 50)};
    EXPECT_EQ(wallet->GetWatchOnlyBalance(), 10U);
    wallet->utxos[1].spent = true;
    EXPECT_EQ(wallet->GetWatchOnlyBalance(), 4U);
    wallet->utxos = {watched(1, primitives::kMaxMoney, false), watched(2, 1, false)};
    EXPECT_EQ(wallet->GetWatchOnlyBalance(), primitives::kMaxMoney);
}

TEST_F(WalletOutputsTest, BurnedKeysStayAscendingWithoutDuplicates) {
    for (uint32_t i : {3U, 1U, 2U, 2U}) wallet->BurnKeyIndex(i);
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{1, 2, 3}));
    // 2 is in the middle of the list, 0 and 4 lie just past its ends, so the lookup is tried
    // inside and on both sides.
    EXPECT_TRUE(wallet->IsKeyIndexBurned(2));
    EXPECT_FALSE(wallet->IsKeyIndexBurned(0));
    EXPECT_FALSE(wallet->IsKeyIndexBurned(4));
}

TEST_F(WalletOutputsTest, HistoryKeepsTheNewestThousandEntries) {
    for (int i = 0; i < 1001; ++i) {
        HistoryEntry line;
        line.txid = std::to_string(i);
        wallet->AppendHistory(line);
    }
    const std::vector<HistoryEntry> lines = wallet->ListTransactions();
    // One entry more than the limit drops only entry 0. The list runs from oldest to newest, so
    // "1" is now first.
    ASSERT_EQ(lines.size(), kMaxHistoryEntries);
    EXPECT_EQ(lines.front().txid, "1");
    EXPECT_EQ(lines.back().txid, "1000");
}

}  // namespace
}  // namespace brivane::wallet
