// What peers cost block download, by address, across their sessions.

#include "node/block_download_address_costs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace brivane::node {

std::string AddressCosts::KeyOf(const std::string& address) {
    std::array<uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        std::array<uint8_t, 4> ipv4{};
        if (::inet_pton(AF_INET, address.c_str(), ipv4.data()) != 1) return address;
        bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ipv4[0], ipv4[1], ipv4[2], ipv4[3]};
    }
    constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
        if (::inet_ntop(AF_INET, bytes.data() + kMappedPrefix.size(), text.data(), text.size()) == nullptr) {
            return address;
        }
        return text.data();
    }
    // The interface half of the address is the end network's own to vary.
    std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
    if (::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) return address;
    return std::string(text.data()) + "/64";
}

void AddressCosts::Leave(const std::string& address, const Cost& left, bool earned, int64_t now) {
    if (!earned || left.None()) return;
    const std::string key = KeyOf(address);
    if (const auto existing = entries.find(key); existing != entries.end()) {
        Entry& entry = existing->second;
        // An expired record counts as none: only what this session left is kept.
        const Cost owed = now - entry.noted_at > kKeepNanos ? Cost{} : entry.cost;
        entry.cost = Cost{std::max(owed.stalls, left.stalls), std::max(owed.announced_stalls, left.announced_stalls),
                          owed.silent || left.silent};
        entry.noted_at = now;
        return;
    }
    if (entries.size() >= kMaxAddresses) {
        std::erase_if(entries, [now](const auto& entry) { return now - entry.second.noted_at > kKeepNanos; });
    }
    if (entries.size() >= kMaxAddresses) {
        // A linear scan, made only when a new address finds the table full of live entries.
        const auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.noted_at < b.second.noted_at;
        });
        entries.erase(oldest);
    }
    entries.emplace(key, Entry{left, now});
}

AddressCosts::Cost AddressCosts::Recall(const std::string& address, int64_t now) const {
    const auto found = entries.find(KeyOf(address));
    if (found == entries.end() || now - found->second.noted_at > kKeepNanos) return {};
    return found->second.cost;
}

}  // namespace brivane::node
