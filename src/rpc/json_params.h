#ifndef BRIVANE_RPC_JSON_PARAMS_H
#define BRIVANE_RPC_JSON_PARAMS_H

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_number.h"

namespace brivane::rpc {

// A numeric parameter as T: a number when its whole value (a real truncated toward zero) lies
// in T's range, nothing otherwise, so that no caller ever converts an out-of-range number; a
// boolean gives 0 or 1, as the JSON library's arithmetic conversion gives it; any other type
// fails with the library's type error.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::optional<T> ParamNumber(const nlohmann::json& value) {
    if (value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
    return util::JsonWholeNumber<T>(value);
}

// The same for a parameter whose own error (a std::runtime_error, so -32603) is `range_error`
// when the number does not fit.
template <std::integral T>
    requires(!std::same_as<T, bool>)
T ParamNumber(const nlohmann::json& value, const char* range_error) {
    const std::optional<T> number = ParamNumber<T>(value);
    if (!number) throw std::runtime_error(range_error);
    return *number;
}

// Integer parameters read the way the JSON library converts them: a negative integer read as
// unsigned gives its two's-complement value, a boolean gives 0 or 1, and any other type fails
// with the library's type error. A real is truncated toward zero when that fits 64 bits; a
// real beyond is refused with "number out of range" (callers clamp reals before they get here).
// The conversion is requested as (unsigned) long long on purpose: the library's own 64-bit
// number types take a narrower path that refuses booleans.
inline uint64_t ParamUnsigned(const nlohmann::json& value) {
    if (value.is_number_float()) return ParamNumber<uint64_t>(value, "number out of range");
    return static_cast<uint64_t>(value.get<unsigned long long>());
}

inline int64_t ParamSigned(const nlohmann::json& value) {
    if (value.is_number_float()) return ParamNumber<int64_t>(value, "number out of range");
    return static_cast<int64_t>(value.get<long long>());
}

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_JSON_PARAMS_H
