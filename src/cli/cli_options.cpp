/*
 * Turns command line words into a CliOptions in two stages. The scan only records what was typed,
 * because --network may stand after other options; a later step resolves the network and fills in
 * the port and data directory whose has_ flag is still unset. The lookup helpers at the end search
 * the words the scan left in args.
 */
#include "cli/cli_options.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "config/current_network.h"
#include "config/network_config.h"
#include "config/network_id.h"

namespace brivane::cli {
namespace {

constexpr uint64_t kMaxRpcWaitSeconds = 3600;

// The option's value: the next word, whatever it looks like.
const std::string& TakeValue(const std::vector<std::string>& words, std::size_t& position) {
    if (position + 1 >= words.size()) {
        throw std::runtime_error("missing value for " + words[position]);
    }
    // Leaves the caller's loop index on the value, so the loop's own increment moves past it and
    // the value is not scanned as an option.
    ++position;
    return words[position];
}

// Parsed as a signed 32-bit number; anything that does not fit the 16-bit field, and port 0,
// which no server can listen on, is refused instead of being silently narrowed.
uint16_t ParseRpcPort(const std::string& text) {
    // 70000 parses and fails the range check below; 99999999999 does not fit an int, so stoi
    // itself throws.
    const int value = std::stoi(text);
    if (value < 1 || value > 65535) {
        throw std::runtime_error("--rpc-port out of range");
    }
    return static_cast<uint16_t>(value);
}

uint32_t ParseRpcWaitSeconds(const std::string& text) {
    // stoul accepts a minus sign and wraps, so "-1" becomes a huge number that the limit refuses.
    const uint64_t value = std::stoul(text);
    if (value > kMaxRpcWaitSeconds) {
        throw std::runtime_error("--rpc-wait-seconds out of range (max 3600)");
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

CliScan ScanCliWords(const std::vector<std::string>& words) {
    CliScan scan;
    CliOptions& options = scan.options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Reached only for words not taken as a value: in "--network --help" the second word
        // becomes the network name.
        if (word == "--help" || word == "-h") {
            scan.help = true;
            return scan;
        }
        if (word == "--network") {
            options.network = TakeValue(words, i);
        } else if (word == "--rpc-host") {
            options.rpc_host = TakeValue(words, i);
        } else if (word == "--rpc-port") {
            options.rpc_port = ParseRpcPort(TakeValue(words, i));
            options.has_rpc_port = true;
        } else if (word == "--data-dir") {
            options.data_dir = TakeValue(words, i);
            options.has_data_dir = true;
        } else if (word == "--rpc-user") {
            options.rpc_user = TakeValue(words, i);
        } else if (word == "--rpc-pass") {
            options.rpc_pass = TakeValue(words, i);
        } else if (word == "--rpc-wait") {
            options.rpc_wait = true;
        } else if (word == "--rpc-wait-seconds") {
            options.rpc_wait_seconds = ParseRpcWaitSeconds(TakeValue(words, i));
            // Giving a limit implies waiting; --rpc-wait alone keeps the default of 30 seconds.
            options.rpc_wait = true;
        } else if (word == "--raw") {
            options.raw = true;
        } else {
            options.args.push_back(word);
        }
    }
    return scan;
}

CliOptions ParseCliOptions(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    CliScan scan = ScanCliWords(words);
    if (scan.help) {
        WriteCliUsage(std::cout);
        std::cout.flush();
        std::exit(0);
    }
    // options is a member of scan, so without the move it would be copied.
    return std::move(scan.options);
}

void ApplyNetworkDefaults(CliOptions& options) {
    const config::NetworkId id = config::ParseNetworkName(options.network);
    // Must precede the port default, which is read from the selected network.
    config::SelectNetwork(id);
    if (!options.has_rpc_port) {
        options.rpc_port = config::CurrentNetworkConfig().rpc_port;
    }
    if (!options.has_data_dir) {
        options.data_dir = DefaultDataDir(config::NetworkIdName(id));
    }
}

std::string DefaultDataDir(std::string_view network_name) {
    // The variable's value is used as it stands, with no network subdirectory added.
    if (const char* env = std::getenv("BRV_DATA_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    const std::filesystem::path system_dir = std::filesystem::path("/var/lib/brivane") / network_name;
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (std::filesystem::is_directory(system_dir, ec)) {
        return system_dir.string();
    }
    return (std::filesystem::path("data") / network_name).string();
}

std::optional<std::string> FindPrefixedArg(const std::vector<std::string>& args, std::string_view prefix) {
    // Starts past the command. With prefix "fee=", the word "fee=5" gives "5" and "fee=" gives an
    // empty string, which differs from no match.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with(prefix)) {
            return args[i].substr(prefix.size());
        }
    }
    return std::nullopt;
}

bool HasExactArg(const std::vector<std::string>& args, std::string_view flag) {
    for (const std::string& word : args) {
        if (word == flag) {
            return true;
        }
    }
    return false;
}

}  // namespace brivane::cli
