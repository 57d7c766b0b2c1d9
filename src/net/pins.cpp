/*
 * Checks the public keys that peers and seeds present against text files of pins, and records
 * first-seen peer keys. Both checks take the shared cache mutex, fetch the entry for their data
 * directory, load its file on first use and then compare in memory. Only the peer check changes
 * pins: it adds the key to the cached map and rewrites the whole file from that map. A file that
 * fails to load therefore ends the check before anything can be written over it.
 */
#include "net/pins.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include "crypto/pq_sizes.h"
#include "net/identity_cache.h"
#include "net/pins_file.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace brivane::net {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPinsHeader = "# brivane p2p identity pins (TOFU)";

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// The four-iterator std::equal also compares lengths, so keys of different sizes are unequal and
// neither range is read past its end.
bool SameKey(const std::vector<uint8_t>& pinned, std::span<const uint8_t> key) {
    return std::equal(pinned.begin(), pinned.end(), key.begin(), key.end());
}

// Replaces the pins file with the header and one line per pin, sorted by key id in ascending
// byte order (std::string compares its characters as unsigned bytes), keys in lower-case hex.
bool SavePinsFile(const fs::path& path, const PinMap& pins, std::string* error) {
    // The map has no defined order, so the pins are copied out and sorted; equal sets of pins give
    // identical files.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve(pins.size());
    for (const auto& [key_id, key] : pins) lines.emplace_back(key_id, util::HexEncode(key));
    std::sort(lines.begin(), lines.end());
    return util::AtomicWriteFile(
        path,
        [&lines](std::ofstream& out) {
            out << kPinsHeader << '\n';
            for (const auto& [key_id, hex] : lines) out << key_id << ' ' << hex << '\n';
            return !out.fail();
        },
        error);
}

// Loads the cache entry from `path` unless it is loaded already. A failed load leaves it not
// loaded, so the next check reads the file again.
bool EnsureLoaded(detail::PinCacheEntry& entry, const fs::path& path, std::string* error) {
    // Once loaded, the entry is not compared with the file again: later edits on disk go unseen by
    // this process, and the next save replaces them.
    if (entry.loaded) return true;
    if (!LoadPinsFile(path, &entry.pins, error)) return false;
    entry.loaded = true;
    return true;
}

}  // namespace

fs::path GetPeerPinsPath(const fs::path& data_dir) { return data_dir / kPeerPinsFileName; }

bool LoadPinsFile(const fs::path& path, PinMap* pins, std::string* error) {
    if (pins == nullptr) {
        SetError(error, "invalid pins output");
        return false;
    }
    // Clearing first also drops the pins a failed earlier load left behind, so a retry never mixes
    // two readings.
    pins->clear();
    std::vector<std::string> lines;
    std::string reason;
    if (!detail::ReadPinTextLines(path, &lines, &reason)) {
        SetError(error, "pins file unreadable: " + reason);
        return false;
    }
    for (std::size_t index = 0; index < lines.size(); ++index) {
        // Counted from 1 with skipped lines included, so the number matches what a text editor
        // shows.
        const std::string line_number = std::to_string(index + 1);
        const std::string_view line = lines[index];
        if (detail::IsSkippedPinLine(line)) continue;

        std::size_t id_start = 0;
        while (detail::IsPinWhitespace(line[id_start])) ++id_start;  // a non-whitespace character follows
        const std::size_t id_end = line.find_first_of(" \t", id_start);
        // For "ab  01" the id ends at 2 and the value starts at 4. Both "ab" and "ab  " give npos,
        // which means there is no key.
        const std::size_t value_start = id_end == std::string_view::npos ? id_end : line.find_first_not_of(" \t", id_end);
        if (value_start == std::string_view::npos) {
            SetError(error, "pins parse error at line " + line_number);
            return false;
        }
        // Trailing whitespace, a carriage return included, is not part of the key; a value
        // of nothing but a carriage return therefore decodes to no key at all.
        const std::string_view value = detail::TrimPinWhitespace(line.substr(value_start));
        // Decoded into a local first, so a bad line never replaces a pin read earlier for the same
        // id.
        std::vector<uint8_t> key;
        if (!util::HexDecode(value, &key) || key.size() != crypto::kDilithiumPublicKeyBytes) {
            SetError(error, "pins invalid public key at line " + line_number);
            return false;
        }
        (*pins)[std::string(line.substr(id_start, id_end - id_start))] = std::move(key);
    }
    return true;
}

bool CheckSeedPin(const fs::path& data_dir, const std::string& key_id, const std::string& seed_host,
                  std::span<const uint8_t> public_key, bool* found, std::string* error) {
    if (found != nullptr) *found = false;
    // Comes before the size check, so without a data directory a key of any length passes;
    // CheckPeerPin tests the id and size first.
    if (data_dir.empty()) return true;
    if (public_key.size() != crypto::kDilithiumPublicKeyBytes) {
        SetError(error, "peer public key size mismatch");
        return false;
    }

    detail::IdentityCaches& caches = detail::GetIdentityCaches();
    std::lock_guard lock(caches.mutex);
    detail::PinCacheEntry& entry = caches.seed_pins[data_dir.string()];
    std::string load_error;
    if (!EnsureLoaded(entry, data_dir / kSeedPinsFileName, &load_error)) {
        SetError(error, "seed pins load failed: " + load_error);
        return false;
    }

    // end() stands for "no pin". The host name is tried only if the id is empty or has no pin, so
    // a differing pin under the id is a mismatch even when the host's pin would match.
    auto pin = entry.pins.end();
    if (!key_id.empty()) pin = entry.pins.find(key_id);
    if (pin == entry.pins.end() && !seed_host.empty()) pin = entry.pins.find(seed_host);
    // An unpinned seed is accepted; *found, still false, is how the caller tells this from a
    // match.
    if (pin == entry.pins.end()) return true;
    if (found != nullptr) *found = true;
    if (SameKey(pin->second, public_key)) return true;
    SetError(error, "seed identity key mismatch");
    return false;
}

bool CheckPeerPin(const fs::path& data_dir, const std::string& key_id, std::span<const uint8_t> public_key,
                  bool allow_new, bool* pinned, std::string* error) {
    if (pinned != nullptr) *pinned = false;
    if (key_id.empty()) {
        SetError(error, "empty peer key id");
        return false;
    }
    if (public_key.size() != crypto::kDilithiumPublicKeyBytes) {
        SetError(error, "peer public key size mismatch");
        return false;
    }
    if (data_dir.empty()) return true;

    detail::IdentityCaches& caches = detail::GetIdentityCaches();
    std::lock_guard lock(caches.mutex);
    detail::PinCacheEntry& entry = caches.peer_pins[data_dir.string()];
    const fs::path path = GetPeerPinsPath(data_dir);
    if (!EnsureLoaded(entry, path, error)) return false;

    const auto pin = entry.pins.find(key_id);
    // A match leaves *pinned false, since nothing new was stored.
    if (pin != entry.pins.end()) {
        if (SameKey(pin->second, public_key)) return true;
        SetError(error, "peer identity key mismatch");
        return false;
    }
    if (!allow_new) {
        SetError(error, "peer key not pinned");
        return false;
    }

    // Inserted before saving because SavePinsFile writes the map it is given. The lookup found no
    // such id, so the erase after a failed write removes just this pin.
    entry.pins.emplace(key_id, std::vector<uint8_t>(public_key.begin(), public_key.end()));
    std::string write_error;
    if (!SavePinsFile(path, entry.pins, &write_error)) {
        entry.pins.erase(key_id);
        SetError(error, "pins write failed: " + write_error);
        return false;
    }
    if (pinned != nullptr) *pinned = true;
    return true;
}

}  // namespace brivane::net
