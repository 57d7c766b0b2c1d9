/*
 * Checks an estimator that turns confirmed fee samples into a feerate. Each accepted sample enters
 * with weight 1 and multiplies the older weights by the decay, so recent ones count more. An
 * estimate weighs the samples confirmed within the target and returns the fallback when none
 * qualify. The tests also read the estimator's own fields, so they depend on how it orders its
 * samples.
 */
#include "rpc/mempool/fee_estimator.h"

#include <gtest/gtest.h>

namespace brivane::rpc {
namespace {

TEST(FeeEstimatorTest, NoSamplesGiveTheFallback) {
    const FeeEstimator estimator(512, 0.95);
    EXPECT_EQ(estimator.Estimate(0, 3.5), 3.5);
    EXPECT_EQ(estimator.Estimate(6, 1.0), 1.0);
}

TEST(FeeEstimatorTest, OnlySamplesConfirmedWithinTheTargetCount) {
    FeeEstimator estimator(512, 0.95);
    estimator.AddSample(2, 5.0);
    struct Case {
        uint32_t target;
        double fallback;
        double expected;
    };
    // The fallback is also a floor: with 6.0 the qualifying 5.0 sample still yields 6.0.
    for (const Case& c : {Case{1, 1.0, 1.0}, Case{2, 1.0, 5.0}, Case{3, 1.0, 5.0}, Case{0, 1.0, 1.0},
                          Case{1, 6.0, 6.0}, Case{2, 6.0, 6.0}, Case{3, 6.0, 6.0}}) {
        EXPECT_EQ(estimator.Estimate(c.target, c.fallback), c.expected) << c.target << " " << c.fallback;
    }
}

TEST(FeeEstimatorTest, EightyPercentOfTheWeightFromTheTopDecides) {
    FeeEstimator estimator(512, 0.95);
    estimator.AddSample(1, 10.0);
    estimator.AddSample(1, 8.0);
    estimator.AddSample(1, 2.0);
    ASSERT_EQ(estimator.samples.size(), 3U);
    // Two later additions decayed the first sample: 0.95 * 0.95 = 0.9025.
    EXPECT_DOUBLE_EQ(estimator.samples[0].weight, 0.9025);
    EXPECT_DOUBLE_EQ(estimator.samples[1].weight, 0.95);
    EXPECT_DOUBLE_EQ(estimator.samples[2].weight, 1.0);
    // Shares after 10 and 8 are about 0.32 and 0.65: only the third sample reaches 0.8.
    EXPECT_EQ(estimator.Estimate(1, 1.0), 2.0);
}

TEST(FeeEstimatorTest, IgnoredSamplesChangeNothingNotEvenWeights) {
    FeeEstimator estimator(512, 0.5);
    estimator.AddSample(1, 4.0);
    estimator.AddSample(1, 0.0);
    estimator.AddSample(0, 4.0);
    estimator.AddSample(1, -1.0);
    ASSERT_EQ(estimator.samples.size(), 1U);
    // Had even one ignored call decayed the weights, this would be 0.5.
    EXPECT_EQ(estimator.samples[0].weight, 1.0);
}

TEST(FeeEstimatorTest, ConfigureKeepsOldValuesForOutOfRangeArguments) {
    FeeEstimator estimator(512, 0.95);
    // Both ends are excluded: a decay of exactly 0 or 1 is refused too.
    for (double bad : {1.0, 0.0, -0.5, 1.5}) {
        estimator.Configure(0, bad);
        EXPECT_EQ(estimator.decay, 0.95) << bad;
        EXPECT_EQ(estimator.max_samples, 512U);
    }
    estimator.Configure(7, 0.5);
    EXPECT_EQ(estimator.decay, 0.5);
    EXPECT_EQ(estimator.max_samples, 7U);
}

TEST(FeeEstimatorTest, LightSamplesDropAndTheLimitKeepsTheNewest) {
    FeeEstimator decaying(512, 0.5);
    for (int i = 0; i < 20; ++i) decaying.AddSample(1, 1.0 + i);
    // 0.5^10 < 0.001: a sample lives through nine later additions.
    ASSERT_EQ(decaying.samples.size(), 10U);
    // Feerates 1 to 20 went in and the last ten remain, oldest first.
    EXPECT_EQ(decaying.samples.front().feerate, 11.0);

    // Four decays by 0.999 leave about 0.996, so only the limit can drop samples here.
    FeeEstimator limited(3, 0.999);
    for (int i = 0; i < 5; ++i) limited.AddSample(1, 1.0 + i);
    ASSERT_EQ(limited.samples.size(), 3U);
    // Trimming to the limit leaves the newest first, unlike the insertion order above.
    EXPECT_EQ(limited.samples[0].feerate, 5.0);
    EXPECT_EQ(limited.samples[2].feerate, 3.0);
}

}  // namespace
}  // namespace brivane::rpc
