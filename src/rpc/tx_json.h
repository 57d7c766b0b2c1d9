#ifndef BRIVANE_RPC_TX_JSON_H
#define BRIVANE_RPC_TX_JSON_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/destination.h"
#include "primitives/transaction.h"

namespace brivane::wallet {
class HDWallet;
}  // namespace brivane::wallet

namespace brivane::rpc {

// The transaction as RPC replies show it: "is_coinbase", "lock_time", "txid", "version",
// "vin" (prevout, sequence, witness hex; the unlocking descriptor is not shown) and "vout"
// ("n", "script_pubkey", "value" as amount text, and "pq" for a P2BH script). A caller that
// passes a wallet holds the RPC server's wallet mutex for the whole call.
nlohmann::json TransactionToJson(const primitives::CTransaction& tx, const wallet::HDWallet* wallet);

// {"algo": "DIL" with a destination, else "unknown"; "program": hex of the 32 bytes}.
nlohmann::json WitnessProgramToJson(const std::optional<crypto::Destination>& destination,
                                    std::span<const uint8_t, 32> program);

// Hex of the transaction serialized with its witness data.
std::string EncodeTransactionHex(const primitives::CTransaction& tx);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_TX_JSON_H
