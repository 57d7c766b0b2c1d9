/*
 * Works out a deployment's state by replaying the chain from height 0, keeping nothing between
 * calls. GetDeploymentState makes at most one transition per period, judged by the time of the
 * last block it has there, and calls CountSignals for the lock-in test. A second count supplies
 * the figures of an unfinished period.
 */
#include "consensus/versionbits.h"

#include <algorithm>
#include <array>

namespace brivane::consensus {
namespace {

// The range test must come first, since shifting a 32-bit value by 32 or more is undefined.
bool Signals(const Deployment& deployment, uint32_t version) {
    // Bits 32 and above do not exist in a 32-bit version, so they never signal.
    return deployment.bit < 32 && ((version >> deployment.bit) & 1U) != 0;
}

struct SignalCount {
    uint32_t signals = 0;
    uint32_t blocks = 0;
};

// Counts signalling blocks among heights first..last, stopping at the first block that cannot
// be fetched.
SignalCount CountSignals(const Deployment& deployment, const BlockInfoFn& block_info,
                         uint64_t first, uint64_t last) {
    SignalCount count;
    for (uint64_t h = first; h <= last; ++h) {
        uint32_t time = 0;
        uint32_t version = 0;
        // A missing block ends the count, so `blocks` can be less than the range asked for.
        if (!block_info(static_cast<uint32_t>(h), &time, &version)) break;
        ++count.blocks;
        if (Signals(deployment, version)) ++count.signals;
    }
    return count;
}

}  // namespace

DeploymentStatus GetDeploymentState(const Deployment& deployment,
                                    const ChainParameters& /*params*/,
                                    const BlockInfoFn& block_info, uint32_t height) {
    DeploymentStatus status;
    // A zero period would divide by zero below, and a zero threshold would be met without any
    // signal.
    if (deployment.period == 0 || deployment.threshold == 0) {
        status.state = DeploymentState::failed;
        return status;
    }
    // Lock-in can set `since` to height + 1, which would not fit in 32 bits here.
    if (height == UINT32_MAX) return status;

    // 64-bit arithmetic throughout: start + period can pass 2^32 near the top of the range.
    const uint64_t period = deployment.period;
    const uint64_t tip = height;
    const uint64_t periods = (tip + 1) / period;
    DeploymentState state = DeploymentState::defined;
    uint64_t since = 0;
    uint64_t start = 0;
    for (uint64_t k = 0;;) {
        const uint64_t last = std::min(start + period - 1, tip);
        uint32_t time = 0;
        uint32_t version = 0;
        if (!block_info(static_cast<uint32_t>(last), &time, &version)) break;

        switch (state) {
            case DeploymentState::defined:
                // Timeout is tested first, so a deployment past both times goes straight to
                // failed.
                if (time >= deployment.timeout) {
                    state = DeploymentState::failed;
                    since = start;
                } else if (time >= deployment.start_time) {
                    state = DeploymentState::started;
                    since = start;
                }
                break;
            case DeploymentState::started:
                // Timeout also wins over a period that has enough signals.
                if (time >= deployment.timeout) {
                    state = DeploymentState::failed;
                    since = start;
                } else if (CountSignals(deployment, block_info, start, last).signals >=
                           deployment.threshold) {
                    state = DeploymentState::locked_in;
                    // With period 10, locking in on blocks 10..19 gives 20, the start of the next
                    // period; with the tip at 14 it gives 15.
                    since = last + 1;
                }
                break;
            case DeploymentState::locked_in:
                state = DeploymentState::active;
                since = start;
                break;
            case DeploymentState::active:
            case DeploymentState::failed:
                break;
        }

        ++k;
        // With period 10 and height 24, periods is 2 and the passes end at blocks 9, 19 and 24. At
        // height 19 the start check below stops the walk after two.
        if (k > periods) break;
        start += period;
        if (start > tip) break;
    }
    status.state = state;
    // since <= height + 1 <= 2^32 - 1, because height < 2^32 - 1 here.
    status.since_height = static_cast<uint32_t>(since);

    // Statistics of the period in progress; none when `height` completes its period.
    const uint64_t current = periods * period;
    if (tip < current) return status;
    const SignalCount count = CountSignals(deployment, block_info, current, tip);
    status.start_height = static_cast<uint32_t>(current);
    status.signals = count.signals;
    status.length = count.blocks;
    return status;
}

std::string_view DeploymentStateName(uint32_t state) {
    // Indexed by the numeric value of DeploymentState, so the order must follow the enum.
    static constexpr std::array<std::string_view, 5> kNames = {"defined", "started", "locked_in",
                                                               "active", "failed"};
    return state < kNames.size() ? kNames[state] : std::string_view("unknown");
}

}  // namespace brivane::consensus
