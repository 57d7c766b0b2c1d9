#ifndef BRIVANE_RPC_JSON_PARAMS_H
#define BRIVANE_RPC_JSON_PARAMS_H

#include <cstdint>

#include <nlohmann/json.hpp>

namespace brivane::rpc {

// Numeric parameters go through the JSON library's general arithmetic conversion: a real is
// truncated toward zero, a boolean gives 0 or 1, a negative integer read as unsigned gives its
// two's-complement value, and any other type fails with the library's type error. The
// conversion is requested as (unsigned) long long on purpose: the library's own 64-bit number
// types take a narrower path that refuses booleans.
inline uint64_t ParamUnsigned(const nlohmann::json& value) {
    return static_cast<uint64_t>(value.get<unsigned long long>());
}

inline int64_t ParamSigned(const nlohmann::json& value) { return static_cast<int64_t>(value.get<long long>()); }

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_JSON_PARAMS_H
