// Telling peers about a newly admitted transaction or a new block. Never called with
// mempool_mutex held: the peer manager and the sync manager take their own locks.
#include <iostream>
#include <sstream>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {

void RpcServer::AnnounceTx(const primitives::CTransaction& tx) {
    // Per-peer relay through the block sync manager joins with block synchronisation; until
    // then a plain broadcast to every connected peer.
    if (peers == nullptr) return;
    const primitives::Hash256 txid = tx.GetTxid();
    peers->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Tx), txid}});
    std::ostringstream line;
    line << "[relay] tx announced " << util::HexEncode(txid.span()) << " peers=" << peers->GetPeers().size() << '\n';
    std::cerr << line.str();
}

void RpcServer::AnnounceBlock(const primitives::Hash256& block_hash) {
    if (peers == nullptr) return;
    peers->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), block_hash}});
}

}  // namespace brivane::rpc
