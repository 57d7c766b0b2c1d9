#ifndef BRIVANE_UTIL_LOG_LINE_H
#define BRIVANE_UTIL_LOG_LINE_H

#include <iostream>
#include <string>

namespace brivane::util {

// Writes one complete diagnostic line (its text ends in a line feed) to standard error in a
// single call, so lines of different threads do not interleave.
inline void WriteLogLine(const std::string& line) {
    std::cerr << line;
    std::cerr.flush();
}

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_LOG_LINE_H
