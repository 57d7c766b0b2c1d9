// How the wallet learns of its coins from blocks: every output of a block is offered to it and
// every input marks what it spends; a block that joined the active chain is scanned by the chain
// follower (chain_follower.cpp), which also runs the rescans and catch-ups.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rpc/rpc_server.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::rpc {

bool RpcServer::ScanOutputsLocked(wallet::HDWallet& held, const primitives::CBlock& block, TxidSet* txids) {
    bool matched = false;
    for (const primitives::CTransaction& tx : block.vtx) {
        // A coinbase by shape, wherever it stands in the block.
        const bool coinbase = tx.IsCoinBase();
        const primitives::Hash256 txid = tx.GetTxid();
        if (txids != nullptr) txids->insert(txid);
        // A payment that a scanned block holds is mined; a switch of branches that returns it to
        // the pool hands it over again.
        if (!held.unmined_payments.empty()) held.unmined_payments.erase(txid);
        for (std::size_t index = 0; index < tx.vout.size(); ++index) {
            if (held.ScanOutput(txid, static_cast<uint32_t>(index), tx.vout[index], coinbase)) matched = true;
        }
    }
    // Spends are learnt from inputs, whoever made them: after the outputs, since a block may
    // spend what it creates.
    if (wallet::MarkSpentByBlock(held, block) != 0) matched = true;
    if (matched) held.scan_unsaved = true;
    return matched;
}

void RpcServer::ScanBlockIntoWallet(const primitives::CBlock& block, bool save) {
    wallet::HDWallet* held = RequireWallet();
    // A failed save is warned about and leaves the outputs in memory for the next save.
    if (ScanOutputsLocked(*held, block, nullptr) && save) SaveWalletLocked();
}







void RpcServer::ScanBlockIfWalletLoaded(const primitives::CBlock& block, bool save) {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    if (!wallet_enabled || wallet == nullptr) return;
    ScanBlockIntoWallet(block, save);
}

}  // namespace brivane::rpc
