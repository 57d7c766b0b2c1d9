/*
 * Picks the credential for a request to the node and returns it base64-encoded. Typed user and
 * password take precedence, and the cookie file is consulted only when both are empty. The plain
 * text is wiped here, while the encoded result passes to the caller, who has to wipe it.
 */
#include "cli/rpc_credential.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <system_error>

#include "net/loopback_host.h"
#include "util/base64.h"
#include "util/secure_wipe.h"

namespace brivane::cli {
namespace {

constexpr const char* kCookieFileName = "rpc.cookie";

std::string EncodeSecret(const std::string& text) {
    return util::Base64Encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> CookieCredential(const std::string& data_dir) {
    const std::filesystem::path path = std::filesystem::path(data_dir) / kCookieFileName;
    std::error_code ec;
    // Separates a missing cookie, which gives no credential, from one that is there but cannot be
    // opened, which throws. A failed probe counts as missing.
    const bool exists = std::filesystem::exists(path, ec) && !ec;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (exists) {
            throw std::runtime_error("unable to read RPC auth cookie at " + path.string() +
                                     " (run brivo-cli as the brivane user or pass --rpc-user/--rpc-pass)");
        }
        return std::nullopt;
    }
    std::string line;
    // Reserved before reading so that a line within this size does not reallocate and leave pieces
    // of the secret in freed memory.
    line.reserve(256);
    std::getline(file, line);
    const util::ScopedWipe<std::string> wipe_line(line);
    // A cookie file with CRLF line ends leaves a '\r' after getline, which would otherwise be
    // encoded as part of the secret.
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
    if (line.empty()) {
        return std::nullopt;
    }
    return EncodeSecret(line);
}

}  // namespace

std::optional<std::string> SelectRpcCredential(const CliOptions& options) {
    if (!options.rpc_user.empty() || !options.rpc_pass.empty()) {
        if (options.rpc_user.empty() || options.rpc_pass.empty()) {
            throw std::runtime_error("--rpc-user and --rpc-pass must be set together");
        }
        std::string pair = options.rpc_user + ":" + options.rpc_pass;
        const util::ScopedWipe<std::string> wipe_pair(pair);
        return EncodeSecret(pair);
    }
    if (options.data_dir.empty() || !net::IsLoopbackHost(options.rpc_host)) {
        return std::nullopt;
    }
    return CookieCredential(options.data_dir);
}

}  // namespace brivane::cli
