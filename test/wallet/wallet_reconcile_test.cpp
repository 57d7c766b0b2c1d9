// Bringing the wallet's outputs back in line with the chain and the pool: spends that exist
// nowhere any more are undone (and their keys may sign again unless revealed), the change of
// sends that exist nowhere is dropped, and the outputs of given transactions are removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consensus/script.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"
#include "test_util/time_scale.h"
#include "wallet/wallet_reconcile.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

primitives::Hash256 ReconcileTxid(uint8_t tag) {
    primitives::Hash256 id;
    id.bytes.fill(tag);
    return id;
}

// One output per tag; the tag is also the output's key index.
struct ReconciledOutput {
    uint8_t tag;
    bool spent = false;
    bool change = false;
    bool watched = false;
    uint32_t vout = 0;
};

// What the chain and the pool say, by output tag and key index.
struct World {
    std::set<uint8_t> available;      // unspent in the chain, or made by a pool transaction
    std::set<uint8_t> spent_by_pool;
    std::set<uint32_t> revealed_keys;  // keys whose spend is in the chain or the pool
};

class WalletReconcileTest : public testing::Test {
protected:
    void SetUp() override { wallet = HDWallet::CreateInMemory(test::CountingSeed(), 0); }

    void Give(const std::vector<ReconciledOutput>& outputs) {
        for (const ReconciledOutput& o : outputs) {
            WalletUtxo utxo;
            utxo.txid = ReconcileTxid(o.tag);
            utxo.vout = o.vout;
            utxo.key_index = o.tag;
            utxo.value = 1000U + o.tag;
            utxo.spent = o.spent;
            utxo.is_change = o.change;
            utxo.watch_only = o.watched;
            wallet->utxos.push_back(utxo);
            if (o.spent && !o.watched) wallet->BurnKeyIndex(o.tag);
        }
    }

    ReconcileResult Restore(const World& world) {
        std::set<primitives::Hash256> revealed;
        for (const uint32_t key : world.revealed_keys)
            revealed.insert(crypto::Sha3_256(wallet->DeriveKey(key).key->public_key));
        const auto tag_of = [](const primitives::COutPoint& outpoint) { return outpoint.txid.bytes[0]; };
        return RestoreSpendable(
            *wallet, ChainAndPoolView{
                         .available = [&](const primitives::COutPoint& o) { return world.available.contains(tag_of(o)); },
                         .spent_by_pool = [&](const primitives::COutPoint& o) {
                             return world.spent_by_pool.contains(tag_of(o));
                         },
                         .key_revealed = [&](const primitives::Hash256& key) { return revealed.contains(key); },
                     });
    }

    // tag -> spent flag of the outputs left.
    std::vector<std::pair<uint8_t, bool>> Left() const {
        std::vector<std::pair<uint8_t, bool>> out;
        for (const WalletUtxo& utxo : wallet->utxos) out.emplace_back(utxo.txid.bytes[0], utxo.spent);
        return out;
    }

    std::unique_ptr<HDWallet> wallet;
};

TEST_F(WalletReconcileTest, SpendsThatExistNowhereAreUndoneAndTheirPhantomChangeGoes) {
    Give({
        {.tag = 1, .spent = true},                  // its spend vanished: spendable again
        {.tag = 2, .spent = true},                  // a pool transaction spends it: stays spent
        {.tag = 3, .spent = true},                  // gone from the chain's coins: spent there
        {.tag = 4, .spent = true},                  // spend vanished, but its key is revealed
        {.tag = 5, .change = true},                 // change of a send that exists nowhere
        {.tag = 6, .change = true},                 // change still in the pool or the chain
        {.tag = 7},                                 // received: left alone even when unseen
        {.tag = 8, .spent = true, .watched = true},  // watched: released alike, no key involved
        {.tag = 9, .spent = true, .change = true},  // spent change stays as it is
    });
    const World world{.available = {1, 2, 4, 6, 8}, .spent_by_pool = {2}, .revealed_keys = {2, 4}};

    const ReconcileResult result = Restore(world);
    EXPECT_EQ(result.released, 3U);
    EXPECT_EQ(result.unburned, 1U);
    EXPECT_EQ(result.dropped, 1U);
    EXPECT_TRUE(result.Changed());
    EXPECT_EQ(Left(), (std::vector<std::pair<uint8_t, bool>>{
                          {1, false}, {2, true}, {3, true}, {4, false}, {6, false}, {7, false}, {8, false}, {9, true}}));
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{2, 3, 4, 9}));
    // The output of key 1 counts again; that of the revealed key 4 does not.
    EXPECT_EQ(wallet->GetBalance(), 1001U + 1006U + 1007U);

    // Once in line, a second pass changes nothing.
    EXPECT_FALSE(Restore(world).Changed());
}

// A transaction spending the given tagged outputs, with outputs paying the given scripts.
primitives::CTransaction Spending(const std::vector<uint8_t>& tags, const std::vector<std::vector<uint8_t>>& scripts) {
    primitives::CTransaction tx;
    for (const uint8_t tag : tags) {
        primitives::CTxIn input;
        input.prevout = primitives::COutPoint{ReconcileTxid(tag), 0};
        tx.vin.push_back(input);
    }
    for (const std::vector<uint8_t>& script : scripts) tx.vout.push_back(primitives::CTxOut{500, script});
    return tx;
}

TEST_F(WalletReconcileTest, SpendsAreLearntFromInputsAndAPaymentsChangeFromThePool) {
    Give({{.tag = 1}, {.tag = 2}, {.tag = 3, .watched = true}, {.tag = 4}});
    const std::vector<uint8_t> own_a = consensus::MakeP2BHScript(wallet->addresses.at(5).destination);
    const std::vector<uint8_t> own_b = consensus::MakeP2BHScript(wallet->addresses.at(6).destination);
    const std::vector<uint8_t> foreign(34, 0x51);

    // A payment of the wallet: its input is spent, its key burned, its last output held as
    // change; an earlier output paying the wallet (a payment to itself) waits for its block.
    const primitives::CTransaction payment = Spending({1}, {own_a, own_b});
    // Someone else's transaction paying the wallet is not its money before a block.
    const primitives::CTransaction incoming = Spending({9}, {foreign, own_a});
    // A spend of a watched output.
    const primitives::CTransaction watched = Spending({3}, {foreign});
    const std::vector<primitives::CTransaction> pool = {payment, incoming, watched};
    EXPECT_TRUE(LearnPoolTransactions(*wallet, pool));
    EXPECT_EQ(Left(), (std::vector<std::pair<uint8_t, bool>>{
                          {1, true}, {2, false}, {3, true}, {4, false}, {payment.GetTxid().bytes[0], false}}));
    const WalletUtxo& change = wallet->utxos.back();
    EXPECT_EQ(change.txid, payment.GetTxid());
    EXPECT_EQ(change.vout, 1U);
    EXPECT_TRUE(change.is_change);
    EXPECT_EQ(change.key_index, 6U);
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(LearnPoolTransactions(*wallet, pool)) << "learnt once";
    EXPECT_EQ(wallet->unmined_payments.size(), 1U);
    EXPECT_TRUE(wallet->unmined_payments.contains(payment.GetTxid())) << "the payment is in flight";

    // A block spending tag 2 and tag 4 (say, from another copy of the seed).
    primitives::CBlock block;
    block.vtx.push_back(Spending({2}, {foreign}));
    block.vtx.push_back(Spending({4, 8}, {foreign}));
    EXPECT_EQ(MarkSpentByBlock(*wallet, block), 2U);
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(MarkSpentByBlock(*wallet, block), 0U);
}

// The wallet's payments in flight that left the pool while it could not follow the removals one
// by one: each that is in neither the chain nor the pool goes with what it holds of it, and every
// other stays. Each payment's change is its output 1; output 0 pays someone else.
TEST_F(WalletReconcileTest, VanishedPaymentsGoAndEveryOtherStays) {
    Give({
        {.tag = 1, .spent = true, .change = true, .vout = 1},    // nowhere; its change spent by another
        {.tag = 2, .change = true, .vout = 1},                   // nowhere
        {.tag = 3, .spent = true, .change = true, .vout = 1},    // its payee's output is a coin: mined
        {.tag = 4, .spent = true, .change = true, .vout = 1},    // a block spent its change: mined
        {.tag = 5, .change = true, .vout = 1},                   // still in the pool
        {.tag = 6, .spent = true, .change = true, .vout = 1},    // no longer in flight: not looked at
        {.tag = 7, .spent = true, .watched = true, .vout = 1},  // watched: only a block shows those
    });
    for (const uint8_t tag : std::vector<uint8_t>{1, 2, 3, 4, 5, 7, 8}) wallet->unmined_payments.insert(ReconcileTxid(tag));  // 8: none held
    const std::set<std::pair<uint8_t, uint32_t>> available = {{3, 0}, {5, 0}, {5, 1}};  // tag, output
    const primitives::Hash256 revealed = crypto::Sha3_256(wallet->DeriveKey(4).key->public_key);
    const ChainAndPoolView view{
        .available = [&](const primitives::COutPoint& o) { return available.contains({o.txid.bytes[0], o.index}); },
        .spent_by_pool = [](const primitives::COutPoint&) { return false; },
        .key_revealed = [&](const primitives::Hash256& key) { return key == revealed; },
    };

    const ReconcileResult result = DropVanishedPayments(*wallet, view);
    EXPECT_EQ(result.dropped, 2U);
    EXPECT_EQ(result.unburned, 1U) << "the key of payment 1's change signs again";
    EXPECT_EQ(result.released, 0U) << "what the payments spent is RestoreSpendable's";
    EXPECT_EQ(Left(), (std::vector<std::pair<uint8_t, bool>>{{3, true}, {4, true}, {5, false}, {6, true}, {7, true}}));
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{3, 4, 6}));
    std::set<uint8_t> in_flight;
    for (const primitives::Hash256& txid : wallet->unmined_payments) in_flight.insert(txid.bytes[0]);
    EXPECT_EQ(in_flight, (std::set<uint8_t>{3, 4, 5, 7})) << "what went, and what held nothing, is forgotten";

    EXPECT_FALSE(DropVanishedPayments(*wallet, view).Changed());
}

TEST_F(WalletReconcileTest, DropOutputsOfRemovesExactlyTheNamedTransactions) {
    Give({{.tag = 1}, {.tag = 2, .spent = true}, {.tag = 3, .change = true}, {.tag = 4}});
    const std::set<uint8_t> gone = {2, 3, 9};
    EXPECT_EQ(DropOutputsOf(*wallet, [&](const primitives::Hash256& txid) { return gone.contains(txid.bytes[0]); }),
              2U);
    EXPECT_EQ(Left(), (std::vector<std::pair<uint8_t, bool>>{{1, false}, {4, false}}));
}

// A start that lost the pool recalls every payment whose change the wallet file holds, and
// reconciling them asks, for each one none of whose outputs is a coin or in the pool, whether
// the chain revealed its keys. The keys' hashes come from the address entries that the load
// derived anyway: no key is generated per payment. Here 10,000 payments form a chain, each
// spending the change of the one before; their addresses carry stand-in key hashes (made
// without a key generation, so a reconciliation that derived the keys would find none of them
// revealed). The odd payments are mined (the keys of their spent change revealed, the last
// one's change a coin); the even ones vanished.
TEST_F(WalletReconcileTest, TenThousandRecalledPaymentsAreReconciledWithoutGeneratingTheirKeys) {
    constexpr uint32_t kPayments = 10'000;
    const auto payment_txid = [](uint32_t n) {
        primitives::Hash256 id;
        id.bytes.fill(0xA5);
        for (std::size_t i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
        return id;
    };
    const auto stand_in_key_hash = [](uint32_t key_index) {
        std::vector<uint8_t> bytes = {'k', 'e', 'y'};
        for (std::size_t i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(key_index >> (8 * i)));
        return crypto::Sha3_256(bytes);
    };
    std::set<primitives::Hash256> revealed;
    const uint32_t first_key = wallet->next_key_index;
    for (uint32_t n = 0; n < kPayments; ++n) {
        const uint32_t key_index = first_key + n;
        AddressEntry entry;
        entry.key_index = key_index;
        entry.address = "stand-in-" + std::to_string(key_index);
        entry.key_hash = stand_in_key_hash(key_index);
        entry.commitment = crypto::Sha3_256(std::vector<uint8_t>(entry.address.begin(), entry.address.end()));
        entry.destination.commitment = entry.commitment;
        wallet->addresses.push_back(entry);
        wallet->IndexAddressEntry(wallet->addresses.size() - 1);
        // The change (output 1) of payment n, spent by payment n + 1 but for the last.
        WalletUtxo change;
        change.txid = payment_txid(n);
        change.vout = 1;
        change.key_index = key_index;
        change.value = 1000;
        change.is_change = true;
        change.spent = n + 1 < kPayments;
        if (change.spent) wallet->BurnKeyIndex(key_index);
        wallet->utxos.push_back(change);
        if (n % 2 == 1) revealed.insert(*entry.key_hash);
    }
    wallet->next_key_index = first_key + kPayments;
    // The last payment is mined too: its change, which nothing spends, is a coin.
    const primitives::COutPoint last_change{payment_txid(kPayments - 1), 1};
    const ChainAndPoolView view{
        .available = [&](const primitives::COutPoint& o) { return o == last_change; },
        .spent_by_pool = [](const primitives::COutPoint&) { return false; },
        .key_revealed = [&](const primitives::Hash256& key) { return revealed.contains(key); },
    };

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RecallUnminedPayments(*wallet), kPayments);
    const ReconcileResult dropped = DropVanishedPayments(*wallet, view);
    const ReconcileResult restored = RestoreSpendable(*wallet, view);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(dropped.dropped, kPayments / 2);
    EXPECT_EQ(dropped.unburned, kPayments / 2) << "every vanished payment's change was spent by the next";
    EXPECT_FALSE(restored.Changed());
    EXPECT_EQ(wallet->utxos.size(), kPayments / 2);
    for (const WalletUtxo& utxo : wallet->utxos) EXPECT_EQ((utxo.key_index - first_key) % 2, 1U);
    EXPECT_EQ(wallet->burned_key_indices.size(), kPayments / 2 - 1) << "the odd payments' spent change stays burned";
    EXPECT_LT(took, test::Scaled(std::chrono::seconds(1)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace brivane::wallet
