#ifndef BRIVANE_RPC_MEMPOOL_FEE_ESTIMATOR_H
#define BRIVANE_RPC_MEMPOOL_FEE_ESTIMATOR_H

#include <cstdint>
#include <vector>

namespace brivane::rpc {

// Turns the confirmations the node has seen into a fee-rate suggestion. Each sample is the fee
// rate of a pool transaction a block confirmed and the blocks it waited; older samples lose
// weight geometrically. No lock of its own: the RPC server reads and writes it only under its
// mempool mutex (start-up configures it before anything else can reach it).
class FeeEstimator {
public:
    struct Sample {
        double feerate = 0.0;        // dovs per virtual byte
        uint32_t target_blocks = 0;  // blocks between entering the pool and confirmation; >= 1
        double weight = 1.0;         // 1.0 when added; times `decay` at every later addition
    };

    FeeEstimator(uint64_t max_samples_in, double decay_in) : decay(decay_in), max_samples(max_samples_in) {}

    // Replaces the decay only when 0 < decay < 1 and the maximum only when it is non-zero.
    void Configure(uint64_t max_samples_in, double decay_in);
    // Multiplies every weight by the decay and drops the samples that fall below 0.001.
    void DecaySamples();
    // A fee rate <= 0 or a target of 0 changes nothing, not even the weights.
    void AddSample(uint32_t target_blocks, double feerate);
    // The fee rate at which the samples confirmed within `target_blocks` (0 counts as 1), taken
    // from the highest rate down, reach 80 % of all the weight; never below `fallback`.
    [[nodiscard]] double Estimate(uint32_t target_blocks, double fallback) const;

    double decay;
    uint64_t max_samples;
    std::vector<Sample> samples;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_FEE_ESTIMATOR_H
