// A follower F whose honest peer B is a relay: a real brivod that holds each block kRelayLag after
// it is mined, while hostile peers next to the miner (the test itself, which plays the miner too)
// learn it at once and announce it to F first. Whatever they then do -- answer late, never answer
// while sending PINGs, earn a fast answer record and then sit, or flood F with announcements of
// blocks nobody serves -- F must take each block from B within a few seconds of B holding it.
// Each test prints F's lag behind B for every block it timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/hostile_peers.h"
#include "node/chain_processing_util.h"
#include "primitives/block_serialize.h"
#include "test_util/time_bound.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// B holds a block this long after the miner found it (a relay a few hops away).
constexpr auto kRelayLag = 3s;
// Just inside the stall limit.
constexpr auto kLateAnswer = 28s;
constexpr auto kPingEvery = 2s;
// How soon after B holds a block F must hold it: at most kLongest, and kMean on average, as
// stated (checked in the Release tree). Every tree checks kLongestCeiling, less than the late
// answer minus B's lag, so that a block that comes only with a hostile peer's answer fails in
// every tree.
constexpr std::chrono::milliseconds kLongest = 3s;
constexpr std::chrono::milliseconds kMean = 1s;
constexpr std::chrono::milliseconds kLongestCeiling = 12s;
// Longest F is waited for after B held a block; a block not reached by then is timed at that.
constexpr auto kGiveUp = ScaledBelow(kLongest, kLongestCeiling) + 5s;
// Longest a test waits for a hostile peer's setup (its handshake, F's first GETHEADERS, its
// answer) before it starts timing: it only orders the test and checks no time, so it is generous
// enough for a sanitizer tree on a busy machine.
constexpr std::chrono::milliseconds kSetUpLimit = 60s;

std::vector<primitives::CBlock> Chain(uint32_t count) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    std::vector<primitives::CBlock> blocks;
    primitives::Hash256 prev = params.genesis_hash;
    uint64_t prev_time = params.genesis_block.time;
    for (uint32_t height = 1; height <= count; ++height) {
        blocks.push_back(BlockOn(prev, prev_time, height, /*tag=*/31));
        prev = blocks.back().GetHash();
        prev_time = blocks.back().time;
    }
    return blocks;
}

uint64_t ChainHeight(const RpcNode& node) {
    const Json reply = CallRpc(node.rpc_port(), node.CookieCredentials(), "getblockcount", Json::array());
    return reply.is_object() && reply.contains("result") && reply["result"].is_number() ? reply["result"].get<uint64_t>()
                                                                                          : 0;
}

// Hands `node` a block, as a miner that found it would. F relays what it takes to B, so B may
// hold the block already: callers check the height, not the reply.
void Submit(const RpcNode& node, const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    (void)CallRpc(node.rpc_port(), node.CookieCredentials(), "submitblock", Json::array({util::HexEncode(bytes)}));
}

// Polls a node's height every 20 ms and keeps when it first held each block.
class HoldTimes {
public:
    explicit HoldTimes(const RpcNode& node) : node_(node), seen_(ChainHeight(node)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const uint64_t height = ChainHeight(node_);
                const auto now = Clock::now();
                {
                    std::lock_guard lock(mutex_);
                    for (; seen_ < height; ++seen_) held_[seen_ + 1] = now;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~HoldTimes() {
        stop_.store(true);
        thread_.join();
    }
    HoldTimes(const HoldTimes&) = delete;
    HoldTimes& operator=(const HoldTimes&) = delete;

    std::optional<Clock::time_point> At(uint64_t height) const {
        std::lock_guard lock(mutex_);
        const auto held = held_.find(height);
        if (held == held_.end()) return std::nullopt;
        return held->second;
    }

private:
    const RpcNode& node_;
    std::atomic<bool> stop_{false};
    // Guards seen_ and held_.
    mutable std::mutex mutex_;
    uint64_t seen_;
    std::map<uint64_t, Clock::time_point> held_;
    std::thread thread_;
};

// F's lag behind B per timed block, in seconds; a block F had not reached when it was given up
// on counts the time until then, and is shown with ">".
struct Lags {
    std::vector<double> seconds;
    std::vector<bool> reached;

    void Add(double lag, bool held) {
        seconds.push_back(lag);
        reached.push_back(held);
    }

    double Mean() const {
        double total = 0;
        for (const double s : seconds) total += s;
        return seconds.empty() ? 0 : total / static_cast<double>(seconds.size());
    }
    double Longest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
    std::string Text() const {
        std::ostringstream text;
        text.precision(2);
        text << std::fixed << "F's lag behind B per block:";
        for (std::size_t i = 0; i < seconds.size(); ++i) text << (reached[i] ? " " : " >") << seconds[i];
        text << " s (mean " << Mean() << ", longest " << Longest() << ")";
        return text.str();
    }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// B, a relay the test hands each block kRelayLag after it is "mined", and F, connected to B only
// until the hostile peers come; F holds block 1 (from B, or from whoever announced it first).
class RelayTopology : public ::testing::Test {
protected:
    void SetUp() override {
        config::SelectNetwork(config::NetworkId::regtest);
        blocks_ = Chain(24);
        relay_ = std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--rpc-submit-rate", "0"});
        follower_ = std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet"});
        const Json added = CallRpc(follower_->rpc_port(), follower_->CookieCredentials(), "addnode",
                                   {{"address", "127.0.0.1:" + std::to_string(relay_->p2p_port())}});
        ASSERT_TRUE(added.is_object() && added.value("error", Json()).is_null()) << added.dump();
    }
    void TearDown() override {
        if (follower_) {
            EXPECT_EQ(follower_->Stop(), 0);
        }
        if (relay_) {
            EXPECT_EQ(relay_->Stop(), 0);
        }
    }

    uint16_t FollowerPort() const { return follower_->p2p_port(); }
    std::vector<primitives::CBlock> Known(uint64_t height) const {
        return {blocks_.begin(), blocks_.begin() + static_cast<long>(height)};
    }

    // Hands B block 1 and waits for F to hold it (through B, unless a peer served it first).
    void StartSynced() {
        Submit(*relay_, blocks_[0]);
        ASSERT_TRUE(WaitUntil([&] { return ChainHeight(*follower_) >= 1 && ChainHeight(*relay_) >= 1; }, Scaled(30s)));
    }

    // Mines block `height` (>= 2): `announce` runs at once (the peers near the miner hear of it),
    // B is handed it kRelayLag later, then `relay_holds` runs once B holds it. Returns when B holds it.
    template <typename Announce, typename RelayHolds>
    void Mine(uint64_t height, HoldTimes& relay, Announce announce, RelayHolds relay_holds) {
        const auto mined = Clock::now();
        announce();
        std::this_thread::sleep_until(mined + kRelayLag);
        Submit(*relay_, blocks_[height - 1]);
        ASSERT_TRUE(WaitUntil([&] { return relay.At(height).has_value(); }, Scaled(10s))) << "B lacks " << height;
        relay_holds();
    }

    // Adds F's lag behind B on `height` to `lags`: waits until F holds it, or kGiveUp after B did.
    static void TimeLag(uint64_t height, HoldTimes& follower, HoldTimes& relay, Lags& lags) {
        const Clock::time_point held = *relay.At(height);
        (void)WaitUntil([&] { return follower.At(height).has_value(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(held + kGiveUp - Clock::now()));
        const std::optional<Clock::time_point> reached = follower.At(height);
        lags.Add(Seconds(reached.value_or(Clock::now()) - held), reached.has_value());
    }

    std::vector<primitives::CBlock> blocks_;
    std::unique_ptr<RpcNode> relay_;
    std::unique_ptr<RpcNode> follower_;
};

// One peer next to the miner announces every block before B and answers as its style says.
struct NearPeerCase {
    const char* name;
    LateStyle style;
};

void PrintTo(const NearPeerCase& c, std::ostream* out) { *out << c.name; }

class RelayTopologyNearPeer : public RelayTopology, public ::testing::WithParamInterface<NearPeerCase> {};

TEST_P(RelayTopologyNearPeer, DoesNotHoldTheRelaysBlocks) {
    ASSERT_NO_FATAL_FAILURE(StartSynced());
    LatePeer near("127.0.2.2", FollowerPort(), GetParam().style);
    near.Learn(Known(1));
    HoldTimes relay(*relay_);
    HoldTimes follower(*follower_);
    Lags lags;
    for (uint64_t height = 2; height <= 5; ++height) {
        ASSERT_NO_FATAL_FAILURE(Mine(height, relay, [&] { near.Announce(blocks_[height - 1]); }, [] {}));
        TimeLag(height, follower, relay, lags);
    }
    std::cout << lags.Text() << "\n";
    EXPECT_TRUE(WithinStated(BoundSeconds(lags.Mean()), kMean)) << lags.Text();
    EXPECT_TRUE(WithinStated(BoundSeconds(lags.Longest()), kLongest, kLongestCeiling)) << lags.Text();
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayTopologyNearPeer,
                         ::testing::Values(NearPeerCase{"AnsweringLate", LateStyle{kLateAnswer, 0ms, {}}},
                                           NearPeerCase{"SilentWithPings", LateStyle{LateStyle::kNever, kPingEvery, {}}}),
                         [](const ::testing::TestParamInfo<NearPeerCase>& param) { return std::string(param.param.name); });

// Four peers each first announce one block alone and serve it at once (a fast answer record
// against B's), then all announce the next block and sit on it kLateAnswer; after each such cycle
// every one of them returns from the same address with the same key, and earns again.
TEST_F(RelayTopology, PeersThatEarnedFastAnswersAndThenSitDoNotKeepTheRelayFromBeingAsked) {
    constexpr std::size_t kSitters = 4;
    constexpr int kCycles = 2;
    ASSERT_NO_FATAL_FAILURE(StartSynced());
    std::vector<TempDir> identities(kSitters);
    HoldTimes relay(*relay_);
    HoldTimes follower(*follower_);
    Lags sat;
    uint64_t height = 2;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::vector<std::unique_ptr<LatePeer>> sitters;
        for (std::size_t k = 0; k < kSitters; ++k) {
            sitters.push_back(std::make_unique<LatePeer>("127.0." + std::to_string(60 + k) + ".1", FollowerPort(),
                                                         LateStyle{kLateAnswer, 0ms, identities[k].path()}));
            sitters.back()->Learn(Known(height - 1));
        }
        // Earning: each block reaches F from its sitter well before B holds it.
        for (std::size_t k = 0; k < kSitters; ++k, ++height) {
            for (const auto& sitter : sitters) sitter->Learn(Known(height - 1));
            const auto mined = Clock::now();
            sitters[k]->Announce(blocks_[height - 1], 0ms);
            ASSERT_TRUE(WaitUntil([&] { return follower.At(height).has_value(); }, Scaled(kRelayLag)))
                << "sitter " << k << " did not serve block " << height << " first";
            std::this_thread::sleep_until(mined + kRelayLag);
            Submit(*relay_, blocks_[height - 1]);
        }
        // Sitting.
        ASSERT_NO_FATAL_FAILURE(Mine(
            height, relay,
            [&] {
                for (const auto& sitter : sitters) sitter->Announce(blocks_[height - 1], kLateAnswer);
            },
            [] {}));
        TimeLag(height, follower, relay, sat);
        ++height;
    }
    std::cout << "blocks the sitters sat on: " << sat.Text() << "\n";
    EXPECT_TRUE(WithinStated(BoundSeconds(sat.Longest()), kLongest, kLongestCeiling)) << sat.Text();
}

// Beside a peer that announces every block first and never serves it: a peer that delivered a
// block earlier (so that its INV of a block nobody has makes F forget headers only withholding
// peers sent), and for each block a fresh peer that showed F 2,000 headers of its own. Once B
// holds a block, that peer names all 2,000 in one INV (more than F keeps announcers for), and the
// first peer announces a block nobody has. B's block must still reach F promptly.
TEST_F(RelayTopology, AFloodOfAnnouncedStoredHeadersLeavesTheRelaysBlockUnaffected) {
    // The trigger serves block 1 at once, before B holds it.
    LatePeer trigger("127.0.4.2", FollowerPort(), LateStyle{0ms, 0ms, {}});
    trigger.Announce(blocks_[0]);
    ASSERT_TRUE(WaitUntil([&] { return ChainHeight(*follower_) >= 1; }, Scaled(10s)));
    ASSERT_NO_FATAL_FAILURE(StartSynced());
    LatePeer near("127.0.2.2", FollowerPort(), LateStyle{LateStyle::kNever, 0ms, {}});
    near.Learn(Known(1));
    HoldTimes relay(*relay_);
    HoldTimes follower(*follower_);
    Lags lags;
    for (uint64_t height = 2; height <= 5; ++height) {
        const auto source = "127.0." + std::to_string(40 + height) + ".1";
        Withholder flooder(source, FollowerPort(), static_cast<uint32_t>(height));
        // It has shown F its headers before the block is mined (F handles its flood after them,
        // on the same session).
        ASSERT_TRUE(WaitUntil([&] { return flooder.Shown() == Withholder::kBatch; }, kSetUpLimit))
            << "the flooder of block " << height << " showed " << flooder.Shown() << " headers";
        std::size_t named = 0;
        ASSERT_NO_FATAL_FAILURE(Mine(
            height, relay, [&] { near.Announce(blocks_[height - 1]); },
            [&] {
                // B's announcement reaches F first.
                std::this_thread::sleep_for(100ms);
                named = flooder.AnnounceShown();
                trigger.AnnounceUnknown(static_cast<uint32_t>(height));
            }));
        EXPECT_GT(named, 1024u) << "the flood of block " << height << " named too few headers";
        TimeLag(height, follower, relay, lags);
    }
    std::cout << lags.Text() << "\n";
    EXPECT_TRUE(WithinStated(BoundSeconds(lags.Longest()), kLongest, kLongestCeiling)) << lags.Text();
}

}  // namespace
}  // namespace brivane::test
