#ifndef BRIVANE_TEST_UTIL_SANITIZED_H
#define BRIVANE_TEST_UTIL_SANITIZED_H

// Whether this test program is built with AddressSanitizer or ThreadSanitizer: a test that runs a
// long scenario many times runs fewer of them there, where each costs several times as much.

namespace brivane::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_SANITIZED_H
