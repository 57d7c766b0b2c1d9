// A follower whose only honest peer is 50 ms away (each way, through a relay that holds every
// byte back that long) follows 20 new blocks, one at a time: once undisturbed, and once while a
// peer close by races every requested block with a copy whose body does not match its header.
// Reports both times and their ratio; the attacked run should cost little more than the other.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "follow_support.h"
#include "config/current_network.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "net/socket.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "primitives/block_serialize.h"
// Shares the block builder of the chain processing tests (test/ is on the include path).
#include "node/chain_processing_util.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kFollowed = 20;
constexpr auto kOneWayDelay = 50ms;
constexpr auto kBlockDeadline = 60s;

using bench::DelayRelay;
using Node = bench::FollowNode;

// A peer at 127.0.0.2 that sends a copy of the block being followed, with one dov taken off its
// coinbase (so the merkle root no longer fits the header), every few milliseconds for as long
// as the follower keeps the connection.
class BadCopySender {
public:
    BadCopySender(uint16_t port, const std::vector<primitives::CBlock>& blocks, const std::atomic<std::size_t>& current)
        : blocks_(blocks), current_(current) {
        session_ = bench::HandshakenPeer("127.0.0.2", port);
        // Reads (and drops) what the follower sends, so its sends never wait on us.
        reader_ = std::thread([this] {
            net::Message message;
            while (session_->Receive(&message)) {
            }
        });
        sender_ = std::thread([this] { Run(); });
    }
    ~BadCopySender() {
        stop_ = true;
        sender_.join();
        session_->Close();
        reader_.join();
    }
    BadCopySender(const BadCopySender&) = delete;
    BadCopySender& operator=(const BadCopySender&) = delete;

    uint64_t Sent() const { return sent_.load(); }

private:
    void Run() {
        while (!stop_) {
            primitives::CBlock copy = blocks_[current_.load()];
            copy.vtx[0].vout[0].value -= 1;
            std::vector<uint8_t> bytes;
            primitives::SerializeBlock(copy, bytes);
            if (!session_->Send(net::MakeBlockMessage(bytes))) return;
            sent_.fetch_add(1);
            std::this_thread::sleep_for(5ms);
        }
    }

    const std::vector<primitives::CBlock>& blocks_;
    const std::atomic<std::size_t>& current_;
    std::shared_ptr<net::PeerSession> session_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread reader_;
    std::thread sender_;
};

struct FollowResult {
    double seconds = 0;
    uint64_t bad_copies = 0;
};

// The honest peer finds the blocks one after another, each as soon as the follower holds the
// one before, and announces each; the time until the follower holds all of them.
FollowResult Follow(const std::vector<primitives::CBlock>& blocks, bool attacked) {
    Node source("brivo_bad_copy_bench_source_");
    Node follower("brivo_bad_copy_bench_follower_");
    DelayRelay relay(net::PeerManagerTestAccess::ListenPort(source.peers), kOneWayDelay);
    std::string error;
    if (!follower.peers.Connect("127.0.0.1", relay.Port(), &error, false)) throw std::runtime_error("connect: " + error);
    const auto settle = Clock::now() + 10s;
    while (follower.sync.GetPeerStats().empty() || source.sync.GetPeerStats().empty()) {
        if (Clock::now() > settle) throw std::runtime_error("no session");
        std::this_thread::sleep_for(1ms);
    }
    // The opening header exchange crosses the relay before the first block.
    std::this_thread::sleep_for(4 * kOneWayDelay);

    std::atomic<std::size_t> current{0};
    std::unique_ptr<BadCopySender> attacker;
    if (attacked) {
        attacker = std::make_unique<BadCopySender>(net::PeerManagerTestAccess::ListenPort(follower.peers), blocks, current);
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        current = i;
        if (!source.chain.ProcessBlock(blocks[i], &error)) throw std::runtime_error(error);
        source.peers.BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), blocks[i].GetHash()}});
        const auto deadline = Clock::now() + kBlockDeadline;
        while (follower.chain.GetHeight() < i + 1) {
            if (Clock::now() > deadline) throw std::runtime_error("the follower did not get block " + std::to_string(i + 1));
            std::this_thread::sleep_for(1ms);
        }
    }
    FollowResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (attacker) result.bad_copies = attacker->Sent();
    return result;
}

void BM_FollowDelayedPeerAgainstBadCopies(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kFollowed, /*tag=*/7);
    for (auto _ : state) {
        const FollowResult plain = Follow(blocks, false);
        const FollowResult attacked = Follow(blocks, true);
        state.SetIterationTime(plain.seconds + attacked.seconds);
        state.counters["plain_ms"] = plain.seconds * 1000;
        state.counters["attacked_ms"] = attacked.seconds * 1000;
        state.counters["ratio"] = attacked.seconds / plain.seconds;
        state.counters["bad_copies_sent"] = static_cast<double>(attacked.bad_copies);
    }
}

}  // namespace

BENCHMARK(BM_FollowDelayedPeerAgainstBadCopies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
