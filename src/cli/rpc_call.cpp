/*
 * Carries out one JSON-RPC exchange with the node over a fresh connection. CallRpc connects first
 * and only then builds the request text, so the credential is chosen after any waiting is over,
 * and a cookie written meanwhile is still found. It sends the text, collects the reply body by its
 * Content-Length, closes the socket and parses. No step is retried except the connecting.
 */
#include "cli/rpc_call.h"

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/http_message.h"
#include "cli/rpc_credential.h"
#include "net/socket.h"
#include "util/secure_wipe.h"

namespace brivane::cli {
namespace {

constexpr std::size_t kReceiveChunk = 2048;
constexpr std::chrono::seconds kRetryPause{1};

// The deadline is looked at only after a failed attempt, so even a budget of 0 seconds gets one
// try. The steady clock keeps the budget independent of changes to the system time.
net::Socket ConnectToNode(const CliOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.rpc_wait_seconds);
    for (;;) {
        net::Socket socket;
        // While waiting for the node to come up, the per-attempt failure lines would only be noise.
        if (socket.Connect(options.rpc_host, options.rpc_port, options.rpc_wait)) {
            return socket;
        }
        if (!options.rpc_wait || std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("failed to connect to RPC server");
        }
        std::this_thread::sleep_for(kRetryPause);  // resumes after a signal for the time left
    }
}

std::string ReceiveBody(net::Socket& socket) {
    std::string buffer;
    std::optional<std::size_t> header_end;
    std::optional<int> content_length;
    std::array<char, kReceiveChunk> chunk{};
    for (;;) {
        const int64_t n = socket.Recv(chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        if (!header_end) {
            // The whole buffer is searched again after each chunk, since the end of the headers
            // may be split between two chunks.
            header_end = FindHeaderEnd(buffer);
            if (!header_end) {
                continue;
            }
            content_length = ParseContentLength(std::string_view(buffer).substr(0, *header_end));
            if (!content_length) {
                throw std::runtime_error("missing Content-Length");
            }
            // A negative length must leave the loop before the cast below makes it a huge unsigned
            // number; the check after the loop then throws.
            if (*content_length < 0) {
                break;
            }
        }
        // The header end is the offset where the body starts: with 120 and a length of 50, reading
        // stops once 170 bytes are there. Bytes beyond that are cut off by the final substr.
        if (buffer.size() - *header_end >= static_cast<std::size_t>(*content_length)) {
            break;
        }
    }
    if (!header_end || !content_length || *content_length < 0) {
        throw std::runtime_error("invalid RPC response");
    }
    // A body cut short by a closed connection is taken as received; the parser judges it.
    return buffer.substr(*header_end, static_cast<std::size_t>(*content_length));
}

}  // namespace

nlohmann::json MakeRpcRequest(const std::string& method, nlohmann::json params) {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = NextRequestId();
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = std::move(params);
    return request;
}

std::string BuildRpcHttpRequest(const CliOptions& options, const nlohmann::json& request) {
    std::string body = request.dump();
    // Set up before the credential is selected, so the body is wiped also when that selection
    // throws. The returned text still holds the body and any credential, and wiping it is up to
    // the caller.
    const util::ScopedWipe<std::string> wipe_body(body);
    std::optional<std::string> credential = SelectRpcCredential(options);
    std::string text = BuildHttpPost(options.rpc_host, options.rpc_port, body, credential);
    if (credential) {
        util::SecureWipe(*credential);
    }
    return text;
}

nlohmann::json CallRpc(const CliOptions& options, const nlohmann::json& request) {
    net::Socket socket = ConnectToNode(options);
    {
        // The request may carry a wallet passphrase and always carries the credential.
        std::string text = BuildRpcHttpRequest(options, request);
        // The enclosing block ends before the reply is awaited, so the request text does not stay
        // in memory during the wait.
        const util::ScopedWipe<std::string> wipe_text(text);
        if (!socket.SendAll(text.data(), text.size())) {
            throw std::runtime_error("failed to send request");
        }
    }
    const std::string body = ReceiveBody(socket);
    socket.Close();
    return nlohmann::json::parse(body);
}

}  // namespace brivane::cli
