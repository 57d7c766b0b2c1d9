#ifndef BRIVANE_DAEMON_OPTION_VALUES_H
#define BRIVANE_DAEMON_OPTION_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::daemon {

// Lower-cased comparison: "", "1", "true", "yes", "on" give true; "0", "false", "no", "off"
// give false; anything else throws std::runtime_error "invalid boolean value: <text as given>".
bool ParseBool(const std::string& text);

// Strips spaces, tabs, carriage returns and line feeds (only these four) from both ends.
std::string TrimWhitespace(std::string_view text);

// Advances `position` to the next token and returns a copy of it, whatever it looks like
// (even "--something"). Throws std::runtime_error "missing value for argument" at the end.
std::string NextArgValue(const std::vector<std::string>& tokens, std::size_t& position);

// Numeric settings. Each skips leading white space, takes an optional sign and base-10 digits
// and ignores what follows; a text without a number, or a number out of the conversion's range,
// throws the standard conversion exception ("stoi", "stoul", "stoull", "stod").
//
// A port: std::stoi, then 0..65535 or std::runtime_error
// "port out of range: <text> (expected 0-65535)".
uint16_t ParsePortValue(const std::string& text);
// std::stoul; a value that does not fit 32 bits throws std::out_of_range "stoul".
uint32_t ParseCount32(const std::string& text);
uint64_t ParseCountUl(const std::string& text);   // std::stoul
// std::stoul for a count that must be at least 1: a negative text (which stoul would wrap to a
// huge count) and 0 throw std::out_of_range "stoul" like any other number out of range.
uint64_t ParsePositiveCountUl(const std::string& text);
uint64_t ParseCountUll(const std::string& text);  // std::stoull
double ParseDecimal(const std::string& text);     // std::stod

// Whether the unsigned conversions above read a "-" sign in `text` (the first character after
// the white space they skip), which they honour by wrapping: "-1" converts to 2^64-1.
bool HasMinusSign(std::string_view text);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_OPTION_VALUES_H
