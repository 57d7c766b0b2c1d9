// Transaction announcements leaving an in-process node (chain state, peer manager and block
// sync manager on loopback, the pool provider saying it holds every transaction) for peers that
// read what the node sends. The per-peer relay cap lets 64 announcements a second through.
//
// BM_TxBurstReachesPeer: 3,000 transactions handed to the relay at once, one peer: how many
// reached it ("received"), when the last one came ("last_s", seconds after the burst) and the
// most within any span of one second ("max_per_s"; the node's windows follow each other, so
// the end of one and the start of the next can land in the same span: up to two windows' worth).
//
// BM_TxFamiliesBurstIntoEightPeers: 10,000 transactions, 5,000 parent-child pairs, handed to the
// relay over 70 s (the pace at which a node admits signed payments, so that relay windows open
// during the burst) with 8 peers: the fewest and most any peer received ("min_received",
// "max_received"), the children a peer heard of before or without their parent ("orphans"),
// the most resident memory the burst added ("rss_added_mb") and when the last announcement
// came ("last_s", after the burst began).
//
// BM_FreshAfterRebroadcast: a rebroadcast pass of a 4,999-transaction pool to 7 peers, then one
// fresh payment: how long until each peer heard of it ("fresh_max_s", "fresh_mean_s").
//
// A peer stops listening once nothing has come for kSilence (the node's relay windows are a
// second long, so a longer silence means it sent all it ever will) or after the limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_support.h"
#include "config/current_network.h"
#include "net/message.h"
#include "net/framed_connection.h"
#include "net/message_type.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
// The end-to-end tests' port reservation (test/ is on the include path).
#include "daemon/test_ports.h"
#include "net/loopback_connect.h"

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
    // The announced txids, in the order they came.
    std::vector<primitives::Hash256> Txids() {
        std::lock_guard lock(mutex);
        return txids;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return txids.size();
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
                if (item.type != static_cast<uint32_t>(net::InvType::Tx)) continue;
                arrivals.push_back(now);
                txids.push_back(item.hash);
            }
        }
    }

    std::shared_ptr<net::PeerSession> session;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::vector<primitives::Hash256> txids;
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

// A session from `source_ip` (any address of 127.0.0.0/8) that completed its handshake with the
// node at `port`: the node admits only a few peers per /24 group.
std::shared_ptr<net::PeerSession> HandshakeFrom(const std::string& source_ip, uint16_t port) {
    net::Socket socket = net::test::ConnectFrom(source_ip, port);
    if (!socket.IsValid()) throw std::runtime_error("cannot connect from " + source_ip);
    auto session = std::make_shared<net::PeerSession>(net::FramedConnection(std::move(socket)), true);
    if (!session->PerformHandshake(PlaintextLoopback(port), net::kProtocolVersion)) {
        throw std::runtime_error("peer handshake failed");
    }
    return session;
}

// The process's resident memory in bytes.
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// A started node whose pool holds every transaction, with `count` listening peers.
class RelayNode {
public:
    RelayNode(const std::filesystem::path& dir, std::size_t count)
        : chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string()),
          port(test::FreeLoopbackPort()),
          peers(PlaintextLoopback(port)),
          sync(chain, &peers) {
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        sync.SetTxProviders([](const primitives::Hash256&) { return true; },
                            [](const primitives::Hash256&, std::vector<uint8_t>*) { return false; });
        sync.Start();
        if (!peers.Start()) throw std::runtime_error("cannot listen");
        for (std::size_t i = 0; i < count; ++i) {
            listeners.push_back(std::make_unique<Listener>(HandshakeFrom("127.0." + std::to_string(i + 1) + ".1", port)));
        }
        const Clock::time_point joined = Clock::now();
        while (sync.GetPeerStats().size() < count) {
            if (Clock::now() - joined > 10s) throw std::runtime_error("the node did not take the peers");
            std::this_thread::sleep_for(1ms);
        }
    }
    ~RelayNode() {
        listeners.clear();
        sync.Stop();
        peers.Stop();
    }
    RelayNode(const RelayNode&) = delete;
    RelayNode& operator=(const RelayNode&) = delete;

    // Waits until every listener has `count` announcements, none came for kSilence, or `limit`.
    void WaitForAll(std::size_t count, Clock::time_point since, std::chrono::seconds limit) {
        std::vector<std::size_t> last(listeners.size(), 0);
        Clock::time_point moved = Clock::now();
        while (Clock::now() - since < limit && Clock::now() - moved < kSilence) {
            std::this_thread::sleep_for(100ms);
            bool all = true;
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                const std::size_t now = listeners[i]->Count();
                if (now != last[i]) moved = Clock::now();
                last[i] = now;
                all = all && now >= count;
            }
            if (all) return;
        }
    }

    node::ChainState chain;
    uint16_t port;
    net::PeerManager peers;
    node::BlockSyncManager sync;
    std::vector<std::unique_ptr<Listener>> listeners;
};

void BM_TxFamiliesBurstIntoEightPeers(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    constexpr uint32_t kPairs = 5'000;
    constexpr std::size_t kPeers = 8;
    constexpr auto kTxPace = 7ms;  // 140 transactions a second: the burst lasts 70 s
    for (auto _ : state) {
        const auto dir = bench::FreshDir("brivo_tx_families_bench_");
        std::filesystem::create_directories(dir);
        {
            RelayNode node(dir, kPeers);
            std::unordered_map<primitives::Hash256, primitives::Hash256, primitives::Hash256Hasher> parent_of;
            for (uint32_t pair = 0; pair < kPairs; ++pair) parent_of.emplace(NumberedTxid(2 * pair + 1), NumberedTxid(2 * pair));
            const double rss_before = ResidentBytes();
            double rss_most = rss_before;
            // At the pace a node admits signed payments, so that windows open during the burst.
            const Clock::time_point burst = Clock::now();
            for (uint32_t pair = 0; pair < kPairs; ++pair) {
                const primitives::Hash256 parent = NumberedTxid(2 * pair);
                const primitives::Hash256 child = NumberedTxid(2 * pair + 1);
                std::this_thread::sleep_until(burst + kTxPace * static_cast<int64_t>(2 * pair));
                node.sync.Relay(parent, false);
                std::this_thread::sleep_until(burst + kTxPace * static_cast<int64_t>(2 * pair + 1));
                node.sync.Relay(child, false, std::span(&parent, 1));
                if (pair % 64 == 0) rss_most = std::max(rss_most, ResidentBytes());
            }
            rss_most = std::max(rss_most, ResidentBytes());
            node.WaitForAll(2 * kPairs, burst, 300s);

            std::size_t fewest = 2 * kPairs;
            std::size_t most = 0;
            std::size_t orphans = 0;
            double last_s = 0;
            for (const auto& listener : node.listeners) {
                const std::vector<primitives::Hash256> txids = listener->Txids();
                std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> heard;
                for (const primitives::Hash256& txid : txids) {
                    const auto parent = parent_of.find(txid);
                    if (parent != parent_of.end() && !heard.contains(parent->second)) ++orphans;
                    heard.insert(txid);
                }
                fewest = std::min(fewest, txids.size());
                most = std::max(most, txids.size());
                const std::vector<Clock::time_point> arrivals = listener->Arrivals();
                if (!arrivals.empty()) last_s = std::max(last_s, std::chrono::duration<double>(arrivals.back() - burst).count());
            }
            state.counters["min_received"] = static_cast<double>(fewest);
            state.counters["max_received"] = static_cast<double>(most);
            state.counters["orphans"] = static_cast<double>(orphans);
            state.counters["rss_added_mb"] = (rss_most - rss_before) / 1'048'576.0;
            state.counters["last_s"] = last_s;
        }
        std::filesystem::remove_all(dir);
    }
}

BENCHMARK(BM_TxFamiliesBurstIntoEightPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FreshAfterRebroadcast(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    constexpr uint32_t kPool = 4'999;
    constexpr std::size_t kPeers = 7;
    for (auto _ : state) {
        const auto dir = bench::FreshDir("brivo_fresh_after_rebroadcast_bench_");
        std::filesystem::create_directories(dir);
        {
            RelayNode node(dir, kPeers);
            for (uint32_t i = 0; i < kPool; ++i) node.sync.Relay(NumberedTxid(i), true);
            // A little later, as a payment would come while the pass's backlog drains.
            std::this_thread::sleep_for(300ms);
            const primitives::Hash256 fresh = NumberedTxid(1'000'000);
            const Clock::time_point relayed = Clock::now();
            node.sync.Relay(fresh, false);
            std::vector<double> latencies(kPeers, -1.0);
            while (Clock::now() - relayed < 120s &&
                   std::any_of(latencies.begin(), latencies.end(), [](double s) { return s < 0; })) {
                std::this_thread::sleep_for(10ms);
                for (std::size_t i = 0; i < kPeers; ++i) {
                    if (latencies[i] >= 0) continue;
                    const std::vector<primitives::Hash256> txids = node.listeners[i]->Txids();
                    const auto at = std::find(txids.begin(), txids.end(), fresh);
                    if (at == txids.end()) continue;
                    const Clock::time_point came = node.listeners[i]->Arrivals()[static_cast<std::size_t>(at - txids.begin())];
                    latencies[i] = std::chrono::duration<double>(came - relayed).count();
                }
            }
            double most = 0;
            double sum = 0;
            for (const double s : latencies) {
                most = std::max(most, s < 0 ? 120.0 : s);
                sum += s < 0 ? 120.0 : s;
            }
            state.counters["fresh_max_s"] = most;
            state.counters["fresh_mean_s"] = sum / static_cast<double>(kPeers);
        }
        std::filesystem::remove_all(dir);
    }
}

BENCHMARK(BM_FreshAfterRebroadcast)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
