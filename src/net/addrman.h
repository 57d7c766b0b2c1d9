#ifndef BRIVANE_NET_ADDRMAN_H
#define BRIVANE_NET_ADDRMAN_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivane::net {

// The node's address book: known peer endpoints with their connection history, bounded to
// kMaxEntries and cached across restarts in "peers.json". Also keeps four counters of seed
// activity for the RPC reports (not persisted).
//
// Thread-safe. Its mutex is an innermost lock: nothing else is locked and nothing is called
// out while it is held, so callers may hold their own locks when they call in.
class AddrManager {
public:
    struct Entry {
        std::string host;           // numeric IPv4/IPv6 text or a host name; never empty
        uint16_t port{0};           // never 0 inside the table
        uint64_t last_success{0};   // Unix seconds; 0 = never
        uint64_t last_attempt{0};   // Unix seconds; 0 = never
        uint32_t attempts{0};       // failures since the last success
        bool permanent{false};      // never chosen for eviction
    };

    struct SeedStats {
        uint64_t dns_lookups{0};
        uint64_t dns_addresses{0};
        uint64_t dns_failures{0};
        uint64_t static_seeds{0};
    };

    // Per-group entry counts, keyed by GetGroupKey of each entry's host.
    using GroupCounts = std::unordered_map<std::string, uint64_t>;

    static constexpr std::size_t kMaxEntries = 2048;
    // A group with more entries than this may lose any non-permanent member to a newcomer of
    // the same group, even one that has connected.
    static constexpr uint64_t kMaxGroupEntries = 64;
    // An endpoint with more failures than this since its last success is never offered.
    static constexpr uint32_t kMaxFailures = 16;
    // A failed endpoint is held back for this long after its last attempt.
    static constexpr uint64_t kRetryDelaySeconds = 30;

    // Adds an endpoint, or marks a known one permanent (a known entry keeps its history and
    // position; permanent is never cleared). Empty host or port 0 is ignored. A full table
    // evicts one entry first; when every entry is permanent the newcomer is dropped.
    void Add(const std::string& host, uint16_t port, bool permanent);

    // A copy of a random entry eligible for an outbound attempt, or nothing. Changes nothing.
    std::optional<Entry> Select() const;

    // Records the outcome of an attempt on an endpoint in the table; unknown ones are ignored.
    void MarkAttempt(const std::string& host, uint16_t port, bool success);

    void RecordDnsSeedLookup(uint64_t addresses, uint64_t failures);
    void RecordStaticSeeds(uint64_t count);
    SeedStats GetSeedStats() const;
    uint64_t GetEntryCount() const;

    // Replaces "peers.json" atomically (util::AtomicWriteFile): readers and a crash see the old
    // or the new file whole, and a symbolic link at the path is replaced, never written
    // through. False with a reason when the file cannot be created ("failed to open peers file
    // for write: <path>") or the write or the replacement fails ("failed to write peers file:
    // <path>: <reason>", for example a directory in its place); the old file then stays.
    bool Save(const std::filesystem::path& path, std::string* error) const;

    // Replaces the table from "peers.json". A missing file is success with the table unchanged;
    // anything at the path that cannot be read as a regular file (a directory, a socket, a
    // link loop, a read error) gives "failed to open peers file for read: <path>", and a parse
    // error or a value that is not an array fails as well; each leaves the table unchanged and
    // nothing is thrown. Malformed elements are skipped; at most kMaxEntries are read. The
    // seed counters are kept.
    bool Load(const std::filesystem::path& path, std::string* error);

    // "host:port" with the port in decimal; IPv6 hosts are not bracketed.
    static std::string MakeKey(std::string_view host, uint16_t port);

    // "a.b.c.0/24" for a dotted IPv4 address, otherwise the host text itself.
    static std::string GetGroupKey(std::string_view host);

    // The eviction test for one entry, given its group, the newcomer's group and the counts
    // of every group in the table.
    static bool IsEvictable(const Entry& entry, const std::string& entry_group,
                            const std::string& new_group, const GroupCounts& counts);

private:
    // Frees one position of a full table for a newcomer of `new_group`; false when every entry
    // is permanent.
    bool EvictOneLocked(const std::string& new_group);
    void AppendLocked(Entry entry, std::string key);

    mutable std::mutex mutex_;
    // Invariant: index_ maps the key of every entry to its position in entries_, keys are
    // unique, no entry has an empty host or port 0, and entries_.size() <= kMaxEntries.
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    uint64_t dns_lookups_{0};
    uint64_t dns_addresses_{0};
    uint64_t dns_failures_{0};
    uint64_t static_seeds_{0};
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_ADDRMAN_H
