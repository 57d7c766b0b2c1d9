/*
 * Assembles a complete HTTP reply as one string and picks the fixed JSON body for a failure status
 * from a small table, with a fallback for statuses such as 400 and 405.
 */
#include "rpc/http/http_reply.h"

#include <array>
#include <utility>

namespace brivane::rpc {
namespace {

constexpr std::array<std::pair<int, std::string_view>, 3> kFailureBodies{{
    {401, kUnauthorizedBody},
    {413, kRequestTooLargeBody},
    {415, kUnsupportedMediaTypeBody},
}};

}  // namespace

std::string_view FailureBody(int status) {
    for (const auto& [code, body] : kFailureBodies) {
        if (code == status) return body;
    }
    return kParseErrorBody;
}

std::string BuildHttpReply(int status, std::string_view body) {
    // Every status but 200 shares one reason word: 413 gives "HTTP/1.1 413 Error".
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    reply += "Content-Type: application/json\r\n";
    if (status == 401) reply += "WWW-Authenticate: Basic realm=\"brivane\"\r\n";
    // Counts bytes, not characters, as HTTP requires.
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += body;
    return reply;
}

}  // namespace brivane::rpc
