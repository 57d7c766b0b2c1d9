// The wallet as RPC shows it: balances, outputs, history, own and watched addresses, and the
// changes of those address lists; plus "getnewaddress". The wallet holds all state; these
// handlers check their parameters, take wallet_mutex, and format what the wallet holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "consensus/tx_validation.h"
#include "crypto/address.h"
#include "crypto/pq_context.h"
#include "node/chain_state.h"
#include "primitives/amount.h"
#include "rpc/amount.h"
#include "rpc/json_params.h"
#include "rpc/methods/wallet_json.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

constexpr int32_t kDefaultHistoryCount = 50;
constexpr int32_t kMaxHistoryCount = 500;
// Witness bytes beside the public key and the signature, for the size estimate of a spend.
constexpr std::size_t kWitnessOverheadBytes = 15;

// The wallet operation behind "removewatchonly" or "forgetaddresses" (each saves itself).
using AddressRemoval = bool (wallet::HDWallet::*)(const std::string&);

std::string AddressOfScript(const std::vector<uint8_t>& script) {
    primitives::Hash256 program;
    if (!consensus::MatchP2BHScript(script, &program)) return "";
    crypto::Destination destination;
    destination.commitment = program;
    return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
}

// A coinbase output is mature once the chain still holds it unspent as a coinbase coin and the
// tip is at least consensus::kCoinbaseMaturity blocks above its creation height; any other output is.
bool IsMature(const node::ChainState& chain, const wallet::WalletUtxo& utxo) {
    if (!utxo.coinbase) return true;
    uint32_t height = 0;
    bool is_coinbase = false;
    if (!chain.GetCoinInfo(primitives::COutPoint{utxo.txid, utxo.vout}, &height, &is_coinbase)) return false;
    return is_coinbase && chain.GetHeight() >= uint64_t{height} + consensus::kCoinbaseMaturity;
}

Json UtxoToJson(const node::ChainState& chain, const wallet::WalletUtxo& utxo, std::size_t witness_est_bytes) {
    Json out = Json::object();
    out["address"] = AddressOfScript(utxo.script_pubkey);
    out["algo"] = "DIL";
    out["amount"] = FormatAmount(utxo.value);
    out["amount_dovs"] = utxo.value;
    out["coinbase"] = utxo.coinbase;
    out["is_change"] = utxo.is_change;
    out["mature"] = IsMature(chain, utxo);
    out["spent"] = utxo.spent;
    out["txid"] = util::HexEncode(utxo.txid.span());
    out["vout"] = utxo.vout;
    out["watch_only"] = utxo.watch_only;
    out["witness_est_bytes"] = witness_est_bytes;
    return out;
}

Json HistoryToJson(const wallet::HistoryEntry& entry) {
    Json out = Json::object();
    out["amount"] = FormatAmount(entry.amount);
    out["coinbase"] = entry.coinbase;
    out["confirmations"] = entry.confirmations;
    out["fee"] = FormatAmount(entry.fee);
    out["incoming"] = entry.incoming;
    out["label"] = entry.label;
    out["timestamp"] = static_cast<uint64_t>(std::max<int64_t>(entry.timestamp, 0));
    out["txid"] = entry.txid;
    return out;
}

// "count" read as a 32-bit signed number (the library's conversions: a real truncated, a
// boolean 0 or 1), clamped to 1..500; 50 without one.
int32_t HistoryCount(const Json& params) {
    if (!params.is_object() || !params.contains("count")) return kDefaultHistoryCount;
    const Json& value = params["count"];
    // A real outside the integer range has no truncated value: clamp it as a real.
    if (value.is_number_float()) {
        const double real = value.get<double>();
        if (real >= kMaxHistoryCount) return kMaxHistoryCount;
        if (!(real >= 1.0)) return 1;
    }
    const auto count = static_cast<int32_t>(ParamSigned(value));
    return std::clamp(count, int32_t{1}, kMaxHistoryCount);
}

// The texts of "removewatchonly" and "forgetaddresses": the string elements of "addresses".
std::vector<std::string> AddressTexts(const Json& params) {
    if (!params.is_object() || !params.contains("addresses") || !params["addresses"].is_array()) {
        throw std::runtime_error("addresses array required");
    }
    std::vector<std::string> texts;
    for (const Json& element : params["addresses"]) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

Json AddressListObject(const std::string& address, const std::optional<crypto::Destination>& destination) {
    Json out = Json::object();
    out["address"] = address;
    if (destination) AddDestinationFields(*destination, out);
    return out;
}

}  // namespace

Json RpcServer::HandleGetWalletInfo() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    const primitives::Amount balance = held->GetBalance();
    const primitives::Amount watch_only = held->GetWatchOnlyBalance();
    primitives::Amount total = balance;
    // Each part is within the money limit; their sum is shown saturated like each part.
    if (!primitives::AddMoney(&total, watch_only)) total = primitives::kMaxMoney;
    Json result = Json::object();
    result["balance"] = FormatAmount(balance);
    result["locked"] = held->locked;
    result["pending"] = FormatAmount(0);
    result["total"] = FormatAmount(total);
    result["wallet_default_policy"] = "DIL";
    result["watch_only_balance"] = FormatAmount(watch_only);
    return result;
}

Json RpcServer::HandleListUtxos() {
    const std::size_t witness_est_bytes =
        crypto::DilithiumPublicKeySize() + crypto::DilithiumSignatureSize() + kWitnessOverheadBytes;
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    Json result = Json::array();
    // The chain state takes its own shared lock inside; it never calls back into the wallet.
    for (const wallet::WalletUtxo& utxo : held->utxos) result.push_back(UtxoToJson(chain, utxo, witness_est_bytes));
    return result;
}

Json RpcServer::HandleListTransactions(const Json& params) {
    const auto count = static_cast<std::size_t>(HistoryCount(params));
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const std::vector<wallet::HistoryEntry> history = RequireWallet()->ListTransactions();
    Json result = Json::array();
    const std::size_t first = history.size() > count ? history.size() - count : 0;
    for (std::size_t i = first; i < history.size(); ++i) result.push_back(HistoryToJson(history[i]));
    return result;
}

Json RpcServer::HandleListAddresses() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    Json result = Json::array();
    for (const std::string& address : held->ListAddresses()) {
        result.push_back(AddressListObject(address, held->FindDestinationByAddress(address)));
    }
    return result;
}

Json RpcServer::HandleListWatchOnly() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    const std::string& hrp = config::CurrentNetworkConfig().hrp;
    Json result = Json::array();
    for (const std::string& address : held->ListWatchOnly()) {
        crypto::Destination destination;
        if (crypto::DecodeAddress(address, hrp, &destination)) {
            result.push_back(AddressListObject(address, destination));
            continue;
        }
        Json out = Json::object();
        out["address"] = address;
        out["pq"] = WitnessProgramToJson(std::nullopt, primitives::Hash256().span());
        result.push_back(std::move(out));
    }
    return result;
}

Json RpcServer::HandleGetPqInfo() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    const std::vector<std::string> descriptors = held->ListDescriptors();
    Json result = Json::object();
    result["account_count"] = descriptors.size();
    result["addresses"] = held->ListAddresses();
    result["descriptors"] = descriptors;
    return result;
}

Json RpcServer::HandleImportAddress(const Json& params) {
    if (!params.is_object() || !params.contains("address") || !params["address"].is_string()) {
        throw std::runtime_error("address parameter required");
    }
    const std::string address = params["address"].get<std::string>();
    // Read before anything changes, so that a "rescan" of the wrong type imports nothing.
    const bool rescan = !params.contains("rescan") || params["rescan"].get<bool>();

    std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();
    const bool added = held->ImportWatchOnly(address);
    // Also when nothing was added: the caller asked for the chain to be read again.
    if (rescan) RescanWallet(0, /*use_start=*/true);

    Json result = Json::object();
    result["added"] = added;
    result["address"] = address;
    result["rescan"] = rescan;
    return result;
}

namespace {

// "removewatchonly" and "forgetaddresses": one result per string element, in order.
Json RemoveAddresses(wallet::HDWallet& held, const std::vector<std::string>& texts, AddressRemoval removal) {
    Json results = Json::array();
    for (const std::string& text : texts) {
        Json entry = Json::object();
        entry["address"] = text;
        entry["removed"] = (held.*removal)(text);
        results.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["results"] = std::move(results);
    return result;
}

}  // namespace

Json RpcServer::HandleRemoveWatchOnly(const Json& params) {
    const std::vector<std::string> texts = AddressTexts(params);
    std::lock_guard<std::mutex> lock(wallet_mutex);
    return RemoveAddresses(*RequireWallet(), texts, &wallet::HDWallet::RemoveWatchOnly);
}

Json RpcServer::HandleForgetAddresses(const Json& params) {
    const std::vector<std::string> texts = AddressTexts(params);
    std::lock_guard<std::mutex> lock(wallet_mutex);
    return RemoveAddresses(*RequireWallet(), texts, &wallet::HDWallet::ForgetAddress);
}

Json RpcServer::HandleGetNewAddress(const Json& params) {
    if (params.is_object() && (params.contains("policy") || params.contains("hybrid_policy"))) {
        throw std::runtime_error("address policy selection has been removed; Dilithium3 is mandatory");
    }
    std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();
    const std::string address = held->GetNewAddress();
    if (address.empty()) {
        throw std::runtime_error(held->last_error.empty() ? "failed to allocate address" : held->last_error);
    }
    return AddressListObject(address, held->FindDestinationByAddress(address));
}

}  // namespace brivane::rpc
