/*
 * Overlays the BRV_* environment variables onto an Options object. ApplyEnvironment walks a fixed
 * list of names: the two connect-peer names go to a splitter of their own, and for the others the
 * option table's row decides how the text is converted and which member receives it. An unset or
 * empty variable leaves its option as it was, so values already in the object act as defaults. The
 * first bad value throws, when the variables before it are already stored and those after it are
 * still unread.
 */
#include "daemon/option_env.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include "daemon/option_table.h"
#include "daemon/option_values.h"

namespace brivane::daemon {
namespace {

// Named because ApplyEnvironment compares against them: no row of the option table carries either
// name, so they must be caught before the lookup.
constexpr std::string_view kConnectPeer = "BRV_CONNECT_PEER";
constexpr std::string_view kConnectPeers = "BRV_CONNECT_PEERS";

// The order in which the variables are read; it decides which error is reported first and
// the order of the two connect-peer groups.
constexpr std::array<std::string_view, 36> kEnvironmentOrder = {
    "BRV_NETWORK",
    "BRV_DATA_DIR",
    "BRV_BLOCKS_PATH",
    "BRV_UTXO_PATH",
    "BRV_WALLET_PATH",
    "BRV_WALLET_PASS",
    "BRV_WALLET_PASS_ENV",
    "BRV_DISABLE_WALLET",
    "BRV_NO_WALLET_AUTOLOAD",
    "BRV_RPC_BIND",
    "BRV_RPC_PORT",
    "BRV_RPC_USER",
    "BRV_RPC_PASS",
    "BRV_RPC_PASS_ENV",
    "BRV_RPC_REQUIRE_AUTH",
    "BRV_RPC_READ_ONLY",
    "BRV_P2P_PORT",
    "BRV_MINING_ADDRESS",
    "BRV_ALLOW_GENERATE",
    "BRV_SEED_NODE",
    "BRV_REQUIRE_ENCRYPTION",
    "BRV_REQUIRE_AUTHENTICATED_TRANSPORT",
    "BRV_ALLOW_PRIVATE_PEERS",
    "BRV_UNSAFE_ALLOW_REMOTE",
    "BRV_MEMPOOL_LIMIT_MB",
    "BRV_MEMPOOL_EXPIRY_SECONDS",
    "BRV_MEMPOOL_REBROADCAST_SECONDS",
    "BRV_MEMPOOL_PERSIST",
    "BRV_MEMPOOL_PERSIST_PATH",
    "BRV_MEMPOOL_PERSIST_INTERVAL_SECONDS",
    kConnectPeer,
    kConnectPeers,
    "BRV_DEBUG_LOG",
    "BRV_LOG_LEVEL",
    "BRV_LOG_MAX_SIZE_MB",
    "BRV_LOG_MAX_FILES",
};

// The connect-peer variables trim the C white-space set, wider than TrimWhitespace's four.
std::string TrimTarget(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t begin = text.find_first_not_of(kSpace);
    // Text of nothing but white space gives an empty string, which AppendTarget drops.
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(kSpace);
    // For " a:1 " begin is 1 and end is 3, so three characters are kept.
    return std::string(text.substr(begin, end - begin + 1));
}

// Skipping empty pieces lets a list have doubled or trailing commas: "a:1,,b:2," adds two targets.
// The target's own form is not checked here.
void AppendTarget(std::string_view text, std::vector<std::string>& targets) {
    std::string target = TrimTarget(text);
    if (!target.empty()) {
        targets.push_back(std::move(target));
    }
}

void ApplyConnectPeerVariable(std::string_view name, Options& options) {
    const auto value = GetEnvOptional(std::string(name));
    if (!value) {
        return;
    }
    // The singular variable is one target taken whole; a comma in it does not split it.
    if (name == kConnectPeer) {
        AppendTarget(*value, options.connect_peers);
        return;
    }
    // A view into `value`, which lives until the function returns; the pieces are copied as they
    // are appended.
    std::string_view rest = *value;
    while (true) {
        const std::size_t comma = rest.find(',');
        // For "a:1, b:2" the comma is at 3, so "a:1" goes first and " b:2" is left to be trimmed
        // on the next pass. Without a comma the length is npos and substr takes all that remains.
        AppendTarget(rest.substr(0, comma), options.connect_peers);
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
}

void ApplyEnvRow(const std::string& name, const OptionRow& row, Options& options) {
    // Noted so that the companion flag below is raised only for a variable that really gave a
    // value, not for an empty one.
    const bool present = GetEnvOptional(name).has_value();
    std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, FlagValue>) {
                ReadEnvBool(name, options.*target.member);
            } else if constexpr (std::is_same_v<T, PortValue>) {
                // Needed by ReadEnvPort's signature but not read afterwards; the row's also_sets
                // does that job below.
                bool port_set = false;
                ReadEnvPort(name, options.*target.member, port_set);
            } else if (const auto value = GetEnvOptional(name)) {
                // Strings too, so that their rules hold for the environment as well.
                ApplyTextValue(row, name, *value, options);
            }
        },
        row.target);
    // Flags and ports need this step; for the other kinds ApplyTextValue has already set the
    // member, and setting it again changes nothing.
    if (present && row.also_sets != nullptr) {
        options.*row.also_sets = true;
    }
}

}  // namespace

std::optional<std::string> GetEnvOptional(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

void ReadEnvString(const std::string& name, std::string& out) {
    if (auto value = GetEnvOptional(name)) {
        out = std::move(*value);
    }
}

void ReadEnvBool(const std::string& name, bool& out) {
    if (const auto value = GetEnvOptional(name)) {
        out = ParseBool(*value);
    }
}

void ReadEnvPort(const std::string& name, uint16_t& port, bool& port_set) {
    const auto value = GetEnvOptional(name);
    if (!value) {
        return;
    }
    unsigned long number = 0;
    try {
        // Both of stoul's exceptions end in the same message, so "abc" and a number too long for
        // unsigned long read alike, while 70000 converts and fails the range test below.
        number = std::stoul(*value);
    } catch (const std::exception&) {
        throw std::runtime_error("invalid " + name + " (expected 0-65535)");
    }
    if (number > std::numeric_limits<uint16_t>::max()) {
        throw std::runtime_error("invalid " + name + " (out of range)");
    }
    // Both outputs are stored only after the checks, so a throw leaves the caller's port and flag
    // untouched.
    port = static_cast<uint16_t>(number);
    port_set = true;
}

void ApplyEnvironment(Options& options) {
    for (std::string_view name : kEnvironmentOrder) {
        if (name == kConnectPeer || name == kConnectPeers) {
            ApplyConnectPeerVariable(name, options);
            continue;
        }
        const OptionRow* row = FindEnvVariable(name);
        // Guards the name list against drifting from the option table. The lookup comes before the
        // variable is read, so a mismatch fails even when the variable is unset.
        if (row == nullptr) {
            throw std::logic_error("environment variable without an option row: " + std::string(name));
        }
        ApplyEnvRow(std::string(name), *row, options);
    }
}

}  // namespace brivane::daemon
