/*
 * Builds the HTTP request text the client sends and picks out the two facts it needs from a reply:
 * where the headers end and how long the body is. The functions work on plain bytes and do no
 * input or output; only the request counter keeps state between calls.
 */
#include "cli/http_message.h"

#include <stdexcept>

namespace brivane::cli {
namespace {

// Counts the requests of this run; the ids are what ties a reply to its request in logs.
int64_t g_request_counter = 0;

constexpr std::string_view kCrLf = "\r\n";

// Turns the two failures of stoi into an empty result, so callers can treat "abc" and 99999999999
// alike.
std::optional<int> ParseSigned32(std::string_view text) {
    try {
        return std::stoi(std::string(text));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

}  // namespace

std::string NextRequestId() { return "cli-" + std::to_string(++g_request_counter); }

std::string BuildHttpPost(std::string_view host, uint16_t port, std::string_view body,
                          const std::optional<std::string>& credential) {
    std::string request;
    // Room for the headers beside the body; a longer host or credential merely makes the string
    // grow.
    request.reserve(body.size() + 256);
    request.append("POST / HTTP/1.1\r\n");
    request.append("Host: ").append(host).append(":").append(std::to_string(port)).append(kCrLf);
    if (credential && !credential->empty()) {
        request.append("Authorization: Basic ").append(*credential).append(kCrLf);
    }
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(std::to_string(body.size())).append(kCrLf);
    // The second CR LF is the blank line that ends the headers, so the body must follow directly.
    request.append("Connection: close\r\n\r\n");
    request.append(body);
    return request;
}

std::optional<std::size_t> FindHeaderEnd(std::string_view bytes) {
    const std::size_t at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Steps over the four delimiter bytes: found at 100, the body starts at 104.
    return at + 4;
}

std::optional<int> ParseContentLength(std::string_view headers) {
    while (!headers.empty()) {
        const std::size_t end = headers.find(kCrLf);
        const std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + kCrLf.size());
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // The status line usually has no colon and is skipped here.
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        if (name == "Content-Length" || name == "content-length") {
            // The first such line decides, whether or not its value is usable.
            return ParseSigned32(line.substr(colon + 1));
        }
    }
    return std::nullopt;
}

}  // namespace brivane::cli
