#ifndef BRIVANE_RPC_RPC_ERROR_H
#define BRIVANE_RPC_RPC_ERROR_H

#include <stdexcept>
#include <string>

namespace brivane::rpc {

// JSON-RPC error codes the node answers with.
inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcUnauthorized = -32651;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcRequestTooLarge = -32000;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcInternalError = -32603;
inline constexpr int kRpcReadOnly = -32001;
inline constexpr int kRpcTemplateRateLimited = -32005;
inline constexpr int kRpcSubmitRateLimited = -32006;
inline constexpr int kRpcUnknownPaymentCode = -42001;
inline constexpr int kRpcWalletLocked = -42002;
inline constexpr int kRpcAddressPoolExhausted = -42003;

// Carries a JSON-RPC error code out of a handler; what() is the error's "message". The
// dispatcher turns it into the reply's error object, so it never reaches the HTTP layer.
class RpcError : public std::runtime_error {
public:
    RpcError(int error_code, const std::string& message);

    int code;
};

// Throws RpcError(code, message). Handlers that fail without a code of their own throw
// std::runtime_error instead, which the dispatcher reports as kRpcInternalError.
[[noreturn]] void ThrowRpcError(int code, const std::string& message);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_RPC_ERROR_H
