#ifndef BRIVANE_TEST_NODE_CHAIN_PROCESSING_UTIL_H
#define BRIVANE_TEST_NODE_CHAIN_PROCESSING_UTIL_H

// Shared by the chain processing and crash tests: a data directory and small block helpers.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "primitives/block.h"
#include "test_util/chain_fixture.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"

namespace brivane::test {

// blocks.dat and utxo.dat of one node, in a directory that does not exist yet.
struct ChainDir {
    TempDir dir;
    std::string blocks = dir.File("data/blocks.dat");
    std::string utxo = dir.File("data/utxo.dat");
};

inline std::string HexOf(const primitives::CBlock& block) { return util::HexEncode(block.GetHash().span()); }

inline uint64_t NowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A coinbase-only regtest block at `height` on the parent with the given hash and time, paying
// the subsidy to `outputs` equal shares of an unspendable script marked by `tag`.
inline primitives::CBlock BlockOn(const primitives::Hash256& parent, uint64_t parent_time, uint32_t height,
                                  uint64_t tag, uint32_t outputs = 2) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    const primitives::Amount subsidy = consensus::BlockSubsidy(height);
    std::vector<primitives::CTxOut> outs;
    for (uint32_t i = 0; i < outputs; ++i) {
        std::vector<uint8_t> script(34, 0);
        script[1] = static_cast<uint8_t>(i);
        outs.push_back(primitives::CTxOut{subsidy / outputs + (i == 0 ? subsidy % outputs : 0), script});
    }
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash = parent;
    block.time = parent_time + params.target_spacing;
    block.bits = params.pow_limit_bits;
    block.vtx.push_back(MakeCoinbase(height, std::move(outs), tag));
    FinalizeBlock(block);
    return block;
}


inline uint32_t LimitBits() { return consensus::GetChainParameters(config::NetworkId::regtest).pow_limit_bits; }

// A bare regtest header on `parent` whose hash meets its own `bits` (or, with `meets` false,
// does not); `tag` tells siblings apart.
inline primitives::CBlockHeader HeaderOn(const primitives::CBlockHeader& parent, uint32_t tag,
                                         uint32_t bits = LimitBits(), bool meets = true) {
    primitives::CBlockHeader header;
    header.version = 1;
    header.prev_block_hash = parent.GetHash();
    header.merkle_root[0] = static_cast<uint8_t>(tag);
    header.merkle_root[1] = static_cast<uint8_t>(tag >> 8);
    header.merkle_root[31] = 0x3c;
    header.time = parent.time + 600;
    header.bits = bits;
    const consensus::Target target = consensus::CompactToTarget(bits);
    while (consensus::HashMeetsTarget(header.GetHash(), target) != meets) ++header.nonce;
    return header;
}

// `count` bare headers, each on the one before, the first on `parent`.
inline std::vector<primitives::CBlockHeader> HeaderBranch(const primitives::CBlockHeader& parent, std::size_t count,
                                                          uint32_t tag) {
    std::vector<primitives::CBlockHeader> headers;
    const primitives::CBlockHeader* previous = &parent;
    headers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        headers.push_back(HeaderOn(*previous, tag));
        previous = &headers.back();
    }
    return headers;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_NODE_CHAIN_PROCESSING_UTIL_H
