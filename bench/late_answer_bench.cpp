// A follower whose honest peer is 50 ms away (each way, through a relay that holds every byte
// back that long) follows blocks that peer finds every few seconds: once undisturbed, and once
// while a peer close by announces every block first (INV, then its header when asked) and sends
// each block it is asked for 28 s later, just inside the 30 s stall limit. Reports the mean and
// the worst lag behind the block's finding of both runs, and the ratio of the means.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "follow_support.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "node/block_sync.h"
#include "primitives/block_serialize.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Scaled down from a block every 10 s: the late answers are what matter, and they are not scaled.
constexpr uint32_t kFollowed = 5;
constexpr auto kMiningInterval = 5s;
constexpr auto kOneWayDelay = 50ms;
constexpr auto kLateAnswer = 28s;
constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

// A peer at 127.0.0.2 that hears of every block at once: it announces each to the follower
// before the honest peer can, answers GETHEADERS at once and GETDATA kLateAnswer later.
class LatePeer {
public:
    explicit LatePeer(uint16_t port) : session_(bench::HandshakenPeer("127.0.0.2", port)) {
        reader_ = std::thread([this] { Read(); });
        answerer_ = std::thread([this] { Answer(); });
    }
    ~LatePeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        answerer_.join();
        session_->Close();
        reader_.join();
    }
    LatePeer(const LatePeer&) = delete;
    LatePeer& operator=(const LatePeer&) = delete;

    void Announce(const primitives::CBlock& block) {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(block);
        }
        (void)session_->Send(net::MakeInvMessage({net::InvItem{kInvBlock, block.GetHash()}}));
    }

private:
    void Read() {
        net::Message message;
        while (session_->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (net::ParseGetHeadersMessage(message, &request)) (void)session_->Send(HeadersAfter(request.locator));
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) due_.emplace_back(Clock::now() + kLateAnswer, item.hash);
                cv_.notify_all();
            }
        }
    }

    // The headers of the blocks after the first locator hash this peer knows (all of them when
    // it knows none: the locator ends at the genesis block).
    net::Message HeadersAfter(const std::vector<primitives::Hash256>& locator) {
        std::lock_guard lock(mutex_);
        std::size_t from = 0;
        for (const primitives::Hash256& hash : locator) {
            const auto known = std::find_if(blocks_.begin(), blocks_.end(),
                                            [&](const primitives::CBlock& block) { return block.GetHash() == hash; });
            if (known != blocks_.end()) {
                from = static_cast<std::size_t>(known - blocks_.begin()) + 1;
                break;
            }
        }
        return net::MakeHeadersMessage({blocks_.begin() + static_cast<std::ptrdiff_t>(from), blocks_.end()});
    }

    void Answer() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < due_.front().first) {
                cv_.wait_until(lock, due_.front().first);
                continue;
            }
            const primitives::Hash256 hash = due_.front().second;
            due_.pop_front();
            const auto block = std::find_if(blocks_.begin(), blocks_.end(),
                                            [&](const primitives::CBlock& b) { return b.GetHash() == hash; });
            if (block == blocks_.end()) continue;
            std::vector<uint8_t> bytes;
            primitives::SerializeBlock(*block, bytes);
            lock.unlock();
            (void)session_->Send(net::MakeBlockMessage(bytes));
            lock.lock();
        }
    }

    std::shared_ptr<net::PeerSession> session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<primitives::CBlock> blocks_;
    std::deque<std::pair<Clock::time_point, primitives::Hash256>> due_;
    bool stopping_ = false;
    std::thread reader_;
    std::thread answerer_;
};

struct Lags {
    double mean_s = 0;
    double worst_s = 0;
};

// The honest peer finds a block every kMiningInterval and announces it (the late peer, when
// there is one, a moment before); the follower's lag behind each block's finding.
Lags Follow(const std::vector<primitives::CBlock>& blocks, bool late_peer) {
    bench::FollowNode source("brivo_late_answer_bench_source_");
    bench::FollowNode follower("brivo_late_answer_bench_follower_");
    bench::DelayRelay relay(net::PeerManagerTestAccess::ListenPort(source.peers), kOneWayDelay);
    std::string error;
    if (!follower.peers.Connect("127.0.0.1", relay.Port(), &error, false)) throw std::runtime_error("connect: " + error);
    std::unique_ptr<LatePeer> late;
    if (late_peer) late = std::make_unique<LatePeer>(net::PeerManagerTestAccess::ListenPort(follower.peers));
    const auto settle = Clock::now() + 10s;
    while (follower.sync.GetPeerStats().size() < (late_peer ? 2U : 1U) || source.sync.GetPeerStats().empty()) {
        if (Clock::now() > settle) throw std::runtime_error("no session");
        std::this_thread::sleep_for(1ms);
    }
    // The opening header exchange crosses the relay before the first block.
    std::this_thread::sleep_for(4 * kOneWayDelay);

    std::vector<Clock::time_point> found(blocks.size());
    std::vector<Clock::time_point> followed(blocks.size());
    std::size_t next_found = 0;
    std::size_t next_followed = 0;
    const auto start = Clock::now();
    // Every late answer may hold a block up to the stall limit and more.
    const auto deadline = start + kFollowed * (kMiningInterval + 60s);
    while (next_followed < blocks.size()) {
        const auto now = Clock::now();
        if (now > deadline) throw std::runtime_error("the follower did not keep up at all");
        if (next_found < blocks.size() && now >= start + next_found * kMiningInterval) {
            if (late) late->Announce(blocks[next_found]);
            if (!source.chain.ProcessBlock(blocks[next_found], &error)) throw std::runtime_error(error);
            source.peers.BroadcastInv({net::InvItem{kInvBlock, blocks[next_found].GetHash()}});
            found[next_found++] = now;
        }
        while (next_followed < next_found && follower.chain.GetHeight() >= next_followed + 1) {
            followed[next_followed++] = now;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<double> lags;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        lags.push_back(std::chrono::duration<double>(followed[i] - found[i]).count());
    }
    return Lags{std::accumulate(lags.begin(), lags.end(), 0.0) / static_cast<double>(lags.size()),
                *std::max_element(lags.begin(), lags.end())};
}

void BM_FollowWithLateAnsweringPeer(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kFollowed, /*tag=*/11);
    for (auto _ : state) {
        const Lags plain = Follow(blocks, false);
        const Lags late = Follow(blocks, true);
        state.SetIterationTime(plain.mean_s + late.mean_s);
        state.counters["plain_mean_lag_ms"] = plain.mean_s * 1000;
        state.counters["plain_worst_lag_ms"] = plain.worst_s * 1000;
        state.counters["late_peer_mean_lag_ms"] = late.mean_s * 1000;
        state.counters["late_peer_worst_lag_ms"] = late.worst_s * 1000;
        state.counters["ratio"] = late.mean_s / plain.mean_s;
    }
}

}  // namespace

BENCHMARK(BM_FollowWithLateAnsweringPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
