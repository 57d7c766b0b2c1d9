/*
 * Holds one constant table that ties a setting's command-line forms, configuration keys and
 * environment variable to the Options member it fills. The three Find functions search it from the
 * top, one for each kind of name, and return the matching row or null. ApplyTextValue takes such a
 * row and a text, lets the type of the row's target pick the conversion, stores the result, checks
 * the row's rule and raises its companion flag. The table is constant and has static storage, so
 * row pointers stay valid and lookups share no changing state.
 */
#include "daemon/option_table.h"

#include <algorithm>
#include <type_traits>

#include "daemon/option_values.h"

namespace brivane::daemon {
namespace {

using Cli = std::array<CommandLineForm, 3>;
using Keys = std::array<std::string_view, 2>;

using enum OptionRule;

// Makes the spelling that switches a flag off: "--no-mempool-persist" sits in the same row as
// "--mempool-persist" and targets the same member, and the false given here is what sets it apart.
// The forms written with a name alone take the struct's default for that field.
constexpr CommandLineForm Off(std::string_view name) { return CommandLineForm{name, false}; }

// clang-format off
constexpr auto kOptionTable = std::to_array<OptionRow>({
    {TextValue{&Options::network}, Cli{{{"--network"}}}, Keys{"network"}, "BRV_NETWORK"},
    {TextValue{&Options::data_dir}, Cli{{{"--data-dir"}}}, Keys{"datadir", "datadirectory"}, "BRV_DATA_DIR"},
    // Read, but always replaced by the path derived from the data directory.
    {TextValue{&Options::blocks_path}, Cli{}, Keys{}, "BRV_BLOCKS_PATH"},
    {TextValue{&Options::utxo_path}, Cli{}, Keys{}, "BRV_UTXO_PATH"},
    {TextValue{&Options::wallet_path}, Cli{{{"--wallet"}}}, Keys{"wallet"}, "BRV_WALLET_PATH",
     kNone, &Options::wallet_path_set},
    {TextValue{&Options::wallet_pass}, Cli{{{"--wallet-pass"}}}, Keys{"walletpass"}, "BRV_WALLET_PASS"},
    {TextValue{&Options::wallet_pass_env}, Cli{{{"--wallet-pass-env"}}}, Keys{"walletpassenv"},
     "BRV_WALLET_PASS_ENV"},
    {FlagValue{&Options::disable_wallet}, Cli{{{"--disable-wallet"}, {"--disablewallet"}}}, Keys{"disablewallet"},
     "BRV_DISABLE_WALLET"},
    {FlagValue{&Options::no_wallet_autoload},
     Cli{{{"--no-wallet-autoload"}, {"--nowalletautoload"}, {"--no-wallet-load"}}},
     Keys{"nowalletautoload", "nowalletload"}, "BRV_NO_WALLET_AUTOLOAD"},
    {TextValue{&Options::rpc_bind}, Cli{{{"--rpc-bind"}}}, Keys{"rpcbind"}, "BRV_RPC_BIND"},
    {PortValue{&Options::rpc_port}, Cli{{{"--rpc-port"}}}, Keys{"rpcport"}, "BRV_RPC_PORT",
     kNone, &Options::rpc_port_set},
    {TextValue{&Options::rpc_user}, Cli{{{"--rpc-user"}}}, Keys{"rpcuser"}, "BRV_RPC_USER"},
    {TextValue{&Options::rpc_pass}, Cli{{{"--rpc-pass"}}}, Keys{"rpcpassword", "rpcpass"}, "BRV_RPC_PASS"},
    {TextValue{&Options::rpc_pass_env}, Cli{{{"--rpc-pass-env"}}}, Keys{"rpcpassenv"}, "BRV_RPC_PASS_ENV"},
    {ListValue{&Options::rpc_allow_ips}, Cli{{{"--rpc-allow-ip"}}}, Keys{"rpcallowip"}, "", kClientAddress},
    {FlagValue{&Options::unsafe_allow_remote}, Cli{{{"--unsafe-allow-remote"}}}, Keys{"unsafeallowremote"},
     "BRV_UNSAFE_ALLOW_REMOTE"},
    {FlagValue{&Options::rpc_require_auth}, Cli{{{"--rpc-require-auth"}}}, Keys{}, "BRV_RPC_REQUIRE_AUTH"},
    {FlagValue{&Options::rpc_read_only}, Cli{{{"--rpc-read-only"}}}, Keys{}, "BRV_RPC_READ_ONLY"},
    {PortValue{&Options::p2p_port}, Cli{{{"--p2p-port"}}}, Keys{"p2pport", "port"}, "BRV_P2P_PORT",
     kNone, &Options::p2p_port_set},
    {TextValue{&Options::mining_address}, Cli{{{"--mining-address"}}}, Keys{"miningaddress"},
     "BRV_MINING_ADDRESS"},
    {FlagValue{&Options::allow_generate}, Cli{{{"--allow-generate"}}}, Keys{"allowgenerate"},
     "BRV_ALLOW_GENERATE"},
    // Environment: BRV_CONNECT_PEER and BRV_CONNECT_PEERS, read by ApplyEnvironment.
    {ListValue{&Options::connect_peers}, Cli{{{"--connect-peer"}}}, Keys{"connect", "connectpeer"}, ""},
    {TextValue{&Options::debug_log_path}, Cli{{{"--debug-log"}}}, Keys{"debuglog"}, "BRV_DEBUG_LOG"},
    {TextValue{&Options::log_level}, Cli{{{"--log-level"}}}, Keys{"loglevel"}, "BRV_LOG_LEVEL"},
    {CountUlValue{&Options::log_max_size_mb}, Cli{{{"--log-max-size-mb"}}}, Keys{"logmaxsizemb"},
     "BRV_LOG_MAX_SIZE_MB", kNotNegative},
    {CountUlValue{&Options::log_max_files}, Cli{{{"--log-max-files"}}}, Keys{"logmaxfiles"},
     "BRV_LOG_MAX_FILES", kNotNegative},
    // Only the configuration keys: "--conf" is consumed by the parser's pre-pass, and naming
    // another file inside a configuration file reads nothing more.
    {TextValue{&Options::conf_path}, Cli{}, Keys{"config", "conf"}, ""},
    // 0 would make a pool that takes nothing, and a negative count would wrap to no limit at all.
    {PositiveCountUlValue{&Options::mempool_limit_mb}, Cli{{{"--mempool-limit-mb"}}}, Keys{"mempoollimitmb"},
     "BRV_MEMPOOL_LIMIT_MB"},
    {CountUllValue{&Options::mempool_expiry_seconds}, Cli{{{"--mempool-expiry-seconds"}}},
     Keys{"mempoolexpiryseconds"}, "BRV_MEMPOOL_EXPIRY_SECONDS", kNotNegative},
    {CountUllValue{&Options::mempool_rebroadcast_seconds}, Cli{{{"--mempool-rebroadcast-seconds"}}},
     Keys{"mempoolrebroadcastseconds"}, "BRV_MEMPOOL_REBROADCAST_SECONDS", kNotNegative},
    {FlagValue{&Options::mempool_persist}, Cli{{{"--mempool-persist"}, Off("--no-mempool-persist")}},
     Keys{"mempoolpersist"}, "BRV_MEMPOOL_PERSIST"},
    {TextValue{&Options::mempool_persist_path}, Cli{{{"--mempool-persist-path"}}}, Keys{"mempoolpersistpath"},
     "BRV_MEMPOOL_PERSIST_PATH", kPersistPath},
    {CountUllValue{&Options::mempool_persist_interval_seconds}, Cli{{{"--mempool-persist-interval-seconds"}}},
     Keys{"mempoolpersistintervalseconds"}, "BRV_MEMPOOL_PERSIST_INTERVAL_SECONDS", kNotNegative},
    {DecimalValue{&Options::fee_estimator_decay}, Cli{{{"--fee-estimator-decay"}}}, Keys{"feeestimatordecay"},
     "", kDecayFraction},
    {CountUlValue{&Options::fee_estimator_samples}, Cli{{{"--fee-estimator-samples"}}},
     Keys{"feeestimatorsamples"}, "", kNotNegative},
    {Count32Value{&Options::rpc_gbt_rate}, Cli{{{"--rpc-gbt-rate"}}}, Keys{"rpcgbtrate"}, ""},
    {Count32Value{&Options::rpc_submit_rate}, Cli{{{"--rpc-submit-rate"}}}, Keys{"rpcsubmitrate"}, ""},
    {FlagValue{&Options::enable_upnp}, Cli{{{"--enable-upnp"}}}, Keys{}, ""},
    {FlagValue{&Options::seed_node}, Cli{{{"--seed-node"}}}, Keys{"seednode"}, "BRV_SEED_NODE"},
    {FlagValue{&Options::require_encryption}, Cli{{{"--require-encryption"}}},
     Keys{"requireencryption", "encryptionrequired"}, "BRV_REQUIRE_ENCRYPTION"},
    {FlagValue{&Options::require_authenticated_transport},
     Cli{{{"--require-authenticated-transport"}, Off("--no-require-authenticated-transport")}},
     Keys{"requireauthenticatedtransport", "requireauthtransport"}, "BRV_REQUIRE_AUTHENTICATED_TRANSPORT",
     kNone, &Options::require_authenticated_transport_set},
    {FlagValue{&Options::allow_private_peers}, Cli{{{"--allow-private-peers"}}}, Keys{"allowprivatepeers"},
     "BRV_ALLOW_PRIVATE_PEERS"},
});
// clang-format on

}  // namespace

// A view of the static table, not a copy, so it may be kept for as long as the program runs.
std::span<const OptionRow> OptionTable() { return kOptionTable; }

// Compares the whole token, case included: "--rpc-port" is found, "--rpc-port=1" is not. When
// nothing matches, `form` is left unwritten, so a caller must test the returned row before reading
// it.
const OptionRow* FindCommandLineOption(std::string_view token, const CommandLineForm** form) {
    for (const OptionRow& row : kOptionTable) {
        for (const CommandLineForm& candidate : row.command_line) {
            // Unused slots in a row hold empty names. Without the first test an empty token would
            // equal the padding behind "--network" and select that row.
            if (!candidate.name.empty() && candidate.name == token) {
                // The row alone cannot tell which spelling was used, and for a flag with an off
                // form that decides the value. A caller that needs just the row may pass null.
                if (form != nullptr) {
                    *form = &candidate;
                }
                return &row;
            }
        }
    }
    return nullptr;
}

// Expects a key already brought to the table's spelling, lower case without separators:
// "rpcallowip" is found, "rpc_allow_ip" is not. Synonyms lead to the same row, as "rpcpassword"
// and "rpcpass" do.
const OptionRow* FindConfigKey(std::string_view normalized_key) {
    for (const OptionRow& row : kOptionTable) {
        for (std::string_view key : row.config_keys) {
            // Most rows have one key and an empty second slot, so an empty key has to be kept from
            // matching here too.
            if (!key.empty() && key == normalized_key) {
                return &row;
            }
        }
    }
    return nullptr;
}

const OptionRow* FindEnvVariable(std::string_view name) {
    // Settings that have no variable of their own carry an empty env; without this test an empty
    // name would return the first of them, the row of rpc_allow_ips.
    if (name.empty()) {
        return nullptr;
    }
    for (const OptionRow& row : kOptionTable) {
        // The connect-peer row has an empty env as well, so "BRV_CONNECT_PEER" yields null here
        // and ApplyEnvironment has to handle it before asking.
        if (row.env == name) {
            return &row;
        }
    }
    return nullptr;
}

// `row` alone decides what is set; `name` serves just the rule's error message and should be the
// spelling the operator used. Values already in `options` are overwritten, except that list
// settings grow.
void ApplyTextValue(const OptionRow& row, std::string_view name, const std::string& text, Options& options) {
    // The wrapper type in the row's variant selects one branch at compile time, and the member
    // pointer inside it says which field of `options` to write.
    std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, TextValue>) {
                // Stored as it stands, even when empty; of the text settings, only the pool file's
                // path has a rule that then refuses an empty value.
                options.*target.member = text;
            } else if constexpr (std::is_same_v<T, FlagValue>) {
                // The word itself gives the value, so the on or off carried by a command-line form
                // plays no part here.
                options.*target.member = ParseBool(text);
            } else if constexpr (std::is_same_v<T, PortValue>) {
                options.*target.member = ParsePortValue(text);
            } else if constexpr (std::is_same_v<T, Count32Value>) {
                options.*target.member = ParseCount32(text);
            } else if constexpr (std::is_same_v<T, CountUlValue>) {
                // A minus sign is not caught at this point: "-1" is converted and stored as a huge
                // count, and the rule below then refuses it by looking at the text, since the
                // number no longer shows the sign.
                options.*target.member = ParseCountUl(text);
            } else if constexpr (std::is_same_v<T, PositiveCountUlValue>) {
                // The pool limit's row names no rule, so its range rests on this conversion alone.
                options.*target.member = ParsePositiveCountUl(text);
            } else if constexpr (std::is_same_v<T, CountUllValue>) {
                options.*target.member = ParseCountUll(text);
            } else if constexpr (std::is_same_v<T, DecimalValue>) {
                // The decay's range is left to the rule: "0.5" passes, while "1" converts and is
                // then refused because the bounds are exclusive.
                options.*target.member = ParseDecimal(text);
            } else {
                // Makes a new wrapper type fail to compile until it gets a branch of its own,
                // instead of being treated as a list. A list keeps what earlier calls added, so
                // two allowed addresses both stay, where for a single value the last call wins.
                static_assert(std::is_same_v<T, ListValue>);
                (options.*target.member).push_back(text);
            }
        },
        row.target);
    // After the conversion, so that a text without a number still fails with the conversion's own
    // error. The value may already be stored when this throws; start-up ends there anyway.
    CheckOptionRule(row.rule, name, text);
    // Reached only when the conversion and the rule have both passed. It records that a value was
    // given, not what it was: setting the RPC port to its default, or
    // require_authenticated_transport to false, still raises the flag. Rows without a companion
    // leave the pointer null.
    if (row.also_sets != nullptr) {
        options.*row.also_sets = true;
    }
}

}  // namespace brivane::daemon
