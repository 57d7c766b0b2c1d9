#ifndef BRIVANE_NET_LOG_LINE_H
#define BRIVANE_NET_LOG_LINE_H

#include <iostream>
#include <string>

namespace brivane::net {

// Writes one complete diagnostic line (its text ends in a line feed) to standard error in a
// single call, so lines of different threads do not interleave.
inline void WritePeerLogLine(const std::string& line) {
    std::cerr << line;
    std::cerr.flush();
}

}  // namespace brivane::net

#endif  // BRIVANE_NET_LOG_LINE_H
