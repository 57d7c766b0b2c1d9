#ifndef BRIVANE_UTIL_JSON_NUMBER_H
#define BRIVANE_UTIL_JSON_NUMBER_H

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace brivane::util {

// The whole number a JSON number stands for, as T, when it lies in T's range: an integer as it
// is, a real truncated toward zero. Nothing for a number outside that range (a negative number
// for an unsigned T, a real beyond T, an infinity): converting such a value is undefined for a
// real and silently gives another number for an integer, and input from a peer or a client may
// hold anything. Every value that is no number, a boolean included, throws the JSON library's
// type error, the same one its own conversion to a 64-bit integer throws.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::optional<T> JsonWholeNumber(const nlohmann::json& value) {
    using Json = nlohmann::json;
    switch (value.type()) {
        case Json::value_t::number_integer: {
            const auto number = value.get<Json::number_integer_t>();
            if (!std::in_range<T>(number)) return std::nullopt;
            return static_cast<T>(number);
        }
        case Json::value_t::number_unsigned: {
            const auto number = value.get<Json::number_unsigned_t>();
            if (!std::in_range<T>(number)) return std::nullopt;
            return static_cast<T>(number);
        }
        case Json::value_t::number_float: {
            // T covers [min, 2^digits); both ends are zero or a power of two, exact as doubles.
            // A NaN or an infinity fails the comparison like any other value outside.
            constexpr double kLower = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double kUpper = 2.0 * static_cast<double>(T{1} << (std::numeric_limits<T>::digits - 1));
            const double whole = std::trunc(value.get<Json::number_float_t>());
            if (!(whole >= kLower && whole < kUpper)) return std::nullopt;
            return static_cast<T>(whole);
        }
        default:
            // Throws "type must be number, but is <type>".
            (void)value.get<Json::number_integer_t>();
            return std::nullopt;
    }
}

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_JSON_NUMBER_H
