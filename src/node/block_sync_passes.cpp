// Block sync manager: the stall thread, which runs the slow-answer pass often and the stall pass
// every few seconds.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "node/block_sync.h"

namespace brivane::node {

void BlockSyncManager::StallCheckLoop(std::stop_token stop) {
    std::mutex sleep_mutex;
    std::condition_variable_any sleep_cv;
    int64_t last_stall_pass = context.clock.NowNanos();
    while (!stop.stop_requested()) {
        {
            // Sleeps the slow-answer interval, woken early only by a stop request.
            std::unique_lock lock(sleep_mutex);
            sleep_cv.wait_for(lock, stop, std::chrono::nanoseconds(BlockDownload::kSlowAnswerPassNanos),
                              [] { return false; });
        }
        if (stop.stop_requested()) return;
        // One pass, one moment.
        const int64_t now = context.clock.NowNanos();
        SlowAnswerPasses(now);
        if (now - last_stall_pass >= kStallPassNanos) {
            last_stall_pass = now;
            StallPass();
        }
    }
}

void BlockSyncManager::SlowAnswerPasses(int64_t now) {
    const BlockDownload::SlowAnswers slow = block_download.SlowAnswerPass(now);
    block_asks.Send(slow.asks);
    for (const auto& [peer, session] : slow.offers) (void)block_asks.Offer(peer, session, now);
    block_asks.Send(block_download.AskShownPeersPass(now));
}

void BlockSyncManager::StallPass() {
    BlockDownload::TimedOut timed_out;
    std::vector<HeaderSync::PeerAsk> header_asks;
    bool wake_worker = false;
    int64_t now = 0;
    {
        std::lock_guard lock(sync_mutex);
        now = context.clock.NowNanos();
        timed_out = block_download.TimeOutRequestsLocked(now);
        tx_relay.ExpireLocked(now);
        header_asks = header_sync.OwedAsksLocked(now);
        // A parent connected by an RPC submission or the miner is not seen by the chain worker;
        // the blocks that waited on it are handed to the worker again (no peer delivered them
        // now, so no peer's record follows from their connection).
        for (const primitives::Hash256& hash : block_download.ReleaseWaitersOfIndexedLocked()) {
            QueueArrivalLocked(hash, net::PeerManager::PeerInfo{});
            wake_worker = true;
        }
    }
    if (wake_worker) chain_worker.Wake();
    for (const auto& [peer, hash] : timed_out.stalled) context.ReportMisbehaving(peer, 1);
    for (const uint64_t id : timed_out.dropped) context.HandOffDisconnect(id);
    if (timed_out.offer) {
        block_asks.RequestBlocks(now);
        block_asks.OfferToInboundWhenIdle(now);
    }
    for (const auto& [peer, session] : header_asks) {
        if (session) header_sync.SendGetHeaders(peer, session);
    }
}

}  // namespace brivane::node
