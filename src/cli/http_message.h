#ifndef BRIVANE_CLI_HTTP_MESSAGE_H
#define BRIVANE_CLI_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivane::cli {

// "cli-" and the next value of the process-wide request counter: "cli-1" first.
std::string NextRequestId();

// The complete HTTP/1.1 POST of `body` to "/" on host:port. The Authorization line is written
// only for a present, non-empty credential (the base64 text of "user:password").
std::string BuildHttpPost(std::string_view host, uint16_t port, std::string_view body,
                          const std::optional<std::string>& credential);

// Offset just past the first CR LF CR LF; nothing when there is none.
std::optional<std::size_t> FindHeaderEnd(std::string_view bytes);

// The value of the first "Content-Length" (or "content-length") header line, read as a signed
// 32-bit number (leading blanks skipped, sign allowed, trailing text ignored); nothing when
// there is no such line or its value is no number in range.
std::optional<int> ParseContentLength(std::string_view headers);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_HTTP_MESSAGE_H
