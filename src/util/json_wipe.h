#ifndef BRIVANE_UTIL_JSON_WIPE_H
#define BRIVANE_UTIL_JSON_WIPE_H

#include <nlohmann/json.hpp>

namespace brivane::util {

// Overwrites every string held anywhere in the value (object member values, array elements)
// with zeros and empties it; requests may carry wallet secrets.
void WipeJsonStrings(nlohmann::json& value) noexcept;

// Wipes the strings of a JSON value on every way out of the enclosing scope. A value moved
// out of it before then leaves nothing behind to wipe.
class ScopedJsonWipe {
public:
    explicit ScopedJsonWipe(nlohmann::json& value) noexcept : value_(value) {}
    ScopedJsonWipe(const ScopedJsonWipe&) = delete;
    ScopedJsonWipe& operator=(const ScopedJsonWipe&) = delete;
    ~ScopedJsonWipe() { WipeJsonStrings(value_); }

private:
    nlohmann::json& value_;
};

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_JSON_WIPE_H
