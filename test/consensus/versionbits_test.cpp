#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "consensus/chain_params.h"
#include "consensus/versionbits.h"

namespace brivane::consensus {
namespace {

constexpr uint32_t kStart = 1'000'000;
constexpr uint32_t kTimeout = 2'000'000;
constexpr uint32_t kSignal = 0x20000001;  // bit 0 set
constexpr uint32_t kQuiet = 0x20000000;

Deployment TestDeployment(uint32_t period = 16, uint32_t threshold = 8, uint32_t bit = 0) {
    Deployment d;
    d.name = "testdummy";
    d.bit = bit;
    d.start_time = kStart;
    d.timeout = kTimeout;
    d.period = period;
    d.threshold = threshold;
    return d;
}

// A synthetic active chain of (time, version) headers; heights past its end are unknown.
struct Chain {
    struct Block {
        uint32_t time;
        uint32_t version;
    };
    std::vector<Block> blocks;
    mutable uint64_t fetches = 0;

    void Add(uint32_t count, uint32_t time, uint32_t version) {
        for (uint32_t i = 0; i < count; ++i) blocks.push_back({time, version});
    }
    BlockInfoFn Info() const {
        return [this](uint32_t height, uint32_t* time, uint32_t* version) {
            ++fetches;
            if (height >= blocks.size()) return false;
            *time = blocks[height].time;
            *version = blocks[height].version;
            return true;
        };
    }
    DeploymentStatus State(const Deployment& d, uint32_t height) const {
        return GetDeploymentState(d, GetChainParameters(config::NetworkId::regtest), Info(), height);
    }
};

void ExpectStatus(const DeploymentStatus& s, DeploymentState state, uint32_t since,
                  uint32_t start_height, uint32_t signals, uint32_t length) {
    EXPECT_EQ(DeploymentStateName(static_cast<uint32_t>(s.state)),
              DeploymentStateName(static_cast<uint32_t>(state)));
    EXPECT_EQ(s.since_height, since);
    EXPECT_EQ(s.start_height, start_height);
    EXPECT_EQ(s.signals, signals);
    EXPECT_EQ(s.length, length);
}

TEST(VersionBits, StateNames) {
    EXPECT_EQ(DeploymentStateName(0), "defined");
    EXPECT_EQ(DeploymentStateName(1), "started");
    EXPECT_EQ(DeploymentStateName(2), "locked_in");
    EXPECT_EQ(DeploymentStateName(3), "active");
    EXPECT_EQ(DeploymentStateName(4), "failed");
    EXPECT_EQ(DeploymentStateName(5), "unknown");
    EXPECT_EQ(DeploymentStateName(7), "unknown");
}

TEST(VersionBits, DegenerateDeploymentsAndHeights) {
    Chain chain;
    chain.Add(40, kStart, kSignal);
    // A zero period or threshold fails at every height, without looking at the chain.
    for (const uint32_t height : {0u, 15u, 39u, 0xFFFFFFFFu}) {
        ExpectStatus(chain.State(TestDeployment(0, 8), height), DeploymentState::failed, 0, 0, 0, 0);
        ExpectStatus(chain.State(TestDeployment(16, 0), height), DeploymentState::failed, 0, 0, 0, 0);
    }
    // The "no height" marker gives the all-zero status.
    ExpectStatus(chain.State(TestDeployment(), 0xFFFFFFFFu), DeploymentState::defined, 0, 0, 0, 0);
    EXPECT_EQ(chain.fetches, 0u);
    // A missing lookup function is a programming error.
    EXPECT_THROW(GetDeploymentState(TestDeployment(), GetChainParameters(config::NetworkId::regtest),
                                    BlockInfoFn(), 5),
                 std::bad_function_call);
}

// The regtest shape: period 16, threshold 8, every block signalling from the start time on.
TEST(VersionBits, SignallingChainLocksInAndActivates) {
    Chain chain;
    chain.Add(64, kStart, kSignal);
    const Deployment d = TestDeployment();

    // Height 15 completes the first period: started, and no statistics.
    ExpectStatus(chain.State(d, 15), DeploymentState::started, 0, 0, 0, 0);
    // Inside the first period the incomplete period already counts as started, and its
    // blocks so far are the statistics.
    ExpectStatus(chain.State(d, 0), DeploymentState::started, 0, 0, 1, 1);
    ExpectStatus(chain.State(d, 9), DeploymentState::started, 0, 0, 10, 10);
    // Height 20: five blocks of the second period, not yet enough to lock in.
    ExpectStatus(chain.State(d, 20), DeploymentState::started, 0, 16, 5, 5);
    // The eighth signalling block locks in before the period ends.
    ExpectStatus(chain.State(d, 22), DeploymentState::started, 0, 16, 7, 7);
    ExpectStatus(chain.State(d, 23), DeploymentState::locked_in, 24, 16, 8, 8);
    ExpectStatus(chain.State(d, 31), DeploymentState::locked_in, 32, 0, 0, 0);
    // The period after locking in becomes active.
    ExpectStatus(chain.State(d, 32), DeploymentState::active, 32, 32, 1, 1);
    ExpectStatus(chain.State(d, 63), DeploymentState::active, 32, 0, 0, 0);
}

TEST(VersionBits, ThresholdCountsOnlyTheDeploymentsBit) {
    // Second period: 7 blocks with bit 0, the rest signal other bits only.
    Chain chain;
    chain.Add(16, kStart, kQuiet);
    chain.Add(7, kStart, kSignal);
    chain.Add(9, kStart, 0x20000006);
    ExpectStatus(chain.State(TestDeployment(), 31), DeploymentState::started, 0, 0, 0, 0);
    ExpectStatus(chain.State(TestDeployment(16, 7), 31), DeploymentState::locked_in, 32, 0, 0, 0);
    // Bit 1 is set in 9 blocks of the period.
    ExpectStatus(chain.State(TestDeployment(16, 8, 1), 31), DeploymentState::locked_in, 32, 0, 0, 0);
    // A bit beyond the 32-bit version never signals, whatever the version holds.
    Chain all_ones;
    all_ones.Add(32, kStart, 0xFFFFFFFFu);
    ExpectStatus(all_ones.State(TestDeployment(16, 1, 32), 31), DeploymentState::started, 0, 0, 0, 0);
    // The period in which the start time is reached only starts; counting begins with the next.
    ExpectStatus(all_ones.State(TestDeployment(16, 1, 31), 31), DeploymentState::locked_in, 32, 0, 0, 0);
}

TEST(VersionBits, StartTimeAndTimeoutUseTheLastBlockOfEachPeriod) {
    Chain chain;
    chain.Add(15, kStart - 100, kSignal);
    chain.Add(1, kStart - 1, kSignal);      // height 15: still before the start
    chain.Add(16, kStart + 10, kQuiet);     // 16..31: started, no signals
    chain.Add(16, kTimeout - 1, kQuiet);    // 32..47: still before the timeout
    chain.Add(16, kTimeout, kSignal);       // 48..63: timed out before it could count
    const Deployment d = TestDeployment();
    ExpectStatus(chain.State(d, 15), DeploymentState::defined, 0, 0, 0, 0);
    // Before the start a signalling block is only counted in the statistics.
    ExpectStatus(chain.State(d, 10), DeploymentState::defined, 0, 0, 11, 11);
    ExpectStatus(chain.State(d, 31), DeploymentState::started, 16, 0, 0, 0);
    ExpectStatus(chain.State(d, 47), DeploymentState::started, 16, 0, 0, 0);
    ExpectStatus(chain.State(d, 63), DeploymentState::failed, 48, 0, 0, 0);
    ExpectStatus(chain.State(d, 50), DeploymentState::failed, 48, 48, 3, 3);

    // A chain that passes the timeout before ever starting fails from defined.
    Chain late;
    late.Add(16, kTimeout + 5, kSignal);
    ExpectStatus(late.State(d, 15), DeploymentState::failed, 0, 0, 0, 0);
}

TEST(VersionBits, ShortChainEndsTheWalk) {
    Chain chain;
    chain.Add(16, kStart, kSignal);
    chain.Add(4, kStart, kSignal);  // blocks 16..19 only
    const Deployment d = TestDeployment();
    // Height 40 lies beyond the chain: block 31, the last of the second period, cannot be
    // fetched, so the walk stops in the state the first period gave.
    ExpectStatus(chain.State(d, 40), DeploymentState::started, 0, 32, 0, 0);
    // Height 25: the second period's last visited block (25) is missing too.
    ExpectStatus(chain.State(d, 25), DeploymentState::started, 0, 16, 4, 4);
}

TEST(VersionBits, BuiltInDeploymentOnRegtestShape) {
    const ChainParameters& params = GetChainParameters(config::NetworkId::regtest);
    const Deployment& d = params.deployments.at(0);
    Chain chain;
    chain.Add(48, d.start_time, 1);
    ExpectStatus(chain.State(d, 15), DeploymentState::started, 0, 0, 0, 0);
    ExpectStatus(chain.State(d, 20), DeploymentState::started, 0, 16, 5, 5);
    ExpectStatus(chain.State(d, 40), DeploymentState::active, 32, 32, 9, 9);
}

}  // namespace
}  // namespace brivane::consensus
