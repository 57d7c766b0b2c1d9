#ifndef BRIVANE_NET_PINS_FILE_H
#define BRIVANE_NET_PINS_FILE_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Reading the line-oriented text files of pins and encrypted peers. Internal to the net folder.
namespace brivane::net::detail {

// Space, tab, carriage return and line feed.
bool IsPinWhitespace(char c);
std::string_view TrimPinWhitespace(std::string_view text);
// Empty, whitespace only, or a comment (first non-whitespace character '#').
bool IsSkippedPinLine(std::string_view line);

// The lines of `path`, split at line feeds (the line feed itself removed). A file that does not
// exist gives no lines and true. An existing file that cannot be read (not a regular file,
// cannot be opened, read error) gives false and the reason: such a file must never be taken
// for an empty one, since the next write would then replace every entry it holds.
bool ReadPinTextLines(const std::filesystem::path& path, std::vector<std::string>* lines, std::string* reason);

}  // namespace brivane::net::detail

#endif  // BRIVANE_NET_PINS_FILE_H
