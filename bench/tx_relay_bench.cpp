// A burst of transactions announced to one peer: 3,000 transactions handed to the relay of an
// in-process node (chain state, peer manager and block sync manager on loopback, the pool
// provider saying it holds every one of them) at once, and a peer that reads what the node
// sends. The per-peer relay cap lets 64 announcements a second through; the counters say how
// many of the 3,000 reached the peer ("received"), when the last one came ("last_s", seconds
// after the burst) and the most that came within any span of one second ("max_per_s"; the
// node's windows follow each other, so the end of one and the start of the next can land in
// the same span: up to two windows' worth).
//
// The peer stops listening once nothing has come for kSilence (the node's relay windows are a
// second long, so a longer silence means it sent all it ever will) or after kLimit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "net/message.h"
#include "net/message_type.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
// The end-to-end tests' port reservation (test/ is on the include path).
#include "daemon/test_ports.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBurst = 3'000;
constexpr auto kSilence = 3s;
constexpr auto kLimit = 120s;

config::NetworkConfig PlaintextLoopback(uint16_t port) { return bench::LoopbackNetworkConfig(port, 1, ""); }

primitives::Hash256 NumberedTxid(uint32_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 4; ++i) hash[i] = static_cast<uint8_t>(n >> (8 * i));
    hash[31] = 0x7e;
    return hash;
}

// Arrival times of the transaction announcements a session receives, read on its own thread;
// pings are answered, so that the node keeps the peer.
class Listener {
public:
    explicit Listener(std::shared_ptr<net::PeerSession> session_in)
        : session(std::move(session_in)), thread([this] { Run(); }) {}
    ~Listener() {
        session->Close();
        thread.join();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::vector<Clock::time_point> Arrivals() {
        std::lock_guard lock(mutex);
        return arrivals;
    }

private:
    void Run() {
        net::Message message;
        while (session->Receive(&message)) {
            uint64_t nonce = 0;
            if (message.type == static_cast<uint16_t>(net::MessageType::Ping) && net::ParsePingMessage(message, &nonce)) {
                session->Send(net::MakePongMessage(nonce));
                continue;
            }
            std::vector<net::InvItem> items;
            if (message.type != static_cast<uint16_t>(net::MessageType::Inv) || !net::ParseInvMessage(message, &items)) {
                continue;
            }
            const Clock::time_point now = Clock::now();
            std::lock_guard lock(mutex);
            for (const net::InvItem& item : items) {
                if (item.type == static_cast<uint32_t>(net::InvType::Tx)) arrivals.push_back(now);
            }
        }
    }

    std::shared_ptr<net::PeerSession> session;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::thread thread;
};

// The most arrivals within any span of one second.
std::size_t MostInOneSecond(const std::vector<Clock::time_point>& arrivals) {
    std::size_t most = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < arrivals.size(); ++last) {
        while (arrivals[last] - arrivals[first] >= 1s) ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}

void BM_TxBurstReachesPeer(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    for (auto _ : state) {
        const auto dir = bench::FreshDir("brivo_tx_relay_bench_");
        std::filesystem::create_directories(dir);
        {
            node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
            std::string error;
            if (!chain.Initialize(&error)) throw std::runtime_error(error);
            const uint16_t port = test::FreeLoopbackPort();
            net::PeerManager peers(PlaintextLoopback(port));
            node::BlockSyncManager sync(chain, &peers);
            sync.SetTxProviders([](const primitives::Hash256&) { return true; },
                                [](const primitives::Hash256&, std::vector<uint8_t>*) { return false; });
            sync.Start();
            if (!peers.Start()) throw std::runtime_error("cannot listen");

            auto session = std::make_shared<net::PeerSession>();
            if (!session->Connect("127.0.0.1", port) ||
                !session->PerformHandshake(PlaintextLoopback(port), net::kProtocolVersion)) {
                throw std::runtime_error("peer handshake failed");
            }
            const Clock::time_point joined = Clock::now();
            while (sync.GetPeerStats().empty()) {
                if (Clock::now() - joined > 10s) throw std::runtime_error("the node did not take the peer");
                std::this_thread::sleep_for(1ms);
            }
            Listener listener(session);

            const Clock::time_point burst = Clock::now();
            for (uint32_t i = 0; i < kBurst; ++i) sync.RelayTransaction(NumberedTxid(i), false);
            std::vector<Clock::time_point> arrivals;
            while (true) {
                std::this_thread::sleep_for(100ms);
                arrivals = listener.Arrivals();
                const Clock::time_point now = Clock::now();
                const Clock::time_point latest = arrivals.empty() ? burst : arrivals.back();
                if (arrivals.size() >= kBurst || now - latest > kSilence || now - burst > kLimit) break;
            }
            state.counters["received"] = static_cast<double>(arrivals.size());
            state.counters["last_s"] =
                arrivals.empty() ? 0.0 : std::chrono::duration<double>(arrivals.back() - burst).count();
            state.counters["max_per_s"] = static_cast<double>(MostInOneSecond(arrivals));
            sync.Stop();
            peers.Stop();
        }
        std::filesystem::remove_all(dir);
    }
}

BENCHMARK(BM_TxBurstReachesPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
