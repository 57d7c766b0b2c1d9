/*
 * Creates the RPC password, writes the cookie line and narrows the file's mode. The password has
 * to exist before WriteRpcCookie, which hands the atomic writer a callback that emits the line.
 * RestrictCookiePermissions changes a file that is already in place.
 */
#include "daemon/rpc_cookie.h"

#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/secure_wipe.h"

namespace brivane::daemon {
namespace {

// HexEncode turns each byte into two digits, so 24 bytes give the 48 characters of the password.
constexpr std::size_t kCookiePasswordBytes = 24;

}  // namespace

std::string GenerateCookiePassword() {
    std::vector<uint8_t> bytes = util::RandomBytes(kCookiePasswordBytes);
    std::string password = util::HexEncode(bytes);
    // The raw bytes are the password in another form, so they are wiped before the buffer is
    // freed. The returned string is left for the caller to wipe.
    util::SecureWipe(bytes);
    return password;
}

bool WriteRpcCookie(const std::filesystem::path& path, std::string_view user, std::string_view password,
                    std::string* error) {
    const auto writer = [&](std::ofstream& out) {
        out.write(user.data(), static_cast<std::streamsize>(user.size()));
        out.put(':');
        out.write(password.data(), static_cast<std::streamsize>(password.size()));
        out.put('\n');
        // A failed write leaves the stream in its failed state, so this one test covers all four
        // writes above.
        return static_cast<bool>(out);
    };
    return util::AtomicWriteFile(path, writer, error, util::FilePermissions::kOwnerOnly);
}

bool RestrictCookiePermissions(const std::filesystem::path& path, std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
    std::error_code ec;
    // With replace, bits not listed are dropped: a file at 0644 ends at 0600. The error_code
    // overload reports failure through ec instead of throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
        if (error != nullptr) {
            *error = "failed to set RPC cookie permissions";
        }
        return false;
    }
    return true;
}

}  // namespace brivane::daemon
