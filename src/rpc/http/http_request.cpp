/*
 * Picks single values out of a request's header block for the HTTP server. Each of the three
 * readers finds its line with FindHeaderLine, which returns a view into the caller's block, so
 * that block must outlive the lookup. The media type and the length are then judged or converted
 * in place, while the credentials are decoded into a new string that CheckAuthorization compares
 * through ConstantTimeEquals.
 */
#include "rpc/http/http_request.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "util/base64.h"
#include "util/secure_wipe.h"

namespace brivane::rpc {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The first line that begins with `name` or `lower_name` (each including its colon).
std::optional<std::string_view> FindHeaderLine(std::string_view block, std::string_view name,
                                               std::string_view lower_name) {
    while (true) {
        const std::size_t end = block.find(kLineEnd);
        // On the last line `end` is npos, so substr takes all that remains; that line is still
        // tested before the search gives up.
        const std::string_view line = block.substr(0, end);
        if (line.starts_with(name) || line.starts_with(lower_name)) return line;
        if (end == std::string_view::npos) return std::nullopt;
        block.remove_prefix(end + kLineEnd.size());
    }
}

// White space as the C library classifies it in the "C" locale.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: a negative char passed to std::tolower is undefined behaviour.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The text after the line's first colon.
std::string_view ValueAfterColon(std::string_view line) { return line.substr(line.find(':') + 1); }

}  // namespace

bool HasJsonContentType(std::string_view header_block) {
    const auto line = FindHeaderLine(header_block, "Content-Type:", "content-type:");
    if (!line) return false;
    std::string_view value = TrimLeft(ValueAfterColon(*line));
    // Cut first, then trimmed, so that "application/json ; charset=utf-8" also loses the space
    // before the semicolon. Without a semicolon, find gives npos and the whole value is kept.
    value = TrimRight(value.substr(0, value.find(';')));
    return EqualsIgnoringCase(value, "application/json");
}

int DeclaredContentLength(std::string_view header_block) {
    const auto line = FindHeaderLine(header_block, "Content-Length:", "content-length:");
    if (!line) return -1;
    try {
        // "12abc" gives 12 and "-5" gives -5; ReadRequest treats every value that is not positive
        // as no declared length.
        return std::stoi(std::string(TrimLeft(ValueAfterColon(*line))));
    } catch (const std::exception&) {
        // No digits (std::invalid_argument) or outside the int range (std::out_of_range).
        return -1;
    }
}

std::string ExtractBasicCredentials(std::string_view header_block) {
    const auto line = FindHeaderLine(header_block, "Authorization:", "authorization:");
    if (!line) return {};
    const std::size_t space = line->find(' ');
    if (space == std::string_view::npos) return {};
    // In "Authorization: Basic abc=" the first space follows the colon, so `rest` starts at
    // "Basic" and ends up as "abc".
    std::string_view rest = TrimLeft(line->substr(space + 1));
    constexpr std::string_view kScheme = "Basic ";
    if (!rest.starts_with(kScheme)) return {};
    rest.remove_prefix(kScheme.size());
    // The first "=" ends the data; whatever follows it, padding or not, is ignored.
    rest = rest.substr(0, rest.find('='));

    std::vector<uint8_t> decoded;
    // Set up before decoding, so the bytes are wiped on the failure return too; the string
    // returned is a separate copy.
    const util::ScopedWipe wipe_decoded(decoded);
    if (!util::Base64Decode(rest, &decoded)) return {};
    return std::string(decoded.begin(), decoded.end());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    const std::size_t length = a.size() > b.size() ? a.size() : b.size();
    // Unequal sizes count as a difference from the start, yet the loop still runs over the longer
    // length instead of returning early.
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < length; ++i) {
        // Zero stands in past the end of the shorter text. On bytes alone "a" would therefore
        // equal "a" plus a zero byte; the size check above tells them apart.
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        // OR only ever adds bits, so later equal bytes cannot hide an earlier mismatch.
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

}  // namespace brivane::rpc
