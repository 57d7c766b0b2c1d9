#ifndef BRIVANE_UTIL_RANDOM_H
#define BRIVANE_UTIL_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brivane::util {

// Fills buf[0, len) with secure random bytes from the operating system: getrandom(2),
// retried on EINTR, with "/dev/urandom" as fallback for whatever getrandom did not fill.
// Returns false and, when error is non-null, a reason text if no source delivered.
// A zero length succeeds without touching the system.
bool GetRandomBytes(uint8_t* buf, std::size_t len, std::string* error);

// As GetRandomBytes, but ends the process with abort() when randomness is unavailable:
// callers such as key generation cannot continue safely without it.
void GetRandomBytesOrAbort(uint8_t* buf, std::size_t len) noexcept;

// Returns n secure random bytes; aborts the process when randomness is unavailable.
std::vector<uint8_t> RandomBytes(std::size_t n);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_RANDOM_H
