// Network methods: the peer list, the address book and DNS seed figures, a health summary,
// manual connections and the per-peer message rate limits of block synchronisation. Every
// component they read may be absent; each handler then reports zeros, false or empty lists,
// or fails where an action needs the component.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "net/addrman.h"
#include "net/dns_seed.h"
#include "net/peer_manager.h"
#include "net/socket.h"
#include "net/time_offsets.h"
#include "node/block_index.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/methods/node_address.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "util/json_number.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// The outbound peer count the main loop keeps up.
constexpr int64_t kOutboundTarget = 8;
// A reorganisation deeper than this is worth a warning.
constexpr uint64_t kDeepReorgDepth = 5;

// One per-peer message limit of "setnetworklimits": its member name and its default.
struct RateLimitParam {
    const char* name;
    uint64_t default_per_sec;
};

// In the order BlockSyncManager::SetRateLimits takes them.
constexpr RateLimitParam kInvLimit{"inv_per_sec", 1000};
constexpr RateLimitParam kGetDataLimit{"getdata_per_sec", 200};
constexpr RateLimitParam kHeadersLimit{"headers_per_sec", 50};
constexpr RateLimitParam kBlockLimit{"block_per_sec", 20};
constexpr RateLimitParam kTxLimit{"tx_per_sec", 200};

// A peer id or a limit: an integer as is (a negative one as its two's-complement value), a real
// truncated when the result fits 64 bits, nothing for a real beyond. Unlike ParamNumber it
// refuses a boolean with the library's type error, as it does every other non-number.
std::optional<uint64_t> StrictUnsignedParam(const Json& value) {
    if (value.is_number_integer()) return value.get<Json::number_unsigned_t>();
    return util::JsonWholeNumber<uint64_t>(value);
}

uint64_t LimitParam(const Json& params, const RateLimitParam& limit) {
    if (!params.is_object() || !params.contains(limit.name)) return limit.default_per_sec;
    const std::optional<uint64_t> value = StrictUnsignedParam(params[limit.name]);
    if (!value) throw std::runtime_error(std::string(limit.name) + " out of range");
    return *value;
}

// One DNS seed record as "listdnsseeds" shows it.
Json SeedJson(const net::DnsSeedManager::SeedStatus& seed) {
    Json entry = Json::object();
    entry["addresses"] = seed.addresses;
    entry["host"] = seed.host;
    entry["last_resolve_time"] = static_cast<uint64_t>(seed.last_resolve_time);
    entry["resolve_attempts"] = seed.resolve_attempts;
    entry["resolve_failures"] = seed.resolve_failures;
    return entry;
}

// One DNS seed record as "getseedhealth" shows it: the address count instead of the addresses.
Json SeedHealthJson(const net::DnsSeedManager::SeedStatus& seed) {
    Json entry = Json::object();
    entry["address_count"] = seed.addresses.size();
    entry["host"] = seed.host;
    entry["last_resolve_time"] = static_cast<uint64_t>(seed.last_resolve_time);
    entry["resolve_attempts"] = seed.resolve_attempts;
    entry["resolve_failures"] = seed.resolve_failures;
    return entry;
}

// The DNS seed counts of "getnetworkinfo".
struct SeedCounts {
    uint64_t total = 0;
    uint64_t resolved = 0;  // with at least one cached address
    uint64_t failed = 0;    // without addresses and with at least one failure
    uint64_t cached_addresses = 0;
};

SeedCounts CountSeeds(const std::vector<net::DnsSeedManager::SeedStatus>& seeds) {
    SeedCounts counts;
    for (const net::DnsSeedManager::SeedStatus& seed : seeds) {
        ++counts.total;
        if (!seed.addresses.empty()) {
            ++counts.resolved;
        } else if (seed.resolve_failures > 0) {
            ++counts.failed;
        }
        counts.cached_addresses += seed.addresses.size();
    }
    return counts;
}

// floor(limit x 9 / 10) without the product's overflow for a limit near the 64-bit range.
uint64_t NinetyPercentOf(uint64_t limit) { return limit / 10 * 9 + limit % 10 * 9 / 10; }

// Whole seconds of `tip_time` before now; 0 for a tip stamped in the future.
uint64_t TipAgeSeconds(uint64_t tip_time) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now <= 0 || tip_time >= static_cast<uint64_t>(now)) return 0;
    return static_cast<uint64_t>(now) - tip_time;
}

Json TelemetryJson(const node::ChainTelemetry& telemetry) {
    Json out = Json::object();
    out["max_reorg_depth"] = telemetry.max_reorg_depth;
    out["orphan_blocks"] = telemetry.orphan_blocks;
    out["reorg_events"] = telemetry.reorg_events;
    out["utxo_snapshot_dirty"] = telemetry.utxo_snapshot_dirty;
    out["utxo_snapshot_failures"] = telemetry.utxo_snapshot_failures;
    return out;
}

}  // namespace

Json RpcServer::HandleAddNode(const Json& params) {
    if (peers == nullptr) throw std::runtime_error("P2P networking is disabled");
    if (!params.is_object() || !params.contains("address")) throw std::runtime_error("addnode expects params.address");
    // "addnode" only adds: a member it would ignore ("command":"remove", a typo) is refused
    // rather than answered with true while nothing it asked for happens.
    for (auto member = params.begin(); member != params.end(); ++member) {
        if (member.key() != "address") {
            throw std::runtime_error("addnode takes only params.address; unknown member \"" + member.key() + "\"");
        }
    }
    const std::string address = params["address"].get<std::string>();
    // The network's own P2P port, whatever port this node was told to listen on.
    const auto default_port =
        static_cast<uint16_t>(consensus::GetChainParameters(config::CurrentNetworkConfig().network_id).p2p_port);
    const NodeEndpoint endpoint = SplitNodeAddress(address, default_port);

    std::string reason;
    const std::string host = DialHost(endpoint.host);
    // A node it already has a session with, in either direction, is not dialled twice; naming
    // it makes it a manual peer all the same.
    if (!peers->Connect(host, endpoint.port, &reason, /*pin_identity=*/true) &&
        reason != net::PeerManager::kAlreadyConnectedError) {
        throw std::runtime_error(reason.empty() ? std::string("failed to connect to peer")
                                                : "failed to connect to peer: " + reason);
    }
    // The main loop dials it again whenever it is lost, until "disconnectnode" lets it go.
    peers->AddManualPeer(host, endpoint.port);
    std::lock_guard<std::mutex> lock(added_nodes_mutex);
    if (std::find(added_nodes.begin(), added_nodes.end(), address) == added_nodes.end()) {
        added_nodes.push_back(address);
    }
    return true;
}

Json RpcServer::HandleDisconnectNode(const Json& params) {
    if (peers == nullptr) throw std::runtime_error("P2P networking is disabled");
    if (!params.is_object() || !params.contains("id")) throw std::runtime_error("disconnectnode expects params.id");
    // An id outside 64 bits names no peer.
    const std::optional<uint64_t> id = StrictUnsignedParam(params["id"]);
    // A manual peer disconnected here stays away until "addnode" names it again.
    if (!id || !peers->DisconnectByOperator(*id)) throw std::runtime_error("peer not found");
    return true;
}

Json RpcServer::HandleGetAddedNodeInfo() {
    std::vector<std::string> entries;
    {
        std::lock_guard<std::mutex> lock(added_nodes_mutex);
        entries = added_nodes;
    }
    std::vector<std::string> peer_addresses;
    if (peers != nullptr) {
        for (const net::PeerManager::PeerInfo& peer : peers->GetPeers()) peer_addresses.push_back(peer.address);
    }
    Json list = Json::array();
    for (const std::string& entry : entries) {
        Json item = Json::object();
        item["address"] = entry;
        item["connected"] = AddedNodeConnected(entry, peer_addresses, net::ResolveHost);
        list.push_back(std::move(item));
    }
    return list;
}

Json RpcServer::HandleGetPeerInfo() {
    Json list = Json::array();
    if (peers == nullptr) return list;
    const std::vector<net::PeerManager::PeerInfo> connected = peers->GetPeers();
    std::unordered_map<uint64_t, node::BlockSyncManager::PeerSyncStats> stats_by_id;
    if (sync != nullptr) {
        for (const node::BlockSyncManager::PeerSyncStats& stats : sync->GetPeerStats()) {
            stats_by_id.emplace(stats.id, stats);  // the first record of an id counts
        }
    }
    for (const net::PeerManager::PeerInfo& peer : connected) {
        Json item = Json::object();
        item["address"] = MaskPeerAddress(peer.address);
        item["id"] = peer.id;
        item["inbound"] = peer.inbound;
        const auto found = stats_by_id.find(peer.id);
        if (found != stats_by_id.end()) {
            item["in_flight_count"] = found->second.in_flight;
            item["last_response_ms"] = found->second.last_response_ms;
            item["stall_count"] = found->second.stall_count;
        } else {
            item["in_flight_count"] = 0;
            item["last_response_ms"] = 0;
            item["stall_count"] = 0;
        }
        list.push_back(std::move(item));
    }
    return list;
}

Json RpcServer::HandleGetNetworkInfo() {
    const config::NetworkConfig& config = config::CurrentNetworkConfig();
    Json info = Json::object();
    info["encryption_default"] = config.transport_mode == 0;
    info["network"] = config.network_name;
    info["p2p_port"] = config.p2p_port;
    info["relayfee"] = kMinRelayFeeDovsPerVbyte;
    info["rpc_port_default"] = config.rpc_port;
    info["service_bits"] = config.services;
    info["time_offset"] = net::GetMedianTimeOffset();

    net::AddrManager::SeedStats seed_stats;
    info["addrman_entries"] = addrman != nullptr ? addrman->GetEntryCount() : 0;
    if (addrman != nullptr) seed_stats = addrman->GetSeedStats();
    info["seeds_dns_addresses"] = seed_stats.dns_addresses;
    info["seeds_dns_failures"] = seed_stats.dns_failures;
    info["seeds_dns_lookups"] = seed_stats.dns_lookups;
    info["seeds_static"] = seed_stats.static_seeds;

    const SeedCounts seeds = dns_seeds != nullptr ? CountSeeds(dns_seeds->GetSeedStatus()) : SeedCounts{};
    info["cached_seed_peers"] = seeds.cached_addresses;
    info["dns_seeds_failed"] = seeds.failed;
    info["dns_seeds_resolved"] = seeds.resolved;
    info["dns_seeds_total"] = seeds.total;
    info["seeds_resolved"] = static_cast<int64_t>(seeds.resolved);

    if (peers != nullptr) {
        const net::PeerManager::NetworkStatus status = peers->GetNetworkStatus();
        info["dns_seeds"] = status.dns_seeds;
        info["inbound"] = status.inbound;
        info["inbound_seen"] = status.inbound_seen;
        info["listening"] = status.listening;
        info["outbound"] = status.outbound;
        info["outbound_target"] = kOutboundTarget;
        info["peer_count"] = status.peer_count;
        info["reachable"] = status.inbound_seen;
        info["static_seeds"] = status.static_seeds;
    } else {
        info["dns_seeds"] = Json::array();
        info["inbound"] = 0;
        info["inbound_seen"] = false;
        info["outbound"] = 0;
        info["peer_count"] = 0;
        info["reachable"] = false;
        info["static_seeds"] = Json::array();
    }

    node::BlockSyncManager::SyncStats sync_stats;
    if (sync != nullptr) sync_stats = sync->GetStats();
    info["pending_blocks"] = sync_stats.pending_blocks;
    info["stalls_detected"] = sync_stats.stalls_detected;
    return info;
}

Json RpcServer::HandleSetNetworkLimits(const Json& params) {
    if (sync == nullptr) throw std::runtime_error("block sync manager unavailable");
    // Every limit is read before any is applied, so a bad member changes nothing.
    const uint64_t inv = LimitParam(params, kInvLimit);
    const uint64_t getdata = LimitParam(params, kGetDataLimit);
    const uint64_t headers = LimitParam(params, kHeadersLimit);
    const uint64_t block = LimitParam(params, kBlockLimit);
    const uint64_t tx = LimitParam(params, kTxLimit);
    sync->SetRateLimits(inv, getdata, headers, block, tx);
    Json applied = Json::object();
    applied[kBlockLimit.name] = block;
    applied[kGetDataLimit.name] = getdata;
    applied[kHeadersLimit.name] = headers;
    applied[kInvLimit.name] = inv;
    applied[kTxLimit.name] = tx;
    return applied;
}

Json RpcServer::HandleGetSeedHealth() {
    Json result = Json::object();
    result["is_seed_node"] = is_seed_node;
    if (!is_seed_node) return result;

    net::PeerManager::NetworkStatus status;
    if (peers != nullptr) status = peers->GetNetworkStatus();
    result["inbound"] = status.inbound;
    result["inbound_seen"] = status.inbound_seen;
    result["listening"] = status.listening;
    result["outbound"] = status.outbound;
    result["reachable"] = status.inbound_seen;
    result["known_addresses"] = addrman != nullptr ? addrman->GetEntryCount() : 0;
    Json seeds = Json::array();
    if (dns_seeds != nullptr) {
        for (const net::DnsSeedManager::SeedStatus& seed : dns_seeds->GetSeedStatus()) {
            seeds.push_back(SeedHealthJson(seed));
        }
    }
    result["seeds"] = std::move(seeds);
    return result;
}

Json RpcServer::HandleListDnsSeeds() {
    Json list = Json::array();
    if (dns_seeds == nullptr) return list;
    for (const net::DnsSeedManager::SeedStatus& seed : dns_seeds->GetSeedStatus()) list.push_back(SeedJson(seed));
    return list;
}

Json RpcServer::HandleRefreshDnsSeeds() {
    if (dns_seeds == nullptr) ThrowRpcError(kRpcMethodNotFound, "DNS seed manager is not available");
    dns_seeds->MarkAllDue();
    dns_seeds->Refresh();
    return HandleListDnsSeeds();
}

Json RpcServer::HandleGetHealth() {
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    const node::ChainTelemetry telemetry = chain.GetTelemetry();
    const uint64_t blocks = tip ? tip->height : 0;

    Json chain_info = Json::object();
    chain_info["bestblockhash"] = tip ? tip->hash_hex : std::string();
    chain_info["blocks"] = blocks;
    chain_info["chain"] = consensus::GetChainParameters(config::CurrentNetworkConfig().network_id).network_name;
    chain_info["difficulty_bits"] = tip ? tip->header.bits : 0;
    chain_info["headers"] = sync != nullptr ? sync->GetStats().best_header_height : blocks;
    chain_info["initial_block_download"] = sync != nullptr && !sync->IsSynced();
    chain_info["telemetry"] = TelemetryJson(telemetry);
    chain_info["tip_age_seconds"] = tip ? Json(TipAgeSeconds(tip->header.time)) : Json(nullptr);
    chain_info["tip_timestamp"] = tip ? tip->header.time : 0;

    uint64_t pool_bytes = 0;
    uint64_t limit_bytes = 0;
    double min_fee = 0.0;
    std::size_t pool_size = 0;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        pool_bytes = pool.mempool_bytes;
        limit_bytes = pool.mempool_limit_bytes;
        min_fee = pool.mempool_min_fee;
        pool_size = pool.mempool.size();
    }
    Json pool_json = Json::object();
    pool_json["bytes"] = pool_bytes;
    pool_json["limit_bytes"] = limit_bytes;
    pool_json["mempoolminfee"] = min_fee;
    pool_json["size"] = pool_size;

    Json peer_info = Json::object();
    std::optional<net::PeerManager::NetworkStatus> status;
    if (peers != nullptr) status = peers->GetNetworkStatus();
    peer_info["inbound"] = status ? status->inbound : 0;
    peer_info["outbound"] = status ? status->outbound : 0;
    peer_info["service_bits"] = status ? status->services : 0;
    peer_info["total"] = status ? status->peer_count : 0;

    Json warnings = Json::array();
    if (blocks == 0) warnings.push_back("no blocks connected yet");
    if (status && status->peer_count == 0) warnings.push_back("no active peers");
    if (limit_bytes != 0 && pool_bytes >= NinetyPercentOf(limit_bytes)) {
        warnings.push_back("mempool usage above 90% of configured limit");
    }
    if (telemetry.reorg_events != 0 && telemetry.max_reorg_depth > kDeepReorgDepth) {
        warnings.push_back("deep reorg observed; review fork status");
    }
    if (telemetry.utxo_snapshot_dirty) warnings.push_back("utxo snapshot not persisted; check disk space/permissions");

    Json health = Json::object();
    health["chain"] = std::move(chain_info);
    health["mempool"] = std::move(pool_json);
    health["ok"] = warnings.empty();
    health["peers"] = std::move(peer_info);
    health["warnings"] = std::move(warnings);
    return health;
}

}  // namespace brivane::rpc
