// Telling peers about a newly admitted transaction or a new block. Never called with
// mempool_mutex held: the peer manager and the sync manager take their own locks.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "node/block_sync.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {

void RpcServer::AnnounceTx(const primitives::CTransaction& tx) {
    if (sync == nullptr && peers == nullptr) return;
    const primitives::Hash256 txid = tx.GetTxid();
    std::size_t announced = 0;
    std::string held_back;
    if (sync != nullptr) {
        // Only to the peers that have not seen it, within their limits; a peer past its relay
        // cap gets it later from its queue, which the line tells apart from a peer that knew it.
        // What it spends goes along: a peer is told of it only after the pool parents among them.
        std::vector<primitives::Hash256> spends;
        spends.reserve(tx.vin.size());
        for (const primitives::CTxIn& input : tx.vin) spends.push_back(input.prevout.txid);
        const node::BlockSyncManager::RelayResult result = sync->Relay(txid, false, spends);
        announced = result.sent;
        held_back = result.HeldBackText();
    } else {
        peers->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Tx), txid}});
        announced = peers->GetPeers().size();
    }
    std::ostringstream line;
    line << "[relay] tx announced " << util::HexEncode(txid.span()) << " peers=" << announced << held_back << '\n';
    std::cerr << line.str();
}

void RpcServer::AnnounceBlock(const primitives::Hash256& block_hash) {
    if (peers == nullptr) return;
    peers->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), block_hash}});
}

}  // namespace brivane::rpc
