#ifndef BRIVANE_TEST_DAEMON_HOSTILE_PEERS_H
#define BRIVANE_TEST_DAEMON_HOSTILE_PEERS_H

// Hostile peers played against a follower node, each speaking the node's encrypted protocol from
// a loopback address of its own (any address of 127/8 is local, so each can appear as a host and
// /24 group of its own): a peer that answers block requests late or never, and one that shows
// headers whose blocks it never serves. They work the same against an in-process node and a real
// brivod process; shared by the end-to-end tests and the benchmarks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/network_config.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "net/socket.h"
#include "primitives/block.h"
#include "net/loopback_connect.h"
#include "node/delayed_block_server.h"
#include "test_util/temp_dir.h"

namespace brivane::test {

// A session from `source` to the node listening on 127.0.0.1:`port`, handshake done, with a
// transport identity kept in `identity` (a folder that outlives the link, so that a peer which
// returns is known by the same key), or, when that is empty, in a scratch folder of its own
// while the link lives. Throws when the node refuses it.
struct ProtocolLink {
    ProtocolLink(const std::string& source, uint16_t port, const std::filesystem::path& identity_dir = {}) {
        net::Socket socket = net::test::ConnectFrom(source, port);
        if (!socket.IsValid()) throw std::runtime_error("peer connect from " + source);
        session = std::make_shared<net::PeerSession>(net::FramedConnection(std::move(socket)), true);
        config::NetworkConfig config = config::NetworkConfigFor(config::NetworkId::regtest);
        config.data_dir = identity_dir.empty() ? identity.path().string() : identity_dir.string();
        config.static_seeds.clear();
        config.dns_seeds.clear();
        if (!session->PerformHandshake(config, net::kProtocolVersion)) {
            throw std::runtime_error("peer handshake from " + source + ": " + session->LastError());
        }
    }

    TempDir identity;
    std::shared_ptr<net::PeerSession> session;
};

// Answers `message` with a PONG when it is a PING (the node cuts a peer that leaves its PINGs
// unanswered); whether it was one.
inline bool AnswerPing(net::PeerSession& session, const net::Message& message) {
    if (message.type != static_cast<uint16_t>(net::MessageType::Ping)) return false;
    uint64_t nonce = 0;
    if (net::ParsePingMessage(message, &nonce)) (void)session.Send(net::MakePongMessage(nonce));
    return true;
}

// `count` headers, the first on `prev`, each on the one before and meeting regtest's limit;
// their blocks exist nowhere. The i-th is stamped now + `first_index` + i (recent times keep
// the difficulty at the limit across a retarget height and stay well inside the two hours a
// header may run ahead), and `tag` with its index keeps every header apart from any other
// branch's.
inline std::vector<primitives::CBlockHeader> WithheldHeaders(const primitives::Hash256& prev, uint64_t now,
                                                             uint32_t first_index, std::size_t count, uint32_t tag) {
    const uint32_t bits = consensus::GetChainParameters(config::NetworkId::regtest).pow_limit_bits;
    const consensus::Target target = consensus::CompactToTarget(bits);
    std::vector<primitives::CBlockHeader> headers;
    primitives::Hash256 parent = prev;
    for (uint32_t i = first_index; i < first_index + count; ++i) {
        primitives::CBlockHeader header;
        header.version = 1;
        header.prev_block_hash = parent;
        header.merkle_root[0] = static_cast<uint8_t>(tag);
        header.merkle_root[3] = static_cast<uint8_t>(tag >> 8);
        header.merkle_root[1] = static_cast<uint8_t>(i);
        header.merkle_root[2] = static_cast<uint8_t>(i >> 8);
        header.time = now + i;
        header.bits = bits;
        while (!consensus::HashMeetsTarget(header.GetHash(), target)) ++header.nonce;
        parent = header.GetHash();
        headers.push_back(header);
    }
    return headers;
}

// One session of a peer that shows the follower headers near its tip and never serves their
// blocks, `total` in all: 2,000 make one full batch, 4,096 as many as the follower keeps from
// one peer. The first GETHEADERS is answered with a full batch on the locator's first hash (the
// follower's tip). While headers remain, the peer then announces a block the follower does not
// know, so that it asks for headers again, and answers with a batch on the locator's next hash
// (the tip's parent, then its grandparent, ...): the follower takes headers only up to a batch
// above its tip, so more of them must branch off lower down. Block requests go unanswered;
// PINGs are answered.
class Withholder {
public:
    static constexpr std::size_t kBatch = 2000;
    static constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

    Withholder(const std::string& source, uint16_t port, uint32_t tag, std::size_t total = kBatch)
        : link_(source, port), tag_(tag), total_(total) {
        reader_ = std::thread([this] { Run(); });
    }
    ~Withholder() {
        link_.session->Close();
        reader_.join();
    }
    Withholder(const Withholder&) = delete;
    Withholder& operator=(const Withholder&) = delete;

    // The follower ended the session (or it broke).
    bool Ended() const { return ended_.load(); }
    // Headers sent so far.
    std::size_t Shown() const {
        std::lock_guard lock(mutex_);
        return shown_.size();
    }
    // Announces, in one INV, every block whose header it has sent (blocks it will never serve);
    // how many it named.
    std::size_t AnnounceShown() {
        std::vector<net::InvItem> items;
        {
            std::lock_guard lock(mutex_);
            for (const primitives::Hash256& hash : shown_) items.push_back(net::InvItem{kInvBlock, hash});
        }
        if (items.empty() || !link_.session->Send(net::MakeInvMessage(items))) return 0;
        return items.size();
    }

private:
    void Run() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) {
            if (AnswerPing(session, message)) continue;
            net::GetHeadersPayload request;
            if (sent_ == total_ || message.type != static_cast<uint16_t>(net::MessageType::GetHeaders) ||
                !net::ParseGetHeadersMessage(message, &request) || request.locator.empty()) {
                continue;
            }
            const primitives::Hash256& base = request.locator[std::min(batches_, request.locator.size() - 1)];
            const std::vector<primitives::CBlockHeader> batch =
                WithheldHeaders(base, static_cast<uint64_t>(std::time(nullptr)), static_cast<uint32_t>(sent_),
                                std::min(kBatch, total_ - sent_), tag_);
            if (!session.Send(net::MakeHeadersMessage(batch))) break;
            {
                std::lock_guard lock(mutex_);
                for (const primitives::CBlockHeader& header : batch) shown_.push_back(header.GetHash());
            }
            sent_ += batch.size();
            ++batches_;
            if (sent_ == total_) continue;
            // Any hash the follower does not know will do.
            primitives::Hash256 unknown;
            unknown[0] = 0xa5;
            unknown[1] = static_cast<uint8_t>(tag_);
            unknown[2] = static_cast<uint8_t>(tag_ >> 8);
            unknown[3] = static_cast<uint8_t>(batches_);
            if (!session.Send(net::MakeInvMessage({net::InvItem{kInvBlock, unknown}}))) break;
        }
        ended_.store(true);
    }

    ProtocolLink link_;
    uint32_t tag_;
    std::size_t total_;
    // Read and written by the reader thread only: headers and batches sent so far.
    std::size_t sent_ = 0;
    std::size_t batches_ = 0;
    // Guards shown_: the hashes of the headers sent, written by the reader thread.
    mutable std::mutex mutex_;
    std::vector<primitives::Hash256> shown_;
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

// How a late peer behaves: it answers each block request `answer_after` after it came (never,
// with kNever), sends a PING every `ping_every` when that is not zero (so that it looks alive
// however long it sits on a request), and keeps its transport identity in `identity` when that
// is given (a peer that returns is then known by its key), in a scratch folder otherwise.
struct LateStyle {
    static constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();

    std::chrono::milliseconds answer_after{0};
    std::chrono::milliseconds ping_every{0};
    std::filesystem::path identity;
};

// A peer that hears of every block at once: it announces each to the follower (by INV) before
// the honest peer can, answers GETHEADERS at once and each block request as its style says (or,
// for a block announced with an answer time of its own, at that time).
class LatePeer {
public:
    using Clock = DelayedBlockServer::Clock;

    LatePeer(const std::string& source, uint16_t port, std::chrono::milliseconds delay)
        : LatePeer(source, port, LateStyle{delay, {}, {}}) {}
    LatePeer(const std::string& source, uint16_t port, LateStyle style)
        : link_(source, port, style.identity), style_(std::move(style)), server_(link_.session) {
        reader_ = std::thread([this] { Read(); });
        if (style_.ping_every.count() > 0) pinger_ = std::thread([this] { Ping(); });
    }
    ~LatePeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        if (pinger_.joinable()) pinger_.join();
        server_.Stop();
        link_.session->Close();
        reader_.join();
    }
    LatePeer(const LatePeer&) = delete;
    LatePeer& operator=(const LatePeer&) = delete;

    static constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

    void Announce(const primitives::CBlock& block) { AnnounceChain({block}); }
    // Announces `block`, whose requests are answered `answer_after` after they come (never,
    // with LateStyle::kNever) whatever the style says.
    void Announce(const primitives::CBlock& block, std::chrono::milliseconds answer_after) {
        {
            std::lock_guard lock(mutex_);
            answer_after_[block.GetHash()] = answer_after;
        }
        Announce(block);
    }
    // Knows these blocks already and announces the last of them.
    void AnnounceChain(const std::vector<primitives::CBlock>& blocks) {
        if (blocks.empty()) return;
        Learn(blocks);
        (void)link_.session->Send(net::MakeInvMessage({net::InvItem{kInvBlock, blocks.back().GetHash()}}));
    }
    // Knows these blocks, announcing none: it can show their headers and serve them.
    void Learn(const std::vector<primitives::CBlock>& blocks) { server_.Learn(blocks); }
    // Announces a block nobody has (`tag` tells such announcements apart): the follower asks
    // this peer for headers.
    void AnnounceUnknown(uint32_t tag) {
        primitives::Hash256 unknown;
        unknown[0] = 0x5a;
        unknown[1] = static_cast<uint8_t>(tag);
        unknown[2] = static_cast<uint8_t>(tag >> 8);
        unknown[3] = static_cast<uint8_t>(tag >> 16);
        (void)link_.session->Send(net::MakeInvMessage({net::InvItem{kInvBlock, unknown}}));
    }
    // Block requests received so far.
    uint64_t Requests() const { return requests_.load(); }
    // The follower ended the session (or it broke).
    bool Ended() const { return ended_.load(); }

private:
    std::chrono::milliseconds AnswerAfter(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        const auto own = answer_after_.find(hash);
        return own == answer_after_.end() ? style_.answer_after : own->second;
    }

    void Read() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) {
            if (AnswerPing(session, message)) continue;
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (net::ParseGetHeadersMessage(message, &request)) {
                    (void)session.Send(net::MakeHeadersMessage(server_.HeadersAfter(request.locator)));
                }
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                requests_.fetch_add(items.size());
                for (const net::InvItem& item : items) {
                    const std::chrono::milliseconds after = AnswerAfter(item.hash);
                    if (after == LateStyle::kNever) continue;
                    server_.AnswerAt(Clock::now() + after, item.hash);
                }
            }
        }
        ended_.store(true);
    }

    void Ping() {
        uint64_t nonce = 1;
        std::unique_lock lock(mutex_);
        while (!stop_cv_.wait_for(lock, style_.ping_every, [this] { return stopping_; })) {
            lock.unlock();
            (void)link_.session->Send(net::MakePingMessage(nonce++));
            lock.lock();
        }
    }

    ProtocolLink link_;
    const LateStyle style_;
    DelayedBlockServer server_;
    // Guards answer_after_ and stopping_.
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::unordered_map<primitives::Hash256, std::chrono::milliseconds, primitives::Hash256Hasher> answer_after_;
    bool stopping_ = false;
    std::atomic<uint64_t> requests_{0};
    std::atomic<bool> ended_{false};
    // Declared last: started once everything they read exists.
    std::thread reader_;
    std::thread pinger_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_HOSTILE_PEERS_H
