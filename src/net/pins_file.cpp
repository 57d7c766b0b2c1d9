/*
 * Reads a pin text file into lines and provides the whitespace rules for parsing them. Lines are
 * returned raw, comments and carriage returns included; callers skip and trim them with the
 * helpers here.
 */
#include "net/pins_file.h"

#include <fstream>
#include <system_error>

namespace brivane::net::detail {

bool IsPinWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimPinWhitespace(std::string_view text) {
    while (!text.empty() && IsPinWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsPinWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

// "  # note" is skipped, but "ab # note" is not: a '#' after other text is ordinary content.
bool IsSkippedPinLine(std::string_view line) {
    const std::string_view trimmed = TrimPinWhitespace(line);
    return trimmed.empty() || trimmed.front() == '#';
}

bool ReadPinTextLines(const std::filesystem::path& path, std::vector<std::string>* lines, std::string* reason) {
    lines->clear();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // Tested before ec, which a missing file may set as well.
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (ec) {
        *reason = "failed to stat file";
        return false;
    }
    // A directory opens like a file but reads as empty; refuse it and every other non-file.
    if (status.type() != std::filesystem::file_type::regular) {
        *reason = "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        *reason = "failed to open file";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) lines->push_back(line);
    // A normal end of file also sets failbit, so only badbit signals a read error; the partial
    // lines are then dropped.
    if (in.bad()) {
        lines->clear();
        *reason = "failed to read file";
        return false;
    }
    return true;
}

}  // namespace brivane::net::detail
