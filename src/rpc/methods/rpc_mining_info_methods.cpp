// Mining information: what a miner needs to know about the node, in the common shape
// ("getmininginfo") and in the node's own ("getmininginfo_brv"). Neither changes anything.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "net/peer_manager.h"
#include "node/block_index.h"
#include "node/chain_state.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// Both handlers take one copy of the chain tip and build their reply from it, so height, bits and
// hash describe the same block. They then add figures from the wallet, peers or pool, each lock
// being released before the next component is read. Without a tip they still answer, with height
// 0.
constexpr int kMiningInfoRpcVersion = 1;

}  // namespace

// A configured address wins without touching the wallet. Otherwise this locks wallet_mutex itself,
// a non-recursive mutex, so the caller must not hold it. No wallet, or one without addresses,
// gives an empty string.
std::string RpcServer::DefaultMiningAddress() {
    if (!mining_address.empty()) return mining_address;
    std::lock_guard<std::mutex> lock(wallet_mutex);
    if (wallet == nullptr) return std::string();
    // An existing wallet that may not be used fails here with the wallet gate's error.
    const std::vector<std::string> addresses = RequireWallet()->ListAddresses();
    return addresses.empty() ? std::string() : addresses.front();
}

Json RpcServer::HandleGetMiningInfo() {
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    Json info = Json::object();
    info["blocks"] = tip ? tip->height : 0;
    // The dispatcher's wallet gate does not cover this method, so an error thrown for an unusable
    // wallet fails the whole reply here.
    info["default_address"] = DefaultMiningAddress();
    info["difficulty_bits"] = tip ? tip->header.bits : 0;
    info["generate_enabled"] = allow_generate;
    info["peer_count"] = peers != nullptr ? peers->GetNetworkStatus().peer_count : 0;
    return info;
}

Json RpcServer::HandleGetMiningInfoBrv() {
    const consensus::ChainParameters& params = consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    std::size_t pool_count = 0;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        pool_count = pool.mempool.size();
    }
    // Before the first block the network's limit stands in, so "target" below is still derived
    // from real bits, where "getmininginfo" reports 0.
    const uint32_t bits = tip ? tip->header.bits : params.pow_limit_bits;

    Json info = Json::object();
    info["best_block_hash"] = tip ? tip->hash_hex : std::string();
    info["difficulty_bits"] = bits;
    info["height"] = tip ? tip->height : 0;
    info["mempool_tx_count"] = pool_count;
    info["min_relay_feerate_dovs_per_vb"] = kMinRelayFeeDovsPerVbyte;
    info["network"] = params.network_name;
    info["rpc_version"] = kMiningInfoRpcVersion;
    info["target"] = util::HexEncode(consensus::CompactToTarget(bits));
    return info;
}

}  // namespace brivane::rpc
