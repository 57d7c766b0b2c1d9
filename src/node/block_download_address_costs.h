#ifndef BRIVANE_NODE_BLOCK_DOWNLOAD_ADDRESS_COSTS_H
#define BRIVANE_NODE_BLOCK_DOWNLOAD_ADDRESS_COSTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace brivane::node {

// What block download has seen peers cost the node, by address, so that a peer that closes its
// session and comes back from the same address resumes where it left off instead of afresh.
//
// Several sessions may share an address (peers behind one gateway, or one peer dialling again
// while its old session lingers). The rule, so that neither side can be played against the other:
//
// - A session resumes with what its address owes when it connects, and adds its own stalls to it.
//   Only its own delivered blocks clear its unanswered count; what it cleared was its standing,
//   not the record of the address.
// - When a session ends, what it leaves is merged into the record field by field, keeping the
//   larger value: a session that ended clean, before or after another one from the same address
//   that withheld, erases nothing. Only a session that stalled itself (or left with a request
//   for a block it announced long unanswered) renews the record; the others leave it as it is,
//   so it runs out kKeepNanos after the last session that earned it.
// - Hence a returning withholder, whatever other sessions share its address, picks up the count
//   it left and is cut at its next unanswered request once the count reaches the limit; an
//   honest session from that address is judged on its own stalls as soon as it has delivered a
//   block (before that, it stands for its address like any newcomer from there).
//
// What counts as one address is what one party can hardly avoid returning from (KeyOf): an IPv4
// address is one whatever form it comes in (plain, or mapped into IPv6 by a dual-stack
// listener), and an IPv6 address stands for its /64, the block one end network is given, so that
// stepping to the next address of it comes back to the same record.
//
// Bounded by kMaxAddresses; an entry not renewed for kKeepNanos is forgotten. Not thread-safe:
// the block sync manager holds its sync mutex around every call.
class AddressCosts {
public:
    struct Cost {
        // Requests that timed out (weighs in the order peers are asked).
        uint64_t stalls = 0;
        // Requests for blocks it announced that timed out since it last delivered a block.
        uint64_t announced_stalls = 0;
        // It stalled and delivered nothing since.
        bool silent = false;

        [[nodiscard]] bool None() const { return stalls == 0 && announced_stalls == 0 && !silent; }
    };

    static constexpr std::size_t kMaxAddresses = 4096;
    static constexpr int64_t kKeepNanos = 3600LL * 1'000'000'000LL;

    // A session from `address` ended at `now` leaving `left`; `earned`: it stalled itself, so the
    // record is renewed. Merged as the class comment says; a session that earned nothing, or
    // left nothing, changes nothing. When the table is full, expired entries go, then the least
    // recently renewed one.
    void Leave(const std::string& address, const Cost& left, bool earned, int64_t now);
    // What `address` owes; none when nothing was left or the entry expired.
    [[nodiscard]] Cost Recall(const std::string& address, int64_t now) const;
    [[nodiscard]] std::size_t Size() const { return entries.size(); }

    // The record an address counts under: an IPv4 address (plain or IPv4-mapped IPv6, in any
    // text form) as its dotted quad, an IPv6 address as its /64 ("2001:db8:1:2::/64"), anything
    // else (a host name) as given.
    [[nodiscard]] static std::string KeyOf(const std::string& address);

private:
    struct Entry {
        Cost cost;
        int64_t noted_at = 0;
    };
    std::unordered_map<std::string, Entry> entries;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_DOWNLOAD_ADDRESS_COSTS_H
