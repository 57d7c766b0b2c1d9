#ifndef BRIVANE_RPC_HTTP_HTTP_SERVER_H
#define BRIVANE_RPC_HTTP_HTTP_SERVER_H

// rpc/http: the JSON-RPC front end over HTTP -- the listening server and its connection
// threads, request parsing and replies, read and write deadlines, the JSON depth limit and the
// per-client rate limits. It knows nothing of the methods: each request body goes to one
// handler (RpcServer::Dispatch). Its own locks (lifecycle_mutex_, then client_mutex_, below;
// the rate limiter's leaf lock) guard only its own state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/socket.h"
#include "rpc/http/http_request.h"

namespace brivane::rpc {

// Settings of the JSON-RPC HTTP front end, filled by the daemon's start-up.
struct HttpServerConfig {
    // As net::Socket::Listen takes it: "" or "0.0.0.0" every IPv4 address, "::" every address.
    std::string bind_address;
    uint16_t port = 0;
    std::string rpc_user;
    std::string rpc_password;
    bool require_auth = true;
    // Numeric client addresses allowed to connect; empty means loopback only.
    std::vector<std::string> allowed_clients;
    // Largest accepted request body; 0 means 1,048,576.
    uint64_t max_body_bytes = 0;
    // Send and receive time-out of each connection; 0 or less means none.
    int32_t io_timeout_ms = 0;
};

// HTTP/1.1 front end for JSON-RPC: one listening socket and one thread that serves one
// connection at a time, reading exactly one POST request, handing its parsed JSON body to the
// handler and writing the handler's reply back with status 200 before closing the connection.
// Transport failures get fixed JSON-RPC error bodies with HTTP error statuses.
//
// Threads: Start, Stop and the destructor run on the owner's thread; the accept loop, every
// request step and the handler run on the server thread.
class HttpServer {
public:
    using Handler = std::function<nlohmann::json(const nlohmann::json&)>;

    HttpServer(HttpServerConfig&& config, Handler handler);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Listens and starts the server thread; nothing when running already. Throws
    // std::runtime_error "failed to bind RPC port" when the listener cannot be opened.
    void Start();
    // Stops accepting, ends the read of a request still arriving and joins the server thread;
    // a handler call in progress is waited for and its reply written (within the connection's
    // deadline). Nothing when not running.
    void Stop();
    // Start, then waits until the server thread has ended.
    void StartAndWait();

private:
    friend struct HttpServerTestAccess;

    void AcceptLoop();
    void HandleConnection(net::Socket& client);
    // Reads and checks one request; on failure `status` holds the HTTP status to answer with.
    bool ReadRequest(net::Socket& client, std::string& body, int& status);
    bool CheckAuthorization(const std::string& header_block, const std::string& client_address);
    bool IsClientAllowed(const std::string& client_address);
    // Writes the whole reply (bounded like the request's read) and closes the connection.
    void SendResponse(net::Socket& client, int status, const std::string& body);
    // Parses the body, calls the handler and sends its reply or the error reply.
    void Respond(net::Socket& client, const std::string& body);

    HttpServerConfig config_;
    Handler handler_;
    // True between a successful Start and Stop; changed only by compare-and-exchange.
    std::atomic<bool> running_{false};
    // Serialises Start and Stop, which may run on different threads while StartAndWait
    // blocks its caller. Taken before client_mutex_.
    std::mutex lifecycle_mutex_;
    // Opened by Start before the server thread exists; closed by Stop only after the join.
    net::Socket listener_;
    std::thread server_thread_;  // guarded by lifecycle_mutex_
    // Set by the server thread as it ends; StartAndWait waits on it.
    std::atomic<bool> thread_ended_{false};

    // The connection being served, so that Stop can end its blocked read or write. The server
    // thread registers a connection only while running_ is true (checked under the mutex) and
    // clears the pointer before the connection is destroyed. Taken before the socket's own
    // lock; never held while waiting on the network or calling the handler.
    std::mutex client_mutex_;
    net::Socket* current_client_ = nullptr;
    // Set (under client_mutex_) once the connection's request has been read: from then on Stop
    // leaves the connection alone, so that a handler ended by the shutdown (a wait) still gets
    // its reply out; that write stays bounded by the connection's deadline.
    bool replying_ = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_HTTP_SERVER_H
