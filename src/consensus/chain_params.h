#ifndef BRIVANE_CONSENSUS_CHAIN_PARAMS_H
#define BRIVANE_CONSENSUS_CHAIN_PARAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "config/network_id.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::consensus {

// One version-bits deployment: a rule change that miners signal with a header version bit.
struct Deployment {
    const char* name = nullptr;  // static text; may be absent
    uint32_t bit = 0;
    // Block times (Unix seconds) at which signalling starts and at which a deployment that has
    // not locked in fails.
    uint32_t start_time = 0;
    uint32_t timeout = 0;
    uint32_t period = 0;     // blocks per signalling period
    uint32_t threshold = 0;  // signalling blocks in one period needed to lock in
};

// Consensus constants of one network, with its genesis block. Built once per network and never
// changed. max_money, initial_subsidy, halving_interval, coinbase_maturity and pow_description
// only record values: the validation rules use their own constants of the same values.
struct ChainParameters {
    config::NetworkId network_id = config::NetworkId::mainnet;
    std::string network_name;
    std::string hrp;
    uint32_t target_spacing = 0;  // seconds
    uint32_t p2p_port = 0;
    uint32_t rpc_port = 0;
    uint64_t max_money = 0;        // dovs
    uint64_t initial_subsidy = 0;  // dovs
    uint32_t halving_interval = 0;
    uint32_t coinbase_maturity = 0;
    std::string pow_description;
    uint32_t max_block_serialized_size = 0;  // 0 would disable the size rule
    uint32_t retarget_interval = 0;          // 0 disables difficulty adjustment
    uint32_t bootstrap_height = 0;           // heights below must carry pow_limit_bits
    uint32_t witness_commitment_height = 0;  // coinbase commitment required from this height
    uint32_t pow_limit_bits = 0;
    uint32_t genesis_bits = 0;  // equal to pow_limit_bits
    uint32_t genesis_time = 0;
    uint32_t genesis_nonce = 0;
    std::string genesis_text;
    primitives::CBlock genesis_block;
    primitives::Hash256 genesis_hash;
    std::vector<Deployment> deployments;
};

// The genesis coinbase of a network (ids outside 1..3 give mainnet's payout): one null-outpoint
// input whose 46-byte unlocking descriptor holds height 0, extra nonce 0 and the witness
// commitment to the all-zero witness root, and one output of `value` to the network's payout
// program.
primitives::CTransaction MakeGenesisCoinbase(config::NetworkId id, uint64_t value);

// Fixed constants plus the given values, with the genesis block built and hashed. The
// deployment list is left empty.
ChainParameters MakeChainParameters(config::NetworkId id, std::string name, std::string hrp,
                                    uint32_t p2p_port, uint32_t rpc_port, uint32_t pow_limit_bits,
                                    uint32_t genesis_time, uint32_t genesis_nonce,
                                    std::string genesis_text);

// The parameters of a network (ids outside 1..3 give mainnet). All four are built on the first
// call and live, unchanged, until exit; any thread may read them.
const ChainParameters& GetChainParameters(config::NetworkId id);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_CHAIN_PARAMS_H
