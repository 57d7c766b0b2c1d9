// The download's working set: while the chain worker lags (held here), the blocks asked for
// ahead of their parent and the blocks delivered but not yet connected stay within
// kMaxAheadWorkingSet, however many peers offer however long a chain; once the worker goes on,
// the rest is asked for as room returns and the whole chain connects. On a test clock the test
// moves from one answer or pass to the next, so that the quiet spell that ends the watch is time
// on the node's clock, not the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/chain_worker_gate.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using sync_test::Chain;
using sync_test::ChainWorkerGate;
using sync_test::ClockStepper;
using sync_test::FakePeer;
using sync_test::ScriptedPeer;
using sync_test::SyncNode;

// A peer that has shown the whole chain and answers every block request a prompt peer's answer
// time after it, on the test clock.
struct WorkingSetPeer {
    WorkingSetPeer(SyncNode& node, const test::ManualClock& clock, const std::string& source,
                   const std::vector<primitives::CBlock>& chain)
        : session(node, source) {
        ready = session.Next(net::MessageType::GetHeaders).has_value();
        if (!ready) return;
        // Played from here on: the request read above is answered by the headers sent below.
        scripted = std::make_unique<ScriptedPeer>(session, clock, sync_test::kPromptAnswer);
        scripted->Learn(chain);
        session.Send(net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(chain.begin(), chain.end())));
    }

    FakePeer session;
    bool ready = false;
    std::unique_ptr<ScriptedPeer> scripted;  // declared last: stops reading before the session goes
};

// Holds the chain worker at one block until the test releases it (the gate lets a held worker go
// by itself only after the ordering limit, so that a failed test cannot hang the node's Stop).
class WorkingSetHold {
public:
    void Hold() { gate_.Hold(); }
    bool WaitEntered() { return gate_.WaitEntered(); }
    void Release() { gate_.Release(); }

private:
    ChainWorkerGate gate_;
};

// Releases the hold when it goes, however the test ends: declared after the node, it goes before
// the node stops (which waits for the worker).
struct WorkingSetHoldRelease {
    WorkingSetHold& hold;
    ~WorkingSetHoldRelease() { hold.Release(); }
};

// How many blocks of the chain any of the peers was asked for, each counted once.
std::size_t BlocksAsked(const std::vector<primitives::CBlock>& chain, const std::vector<ScriptedPeer*>& peers) {
    std::size_t asked = 0;
    for (const primitives::CBlock& block : chain) {
        for (ScriptedPeer* peer : peers) {
            if (peer->Requests(block) == 0) continue;
            ++asked;
            break;
        }
    }
    return asked;
}

// Lets the node and the peers do all the clock's present moment brings while the chain worker is
// held (so it is not waited for): the answers due go out and every peer reads what the node sent,
// again until a round in which no peer read or sent anything.
void SettleAroundHeldWorker(const std::vector<ScriptedPeer*>& peers) {
    const auto activity = [&] {
        uint64_t total = 0;
        for (const ScriptedPeer* peer : peers) total += peer->Activity();
        return total;
    };
    for (int round = 0; round < 1000; ++round) {
        const uint64_t before = activity();
        for (ScriptedPeer* peer : peers) peer->ReleaseDue();
        for (ScriptedPeer* peer : peers) EXPECT_TRUE(peer->Sync());
        if (activity() == before) return;
    }
    ADD_FAILURE() << "the peers did not settle";
}

// Four peers offer a chain of 200 blocks and answer promptly, while the chain worker is held at
// the first block: the node asks for (and holds) no more than the working set beyond that block,
// not the orphan cache's worth (it used to take all 199 ahead, 256 being the cache's bound).
// Released, the worker connects what it holds, more is asked for as room returns, and the chain
// completes.
TEST(BlockSyncWorkingSet, AHeldChainWorkerBoundsTheBlocksAskedAheadAndCached) {
    constexpr uint32_t kLength = 200;
    static_assert(kLength > BlockDownload::kMaxAheadWorkingSet + BlockDownload::kMaxBlocksInFlight);
    static_assert(kLength < BlockSyncManager::kMaxOrphans);
    constexpr int64_t kWorkingSetSecond = BlockSyncManager::kSecondNanos;
    WorkingSetHold hold;  // outlives the node, whose worker may wait in it
    test::ManualClock clock;
    SyncNode node(clock);
    const WorkingSetHoldRelease release_at_end{hold};
    ClockStepper stepper(clock, node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), kLength);
    BlockSyncTestAccess::SetChainStepHook(
        node.sync, [&hold, first = chain[0].GetHash()](const primitives::Hash256& hash,
                                                       BlockSyncTestAccess::ChainStep step) {
            if (hash == first && step == BlockSyncTestAccess::ChainStep::kSubmitting) hold.Hold();
        });

    std::vector<std::unique_ptr<WorkingSetPeer>> peers;
    std::vector<ScriptedPeer*> scripted;
    for (const char* source : {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"}) {
        peers.push_back(std::make_unique<WorkingSetPeer>(node, clock, source, chain));
        ASSERT_TRUE(peers.back()->ready);
        scripted.push_back(peers.back()->scripted.get());
    }

    // Watched on the clock, from answer to answer and pass to pass, until nothing more is asked
    // for 1 s: the held block, and the working set (15 s at most).
    std::size_t most_cached = 0;
    std::size_t last_count = 0;
    int64_t last_change = stepper.NowNanos();
    const auto settle_held = [&] { SettleAroundHeldWorker(scripted); };
    ASSERT_TRUE(stepper.RunWithPeers(scripted, 15 * kWorkingSetSecond, settle_held, [&] {
        most_cached = std::max(most_cached, BlockSyncTestAccess::ArrivalsAndCached(node.sync).second);
        const std::size_t count = BlocksAsked(chain, scripted);
        if (count != last_count) {
            last_count = count;
            last_change = stepper.NowNanos();
        }
        return stepper.NowNanos() - last_change >= kWorkingSetSecond;
    })) << "still asking after 15 s; " << last_count << " blocks asked";
    ASSERT_TRUE(hold.WaitEntered());
    EXPECT_EQ(node.chain.GetHeight(), 0U);
    EXPECT_LE(most_cached, BlockDownload::kMaxAheadWorkingSet);
    EXPECT_LE(last_count, 1 + BlockDownload::kMaxAheadWorkingSet);
    // Ahead requests are still made, past one set of requests: the worker has work waiting.
    EXPECT_GT(last_count, BlockDownload::kMaxBlocksInFlight);

    // Released, the chain completes as the clock moves on (the span only ends a run that stopped).
    hold.Release();
    const auto settle = [&] { sync_test::SettleWithPeers(node.sync, scripted); };
    EXPECT_TRUE(stepper.RunWithPeers(scripted, 60 * kWorkingSetSecond, settle,
                                     [&] { return node.chain.GetHeight() == kLength; }))
        << "height " << node.chain.GetHeight();
    EXPECT_EQ(BlocksAsked(chain, scripted), kLength);
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().pending_blocks == 0; }));
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
}

}  // namespace
}  // namespace brivane::node
