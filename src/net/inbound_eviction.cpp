/*
 * Chooses the connection to drop by elimination. One working list passes through a chain of
 * protections, each removing the candidates it shields, so a later ground spends its places only
 * on those still unprotected. The survivors are then grouped, and the newest member of the largest
 * group is the result. Nothing is kept between calls: the outcome depends only on the arguments.
 */
#include "net/inbound_eviction.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "crypto/sha256.h"

namespace brivane::net {

namespace {

using Candidates = std::vector<EvictionCandidate>;

// Newer first: later registration, then the higher id.
bool Newer(const EvictionCandidate& a, const EvictionCandidate& b) {
    // Distinct ids make this a strict total order; swapping the arguments ranks the
    // longest-connected first.
    return a.connected_at != b.connected_at ? a.connected_at > b.connected_at : a.id > b.id;
}

// Removes up to `count` candidates that `better` ranks first among those `eligible` allows.
void ProtectBest(Candidates& candidates, std::size_t count,
                 const std::function<bool(const EvictionCandidate&)>& eligible,
                 const std::function<bool(const EvictionCandidate&, const EvictionCandidate&)>& better) {
    Candidates ranked;
    Candidates rest;
    for (EvictionCandidate& candidate : candidates) {
        (eligible(candidate) ? ranked : rest).push_back(std::move(candidate));
    }
    std::stable_sort(ranked.begin(), ranked.end(), better);
    // Candidates ranked beyond `count` return to the pool: with 6 eligible and a count of 4, the
    // fifth and sixth stay evictable. The list comes back reordered, ineligible candidates first.
    for (std::size_t i = std::min(count, ranked.size()); i < ranked.size(); ++i) rest.push_back(std::move(ranked[i]));
    candidates = std::move(rest);
}

// The secret rank of a group: a hash keyed by the node's salt, so nobody outside can choose
// groups that rank first.
std::array<uint8_t, 32> GroupRank(const std::string& group, uint64_t salt) {
    std::vector<uint8_t> input(sizeof salt + group.size());
    std::memcpy(input.data(), &salt, sizeof salt);
    std::memcpy(input.data() + sizeof salt, group.data(), group.size());
    const primitives::Hash256 digest = crypto::Sha256(input);
    std::array<uint8_t, 32> rank{};
    std::copy(digest.data(), digest.data() + rank.size(), rank.begin());
    return rank;
}

// One candidate (the longest-connected) from each of the first `count` groups in salted order.
void ProtectByGroup(Candidates& candidates, std::size_t count, uint64_t salt) {
    std::set<std::string> groups;
    for (const EvictionCandidate& candidate : candidates) groups.insert(candidate.group);
    // The map sorts by digest, so iterating it walks the groups in salted order; the set above
    // makes a group count once however many members it has.
    std::map<std::array<uint8_t, 32>, std::string> order;
    for (const std::string& group : groups) order.emplace(GroupRank(group, salt), group);
    std::set<std::string> chosen;
    for (const auto& [rank, group] : order) {
        if (chosen.size() >= count) break;
        chosen.insert(group);
    }
    for (const std::string& group : chosen) {
        const auto oldest = std::min_element(candidates.begin(), candidates.end(),
                                             [&](const EvictionCandidate& a, const EvictionCandidate& b) {
                                                 // Members of the wanted group sort before everyone
                                                 // else, and older before newer, so the minimum is
                                                 // that group's longest-connected member. One is
                                                 // always found, since the names came from this list
                                                 // and each group loses a single member.
                                                 if ((a.group == group) != (b.group == group)) return a.group == group;
                                                 return Newer(b, a);
                                             });
        candidates.erase(oldest);
    }
}

// The newest member of the group with the most members; equal counts go to the group whose
// newest member is the newest.
uint64_t NewestOfLargestGroup(const Candidates& candidates) {
    struct Group {
        std::size_t size = 0;
        const EvictionCandidate* newest = nullptr;
    };
    std::map<std::string, Group> groups;
    for (const EvictionCandidate& candidate : candidates) {
        Group& group = groups[candidate.group];
        ++group.size;
        // These pointers refer into `candidates`, which must stay unmodified until the id is read
        // at the end.
        if (group.newest == nullptr || Newer(candidate, *group.newest)) group.newest = &candidate;
    }
    const Group* victim = nullptr;
    for (const auto& [key, group] : groups) {
        if (victim == nullptr || group.size > victim->size ||
            (group.size == victim->size && Newer(*group.newest, *victim->newest))) {
            victim = &group;
        }
    }
    return victim == nullptr ? 0 : victim->newest->id;
}

}  // namespace

uint64_t SelectEvictionVictim(Candidates candidates, uint64_t group_salt, const EvictionProtection& protection) {
    const Candidates everyone = candidates;
    const auto always = [](const EvictionCandidate&) { return true; };

    ProtectByGroup(candidates, protection.by_group, group_salt);
    // An unmeasured ping is negative and would rank as the lowest, so it is filtered out; the zero
    // checks below likewise stop peers that never delivered from filling spare places.
    ProtectBest(
        candidates, protection.by_ping, [](const EvictionCandidate& c) { return c.min_ping >= 0; },
        [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.min_ping < b.min_ping; });
    ProtectBest(
        candidates, protection.by_tx, [](const EvictionCandidate& c) { return c.last_tx != 0; },
        [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.last_tx > b.last_tx; });
    ProtectBest(
        candidates, protection.by_block, [](const EvictionCandidate& c) { return c.last_block != 0; },
        [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.last_block > b.last_block; });
    // The share is taken of what the four grounds left and rounds down: at 50 percent, 5 left
    // protects 2, and a single one left stays evictable.
    ProtectBest(candidates, candidates.size() * protection.longest_connected_percent / 100, always,
                [](const EvictionCandidate& a, const EvictionCandidate& b) { return Newer(b, a); });

    return NewestOfLargestGroup(candidates.empty() ? everyone : candidates);
}

}  // namespace brivane::net
