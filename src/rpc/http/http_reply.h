#ifndef BRIVANE_RPC_HTTP_HTTP_REPLY_H
#define BRIVANE_RPC_HTTP_HTTP_REPLY_H

// The bytes of every reply of the HTTP server and the fixed bodies of its transport failures.

#include <string>
#include <string_view>

namespace brivane::rpc {

inline constexpr std::string_view kParseErrorBody =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
inline constexpr std::string_view kUnsupportedMediaTypeBody =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"unsupported media type"}})";
inline constexpr std::string_view kUnauthorizedBody =
    R"({"jsonrpc":"2.0","error":{"code":-32651,"message":"unauthorized"}})";
inline constexpr std::string_view kRequestTooLargeBody =
    R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request too large"}})";
inline constexpr std::string_view kInvalidJsonBody =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})";

// Fixed body of a request that failed while being read with `status`: 401, 413 and 415 have
// their own; every other status gets the "parse error" body.
std::string_view FailureBody(int status);

// Status line, headers (with the Basic challenge only for 401), empty line and body.
std::string BuildHttpReply(int status, std::string_view body);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_HTTP_REPLY_H
