/*
 * Sends the remaining tail until none is left; empty text succeeds without a send.
 */
#include "cli/socket_send.h"

#include <cstddef>
#include <cstdint>

namespace brivane::cli {

bool SendWhole(net::Socket& socket, std::string_view text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int64_t n = socket.Send(text.data() + sent, text.size() - sent);
        if (n <= 0) {
            return false;
        }
        // n is positive here, so the cast keeps its value.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace brivane::cli
