#ifndef BRIVANE_TEST_NODE_BLOCK_SYNC_TEST_UTIL_H
#define BRIVANE_TEST_NODE_BLOCK_SYNC_TEST_UTIL_H

// Shared by the block sync tests: one node (chain state, listening peer manager, sync manager)
// and fake peers that talk to it over real loopback sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "net/message.h"
#include "net/clock.h"
#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"
#include "util/hex.h"

namespace brivane::node {

namespace sync_test {

// The longest a test waits for what it sent over loopback to be handled (a PONG, a request read,
// a block connected, the chain worker done). Such waits only order the test after the node's work
// and check no time, so the limit is generous: a 2,000-header batch takes seconds under a
// sanitizer on a busy machine. A rule of the node's about time is checked on a test clock instead.
inline constexpr std::chrono::milliseconds kOrderingLimit{60'000};

// Polls `condition` until it holds or `limit` has passed; its last value. An ordering wait.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kOrderingLimit) {
    return net::test::WaitFor(condition, limit);
}

}  // namespace sync_test

// What the tests need of the manager's private state.
struct BlockSyncTestAccess {
    static void RememberReject(BlockSyncManager& sync, const primitives::Hash256& txid, int64_t expires_at) {
        std::lock_guard lock(sync.sync_mutex);
        sync.tx_relay.RememberRejectLocked(txid, expires_at, "test");
    }
    static void PurgeRejects(BlockSyncManager& sync, int64_t now) {
        std::lock_guard lock(sync.sync_mutex);
        sync.tx_relay.PurgeExpiredRejectsLocked(now);
    }
    static bool HasReject(BlockSyncManager& sync, const primitives::Hash256& txid) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.tx_relay.recent_rejects.find(txid) != sync.tx_relay.recent_rejects.end();
    }
    // Whether the peer is taken to lack the block (it was asked for it and let go).
    static bool LacksBlock(BlockSyncManager& sync, uint64_t id, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        const auto state = sync.peer_states.find(id);
        return state != sync.peer_states.end() && state->second.download.lacks.contains(hash);
    }
    // Whether the peer is known to have shown the block (its stored header, or an INV of it).
    static bool ShowedBlock(BlockSyncManager& sync, uint64_t id, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.header_sync.ShowedLocked(id, util::HexEncode(hash.span()));
    }
    // The withheld-header forget pass, at the manager's time; whether it forgot a header.
    static bool ForgetWithheldHeaders(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.header_sync.ForgetWithheldHeadersLocked(sync.clock.NowNanos());
    }
    static void EndBackoffs(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        for (auto& [id, state] : sync.peer_states) state.download.backoff_until = 0;
    }
    // A round of block offers in which the peers with these ids count as outbound ones.
    static void OfferAsOutbound(BlockSyncManager& sync, const std::vector<uint64_t>& ids) {
        std::vector<net::PeerManager::PeerInfo> peers;
        for (const uint64_t id : ids) peers.push_back(net::PeerManager::PeerInfo{id, false, "127.0.0.1"});
        sync.block_asks.RequestBlocksFrom(peers, sync.clock.NowNanos());
    }
    // Puts a peer in back-off for `nanos` from now (0: ends it).
    static void SetBackoff(BlockSyncManager& sync, uint64_t id, int64_t nanos) {
        std::lock_guard lock(sync.sync_mutex);
        sync.peer_states.at(id).download.backoff_until = nanos == 0 ? 0 : sync.clock.NowNanos() + nanos;
    }
    static bool SilentSinceStall(BlockSyncManager& sync, uint64_t id) {
        std::lock_guard lock(sync.sync_mutex);
        return BlockDownload::SilentSinceStall(sync.peer_states.at(id));
    }
    // The stall pass, at the manager's time.
    static void StallPass(BlockSyncManager& sync) { sync.StallPass(); }
    // The session of a connected peer; null once it has left.
    static std::shared_ptr<net::PeerSession> SessionOf(BlockSyncManager& sync, uint64_t id) { return sync.SessionOf(id); }
    // Waits until every disconnect the manager handed off (a pass's among them) is done.
    static void WaitForHandOffs(BlockSyncManager& sync) { sync.handoffs.WaitAll(); }
    // The passes the stall thread runs every BlockDownload::kSlowAnswerPassNanos, at the manager's
    // time: the slow-answer pass and the asks to peers that showed a block.
    static void SlowAnswerPasses(BlockSyncManager& sync) {
        sync.SlowAnswerPasses(sync.clock.NowNanos());
    }
    // One round of the relay thread, at the manager's time: what the peers' relay windows now
    // let out of their queues is sent. The thread itself wakes at the end of a window by real
    // time, so a test on a clock it moves runs this once it has moved the clock.
    static void RelayPass(BlockSyncManager& sync) { (void)sync.tx_relay.SendQueuedRelays(); }
    // The table's size; the expiry index must always hold one pair per entry.
    static std::size_t RejectCount(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        EXPECT_EQ(sync.tx_relay.recent_rejects.size(), sync.tx_relay.reject_expiry.size());
        return sync.tx_relay.recent_rejects.size();
    }

    // Uses up the peer's relay window until OpenRelayWindow, however long that takes: what is
    // relayed to it meanwhile waits in its queue.
    static void HoldRelayWindow(BlockSyncManager& sync, uint64_t id) {
        std::lock_guard lock(sync.sync_mutex);
        RelayPeerState& state = sync.peer_states.at(id).relay;
        state.relay_window_start = sync.clock.NowNanos() + 3600 * BlockSyncManager::kSecondNanos;
        state.relay_count = TxRelay::kMaxRelaysPerWindow;
    }
    // Ends the peer's relay window and wakes the relay thread, as if the window had run out.
    static void OpenRelayWindow(BlockSyncManager& sync, uint64_t id) {
        {
            std::lock_guard lock(sync.sync_mutex);
            RelayPeerState& state = sync.peer_states.at(id).relay;
            state.relay_window_start = 0;
            state.relay_count = 0;
            sync.tx_relay.relay_work = true;
        }
        sync.tx_relay.relay_wake.notify_all();
    }

    // Records a request of `hash` from `peer_id` as block download would, so that the peer's
    // answer is accepted even though the block's parent is not known yet; `announced`: as if the
    // peer had sent the block's header when it was asked.
    static void MarkRequested(BlockSyncManager& sync, const primitives::Hash256& hash, uint64_t peer_id,
                              bool announced = false) {
        std::lock_guard lock(sync.sync_mutex);
        const auto [request, added] = sync.block_download.blocks_in_flight.try_emplace(
            util::HexEncode(hash.span()), BlockSyncManager::BlockRequest{hash, peer_id, sync.clock.NowNanos(), announced});
        // Only bytes that arrive after the request hold its time-out off.
        if (added) request->second.bytes_received_at = sync.block_download.BytesReceivedAtLocked(peer_id);
        if (const auto state = sync.peer_states.find(peer_id); state != sync.peer_states.end()) {
            ++state->second.download.in_flight;
        }
    }

    // Records a request of `hash` from `peer_id` whose stored header named `parent` when it was
    // asked, then lets the download release every request whose parent nothing will bring.
    static void RequestAboveAndRelease(BlockSyncManager& sync, const primitives::Hash256& hash, uint64_t peer_id,
                                       const primitives::Hash256& parent) {
        MarkRequested(sync, hash, peer_id);
        std::lock_guard lock(sync.sync_mutex);
        sync.block_download.blocks_in_flight.at(util::HexEncode(hash.span())).parent = parent;
        sync.block_download.ReleaseUnconnectableLocked();
    }
    // The parents the download remembers as gone (blocks above them are not asked for ahead).
    static std::vector<primitives::Hash256> GoneParents(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return {sync.block_download.gone_parents.begin(), sync.block_download.gone_parents.end()};
    }
    // What the download notes in a peer's record: a block it lacks, a block it was overdue with.
    static void NoteLacks(DownloadPeerState& state, const primitives::Hash256& hash) {
        BlockDownload::NoteLacksLocked(state, hash);
    }
    static void NoteOverdue(DownloadPeerState& state, const primitives::Hash256& hash) {
        BlockDownload::NoteOverdueLocked(state, hash);
    }

    static void ForgetRequest(BlockSyncManager& sync, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        const auto request = sync.block_download.blocks_in_flight.find(util::HexEncode(hash.span()));
        if (request == sync.block_download.blocks_in_flight.end()) return;
        if (const auto state = sync.peer_states.find(request->second.peer); state != sync.peer_states.end()) {
            --state->second.download.in_flight;
        }
        sync.block_download.blocks_in_flight.erase(request);
    }

    // The orphan cache, as the block reception path fills it.
    static void AddOrphan(BlockSyncManager& sync, primitives::CBlock block, uint64_t size) {
        std::lock_guard lock(sync.sync_mutex);
        const primitives::Hash256 hash = block.GetHash();
        sync.block_download.AddOrphan(hash, std::move(block), size);
    }
    static std::size_t TakeOrphans(BlockSyncManager& sync, const primitives::Hash256& parent) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.block_download.TakeOrphansByParent(parent).size();
    }
    struct OrphanCache {
        std::set<primitives::Hash256> cached;
        uint64_t bytes = 0;
        std::size_t order_size = 0;
        std::size_t parent_entries = 0;
    };
    // Whether the chain worker has dealt with every block handed to it (each connected, refused
    // or waiting for its parent, and what follows done).
    static bool ChainWorkerIdle(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.arrivals.empty() && !sync.connecting;
    }
    // Waits until the chain worker is idle; fails the test when it is not within the ordering limit.
    static void WaitForChainWorker(BlockSyncManager& sync) {
        const auto deadline = std::chrono::steady_clock::now() + sync_test::kOrderingLimit;
        while (!ChainWorkerIdle(sync)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the chain worker is still busy";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Holds the chain worker at each step of each block's connection for as long as `hook` runs
    // (empty: no more).
    static void SetChainStepHook(BlockSyncManager& sync, BlockSyncManager::ChainStepHook hook) {
        std::lock_guard lock(sync.sync_mutex);
        sync.chain_step_hook = std::move(hook);
    }
    using ChainStep = BlockSyncManager::ChainStep;
    static constexpr std::size_t kArrivalsCompactAt = BlockSyncManager::kArrivalsCompactAt;
    // Hands a block to the chain worker as its delivery by `peer_id` would, and wakes it.
    static void HandOver(BlockSyncManager& sync, primitives::CBlock block, uint64_t size, uint64_t peer_id) {
        bool handed = false;
        {
            std::lock_guard lock(sync.sync_mutex);
            const primitives::Hash256 hash = block.GetHash();
            handed = sync.block_download.AddArrivalLocked(hash, std::move(block), size);
            if (handed) sync.QueueArrivalLocked(hash, net::PeerManager::PeerInfo{peer_id, false, "127.0.0.1"});
        }
        if (handed) sync.chain_worker.Wake();
    }
    // Entries in the chain worker's list of arrivals, and blocks in the orphan cache, now.
    static std::pair<std::size_t, std::size_t> ArrivalsAndCached(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return {sync.arrivals.size(), sync.block_download.orphan_blocks.size()};
    }
    // The cache's contents once the chain worker has decided on every block handed to it; fails
    // the test when the parent index does not list exactly the cached orphans under their
    // parents.
    static OrphanCache Orphans(BlockSyncManager& sync) {
        for (int look = 1;; ++look) {
            WaitForChainWorker(sync);
            std::lock_guard lock(sync.sync_mutex);
            // A block delivered since the wait is an undecided arrival, cached but listed under
            // no parent yet: look again once the worker has decided on it.
            if ((!sync.arrivals.empty() || sync.connecting) && look < 1000) continue;
            return OrphansLocked(sync);
        }
    }
    static OrphanCache OrphansLocked(BlockSyncManager& sync) {
        OrphanCache cache;
        for (const auto& [hash, orphan] : sync.block_download.orphan_blocks) cache.cached.insert(hash);
        cache.bytes = sync.block_download.orphan_bytes;
        cache.order_size = sync.block_download.orphan_order.size();
        cache.parent_entries = sync.block_download.orphans_by_parent.size();
        std::size_t indexed = 0;
        for (const auto& [parent, hashes] : sync.block_download.orphans_by_parent) {
            EXPECT_FALSE(hashes.empty());
            for (const primitives::Hash256& hash : hashes) {
                const auto it = sync.block_download.orphan_blocks.find(hash);
                EXPECT_TRUE(it != sync.block_download.orphan_blocks.end() && it->second.parent == parent);
                ++indexed;
            }
        }
        EXPECT_EQ(indexed, sync.block_download.orphan_blocks.size());
        return cache;
    }

    // The best header, as if it had been learned while the active chain was taller.
    static void SetBestHeader(BlockSyncManager& sync, uint64_t height, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        sync.header_sync.best_header_height = height;
        sync.header_sync.best_header_hash = hash;
    }
    static std::size_t StoredHeaders(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.header_sync.StoredCountLocked();
    }
    // Stores `headers` (each on the one before, the first on a block of the active chain) as
    // accepted from `peer_id`, as a solicited HEADERS batch would.
    static void StoreHeaders(BlockSyncManager& sync, const std::vector<primitives::CBlockHeader>& headers,
                             uint64_t first_height, uint64_t peer_id) {
        std::lock_guard lock(sync.sync_mutex);
        uint64_t height = first_height;
        consensus::UInt256 work;
        if (!headers.empty()) {
            const std::string parent = util::HexEncode(headers.front().prev_block_hash.span());
            if (const auto stored = sync.header_sync.header_store.find(parent);
                stored != sync.header_sync.header_store.end()) {
                work = stored->second.chain_work;
            } else if (const std::optional<BlockIndexInfo> indexed = sync.chain.FindBlockIndexInfo(parent)) {
                work = indexed->chain_work;
            }
        }
        for (const primitives::CBlockHeader& header : headers) {
            const primitives::Hash256 hash = header.GetHash();
            work += ChainState::WorkFromBits(header.bits);
            const BlockSyncManager::HeaderEntry entry{hash,        header.prev_block_hash, height++, header.bits,
                                                      header.time, peer_id,                {},       work};
            if (sync.header_sync.header_store.emplace(util::HexEncode(hash.span()), entry).second) {
                ++sync.header_sync.headers_per_peer[peer_id];
                sync.header_sync.best_ancestry.Stored(entry.hash, entry.height);
            }
        }
    }
    // One entry in each table the slow-answer rules keep per block: a block held back for a
    // faster peer's announcement, the peer that announced it (on its stored header), and its ask
    // that another copy settled.
    static void NoteSlowAnswerEntries(BlockSyncManager& sync, const primitives::Hash256& hash, uint64_t peer_id) {
        std::lock_guard lock(sync.sync_mutex);
        BlockDownload& download = sync.block_download;
        download.faster_holds[hash] = BlockDownload::FasterHold{sync.clock.NowNanos(), peer_id};
        if (const auto stored = sync.header_sync.header_store.find(util::HexEncode(hash.span()));
            stored != sync.header_sync.header_store.end()) {
            stored->second.announcers.push_back(peer_id);
        }
        download.released_asks[{peer_id, hash}] = sync.clock.NowNanos();
        download.first_shown[hash] = sync.clock.NowNanos();
    }
    // The number of entries in each table that belongs to the peers' sessions, by name.
    static std::vector<std::pair<std::string, std::size_t>> SessionTableSizes(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        const BlockDownload& download = sync.block_download;
        std::size_t announcers = 0;
        for (const auto& [hex, entry] : sync.header_sync.header_store) announcers += entry.announcers.size();
        return {{"peers", sync.peer_states.size()},
                {"download queue", download.download_queue.size()},
                {"blocks in flight", download.blocks_in_flight.size()},
                {"orphans", download.orphan_blocks.size()},
                {"faster holds", download.faster_holds.size()},
                {"first shown", download.first_shown.size()},
                {"block announcers", announcers},
                {"released asks", download.released_asks.size()},
                {"stored headers", sync.header_sync.header_store.size()},
                {"transaction requests", sync.tx_relay.tx_requests.size()}};
    }
    // The block part of one stall pass, now, without acting on what it found.
    static BlockDownload::TimedOut TimeOutRequests(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.block_download.TimeOutRequestsLocked(sync.clock.NowNanos());
    }
    // What the node has learnt of how fast the peer answers.
    static AnswerPace Pace(BlockSyncManager& sync, uint64_t id) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.peer_states.at(id).download.pace;
    }
    // The further peers asked for `hash`, oldest first (empty when it is not in flight).
    static std::vector<uint64_t> FurtherPeers(BlockSyncManager& sync, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        std::vector<uint64_t> ids;
        const auto request = sync.block_download.blocks_in_flight.find(util::HexEncode(hash.span()));
        if (request == sync.block_download.blocks_in_flight.end()) return ids;
        for (const BlockDownload::BlockRequest::Helper& helper : request->second.helpers) ids.push_back(helper.peer);
        return ids;
    }
    static bool HeaderStored(BlockSyncManager& sync, const primitives::Hash256& hash) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.header_sync.IsStoredLocked(util::HexEncode(hash.span()));
    }
};

namespace sync_test {

using namespace std::chrono_literals;

// The INV type of a block, as the items of an INV or GETDATA carry it.
inline constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

// A block's header: what a HEADERS message carries of it.
inline const primitives::CBlockHeader& HeaderOf(const primitives::CBlock& block) { return block; }

// One node: chain state, a listening peer manager and the sync manager, started.
class SyncNode {
public:
    SyncNode() : SyncNode(net::PeerManager::Timings{}) {}
    // With the peer manager's maintenance timings (idle limit, pings) shortened by the test.
    explicit SyncNode(const net::PeerManager::Timings& timings)
        : SyncNode(timings, net::SteadyClock::Instance(), BlockSyncManager::PassRunner::kStallThread) {}
    // On `clock`, which the test moves (and which outlives the node): the peer manager, its
    // sessions and the sync manager read it. No stall thread runs and the peer manager's
    // maintenance thread sleeps for a day of real time: the test runs the periodic passes
    // (BlockSyncTestAccess::StallPass, SlowAnswerPasses, RelayPass,
    // PeerManagerTestAccess::MaintenancePass) at the moments it chooses, so no idle cut or time-out
    // comes from a pass the test did not run.
    explicit SyncNode(test::ManualClock& clock, const net::PeerManager::Timings& timings = {})
        : SyncNode(WithoutOwnMaintenance(timings), clock, BlockSyncManager::PassRunner::kCaller) {}
    ~SyncNode() {
        sync.Stop();
        peers.Stop();
    }
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    uint16_t Port() { return net::PeerManagerTestAccess::ListenPort(peers); }
    int32_t Score() { return net::PeerManagerTestAccess::Score(peers, "127.0.0.1").value_or(0); }
    primitives::CBlock Tip() {
        primitives::CBlock block;
        std::string error;
        EXPECT_TRUE(chain.GetBlock(chain.GetTip(), &block, &error)) << error;
        return block;
    }
    // The id of the only peer with sync state, once it has one.
    uint64_t OnlyPeerId() {
        EXPECT_TRUE(net::test::WaitFor([&] { return sync.GetPeerStats().size() == 1; }));
        const std::vector<BlockSyncManager::PeerSyncStats> stats = sync.GetPeerStats();
        return stats.empty() ? 0 : stats.front().id;
    }

    test::ChainDir dir;
    ChainState chain{dir.blocks, dir.utxo};
    net::PeerManager peers;
    BlockSyncManager sync;

private:
    static net::PeerManager::Timings WithoutOwnMaintenance(net::PeerManager::Timings timings) {
        timings.maintenance_period = std::chrono::hours(24);
        return timings;
    }
    SyncNode(const net::PeerManager::Timings& timings, const net::Clock& clock, BlockSyncManager::PassRunner passes)
        : peers{net::test::LoopbackConfig(true), timings, clock}, sync{chain, &peers, passes} {
        config::SelectNetwork(config::NetworkId::regtest);
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        if (!peers.Start()) throw std::runtime_error("peer manager did not start");
        sync.Start();
    }
};

// Does what the stall thread does on the node's clock, with `clock` moved instead of waited on:
// steps of BlockDownload::kSlowAnswerPassNanos, each followed by the slow-answer passes, with a
// stall pass once every BlockSyncManager::kStallPassNanos. Stops after the step at which `done`
// holds (true) or once `span` has passed on the clock (false). The passes run on this thread, so
// what `done` looks at in the manager is settled when it is asked.
template <typename Done>
bool RunPassesFor(test::ManualClock& clock, BlockSyncManager& sync, int64_t span, Done done) {
    const int64_t start = clock.NowNanos();
    int64_t last_stall_pass = start;
    while (clock.NowNanos() - start < span) {
        clock.Advance(BlockDownload::kSlowAnswerPassNanos);
        BlockSyncTestAccess::SlowAnswerPasses(sync);
        if (clock.NowNanos() - last_stall_pass >= BlockSyncManager::kStallPassNanos) {
            last_stall_pass = clock.NowNanos();
            BlockSyncTestAccess::StallPass(sync);
        }
        if (done()) return true;
    }
    return false;
}

inline net::Message RawMessage(net::MessageType type, std::vector<uint8_t> payload) {
    return net::Message{static_cast<uint16_t>(type), std::move(payload)};
}

inline net::Message PingMessage(uint64_t nonce) {
    std::vector<uint8_t> payload(8);
    for (std::size_t i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(nonce >> (8 * i));
    return RawMessage(net::MessageType::Ping, payload);
}

// A peer that has completed its handshake with the node, reading with a time limit.
class FakePeer {
public:
    // `source` is the loopback address the peer connects from (the node admits only a few
    // connections per host and /24 group in ten seconds).
    explicit FakePeer(SyncNode& node, const std::string& source = "127.0.0.1")
        : session(net::test::HandshakeFrom(source, node.Port(), net::test::LoopbackConfig(true))), sync_(&node.sync) {
        if (!session) throw std::runtime_error("handshake failed");
    }
    ~FakePeer() { session->Close(); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void Send(const net::Message& message) { ASSERT_TRUE(session->Send(message)); }
    // The next message of `type` within `limit`; others are skipped.
    std::optional<net::Message> Next(net::MessageType type, std::chrono::milliseconds limit = kOrderingLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            net::Message message;
            if (!ReceiveWithin(left, &message)) return std::nullopt;
            if (message.type == static_cast<uint16_t>(type)) return message;
        }
        return std::nullopt;
    }
    // The next message of any type within `limit`.
    std::optional<net::Message> NextAny(std::chrono::milliseconds limit = kOrderingLimit) {
        net::Message message;
        if (!ReceiveWithin(limit, &message)) return std::nullopt;
        return message;
    }
    // Returns every message of `type` that the messages sent earlier caused: the node handles a
    // peer's messages in order, and its chain worker connects the blocks they handed over, so
    // this is what arrives before the PONG to a PING sent once both are done. Empty (with a
    // failure) when no PONG came.
    std::vector<net::Message> CollectBeforePong(net::MessageType type, uint64_t nonce = 0x5157) {
        std::vector<net::Message> collected = CollectUntilPong(type, nonce);
        BlockSyncTestAccess::WaitForChainWorker(*sync_);
        std::vector<net::Message> rest = CollectUntilPong(type, nonce);
        collected.insert(collected.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        return collected;
    }

    std::shared_ptr<net::PeerSession> session;

private:
    // Sends a PING and returns every message of `type` that arrives before its PONG.
    std::vector<net::Message> CollectUntilPong(net::MessageType type, uint64_t nonce) {
        Send(PingMessage(nonce));
        std::vector<net::Message> collected;
        const auto deadline = std::chrono::steady_clock::now() + kOrderingLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            net::Message message;
            if (!ReceiveWithin(left, &message)) break;
            uint64_t echoed = 0;
            if (message.type == static_cast<uint16_t>(net::MessageType::Pong) &&
                net::ParsePongMessage(message, &echoed) && echoed == nonce) {
                return collected;
            }
            if (message.type == static_cast<uint16_t>(type)) collected.push_back(std::move(message));
        }
        ADD_FAILURE() << "no PONG";
        return {};
    }

    // Receives on a helper thread, closing nothing; the message, or false after `limit` (the
    // receive then stays pending for the next call).
    bool ReceiveWithin(std::chrono::milliseconds limit, net::Message* out) {
        if (!pending.joinable()) {
            auto slot = std::make_shared<ReceiveSlot>();
            pending = std::thread([this, slot] {
                net::Message message;
                const bool received = session->Receive(&message);
                std::lock_guard lock(slot->mutex);
                if (received) slot->message = std::move(message);
                slot->done = true;
                slot->done_cv.notify_all();
            });
            pending_slot = slot;
        }
        {
            std::unique_lock lock(pending_slot->mutex);
            if (!pending_slot->done_cv.wait_for(lock, limit, [this] { return pending_slot->done; })) return false;
        }
        pending.join();
        if (!pending_slot->message.has_value()) return false;
        *out = std::move(*pending_slot->message);
        return true;
    }

    // What a helper thread's receive brought; shared with the thread, which may outlive a wait.
    struct ReceiveSlot {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;  // guarded by mutex
        std::optional<net::Message> message;  // guarded by mutex until done, then the waiter's
    };

    BlockSyncManager* sync_;
    std::thread pending;
    std::shared_ptr<ReceiveSlot> pending_slot;

    // Declared last so the session is closed (ending a pending receive) before the join.
    struct Joiner {
        std::thread* thread;
        std::shared_ptr<net::PeerSession>* session;
        Joiner(std::thread* thread_in, std::shared_ptr<net::PeerSession>* session_in)
            : thread(thread_in), session(session_in) {}
        Joiner(const Joiner&) = delete;
        Joiner& operator=(const Joiner&) = delete;
        ~Joiner() {
            if (thread->joinable()) {
                (*session)->Close();
                thread->join();
            }
        }
    } joiner{&pending, &session};
};

// The wait only orders the test after what the node handles before the PING, and checks no time.
inline bool PingAnswered(FakePeer& peer, uint64_t nonce) {
    peer.Send(PingMessage(nonce));
    const std::optional<net::Message> pong = peer.Next(net::MessageType::Pong, kOrderingLimit);
    uint64_t echoed = 0;
    return pong && net::ParsePongMessage(*pong, &echoed) && echoed == nonce;
}

// Reads the GETHEADERS the node sends every peer as it connects. A peer played on its session
// (ScriptedPeer) answers that request with the headers of the blocks it knows when it reads it, so
// a peer that is to show a block by INV alone has this request read before it learns the block:
// otherwise, on a busy machine, the request may be read only after, and the peer sends the
// block's header as well.
inline void ReadGetHeadersOnConnect(FakePeer& peer) {
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders, kOrderingLimit).has_value()) << "no GETHEADERS on connect";
}

// The txids of the transaction INVs `peer` receives, in order, until `count` arrived or
// `limit` passed.
inline std::vector<primitives::Hash256> AnnouncedTxids(FakePeer& peer, std::size_t count,
                                                       std::chrono::milliseconds limit) {
    std::vector<primitives::Hash256> txids;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (txids.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        const std::optional<net::Message> inv = peer.Next(net::MessageType::Inv, left);
        if (!inv) break;
        std::vector<net::InvItem> items;
        EXPECT_TRUE(net::ParseInvMessage(*inv, &items));
        for (const net::InvItem& item : items) txids.push_back(item.hash);
    }
    return txids;
}

// A BLOCK message carrying `block`.
inline net::Message BlockMessage(const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    return net::MakeBlockMessage(bytes);
}

// How long a prompt peer takes to answer a block request on a test clock: a round trip on a fast
// link, so that each answer comes later on the clock than the request it answers.
inline constexpr std::chrono::milliseconds kPromptAnswer{10};

// The node's time on a test clock that only the test moves (a node made with SyncNode(clock), whose
// periodic passes run only when the test runs them). Every move runs the passes the stall thread
// would have run on the way, each at its own moment: the slow-answer passes every
// BlockDownload::kSlowAnswerPassNanos, with a stall pass once every BlockSyncManager::kStallPassNanos,
// counted from when the stepper was made. So every deadline that passes in the test passes because
// the test moved the clock, and is found when the stall thread would have found it, never because
// the machine was slow. The passes run on the caller's thread. Once a stepper is made, the clock is
// moved through it alone (a pass skipped by a move past it would run late).
class ClockStepper {
public:
    ClockStepper(test::ManualClock& clock, BlockSyncManager& sync)
        : clock_(clock),
          sync_(sync),
          next_pass_(clock.NowNanos() + BlockDownload::kSlowAnswerPassNanos),
          last_stall_pass_(clock.NowNanos()) {}
    ClockStepper(const ClockStepper&) = delete;
    ClockStepper& operator=(const ClockStepper&) = delete;

    int64_t NowNanos() const { return clock_.NowNanos(); }
    // Moves the clock on by `span`.
    void Advance(int64_t span) { MoveTo(clock_.NowNanos() + span); }
    // Sends `block` from `peer` once the clock has moved on by kPromptAnswer, as a prompt peer
    // answers a request (or pushes a block). One step per block, so each comes later on the clock
    // than whatever came before it.
    void Deliver(FakePeer& peer, const primitives::CBlock& block) {
        Advance(std::chrono::nanoseconds(kPromptAnswer).count());
        peer.Send(BlockMessage(block));
    }

    // With `peers` answering on the clock (pointers to ScriptedPeer, or to any peer with the same
    // NextDueNanos): moves the clock from one moment to the next at which a pass or an answer of
    // theirs falls due, and calls `settle` at each (it releases the answers due and waits until
    // the node and the peers have done all the moment brings), so what `done` sees after it is
    // exact to the answer. Stops after the first moment at which `done` holds (true), or once
    // `span` has passed on the clock (false).
    template <typename Peers, typename Settle, typename Done>
    bool RunWithPeers(const Peers& peers, int64_t span, Settle settle, Done done) {
        const int64_t end = clock_.NowNanos() + span;
        settle();
        if (done()) return true;
        while (true) {
            int64_t next = next_pass_;
            for (const auto* peer : peers) {
                if (const std::optional<int64_t> due = peer->NextDueNanos()) next = std::min(next, *due);
            }
            if (next > end) {
                MoveTo(end);
                return false;
            }
            MoveTo(std::max(next, clock_.NowNanos()));
            settle();
            if (done()) return true;
        }
    }

private:
    // Moves the clock to `to` (never back), stopping at each pass due by then to run it.
    void MoveTo(int64_t to) {
        while (next_pass_ <= to) {
            if (next_pass_ > clock_.NowNanos()) clock_.Set(next_pass_);
            const int64_t now = clock_.NowNanos();
            next_pass_ += BlockDownload::kSlowAnswerPassNanos;
            BlockSyncTestAccess::SlowAnswerPasses(sync_);
            if (now - last_stall_pass_ >= BlockSyncManager::kStallPassNanos) {
                last_stall_pass_ = now;
                BlockSyncTestAccess::StallPass(sync_);
            }
        }
        if (to > clock_.NowNanos()) clock_.Set(to);
    }

    test::ManualClock& clock_;
    BlockSyncManager& sync_;
    // When the next slow-answer passes are due, and when the last stall pass ran.
    int64_t next_pass_;
    int64_t last_stall_pass_;
};

// The items of a GETDATA or INV message (empty when it does not parse).
inline std::vector<net::InvItem> ItemsOf(const net::Message& message) {
    std::vector<net::InvItem> items;
    if (message.type == static_cast<uint16_t>(net::MessageType::Inv)) {
        EXPECT_TRUE(net::ParseInvMessage(message, &items));
    } else {
        EXPECT_TRUE(net::ParseGetDataMessage(message, &items));
    }
    return items;
}

// `length` blocks on `base`, each on the one before, heights counted from 1.
inline std::vector<primitives::CBlock> Chain(const primitives::CBlock& base, uint32_t length) {
    std::vector<primitives::CBlock> blocks;
    const primitives::CBlock* previous = &base;
    for (uint32_t height = 1; height <= length; ++height) {
        blocks.push_back(test::BlockOn(previous->GetHash(), previous->time, height, 1));
        previous = &blocks.back();
    }
    return blocks;
}

// The peer's next GETDATA within `limit` names exactly `block`.
inline void ExpectAskedFor(FakePeer& peer, const primitives::CBlock& block,
                           std::chrono::milliseconds limit = kOrderingLimit) {
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData, limit);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    EXPECT_EQ(ItemsOf(*request)[0].hash, block.GetHash());
}

// Whether the node's active chain reaches `height` within `limit`, looked at every 2 ms: fine
// enough to time a block's arrival to the millisecond or so.
inline bool WaitForHeight(SyncNode& node, uint64_t height, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (node.chain.GetHeight() >= height) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return node.chain.GetHeight() >= height;
}

// Where each block of a chain on a genesis block stands, for a fake peer that answers like a node.
class ChainPositions {
public:
    ChainPositions(const primitives::CBlock& genesis, const std::vector<primitives::CBlock>& chain)
        : genesis_hash_(genesis.GetHash()) {
        for (std::size_t i = 0; i < chain.size(); ++i) index_.emplace(chain[i].GetHash(), i);
    }
    // The block's index in the chain; nothing for a block not on it.
    std::optional<std::size_t> IndexOf(const primitives::Hash256& hash) const {
        const auto known = index_.find(hash);
        return known == index_.end() ? std::nullopt : std::optional<std::size_t>(known->second);
    }
    // The index of the first block a GETHEADERS with `locator` asks for: the one after the first
    // locator hash on the chain (0 when the first one known is the genesis block, or none is).
    std::size_t LocatorStart(const std::vector<primitives::Hash256>& locator) const {
        for (const primitives::Hash256& hash : locator) {
            if (hash == genesis_hash_) return 0;
            if (const std::optional<std::size_t> index = IndexOf(hash)) return *index + 1;
        }
        return 0;
    }

private:
    primitives::Hash256 genesis_hash_;
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> index_;
};

}  // namespace sync_test
}  // namespace brivane::node

#endif  // BRIVANE_TEST_NODE_BLOCK_SYNC_TEST_UTIL_H
