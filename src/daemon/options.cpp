#include "daemon/options.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "config/current_network.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "daemon/config_file.h"
#include "daemon/option_env.h"
#include "daemon/option_table.h"
#include "daemon/option_values.h"
#include "util/secure_wipe.h"

namespace brivane::daemon {
namespace {

constexpr std::string_view kDefaultConfigFile = "brivane.conf";

// Argument copies may hold a passphrase or password: wipe them once parsing is over, on every path.
class WipedTokens {
public:
    WipedTokens() = default;
    WipedTokens(const WipedTokens&) = delete;
    WipedTokens& operator=(const WipedTokens&) = delete;
    ~WipedTokens() {
        for (std::string& token : tokens) {
            util::SecureWipe(token);
        }
    }
    std::vector<std::string> tokens;
};

// "--key=value" becomes "--key" and "value" (split at the first "="); nothing else is split, so
// a single-dash argument or a plain value keeps its "=".
void Tokenize(const std::vector<std::string>& arguments, std::vector<std::string>& tokens) {
    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string::npos) {
            tokens.push_back(argument.substr(0, equals));
            tokens.push_back(argument.substr(equals + 1));
        } else {
            tokens.push_back(argument);
        }
    }
}

bool IsHelp(std::string_view token) { return token == "--help" || token == "-h"; }

// Looks only at the switches that decide whether and which configuration file is read; returns
// false when help was asked for (tokens after it are not examined).
bool PrePass(const std::vector<std::string>& tokens, Options& options) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (IsHelp(tokens[i])) {
            return false;
        }
        if (tokens[i] == "--conf") {
            options.conf_path = NextArgValue(tokens, i);
        } else if (tokens[i] == "--no-conf") {
            options.no_conf = true;
        }
    }
    return true;
}

void MainPass(const std::vector<std::string>& tokens, Options& options) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token == "--conf") {
            NextArgValue(tokens, i);  // already taken by the pre-pass
            continue;
        }
        if (token == "--no-conf" || IsHelp(token)) {
            continue;
        }
        const CommandLineForm* form = nullptr;
        const OptionRow* row = FindCommandLineOption(token, &form);
        if (row == nullptr) {
            throw std::runtime_error("unknown option: " + token);
        }
        if (const auto* flag = std::get_if<FlagValue>(&row->target)) {
            options.*flag->member = form->flag_value;
            if (row->also_sets != nullptr) {
                options.*row->also_sets = true;
            }
            continue;
        }
        ApplyTextValue(*row, token, NextArgValue(tokens, i), options);
    }
}

// Network selection and everything that depends on the network. The name is checked once all
// sources are applied, so a mistyped name from any of them stops start-up with the same text
// ("unknown network: <name>") before any file is written.
void DeriveNetworkSettings(Options& options) {
    const config::NetworkId id = config::ParseNetworkName(options.network);
    config::SelectNetwork(id);
    const config::NetworkConfig& network = config::CurrentNetworkConfig();

    if (!options.require_authenticated_transport_set && id == config::NetworkId::mainnet) {
        options.require_authenticated_transport = true;
    }
    if (!options.rpc_port_set) {
        options.rpc_port = network.rpc_port;
    }
    if (!options.p2p_port_set) {
        options.p2p_port = network.p2p_port;
    }
    if (options.data_dir.empty()) {
        options.data_dir = (std::filesystem::path("data") / config::NetworkIdName(id)).string();
    }
    const std::filesystem::path data_dir(options.data_dir);
    if (options.wallet_path.empty() && !options.no_wallet_autoload) {
        options.wallet_path = (data_dir / "wallet.dat").string();
    }
    options.blocks_path = (data_dir / "blocks.dat").string();
    options.utxo_path = (data_dir / "utxo.dat").string();
    if (!options.mempool_persist) {
        options.mempool_persist_path.clear();
    } else if (options.mempool_persist_path.empty()) {
        options.mempool_persist_path = (data_dir / "mempool.json").string();
    }
}

// A secret may come from a variable the operator names, so that it never appears in the
// command line. An explicit secret wins; an empty variable yields an empty secret.
void ReadNamedSecret(const std::string& variable, std::string& secret) {
    if (!secret.empty() || variable.empty()) {
        return;
    }
    if (const char* value = std::getenv(variable.c_str())) {
        secret = value;
    }
}

}  // namespace

bool ParseOptionArguments(const std::vector<std::string>& arguments, Options& options) {
    WipedTokens tokens;
    Tokenize(arguments, tokens.tokens);
    if (!PrePass(tokens.tokens, options)) {
        return false;
    }
    if (!options.no_conf) {
        const std::string path = options.conf_path.empty() ? std::string(kDefaultConfigFile) : options.conf_path;
        ReadConfigFile(path, options, std::cerr);
    }
    ApplyEnvironment(options);
    MainPass(tokens.tokens, options);
    DeriveNetworkSettings(options);
    ReadNamedSecret(options.rpc_pass_env, options.rpc_pass);
    ReadNamedSecret(options.wallet_pass_env, options.wallet_pass);
    return true;
}

Options ParseOptions(int argc, char** argv) {
    WipedTokens arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.tokens.emplace_back(argv[i]);
    }
    Options options;
    if (!ParseOptionArguments(arguments.tokens, options)) {
        std::cout << UsageText() << std::flush;
        std::exit(0);
    }
    return options;
}

}  // namespace brivane::daemon
