#ifndef BRIVANE_UTIL_EXCEPTION_TEXT_H
#define BRIVANE_UTIL_EXCEPTION_TEXT_H

#include <exception>
#include <string>

namespace brivane::util {

// The text an exception carries, or "unknown error" when it carries none; for reasons that
// must never be empty.
inline std::string ExceptionText(const std::exception& e) {
    const char* what = e.what();
    return (what == nullptr || *what == '\0') ? std::string("unknown error") : std::string(what);
}

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_EXCEPTION_TEXT_H
