/*
 * Builds the next block to propose from a single view of the chain, so that height, previous hash,
 * bits and time all belong to the same tip. The difficulty bits yield the search target, and the
 * coinbase pays the subsidy and starts with a zero extra nonce. A miner then locates that field
 * once and overwrites it in place for each new round. Filling the block or changing the extra
 * nonce alters the coinbase, so the merkle root must be computed again before hashing.
 */
#include "rpc/mining/block_template.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "consensus/script.h"
#include "consensus/subsidy.h"
#include "node/chain_state.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"

namespace brivane::rpc {
namespace {

constexpr uint32_t kCoinbaseSequence = 0xFFFFFFFF;

uint64_t NowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Element count / 2 of the sorted times (the upper middle for an even count); 0 when empty.
uint64_t MedianOf(std::vector<uint64_t> times) {
    if (times.empty()) return 0;
    // The vector was taken by value, so sorting leaves the caller's order alone. Times 5, 1, 9, 7
    // sort to 1, 5, 7, 9 and give 7.
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The order of the cases matters: an empty chain first, then the bootstrap range, then a retarget,
// and otherwise the tip's bits carry over.
uint32_t NextBits(const node::TemplateChainView& view, const consensus::ChainParameters& params) {
    if (!view.tip) return params.genesis_bits;
    const auto height = view.block_count;
    // Tested before the retarget, so a retarget height inside the range still gets the limit. With
    // a bootstrap height of 100, block 99 uses the limit and block 100 does not; zero switches the
    // range off.
    if (params.bootstrap_height != 0 && height < params.bootstrap_height) return params.pow_limit_bits;
    // The view carries the window's end times exactly when `height` is a positive multiple of
    // the retarget interval.
    if (view.retarget_first_time && view.retarget_last_time) {
        return consensus::RetargetBits(view.tip->header.bits, static_cast<uint32_t>(*view.retarget_first_time),
                                       static_cast<uint32_t>(*view.retarget_last_time), params.target_spacing,
                                       params.retarget_interval, params.pow_limit_bits);
    }
    return view.tip->header.bits;
}

}  // namespace

primitives::CTransaction CreateCoinbaseTransaction(uint32_t height, primitives::Amount value,
                                                   const crypto::Destination& payout) {
    primitives::CTxIn input;
    input.prevout.SetNull();
    std::vector<uint8_t>& descriptor = input.unlocking_descriptor;
    // The length of this prefix sets where the extra nonce starts. Height 300 takes three bytes,
    // so the extra nonce sits at offset 3 and the descriptor is 48 bytes long.
    primitives::WriteCompactSize(descriptor, height);
    primitives::WriteU64(descriptor, 0);  // extra nonce
    descriptor.insert(descriptor.end(), std::begin(consensus::kWitnessCommitmentTag),
                      std::end(consensus::kWitnessCommitmentTag));
    // The witness root of a coinbase-only block: its single leaf counts as zero.
    descriptor.resize(descriptor.size() + primitives::Hash256::kSize, 0);
    input.sequence = kCoinbaseSequence;

    primitives::CTransaction tx;
    tx.version = 1;
    tx.vin.push_back(std::move(input));
    tx.vout.push_back(primitives::CTxOut{value, consensus::MakeP2BHScript(payout)});
    tx.lock_time = 0;
    return tx;
}

bool CreateBlockTemplate(node::ChainState& chain, const crypto::Destination& payout, BlockTemplate* out,
                         std::string* /*error*/) {
    if (out == nullptr) return false;
    const node::TemplateChainView view = chain.GetTemplateChainView();
    const consensus::ChainParameters& params =
        consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
    // Heights count from zero, so the number of blocks is the height of the next one.
    const auto height = static_cast<uint32_t>(view.block_count);

    primitives::CBlock block;
    block.version = 1;
    block.bits = NextBits(view, params);
    if (view.tip) {
        block.prev_block_hash = view.tip->hash;
        // Keeps the time above the median even when the local clock lags: a median of 1000 and a
        // clock of 990 give 1001.
        block.time = std::max(NowSeconds(), MedianOf(view.recent_times) + 1);
    } else {
        block.prev_block_hash.SetNull();
        block.time = NowSeconds();
    }
    block.nonce = 0;
    block.vtx.push_back(CreateCoinbaseTransaction(height, consensus::BlockSubsidy(height), payout));
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);

    // Read from the block before it is moved out on the next line.
    out->target = consensus::CompactToTarget(block.bits);
    out->block = std::move(block);
    out->height = height;
    return true;
}

uint64_t MedianTimePast(const node::ChainState& chain) { return MedianTimePast(chain.GetTemplateChainView()); }

uint64_t MedianTimePast(const node::TemplateChainView& view) { return view.tip ? MedianOf(view.recent_times) : 0; }

std::optional<std::size_t> FindExtraNonceOffset(const primitives::CBlock& block) {
    if (block.vtx.empty() || block.vtx[0].vin.size() != 1) return std::nullopt;
    const std::vector<uint8_t>& descriptor = block.vtx[0].vin[0].unlocking_descriptor;
    std::size_t offset = 0;
    uint64_t value = 0;
    // Reading the height moves the offset past it, which is the position returned.
    if (!primitives::ReadCompactSize(descriptor, offset, &value)) return std::nullopt;
    if (descriptor.size() < offset + 8) return std::nullopt;
    return offset;
}

// Does nothing when the block has no coinbase input or the eight bytes do not fit, and the caller
// is not told.
void SetExtraNonce(primitives::CBlock* block, std::size_t offset, uint64_t extra_nonce) {
    if (block == nullptr || block->vtx.empty() || block->vtx[0].vin.empty()) return;
    std::vector<uint8_t>& descriptor = block->vtx[0].vin[0].unlocking_descriptor;
    if (descriptor.size() < offset + 8) return;
    // The lowest byte goes first: 0x0102 is stored as 02 01 and six zero bytes.
    for (std::size_t i = 0; i < 8; ++i)
        descriptor[offset + i] = static_cast<uint8_t>(extra_nonce >> (8 * i));
}

}  // namespace brivane::rpc
