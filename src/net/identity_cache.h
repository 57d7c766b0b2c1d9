#ifndef BRIVANE_NET_IDENTITY_CACHE_H
#define BRIVANE_NET_IDENTITY_CACHE_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/dilithium_key.h"

// The process-wide caches behind the identity, pin and encrypted-peer files. Internal to the
// net folder: only identity.cpp, pins.cpp and encrypted_peers.cpp touch them.
namespace brivane::net::detail {

// Pins of one pins file: key id to identity public key.
struct PinCacheEntry {
    std::unordered_map<std::string, std::vector<uint8_t>> pins;
    // Set once the file was read without error; until then every use reads it again.
    bool loaded = false;
};

struct EncryptedPeersCacheEntry {
    std::unordered_set<std::string> ids;
    bool loaded = false;
};

// Every map is keyed by the data directory's path text exactly as the caller passed it.
// Entries are created on first use and live until the process exits. `mutex` guards all the
// maps and is an innermost lock: nothing else is locked and no callback runs while it is held.
struct IdentityCaches {
    std::mutex mutex;
    // Keys are immutable once cached and shared by every session of that data directory.
    std::unordered_map<std::string, std::shared_ptr<const crypto::BPqDilithiumKey>> identities;
    std::unordered_map<std::string, PinCacheEntry> peer_pins;
    std::unordered_map<std::string, PinCacheEntry> seed_pins;
    std::unordered_map<std::string, EncryptedPeersCacheEntry> encrypted_peers;
    // The reason last reported on standard error for an identity file that could not be used,
    // so a damaged file is reported once rather than on every link that fails on it.
    std::unordered_map<std::string, std::string> identity_warnings;
};

IdentityCaches& GetIdentityCaches();

}  // namespace brivane::net::detail

#endif  // BRIVANE_NET_IDENTITY_CACHE_H
