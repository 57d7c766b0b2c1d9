/*
 * Turns a transaction into the JSON and hex text that RPC replies carry. TransactionToJson walks
 * inputs and outputs in order and hands each to a helper; an output whose script matches P2BH also
 * has its program looked up in the wallet and described by WitnessProgramToJson. No state is kept
 * between calls, and the wallet serves only that lookup, so a null wallet can change just the
 * "algo" text.
 */
#include "rpc/tx_json.h"

#include <vector>

#include "consensus/script.h"
#include "primitives/hash256.h"
#include "primitives/transaction_serialize.h"
#include "rpc/amount.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::rpc {
namespace {

// Exactly one input, spending the null outpoint; the transaction alone decides, not the chain.
bool HasCoinbaseShape(const primitives::CTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

nlohmann::json InputToJson(const primitives::CTxIn& in) {
    // Starting from array() makes an input without witness items show [], where a default json
    // value would show null.
    nlohmann::json witness = nlohmann::json::array();
    for (const std::vector<uint8_t>& item : in.witness) witness.push_back(util::HexEncode(item));
    nlohmann::json out = nlohmann::json::object();
    out["sequence"] = in.sequence;
    out["txid"] = util::HexEncode(in.prevout.txid.span());
    out["vout"] = in.prevout.index;
    out["witness"] = std::move(witness);
    return out;
}

// The wallet's own destination for a P2BH program; watch-only entries do not count as own.
std::optional<crypto::Destination> FindOwnDestination(const wallet::HDWallet* wallet,
                                                      const primitives::Hash256& program) {
    // Without a wallet the result is the same as for a program with no destination found, so
    // "algo" reads "unknown".
    if (wallet == nullptr) return std::nullopt;
    return wallet->FindDestinationByCommitment(program.data(), program.size());
}

nlohmann::json OutputToJson(const primitives::CTxOut& out, std::size_t n, const wallet::HDWallet* wallet) {
    nlohmann::json json = nlohmann::json::object();
    json["n"] = n;
    primitives::Hash256 program;
    // The match fills program, which is read only inside this branch; for other scripts the "pq"
    // key is absent, not null.
    if (consensus::MatchP2BHScript(out.script_pubkey, &program)) {
        json["pq"] = WitnessProgramToJson(FindOwnDestination(wallet, program), program.span());
    }
    json["script_pubkey"] = util::HexEncode(out.script_pubkey);
    json["value"] = FormatAmount(out.value);
    return json;
}

}  // namespace

nlohmann::json TransactionToJson(const primitives::CTransaction& tx, const wallet::HDWallet* wallet) {
    nlohmann::json vin = nlohmann::json::array();
    for (const primitives::CTxIn& in : tx.vin) vin.push_back(InputToJson(in));
    nlohmann::json vout = nlohmann::json::array();
    // The position becomes "n", counted from zero: two outputs get 0 and 1.
    for (std::size_t n = 0; n < tx.vout.size(); ++n) vout.push_back(OutputToJson(tx.vout[n], n, wallet));

    nlohmann::json json = nlohmann::json::object();
    json["is_coinbase"] = HasCoinbaseShape(tx);
    json["lock_time"] = tx.lock_time;
    json["txid"] = util::HexEncode(tx.GetTxid().span());
    json["version"] = tx.version;
    json["vin"] = std::move(vin);
    json["vout"] = std::move(vout);
    return json;
}

nlohmann::json WitnessProgramToJson(const std::optional<crypto::Destination>& destination,
                                    std::span<const uint8_t, 32> program) {
    nlohmann::json json = nlohmann::json::object();
    json["algo"] = destination.has_value() ? "DIL" : "unknown";
    json["program"] = util::HexEncode(program);
    return json;
}

std::string EncodeTransactionHex(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    // The hex has two characters per serialized byte, so 200 bytes give 400 characters.
    primitives::SerializeTransaction(tx, bytes, /*with_witness=*/true);
    return util::HexEncode(bytes);
}

}  // namespace brivane::rpc
