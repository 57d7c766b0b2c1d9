/*
 * Holds the daemon's option help and serves it as one string. The table has one entry per printed
 * line, without line ends; BuildUsageText joins the entries in table order, and UsageText keeps
 * the result for later calls. The array states its length, so adding a line means raising 44 as
 * well, or the code does not compile. Removing a line without lowering the number leaves an empty
 * entry at the end, which prints as a blank line. Defaults quoted in the lines are plain text, so
 * a changed default has to be edited here too.
 */
#include <array>
#include <string_view>

#include "daemon/options.h"

namespace brivane::daemon {
namespace {

// clang-format off
constexpr std::array<std::string_view, 44> kUsageLines = {
    "brivod options:",
    "  --network <net>            mainnet, testnet, regtest, signet (default: mainnet)",
    "  --data-dir <path>          Base data directory (default: data/<network>)",
    "  --wallet <path>            Wallet file path (default: <data>/wallet.dat)",
    "  --wallet-pass <passphrase> Wallet passphrase (insecure on shared shells)",
    "  --wallet-pass-env <name>   Environment variable with the wallet passphrase",
    "  --disable-wallet           Disable wallet loading and wallet RPCs",
    "  --no-wallet-autoload       Do not auto-load/create a wallet at startup (wallet RPC remains enabled)",
    "  --rpc-bind <addr>          RPC bind address (default: 127.0.0.1)",
    "  --rpc-port <port>          RPC port (default: network-specific)",
    "  --rpc-user <name>          RPC basic auth user",
    "  --rpc-pass <secret>        RPC basic auth password (use env or prompt if possible)",
    "  --rpc-pass-env <name>      Env var containing the RPC password",
    "  --rpc-allow-ip <addr>      Allow specific client IP (repeatable). Default: loopback only",
    "  --unsafe-allow-remote      Permit non-loopback RPC binds (requires auth + allowlist)",
    "  --rpc-require-auth         Require HTTP basic auth for RPC (default: on)",
    "  --rpc-read-only           Restrict RPC to non-mutating, read-only methods",
    "  --rpc-gbt-rate <n>         Max getblocktemplate RPCs per second (0=unlimited, default: 5)",
    "  --rpc-submit-rate <n>      Max submitblock RPCs per second (0=unlimited, default: 10)",
    "  --p2p-port <port>          P2P listen port override",
    "  --mining-address <brv1...> Default reward address for getblocktemplate",
    "  --connect-peer <host:port> Manually connect to a specific peer (repeatable)",
    "  --mempool-limit-mb <mb>    Target mempool size limit in MB (default: 300)",
    "  --mempool-expiry-seconds <sec> Evict mempool txs older than <sec> (0=disable, default: 1209600)",
    "  --mempool-rebroadcast-seconds <sec> Re-announce mempool txids every <sec> (0=disable, default: 1800)",
    "  --mempool-persist          Persist mempool to disk (default: on)",
    "  --no-mempool-persist       Disable mempool persistence",
    "  --mempool-persist-path <path> Override persistence path (default: <data>/mempool.json)",
    "  --mempool-persist-interval-seconds <sec> Flush persisted mempool every <sec> when dirty (0=disable, default: 60)",
    "  --fee-estimator-decay <r>  Rolling fee estimator decay rate (0<r<1, default: 0.95)",
    "  --fee-estimator-samples <n> Max confirmation samples to keep (default: 512)",
    "  --allow-generate           Enable generate/generatetoaddress RPCs",
    "  --enable-upnp              Attempt to map the P2P port via UPnP (optional)",
    "  --seed-node                Treat this node as a public bootstrap seed (bind 0.0.0.0, prefer addr relay)",
    "  --require-encryption       Require Kyber/AEAD transport (reject plaintext peers)",
    "  --require-authenticated-transport  Require identity-authenticated encrypted transport (mainnet default)",
    "  --no-require-authenticated-transport  Allow unauthenticated encrypted transport (NOT SAFE for mainnet)",
    "  --allow-private-peers      Permit peers discovered via private/reserved IPs from DNS seeds",
    "  --debug-log <path>         Append structured logs to the given file",
    "  --log-level <lvl>          Log level: debug, info, warn, error (default: debug)",
    "  --log-max-size-mb <mb>     Rotate debug log after approximately <mb> megabytes (0=disable)",
    "  --log-max-files <n>        Number of rotated debug log files to keep (default: 0)",
    "  --conf <path>              Load options from brivane.conf (default: ./brivane.conf)",
    "  --no-conf                  Disable config file loading",
};
// clang-format on

std::string BuildUsageText() {
    // Starts empty and grows as lines are appended; since this runs once per process, the few
    // reallocations do not matter.
    std::string text;
    // Copying a string_view copies only a pointer and a length. The characters are string literals
    // that live as long as the program, so the views cannot dangle.
    for (std::string_view line : kUsageLines) {
        text.append(line);
        // The last line gets its line end too, so the text can be printed as it is. "brivod
        // options:" has 15 characters and adds 16 to the result.
        text.push_back('\n');
    }
    return text;
}

}  // namespace

// Returns a reference to the one shared string, so callers copy nothing and must not expect a
// fresh object. It stays valid until static objects are destroyed at program exit.
const std::string& UsageText() {
    // Built on the first call, not at program start. The language makes this initialisation safe
    // when several threads call at once: one builds and the others wait. If building throws, the
    // next call tries again.
    static const std::string text = BuildUsageText();
    return text;
}

}  // namespace brivane::daemon
