#ifndef BRIVANE_TEST_RPC_FOLLOW_WALLET_COINS_H
#define BRIVANE_TEST_RPC_FOLLOW_WALLET_COINS_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "primitives/amount.h"
#include "primitives/hash256.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {

// What a wallet holds that a user sees: each own output (listed by "listutxos") with its spent
// mark, the keys it will not sign with again, and the balance. Compared whole, so a test that
// expects a wallet unchanged names every difference at once.
struct WalletCoins {
    std::map<std::string, bool> outputs;  // outpoint text -> spent
    std::vector<uint32_t> burned;
    primitives::Amount balance = 0;
    friend bool operator==(const WalletCoins&, const WalletCoins&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const WalletCoins& coins) {
    out << "{outputs:";
    for (const auto& [outpoint, spent] : coins.outputs) out << " " << outpoint << (spent ? " spent," : " unspent,");
    out << " burned:";
    for (const uint32_t key : coins.burned) out << " " << key;
    return out << ", balance: " << coins.balance << "}";
}

// "txid:index", as the wallet's listings write an outpoint.
inline std::string CoinText(const primitives::Hash256& txid, uint32_t index) {
    return util::HexEncode(txid.span()) + ":" + std::to_string(index);
}

inline WalletCoins CoinsOf(const wallet::HDWallet& held) {
    WalletCoins coins{.outputs = {}, .burned = held.burned_key_indices, .balance = held.GetBalance()};
    for (const wallet::WalletUtxo& utxo : held.utxos)
        if (!utxo.watch_only) coins.outputs[CoinText(utxo.txid, utxo.vout)] = utxo.spent;
    return coins;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_RPC_FOLLOW_WALLET_COINS_H
