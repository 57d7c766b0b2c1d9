// Finds the genesis nonce of each network: the first nonce, counting from 0, whose genesis
// block hash meets the network's proof-of-work limit. Prints one line per network with the
// nonce and hash to commit, and whether the committed nonce already is that nonce.
//
// Usage: mine_genesis [network ...]   (default: all four networks)
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "primitives/block.h"
#include "util/hex.h"

namespace {

using brivane::config::NetworkId;

std::optional<uint32_t> FindNonce(brivane::primitives::CBlockHeader header) {
    const brivane::consensus::Target target = brivane::consensus::CompactToTarget(header.bits);
    for (uint64_t nonce = 0; nonce <= UINT32_MAX; ++nonce) {
        header.nonce = static_cast<uint32_t>(nonce);
        if (brivane::consensus::HashMeetsTarget(header.GetHash(), target)) return header.nonce;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<NetworkId> networks;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Canonical names only: an alias or any other text is refused.
        std::optional<NetworkId> id;
        for (const NetworkId known : {NetworkId::mainnet, NetworkId::testnet, NetworkId::regtest, NetworkId::signet}) {
            if (brivane::config::NetworkIdName(known) == name) id = known;
        }
        if (!id) {
            std::fprintf(stderr, "unknown network: %s\n", name.c_str());
            return 1;
        }
        networks.push_back(*id);
    }
    if (networks.empty()) {
        networks = {NetworkId::mainnet, NetworkId::testnet, NetworkId::regtest, NetworkId::signet};
    }

    int status = 0;
    for (const NetworkId id : networks) {
        const brivane::consensus::ChainParameters& params =
            brivane::consensus::GetChainParameters(id);
        brivane::primitives::CBlockHeader header = params.genesis_block;
        const std::optional<uint32_t> nonce = FindNonce(header);
        if (!nonce) {
            std::fprintf(stderr, "%s: no nonce meets the limit\n", params.network_name.c_str());
            status = 1;
            continue;
        }
        header.nonce = *nonce;
        const std::string hash = brivane::util::HexEncode(header.GetHash().span());
        std::printf("%s genesis_nonce=%u genesis_hash=%s committed=%s\n",
                    params.network_name.c_str(), *nonce, hash.c_str(),
                    params.genesis_nonce == *nonce ? "yes" : "no");
    }
    return status;
}
