/*
 * Stores the message in the std::runtime_error base, so what() returns it beside the code.
 */
#include "rpc/rpc_error.h"

namespace brivane::rpc {

RpcError::RpcError(int error_code, const std::string& message) : std::runtime_error(message), code(error_code) {}

void ThrowRpcError(int code, const std::string& message) { throw RpcError(code, message); }

}  // namespace brivane::rpc
