#ifndef BRIVANE_WALLET_WALLET_RECOVERY_H
#define BRIVANE_WALLET_WALLET_RECOVERY_H

#include <cstdint>
#include <optional>

#include "consensus/coins.h"
#include "wallet/hd_wallet.h"

// Finding what the chain already holds for a wallet whose keys existed before it (a wallet just
// restored from its phrase): the unspent outputs paying its keys and the keys already spent from.
namespace brivane::wallet {

struct RecoveryResult {
    uint32_t used_keys = 0;           // keys with an unspent output or a revealed public key
    uint32_t outputs_added = 0;       // outputs appended to the wallet's list
    std::optional<uint32_t> highest_used;
    bool saved = false;               // the wallet changed and its save succeeded
};

// Derives the wallet's keys from index 0 up. A key is used when `revealed` holds the SHA3-256
// of its public key (the key is burned: it can never sign again) or when `coins` holds outputs to
// its P2BH script (each added with its coinbase flag, as AddUtxo adds a scanned output). The walk
// goes kAddressPoolGap indexes past the highest used key, and at least that far past the
// addresses the wallet already has: allocation never hands out those pool addresses, so the
// first key a wallet handed out sits right after them.
// When a key was used, address entries are added up to kAddressPoolGap past the highest used
// one, next_key_index goes past them (so no used key is handed out again), the pool is topped
// up and the wallet is saved once (unless it is in memory only; a failed save leaves the reason
// in last_error and the state in memory). Nothing changes when no key was used. Runs under the
// wallet's usual serialisation (the RPC server's wallet mutex). Key generation errors pass.
RecoveryResult RecoverFromChain(HDWallet& wallet, const consensus::UTXOSet& coins,
                                const consensus::RevealedPubkeySet& revealed);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_WALLET_RECOVERY_H
