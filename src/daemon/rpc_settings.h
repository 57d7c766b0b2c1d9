#ifndef BRIVANE_DAEMON_RPC_SETTINGS_H
#define BRIVANE_DAEMON_RPC_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/options.h"
#include "rpc/http/http_server.h"

namespace brivane::daemon {

// Largest request body the node's HTTP server accepts, and the per-call time-out of a
// connection (the server bounds a whole request by a small multiple of it).
inline constexpr uint64_t kRpcMaxBodyBytes = 2'097'152;
inline constexpr int32_t kRpcIoTimeoutMs = 5'000;

// The HTTP server's settings from the options: bind address, port, the credentials settled by
// start-up (generated ones once the cookie was written), whether they are required, and the
// allow-list. The password is copied into the result; the caller wipes its own copies.
rpc::HttpServerConfig MakeHttpServerConfig(const Options& options, std::vector<std::string> allowed_clients);

// "--mempool-limit-mb" in bytes. A count of megabytes whose byte count does not fit 64 bits
// means "no practical limit" (the largest value), not the wrapped-around small number.
uint64_t MempoolLimitBytes(uint64_t megabytes);

// Overwrites every byte the text's buffer holds, not only its current length (a moved-from
// short text keeps its old bytes in the object itself), then empties it.
void WipeText(std::string& text) noexcept;

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_RPC_SETTINGS_H
