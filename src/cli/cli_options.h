#ifndef BRIVANE_CLI_CLI_OPTIONS_H
#define BRIVANE_CLI_CLI_OPTIONS_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::cli {

// The options of one run, filled by the option scan and then defaulted from the selected network.
struct CliOptions {
    std::string rpc_host = "127.0.0.1";
    uint16_t rpc_port = 0;  // 0 until defaulted
    bool has_rpc_port = false;
    std::string data_dir;  // empty until defaulted; where "rpc.cookie" is looked up
    bool has_data_dir = false;
    std::string network = "mainnet";  // as typed
    bool rpc_wait = false;
    uint32_t rpc_wait_seconds = 30;
    bool raw = false;
    std::string rpc_user;
    std::string rpc_pass;
    // Every word that is no option, in order: the command, then its arguments and its own flags.
    std::vector<std::string> args;
};

// Result of scanning the words after the program name.
struct CliScan {
    CliOptions options;
    // "--help" or "-h" was met; words after it were not looked at.
    bool help = false;
};

// Scans the words after the program name. Throws std::runtime_error with a user-facing text
// ("missing value for <option>", "--rpc-port out of range", "--rpc-wait-seconds out of range
// (max 3600)") or the number parser's exception ("stoi", "stoul").
CliScan ScanCliWords(const std::vector<std::string>& words);

// ScanCliWords over argv[1..]; on help writes the usage text to standard output and exits with
// status 0.
CliOptions ParseCliOptions(int argc, char** argv);

// Selects the network named in the options as the process-wide one and fills in the RPC port
// and data directory that were not given. A name that is no accepted one throws
// std::invalid_argument "unknown network: <name>" before anything is selected or read.
void ApplyNetworkDefaults(CliOptions& options);

// BRV_DATA_DIR when set and not empty; else /var/lib/brivane/<network> when that is a
// directory; else the relative "data/<network>".
std::string DefaultDataDir(std::string_view network_name);

// The text after `prefix` of the first word from args[1] on that begins with it.
std::optional<std::string> FindPrefixedArg(const std::vector<std::string>& args, std::string_view prefix);

// Whether some word of args (the command included) equals `flag`.
bool HasExactArg(const std::vector<std::string>& args, std::string_view flag);

// The usage text, exactly as printed by "--help".
void WriteCliUsage(std::ostream& out);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_CLI_OPTIONS_H
