#include "net/endpoint_keys.h"

#include <algorithm>

namespace brivane::net {

void EndpointKeys::Learn(const std::string& endpoint, std::span<const uint8_t> key) {
    if (key.empty()) {
        keys_.erase(endpoint);
        return;
    }
    if (keys_.size() >= kMaxEntries && !keys_.contains(endpoint)) keys_.erase(keys_.begin());
    keys_[endpoint].assign(key.begin(), key.end());
}

std::span<const uint8_t> EndpointKeys::KeyOf(const std::string& endpoint) const {
    const auto found = keys_.find(endpoint);
    return found == keys_.end() ? std::span<const uint8_t>() : std::span<const uint8_t>(found->second);
}

std::vector<std::string> EndpointKeys::EndpointsOf(std::span<const uint8_t> key) const {
    std::vector<std::string> endpoints;
    if (key.empty()) return endpoints;
    for (const auto& [endpoint, known] : keys_) {
        if (std::equal(known.begin(), known.end(), key.begin(), key.end())) endpoints.push_back(endpoint);
    }
    return endpoints;
}

}  // namespace brivane::net
