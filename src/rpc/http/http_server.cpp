#include "rpc/http/http_server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/http/http_deadline_io.h"
#include "rpc/http/http_json_depth.h"
#include "rpc/http/http_reply.h"
#include "rpc/rpc_error.h"
#include "util/json_wipe.h"
#include "util/secure_wipe.h"

namespace brivane::rpc {
namespace {

constexpr uint64_t kDefaultMaxBodyBytes = 1'048'576;
constexpr int kListenBacklog = 8;
constexpr int kAcceptWaitMs = 200;
constexpr std::size_t kReadChunkBytes = 2'048;
// A header buffer larger than this before a read means the header block is too large.
constexpr std::size_t kMaxHeaderBufferBytes = 65'535;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The reply to an exception that left the handler or the JSON steps without being one of the
// JSON library's own: a JSON-RPC internal error without an id, status 200. An exception text
// that is not valid UTF-8 cannot be serialized; that is a failure of the JSON library while
// the reply is built, answered as such.
std::pair<int, std::string> InternalErrorReply(const std::string& message) {
    try {
        const nlohmann::json reply = {{"jsonrpc", "2.0"}, {"error", {{"code", kRpcInternalError}, {"message", message}}}};
        return {200, reply.dump()};
    } catch (const nlohmann::json::exception&) {
        return {400, std::string(kInvalidJsonBody)};
    }
}

}  // namespace

HttpServer::HttpServer(HttpServerConfig&& config, Handler handler)
    : config_(std::move(config)), handler_(std::move(handler)) {
    if (config_.max_body_bytes == 0) config_.max_body_bytes = kDefaultMaxBodyBytes;
}

HttpServer::~HttpServer() {
    Stop();
    // The configured password lives as long as the server; nothing may find it afterwards.
    util::SecureWipe(config_.rpc_password);
}

void HttpServer::Start() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    bool stopped = false;
    if (!running_.compare_exchange_strong(stopped, true)) return;
    if (!listener_.Listen(config_.bind_address, config_.port, kListenBacklog)) {
        running_ = false;
        throw std::runtime_error("failed to bind RPC port");
    }
    thread_ended_ = false;
    try {
        server_thread_ = std::thread(&HttpServer::AcceptLoop, this);
    } catch (...) {
        listener_.Close();
        running_ = false;
        throw;
    }
}

void HttpServer::Stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    bool was_running = true;
    if (!running_.compare_exchange_strong(was_running, false)) return;
    {
        // Ends a read or write blocked on a client (a trickling one included) at once.
        std::lock_guard lock(client_mutex_);
        if (current_client_ != nullptr && !replying_) current_client_->Shutdown();
    }
    if (server_thread_.joinable()) server_thread_.join();
    // Only now: the server thread may wait on the listener until it has been joined.
    listener_.Close();
}

void HttpServer::StartAndWait() {
    Start();
    thread_ended_.wait(false);
}

void HttpServer::AcceptLoop() {
    while (running_) {
        net::Socket client = listener_.Accept(kAcceptWaitMs);
        if (!client.IsValid()) continue;
        {
            std::lock_guard lock(client_mutex_);
            // Stop has begun: it will not shut this connection down, so it is not served.
            if (!running_) break;
            current_client_ = &client;
        }
        if (config_.io_timeout_ms > 0) client.SetTimeouts(config_.io_timeout_ms);
        try {
            HandleConnection(client);
        } catch (const std::exception&) {
            // One request's failure (memory exhausted, say) ends only its own connection.
        }
        std::lock_guard lock(client_mutex_);
        current_client_ = nullptr;
        replying_ = false;
    }
    thread_ended_ = true;
    thread_ended_.notify_all();
}

void HttpServer::HandleConnection(net::Socket& client) {
    // Checked before anything is read, so a client that may not use the server cannot hold
    // the one server thread by sending slowly; ReadRequest checks it again in its place.
    if (!IsClientAllowed(client.GetPeerAddress())) {
        SendResponse(client, 401, std::string(kUnauthorizedBody));
        return;
    }
    // The body can carry wallet passphrases and recovery phrases.
    std::string body;
    const util::ScopedWipe wipe_body(body);
    int status = 200;
    if (!ReadRequest(client, body, status)) {
        SendResponse(client, status, std::string(FailureBody(status)));
        return;
    }
    {
        std::lock_guard lock(client_mutex_);
        replying_ = true;
    }
    Respond(client, body);
}

void HttpServer::Respond(net::Socket& client, const std::string& body) {
    int status = 200;
    std::string reply;
    try {
        // Refused before the parser builds a value that later steps would recurse through.
        if (!JsonNestingWithin(body, kMaxJsonNesting)) {
            SendResponse(client, 400, std::string(kInvalidJsonBody));
            return;
        }
        nlohmann::json request = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/true,
                                                       /*ignore_comments=*/false);
        const util::ScopedJsonWipe wipe_request(request);
        reply = handler_(request).dump();
    } catch (const nlohmann::json::exception&) {
        status = 400;
        reply = kInvalidJsonBody;
    } catch (const std::exception& error) {
        std::tie(status, reply) = InternalErrorReply(error.what());
    } catch (...) {
        // Not a standard exception: still an answer, never the end of the server thread.
        std::tie(status, reply) = InternalErrorReply("unknown error");
    }
    SendResponse(client, status, reply);
}

bool HttpServer::ReadRequest(net::Socket& client, std::string& body, int& status) {
    status = 200;
    const std::string client_address = client.GetPeerAddress();
    HttpDeadlineIo io(client, config_.io_timeout_ms);

    // The buffer holds the Authorization line; it is wiped however this function ends.
    // Room for the largest header block up front: a buffer that grew by reallocation would
    // leave earlier, unwiped copies behind in freed memory.
    std::string buffer;
    buffer.reserve(kMaxHeaderBufferBytes + kReadChunkBytes + 1);
    const util::ScopedWipe wipe_buffer(buffer);
    std::array<char, kReadChunkBytes> chunk{};
    const util::ScopedWipe wipe_chunk(chunk);
    std::size_t header_end = 0;
    while (true) {
        // Where a header end could start that the previous search has not seen.
        const std::size_t search_from = buffer.size() < kHeaderEnd.size() ? 0 : buffer.size() - kHeaderEnd.size() + 1;
        if (buffer.size() > kMaxHeaderBufferBytes) {
            status = 413;
            return false;
        }
        const int64_t received = io.Recv(chunk.data(), chunk.size());
        if (received <= 0) {
            status = 400;
            return false;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(received));
        header_end = buffer.find(kHeaderEnd, search_from);
        if (header_end != std::string::npos) break;
    }

    std::string header_block = buffer.substr(0, header_end);
    const util::ScopedWipe wipe_header_block(header_block);
    const std::size_t request_line_end = header_block.find("\r\n");
    if (request_line_end == std::string::npos) {
        status = 400;
        return false;
    }
    if (!std::string_view(header_block).substr(0, request_line_end).starts_with("POST")) {
        status = 405;
        return false;
    }
    if (!HasJsonContentType(header_block)) {
        status = 415;
        return false;
    }
    const int length_value = DeclaredContentLength(header_block);
    const uint64_t declared_length = length_value > 0 ? static_cast<uint64_t>(length_value) : 0;
    if (!CheckAuthorization(header_block, client_address)) {
        status = 401;
        return false;
    }
    if (declared_length > config_.max_body_bytes) {
        status = 413;
        return false;
    }

    // Sized once for the same reason as the header buffer; an undeclared length gets only
    // what arrived with the headers.
    body.reserve(std::max<std::size_t>(static_cast<std::size_t>(declared_length), buffer.size() - header_end) +
                 kReadChunkBytes);
    body.assign(buffer, header_end + kHeaderEnd.size());
    while (body.size() < declared_length) {
        const int64_t received = io.Recv(chunk.data(), chunk.size());
        if (received <= 0) {
            status = 400;
            return false;
        }
        body.append(chunk.data(), static_cast<std::size_t>(received));
        if (body.size() > config_.max_body_bytes) {
            status = 413;
            return false;
        }
    }
    // Bytes past the declared body are discarded; without a positive declared length the
    // body is exactly what arrived with the header block.
    if (length_value > 0 && body.size() > declared_length) body.resize(declared_length);
    return true;
}

bool HttpServer::CheckAuthorization(const std::string& header_block, const std::string& client_address) {
    if (!IsClientAllowed(client_address)) return false;
    if (!config_.require_auth) return true;
    if (config_.rpc_user.empty() || config_.rpc_password.empty()) return false;
    std::string credentials = ExtractBasicCredentials(header_block);
    const util::ScopedWipe wipe_credentials(credentials);
    if (credentials.empty()) return false;
    std::string expected = config_.rpc_user + ":" + config_.rpc_password;
    const util::ScopedWipe wipe_expected(expected);
    return ConstantTimeEquals(credentials, expected);
}

bool HttpServer::IsClientAllowed(const std::string& client_address) {
    if (client_address.empty()) return false;
    if (config_.allowed_clients.empty()) return client_address == "::1" || client_address.starts_with("127.");
    return std::find(config_.allowed_clients.begin(), config_.allowed_clients.end(), client_address) !=
           config_.allowed_clients.end();
}

void HttpServer::SendResponse(net::Socket& client, int status, const std::string& body) {
    // Built before the write deadline starts: the deadline bounds how long the client may take
    // to read, and building a large reply is the server's own time, which on a busy machine can
    // exceed the whole deadline before a byte is sent.
    const std::string reply = BuildHttpReply(status, body);
    HttpDeadlineIo io(client, config_.io_timeout_ms);
    // A client that has gone away or stopped reading only loses its own reply.
    (void)io.SendAll(reply);
    client.Close();
}

}  // namespace brivane::rpc
