#ifndef BRIVANE_WALLET_TRANSACTION_BUILDER_H
#define BRIVANE_WALLET_TRANSACTION_BUILDER_H

#include <optional>
#include <string>
#include <vector>

#include "primitives/amount.h"
#include "primitives/transaction.h"
#include "wallet/wallet_records.h"

// The records of a wallet payment: what to pay, and the signed transaction that pays it
// (HDWallet::CreateTransaction builds it, HDWallet::CommitTransaction records it once the pool
// has accepted it).
namespace brivane::wallet {

// One payment: an address of the selected network and an amount in dovs.
struct Recipient {
    std::string address;
    primitives::Amount amount = 0;
};

// A signed transaction ready for the pool, with what committing it changes in the wallet.
struct CreatedTransaction {
    primitives::CTransaction tx;
    primitives::Amount fee = 0;          // inputs minus outputs
    primitives::Amount total_debit = 0;  // fee + recipients' amounts, capped at the money limit
    std::vector<primitives::COutPoint> spent_outpoints;  // one per input, in input order
    // The change output (the transaction's last output) as the wallet will hold it; present
    // only when the transaction has one.
    std::optional<WalletUtxo> change;
};

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_TRANSACTION_BUILDER_H
