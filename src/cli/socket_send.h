#ifndef BRIVANE_CLI_SOCKET_SEND_H
#define BRIVANE_CLI_SOCKET_SEND_H

#include <string_view>

#include "net/socket.h"

namespace brivane::cli {

// Writes all of `text`. One send normally takes a whole request on a blocking socket, but a
// large one may be taken in parts, and a truncated request must never go out as if it were
// complete. False when a send fails or writes nothing.
[[nodiscard]] bool SendWhole(net::Socket& socket, std::string_view text);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_SOCKET_SEND_H
