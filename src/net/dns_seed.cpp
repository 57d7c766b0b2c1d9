/*
 * Keeps a list of seed hosts and turns their resolver answers into a cache of usable addresses.
 * SetSeeds fills the list; Refresh walks it, resolves the seeds that are due and hands each answer
 * to ApplyAnswer, which filters it, updates the record and sets the next due time through
 * RetryDelay. The getters read what those passes left in the records and resolve nothing
 * themselves. Due times are steady clock readings while the time of the last good answer is wall
 * clock, so the two must not be compared.
 */
#include "net/dns_seed.h"

#include <array>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "net/socket.h"

namespace brivane::net {

namespace {

// Used for due times: a change of the system's wall clock can then neither delay nor hasten a
// retry.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kNsPerSecond = 1'000'000'000;

// One piece of a dotted quad: 1 or more ASCII digits (leading zeros allowed) worth 0..255.
std::optional<uint32_t> ParseQuadPiece(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    uint32_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "256" the value runs 2, 25, 256 and the piece is refused; "007" gives 7.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 255) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    return value;
}

std::optional<std::array<uint32_t, 4>> ParseDottedQuad(std::string_view text) {
    std::array<uint32_t, 4> octets{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.', pos);
        const bool last = i == 3;
        // The first three pieces must end in a dot and the fourth must not: "1.2.3" fails at i =
        // 2, "1.2.3.4.5" at i = 3.
        if (last != (dot == std::string_view::npos)) return std::nullopt;  // not exactly 4 pieces
        const std::size_t end = last ? text.size() : dot;
        const std::optional<uint32_t> octet = ParseQuadPiece(text.substr(pos, end - pos));
        if (!octet) return std::nullopt;
        octets[i] = *octet;
        pos = end + 1;
    }
    return octets;
}

}  // namespace

DnsSeedManager::DnsSeedManager(bool allow_private) : allow_private_(allow_private) {}

bool DnsSeedManager::IsPrivateOrReserved(std::string_view address) {
    const std::optional<std::array<uint32_t, 4>> quad = ParseDottedQuad(address);
    if (!quad) return false;
    const uint32_t a = (*quad)[0];
    const uint32_t b = (*quad)[1];
    return a == 0 || a == 10 || a == 127 || a == 255 || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::vector<std::string> DnsSeedManager::UsableAddresses(const std::vector<std::string>& answer,
                                                         bool allow_private) {
    std::vector<std::string> usable;
    std::unordered_set<std::string> seen;
    for (const std::string& address : answer) {
        if (!allow_private && IsPrivateOrReserved(address)) continue;
        if (!seen.insert(address).second) continue;
        usable.push_back(address);
    }
    return usable;
}

std::chrono::seconds DnsSeedManager::RetryDelay(uint64_t failures, bool has_addresses) {
    // A seed that has ever answered keeps the short delay; one that never has backs off.
    if (failures < kFailuresBeforeBackoff || has_addresses) return kRetryDelay;
    return kBackoffDelay;
}

void DnsSeedManager::ApplyAnswer(SeedRecord& record, const std::vector<std::string>& answer,
                                 bool allow_private, int64_t steady_now_ns, int64_t wall_now_ns) {
    std::vector<std::string> usable = UsableAddresses(answer, allow_private);
    if (usable.empty()) {
        // The previous cache and its time stay: an empty answer is no news about the seed.
        ++record.resolve_failures;
    } else {
        record.addresses = std::move(usable);
        record.last_resolve_time = wall_now_ns;
    }
    // Must follow the update above, since both arguments read its result: a fourth failure with
    // nothing ever cached finds the count at 4, so the delay is 7200 s; with a cached address it
    // would be 900 s.
    const std::chrono::seconds delay = RetryDelay(record.resolve_failures, !record.addresses.empty());
    record.next_attempt = steady_now_ns + delay.count() * kNsPerSecond;
}

void DnsSeedManager::SetSeeds(const std::vector<std::string>& hosts) {
    const int64_t now = SteadyNowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    seeds_.clear();
    for (const std::string& host : hosts) {
        if (host.empty()) continue;
        SeedRecord record;
        record.host = host;
        record.next_attempt = now;
        seeds_.push_back(std::move(record));
    }
}

// If a Refresh is running, this waits for it and then overwrites the due times it set.
void DnsSeedManager::MarkAllDue() {
    const int64_t now = SteadyNowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (SeedRecord& record : seeds_) record.next_attempt = now;
}

void DnsSeedManager::Refresh() {
    // Read before the lock: a call that starts soon after another Refresh and waits for it holds a
    // reading below the due times just set, so it skips those seeds. Delays set in this pass count
    // from this moment, however long the resolutions take.
    const int64_t now = SteadyNowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (SeedRecord& record : seeds_) {
        if (record.host.empty()) continue;
        if (record.next_attempt != 0 && now < record.next_attempt) continue;
        ++record.resolve_attempts;
        const std::vector<std::string> answer = ResolveHost(record.host);
        // The wall clock is read anew for each seed, after its resolution has returned.
        ApplyAnswer(record, answer, allow_private_, now, WallNowNs());
    }
}

std::vector<std::string> DnsSeedManager::GetCachedAddresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> all;
    for (const SeedRecord& record : seeds_) all.insert(record.addresses.begin(), record.addresses.end());
    return std::vector<std::string>(all.begin(), all.end());
}

uint64_t DnsSeedManager::GetCachedAddressCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t count = 0;
    for (const SeedRecord& record : seeds_) count += record.addresses.size();
    return count;
}

std::vector<DnsSeedManager::SeedStatus> DnsSeedManager::GetSeedStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SeedStatus> status;
    status.reserve(seeds_.size());
    for (const SeedRecord& record : seeds_) {
        // The division drops the fraction of a second, and 0, meaning never, stays 0.
        status.push_back(SeedStatus{record.host, record.resolve_attempts, record.resolve_failures,
                                    record.last_resolve_time / kNsPerSecond, record.addresses});
    }
    return status;
}

}  // namespace brivane::net
