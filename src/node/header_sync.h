#ifndef BRIVANE_NODE_HEADER_SYNC_H
#define BRIVANE_NODE_HEADER_SYNC_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/uint256.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/best_header_ancestry.h"
#include "node/block_index.h"
#include "node/block_sync_context.h"
#include "node/block_sync_peer.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::node {

class BlockDownload;

// Header sync: the headers peers sent us whose blocks we do not have yet (the header store), the
// best header among them, GETHEADERS both ways and the checks on HEADERS, the room rules of the
// store, and the rule that forgets branches only withholding peers sent.
//
// Every method whose name ends in Locked is called with the sync mutex held; the others take the
// locks they need themselves, in the order stated in block_sync.h. The tables are private and
// guarded by the sync mutex; block download and the manager ask about them through the methods
// below, under it.
class HeaderSync {
public:
    struct HeaderEntry {
        primitives::Hash256 hash;
        primitives::Hash256 prev;
        uint64_t height = 0;
        uint32_t bits = 0;
        uint64_t time = 0;
        // The peer charged for the entry (counted in headers_per_peer).
        uint64_t peer = 0;
        // Other connected peers that sent the same header, oldest first; when `peer` leaves,
        // the first of them is charged instead, so the header stays usable. Departed peers are
        // removed, so this never holds more ids than there are peers.
        std::vector<uint64_t> backers;
        // The chain work up to and including this header, fixed when it is stored (the parent's,
        // from the index or the store, plus the header's own): a branch is weighed at its tip,
        // without a walk.
        consensus::UInt256 chain_work;
        // Connected peers that announced the block by INV while this header was stored, without
        // having sent the header, oldest first. With `peer` and `backers` this is the one record
        // of who has the block: it goes with the header, departed peers are removed, and it holds
        // at most kMaxAnnouncersPerHeader ids, so what one peer announces never displaces another
        // peer's record.
        std::vector<uint64_t> announcers{};
        // When the header was first stored (steady clock): while its block is not asked for,
        // it is not forgotten as withheld before kFreshHeaderNanos have passed, since nobody has
        // had the chance to serve it yet. 0 reads as long ago.
        int64_t stored_at{};
    };
    using PeerAsk = std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>;

    static constexpr uint64_t kMaxHeadersPerBatch = 2000;
    static constexpr uint64_t kMaxStoredHeaders = 8192;
    static constexpr uint64_t kMaxStoredHeadersPerPeer = 4096;
    // What a peer pays whose headers were evicted from a full store because they could not
    // become the best chain: as much as a batch over the storage caps.
    static constexpr int32_t kEvictedHeadersScore = 20;
    static constexpr int64_t kHeadersTimeoutNanos = 30 * SyncContext::kSecondNanos;
    // GETHEADERS to one peer in any pacing span (SyncContext::kPacingWindowNanos): 80% of a
    // peer's default HEADERS limit (50).
    static constexpr std::size_t kPacedHeadersPerWindow = 40;
    // INV announcers kept per stored header: as many as the node has peers, so the cap is never
    // reached while departed peers are removed; past it a further announcer is simply not noted.
    static constexpr std::size_t kMaxAnnouncersPerHeader = net::PeerManager::kMaxPeers;

    HeaderSync(SyncContext& context_in, BlockDownload& block_download_in)
        : context(context_in), block_download(block_download_in) {}
    HeaderSync(const HeaderSync&) = delete;
    HeaderSync& operator=(const HeaderSync&) = delete;

    // Forgets every stored header and the follow-up peer; the counters stay.
    void ClearLocked();
    // The best header is the active tip again.
    void ResetBestToTipLocked();

    // `announced`: the peer announced a block whose header is missing, which may be asked for
    // beyond the requests of the node's own (HeaderRequests).
    void SendGetHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                        bool announced = false);
    void HandleGetHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                          const net::GetHeadersPayload& request);
    void HandleHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const std::vector<primitives::CBlockHeader>& headers);
    // After a block: when the active chain reached the best header and the batch that set it
    // was full, the peer that sent it (or `fallback`, when it left) is asked for the headers
    // that follow; so is every other peer whose latest batch was full and ended on the active
    // chain (full_batch_ends), whatever batch set the best header. Each request is made within
    // its peer's own request bounds and pacing.
    void ContinueHeaderSync(const net::PeerManager::PeerInfo& fallback,
                            const std::shared_ptr<net::PeerSession>& fallback_session);
    // The peers owed a GETHEADERS that may be asked again now.
    std::vector<PeerAsk> OwedAsksLocked(int64_t now);

    void RemoveStoredHeader(const primitives::Hash256& hash);
    // Removes the stored header of `hash` and every stored header descending from it, then
    // lowers the best header to the highest remaining stored header or the tip.
    void DropHeaderBranchLocked(const primitives::Hash256& hash);
    // A peer left: the headers it was charged for pass to a peer that also sent them; those no
    // other peer sent are removed with every stored header descending from them, with the same
    // fallback for the best header. True when a header was removed.
    bool DropPeerHeadersLocked(uint64_t peer_id);

    // Whether the peer sent us the stored header of `key` (charged for it or backing it); false
    // when the header is not stored. Asked when a request is made, whose blame it decides.
    bool AnnouncedByLocked(uint64_t peer_id, const std::string& key) const;
    // Whether the peer has shown us the block of `key`: sent its stored header or announced it
    // by INV while the header was stored. Decides whom to ask, not blame.
    bool ShowedLocked(uint64_t peer_id, const std::string& key) const;
    // Notes that the peer announced the block of `key` by INV. True when the header is stored and
    // the peer had not shown the block before (its first showing).
    bool NoteAnnouncerLocked(uint64_t peer_id, const std::string& key);
    // Whether the best header's branch runs through `tip`. Only then is the node catching up
    // along it and holds back announcing its tips: a best header on another branch, which nobody
    // may ever serve, does not keep a tip reached on a served branch from its peers.
    bool BestHeaderBuildsOnLocked(const primitives::Hash256& tip, uint64_t tip_height) const;
    // The height a block of `hash` whose parent is `prev` would have, from the header store or
    // the parent's index entry; empty when neither knows.
    std::optional<uint32_t> ExpectedHeightLocked(const std::string& key, const primitives::Hash256& prev) const;

    // The peers that withhold blocks they showed us: one that has delivered no block in this
    // session although it first showed us a block (sent a header we stored, or announced a stored
    // one by INV) more than BlockDownload::kMinSlowAnswerNanos ago, or sent
    // the header of a block asked for (of any peer) that long ago and still missing; or one that
    // stalled and has delivered nothing since.
    std::unordered_set<uint64_t> WithholdingPeersLocked(int64_t now) const;
    // Forgets every stored header that only withholding peers sent, with its descendants: a
    // branch nobody serves must neither take the store's room nor keep the peers that serve
    // another branch busy. Called when a peer that has delivered blocks announces a new one or
    // sends headers, and when a batch finds the store full: a peer that merely keeps its first
    // block waiting a little while nobody else serves anything loses nothing. Requests for
    // blocks whose headers are gone are released (BlockDownload::ReleaseUnstoredLocked). True
    // when a header was forgotten.
    //
    // A header stays, with every stored header below it, while a connected peer that is not
    // withholding sent it, backs it or announced its block by INV. An announcement starts a
    // session's grace as sending headers does (NoteAnnouncerLocked), so a session that has
    // delivered nothing keeps nothing past its grace, however often it shows a withheld branch
    // again, by headers or by INV. A header whose block nobody has had the chance to serve yet is not
    // forgotten either (it may still go with a forgotten ancestor): its block asked for no more
    // than BlockDownload::kMinSlowAnswerNanos ago, or not asked for and stored no more than
    // kFreshHeaderNanos ago. The pass walks each stored header a bounded number of times.
    bool ForgetWithheldHeadersLocked(int64_t now);
    // How long a stored header whose block is not asked for counts as just sent: the longest
    // deadline a peer's answer pace allows, so a block asked late still gets its peer's chance.
    static constexpr int64_t kFreshHeaderNanos = AnswerPace::kMaxDeadlineNanos;

    // ---- What block download and the manager ask of the store ----
    // The stored header of `key`; null when it is not stored. Valid until the store changes.
    const HeaderEntry* HeaderLocked(const std::string& key) const;
    bool IsStoredLocked(const std::string& key) const { return header_store.contains(key); }
    std::size_t StoredCountLocked() const { return header_store.size(); }
    uint64_t BestHeightLocked() const { return best_header_height; }
    const primitives::Hash256& BestHashLocked() const { return best_header_hash; }
    // A block joined the active chain, whose tip is now `tip`: when the tip reached the best
    // header, it is the best header.
    void FollowTipLocked(const BlockIndexInfo& tip);
    // Whether the peer will be asked for what follows once the active chain reaches the best
    // header: its own full batch set the best header, or its latest batch was full and ended at
    // the best header too. An announcement from it then needs no GETHEADERS of its own
    // (its answer would repeat stored headers).
    bool FollowUpPendingLocked(uint64_t peer_id) const;
    uint64_t GetHeadersSent() const { return getheaders_sent.load(); }
    uint64_t HeadersReceived() const { return headers_received.load(); }
    // The hashes of `tip` and of its stored ancestors, tip first, down to the stored header at
    // `lowest_height` or to the first one not stored (empty when `tip` is not stored), at most
    // kMaxStoredHeaders of them: the blocks a peer whose chain reaches `tip` holds.
    std::vector<primitives::Hash256> StoredAncestryLocked(const primitives::Hash256& tip, uint64_t lowest_height) const;

private:
    // Guarded by the sync mutex.
    uint64_t best_header_height = 0;
    primitives::Hash256 best_header_hash;
    std::unordered_map<std::string, HeaderEntry> header_store;
    // Kept in step with header_store: every erase and insert of an entry is told to it.
    mutable BestHeaderAncestry best_ancestry;
    std::unordered_map<uint64_t, uint64_t> headers_per_peer;
    // The peer whose full batch of headers set the best header: once the active chain reaches
    // the best header, it is asked for what follows. Empty when the last batch was not full.
    std::optional<uint64_t> header_follow_up_peer;
    // The last header of each peer's latest batch, for the peers whose latest batch was full:
    // they have more to send. When the follow-up is due, each of them whose batch ended on the
    // active chain is asked too (once: its entry goes with the request), so that every peer that
    // holds the chain shows the next batch and is asked for its blocks, not only the one whose
    // batch came first. A duplicate batch costs its sender nothing against its cap (it backs
    // the stored headers). At most one entry per connected peer: a departing peer's goes.
    std::unordered_map<uint64_t, primitives::Hash256> full_batch_ends;
    std::atomic<uint64_t> getheaders_sent{0};
    std::atomic<uint64_t> headers_received{0};

    // ---- Inside header sync ----
    std::vector<primitives::Hash256> BuildLocator();
    // Removes the stored headers of `roots` and every stored header descending from them.
    void EraseHeaderBranchesLocked(std::vector<primitives::Hash256> roots);
    void RecomputeBestHeaderLocked();

    // Erases the entry and lowers the count of the peer charged for it: every way out of the
    // store goes through here (or ClearLocked), so a peer's count is what it is charged for now.
    void EraseStoredHeaderLocked(std::unordered_map<std::string, HeaderEntry>::iterator it);
    // The stored headers the peer is charged for.
    uint64_t StoredCountOfLocked(uint64_t peer_id) const;
    // Removes the stored headers charged to the peer whose blocks the chain holds; their
    // descendants stay (their parent is indexed now). A walk of the whole store: only for a
    // batch that would put its peer over its cap.
    void ReleaseHeldHeadersLocked(uint64_t peer_id);
    // Whether `fresh` more headers fit in the store. When they do not and `batch` can become the
    // best chain, the stored headers that cannot (those with no more work than the active tip,
    // or far behind the most-work stored header) are evicted, with one log line, and each peer
    // that lost more than a stray header or two is noted in `scores` with
    // kEvictedHeadersScore. A refusal is logged with the peer.
    bool MakeHeaderRoomLocked(const net::PeerManager::PeerInfo& peer, const std::vector<HeaderEntry>& batch,
                              uint64_t fresh, std::vector<std::pair<uint64_t, int32_t>>* scores);

    // The tests reach the tables directly.
    friend struct BlockSyncTestAccess;

    SyncContext& context;
    BlockDownload& block_download;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_HEADER_SYNC_H
