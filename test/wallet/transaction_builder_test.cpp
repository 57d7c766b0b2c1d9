/*
 * Tests how the wallet builds, signs and commits payments from outputs placed straight into its
 * list. Creating a transaction selects inputs, works out the fee, allocates a change address if
 * one is needed and signs, but leaves outputs, burned keys and history alone. Committing the
 * result is the separate step that marks outputs spent, burns their keys, stores the change and
 * adds a history entry. The finished transaction is also run through consensus validation against
 * coins rebuilt from the wallet's list. The other tests cover refusals and their order, input
 * preference and a wallet that cannot save a new address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consensus/coins.h"
#include "consensus/script.h"
#include "consensus/tx_validation.h"
#include "primitives/amount.h"
#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

using primitives::Amount;
using primitives::kMaxMoney;

// An in-memory wallet (20 pool addresses) holding confirmed outputs on chosen keys.
class TransactionBuilderTest : public ::testing::Test {
protected:
    // The counting seed is the same for every test, so keys and addresses repeat from run to run.
    TransactionBuilderTest() : wallet(HDWallet::CreateInMemory(test::CountingSeed(), 0)) {}

    // Adds an output of `value` on the key of addresses[key_position]; returns its position.
    std::size_t Give(std::size_t key_position, Amount value, bool coinbase = false) {
        const AddressEntry& entry = wallet->addresses.at(key_position);
        WalletUtxo utxo;
        // Makes the outpoints distinct, since `vout` is the same for all: the first output gets 1,
        // the second 2. The byte would repeat only after 256 outputs.
        utxo.txid[0] = static_cast<uint8_t>(wallet->utxos.size() + 1);
        utxo.vout = 3;
        utxo.value = value;
        // The script and `key_index` must come from the same address entry, or the signature made
        // for this output would not unlock it.
        utxo.script_pubkey = consensus::MakeP2BHScript(entry.destination);
        utxo.key_index = entry.key_index;
        utxo.coinbase = coinbase;
        wallet->utxos.push_back(utxo);
        return wallet->utxos.size() - 1;
    }

    // The chain's view of the wallet's outputs, created at height 1.
    consensus::UTXOSet Coins() const {
        consensus::UTXOSet coins;
        // Outputs already marked spent are included too, so this view suits a transaction that has
        // been built but not yet committed.
        for (const WalletUtxo& utxo : wallet->utxos) {
            consensus::Coin coin{utxo.value, utxo.script_pubkey, 1, utxo.coinbase};
            coins.InsertOrAssign(primitives::COutPoint{utxo.txid, utxo.vout}, std::move(coin));
        }
        return coins;
    }

    bool Validates(const primitives::CTransaction& tx, std::string* reason) const {
        // The coins are rebuilt at each call and the set of revealed public keys is empty, so the
        // verdict depends on the transaction and the wallet's present outputs, not on earlier
        // payments.
        return consensus::ValidateTransaction(tx, Coins(), consensus::RevealedPubkeySet{}, 200, 0, nullptr, reason);
    }

    // One of the wallet's own addresses, at a position none of the tests gives funds to.
    // Committing still does not add the payee's output to the wallet, as the output count in the
    // commit test shows.
    std::string Payee() const { return wallet->addresses.at(10).address; }

    std::unique_ptr<HDWallet> wallet;
};

TEST_F(TransactionBuilderTest, PaymentWithChangeIsSignedAndChangesOnlyTheChangeAddress) {
    // Neither output can pay 100,000 alone, so the test is certain to get two inputs.
    Give(0, 70'000);
    Give(1, 60'000);
    const std::size_t addresses_before = wallet->addresses.size();
    std::string error;
    const std::optional<CreatedTransaction> created = wallet->CreateTransaction({{Payee(), 100'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    const primitives::CTransaction& tx = created->tx;

    EXPECT_EQ(tx.version, 1U);
    EXPECT_EQ(tx.lock_time, 0U);
    ASSERT_EQ(tx.vin.size(), 2U);
    for (const primitives::CTxIn& input : tx.vin) {
        EXPECT_EQ(input.sequence, 0xFFFFFFFFU);
        EXPECT_TRUE(input.unlocking_descriptor.empty());
        ASSERT_EQ(input.witness.size(), 2U);
        EXPECT_EQ(input.witness[0].size(), 1959U);
        EXPECT_EQ(input.witness[1].size(), 3309U);
    }
    // Same order as the inputs; committing relies on this list to find what was spent.
    EXPECT_EQ(created->spent_outpoints, (std::vector<primitives::COutPoint>{tx.vin[0].prevout, tx.vin[1].prevout}));
    EXPECT_EQ(tx.vin[0].prevout.txid, wallet->utxos[0].txid);  // 70,000 first

    ASSERT_EQ(tx.vout.size(), 2U);
    EXPECT_EQ(tx.vout[0].value, 100'000U);
    EXPECT_EQ(tx.vout[0].script_pubkey, consensus::MakeP2BHScript(wallet->addresses.at(10).destination));
    // Inputs of 130,000 less the payment of 100,000 and the fee of 4,176 leave 25,824.
    EXPECT_EQ(tx.vout[1].value, 25'824U);
    EXPECT_EQ(created->fee, 4'176U);
    // Payment plus fee. The change is left out because it returns to the wallet.
    EXPECT_EQ(created->total_debit, 104'176U);

    // The change pays the address allocated for it, the wallet's newest.
    ASSERT_EQ(wallet->addresses.size(), addresses_before + 1);
    const AddressEntry& change_address = wallet->addresses.back();
    ASSERT_TRUE(created->change.has_value());
    // The change record must name the final transaction, or the wallet would later try to spend an
    // outpoint that does not exist.
    EXPECT_EQ(created->change->txid, tx.GetTxid());
    EXPECT_EQ(created->change->vout, 1U);
    EXPECT_EQ(created->change->value, 25'824U);
    EXPECT_EQ(created->change->key_index, change_address.key_index);
    EXPECT_EQ(created->change->script_pubkey, consensus::MakeP2BHScript(change_address.destination));
    EXPECT_TRUE(created->change->is_change);
    EXPECT_FALSE(created->change->spent || created->change->coinbase || created->change->watch_only);

    std::string reason;
    // Checks the real signatures under the consensus rules, which the size checks above cannot do.
    EXPECT_TRUE(Validates(tx, &reason)) << reason;
    primitives::CTransaction altered = tx;
    altered.vout[0].value += 1;  // the signatures cover the outputs
    EXPECT_FALSE(Validates(altered, &reason));

    // Building changes no output, key or history.
    EXPECT_EQ(wallet->utxos.size(), 2U);
    EXPECT_FALSE(wallet->utxos[0].spent || wallet->utxos[1].spent);
    EXPECT_TRUE(wallet->burned_key_indices.empty());
    EXPECT_TRUE(wallet->history.empty());
}

TEST_F(TransactionBuilderTest, CommitSpendsBurnsKeepsChangeAndIsIdempotentForOutputs) {
    Give(0, 70'000);
    Give(1, 60'000);
    Give(2, 1'000'000);  // the search prefers the pair (smaller excess)
    std::string error;
    const std::optional<CreatedTransaction> created = wallet->CreateTransaction({{Payee(), 100'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    ASSERT_TRUE(wallet->CommitTransaction(*created, &error)) << error;

    // Collects the keys from the outpoints actually spent, so the test holds whichever inputs the
    // search picks.
    std::vector<uint32_t> burned;
    for (const primitives::COutPoint& spent : created->spent_outpoints) {
        for (const WalletUtxo& utxo : wallet->utxos) {
            if (utxo.txid == spent.txid && utxo.vout == spent.index) {
                EXPECT_TRUE(utxo.spent);
                burned.push_back(utxo.key_index);
            }
        }
    }
    // `burned_key_indices` is expected in ascending order, whatever the order of the inputs.
    std::sort(burned.begin(), burned.end());
    EXPECT_EQ(wallet->burned_key_indices, burned);
    ASSERT_EQ(wallet->history.size(), 1U);
    EXPECT_EQ(wallet->history[0].label, "Send");
    EXPECT_FALSE(wallet->history[0].incoming);
    // The history amount includes the fee, which is also recorded on its own.
    EXPECT_EQ(wallet->history[0].amount, created->total_debit);
    EXPECT_EQ(wallet->history[0].fee, created->fee);

    const std::size_t after_first = wallet->utxos.size();
    // Change is optional. With the pair chosen there is some, giving 3 + 1 = 4 entries; the spent
    // ones stay in the list, only marked.
    EXPECT_EQ(after_first, 3U + (created->change ? 1U : 0U));
    // Repeating a commit succeeds. Outputs are matched by outpoint and not duplicated, but history
    // gets a second entry.
    ASSERT_TRUE(wallet->CommitTransaction(*created, &error));
    EXPECT_EQ(wallet->utxos.size(), after_first);  // the change is not added twice
    EXPECT_EQ(wallet->history.size(), 2U);

    // The burned keys drop out of the next payment: only the unspent outputs can pay it.
    const std::optional<CreatedTransaction> next = wallet->CreateTransaction({{Payee(), 1'000}}, 1, &error);
    ASSERT_TRUE(next.has_value()) << error;
    for (const primitives::CTxIn& input : next->tx.vin)
        for (const primitives::COutPoint& spent : created->spent_outpoints) EXPECT_NE(input.prevout, spent);
}

TEST_F(TransactionBuilderTest, CommitFailures) {
    Give(0, 70'000);
    CreatedTransaction created;
    std::string error;
    // A default-constructed result lists no spent outpoints and is refused before anything
    // changes.
    EXPECT_FALSE(wallet->CommitTransaction(created, &error));
    EXPECT_EQ(error, "no inputs selected");

    // The txid is real but the index is not, since `Give` uses 3 throughout: both parts must match
    // for an output to be found.
    primitives::COutPoint unknown{wallet->utxos[0].txid, 99};
    // The known outpoint comes first on purpose. Committing works through the list in order and
    // does not undo earlier entries on failure, so the first output ends up spent and its key
    // burned, with no history entry written.
    created.spent_outpoints = {primitives::COutPoint{wallet->utxos[0].txid, 3}, unknown};
    EXPECT_FALSE(wallet->CommitTransaction(created, &error));
    EXPECT_EQ(error, "missing utxo for spend");
    EXPECT_TRUE(wallet->utxos[0].spent);  // handled before the missing one: stays spent
    EXPECT_EQ(wallet->burned_key_indices, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(wallet->history.empty());
}

TEST_F(TransactionBuilderTest, CreateFailuresInCheckOrder) {
    Give(0, 50'000);
    const std::string good = Payee();
    struct Row {
        std::vector<Recipient> recipients;
        uint64_t rate;
        std::string error;
    };
    // Several rows hold a second fault to fix the order. The third has a bad address as well as an
    // excessive value, and the value is reported. In the fourth both values are in range and only
    // their sum is one too high. In the fifth 1,000 is left, less than the 2,816 estimated for one
    // input and one output at rate 1. The last rate passes the range check, but multiplied by a
    // size in the thousands it exceeds the money limit many times over.
    const Row rows[] = {
        {{{good, 1}}, kMaxMoney + 1, "fee rate out of range"},
        {{{good, 1}, {"not-an-address", 1}}, 1, "invalid recipient address"},
        {{{"not-an-address", kMaxMoney + 1}}, 1, "output value out of range"},
        {{{good, kMaxMoney}, {good, 1}}, 1, "output total out of range"},
        {{{good, 49'000}}, 1, "insufficient funds"},
        {{{good, 1}}, kMaxMoney / 100, "fee computation overflow"},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(wallet->CreateTransaction(row.recipients, row.rate, &error));
        EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(wallet->addresses.size(), 20U);  // no failure before the change step allocates

    wallet->Lock();  // locked: refused before the recipients are looked at
    std::string error;
    // The rate and the address are both bad as well, yet the lock is what gets reported.
    EXPECT_FALSE(wallet->CreateTransaction({{"not-an-address", 1}}, kMaxMoney + 1, &error));
    EXPECT_EQ(error, "wallet is locked");
}

TEST_F(TransactionBuilderTest, CoinbaseOutputsComeLastAndBurnedKeysAreSkipped) {
    Give(0, 500'000, true);  // coinbase: a candidate, but after every other one
    Give(1, 400'000);
    Give(2, 900'000);
    // The burned output is the largest and could cover either payment below alone, so choosing it
    // would show up in the inputs at once.
    wallet->BurnKeyIndex(2);
    std::string error;
    std::optional<CreatedTransaction> created = wallet->CreateTransaction({{Payee(), 300'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    ASSERT_EQ(created->tx.vin.size(), 1U);
    // The 400,000 output is enough for 300,000 plus the fee, so the coinbase is not touched.
    EXPECT_EQ(created->tx.vin[0].prevout.txid, wallet->utxos[1].txid);

    // The first payment was never committed, so its input is free again. 400,000 cannot pay
    // 600,000, so the coinbase joins to make 900,000, and it comes second although it is the
    // larger.
    created = wallet->CreateTransaction({{Payee(), 600'000}}, 1, &error);
    ASSERT_TRUE(created.has_value()) << error;
    ASSERT_EQ(created->tx.vin.size(), 2U);
    EXPECT_EQ(created->tx.vin[0].prevout.txid, wallet->utxos[1].txid);
    EXPECT_EQ(created->tx.vin[1].prevout.txid, wallet->utxos[0].txid);
}

TEST(TransactionBuilderChangeTest, ChangeAddressThatCannotBeAllocatedFailsThePayment) {
    // A wallet with neither file nor the in-memory mark cannot keep a new address.
    HDWallet orphan("", "", 0, test::CountingSeed());
    // Filling the pool works without a file; it is allocating one more address for change that
    // requires a save.
    orphan.TopUpAddressPool();
    WalletUtxo utxo;
    utxo.txid[0] = 1;
    utxo.value = 100'000;
    utxo.script_pubkey = consensus::MakeP2BHScript(orphan.addresses[0].destination);
    orphan.utxos.push_back(utxo);
    const std::string payee = orphan.addresses[5].address;
    const uint32_t next_before = orphan.next_key_index;

    std::string error;
    // About 47,000 would be left after the fee, too much to give away, so a change address is
    // required and the failed save fails the whole payment.
    EXPECT_FALSE(orphan.CreateTransaction({{payee, 50'000}}, 1, &error));
    EXPECT_EQ(error, "wallet path is empty");
    // The address tried for change has been taken back, and the next key index with it, so the
    // failure uses up no key.
    EXPECT_EQ(orphan.addresses.size(), 20U);
    EXPECT_EQ(orphan.next_key_index, next_before);

    // Change small enough to go to the fee needs no address: that payment is built.
    const std::optional<CreatedTransaction> no_change = orphan.CreateTransaction({{payee, 90'000}}, 1, &error);
    ASSERT_TRUE(no_change.has_value()) << error;
    EXPECT_EQ(no_change->tx.vout.size(), 1U);
    EXPECT_FALSE(no_change->change.has_value());
    EXPECT_EQ(no_change->fee, 10'000U);  // 2,816 estimated + 7,184 below the change threshold
}

}  // namespace
}  // namespace brivane::wallet
