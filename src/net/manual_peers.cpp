/*
 * Tracks when each named peer is to be dialled next. Add arms a target, Due lists those whose time
 * has come, and the caller reports back through NoteDialled and NoteLost, which can move the next
 * dial. Due itself changes nothing, so a due target stays listed until its time is moved or
 * Release drops it. The public methods take the mutex, and the helpers ending in Locked rely on it
 * being held.
 */
#include "net/manual_peers.h"

#include <algorithm>

#include "net/peer_session.h"

namespace brivane::net {

ManualPeers::ManualPeers(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds longest_delay)
    : first_delay_(std::min(first_delay.count(), longest_delay.count())), longest_delay_(longest_delay.count()) {}

// Finds released targets too. The pointer is valid only under the lock and until entries_ grows.
ManualPeers::Entry* ManualPeers::FindLocked(const std::string& endpoint) {
    const auto known = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.target.endpoint == endpoint; });
    return known == entries_.end() ? nullptr : &*known;
}

void ManualPeers::Add(const std::string& host, uint16_t port, int64_t now) {
    std::string endpoint = FormatEndpoint(host, port);
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(endpoint);
    if (entry == nullptr) {
        entries_.push_back(Entry{Target{host, port, std::move(endpoint)}});
        entry = &entries_.back();
    }
    entry->kept = true;
    entry->next_dial = now + first_delay_;
    entry->delay = first_delay_;
    entry->short_sessions = 0;
}

bool ManualPeers::Release(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(endpoint);
    if (entry == nullptr) return false;
    // The entry stays in the list, so a later Add revives it in its old position instead of
    // appending a duplicate.
    entry->kept = false;
    return true;
}

std::optional<std::string> ManualPeers::NoteLost(const std::string& endpoint, int64_t now, EndedSession session) {
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(endpoint);
    if (entry == nullptr) return std::nullopt;
    const int64_t lasting = std::chrono::duration_cast<std::chrono::nanoseconds>(kLastingSession).count();
    if (session.delivered || now - session.started_at >= lasting) {
        entry->next_dial = now + first_delay_;
        entry->delay = first_delay_;
        entry->short_sessions = 0;
        return std::nullopt;
    }
    // Backing off first lets the message below give the new delay. The counter test matches
    // exactly 2, so the third and later short sessions in a run stay silent.
    BackOffLocked(*entry, now);
    if (++entry->short_sessions != 2) return std::nullopt;
    return "[net] manual peer " + endpoint + " keeps ending its sessions at once; dialling it again after " +
           std::to_string(entry->delay / 1'000'000'000) + " s, longer after each short session\n";
}

void ManualPeers::NoteDialled(const std::string& endpoint, bool connected, int64_t now) {
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(endpoint);
    // A successful dial leaves next_dial as it was, so Due can still list a target that is
    // connected.
    if (entry == nullptr || connected) return;
    BackOffLocked(*entry, now);
}

// Comparing with half the cap keeps the doubling from overflowing: with a first delay of 5 s and a
// cap of 60 s, the waits run 10, 20, 40, then 60, since 40 exceeds 30.
void ManualPeers::BackOffLocked(Entry& entry, int64_t now) const {
    // Doubling from the first delay: the second failure waits twice as long as the first.
    entry.delay = entry.delay > longest_delay_ / 2 ? longest_delay_ : 2 * entry.delay;
    entry.next_dial = now + entry.delay;
}

std::vector<ManualPeers::Target> ManualPeers::Due(int64_t now) const {
    std::lock_guard lock(mutex_);
    std::vector<Target> due;
    for (const Entry& entry : entries_) {
        if (entry.kept && now >= entry.next_dial) due.push_back(entry.target);
    }
    return due;
}

bool ManualPeers::Contains(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.kept && entry.target.endpoint == endpoint; });
}

std::vector<std::string> ManualPeers::Endpoints() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> endpoints;
    for (const Entry& entry : entries_) {
        if (entry.kept) endpoints.push_back(entry.target.endpoint);
    }
    return endpoints;
}

}  // namespace brivane::net
