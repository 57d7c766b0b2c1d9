// Entry point of brivod: options, debug log, signals, the address book and DNS seeds, the
// component start-up (AppInitMain), the main loop and the orderly shutdown.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "config/network_config.h"
#include "daemon/allocator_arenas.h"
#include "daemon/data_dir_lock.h"
#include "daemon/debug_log.h"
#include "daemon/journal_path_check.h"
#include "daemon/manual_connect.h"
#include "daemon/options.h"
#include "daemon/peers_version.h"
#include "daemon/rpc_access.h"
#include "daemon/rpc_cookie.h"
#include "daemon/rpc_settings.h"
#include "daemon/seed_bootstrap.h"
#include "daemon/seeds_file.h"
#include "daemon/shutdown.h"
#include "daemon/stale_temp_files.h"
#include "net/addrman.h"
#include "net/dns_seed.h"
#include "net/peer_manager.h"
#include "net/pins.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "rpc/http/http_server.h"
#include "rpc/http/rate_limit.h"
#include "rpc/rpc_server.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"

#include <nlohmann/json.hpp>

namespace {

namespace daemon = brivane::daemon;
namespace net = brivane::net;
namespace config = brivane::config;
namespace util = brivane::util;
namespace rpc = brivane::rpc;
using daemon::LogDebug;
using daemon::Options;

constexpr std::chrono::milliseconds kMainLoopInterval{200};
constexpr std::chrono::seconds kAddressBookSaveInterval{60};
constexpr std::size_t kTargetOutboundPeers = 8;
constexpr std::size_t kMaxTopUpAttemptsPerPass = 2;
constexpr uint64_t kLoopDnsSeedAttempts = 4;
constexpr uint64_t kStartupDnsSeedAttempts = 16;
constexpr std::chrono::seconds kDnsRetryAfterSuccess{6};
constexpr std::chrono::seconds kDnsInitialBackoff{5};
constexpr std::chrono::seconds kDnsMaxBackoff{300};
constexpr std::chrono::seconds kStaticInitialBackoff{30};
constexpr std::chrono::seconds kStaticMaxBackoff{600};

// Console lines are flushed one by one: operators and supervisors read them as they happen,
// usually through a pipe or a file where the stream would otherwise be block-buffered.
void PrintLine(std::ostream& stream, std::string_view line) { stream << line << std::endl; }

void PrintFatal(std::string_view reason) { PrintLine(std::cerr, "[brivod] fatal: " + std::string(reason)); }

// The long-lived components of the node and what start-up learned about the RPC credentials.
// Kept on main's stack; AppInitMain fills it.
//
// Owned components, created in this order and released in reverse by DestroyComponents, each
// a std::unique_ptr member in this position once its subsystem is part of the node:
//   chain        node::ChainState
//   peer_manager net::PeerManager
//   sync_manager node::BlockSyncManager
//   rpc_server   rpc::RpcServer (owns the wallet)
//   http_server  rpc::HttpServer
struct NodeContext {
    std::unique_ptr<brivane::node::ChainState> chain;
    std::unique_ptr<net::PeerManager> peer_manager;
    std::unique_ptr<brivane::node::BlockSyncManager> sync_manager;
    std::unique_ptr<rpc::RpcServer> rpc_server;
    std::unique_ptr<rpc::HttpServer> http_server;
    // Owned by main; outlives every component.
    net::DnsSeedManager* dns_seeds = nullptr;
    std::filesystem::path cookie_path;
    bool cookie_written = false;
};

// Stops the running components in the one order that keeps every cross-component call valid:
// the HTTP server (no new RPC request), then block synchronisation (every peer session closed
// and receive thread joined), then the peer manager (listener closed, threads joined, peers
// disconnected). Each only when it exists; a stopped component is not stopped again.
//
// A wait method in progress ("waitfornewblock" without a time-out) holds the HTTP server's one
// thread; the RPC server's stop flag ends it with its current result, so it is raised first and
// stopping never depends on a new block arriving.
void StopComponents(NodeContext& context) noexcept {
    if (context.rpc_server) {
        context.rpc_server->RequestStop();
    }
    if (context.http_server) {
        context.http_server->Stop();
    }
    if (context.sync_manager) {
        context.sync_manager->Stop();
    }
    if (context.peer_manager) {
        context.peer_manager->Stop();
    }
}

// Releases the components in reverse order of creation. Must run after StopComponents: the
// RPC server, whose handlers peer receive threads call, goes only once those threads are gone.
void DestroyComponents(NodeContext& context) noexcept {
    context.cookie_path.clear();
    context.dns_seeds = nullptr;
    context.http_server.reset();
    // The RPC server joins its maintenance thread and saves the mempool file when it goes.
    context.rpc_server.reset();
    context.sync_manager.reset();
    context.peer_manager.reset();
    context.chain.reset();
}

// The one teardown for every way out of the daemon once AppInitMain has been entered (refused
// start-up, an exception, or after the orderly shutdown, which has already done both steps).
class ComponentTeardown {
public:
    explicit ComponentTeardown(NodeContext& context) : context_(context) {}
    ComponentTeardown(const ComponentTeardown&) = delete;
    ComponentTeardown& operator=(const ComponentTeardown&) = delete;
    ~ComponentTeardown() {
        StopComponents(context_);
        DestroyComponents(context_);
    }

private:
    NodeContext& context_;
};

// Generates the RPC credentials and writes them to the cookie file for the client.
bool WriteGeneratedCookie(Options& options, NodeContext& context) {
    const std::filesystem::path path = std::filesystem::path(options.data_dir) / daemon::kCookieFileName;
    std::string password = daemon::GenerateCookiePassword();
    std::string error;
    if (!daemon::WriteRpcCookie(path, daemon::kCookieUser, password, &error)) {
        util::SecureWipe(password);
        PrintFatal("unable to write RPC cookie at " + path.string());
        return false;
    }
    if (!daemon::RestrictCookiePermissions(path, &error)) {
        PrintLine(std::cerr, "[brivod] warn: " + error);
        PrintLine(std::cerr, "[brivod] warn: protect " + path.string() +
                                 " from other local users (or set --rpc-user/--rpc-pass explicitly)");
    }
    options.rpc_user = std::string(daemon::kCookieUser);
    util::SecureWipe(options.rpc_pass);
    options.rpc_pass = std::move(password);
    context.cookie_path = path;
    context.cookie_written = true;
    LogDebug("RPC auth cookie written to " + path.string());
    PrintLine(std::cout, "[brivod] RPC auth cookie: " + path.string());
    return true;
}

// The peer manager's own copy of the network record: this node's P2P port, data directory and
// transport flags, the listen address of a public seed, and the extra seeds from "seeds.json".
// The process-wide record stays as it is, with the network's own port and seed lists.
config::NetworkConfig MakePeerManagerConfig(const Options& options) {
    config::NetworkConfig copy = config::CurrentNetworkConfig();
    copy.p2p_port = options.p2p_port;
    copy.data_dir = options.data_dir;
    copy.require_authenticated_transport = options.require_authenticated_transport;
    copy.require_encryption = options.require_encryption || options.require_authenticated_transport;
    if (copy.require_authenticated_transport && copy.network_id == config::NetworkId::mainnet &&
        !copy.data_dir.empty() && !copy.static_seeds.empty()) {
        const std::filesystem::path pins = std::filesystem::path(copy.data_dir) / net::kSeedPinsFileName;
        std::error_code ignored;
        if (!std::filesystem::exists(pins, ignored)) {
            PrintLine(std::cerr, "[brivod] warn: no seed identity pins configured at " + pins.string());
            PrintLine(std::cerr,
                      "[brivod] warn: bootstrap seeds will not be identity-pinned unless p2p_seed_pins.txt is "
                      "populated out-of-band");
        }
    }
    if (options.seed_node) {
        copy.listen_address = "0.0.0.0";
    }
    copy.static_seeds.insert(copy.static_seeds.end(), options.extra_static_seeds.begin(),
                             options.extra_static_seeds.end());
    return copy;
}

// Creates the HTTP front end of the RPC server, announces it and starts it. Throws
// "failed to bind RPC port" when the port cannot be bound; the caller's teardown stops what runs.
void StartHttpServer(const Options& options, std::vector<std::string> allowed_clients, NodeContext& context) {
    rpc::HttpServerConfig settings = daemon::MakeHttpServerConfig(options, std::move(allowed_clients));
    rpc::RpcServer* rpc_server = context.rpc_server.get();
    rpc::HttpServer::Handler dispatch = [rpc_server](const nlohmann::json& request) {
        return rpc_server->Dispatch(request);
    };
    context.http_server = std::make_unique<rpc::HttpServer>(std::move(settings), std::move(dispatch));
    // The server holds the one copy of the password it needs; a short one leaves its bytes in
    // the moved-from text.
    daemon::WipeText(settings.rpc_password);

    const std::string endpoint = options.rpc_bind + ":" + std::to_string(options.rpc_port);
    LogDebug("HTTP/RPC server listening on " + endpoint);
    PrintLine(std::cout, "[brivod] brivane-node 0.1.0 (" +
                             std::string(config::NetworkIdName(config::CurrentNetworkConfig().network_id)) +
                             ") listening on " + endpoint);
    LogDebug("Starting HTTP server thread");
    context.http_server->Start();
}

// Start-up step 6: loads the wallet file, or creates it when nothing is at its path. A file
// that is there but does not load is never overwritten: the node then runs without a wallet.
std::unique_ptr<brivane::wallet::HDWallet> LoadOrCreateWallet(const Options& options) {
    if (options.disable_wallet) {
        PrintLine(std::cout, "[brivod] info: wallet disabled (node-only mode)");
        LogDebug("Wallet disabled via --disable-wallet/BRV_DISABLE_WALLET");
        return nullptr;
    }
    if (options.no_wallet_autoload && !options.wallet_path_set) {
        PrintLine(std::cout, "[brivod] info: wallet autoload skipped; use createwallet/loadwallet via RPC");
        LogDebug("Wallet autoload skipped via --no-wallet-autoload/BRV_NO_WALLET_AUTOLOAD");
        return nullptr;
    }
    const std::string& path = options.wallet_path;
    if (path.empty()) {
        LogDebug("Wallet path is empty; skipping wallet load");
        return nullptr;
    }
    LogDebug("Loading wallet from " + path);
    // Any entry counts, a dangling link or one that cannot be examined included: only a path
    // with nothing at it gets a new wallet.
    std::error_code ec;
    const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    std::string error;
    if (std::unique_ptr<brivane::wallet::HDWallet> loaded =
            brivane::wallet::HDWallet::Load(path, options.wallet_pass, &error)) {
        LogDebug("Wallet loaded successfully");
        return loaded;
    }
    if (exists) {
        std::string detail;
        if (options.wallet_pass.empty()) detail += " (passphrase not provided)";
        if (!error.empty()) detail += ": " + error;
        LogDebug("Wallet load failed; refusing to overwrite existing wallet" + detail);
        PrintLine(std::cout, "[brivod] warn: wallet file exists but could not be loaded" + detail);
        return nullptr;
    }
    PrintLine(std::cout, "[brivod] creating new wallet at " + path);
    if (!options.wallet_pass.empty()) {
        LogDebug("Wallet missing; creating new wallet with default parameters");
    } else {
        LogDebug("Wallet missing; creating new wallet (unencrypted, empty passphrase)");
        PrintLine(std::cout, "[brivod] warn: creating wallet with empty passphrase; run encryptwallet to set one");
    }
    std::unique_ptr<brivane::wallet::HDWallet> created =
        brivane::wallet::HDWallet::Create(path, options.wallet_pass, 0);
    if (!created) {
        LogDebug("Wallet creation failed");
        throw std::runtime_error("failed to create wallet");
    }
    created->birth_height = 0;
    created->last_scan_height = 0;
    created->Save();
    LogDebug("Wallet created successfully");
    return created;
}

// Creates, wires and starts the components in their fixed order. False after a refusal (its
// "[brivod] fatal: " line printed); component failures throw. Whatever was created stays in
// `context` for the caller's teardown.
bool AppInitMain(Options options, NodeContext* context, net::AddrManager* addrman,
                 net::DnsSeedManager* dns_seeds) {
    // This copy of the RPC password (configured or generated) is wiped however start-up ends;
    // the HTTP server keeps its own.
    const util::ScopedWipe wipe_rpc_pass(options.rpc_pass);
    // 1-2. RPC exposure.
    if (!daemon::IsLoopbackHost(options.rpc_bind) && !options.unsafe_allow_remote) {
        PrintFatal("refusing to bind RPC to non-loopback address without --unsafe-allow-remote");
        return false;
    }
    if (options.unsafe_allow_remote && options.rpc_allow_ips.empty()) {
        PrintFatal("non-loopback RPC requires at least one --rpc-allow-ip entry");
        return false;
    }

    // 3. The clients the HTTP server will admit (its settings are built at step 16).
    std::vector<std::string> allowed_clients = daemon::BuildRpcAllowList(options);

    // 4. Credentials: configured as a pair, or generated and handed to the client in the cookie.
    if (options.rpc_require_auth) {
        if (options.rpc_user.empty() != options.rpc_pass.empty()) {
            PrintFatal("--rpc-user and --rpc-pass must be set together");
            return false;
        }
        if (options.rpc_user.empty() && !WriteGeneratedCookie(options, *context)) {
            return false;
        }
    }

    // 5. Without authentication the RPC port must stay on this machine.
    if (!options.rpc_require_auth && options.rpc_user.empty() && options.rpc_pass.empty() &&
        !daemon::IsLoopbackHost(options.rpc_bind)) {
        PrintFatal("refusing to bind RPC to " + options.rpc_bind + " without authentication");
        return false;
    }

    // 6. Wallet: loaded, created, or none.
    std::unique_ptr<brivane::wallet::HDWallet> node_wallet = LoadOrCreateWallet(options);
    util::SecureWipe(options.wallet_pass);

    // 7. Chain state: genesis on a fresh directory, else the stored chain with its snapshots
    //    adopted or rebuilt by replay.
    context->chain = std::make_unique<brivane::node::ChainState>(options.blocks_path, options.utxo_path);
    LogDebug("Initializing chain state");
    std::string chain_error;
    if (!context->chain->Initialize(&chain_error)) {
        LogDebug("Chain initialization failed: " + chain_error);
        throw std::runtime_error("chain init failed: " + chain_error);
    }
    LogDebug("Chain state initialized successfully");
    // 8-9. Peer manager on its own copy of the network record.
    const config::NetworkConfig peer_config = MakePeerManagerConfig(options);
    context->peer_manager = std::make_unique<net::PeerManager>(peer_config);
    // 10. Block sync manager and its peer-address handler (into `addrman` with the network's
    //    own P2P port, not permanent).
    context->sync_manager = std::make_unique<brivane::node::BlockSyncManager>(*context->chain,
                                                                              context->peer_manager.get());
    if (addrman != nullptr) {
        const uint16_t network_port = config::CurrentNetworkConfig().p2p_port;
        context->sync_manager->SetPeerAddressHandler(
            [addrman, network_port](const std::string& address) { addrman->Add(address, network_port, false); });
    }
    context->dns_seeds = dns_seeds;
    // 11. RPC server; it takes the wallet over.
    const bool persist_mempool = options.mempool_persist;
    // The journal lies beside the pool file; a path it cannot keep records in is said once here,
    // not first by the payments it refuses.
    if (persist_mempool) {
        if (const std::optional<std::string> warning =
                daemon::UnusableJournalWarning(options.mempool_persist_path + ".journal")) {
            std::cerr << *warning;
        }
    }
    context->rpc_server = std::make_unique<rpc::RpcServer>(
        std::move(node_wallet), /*wallet_enabled_in=*/!options.disable_wallet, *context->chain,
        context->peer_manager.get(), context->sync_manager.get(), addrman, dns_seeds, options.seed_node,
        options.mining_address, options.allow_generate, options.rpc_read_only,
        daemon::MempoolLimitBytes(options.mempool_limit_mb),
        persist_mempool ? options.mempool_persist_path : std::string(), options.mempool_expiry_seconds,
        options.mempool_rebroadcast_seconds, persist_mempool ? options.mempool_persist_interval_seconds : 0);
    // 12. Fee estimator settings, before any thread can add samples.
    context->rpc_server->ConfigureFeeEstimator(options.fee_estimator_samples, options.fee_estimator_decay);
    rpc::SetRpcRateLimits(options.rpc_gbt_rate, options.rpc_submit_rate);
    // The wallet catches up with the blocks it has not scanned (a crash, a failed save) before
    // any peer can report new ones; a failed wallet save also reaches the debug log.
    context->rpc_server->SetWalletWarningLog([](const std::string& line) { LogDebug(line); });
    context->rpc_server->CatchUpWallet();
    // 13. The transaction handler, the two pool providers, then the block-connected handler.
    rpc::RpcServer* rpc_server = context->rpc_server.get();
    context->sync_manager->SetTxHandler([rpc_server](const brivane::primitives::CTransaction& tx, std::string* reason) {
        return rpc_server->AcceptTxFromPeer(tx, reason);
    });
    context->sync_manager->SetTxProviders(
        [rpc_server](const brivane::primitives::Hash256& txid) { return rpc_server->HasMempoolTx(txid); },
        [rpc_server](const brivane::primitives::Hash256& txid, std::vector<uint8_t>* out) {
            return rpc_server->GetMempoolTx(txid, out);
        });
    context->sync_manager->SetBlockConnectedHandler(
        [rpc_server](const brivane::primitives::CBlock& block, uint32_t height) { rpc_server->OnBlockConnected(block, height); });
    // 14. Start before the peer manager, so every admitted peer reaches it.
    LogDebug("Starting block sync manager");
    context->sync_manager->Start();
    // 15. Without a listener the node still makes outbound connections; the peer manager has
    //    printed why it could not bind.
    LogDebug("Starting peer listener on port " + std::to_string(peer_config.p2p_port));
    context->peer_manager->Start();
    // 16. HTTP server, dispatching every request to the RPC server.
    StartHttpServer(options, std::move(allowed_clients), *context);
    // 17. UPnP request.
    if (options.enable_upnp) {
        std::string external;
        if (net::MapUpnpPort(options.p2p_port, &external)) {
            std::string line = "[brivod] UPnP mapped P2P port " + std::to_string(options.p2p_port);
            if (!external.empty()) {
                line += " (external address " + external + ")";
            }
            PrintLine(std::cout, line);
        } else {
            PrintLine(std::cout, "[brivod] info: UPnP mapping requested but no compatible gateway was found");
        }
    }
    // 18. Static seeds (built-in and "seeds.json") on the network's own port.
    net::PeerManager* peers = context->peer_manager.get();
    const uint16_t seed_port = config::CurrentNetworkConfig().p2p_port;
    const bool static_connected = daemon::ConnectToSeeds(peers, addrman, peer_config.static_seeds, seed_port,
                                                         peer_config.static_seeds.size());
    // 19. DNS seeds: the manager's fresh results, else a direct resolution of the seed names.
    std::vector<std::string> dns_targets;
    if (dns_seeds != nullptr) {
        dns_seeds->MarkAllDue();
        dns_seeds->Refresh();
        dns_targets = dns_seeds->GetCachedAddresses();
    }
    if (dns_targets.empty() && !peer_config.dns_seeds.empty()) {
        dns_targets = daemon::ResolveDnsSeeds(peer_config.dns_seeds, addrman);
    }
    const bool dns_connected =
        daemon::ConnectToSeeds(peers, addrman, dns_targets, seed_port, kStartupDnsSeedAttempts);
    // 20. Manual targets, dialled at once and told in entry order.
    const bool manual_connected = daemon::ConnectManualPeers(options.connect_peers, *peers, std::cout);
    // 21.
    if (!static_connected && !dns_connected && !manual_connected) {
        PrintLine(std::cout, "[brivod] warn: no seed connections succeeded; waiting for inbound peers");
    }
    return true;
}

void SaveAddressBook(const net::AddrManager& addrman, const std::filesystem::path& peers_file,
                     bool warn_without_reason) {
    std::string error;
    if (!addrman.Save(peers_file, &error) && (warn_without_reason || !error.empty())) {
        PrintLine(std::cerr, "[brivod] warn: " + error);
    }
}

// Runs until SIGINT or SIGTERM, waking every 200 ms.
std::size_t CountOutboundPeers(const net::PeerManager& peers) {
    const std::vector<net::PeerManager::PeerInfo> infos = peers.GetPeers();
    return static_cast<std::size_t>(
        std::count_if(infos.begin(), infos.end(), [](const net::PeerManager::PeerInfo& info) { return !info.inbound; }));
}

// Keeps up to kTargetOutboundPeers outbound peers, a few new attempts per pass, from the address
// book. Identities of permanent (seed) entries are pinned.
void TopUpOutboundPeers(net::PeerManager& peers, net::AddrManager& addrman, uint16_t network_port) {
    const std::size_t outbound = CountOutboundPeers(peers);
    if (outbound >= kTargetOutboundPeers) {
        return;
    }
    const std::size_t tries = std::min(kMaxTopUpAttemptsPerPass, kTargetOutboundPeers - outbound);
    for (std::size_t i = 0; i < tries; ++i) {
        if (daemon::ShutdownRequested()) {
            return;
        }
        const std::optional<net::AddrManager::Entry> candidate = addrman.Select();
        if (!candidate) {
            return;
        }
        const uint16_t port = candidate->port == 0 ? network_port : candidate->port;
        // An entry that already has a session (in either direction) is not dialled again; it
        // is no failure of the entry either.
        std::string error;
        const bool success = peers.Connect(candidate->host, port, &error, candidate->permanent);
        if (success || error != net::PeerManager::kAlreadyConnectedError) {
            addrman.MarkAttempt(candidate->host, port, success);
        }
    }
}

// When the address book cannot keep the node connected: the DNS seeds, then (when they fail)
// the built-in static seeds, each with its own back-off. Extra seeds from "seeds.json" are not
// used here; they are permanent address-book entries.
class SeedFallback {
public:
    using Clock = std::chrono::steady_clock;

    void MaybeRun(net::PeerManager& peers, net::AddrManager& addrman, net::DnsSeedManager& dns_seeds,
                  const config::NetworkConfig& network) {
        const std::size_t outbound = CountOutboundPeers(peers);
        const bool needed = outbound == 0 || (outbound < kTargetOutboundPeers && !addrman.Select());
        if (!needed) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= next_dns_) {
            std::vector<std::string> targets = dns_seeds.GetCachedAddresses();
            if (targets.empty() && !network.dns_seeds.empty()) {
                targets = daemon::ResolveDnsSeeds(network.dns_seeds, &addrman);
            }
            if (daemon::ConnectToSeeds(&peers, &addrman, targets, network.p2p_port, kLoopDnsSeedAttempts)) {
                next_dns_ = now + kDnsRetryAfterSuccess;
                dns_backoff_ = kDnsInitialBackoff;
                return;
            }
            dns_backoff_ = std::min(2 * dns_backoff_, kDnsMaxBackoff);
            next_dns_ = now + dns_backoff_ + dns_backoff_ / 4;
        }
        if (now >= next_static_ && !network.static_seeds.empty()) {
            const bool connected = daemon::ConnectToSeeds(&peers, &addrman, network.static_seeds, network.p2p_port,
                                                          network.static_seeds.size());
            static_backoff_ = connected ? kStaticInitialBackoff : std::min(2 * static_backoff_, kStaticMaxBackoff);
            next_static_ = now + static_backoff_ + static_backoff_ / 4;
        }
    }

private:
    std::chrono::seconds dns_backoff_ = kDnsInitialBackoff;
    Clock::time_point next_dns_ = Clock::now();
    std::chrono::seconds static_backoff_ = kStaticInitialBackoff;
    Clock::time_point next_static_ = Clock::now();
};

void RunMainLoop(const Options& options, net::AddrManager& addrman, net::DnsSeedManager& dns_seeds,
                 NodeContext& context) {
    using Clock = std::chrono::steady_clock;
    const std::filesystem::path peers_file = std::filesystem::path(options.data_dir) / daemon::kPeersFileName;
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    SeedFallback fallback;
    Clock::time_point next_save = Clock::now() + kAddressBookSaveInterval;
    while (!daemon::ShutdownRequested()) {
        dns_seeds.Refresh();
        if (context.peer_manager && !daemon::ShutdownRequested()) {
            TopUpOutboundPeers(*context.peer_manager, addrman, network.p2p_port);
        }
        // A lost "--connect-peer" or "addnode" peer: the address book knows it only under the
        // network's default port, so it is dialled again from its own record (one per pass, a
        // few seconds after the loss, then backing off up to a minute).
        if (context.peer_manager && !daemon::ShutdownRequested()) {
            context.peer_manager->RedialManualPeer();
        }
        if (context.peer_manager && !daemon::ShutdownRequested()) {
            fallback.MaybeRun(*context.peer_manager, addrman, dns_seeds, network);
        }
        const Clock::time_point now = Clock::now();
        if (now >= next_save) {
            SaveAddressBook(addrman, peers_file, /*warn_without_reason=*/false);
            next_save = now + kAddressBookSaveInterval;
        }
        daemon::WaitForShutdownSignal(kMainLoopInterval);
    }
}

std::string WalletDescription(const Options& options) {
    if (options.disable_wallet) {
        return "disabled";
    }
    if (options.no_wallet_autoload && !options.wallet_path_set) {
        return "autoload_skipped";
    }
    return options.wallet_path.empty() ? "<unset>" : options.wallet_path;
}

// Takes the data directory for this process. False (with the fatal line printed) when another
// process holds it or the lock cannot be taken; the directory is then left as it was. A path
// that cannot be a directory at all is not locked: nothing can be written under it, and the
// start-up step that first needs it reports why.
bool LockDataDirectory(const Options& options, daemon::DataDirLock& lock) {
    std::string error;
    switch (lock.Acquire(options.data_dir, &error)) {
        case daemon::DataDirLock::Result::kAcquired:
        case daemon::DataDirLock::Result::kNoDirectory:
            return true;
        case daemon::DataDirLock::Result::kInUse:
            PrintFatal("data directory " + options.data_dir + " is in use by another process");
            return false;
        case daemon::DataDirLock::Result::kFailed:
            PrintFatal(error);
            return false;
    }
    return false;
}

// Temporary files of atomic writes that a killed process left behind, in the data directory and
// beside the files this node keeps outside it.
void RemoveStaleTemporaries(const Options& options) {
    std::vector<std::filesystem::path> outside;
    for (const std::string* path : {&options.wallet_path, &options.blocks_path, &options.utxo_path}) {
        if (!path->empty()) {
            outside.emplace_back(*path);
        }
    }
    for (const std::filesystem::path& removed : daemon::RemoveStaleTempFiles(options.data_dir, outside)) {
        LogDebug("Removed stale temporary file " + removed.string());
    }
}

int RunDaemon(int argc, char** argv) {
    Options options = daemon::ParseOptions(argc, argv);
    // Held until the process ends. Taken before anything else is written -- the debug log too,
    // which may live in the data directory -- so that a second node changes nothing.
    daemon::DataDirLock data_dir_lock;
    if (!LockDataDirectory(options, data_dir_lock)) {
        return 1;
    }
    if (!options.debug_log_path.empty()) {
        daemon::OpenDebugLog(options);
    }
    daemon::InstallSignalHandlers();
    LogDebug("brivod starting on network=" + options.network + ", data_dir=" + options.data_dir +
             ", wallet=" + WalletDescription(options) + ", rpc=" + options.rpc_bind + ":" +
             std::to_string(options.rpc_port) + ", p2p_port=" + std::to_string(options.p2p_port));

    if (data_dir_lock.held()) {
        RemoveStaleTemporaries(options);
    }

    const std::filesystem::path data_dir(options.data_dir);
    daemon::LoadExtraSeeds(data_dir, options.extra_static_seeds, std::cerr);
    daemon::ResetStalePeersCache(data_dir, std::cout);

    const std::filesystem::path peers_file = data_dir / daemon::kPeersFileName;
    net::AddrManager addrman;
    std::string load_error;
    if (!addrman.Load(peers_file, &load_error)) {
        PrintLine(std::cerr, "[brivod] warn: " + load_error);
    }
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    net::DnsSeedManager dns_seeds(options.allow_private_peers);
    dns_seeds.SetSeeds(network.dns_seeds);

    NodeContext context;
    ComponentTeardown teardown(context);
    const bool started = AppInitMain(options, &context, &addrman, &dns_seeds);
    // Only start-up needed them; the HTTP server holds its own copy of the RPC password.
    util::SecureWipe(options.wallet_pass);
    daemon::WipeText(options.rpc_pass);
    if (!started) {
        return 1;
    }

    // Seed hosts are permanent address-book entries on the network's own port (not the
    // --p2p-port override, which only moves this node's listener).
    for (const std::string& host : network.static_seeds) {
        addrman.Add(host, network.p2p_port, /*permanent=*/true);
    }
    for (const std::string& host : options.extra_static_seeds) {
        addrman.Add(host, network.p2p_port, /*permanent=*/true);
    }

    RunMainLoop(options, addrman, dns_seeds, context);

    LogDebug("Shutdown: stopping services");
    StopComponents(context);
    // Every thread that could use the wallet has stopped: the shutdown save (result ignored).
    if (context.rpc_server) {
        context.rpc_server->SaveWallet();
    }
    LogDebug("Shutdown: completed");
    SaveAddressBook(addrman, peers_file, /*warn_without_reason=*/true);
    DestroyComponents(context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: a heap a thread made earlier would stay.
    brivane::daemon::LimitAllocatorArenas();
    try {
        return RunDaemon(argc, argv);
    } catch (const std::exception& e) {
        LogDebug(std::string("fatal exception: ") + e.what());
        PrintFatal(e.what());
    } catch (...) {
        LogDebug("fatal exception: unknown exception");
        PrintFatal("unknown exception");
    }
    return 1;
}
