#include "wallet/wallet_recovery.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "consensus/script.h"
#include "crypto/sha3.h"

namespace brivane::wallet {
namespace {

struct FoundCoin {
    const primitives::COutPoint* outpoint;
    const consensus::Coin* coin;
};

using CoinsByProgram = std::unordered_map<primitives::Hash256, std::vector<FoundCoin>, primitives::Hash256Hasher>;

// One pass over the coin set: the P2BH outputs by their 32-byte program (the commitment they
// pay), each list in (height, txid, output index) order so the wallet lists them in chain order.
CoinsByProgram IndexP2BHCoins(const consensus::UTXOSet& coins) {
    CoinsByProgram by_program;
    primitives::Hash256 program;
    for (const auto& [outpoint, coin] : coins) {
        if (consensus::MatchP2BHScript(coin.script_pubkey, &program))
            by_program[program].push_back(FoundCoin{&outpoint, &coin});
    }
    for (auto& [unused, list] : by_program) {
        std::sort(list.begin(), list.end(), [](const FoundCoin& a, const FoundCoin& b) {
            return std::tie(a.coin->height, a.outpoint->txid, a.outpoint->index) <
                   std::tie(b.coin->height, b.outpoint->txid, b.outpoint->index);
        });
    }
    return by_program;
}

// `base` + `step`, stopping at the largest key index.
uint32_t AddClamped(uint32_t base, uint32_t step) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    return base > kMax - step ? kMax : base + step;
}

}  // namespace

RecoveryResult RecoverFromChain(HDWallet& wallet, const consensus::UTXOSet& coins,
                                const consensus::RevealedPubkeySet& revealed) {
    RecoveryResult result;
    const CoinsByProgram by_program = IndexP2BHCoins(coins);
    const auto policy = static_cast<crypto::SignatureAlgorithm>(wallet.default_policy);

    // The last index the walk looks at; it moves whenever a used key is found.
    uint32_t last = AddClamped(wallet.next_key_index, kAddressPoolGap - 1);
    for (uint32_t index = 0;; ++index) {
        const DerivedKey derived = wallet.DeriveKey(index);
        bool used = false;
        if (revealed.Contains(crypto::Sha3_256(derived.key->public_key))) {
            wallet.BurnKeyIndex(index);
            used = true;
        }
        if (const auto found = by_program.find(derived.destination.commitment); found != by_program.end()) {
            for (const FoundCoin& hit : found->second) {
                WalletUtxo record;
                record.txid = hit.outpoint->txid;
                record.vout = hit.outpoint->index;
                record.value = hit.coin->value;
                record.script_pubkey = hit.coin->script_pubkey;
                record.key_index = index;
                record.policy = policy;
                if (wallet.AddUtxo(record, hit.coin->is_coinbase)) ++result.outputs_added;
            }
            used = true;
        }
        if (used) {
            ++result.used_keys;
            result.highest_used = index;
            last = std::max(last, AddClamped(index, kAddressPoolGap));
        }
        if (index == last) break;
    }
    if (!result.highest_used) return result;

    // Every key up to the end of the walk gets its address entry, so none of them (used or
    // within the gap) is handed out again.
    const uint32_t end = AddClamped(*result.highest_used, kAddressPoolGap);
    while (wallet.next_key_index <= end) {
        wallet.addresses.push_back(wallet.BuildAddressEntry(wallet.next_key_index));
        wallet.IndexAddressEntry(wallet.addresses.size() - 1);
        if (wallet.next_key_index == std::numeric_limits<uint32_t>::max()) break;
        ++wallet.next_key_index;
    }
    wallet.TopUpAddressPool();
    if (!wallet.in_memory) result.saved = wallet.Save();
    return result;
}

}  // namespace brivane::wallet
