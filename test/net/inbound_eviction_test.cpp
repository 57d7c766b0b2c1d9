// The choice of the inbound peer that makes room for a newcomer, played against the attacks that
// defeated the older rule: peers spread over many /24 groups, a stream of newcomers that churns
// the slots, and attackers that buy usefulness by relaying one transaction each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "net/inbound_eviction.h"
#include "test_util/clock_units.h"

namespace brivane::net {
namespace {

using brivane::test::kSecond;
constexpr std::size_t kInboundSlots = 32;

// A full inbound side, replayed: every newcomer evicts the chosen peer and takes its place.
class InboundSide {
public:
    explicit InboundSide(uint64_t salt) : salt_(salt) {}

    void Connect(EvictionCandidate candidate) {
        candidate.id = next_id_++;
        candidate.connected_at = now_;
        peers_.push_back(std::move(candidate));
    }
    // One newcomer on a full side: false when nobody could be evicted.
    bool Replace(EvictionCandidate newcomer) {
        const uint64_t victim = SelectEvictionVictim(peers_, salt_);
        const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& peer) { return peer.id == victim; });
        if (it == peers_.end()) return false;
        evicted_.insert(victim);
        peers_.erase(it);
        Connect(std::move(newcomer));
        return true;
    }
    void Advance(int64_t nanos) { now_ += nanos; }
    [[nodiscard]] int64_t now() const { return now_; }
    [[nodiscard]] bool WasEvicted(uint64_t id) const { return evicted_.contains(id); }
    [[nodiscard]] std::size_t size() const { return peers_.size(); }
    std::vector<EvictionCandidate>& peers() { return peers_; }

private:
    uint64_t salt_;
    uint64_t next_id_ = 1;
    int64_t now_ = 1000 * kSecond;
    std::vector<EvictionCandidate> peers_;
    std::set<uint64_t> evicted_;
};

EvictionCandidate From(const std::string& group, int64_t ping_ms = -1) {
    EvictionCandidate candidate;
    candidate.group = group;
    candidate.min_ping = ping_ms < 0 ? -1 : ping_ms * 1'000'000;
    return candidate;
}

std::string Group(int index) { return "10." + std::to_string(index / 256) + "." + std::to_string(index % 256) + ".0/24"; }

TEST(InboundEviction, NobodyToChooseFromGivesNoVictim) { EXPECT_EQ(SelectEvictionVictim({}, 7), 0u); }

// Attackers that answer pings faster than anyone and each relay a fresh transaction keep coming,
// one every 2 s, from few groups or from one group each. Honest followers that connected first
// and only download from us (one of them answers no ping at all) are never the ones to go, and
// every newcomer gets in.
TEST(InboundEviction, ChurningAttackersNeverEvictEarlyHonestFollowers) {
    const struct {
        const char* name;
        int attacker_groups;  // attackers cycle through this many groups
        bool relay_tx;        // each attacker relays a transaction on arrival
    } cases[] = {
        {"four attacker groups", 4, false},
        {"one group per attacker", 1000, false},
        {"attackers relay a transaction each", 4, true},
        {"one group per attacker, relaying", 1000, true},
    };
    for (const auto& scenario : cases) {
        for (const uint64_t salt : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(scenario.name) + ", salt " + std::to_string(salt));
            InboundSide side(salt);
            // Two honest followers share a group; the third has one of its own.
            side.Connect(From("127.0.0.0/24", 20));
            side.Advance(kSecond);
            side.Connect(From("127.0.0.0/24"));
            side.Advance(kSecond);
            side.Connect(From("192.168.7.0/24", 35));
            const std::vector<uint64_t> honest = {1, 2, 3};

            int attacker = 0;
            const auto next_attacker = [&] {
                EvictionCandidate candidate = From(Group(attacker % scenario.attacker_groups), 1);
                if (scenario.relay_tx) candidate.last_tx = side.now();
                ++attacker;
                return candidate;
            };
            while (side.size() < kInboundSlots) {
                side.Advance(kSecond);
                side.Connect(next_attacker());
            }
            for (int round = 0; round < 300; ++round) {
                side.Advance(2 * kSecond);
                ASSERT_TRUE(side.Replace(next_attacker())) << "round " << round;
            }
            for (const uint64_t id : honest) EXPECT_FALSE(side.WasEvicted(id)) << "honest follower " << id;
            EXPECT_EQ(side.size(), kInboundSlots);
        }
    }
}

// 32 peers from 32 different groups, none ever useful: a newcomer still gets in, and it is
// a recent peer, not one of the long-standing ones, that makes room.
TEST(InboundEviction, ManyGroupsOfOneStillLeaveAVictim) {
    InboundSide side(11);
    for (int i = 0; i < static_cast<int>(kInboundSlots); ++i) {
        side.Advance(kSecond);
        side.Connect(From(Group(i), 5));
    }
    const uint64_t victim = SelectEvictionVictim(side.peers(), 11);
    ASSERT_NE(victim, 0u);
    EXPECT_GT(victim, kInboundSlots / 2) << "the longest-connected half is protected";
}

TEST(InboundEviction, TheLargestGroupLosesItsNewestMember) {
    const EvictionProtection none{0, 0, 0, 0, 0};
    const auto side_of = [](const std::vector<std::string>& groups) {
        InboundSide side(5);
        for (const std::string& group : groups) {
            side.Advance(kSecond);
            side.Connect(From(group));
        }
        return side;
    };
    // b holds the most peers: its newest goes, although a's newest is newer.
    EXPECT_EQ(SelectEvictionVictim(side_of({"a", "b", "b", "b", "a"}).peers(), 5, none), 4u);
    // Equal sizes: the group whose newest member is the newest.
    EXPECT_EQ(SelectEvictionVictim(side_of({"a", "b", "b", "a"}).peers(), 5, none), 4u);
    EXPECT_EQ(SelectEvictionVictim(side_of({"b", "a", "a", "b"}).peers(), 5, none), 4u);
    // Everyone protected (three groups of one, all covered by the group ground): the same rule
    // still names a victim, so the side does not stay closed.
    EXPECT_EQ(SelectEvictionVictim(side_of({"x", "y", "z"}).peers(), 5), 3u);
}

// Each ground protects its best few and only those: recent block deliverers, recent transaction
// deliverers and the fastest pings stay, while a peer that is worse on every ground goes.
TEST(InboundEviction, EachGroundProtectsItsBestFew) {
    const struct {
        const char* ground;
        void (*mark)(EvictionCandidate&, int64_t now, int rank);
    } grounds[] = {
        {"blocks", [](EvictionCandidate& c, int64_t now, int rank) { c.last_block = now - rank * kSecond; }},
        {"transactions", [](EvictionCandidate& c, int64_t now, int rank) { c.last_tx = now - rank * kSecond; }},
        {"ping", [](EvictionCandidate& c, int64_t, int rank) { c.min_ping = (rank + 1) * 1'000'000; }},
    };
    for (const auto& ground : grounds) {
        SCOPED_TRACE(ground.ground);
        // 32 peers in one group (so the group ground protects just one, the oldest), connected in
        // order. The five newest are the five best on this ground, in order: the best four stay
        // and the fifth, now the newest unprotected peer, goes.
        EvictionProtection protection;
        protection.longest_connected_percent = 0;
        InboundSide side(9);
        for (std::size_t i = 0; i < kInboundSlots; ++i) {
            side.Advance(kSecond);
            side.Connect(From("g"));
        }
        for (int rank = 0; rank < 5; ++rank) ground.mark(side.peers()[kInboundSlots - 1 - static_cast<std::size_t>(rank)], side.now(), rank);
        EXPECT_EQ(SelectEvictionVictim(side.peers(), 9, protection), kInboundSlots - 4);
    }
}

}  // namespace
}  // namespace brivane::net
