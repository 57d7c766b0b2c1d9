// How the wallet learns of its coins: every output of a block that joined the active chain is
// offered to it, and a rescan offers the active chain's blocks from a start height to the tip.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "node/chain_state.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {

void RpcServer::ScanBlockIntoWallet(const primitives::CBlock& block, bool save) {
    wallet::HDWallet* held = RequireWallet();
    bool matched = false;
    for (const primitives::CTransaction& tx : block.vtx) {
        // A coinbase by shape, wherever it stands in the block.
        const bool coinbase = tx.IsCoinBase();
        const primitives::Hash256 txid = tx.GetTxid();
        for (std::size_t index = 0; index < tx.vout.size(); ++index) {
            if (held->ScanOutput(txid, static_cast<uint32_t>(index), tx.vout[index], coinbase)) matched = true;
        }
    }
    // A failed save leaves its reason in the wallet's last_error; the outputs stay in memory
    // for the next save.
    if (save && matched) held->Save();
}

void RpcServer::RescanWallet(uint64_t start_height, bool use_start) {
    wallet::HDWallet* held = RequireWallet();
    const uint64_t count = chain.GetBlockCount();
    if (count == 0) return;

    uint64_t start = start_height;
    if (!use_start) {
        if (held->last_scan_height) {
            start = *held->last_scan_height;
        } else if (held->birth_height) {
            start = *held->birth_height;
        }
    }
    // The chain lock is taken per call, never across the walk: blocks may join meanwhile, and
    // each of those is scanned by its own report.
    for (uint64_t height = start; height < count; ++height) {
        const std::optional<node::BlockIndexInfo> info = chain.GetBlockIndexInfoAtHeight(height);
        if (!info || !info->in_active_chain) continue;
        primitives::CBlock block;
        std::string ignored;
        if (!chain.GetBlock(chain.FindBlockIndex(info->hash_hex), &block, &ignored)) continue;
        if (wallet != nullptr) ScanBlockIntoWallet(block, false);
    }
    held->last_scan_height = static_cast<uint32_t>(count);
    held->Save();
}

void RpcServer::ScanBlockIfWalletLoaded(const primitives::CBlock& block, bool save) {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    if (!wallet_enabled || wallet == nullptr) return;
    ScanBlockIntoWallet(block, save);
}

}  // namespace brivane::rpc
