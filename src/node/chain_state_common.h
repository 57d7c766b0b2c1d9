#ifndef BRIVANE_NODE_CHAIN_STATE_COMMON_H
#define BRIVANE_NODE_CHAIN_STATE_COMMON_H

#include <cstdio>
#include <string>
#include <utility>

#include "config/current_network.h"
#include "consensus/chain_params.h"

// Small pieces the chain state's source files share; not for use outside them.
namespace brivane::node::chain_detail {

inline void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// The consensus parameters of the network the process runs on.
inline const consensus::ChainParameters& Params() {
    return consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
}

// Writes one complete warning line (ending in a newline) to stderr in one call and flushes it,
// so lines from other threads do not cut into it.
inline void Warn(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace brivane::node::chain_detail

#endif  // BRIVANE_NODE_CHAIN_STATE_COMMON_H
