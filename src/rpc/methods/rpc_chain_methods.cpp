// Read-only chain queries: tip, heights and hashes, whole blocks, chain tips and the summary.
// Every value of a block-index entry comes from a copy the chain state made under its lock,
// or from an entry field that never changes after the entry was created.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "consensus/versionbits.h"
#include "consensus/weight.h"
#include "crypto/signature_algorithm.h"
#include "node/block_index.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "primitives/block.h"
#include "primitives/block_serialize.h"
#include "rpc/json_params.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// Looks the parameters up by the configured network id on each call and returns a reference, so
// callers copy nothing.
const consensus::ChainParameters& CurrentChainParameters() {
    return consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
}

// "period", "since_height" and "state" of one deployment, from the chain as it stands.
void AddDeploymentState(const node::ChainState& chain, const consensus::Deployment& deployment,
                        const consensus::ChainParameters& params, uint64_t tip_height, Json& out) {
    // The deployment rules read the chain only through this callback. It captures the chain by
    // reference and lives no longer than this call.
    const consensus::BlockInfoFn lookup = [&chain](uint32_t height, uint32_t* time, uint32_t* version) {
        const std::optional<node::BlockIndexInfo> entry = chain.GetBlockIndexInfoAtHeight(height);
        if (!entry) return false;
        // The index may answer with an entry that is off the active chain. Such an entry is
        // reported as not found, with both outputs left untouched, so its version bits cannot
        // count as signals.
        if (entry->in_active_chain) {
            *time = static_cast<uint32_t>(entry->header.time);
            *version = entry->header.version;
        }
        return entry->in_active_chain;
    };
    const consensus::DeploymentStatus status =
        consensus::GetDeploymentState(deployment, params, lookup, static_cast<uint32_t>(tip_height));
    Json period = Json::object();
    period["length"] = status.length;
    // The guard avoids dividing by zero when the period has no length. Otherwise the cast makes
    // this a real division: 30 signals in a length of 40 give 0.75, where integer division would
    // give 0.
    period["ratio"] = status.length == 0 ? 0.0 : static_cast<double>(status.signals) / status.length;
    period["signals"] = status.signals;
    period["start_height"] = status.start_height;
    out["period"] = std::move(period);
    out["since_height"] = status.since_height;
    out["state"] = std::string(consensus::DeploymentStateName(static_cast<uint32_t>(status.state)));
}

// Joins two sources for each deployment: the fixed settings from the network parameters, which
// appear even without a tip, and the state computed from the chain at the tip's height.
Json VersionBitsJson(const node::ChainState& chain, const consensus::ChainParameters& params,
                     const std::optional<node::BlockIndexInfo>& tip) {
    Json list = Json::array();
    for (const consensus::Deployment& deployment : params.deployments) {
        Json entry = Json::object();
        entry["bit"] = static_cast<int64_t>(deployment.bit);
        // Building a std::string from a null pointer is undefined, so a deployment without a name
        // gets an empty one.
        entry["name"] = deployment.name != nullptr ? std::string(deployment.name) : std::string();
        if (tip) {
            AddDeploymentState(chain, deployment, params, tip->height, entry);
        } else {
            // Without a tip there is no height to evaluate at. The same three keys are filled with
            // placeholders, so a client finds them either way, though "period" is then an empty
            // object.
            entry["period"] = Json::object();
            entry["since_height"] = 0;
            entry["state"] = "defined";
        }
        entry["start_time"] = deployment.start_time;
        entry["threshold"] = deployment.threshold;
        entry["timeout"] = deployment.timeout;
        entry["window_size"] = deployment.period;
        list.push_back(std::move(entry));
    }
    return list;
}

// Active-chain membership is tested first, so branch_length matters only for tips off that chain:
// a length of 2 there gives "valid-branch", and 0 gives "valid-fork".
std::string ChainTipStatus(const node::ChainTipInfo& tip) {
    if (tip.in_active_chain) return tip.is_best_tip ? "active" : "active-old-tip";
    return tip.branch_length != 0 ? "valid-branch" : "valid-fork";
}

}  // namespace

Json RpcServer::HandleGetBestBlockHash() {
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    // An empty chain answers with an empty string instead of an error.
    return tip ? tip->hash_hex : std::string();
}

// Answers with GetHeight(), not GetBlockCount(), which getblockchaininfo uses for "headers" when
// there is no sync manager.
Json RpcServer::HandleGetBlockCount() { return chain.GetHeight(); }

Json RpcServer::HandleGetBlockHash(const Json& params) {
    // This test must precede params["height"] below: reading a missing key of a const Json object
    // is undefined.
    if (!params.is_object() || !params.contains("height")) {
        throw std::runtime_error("getblockhash expects params.height");
    }
    // A height outside 64 bits names no block.
    const std::optional<uint64_t> height = ParamNumber<uint64_t>(params["height"]);
    const std::optional<node::BlockIndexInfo> entry =
        height ? chain.GetBlockIndexInfoAtHeight(*height) : std::optional<node::BlockIndexInfo>();
    // A height that gave no number and a height the index does not know end in the same error.
    if (!entry) throw std::runtime_error("block not found");
    return entry->hash_hex;
}

// Works in three steps: find the index entry, load the block through it, then build the answer
// from both. "hash" and "height" come from the entry, the remaining fields from the loaded block
// and what is measured on it.
Json RpcServer::HandleGetBlock(const Json& params) {
    if (!params.is_object()) throw std::runtime_error("block not found");
    // The entry pointer is only handed back to the chain state's block reader; of the entry
    // itself only the fields fixed at its creation are read.
    const node::BlockIndex* entry = nullptr;
    // "height" takes precedence when both keys are given. If it yields no number, entry stays null
    // and the request fails without trying "hash".
    if (params.contains("height")) {
        if (const std::optional<uint64_t> height = ParamNumber<uint64_t>(params["height"])) {
            entry = chain.GetBlockIndexAtHeight(*height);
        }
    } else if (params.contains("hash")) {
        // A "hash" that is not a string makes get() throw the JSON library's type error, not
        // "block not found".
        entry = chain.FindBlockIndex(params["hash"].get<std::string>());
    }
    if (entry == nullptr) throw std::runtime_error("block not found");

    primitives::CBlock block;
    std::string error;
    // An index entry alone does not guarantee a readable block, so this failure is separate from
    // an unknown block. The reader's own reason is preferred, with a general text when it gives
    // none.
    if (!chain.GetBlock(entry, &block, &error)) {
        throw std::runtime_error(error.empty() ? std::string("block data unavailable") : error);
    }
    // Absent means 1, so the transactions are listed by default. This is read only after the block
    // has loaded, so an unknown block is reported before a bad verbosity.
    const int64_t verbosity =
        params.contains("verbosity") ? ParamNumber<int64_t>(params["verbosity"], "verbosity out of range") : 1;

    const consensus::BlockWeightStats weight = consensus::MeasureBlockWeight(block);
    // Serialized only to learn the length reported as "size"; the bytes are then discarded.
    std::vector<uint8_t> serialized;
    primitives::SerializeBlock(block, serialized);

    Json result = Json::object();
    result["adaptive_weight_limit"] = consensus::GetAdaptiveWeightLimit(weight);
    result["base_size_bytes"] = weight.base_size;
    result["difficulty_bits"] = block.bits;
    result["hash"] = entry->hash_hex;
    result["height"] = entry->height;
    result["merkleroot"] = util::HexEncode(block.merkle_root.span());
    result["nonce"] = block.nonce;
    result["previousblockhash"] = util::HexEncode(block.prev_block_hash.span());
    result["size"] = serialized.size();
    result["timestamp"] = block.time;
    // Zero or a negative verbosity leaves the "tx" key out entirely and never takes the wallet
    // lock.
    if (verbosity > 0) {
        Json txs = Json::array();
        // Held across the whole loop because TransactionToJson works with the raw pointer from
        // wallet.get(); the lock ends with this block, before the remaining fields are filled.
        std::lock_guard<std::mutex> lock(wallet_mutex);
        for (const primitives::CTransaction& tx : block.vtx) txs.push_back(TransactionToJson(tx, wallet.get()));
        result["tx"] = std::move(txs);
    }
    result["version"] = block.version;
    result["weight"] = weight.weight;
    result["witness_size_bytes"] = weight.witness_size;
    return result;
}

Json RpcServer::HandleGetBlockchainInfo(const Json& /*params*/) const {
    const consensus::ChainParameters& params = CurrentChainParameters();
    // Copied once and reused below, so "bestblockhash", "blocks" and "difficulty_bits" describe
    // the same block even if the chain moves on meanwhile.
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();

    Json pq = Json::object();
    pq["default_signature"] = std::string(crypto::GetDefaultSignatureScheme().name);
    pq["handshake_kem"] = std::string(crypto::GetHandshakeKemName());

    // Without a block sync manager the node reports its own chain as the header chain and is
    // never in initial block download.
    Json info = Json::object();
    if (sync != nullptr) {
        // One copy of the statistics supplies both the counters and "headers"; the reorg and
        // orphan figures come from the chain state's telemetry instead.
        const node::BlockSyncManager::SyncStats stats = sync->GetStats();
        const node::ChainTelemetry telemetry = chain.GetTelemetry();
        Json block_sync = Json::object();
        block_sync["blocks_connected"] = stats.blocks_connected;
        block_sync["frame_payload_drops"] = stats.frame_payload_drops;
        block_sync["getheaders_sent"] = stats.getheaders_sent;
        block_sync["headers_received"] = stats.headers_received;
        block_sync["inventories_received"] = stats.inventories_received;
        block_sync["max_reorg_depth"] = telemetry.max_reorg_depth;
        block_sync["orphan_blocks"] = telemetry.orphan_blocks;
        block_sync["pending_blocks"] = stats.pending_blocks;
        block_sync["reorg_events"] = telemetry.reorg_events;
        block_sync["stalls_detected"] = stats.stalls_detected;
        info["block_sync"] = std::move(block_sync);
        info["headers"] = stats.best_header_height;
        // Asked of the manager separately, not derived from the copied statistics.
        info["initial_block_download"] = !sync->IsSynced();
    } else {
        info["headers"] = chain.GetBlockCount();
        info["initial_block_download"] = false;
    }
    // Without a tip the hash is empty, and the height and difficulty bits below are 0, so the keys
    // are present in either case.
    info["bestblockhash"] = tip ? tip->hash_hex : std::string();
    info["blocks"] = tip ? tip->height : 0;
    info["chain"] = params.network_name;
    info["default_policy"] = "DIL";
    info["difficulty_bits"] = tip ? tip->header.bits : 0;
    info["pq"] = std::move(pq);
    info["utxo_entries"] = chain.GetUTXOCount();
    // Receives the same tip copy, which fixes the height at which the deployments are evaluated.
    info["versionbits"] = VersionBitsJson(chain, params, tip);
    return info;
}

// Lists the tips in the order the chain state returns them. "status" is derived from the flags and
// branch length of the same tip copy, so it agrees with the fields beside it.
Json RpcServer::HandleGetChainTips() {
    Json list = Json::array();
    for (const node::ChainTipInfo& tip : chain.GetChainTips()) {
        Json entry = Json::object();
        entry["branch_length"] = tip.branch_length;
        entry["hash"] = tip.hash;
        entry["height"] = tip.height;
        entry["in_active_chain"] = tip.in_active_chain;
        entry["status"] = ChainTipStatus(tip);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace brivane::rpc
