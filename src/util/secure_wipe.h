#ifndef BRIVANE_UTIL_SECURE_WIPE_H
#define BRIVANE_UTIL_SECURE_WIPE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brivane::util {

// Zeroes memory in a way the optimiser may not remove (the writes go through a volatile
// pointer and are followed by a compiler barrier). Used for keys, seeds and decrypted bytes
// before their memory is released.
void SecureWipe(void* data, std::size_t len) noexcept;

inline void SecureWipe(std::span<uint8_t> bytes) noexcept { SecureWipe(bytes.data(), bytes.size()); }
// Wipes the whole capacity-in-use of the vector and then clears it.
inline void SecureWipe(std::vector<uint8_t>& bytes) noexcept {
    SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}
inline void SecureWipe(std::string& text) noexcept {
    SecureWipe(text.data(), text.size());
    text.clear();
}
template <typename T, std::size_t N>
inline void SecureWipe(std::array<T, N>& values) noexcept {
    SecureWipe(values.data(), sizeof(values));
}

// Wipes a secret buffer (a byte vector or a byte array) on every way out of the enclosing
// block, exceptions included. Holds a reference: the buffer may still be filled or resized
// after the guard is made, and what it holds at the end is what gets wiped.
template <typename Bytes>
class ScopedWipe {
public:
    explicit ScopedWipe(Bytes& bytes) noexcept : bytes_(bytes) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { SecureWipe(bytes_); }

private:
    Bytes& bytes_;
};

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_SECURE_WIPE_H
