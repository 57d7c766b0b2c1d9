#include "daemon/rpc_settings.h"

#include <limits>
#include <utility>

#include "util/secure_wipe.h"

namespace brivane::daemon {

rpc::HttpServerConfig MakeHttpServerConfig(const Options& options, std::vector<std::string> allowed_clients) {
    rpc::HttpServerConfig config;
    config.bind_address = options.rpc_bind;
    config.port = options.rpc_port;
    config.rpc_user = options.rpc_user;
    config.rpc_password = options.rpc_pass;
    config.require_auth = options.rpc_require_auth;
    config.allowed_clients = std::move(allowed_clients);
    config.max_body_bytes = kRpcMaxBodyBytes;
    config.io_timeout_ms = kRpcIoTimeoutMs;
    return config;
}

uint64_t MempoolLimitBytes(uint64_t megabytes) {
    constexpr unsigned kShift = 20;
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    return megabytes > (kLargest >> kShift) ? kLargest : megabytes << kShift;
}

void WipeText(std::string& text) noexcept {
    // resize() writes within the object's own storage, so the whole buffer becomes visible
    // bytes that SecureWipe then overwrites in a way the optimiser keeps.
    text.resize(text.capacity());
    util::SecureWipe(text);
}

}  // namespace brivane::daemon
