#ifndef BRIVANE_CONSENSUS_VERSIONBITS_H
#define BRIVANE_CONSENSUS_VERSIONBITS_H

#include <cstdint>
#include <functional>
#include <string_view>

#include "consensus/chain_params.h"

namespace brivane::consensus {

enum class DeploymentState : uint32_t {
    defined = 0,
    started = 1,
    locked_in = 2,
    active = 3,
    failed = 4,
};

// Where one deployment stands at a height, with the statistics of the period in progress.
struct DeploymentStatus {
    DeploymentState state = DeploymentState::defined;
    uint32_t since_height = 0;  // height at which `state` began
    uint32_t start_height = 0;  // first height of the incomplete current period; 0 when none
    uint32_t signals = 0;       // blocks of that period, up to the height, with the bit set
    uint32_t length = 0;        // blocks of that period examined
};

// Stores the header time and version of the active-chain block at `height`; false when there
// is no such block.
using BlockInfoFn = std::function<bool(uint32_t height, uint32_t* time, uint32_t* version)>;

// Walks the chain period by period from genesis and returns the deployment's state at `height`.
// A period still in progress at `height` takes part in the transitions with the blocks it has
// so far, so a deployment can lock in before its period ends. A failed fetch ends the walk with
// the state reached. `params` is not consulted. An empty `block_info` throws
// std::bad_function_call. The caller keeps the chain unchanged during the call.
DeploymentStatus GetDeploymentState(const Deployment& deployment, const ChainParameters& params,
                                    const BlockInfoFn& block_info, uint32_t height);

// "defined", "started", "locked_in", "active", "failed"; any other value "unknown".
std::string_view DeploymentStateName(uint32_t state);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_VERSIONBITS_H
