#ifndef BRIVANE_DAEMON_RPC_COOKIE_H
#define BRIVANE_DAEMON_RPC_COOKIE_H

#include <filesystem>
#include <string>
#include <string_view>

namespace brivane::daemon {

// The RPC cookie: generated credentials that the node writes to "rpc.cookie" in its data
// directory and the command-line client reads, as one line "<user>:<password>\n".
inline constexpr std::string_view kCookieUser = "brivocookie";
inline constexpr std::string_view kCookieFileName = "rpc.cookie";

// 48 lower-case hex digits from 24 secure random bytes (aborts when randomness is unavailable).
std::string GenerateCookiePassword();

// Writes the cookie line to `path`, creating missing parent directories. The file is readable
// and writable by the owner only from its first byte and replaces any earlier cookie in one
// step (a planted link or an older, wider-permission file is never written through). False
// with a reason when any part of the write fails, so the caller never runs with credentials
// the client cannot read.
bool WriteRpcCookie(const std::filesystem::path& path, std::string_view user, std::string_view password,
                    std::string* error);

// Clears *error and sets the permission bits to 0600; on failure "failed to set RPC cookie
// permissions" and false.
bool RestrictCookiePermissions(const std::filesystem::path& path, std::string* error);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_RPC_COOKIE_H
