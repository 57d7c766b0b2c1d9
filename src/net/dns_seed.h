#ifndef BRIVANE_NET_DNS_SEED_H
#define BRIVANE_NET_DNS_SEED_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::net {

// The network's DNS seed host names, each resolved at most once per back-off period, with the
// usable addresses of its last successful answer cached as a fallback for the main loop.
//
// Thread-safe. Every operation holds the mutex for its whole duration, Refresh across the
// blocking resolutions too, so two refreshes never resolve the same seed at once. The mutex is
// an innermost lock: nothing else is locked and nothing is called out under it except the
// system resolver.
class DnsSeedManager {
public:
    struct SeedRecord {
        std::string host;
        uint64_t resolve_attempts{0};
        uint64_t resolve_failures{0};  // never reset
        // Wall clock, ns since the Unix epoch, of the last answer with usable addresses; 0 = never.
        int64_t last_resolve_time{0};
        // Steady clock, ns; the seed is due at or after this time; 0 = due.
        int64_t next_attempt{0};
        // Usable addresses of the last answer that had any, without duplicates, in answer order.
        std::vector<std::string> addresses;
    };

    struct SeedStatus {
        std::string host;
        uint64_t resolve_attempts{0};
        uint64_t resolve_failures{0};
        int64_t last_resolve_time{0};  // whole Unix seconds; 0 = never
        std::vector<std::string> addresses;
    };

    // Retry delay for a seed with fewer than kFailuresBeforeBackoff failures, or with a cache.
    static constexpr std::chrono::seconds kRetryDelay{900};
    // Retry delay for a seed that has failed that often and never yielded an address.
    static constexpr std::chrono::seconds kBackoffDelay{7200};
    static constexpr uint64_t kFailuresBeforeBackoff = 4;

    // `allow_private` keeps private and reserved IPv4 answers; fixed for the object's life.
    explicit DnsSeedManager(bool allow_private);
    DnsSeedManager(const DnsSeedManager&) = delete;
    DnsSeedManager& operator=(const DnsSeedManager&) = delete;

    // Replaces every record (caches and counters included): one due record per non-empty host,
    // in order; a repeated host makes a second record.
    void SetSeeds(const std::vector<std::string>& hosts);
    // Makes every seed due, whatever its back-off.
    void MarkAllDue();
    // Resolves every due seed on the calling thread and updates its record.
    void Refresh();

    // Every cached address once, in ascending byte order of the text.
    std::vector<std::string> GetCachedAddresses() const;
    // Sum of the cache lengths (an address cached by two seeds counts twice).
    uint64_t GetCachedAddressCount() const;
    std::vector<SeedStatus> GetSeedStatus() const;

    // Whether `address` is a dotted quad (four pieces of 1..n ASCII digits, each 0..255) in
    // 0/8, 10/8, 127/8, 255/8, 169.254/16, 172.16/12 or 192.168/16. Other text, IPv6 included,
    // is never dropped.
    static bool IsPrivateOrReserved(std::string_view address);
    // The usable part of a resolver answer, in answer order: private and reserved addresses
    // dropped unless allowed, then duplicates dropped.
    static std::vector<std::string> UsableAddresses(const std::vector<std::string>& answer,
                                                    bool allow_private);
    // Delay before the next resolution of a seed after one has been recorded.
    static std::chrono::seconds RetryDelay(uint64_t failures, bool has_addresses);
    // Records the answer of one resolution (the attempt itself is already counted): the cache and
    // resolution time on success, a failure otherwise, then the next due time. `steady_now_ns` and
    // `wall_now_ns` are the two clocks' readings in ns.
    static void ApplyAnswer(SeedRecord& record, const std::vector<std::string>& answer,
                            bool allow_private, int64_t steady_now_ns, int64_t wall_now_ns);

private:
    const bool allow_private_;
    mutable std::mutex mutex_;
    std::vector<SeedRecord> seeds_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_DNS_SEED_H
