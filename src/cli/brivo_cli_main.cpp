/*
 * Turns one command line into one RPC exchange and an exit status. Options are parsed and then
 * defaulted from the network before a request is built, so later steps see a settled port and data
 * directory. The sendto command branches off early and is handed the output streams. A standard
 * exception from these steps ends in main as one error line and status 1.
 */
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"
#include "cli/command_table.h"
#include "cli/paycode_send.h"
#include "cli/reply_printer.h"
#include "cli/rpc_call.h"
#include "util/json_wipe.h"
#include "util/secure_wipe.h"

namespace {

using namespace brivane;

// The options hold the RPC password and possibly inline wallet secrets among the words.
class WipedOptions {
public:
    explicit WipedOptions(cli::CliOptions& options) noexcept : options_(options) {}
    WipedOptions(const WipedOptions&) = delete;
    WipedOptions& operator=(const WipedOptions&) = delete;
    ~WipedOptions() {
        util::SecureWipe(options_.rpc_pass);
        for (std::string& word : options_.args) {
            util::SecureWipe(word);
        }
    }

private:
    cli::CliOptions& options_;
};

int Run(int argc, char** argv) {
    cli::CliOptions options = cli::ParseCliOptions(argc, argv);
    // Declared after options, so it is destroyed first and wipes strings that still exist, also
    // when a later step throws.
    const WipedOptions wipe_options(options);
    cli::ApplyNetworkDefaults(options);
    if (!options.args.empty() && options.args.front() == "sendto") {
        return cli::ExitStatusFor(cli::RunSendTo(options, std::cout, std::cerr));
    }
    nlohmann::json request = cli::BuildRpcRequest(options);
    // The request may carry a wallet passphrase or mnemonic.
    const util::ScopedJsonWipe wipe_request(request);
    const nlohmann::json reply = cli::CallRpc(options, request);
    return cli::ExitStatusFor(cli::PrintRpcReply(options, reply));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "brivo-cli: " << e.what() << '\n';
        return 1;
    }
}
