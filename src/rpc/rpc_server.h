#ifndef BRIVANE_RPC_RPC_SERVER_H
#define BRIVANE_RPC_RPC_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane::node {
class ChainState;
class BlockSyncManager;
}  // namespace brivane::node

namespace brivane::net {
class PeerManager;
class AddrManager;
class DnsSeedManager;
}  // namespace brivane::net

namespace brivane::wallet {
class HDWallet;
}  // namespace brivane::wallet

namespace brivane::rpc {

// The node's one object behind JSON-RPC: the dispatcher and one handler member per method. It
// refers to the chain state and, where they exist, to the peer manager, the block sync
// manager, the address book and the DNS seed manager; none of them is owned, and each outlives
// this object (start-up destroys it first).
//
// Threads: Dispatch and every handler run on the HTTP server thread, one request at a time.
// RequestStop may be called from any thread.
//
// Lock order, outer first: wallet_mutex, then the chain state's own lock (taken inside its
// readers). added_nodes_mutex and stop_mutex guard only their own data and are never held
// while anything else is called or locked.
class RpcServer {
public:
    // Arguments in the order start-up passes them. The wallet is not owned here: its object
    // and its lifecycle methods own it.
    RpcServer(wallet::HDWallet* wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
              net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
              net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
              bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in,
              std::string mempool_persist_path_in, uint64_t mempool_expiry_seconds_in,
              uint64_t rebroadcast_interval_seconds_in, uint64_t mempool_persist_interval_seconds_in);
    // Arguments 1 to 12 only: no persistence and no timed maintenance.
    RpcServer(wallet::HDWallet* wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
              net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
              net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
              bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;
    RpcServer(RpcServer&&) = delete;
    RpcServer& operator=(RpcServer&&) = delete;

    // The loaded wallet. Throws RpcError -32601 "wallet disabled" when wallet support is off,
    // else "wallet not loaded" when none is loaded. Call with wallet_mutex held and use the
    // pointer only while it stays held.
    wallet::HDWallet* RequireWallet();
    const wallet::HDWallet* RequireWallet() const;

    // One JSON-RPC request in, one reply object out ("jsonrpc", "id", and "result" or
    // "error"). Never throws for anything a client sends.
    nlohmann::json Dispatch(const nlohmann::json& request);

    // Ends every wait in progress, and every later one, with its result for the chain as it
    // stands. Raised once at shutdown, before the HTTP server is stopped, so that stopping
    // never depends on a new block arriving.
    void RequestStop();
    [[nodiscard]] bool StopRequested() const;

    // ---- Chain queries ----
    nlohmann::json HandleGetBestBlockHash();
    nlohmann::json HandleGetBlockCount();
    nlohmann::json HandleGetBlockHash(const nlohmann::json& params);
    nlohmann::json HandleGetBlock(const nlohmann::json& params);
    nlohmann::json HandleGetBlockchainInfo(const nlohmann::json& params) const;
    nlohmann::json HandleGetChainTips();
    nlohmann::json HandleWaitForNewBlock(const nlohmann::json& params);
    nlohmann::json HandleWaitForBlockHeight(const nlohmann::json& params);
    nlohmann::json HandleWaitForBlock(const nlohmann::json& params);

    // Time between two tests of a wait's condition.
    static constexpr std::chrono::milliseconds kWaitPollInterval{250};

private:
    // Sleeps one poll interval unless a stop is (or becomes) requested; false when it is.
    bool SleepOnePollUnlessStopping();

    wallet::HDWallet* wallet;  // null when none is loaded; read and replaced under wallet_mutex
    mutable std::mutex wallet_mutex;  // serialises every use of the wallet; outermost lock
    bool wallet_enabled;
    node::ChainState& chain;
    net::PeerManager* peers;
    node::BlockSyncManager* sync;
    net::AddrManager* addrman;
    net::DnsSeedManager* dns_seeds;
    std::string mining_address;
    bool allow_generate;
    bool read_only;
    bool is_seed_node;

    // Pool settings as start-up configured them; the signed intervals are "on" above 0.
    uint64_t mempool_limit_bytes;
    std::string mempool_persist_path;  // empty: persistence off
    int64_t mempool_expiry_seconds;
    int64_t rebroadcast_interval_seconds;
    int64_t mempool_persist_interval_seconds;  // 60 when configured as 0

    std::vector<std::string> added_nodes;
    std::mutex added_nodes_mutex;

    // The stop flag of the waits. stop_mutex guards stop_requested and pairs with stop_cv.
    mutable std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_requested = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_RPC_SERVER_H
