// Header sync: the locator, GETHEADERS both ways, the checks on HEADERS, and the header store.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "consensus/uint256.h"
#include "node/block_download.h"
#include "node/block_sync_asks.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr std::size_t kLocatorSteppedHashes = 32;
constexpr std::size_t kLocatorDenseHashes = 10;

// Whether more than half of a batch of `n` headers was new to the header store.
bool MostlyNew(uint64_t fresh, uint64_t n) { return 2 * fresh > n; }

}  // namespace

std::vector<primitives::Hash256> HeaderSync::BuildLocator() {
    std::vector<primitives::Hash256> locator;
    uint64_t height = context.chain.GetHeight();
    uint64_t step = 1;
    while (true) {
        const std::optional<BlockIndexInfo> entry = context.chain.GetBlockIndexInfoAtHeight(height);
        if (!entry) break;
        locator.push_back(entry->hash);
        if (height == 0 || locator.size() == kLocatorSteppedHashes) break;
        if (locator.size() > kLocatorDenseHashes) step *= 2;
        height = step < height ? height - step : 0;
    }
    const std::optional<BlockIndexInfo> genesis = context.chain.GetBlockIndexInfoAtHeight(0);
    if (genesis && (locator.empty() || locator.back() != genesis->hash)) locator.push_back(genesis->hash);
    return locator;
}

void HeaderSync::SendGetHeaders(const net::PeerManager::PeerInfo& peer,
                                const std::shared_ptr<net::PeerSession>& session, bool announced) {
    if (!context.running.load()) return;
    // Built first (chain reads only): the request remembers the tip its answer starts on.
    net::GetHeadersPayload payload;
    payload.locator = BuildLocator();
    payload.max_headers = static_cast<uint32_t>(kMaxHeadersPerBatch);
    const primitives::Hash256 from = payload.locator.empty() ? primitives::Hash256{} : payload.locator.front();
    {
        std::lock_guard lock(context.sync_mutex);
        const auto it = context.peers.find(peer.id);
        if (it != context.peers.end()) {
            SyncPeer& state = it->second;
            const int64_t now = context.clock.NowNanos();
            // Every request that may still be answered must stay countable, or its answer
            // would look unsolicited; past the bound the request waits for one to settle.
            state.header.header_requests.Expire(now);
            if (announced ? state.header.header_requests.FullForAnnouncement() : state.header.header_requests.Full()) {
                state.header.headers_wanted = true;
                return;
            }
            while (!state.header.getheaders_times.empty() &&
                   now - state.header.getheaders_times.front() >= SyncContext::kPacingWindowNanos) {
                state.header.getheaders_times.pop_front();
            }
            // Each request draws one HEADERS answer; a peer like us ends the connection above
            // its HEADERS limit. Held back, the request is made by a later stall pass.
            if (state.header.getheaders_times.size() >= kPacedHeadersPerWindow) {
                state.header.headers_wanted = true;
                return;
            }
            state.header.getheaders_times.push_back(now);
            state.header.header_requests.Add(now + kHeadersTimeoutNanos, from);
            state.header.headers_wanted = false;
        }
    }
    getheaders_sent.fetch_add(1);
    if (!session->Send(net::MakeGetHeadersMessage(payload))) {
        util::WriteLogLine("[sync] failed to send getheaders to peer " + std::to_string(peer.id) + "\n");
    }
}

void HeaderSync::HandleGetHeaders(const net::PeerManager::PeerInfo& /*peer*/,
                                  const std::shared_ptr<net::PeerSession>& session,
                                  const net::GetHeadersPayload& request) {
    // A peer that has not read our last HEADERS yet gets no new one: answers it does not read
    // would pile up in its send queue (each up to 160 kB), and a peer that keeps asking
    // regardless is dropped by the session.
    if (!session->AdmitAnswer(net::MessageType::Headers)) return;
    // Start after the first locator hash on our active chain: a hash we hold only beside it
    // would make the answer start above a block the requester does not have.
    uint64_t start = 0;
    for (const primitives::Hash256& hash : request.locator) {
        const std::optional<BlockIndexInfo> entry = context.chain.FindBlockIndexInfo(HexOf(hash));
        if (entry && entry->in_active_chain) {
            start = entry->height + 1;
            break;
        }
    }
    const uint64_t count = std::min<uint64_t>(request.max_headers, kMaxHeadersPerBatch);
    std::vector<primitives::CBlockHeader> headers;
    for (uint64_t height = start; height < start + count; ++height) {
        const std::optional<BlockIndexInfo> entry = context.chain.GetBlockIndexInfoAtHeight(height);
        if (!entry) break;
        headers.push_back(entry->header);
    }
    if (headers.empty()) return;
    (void)session->Send(net::MakeHeadersMessage(headers));
}

void HeaderSync::HandleHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                               const std::vector<primitives::CBlockHeader>& headers) {
    const uint64_t n = headers.size();
    headers_received.fetch_add(n);
    if (n == 0) return;
    if (n > kMaxHeadersPerBatch) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent oversized headers batch (" +
                              std::to_string(n) + ")\n");
        context.ReportMisbehaving(peer.id, 20);
        return;
    }
    const consensus::ChainParameters& params =
        consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);

    std::unique_lock lock(context.sync_mutex);
    const auto state_it = context.peers.find(peer.id);
    if (state_it == context.peers.end()) return;
    // Settles an outstanding request (with the older ones, when the answer shows which one it
    // was), whatever the outcome below.
    const bool solicited =
        state_it->second.header.header_requests.Settle(context.clock.NowNanos(), headers.front().prev_block_hash);
    const bool wanted = std::exchange(state_it->second.header.headers_wanted, false);

    // A rejection: one line under the mutex, the score after it.
    const auto reject = [&](const std::string& text, int32_t score, bool whole_line = false) {
        util::WriteLogLine(whole_line ? text + "\n" : "[sync] peer " + std::to_string(peer.id) + text + "\n");
        lock.unlock();
        if (score > 0) context.ReportMisbehaving(peer.id, score);
    };

    if (!solicited) {
        // The peer was owed a GETHEADERS; it is not lost with the unsolicited batch.
        state_it->second.header.headers_wanted = wanted;
        reject(" sent unsolicited HEADERS, ignoring", 5);
        return;
    }

    const uint64_t chain_height = context.chain.GetHeight();
    const uint64_t limit = chain_height + kMaxHeadersPerBatch;
    if (limit < best_header_height || header_store.size() > kMaxStoredHeaders) {
        util::WriteLogLine("[sync] resetting header sync state (stored=" + std::to_string(header_store.size()) +
                              ", best=" + std::to_string(best_header_height) +
                              ", chain=" + std::to_string(chain_height) + ")\n");
        ClearLocked();
        block_download.ForgetQueueLocked();
        ResetBestToTipLocked();
    }

    // Branches only withholding peers sent give way before the batch is weighed, when a peer that
    // serves blocks sends it or the store has no room for it: they neither count against the
    // store's room nor lead the headers.
    if (BlockDownload::DeliveredLocked(state_it->second) || header_store.size() + n > kMaxStoredHeaders) {
        (void)ForgetWithheldHeadersLocked(context.clock.NowNanos());
    }

    // The parent of the first header: from the index, else from the store.
    const primitives::Hash256& first_prev = headers.front().prev_block_hash;
    uint64_t parent_height = 0;
    uint32_t prev_bits = 0;
    uint64_t prev_time = 0;
    consensus::UInt256 work;
    if (const std::optional<BlockIndexInfo> parent = context.chain.FindBlockIndexInfo(HexOf(first_prev))) {
        parent_height = parent->height;
        prev_bits = parent->header.bits;
        prev_time = parent->header.time;
        work = parent->chain_work;
    } else if (const auto stored = header_store.find(HexOf(first_prev)); stored != header_store.end()) {
        parent_height = stored->second.height;
        prev_bits = stored->second.bits;
        prev_time = stored->second.time;
        work = stored->second.chain_work;
    } else {
        reject(" sent headers with unknown parent", 5);
        return;
    }
    if (parent_height >= limit) {
        reject(" attempted to extend headers beyond window", 10);
        return;
    }

    std::vector<HeaderEntry> batch;
    batch.reserve(headers.size());
    uint64_t height = parent_height + 1;
    primitives::Hash256 expected_prev = first_prev;
    for (const primitives::CBlockHeader& header : headers) {
        if (header.prev_block_hash != expected_prev) {
            reject(" sent non-contiguous headers sequence", 20);
            return;
        }
        if (height > limit) {
            reject(" sent headers beyond max window", 10);
            return;
        }
        const primitives::Hash256 hash = header.GetHash();
        if (!consensus::HashMeetsTarget(hash, consensus::CompactToTarget(header.bits))) {
            reject(" sent invalid PoW header", 50);
            return;
        }
        uint32_t expected_bits = prev_bits;
        const uint64_t interval = params.retarget_interval;
        if (params.bootstrap_height != 0 && height < params.bootstrap_height) {
            expected_bits = params.pow_limit_bits;
        } else if (interval != 0 && height % interval == 0 && height >= interval) {
            const std::optional<BlockIndexInfo> anchor = context.chain.GetBlockIndexInfoAtHeight(height - interval);
            if (!anchor) {
                reject("[sync] missing anchor block for difficulty calculation", 10, true);
                return;
            }
            expected_bits = consensus::RetargetBits(prev_bits, static_cast<uint32_t>(anchor->header.time),
                                                    static_cast<uint32_t>(prev_time), params.target_spacing,
                                                    params.retarget_interval, params.pow_limit_bits);
        }
        if (header.bits != expected_bits) {
            reject(" sent header with unexpected difficulty bits", 50);
            return;
        }
        work += ChainState::WorkFromBits(header.bits);
        batch.push_back(
            HeaderEntry{hash, header.prev_block_hash, height, header.bits, header.time, peer.id, {}, work});
        prev_bits = header.bits;
        prev_time = header.time;
        expected_prev = hash;
        ++height;
    }

    // Headers whose blocks the chain already holds are checked with the batch but not stored:
    // nothing would take them out of the store again (their blocks were accepted before), and a
    // peer whose answers overlap what the chain has, as a miner's do for a follower, would be
    // charged for them until it hit its cap.
    std::vector<HeaderEntry> unheld;
    unheld.reserve(batch.size());
    for (const HeaderEntry& entry : batch) {
        if (context.chain.FindBlockIndex(HexOf(entry.hash)) == nullptr) unheld.push_back(entry);
    }
    uint64_t fresh = 0;
    for (const HeaderEntry& entry : unheld) {
        if (header_store.find(HexOf(entry.hash)) == header_store.end()) ++fresh;
    }
    if (StoredCountOfLocked(peer.id) + fresh > kMaxStoredHeadersPerPeer) {
        // Headers of this peer whose blocks were accepted some other way (submitted here, say)
        // may still be stored: they are let go before the peer is judged.
        ReleaseHeldHeadersLocked(peer.id);
        if (StoredCountOfLocked(peer.id) + fresh > kMaxStoredHeadersPerPeer) {
            reject(" exceeded header storage caps", 20);
            return;
        }
    }
    std::vector<std::pair<uint64_t, int32_t>> eviction_scores;
    if (!MakeHeaderRoomLocked(peer, unheld, fresh, &eviction_scores)) {
        // Other peers filled the store with headers that may still lead; this peer did nothing
        // wrong. The batch is dropped and asked for again once blocks have made room.
        state_it->second.header.headers_wanted = true;
        return;
    }

    bool raised_best = false;
    // The headers this peer shows us for the first time: an announcement that counts
    // (BlockDownload::NoteShownLocked).
    std::vector<primitives::Hash256> first_shown;
    const int64_t stored_at = context.clock.NowNanos();
    for (HeaderEntry& entry : unheld) {
        const std::string key = HexOf(entry.hash);
        if (!ShowedLocked(peer.id, key)) first_shown.push_back(entry.hash);
        entry.stored_at = stored_at;
        const auto [stored, inserted] = header_store.emplace(key, entry);
        if (inserted) {
            ++headers_per_peer[peer.id];
            best_ancestry.Stored(entry.hash, entry.height);
        } else if (std::vector<uint64_t>& backers = stored->second.backers;
                   stored->second.peer != peer.id &&
                   std::find(backers.begin(), backers.end(), peer.id) == backers.end()) {
            // This peer can serve the header too: it keeps the entry when the charged peer leaves.
            backers.push_back(peer.id);
        }
        if (entry.height > best_header_height) {
            best_header_height = entry.height;
            best_header_hash = entry.hash;
            raised_best = true;
        }
    }
    // From now on, a session that delivers no block withholds what it showed (after a grace).
    // Headers of blocks the chain holds show nothing.
    if (state_it->second.header.first_shown_at == 0 && !unheld.empty()) {
        state_it->second.header.first_shown_at = stored_at;
    }
    // The batch's last header is the peer's own tip as far as we know, unless it showed us a
    // higher one that is still stored.
    if (SyncPeer& sender = state_it->second; batch.back().height >= sender.header.announced_height ||
                                             !header_store.contains(HexOf(sender.header.announced_tip))) {
        sender.header.announced_tip = batch.back().hash;
        sender.header.announced_height = batch.back().height;
    }
    if (raised_best) {
        if (n == kMaxHeadersPerBatch) {
            header_follow_up_peer = peer.id;
        } else {
            header_follow_up_peer.reset();
        }
    }
    if (n == kMaxHeadersPerBatch) {
        full_batch_ends.insert_or_assign(peer.id, batch.back().hash);
    } else {
        full_batch_ends.erase(peer.id);
    }
    block_download.QueueMissingBlocks();
    std::vector<BlockDownload::BlockAsk> asks;
    for (const primitives::Hash256& hash : first_shown) block_download.NoteShownLocked(peer.id, hash, stored_at, &asks);
    lock.unlock();
    if (raised_best && context.peer_manager != nullptr) context.peer_manager->NoteUsefulDelivery(peer.id);

    for (const auto& [loser, score] : eviction_scores) context.ReportMisbehaving(loser, score);
    const BlockAskSender block_asks{context, block_download};
    block_asks.Send(asks);
    (void)block_asks.Offer(peer, session, stored_at);
    bool follow_up = wanted;
    // A full batch is followed up at once, from the active tip, while the best header lies
    // within a batch of the chain: the peer has more, and the window has room for it. Only a
    // batch that was mostly new to the store, though, or one that leaves nothing stored above
    // the tip. One that mostly repeated stored headers answered a request made from a tip the
    // chain has since passed (or repeated another peer's batch); its follow-up would repeat them
    // again, bar the headers of the blocks connected meanwhile, and so would the follow-up of
    // that answer, and so on: a loop of near-duplicate batches from one peer, each moving the
    // best header a few heights past the other peers' batch ends, so that they are asked for the
    // next batch only once the chain has reached the best header, and the blocks between are
    // shown to, and asked of, that one peer alone. Its sender is asked with the others instead,
    // once the chain reaches the best header (it set the best header, or its batch's end is
    // noted above).
    if (n == kMaxHeadersPerBatch) {
        std::lock_guard again(context.sync_mutex);
        const uint64_t tip_height = context.chain.GetHeight();
        if (best_header_height <= tip_height + (kMaxHeadersPerBatch - 1) &&
            (MostlyNew(fresh, n) || best_header_height <= tip_height)) {
            follow_up = true;
            // Asked now: the batch's follow-up does not ask it again.
            full_batch_ends.erase(peer.id);
        }
    }
    // A request held back for an announcement keeps the room that announcements have.
    if (follow_up) SendGetHeaders(peer, session, wanted);
}

std::vector<HeaderSync::PeerAsk> HeaderSync::OwedAsksLocked(int64_t now) {
    std::vector<PeerAsk> asks;
    for (auto& [id, state] : context.peers) {
        if (!state.header.headers_wanted) continue;
        state.header.header_requests.Expire(now);
        if (state.header.header_requests.Full()) continue;
        asks.emplace_back(net::PeerManager::PeerInfo{id, state.inbound, state.address}, state.session);
    }
    return asks;
}

void HeaderSync::ContinueHeaderSync(const net::PeerManager::PeerInfo& fallback,
                                    const std::shared_ptr<net::PeerSession>& fallback_session) {
    std::vector<PeerAsk> asks;
    {
        std::lock_guard lock(context.sync_mutex);
        if (context.chain.GetHeight() < best_header_height) return;
        if (!header_follow_up_peer && full_batch_ends.empty()) return;
        const auto ask = [&](const SyncPeer& state) {
            asks.emplace_back(net::PeerManager::PeerInfo{state.id, state.inbound, state.address}, state.session);
        };
        if (header_follow_up_peer) {
            if (const auto it = context.peers.find(*header_follow_up_peer); it != context.peers.end()) {
                ask(it->second);
            } else if (fallback_session) {
                asks.emplace_back(fallback, fallback_session);
            }
            header_follow_up_peer.reset();
        }
        // Asked above already (no id when nobody was).
        const bool asked_first = !asks.empty();
        const uint64_t first = asked_first ? asks.front().first.id : 0;
        // Every other peer whose latest batch was full and ended on the active chain holds at
        // least that much of the chain and has more to send: asked too, it shows the next batch
        // (mostly as duplicates, which cost it nothing against its cap) and block download asks
        // it for the blocks. This holds whichever batch set the best header, a short one
        // included: a peer's full batch is followed up once the chain has reached its end.
        // A peer that has delivered nothing yet is asked too: left at the batch's end, it would
        // never be asked for a block ahead of its parent, and so never get the chance to deliver.
        for (auto end = full_batch_ends.begin(); end != full_batch_ends.end();) {
            const auto state = context.peers.find(end->first);
            if (state == context.peers.end()) {
                end = full_batch_ends.erase(end);
                continue;
            }
            // A batch on another branch is not followed up from the active chain's tip.
            const std::optional<BlockIndexInfo> reached = context.chain.FindBlockIndexInfo(HexOf(end->second));
            if (!reached || !reached->in_active_chain) {
                ++end;
                continue;
            }
            if (!(asked_first && end->first == first)) ask(state->second);
            end = full_batch_ends.erase(end);
        }
    }
    // Each request is held back by its own peer's bounds and pacing (headers_wanted), and made
    // by a later stall pass then.
    for (const auto& [peer, session] : asks) SendGetHeaders(peer, session);
}

}  // namespace brivane::node
