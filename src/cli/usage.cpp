/*
 * Prints the command-line help from a compile-time table in which each entry is one output line.
 * WriteCliUsage walks the table from first to last and writes to whichever stream the caller
 * passes, so the order of entries is the order on screen. Nothing is parsed here: commands,
 * options and defaults appear as plain text, and a change in how they behave has to be copied into
 * the table by hand. Long commands continue in the entries that follow, as sendto does over four,
 * so such a group must stay together when entries are moved or sorted.
 */
#include "cli/cli_options.h"

#include <array>
#include <string_view>

namespace brivane::cli {
namespace {

// clang-format off
constexpr std::array<std::string_view, 62> kUsageLines = {
    "Usage: brivo-cli [options] <command> [params]",
    "Commands:",
    "  getblockchaininfo",
    "  health                      Condensed node health summary (wraps gethealth)",
    "  getblockcount",
    "  getbestblockhash",
    "  getblock <hash|height> [--verbosity=N]",
    "  getmempoolinfo",
    "  getrawmempool",
    "  getmempoolentry <txid>",
    "  estimatesmartfee <target_blocks>",
    "  getmininginfo",
    "  createrawtransaction --inputs=<json> --outputs=<json> [--locktime=N]",
    "  decoderawtransaction <hex>",
    "  sendrawtransaction <hex>",
    "  getnewaddress",
    "  getpaymentcode",
    "  validatepaymentcode <code>",
    "  resolvepaymentcode <code>",
    "  sendtoaddress <address> <amount> [--fee-rate=N]",
    "  sendto <paycode-or-address> <amount> [--fee-rate=N] [--resolver=<host:port>]",
    "       [--resolver-policy=local-only|lan-ok|insecure-ok]",
    "       [--allow-lan-resolver] [--allow-insecure-resolver]",
    "       [--resolver-timeout-ms=N] [--resolver-max-retries=N]",
    "  listutxos",
    "  getpqinfo",
    "  getwalletinfo",
    "  listaddresses",
    "  importaddress <address> [--no-rescan]",
    "  listwatchonly",
    "  removewatchonly <address...>",
    "  listtransactions [count]",
    "  getnetworkinfo",
    "  getpeerinfo",
    "  addnode <address[:port]> [--address=<address[:port]>]",
    "  disconnectnode <id> [--id=<id>]",
    "  getaddednodeinfo",
    "  listdnsseeds",
    "  refreshdnsseeds",
    "  getblocktemplate [--address=<addr>]",
    "  submitblock <hex>",
    "  generate <blocks>",
    "  generatetoaddress <blocks> <address>",
    "  createwallet --wallet-path=<path> [--wallet-name=<name>]",
    "             [--passphrase=<pass>|--passphrase-stdin|--passphrase-file=<path>]",
    "             [--mnemonic=<phrase>|--mnemonic-stdin|--mnemonic-file=<path>]",
    "             [--mnemonic-passphrase=<pass>|--mnemonic-passphrase-stdin|--mnemonic-passphrase-file=<path>]",
    "  loadwallet --path=<path> [--passphrase=<pass>|--passphrase-stdin|--passphrase-file=<path>]",
    "  backupwallet --destination=<path>",
    "  encryptwallet [--passphrase=<pass>|--passphrase-stdin|--passphrase-file=<path>]",
    "  walletlock",
    "  walletpassphrase [--passphrase=<pass>|--passphrase-stdin|--passphrase-file=<path>]",
    "Options:",
    "  --network <net>     mainnet, testnet, regtest, signet (default mainnet)",
    "  --rpc-host <host>   RPC host (default 127.0.0.1)",
    "  --rpc-port <port>   RPC port (default depends on network)",
    "  --data-dir <path>   Data directory (for rpc.cookie lookup; default prefers BRV_DATA_DIR or /var/lib)",
    "  --rpc-user <user>   RPC basic auth user (optional)",
    "  --rpc-pass <pass>   RPC basic auth password (optional)",
    "  --rpc-wait          Wait for the RPC server to be reachable",
    "  --rpc-wait-seconds <n>  Max seconds to wait when --rpc-wait is set (default: 30)",
    "  --raw               Print raw JSON response",
};
// clang-format on

}  // namespace

// The table's declared size has to follow its contents. With 62 declared and 61 written, the last
// view would be empty and print as a blank line; a 63rd entry would not compile.
void WriteCliUsage(std::ostream& out) {
    for (const std::string_view line : kUsageLines) {
        // Entries hold no line break of their own, so it is added here, after the last line too. A
        // plain newline does not ask the stream to flush, unlike std::endl.
        out << line << '\n';
    }
}

}  // namespace brivane::cli
