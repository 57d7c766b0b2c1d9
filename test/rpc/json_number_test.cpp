// Reading a JSON number into an integer type: exactly the numbers whose whole value fits are
// kept, never a converted one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "rpc/json_params.h"
#include "util/json_number.h"

namespace brivane::test {
namespace {

using nlohmann::json;

TEST(JsonWholeNumber, KeepsExactlyTheNumbersThatFitTheType) {
    using util::JsonWholeNumber;
    // Reals at and just past each end of the type.
    EXPECT_EQ(JsonWholeNumber<uint64_t>(json(18446744073709549568.0)), 18446744073709549568ULL);  // 2^64 - 2048
    EXPECT_EQ(JsonWholeNumber<uint64_t>(json(18446744073709551616.0)), std::nullopt);           // 2^64
    EXPECT_EQ(JsonWholeNumber<int64_t>(json(-9223372036854775808.0)), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(JsonWholeNumber<int64_t>(json(9223372036854775808.0)), std::nullopt);  // 2^63
    EXPECT_EQ(JsonWholeNumber<int32_t>(json(2147483647.9)), 2147483647);
    EXPECT_EQ(JsonWholeNumber<int32_t>(json(-2147483648.9)), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(JsonWholeNumber<int32_t>(json(-2147483649.0)), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<uint32_t>(json(-0.9)), 0U);
    EXPECT_EQ(JsonWholeNumber<uint32_t>(json(4294967296.0)), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<uint32_t>(json(std::numeric_limits<double>::infinity())), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<int64_t>(json(-std::numeric_limits<double>::infinity())), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<int64_t>(json(std::nan(""))), std::nullopt);
    // Integers are never wrapped into another number.
    EXPECT_EQ(JsonWholeNumber<uint64_t>(json(-1)), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<int64_t>(json(UINT64_MAX)), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<uint64_t>(json(UINT64_MAX)), UINT64_MAX);
    EXPECT_EQ(JsonWholeNumber<uint32_t>(json(4294967296LL)), std::nullopt);
    EXPECT_EQ(JsonWholeNumber<int32_t>(json(-2147483648LL)), std::numeric_limits<int32_t>::min());
    // No number, no value: the library's own type error (a boolean included); rpc parameters
    // take a boolean as 0 or 1.
    for (const json& other : {json(true), json("1"), json(nullptr), json::array({1})}) {
        EXPECT_THROW(JsonWholeNumber<uint64_t>(other), json::type_error) << other.dump();
    }
    EXPECT_EQ(rpc::ParamNumber<uint32_t>(json(true)), 1U);
    EXPECT_EQ(rpc::ParamNumber<int32_t>(json(false)), 0);
    EXPECT_THROW(rpc::ParamNumber<int32_t>(json("1")), json::type_error);
}

}  // namespace
}  // namespace brivane::test
