// A follower keeping up with an honest miner, real brivod processes on loopback: once
// undisturbed, once while a third peer shows the follower a full batch of 2,000 headers on its
// tip (with real proof of work), never serves their blocks, and comes back with a fresh batch
// from the same address every kSessionLength. The miner finds a block every kSpacing; for each
// block the time until the follower holds it is measured. Scaled down five times from a block
// every 10 s and a reconnection every 60 s. Reports the longest and the mean lag of both runs,
// the most blocks the follower was behind, the blocks it never reached, and the ratio of the
// longest lags.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "net/message.h"
#include "net/peer_session.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "test_util/temp_dir.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr uint64_t kBlocks = 24;
constexpr auto kSpacing = 2s;
constexpr auto kSessionLength = 12s;
// How long the follower may take for the last block; blocks still missing then count as
// reached at that moment (and are reported as unreached).
constexpr auto kCatchUpLimit = 120s;

uint64_t Height(const RpcNode& node) {
    const nlohmann::json reply =
        test::CallRpc(node.rpc_port(), node.CookieCredentials(), "getblockcount", nlohmann::json::array());
    return reply.is_object() && reply.contains("result") ? reply["result"].get<uint64_t>() : 0;
}

void MineOne(const RpcNode& node) {
    const nlohmann::json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), "generatetoaddress",
                                               nlohmann::json::array({1, test::RegtestAddress(7)}));
    if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error("generatetoaddress: " + reply.dump());
}

// 2,000 headers on `tip`, each meeting the regtest limit; their blocks exist nowhere.
std::vector<primitives::CBlockHeader> WithheldBatch(const primitives::Hash256& tip, uint32_t tag) {
    const uint32_t bits = consensus::GetChainParameters(config::NetworkId::regtest).pow_limit_bits;
    const consensus::Target target = consensus::CompactToTarget(bits);
    std::vector<primitives::CBlockHeader> headers;
    primitives::Hash256 prev = tip;
    // Recent times keep the difficulty at the limit across a retarget height.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    for (uint32_t i = 0; i < 2000; ++i) {
        primitives::CBlockHeader header;
        header.version = 1;
        header.prev_block_hash = prev;
        header.merkle_root[0] = static_cast<uint8_t>(tag);
        header.merkle_root[1] = static_cast<uint8_t>(i);
        header.merkle_root[2] = static_cast<uint8_t>(i >> 8);
        header.time = now + i;
        header.bits = bits;
        while (!consensus::HashMeetsTarget(header.GetHash(), target)) ++header.nonce;
        prev = header.GetHash();
        headers.push_back(header);
    }
    return headers;
}

// One session of the withholding peer, from 127.0.0.1 like a peer that comes back from the
// same address: the first GETHEADERS is answered with a full batch on the locator's first
// hash (the follower's tip); block requests are never answered; PINGs are.
class Withholder {
public:
    Withholder(uint16_t port, uint32_t tag) : tag_(tag) {
        config::NetworkConfig config = config::NetworkConfigFor(config::NetworkId::regtest);
        config.data_dir = dir_.path().string();
        config.static_seeds.clear();
        config.dns_seeds.clear();
        if (!session_.Connect("127.0.0.1", port) || !session_.PerformHandshake(config, net::kProtocolVersion)) {
            throw std::runtime_error("withholder handshake: " + session_.LastError());
        }
        reader_ = std::thread([this] { Run(); });
    }
    ~Withholder() {
        session_.Close();
        reader_.join();
    }
    Withholder(const Withholder&) = delete;
    Withholder& operator=(const Withholder&) = delete;

    bool Shown() const { return shown_.load(); }

private:
    void Run() {
        net::Message message;
        while (session_.Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::Ping)) {
                uint64_t nonce = 0;
                if (net::ParsePingMessage(message, &nonce)) (void)session_.Send(net::MakePongMessage(nonce));
                continue;
            }
            net::GetHeadersPayload request;
            if (shown_.load() || message.type != static_cast<uint16_t>(net::MessageType::GetHeaders) ||
                !net::ParseGetHeadersMessage(message, &request) || request.locator.empty()) {
                continue;
            }
            if (!session_.Send(net::MakeHeadersMessage(WithheldBatch(request.locator.front(), tag_)))) return;
            shown_.store(true);
        }
    }

    test::TempDir dir_;  // the peer's own transport identity
    net::PeerSession session_;
    uint32_t tag_;
    std::atomic<bool> shown_{false};
    std::thread reader_;
};

struct Lag {
    double longest_s = 0;
    double mean_s = 0;
    uint64_t most_behind = 0;
    uint64_t sessions = 0;
    uint64_t unreached = 0;
};

Lag Follow(bool withholding) {
    RpcNode miner({"--disable-wallet", "--allow-generate"});
    RpcNode follower({"--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(miner.p2p_port())});
    MineOne(miner);
    if (!test::WaitUntil([&] { return Height(follower) == 1; }, 30s)) {
        throw std::runtime_error("the follower did not get the first block");
    }

    // Polls both heights: when each block reached the follower, and how far behind it was.
    std::vector<Clock::time_point> mined(kBlocks + 2);
    std::vector<Clock::time_point> reached(kBlocks + 2);
    std::atomic<uint64_t> mined_height{1};
    std::atomic<uint64_t> most_behind{0};
    std::atomic<bool> stop{false};
    std::mutex times_mutex;
    std::thread poller([&] {
        uint64_t seen = 1;
        while (!stop.load()) {
            const uint64_t height = Height(follower);
            const auto now = Clock::now();
            {
                std::lock_guard lock(times_mutex);
                for (; seen < height && seen <= kBlocks; ++seen) reached[seen + 1] = now;
            }
            const uint64_t top = mined_height.load();
            if (top > height) most_behind = std::max(most_behind.load(), top - height);
            std::this_thread::sleep_for(20ms);
        }
    });

    std::unique_ptr<Withholder> withholder;
    auto session_start = Clock::now();
    uint64_t sessions = 0;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < kBlocks; ++i) {
        const auto due = start + i * kSpacing;
        while (Clock::now() < due) std::this_thread::sleep_for(10ms);
        if (withholding && (!withholder || Clock::now() - session_start >= kSessionLength)) {
            withholder.reset();
            withholder = std::make_unique<Withholder>(follower.p2p_port(), static_cast<uint32_t>(++sessions));
            session_start = Clock::now();
        }
        MineOne(miner);
        {
            std::lock_guard lock(times_mutex);
            mined[i + 2] = Clock::now();
        }
        mined_height = i + 2;
    }
    (void)test::WaitUntil([&] { return Height(follower) == kBlocks + 1; }, kCatchUpLimit);
    stop = true;
    poller.join();
    const auto end = Clock::now();
    withholder.reset();
    if (miner.Stop() != 0 || follower.Stop() != 0) throw std::runtime_error("a node did not stop cleanly");

    Lag lag;
    double total = 0;
    for (uint64_t height = 2; height <= kBlocks + 1; ++height) {
        // A block the follower never reached counts as reached when the run gave up.
        if (reached[height] == Clock::time_point{}) {
            reached[height] = end;
            ++lag.unreached;
        }
        const double seconds = std::max(0.0, std::chrono::duration<double>(reached[height] - mined[height]).count());
        lag.longest_s = std::max(lag.longest_s, seconds);
        total += seconds;
    }
    lag.mean_s = total / kBlocks;
    lag.most_behind = most_behind.load();
    lag.sessions = sessions;
    return lag;
}

void BM_FollowBesideWithheldHeaders(benchmark::State& state) {
    for (auto _ : state) {
        const Lag plain = Follow(false);
        const Lag attacked = Follow(true);
        state.SetIterationTime(attacked.longest_s);
        state.counters["plain_longest_s"] = plain.longest_s;
        state.counters["plain_mean_s"] = plain.mean_s;
        state.counters["plain_most_behind"] = static_cast<double>(plain.most_behind);
        state.counters["withheld_longest_s"] = attacked.longest_s;
        state.counters["withheld_mean_s"] = attacked.mean_s;
        state.counters["withheld_most_behind"] = static_cast<double>(attacked.most_behind);
        state.counters["withholder_sessions"] = static_cast<double>(attacked.sessions);
        state.counters["plain_unreached"] = static_cast<double>(plain.unreached);
        state.counters["withheld_unreached"] = static_cast<double>(attacked.unreached);
        state.counters["longest_ratio"] = attacked.longest_s / std::max(plain.longest_s, 1e-3);
    }
}

}  // namespace

BENCHMARK(BM_FollowBesideWithheldHeaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
