/*
 * Suggests a fee rate from a bounded list of weighted confirmation samples. AddSample ages the
 * older samples before it appends a new one, and Estimate walks a sorted copy, leaving the stored
 * order alone.
 */
#include "rpc/mempool/fee_estimator.h"

#include <algorithm>
#include <cstddef>

namespace brivane::rpc {
namespace {

constexpr double kMinWeight = 0.001;
constexpr double kConfirmedShare = 0.8;

}  // namespace

void FeeEstimator::Configure(uint64_t max_samples_in, double decay_in) {
    if (decay_in > 0.0 && decay_in < 1.0) decay = decay_in;
    if (max_samples_in != 0) max_samples = max_samples_in;
}

void FeeEstimator::DecaySamples() {
    for (Sample& sample : samples) sample.weight *= decay;
    // At a decay of 0.95 a sample goes at its 135th decay, the first to bring it below 0.001.
    std::erase_if(samples, [](const Sample& sample) { return sample.weight < kMinWeight; });
}

void FeeEstimator::AddSample(uint32_t target_blocks, double feerate) {
    // Written as a negation so that a NaN rate is refused too; it would break the ordering
    // Estimate sorts by.
    if (!(feerate > 0.0) || target_blocks == 0) return;
    DecaySamples();
    samples.push_back(Sample{feerate, target_blocks, 1.0});
    if (samples.size() > max_samples) {
        // Every older sample has been decayed more often, so the lightest are the oldest.
        std::stable_sort(samples.begin(), samples.end(),
                         [](const Sample& a, const Sample& b) { return a.weight > b.weight; });
        samples.resize(static_cast<std::size_t>(max_samples));
    }
}

double FeeEstimator::Estimate(uint32_t target_blocks, double fallback) const {
    if (samples.empty()) return fallback;
    std::vector<Sample> sorted = samples;
    std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.feerate > b.feerate; });
    double total = 0.0;
    for (const Sample& sample : sorted) total += sample.weight;
    if (total <= 0.0) return fallback;
    const uint32_t target = target_blocks == 0 ? 1 : target_blocks;
    double running = 0.0;
    for (const Sample& sample : sorted) {
        // Slower samples still count in `total`, so the share may never be reached. With equal
        // weights, rates 30, 20, 10 and waits 1, 1, 5, a target of 2 stops at 2/3 and gives the
        // fallback; a target of 5 reaches 3/3 at rate 10.
        if (sample.target_blocks <= target) running += sample.weight;
        if (running / total >= kConfirmedShare) {
            return sample.feerate > 0.0 && sample.feerate >= fallback ? sample.feerate : fallback;
        }
    }
    return fallback;
}

}  // namespace brivane::rpc
