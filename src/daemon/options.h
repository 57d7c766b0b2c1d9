#ifndef BRIVANE_DAEMON_OPTIONS_H
#define BRIVANE_DAEMON_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace brivane::daemon {

// Every setting of brivod, gathered before anything else starts. Sources, each overriding the
// one before: these defaults, the configuration file, the BRV_* environment, the command line;
// the two lists accumulate over the sources instead. After ParseOptions returns only
// extra_static_seeds (from "seeds.json") and, in AppInitMain's own copy, the generated RPC
// credentials change.
//
// rpc_pass and wallet_pass are secrets: they are never printed or logged.
struct Options {
    std::string network = "mainnet";
    std::string data_dir;  // empty until derived: data/<canonical network name>
    std::string blocks_path;
    std::string utxo_path;
    std::string wallet_path;
    bool wallet_path_set = false;
    std::string wallet_pass;
    std::string wallet_pass_env;
    bool disable_wallet = false;
    bool no_wallet_autoload = false;
    std::string rpc_bind = "127.0.0.1";
    uint16_t rpc_port = 0;  // the network's RPC port unless a source set it
    bool rpc_port_set = false;
    std::string rpc_user;
    std::string rpc_pass;
    std::string rpc_pass_env;
    std::vector<std::string> rpc_allow_ips;
    bool unsafe_allow_remote = false;
    bool rpc_require_auth = true;
    bool rpc_read_only = false;
    uint16_t p2p_port = 0;  // the network's P2P port unless a source set it
    bool p2p_port_set = false;
    std::string mining_address;
    bool allow_generate = false;
    std::vector<std::string> connect_peers;
    std::string debug_log_path;
    std::string log_level = "debug";
    uint64_t log_max_size_mb = 0;
    uint64_t log_max_files = 0;
    std::string conf_path;
    bool no_conf = false;
    uint64_t mempool_limit_mb = 300;
    uint64_t mempool_expiry_seconds = 1209600;
    uint64_t mempool_rebroadcast_seconds = 1800;
    bool mempool_persist = true;
    std::string mempool_persist_path;
    uint64_t mempool_persist_interval_seconds = 60;
    double fee_estimator_decay = 0.95;
    uint64_t fee_estimator_samples = 512;
    uint32_t rpc_gbt_rate = 5;
    uint32_t rpc_submit_rate = 10;
    bool enable_upnp = false;
    bool seed_node = false;
    bool require_encryption = false;
    // Defaults to true on mainnet unless some source set it (require_authenticated_transport_set).
    bool require_authenticated_transport = false;
    bool require_authenticated_transport_set = false;
    bool allow_private_peers = false;
    // Not an option: filled by main from "seeds.json".
    std::vector<std::string> extra_static_seeds;
};

// Builds the record from all four sources, selects the process-wide network and derives the
// ports, data directory and file paths. "--help"/"-h" prints the usage text and ends the
// process with status 0. Failures throw std::runtime_error (or the numeric conversion's
// exception, whose text is "stoi", "stoul", "stoull" or "stod"; or std::invalid_argument
// "unknown network: <name>" for a network name that is no accepted one).
Options ParseOptions(int argc, char** argv);

// As ParseOptions, from the arguments after the program name. Returns false instead of
// exiting when help was asked for (`options` is then unspecified).
bool ParseOptionArguments(const std::vector<std::string>& arguments, Options& options);

// The 44 lines printed by "--help", each ending with a line feed.
const std::string& UsageText();

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_OPTIONS_H
