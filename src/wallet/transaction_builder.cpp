// Building and signing the wallet's own payments, and recording one once the pool took it.
#include "wallet/transaction_builder.h"

#include <cstddef>

#include "config/current_network.h"
#include "consensus/coins.h"
#include "consensus/script.h"
#include "consensus/sighash.h"
#include "crypto/address.h"
#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/hd_wallet.h"

namespace brivane::wallet {
namespace {

using primitives::Amount;
using primitives::kMaxMoney;

constexpr uint32_t kTxVersion = 1;
constexpr uint32_t kFinalSequence = 0xFFFFFFFF;
constexpr char kAllocationFailed[] = "failed to allocate address";

struct Payee {
    crypto::Destination destination;
    Amount amount = 0;
};

std::optional<CreatedTransaction> Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
}

}  // namespace

// Validates the recipients, selects coins, settles the change, assembles inputs and outputs, and
// signs last. It marks no coin as spent; that waits for CommitTransaction, so a payment that is
// dropped needs no undoing of spends. A change address, however, stays allocated even when a later
// step fails.
std::optional<CreatedTransaction> HDWallet::CreateTransaction(const std::vector<Recipient>& recipients,
                                                              uint64_t fee_rate, std::string* error,
                                                              const CoinbaseSpendable& coinbase_spendable) {
    if (locked) return Fail(error, "wallet is locked");
    if (fee_rate > kMaxMoney) return Fail(error, "fee rate out of range");

    const std::string hrp = config::CurrentNetworkConfig().hrp;
    std::vector<Payee> payees;
    payees.reserve(recipients.size());
    Amount output_total = 0;
    for (const Recipient& recipient : recipients) {
        if (recipient.amount > kMaxMoney) return Fail(error, "output value out of range");
        Payee payee;
        if (!crypto::DecodeAddress(recipient.address, hrp, &payee.destination))
            return Fail(error, "invalid recipient address");
        // Checking the running total at each step keeps output_total within the money range before
        // coin selection uses it.
        if (!primitives::AddMoney(&output_total, recipient.amount)) return Fail(error, "output total out of range");
        payee.amount = recipient.amount;
        payees.push_back(payee);
    }

    // The selection refers to coins by their index in `utxos`, and those indexes are used again
    // for building inputs and for signing. The list must not be reordered or shortened before this
    // method returns.
    const std::vector<CoinCandidate> candidates = CollectCoinCandidates(utxos, burned_key_indices, coinbase_spendable);
    std::string select_error;
    const std::optional<CoinSelection> selection =
        SelectCoins(candidates, payees.size(), fee_rate, output_total, &select_error);
    if (!selection) return Fail(error, select_error);
    // Settles change and fee together: a change of 0 means that no change output is made, and the
    // fee recorded below is the one from this decision, not from the selection.
    const std::optional<ChangeDecision> change = DecideChange(*selection, &select_error);
    if (!change) return Fail(error, select_error);

    CreatedTransaction created;
    primitives::CTransaction& tx = created.tx;
    tx.version = kTxVersion;
    tx.lock_time = 0;
    // Inputs are added in the order of the selection, so input i spends positions[i]. The signing
    // loop relies on this pairing.
    for (const uint64_t position : selection->positions) {
        const WalletUtxo& utxo = utxos[position];
        primitives::CTxIn input;
        input.prevout = primitives::COutPoint{utxo.txid, utxo.vout};
        input.sequence = kFinalSequence;
        tx.vin.push_back(std::move(input));
        // Read back from the transaction because `input` has just been moved from.
        created.spent_outpoints.push_back(tx.vin.back().prevout);
    }
    for (const Payee& payee : payees)
        tx.vout.push_back(primitives::CTxOut{payee.amount, consensus::MakeP2BHScript(payee.destination)});
    // Added after all payees, since the record made below takes the last output to be the change.
    // With two payees they are outputs 0 and 1, and the change is output 2.
    if (change->change != 0) {
        // Change goes only to a fresh own address: when none can be allocated (its save
        // failed), the payment fails rather than send the change anywhere else.
        const std::string change_address = AllocateAddress();
        crypto::Destination change_destination;
        if (change_address.empty() || !crypto::DecodeAddress(change_address, hrp, &change_destination))
            return Fail(error, last_error.empty() ? kAllocationFailed : last_error);
        tx.vout.push_back(primitives::CTxOut{change->change, consensus::MakeP2BHScript(change_destination)});
    }

    // Signature hashes cover no witness, so the inputs are signed one after another.
    const consensus::TransactionSighasher sighasher(tx);
    // Runs only when all inputs and outputs are in place. Adding, removing or reordering any of
    // them afterwards would leave signatures made for a different transaction.
    for (std::size_t i = 0; i < tx.vin.size(); ++i) {
        const WalletUtxo& utxo = utxos[selection->positions[i]];
        // The hash for an input also takes the coin it spends, so value and script must be those
        // of the wallet's entry for that very input.
        consensus::Coin spent;
        spent.value = utxo.value;
        spent.script_pubkey = utxo.script_pubkey;
        const primitives::Hash256 sighash = sighasher.Compute(i, spent);
        const DerivedKey derived = DeriveKey(utxo.key_index);
        if (!derived.key) return Fail(error, "missing Dilithium key material");
        // The order within the witness matters: the reveal payload first, then the signature over
        // the hash.
        tx.vin[i].witness = {derived.reveal_payload, derived.key->Sign(sighash.span())};
    }

    created.fee = change->fee;
    // The range is tested before adding, so the sum is formed only when it is valid. A fee of 500
    // with outputs of 10000 gives a debit of 10500.
    created.total_debit = primitives::SumInMoneyRange(change->fee, output_total) ? change->fee + output_total
                                                                                : kMaxMoney;
    if (change->change != 0) {
        WalletUtxo output;
        // Taken once the transaction is complete, so that the wallet's entry names the transaction
        // as it goes to the pool.
        output.txid = tx.GetTxid();
        output.vout = static_cast<uint32_t>(tx.vout.size() - 1);
        output.value = tx.vout.back().value;
        output.script_pubkey = tx.vout.back().script_pubkey;
        // If the counter stood at 7, the change address took key 7 and left it at 8, so 8 - 1
        // finds the key again. No other address may be allocated between that call and this line.
        output.key_index = next_key_index - 1;  // the key AllocateAddress just took
        output.policy = static_cast<crypto::SignatureAlgorithm>(default_policy);
        output.is_change = true;
        created.change = std::move(output);
    }
    return created;
}

// Marks the inputs as spent, adds the change output and appends a history entry, in that order.
// The spends are not undone on failure, so false can mean that part of them has been applied.
bool HDWallet::CommitTransaction(const CreatedTransaction& created, std::string* error) {
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    // A default-constructed CreatedTransaction ends here, before any wallet state is touched.
    if (created.spent_outpoints.empty()) return fail("no inputs selected");
    scan_unsaved = true;  // until a save holds the spends, the scan record stays where it is
    for (const primitives::COutPoint& outpoint : created.spent_outpoints) {
        const std::optional<std::size_t> position = utxos.Find(outpoint);
        // Outpoints handled before a missing one stay spent and their keys stay burned.
        if (!position) return fail("missing utxo for spend");
        WalletUtxo& found = utxos[*position];
        found.spent = true;
        // Watch-only entries are left out, so no key index of the wallet is burned on their
        // account. Burned indexes matter to later payments, as CreateTransaction passes them to
        // the collection of candidates.
        if (!found.watch_only) BurnKeyIndex(found.key_index);
    }
    if (created.change) {
        const WalletUtxo& change = *created.change;
        // The output is added only if its outpoint is not listed yet, so the same change is never
        // counted twice. The transaction is noted as unmined in either case.
        if (!utxos.Find(primitives::COutPoint{change.txid, change.vout})) utxos.push_back(change);
        unmined_payments.insert(change.txid);
    }
    HistoryEntry entry;
    entry.txid = util::HexEncode(created.tx.GetTxid().span());
    // The amount already includes the fee, which is also stored on its own below; adding the two
    // would count the fee twice.
    entry.amount = created.total_debit;
    entry.incoming = false;
    entry.label = "Send";
    entry.timestamp = UnixTimeSeconds();
    entry.fee = created.fee;
    entry.confirmations = 0;
    entry.coinbase = false;
    AppendHistory(entry);
    return true;
}

}  // namespace brivane::wallet
