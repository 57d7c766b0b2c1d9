#include "rpc/rpc_server.h"

#include <iostream>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "node/chain_state.h"
#include "rpc/rpc_error.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

constexpr int64_t kDefaultPersistIntervalSeconds = 60;

// The pool's settings are signed; a configured value beyond their range means "as long as
// possible", not a negative (switched off) interval.
int64_t ToSignedSeconds(uint64_t seconds) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(seconds > kMax ? kMax : seconds);
}

}  // namespace

RpcServer::RpcServer(std::unique_ptr<wallet::HDWallet> wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
                     net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
                     net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
                     bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in,
                     std::string mempool_persist_path_in, uint64_t mempool_expiry_seconds_in,
                     uint64_t rebroadcast_interval_seconds_in, uint64_t mempool_persist_interval_seconds_in)
    : wallet(std::move(wallet_in)),
      wallet_enabled(wallet_enabled_in),
      chain(chain_in),
      peers(peers_in),
      sync(sync_in),
      addrman(addrman_in),
      dns_seeds(dns_seeds_in),
      mining_address(std::move(mining_address_in)),
      allow_generate(allow_generate_in),
      read_only(read_only_in),
      is_seed_node(is_seed_node_in),
      mempool_persist_path(std::move(mempool_persist_path_in)),
      mempool_expiry_seconds(ToSignedSeconds(mempool_expiry_seconds_in)),
      rebroadcast_interval_seconds(ToSignedSeconds(rebroadcast_interval_seconds_in)),
      mempool_persist_interval_seconds(mempool_persist_interval_seconds_in == 0
                                           ? kDefaultPersistIntervalSeconds
                                           : ToSignedSeconds(mempool_persist_interval_seconds_in)),
      pool(mempool_limit_bytes_in, mempool_persist_path.empty() ? std::string() : mempool_persist_path + ".journal",
           wallet_enabled_in) {
    if (const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo()) followed_tip = tip->hash;
    if (!mempool_persist_path.empty()) {
        // mempool.json, then the journal; neither stops the start.
        RestorePool();
        // The wallet learns the payments the file kept: a crash may have come before it
        // recorded them.
        FollowPoolInWallet();
    }
    if (mempool_expiry_seconds > 0 || rebroadcast_interval_seconds > 0 || !mempool_persist_path.empty()) {
        maintenance_thread = std::jthread([this](std::stop_token stop) { MaintenanceLoop(std::move(stop)); });
    }
    if (wallet_enabled) {
        wallet_follow_thread = std::jthread([this](std::stop_token stop) { WalletFollowLoop(std::move(stop)); });
    }
}

RpcServer::RpcServer(std::unique_ptr<wallet::HDWallet> wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
                     net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
                     net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
                     bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in)
    : RpcServer(std::move(wallet_in), wallet_enabled_in, chain_in, peers_in, sync_in, addrman_in, dns_seeds_in, is_seed_node_in,
                std::move(mining_address_in), allow_generate_in, read_only_in, mempool_limit_bytes_in, std::string(),
                0, 0, 0) {}

RpcServer::~RpcServer() {
    // Blocks still pending are caught up at the next start from the wallet's scan record (the
    // shutdown's SaveWallet follows them first).
    if (wallet_follow_thread.joinable()) {
        wallet_follow_thread.request_stop();
        wallet_follow_thread.join();
    }
    // The maintenance thread is the last one that touches the pool: it ends before the save.
    if (maintenance_thread.joinable()) {
        maintenance_thread.request_stop();
        maintenance_thread.join();
    }
    if (!mempool_persist_path.empty()) {
        std::string error;
        if (!SaveMempool(&error)) {
            std::cerr << "[mempool] warn: failed to persist mempool on shutdown: " +
                             (error.empty() ? "unknown error" : error) + "\n";
        }
    }
}

wallet::HDWallet* RpcServer::RequireWallet() {
    if (!wallet_enabled) ThrowRpcError(kRpcMethodNotFound, "wallet disabled");
    if (wallet == nullptr) ThrowRpcError(kRpcMethodNotFound, "wallet not loaded");
    // The pool's changes and the blocks that peers left while the wallet was busy: nobody uses
    // the wallet before it has followed them.
    FollowPendingInWalletLocked();
    return wallet.get();
}

const wallet::HDWallet* RpcServer::RequireWallet() const {
    if (!wallet_enabled) ThrowRpcError(kRpcMethodNotFound, "wallet disabled");
    if (wallet == nullptr) ThrowRpcError(kRpcMethodNotFound, "wallet not loaded");
    return wallet.get();
}

void RpcServer::SaveWallet() {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    FollowPendingInWalletLocked();
    SaveWalletLocked();
}

bool RpcServer::SaveWalletLocked() {
    if (wallet == nullptr || wallet->in_memory) return true;
    const bool saved = wallet->Save();
    ReportScanRecordWarningsLocked(*wallet);  // the record follows every successful save
    if (saved) return true;
    // A locked wallet refuses every save until it is unlocked: one line says so, not one per
    // block that pays it.
    if (wallet->locked) {
        if (wallet->locked_save_reported) return false;
        wallet->locked_save_reported = true;
    }
    // Otherwise nobody would learn of it: the block scans and the shutdown save have no caller
    // to answer, and the coins they found exist only in memory until a save succeeds.
    WarnWalletLocked("[wallet] warn: failed to save wallet " + wallet->path + ": " +
                     (wallet->last_error.empty() ? std::string("unknown error") : wallet->last_error));
    return false;
}

void RpcServer::WarnWalletLocked(const std::string& line) {
    std::cerr << line + "\n";
    if (wallet_warning_log) wallet_warning_log(line);
}

void RpcServer::AdoptScanRecordLocked(wallet::HDWallet& held) {
    held.AdoptScanRecord([this](const primitives::Hash256& hash) -> std::optional<uint64_t> {
        // An entry's height never changes once it exists.
        const node::BlockIndex* entry = chain.FindBlockIndex(util::HexEncode(hash.span()));
        if (entry == nullptr) return std::nullopt;
        return entry->height;
    }, chain.GetBlockCount());
    ReportScanRecordWarningsLocked(held);
}

void RpcServer::StoreScanRecordLocked(wallet::HDWallet& held) {
    held.StoreScanRecord();
    ReportScanRecordWarningsLocked(held);
}

void RpcServer::ReportScanRecordWarningsLocked(wallet::HDWallet& held) {
    for (const std::string& line : held.TakeScanRecordWarnings()) WarnWalletLocked(line);
}

void RpcServer::SetWalletWarningLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet_warning_log = std::move(log);
}


void RpcServer::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_requested = true;
    }
    stop_cv.notify_all();
}

bool RpcServer::StopRequested() const {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stop_requested;
}

bool RpcServer::SleepOnePollUnlessStopping() {
    std::unique_lock<std::mutex> lock(stop_mutex);
    // wait_for with a predicate resumes after spurious wake-ups for the rest of the interval.
    return !stop_cv.wait_for(lock, kWaitPollInterval, [this] { return stop_requested; });
}

}  // namespace brivane::rpc
