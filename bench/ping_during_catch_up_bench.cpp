// Whether a follower keeps reading its peers while it catches up, with real brivod processes on
// loopback. Source nodes A and A2 hold the same chain of N blocks (N at most 2,015: the chain is
// built here at the lowest difficulty); a fresh follower F dials A (directly, or through a link
// that holds every byte back `one_way` each way, delay_relay.h) and, beside A, a peer the
// benchmark plays (from an address of its own) holds the same chain, announces its tip, answers
// each block request kLateAnswer late and sends F a PING every kPingEvery. Blocks keep arriving
// from both while F connects them, so a node that connects the chain on a peer's receive thread
// leaves that peer's messages unread until the catch-up ends.
//
// Two catch-ups per run, each of a fresh follower:
//  - "ping": F dials A; the longest and mean time from each PING to F's PONG, over the PINGs
//    sent from F's start to the catch-up's end (one never answered counts until that end, and is
//    counted in "_unanswered"), and how many blocks F asked of the pinging peer;
//  - "disconnect": F dials A and A2; once F holds half the chain, `disconnectnode` of its first
//    session (to A), timed, and the PINGs of that catch-up, as above.
// Both report the catch-up's seconds. BRIVO_BENCH_BRIVOD names the brivod to run (this tree's
// when unset), so that two builds can be compared.
//
//   brivo_bench --benchmark_filter=BM_PingDuringCatchUp/600/0
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "chosen_brivod.h"
#include "delay_relay.h"
#include "follower_watch.h"
#include "hostile_peers.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLateAnswer = 100ms;
constexpr auto kPingEvery = 200ms;
// The catch-up is given up when F's height has not moved for this long.
constexpr auto kStuckLimit = 60s;

// PING to PONG times of one session.
struct PingTimes {
    double longest_s = 0;
    double mean_s = 0;
    std::size_t sent = 0;
    std::size_t unanswered = 0;
};

// A peer from `source` that holds `blocks`, announces the last of them, serves headers at once
// and each block kLateAnswer after it was asked for, answers F's PINGs, and sends F a PING every
// kPingEvery, noting when each went out and when its PONG came back.
class PingingPeer {
public:
    PingingPeer(const std::string& source, uint16_t port, const std::vector<primitives::CBlock>& blocks)
        : link_(source, port), server_(link_.session) {
        server_.Learn(blocks);
        reader_ = std::thread([this] { Read(); });
        (void)link_.session->Send(
            net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), blocks.back().GetHash()}}));
        pinger_ = std::thread([this] { Ping(); });
    }
    ~PingingPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        pinger_.join();
        server_.Stop();
        link_.session->Close();
        reader_.join();
    }
    PingingPeer(const PingingPeer&) = delete;
    PingingPeer& operator=(const PingingPeer&) = delete;

    // Blocks F asked this peer for so far.
    uint64_t Requests() const { return requests_.load(); }

    // Over the PINGs sent before `end`: one whose PONG had not come by `end` counts until then.
    PingTimes Measure(Clock::time_point end) const {
        std::lock_guard lock(mutex_);
        PingTimes times;
        double total = 0;
        for (const auto& [nonce, sent] : sent_) {
            if (sent >= end) continue;
            const auto pong = pongs_.find(nonce);
            const bool answered = pong != pongs_.end() && pong->second <= end;
            if (!answered) ++times.unanswered;
            const double seconds = std::chrono::duration<double>((answered ? pong->second : end) - sent).count();
            times.longest_s = std::max(times.longest_s, seconds);
            total += seconds;
            ++times.sent;
        }
        times.mean_s = times.sent == 0 ? 0 : total / static_cast<double>(times.sent);
        return times;
    }

private:
    void Read() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) {
            if (bench::AnswerPing(session, message)) continue;
            if (message.type == static_cast<uint16_t>(net::MessageType::Pong)) {
                uint64_t nonce = 0;
                if (!net::ParsePongMessage(message, &nonce)) continue;
                const auto now = Clock::now();
                std::lock_guard lock(mutex_);
                pongs_.emplace(nonce, now);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (net::ParseGetHeadersMessage(message, &request)) {
                    (void)session.Send(net::MakeHeadersMessage(server_.HeadersAfter(request.locator)));
                }
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                requests_.fetch_add(items.size());
                for (const net::InvItem& item : items) server_.AnswerAt(Clock::now() + kLateAnswer, item.hash);
            }
        }
    }

    void Ping() {
        uint64_t nonce = 0x9100;
        std::unique_lock lock(mutex_);
        while (!stop_cv_.wait_for(lock, kPingEvery, [this] { return stopping_; })) {
            sent_.emplace(++nonce, Clock::now());
            lock.unlock();
            (void)link_.session->Send(net::MakePingMessage(nonce));
            lock.lock();
        }
    }

    bench::ProtocolLink link_;
    test::DelayedBlockServer server_;
    // Guards stopping_, sent_ and pongs_.
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<uint64_t, Clock::time_point> sent_;
    std::map<uint64_t, Clock::time_point> pongs_;
    std::atomic<uint64_t> requests_{0};
    // Declared last: started once everything they read exists.
    std::thread reader_;
    std::thread pinger_;
};

struct CatchUp {
    double seconds = 0;
    PingTimes pings;
    // Blocks F asked the pinging peer for.
    uint64_t pinging_peer_requests = 0;
    // The `disconnectnode` call's seconds, when one was made.
    std::optional<double> disconnect_s;
};

// The id of F's first outbound session (the oldest of its sessions to the sources or their
// relays); throws when it has none.
uint64_t FirstOutboundPeerId(const bench::ChosenNode& follower) {
    std::optional<uint64_t> first;
    for (const nlohmann::json& peer : follower.Call("getpeerinfo")) {
        if (peer.value("inbound", true)) continue;
        const uint64_t id = peer.at("id").get<uint64_t>();
        if (!first || id < *first) first = id;
    }
    if (!first) throw std::runtime_error("the follower has no outbound peer");
    return *first;
}

// A fresh follower of `sources` (each through a relay of `one_way` when that is not zero) and of
// a PingingPeer holding `blocks`, until it holds them all; with `disconnect`, its first session
// is cut once F holds half of them.
CatchUp Follow(const std::vector<const bench::ChosenNode*>& sources, const std::vector<primitives::CBlock>& blocks,
               std::chrono::milliseconds one_way, bool disconnect) {
    std::vector<std::unique_ptr<bench::DelayRelay>> relays;
    std::vector<std::string> arguments{"--disable-wallet"};
    for (const bench::ChosenNode* source : sources) {
        uint16_t port = source->p2p_port();
        if (one_way.count() > 0) {
            relays.push_back(std::make_unique<bench::DelayRelay>(port, one_way));
            port = relays.back()->Port();
        }
        arguments.push_back("--connect-peer");
        arguments.push_back("127.0.0.1:" + std::to_string(port));
    }
    const auto start = Clock::now();
    bench::ChosenNode follower(arguments);
    // From a /24 of its own, as another host would be.
    const PingingPeer pinging("127.0.5.2", follower.p2p_port(), blocks);
    const uint64_t target = blocks.size();
    CatchUp result;
    uint64_t height = 0;
    auto moved = Clock::now();
    while (height < target && Clock::now() - moved < kStuckLimit) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now_height = follower.Height();
        if (now_height == height) continue;
        height = now_height;
        moved = Clock::now();
        if (disconnect && !result.disconnect_s && height >= target / 2) {
            const uint64_t id = FirstOutboundPeerId(follower);
            const auto asked = Clock::now();
            (void)follower.Call("disconnectnode", {{"id", id}});
            result.disconnect_s = std::chrono::duration<double>(Clock::now() - asked).count();
        }
    }
    const auto end = Clock::now();
    if (height < target) throw std::runtime_error("the follower stopped at " + std::to_string(height));
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.pings = pinging.Measure(end);
    result.pinging_peer_requests = pinging.Requests();
    return result;
}

void Report(benchmark::State& state, const std::string& name, const CatchUp& run) {
    state.counters[name + "_catch_up_s"] = run.seconds;
    state.counters[name + "_ping_longest_s"] = run.pings.longest_s;
    state.counters[name + "_ping_mean_s"] = run.pings.mean_s;
    state.counters[name + "_pings"] = static_cast<double>(run.pings.sent);
    state.counters[name + "_unanswered"] = static_cast<double>(run.pings.unanswered);
    state.counters[name + "_asked_of_pinging_peer"] = static_cast<double>(run.pinging_peer_requests);
}

// Arguments: the chain's length, and the one-way delay in ms between F and A (0: none).
void BM_PingDuringCatchUp(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    const std::chrono::milliseconds one_way(state.range(1));
    state.SetLabel(bench::ChosenBrivod());
    try {
        for (auto _ : state) {
            const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(length, /*tag=*/31);
            const bench::ChosenNode first({"--disable-wallet", "--rpc-submit-rate", "0"});
            const bench::ChosenNode second({"--disable-wallet", "--rpc-submit-rate", "0"});
            for (const bench::ChosenNode* source : {&first, &second}) {
                for (const primitives::CBlock& block : blocks) {
                    std::vector<uint8_t> bytes;
                    primitives::SerializeBlock(block, bytes);
                    (void)source->Call("submitblock", nlohmann::json::array({util::HexEncode(bytes)}));
                }
                if (source->Height() != length) throw std::runtime_error("a source does not hold the chain");
            }
            const CatchUp pinged = Follow({&first}, blocks, one_way, /*disconnect=*/false);
            const CatchUp cut = Follow({&first, &second}, blocks, one_way, /*disconnect=*/true);
            Report(state, "ping", pinged);
            Report(state, "disconnect", cut);
            state.counters["disconnectnode_s"] = cut.disconnect_s.value_or(-1);
            state.SetIterationTime(pinged.seconds + cut.seconds);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

BENCHMARK(BM_PingDuringCatchUp)
    ->Args({600, 0})
    ->Args({600, 50})
    ->Args({600, 200})
    ->Args({100, 0})
    ->Args({2000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
