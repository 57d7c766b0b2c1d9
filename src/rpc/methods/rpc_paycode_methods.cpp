// "getpaymentcode", "validatepaymentcode" and "resolvepaymentcode": the wallet's reusable payment
// code, the decoding of any payment code text of the selected network, and the resolver side of
// a payment to this wallet's code (a freshly reserved address with an expiry height).
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/current_network.h"
#include "node/chain_state.h"
#include "rpc/json_params.h"
#include "rpc/methods/wallet_json.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/random.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"
#include "wallet/wallet_records.h"

namespace brivane::rpc {
namespace {

// params."payment_code", else params."code"; -32602 "missing payment_code" without either.
std::string PaymentCodeParam(const nlohmann::json& params) {
    if (params.is_object()) {
        if (params.contains("payment_code")) return params.at("payment_code").get<std::string>();
        if (params.contains("code")) return params.at("code").get<std::string>();
    }
    ThrowRpcError(kRpcInvalidParams, "missing payment_code");
}

// Decodes `text` for the selected network; -32602 with the decoder's text (or `fallback`), or
// "payment code network mismatch" for a code whose payload names another network.
wallet::PaymentCode DecodeForThisNetwork(const std::string& text, const char* fallback) {
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    wallet::PaymentCode code;
    std::string error;
    if (!wallet::DecodePaymentCode(text, network.hrp, &code, &error)) {
        ThrowRpcError(kRpcInvalidParams, error.empty() ? fallback : error);
    }
    if (code.network_id != network.magic) ThrowRpcError(kRpcInvalidParams, "payment code network mismatch");
    return code;
}

// A reservation lives this many blocks unless the payer asks for fewer.
constexpr uint64_t kMaxExpiryDeltaBlocks = 12;
constexpr uint64_t kHeightCap = std::numeric_limits<uint32_t>::max();
constexpr char kResolverNote[] =
    "Unauthenticated resolution. Use only trusted local transport or an authenticated secure channel.";

using Challenge = std::array<uint8_t, wallet::kReservationChallengeBytes>;

// The payer's challenge: a string without white space (the base64 decoder would skip it, so
// two texts could name the same bytes) that decodes to exactly 16 bytes.
Challenge ParseChallenge(const nlohmann::json& value) {
    constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
    std::vector<uint8_t> bytes;
    if (!value.is_string() || value.get_ref<const std::string&>().find_first_of(kWhiteSpace) != std::string::npos ||
        !util::Base64Decode(value.get_ref<const std::string&>(), &bytes) || bytes.size() != Challenge{}.size()) {
        ThrowRpcError(kRpcInvalidParams, "invalid challenge length");
    }
    Challenge challenge{};
    std::copy(bytes.begin(), bytes.end(), challenge.begin());
    return challenge;
}

// The payer may shorten the reservation's life, never lengthen it: 1 to 12 is used as asked, 0
// and anything larger (a negative integer wraps to a huge one) become 12.
uint64_t ExpiryDelta(const nlohmann::json& params) {
    if (!params.contains("requested_expiry_delta_blocks")) return kMaxExpiryDeltaBlocks;
    const nlohmann::json& value = params["requested_expiry_delta_blocks"];
    if (!value.is_number_integer()) ThrowRpcError(kRpcInvalidParams, "invalid requested_expiry_delta_blocks");
    const uint64_t delta = ParamUnsigned(value);
    return delta >= 1 && delta <= kMaxExpiryDeltaBlocks ? delta : kMaxExpiryDeltaBlocks;
}

}  // namespace

nlohmann::json RpcServer::HandleGetPaymentCode() {
    const std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    nlohmann::json result = nlohmann::json::object();
    result["encoding"] = "base32";
    result["format"] = "PAYCODE_V1";
    result["payment_code"] = held->GetPaymentCode();
    return result;
}

nlohmann::json RpcServer::HandleValidatePaymentCode(const nlohmann::json& params) {
    const wallet::PaymentCode code = DecodeForThisNetwork(PaymentCodeParam(params), "invalid payment code");
    nlohmann::json result = nlohmann::json::object();
    result["kdf_id"] = static_cast<uint64_t>(code.kdf_id);
    result["network_id_le"] = static_cast<uint64_t>(code.network_id);
    result["scan_pubkey"] = util::HexEncode(code.scan_pubkey);
    result["spend_root_commitment"] = util::HexEncode(code.spend_root_commitment);
    result["valid"] = true;
    return result;
}

// Every parameter is checked before the wallet is touched, so a refused request changes nothing.
// The challenge is never compared with anything here: it is stored and echoed so that the payer
// can tie the answer to its request.
nlohmann::json RpcServer::HandleResolvePaymentCode(const nlohmann::json& params) {
    const std::string text = PaymentCodeParam(params);
    (void)DecodeForThisNetwork(text, "invalid payment code encoding");

    std::optional<Challenge> caller_challenge;
    if (params.contains("challenge_b64")) caller_challenge = ParseChallenge(params["challenge_b64"]);
    const uint64_t delta = ExpiryDelta(params);
    const uint64_t issued_height = std::min(chain.GetHeight(), kHeightCap);
    const uint64_t expiry_height = std::min(issued_height + delta, kHeightCap);

    wallet::PaymentCodeReservation request;
    request.issued_height = static_cast<uint32_t>(issued_height);
    request.expiry_height = static_cast<uint32_t>(expiry_height);
    std::string challenge_text;
    if (caller_challenge) {
        request.challenge = *caller_challenge;
        challenge_text = params["challenge_b64"].get<std::string>();
    } else {
        std::string error;
        if (!util::GetRandomBytes(request.challenge.data(), request.challenge.size(), &error)) {
            ThrowRpcError(kRpcInternalError, error.empty() ? "secure randomness unavailable" : error);
        }
        challenge_text = util::Base64Encode(request.challenge);
    }

    const std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();
    if (held->locked) ThrowRpcError(kRpcWalletLocked, "wallet locked");
    const std::string own_code = held->GetPaymentCode();
    if (text != own_code) ThrowRpcError(kRpcUnknownPaymentCode, "unknown payment code");

    std::string address;
    std::string error;
    if (!held->ReservePaymentCodeAddress(request, &address, &error) || address.empty()) {
        if (error.empty()) error = held->last_error.empty() ? "address pool exhausted" : held->last_error;
        ThrowRpcError(kRpcAddressPoolExhausted, error);
    }

    nlohmann::json result = nlohmann::json::object();
    result["address"] = address;
    result["challenge_b64"] = challenge_text;
    result["expiry_height"] = expiry_height;
    result["issued_height"] = issued_height;
    result["payment_code"] = own_code;
    result["resolver"] = {{"mode", "http-insecure"}, {"notes", kResolverNote}};
    result["wallet_persistence"] = held->path.empty() ? "ephemeral" : "persistent";
    if (const std::optional<crypto::Destination> destination = held->FindDestinationByAddress(address)) {
        AddDestinationFields(*destination, result);
    }
    return result;
}

}  // namespace brivane::rpc
