#include "util/secure_wipe.h"

namespace brivane::util {

void SecureWipe(void* data, std::size_t len) noexcept {
    if (data == nullptr || len == 0) return;
    volatile auto* p = static_cast<volatile uint8_t*>(data);
    for (std::size_t i = 0; i < len; ++i) p[i] = 0;
    // Keep the stores even when the memory is freed right after.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace brivane::util
