/*
 * Remembers for each endpoint the key and address last learned for it. Learn stores or erases such
 * a proof, and both lookups go through Same, which wants key and address to agree.
 */
#include "net/endpoint_keys.h"

#include <algorithm>

#include "net/address_text.h"

namespace brivane::net {

void EndpointKeys::Learn(const std::string& endpoint, std::span<const uint8_t> key, const std::string& address) {
    if (key.empty()) {
        proofs_.erase(endpoint);
        return;
    }
    // Room is made only for a new endpoint; relearning a known one overwrites its proof without an
    // eviction.
    if (proofs_.size() >= kMaxEntries && !proofs_.contains(endpoint)) proofs_.erase(proofs_.begin());
    Proof& proof = proofs_[endpoint];
    proof.key.assign(key.begin(), key.end());
    proof.address = UnmapIpv4(address);
}

bool EndpointKeys::Same(const Proof& proof, std::span<const uint8_t> key, const std::string& address) {
    // Learn stored the address after UnmapIpv4, so the given one needs the same treatment before
    // they are compared.
    return !key.empty() && proof.address == UnmapIpv4(address) && std::equal(proof.key.begin(), proof.key.end(), key.begin(), key.end());
}

bool EndpointKeys::Matches(const std::string& endpoint, std::span<const uint8_t> key, const std::string& address) const {
    const auto found = proofs_.find(endpoint);
    return found != proofs_.end() && Same(found->second, key, address);
}

std::vector<std::string> EndpointKeys::EndpointsOf(std::span<const uint8_t> key, const std::string& address) const {
    std::vector<std::string> endpoints;
    for (const auto& [endpoint, proof] : proofs_) {
        if (Same(proof, key, address)) endpoints.push_back(endpoint);
    }
    return endpoints;
}

}  // namespace brivane::net
