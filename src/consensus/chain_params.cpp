/*
 * Expands one small row of constants per network into a full parameter set with its genesis block.
 * BuildNetwork hands a row to MakeChainParameters, which adds the values common to the networks
 * and assembles and hashes the genesis block, and then appends the one deployment.
 * GetChainParameters does this for the four rows on its first call and afterwards returns
 * references to those same objects.
 */
#include "consensus/chain_params.h"

#include <span>
#include <utility>

#include "primitives/merkle.h"

namespace brivane::consensus {
namespace {

// One year of seconds: how long the test deployment may signal before it fails.
constexpr uint32_t kDeploymentDuration = 31'536'000;

// What differs between the networks. The genesis nonces were found with tools/mine_genesis
// (the first nonce from 0 whose genesis hash meets the network's limit).
struct NetworkRow {
    config::NetworkId id;
    const char* name;
    const char* hrp;
    uint32_t p2p_port;
    uint32_t rpc_port;
    uint32_t pow_limit_bits;
    uint32_t genesis_time;
    // Holds only for this exact genesis header: a change to the time, the bits or the coinbase
    // changes the hash, and a new nonce has to be searched.
    uint32_t genesis_nonce;
    uint32_t deployment_period;
    uint32_t deployment_threshold;
};

// Initialisers are positional and the last eight fields share one type, so two swapped numbers
// would still compile. Here 100 of 144 blocks must signal.
constexpr NetworkRow kMainnet{config::NetworkId::mainnet, "mainnet", "brv", 9375, 19735,
                              0x1f0fffff, 1767698282, 235, 144, 100};
constexpr NetworkRow kTestnet{config::NetworkId::testnet, "testnet", "tbrv", 19375, 29735,
                              0x1f1fffff, 1767698283, 177, 72, 50};
// In CompactToTarget, exponent 0x20 puts the mantissa at byte 0, so the target starts 7f ff fe and
// about every second hash meets it.
constexpr NetworkRow kRegtest{config::NetworkId::regtest, "regtest", "rbrv", 18444, 18445,
                              0x207ffffe, 1760000000, 7, 16, 8};
constexpr NetworkRow kSignet{config::NetworkId::signet, "signet", "sbrv", 39735, 49735,
                             0x1f2fffff, 1767698285, 144, 144, 100};

ChainParameters BuildNetwork(const NetworkRow& row) {
    ChainParameters params = MakeChainParameters(
        row.id, row.name, row.hrp, row.p2p_port, row.rpc_port, row.pow_limit_bits,
        row.genesis_time, row.genesis_nonce, std::string("Brivane genesis - ") + row.name);
    Deployment deployment;
    // The field is a bare pointer, so it needs text that outlives the parameters, such as a
    // literal.
    deployment.name = "testdummy";
    deployment.bit = 0;
    deployment.start_time = row.genesis_time;
    // Stays within 32 bits: for regtest 1'760'000'000 + 31'536'000 = 1'791'536'000.
    deployment.timeout = row.genesis_time + kDeploymentDuration;
    deployment.period = row.deployment_period;
    deployment.threshold = row.deployment_threshold;
    params.deployments.push_back(deployment);
    return params;
}

}  // namespace

ChainParameters MakeChainParameters(config::NetworkId id, std::string name, std::string hrp,
                                    uint32_t p2p_port, uint32_t rpc_port, uint32_t pow_limit_bits,
                                    uint32_t genesis_time, uint32_t genesis_nonce,
                                    std::string genesis_text) {
    ChainParameters params;
    params.network_id = id;
    params.network_name = std::move(name);
    params.hrp = std::move(hrp);
    params.target_spacing = 600;
    params.p2p_port = p2p_port;
    params.rpc_port = rpc_port;
    // Twice the first halving era's payout, the limit of a halving series: 5'000'000'000 * 210'000
    // * 2.
    params.max_money = 2'100'000'000'000'000;
    params.initial_subsidy = 5'000'000'000;
    params.halving_interval = 210'000;
    params.coinbase_maturity = 100;
    params.pow_description = "Double SHA256 (80-byte PoW header)";
    params.max_block_serialized_size = 1'048'576;
    // With 600-second spacing, one interval is expected to take 2016 * 600 = 1'209'600 seconds, or
    // two weeks.
    params.retarget_interval = 2016;
    params.bootstrap_height = 0;
    params.witness_commitment_height = 0;
    params.pow_limit_bits = pow_limit_bits;
    params.genesis_bits = pow_limit_bits;
    params.genesis_time = genesis_time;
    params.genesis_nonce = genesis_nonce;
    params.genesis_text = std::move(genesis_text);

    // A reference, so the block is filled in place inside `params`.
    primitives::CBlock& genesis = params.genesis_block;
    genesis.vtx.push_back(MakeGenesisCoinbase(id, params.initial_subsidy));
    genesis.version = 1;
    genesis.prev_block_hash.SetNull();
    // Needs the coinbase already in `vtx`, since the root is computed from that list.
    genesis.merkle_root = primitives::ComputeMerkleRoot(genesis.vtx);
    genesis.time = genesis_time;
    genesis.bits = pow_limit_bits;
    genesis.nonce = genesis_nonce;
    // Must stay last, because the hash covers the header fields set above.
    params.genesis_hash = genesis.GetHash();
    return params;
}

const ChainParameters& GetChainParameters(config::NetworkId id) {
    // Function-local statics, built in this order on the first call; each construction is
    // thread-safe and is retried by the next call if it throws.
    static const ChainParameters mainnet = BuildNetwork(kMainnet);
    static const ChainParameters testnet = BuildNetwork(kTestnet);
    static const ChainParameters regtest = BuildNetwork(kRegtest);
    static const ChainParameters signet = BuildNetwork(kSignet);
    switch (id) {
        case config::NetworkId::testnet:
            return testnet;
        case config::NetworkId::regtest:
            return regtest;
        case config::NetworkId::signet:
            return signet;
        case config::NetworkId::mainnet:
            break;
    }
    return mainnet;
}

}  // namespace brivane::consensus
