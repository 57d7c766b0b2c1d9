// "getpaymentcode" and "validatepaymentcode": the wallet's reusable payment code, and the
// decoding of any payment code text of the selected network.
#include <mutex>
#include <string>

#include "config/current_network.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"

namespace brivane::rpc {
namespace {

// params."payment_code", else params."code"; -32602 "missing payment_code" without either.
std::string PaymentCodeParam(const nlohmann::json& params) {
    if (params.is_object()) {
        // A "payment_code" that is present wins even when it is not a string: get then throws
        // nlohmann's type error and "code" is not tried.
        if (params.contains("payment_code")) return params.at("payment_code").get<std::string>();
        if (params.contains("code")) return params.at("code").get<std::string>();
    }
    ThrowRpcError(kRpcInvalidParams, "missing payment_code");
}

}  // namespace

nlohmann::json RpcServer::HandleGetPaymentCode() {
    // Taken before RequireWallet, which expects it held, and kept to the return because the
    // pointer may be used only under it.
    const std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    nlohmann::json result = nlohmann::json::object();
    result["encoding"] = "base32";
    result["format"] = "PAYCODE_V1";
    result["payment_code"] = held->GetPaymentCode();
    return result;
}

nlohmann::json RpcServer::HandleValidatePaymentCode(const nlohmann::json& params) {
    const std::string text = PaymentCodeParam(params);
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    wallet::PaymentCode code;
    std::string error;
    // Decoding is given the selected network's prefix; the decoder's own error text is preferred,
    // with a general one when it left none.
    if (!wallet::DecodePaymentCode(text, network.hrp, &code, &error)) {
        ThrowRpcError(kRpcInvalidParams, error.empty() ? "invalid payment code" : error);
    }
    // The network id inside the code must match as well, so the right prefix alone is not enough.
    if (code.network_id != network.magic) ThrowRpcError(kRpcInvalidParams, "payment code network mismatch");
    nlohmann::json result = nlohmann::json::object();
    result["kdf_id"] = static_cast<uint64_t>(code.kdf_id);
    result["network_id_le"] = static_cast<uint64_t>(code.network_id);
    result["scan_pubkey"] = util::HexEncode(code.scan_pubkey);
    result["spend_root_commitment"] = util::HexEncode(code.spend_root_commitment);
    // The reply never says false: a code that fails a check above is answered with a -32602 error
    // instead.
    result["valid"] = true;
    return result;
}

}  // namespace brivane::rpc
