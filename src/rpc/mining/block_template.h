#ifndef BRIVANE_RPC_MINING_BLOCK_TEMPLATE_H
#define BRIVANE_RPC_MINING_BLOCK_TEMPLATE_H

// rpc/mining: block templates, their filling from the pool and the re-checks of a filled
// template, the internal miner and the one road by which a submitted or mined block enters the
// chain state (serialised by block_process_mutex). Filling copies the pool under mempool_mutex
// and reads the chain only after releasing it; the payout cache has its own leaf lock.

// The skeleton of the next block the node proposes: a header on the active tip with the bits
// and earliest time the next block must carry, and a coinbase paying the subsidy. Also the
// coinbase's extra-nonce field that miners rewrite.
//
// Coinbase unlocking descriptor: CompactSize(height) (n = 1, 3, 5 or 9 bytes) | extra nonce
// (u64 LE) | "BRVW" 0x01 | witness merkle root (32 bytes) -- n + 45 bytes in all.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "consensus/pow.h"
#include "crypto/destination.h"
#include "primitives/amount.h"
#include "primitives/block.h"
#include "primitives/transaction.h"

namespace brivane::node {
class ChainState;
struct TemplateChainView;
}  // namespace brivane::node

namespace brivane::rpc {

struct BlockTemplate {
    primitives::CBlock block;  // the coinbase alone until filled
    consensus::Target target{};
    uint32_t height = 0;  // the active chain's block count
};

// Fills *out from the active chain as one consistent view. False only for a null `out`;
// `error` is never written.
bool CreateBlockTemplate(node::ChainState& chain, const crypto::Destination& payout, BlockTemplate* out,
                         std::string* error);

// The template coinbase at `height` with one output of `value` paying `payout`.
primitives::CTransaction CreateCoinbaseTransaction(uint32_t height, primitives::Amount value,
                                                   const crypto::Destination& payout);

// Median of the times of the last up to 11 active blocks; 0 without a tip.
uint64_t MedianTimePast(const node::ChainState& chain);
// The same median for a view already taken, so that it matches the view's tip.
uint64_t MedianTimePast(const node::TemplateChainView& view);

// Offset of the 8-byte extra nonce in the coinbase's unlocking descriptor: the length of its
// canonical leading CompactSize, when 8 bytes follow it.
std::optional<std::size_t> FindExtraNonceOffset(const primitives::CBlock& block);

// Writes `extra_nonce` little-endian at `offset` of the coinbase's descriptor when it fits.
// The merkle root is left to the caller.
void SetExtraNonce(primitives::CBlock* block, std::size_t offset, uint64_t extra_nonce);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MINING_BLOCK_TEMPLATE_H
