/*
 * Keeps a set of peer key ids per data directory, in a cache obtained from GetIdentityCaches and
 * backed by a text file. CheckEncryptedPeer is the entry point: under the cache lock it loads the
 * file on first use, then either looks the id up or adds it and rewrites the file. A new id stays
 * in the set only if that write succeeded, so the cache does not run ahead of the file.
 */
#include "net/encrypted_peers.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/identity_cache.h"
#include "net/pins_file.h"
#include "util/atomic_file.h"

namespace brivane::net {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEncryptedPeersHeader = "# brivane peers that previously negotiated encrypted transport";

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Replaces the file with the header and the ids sorted in ascending byte order.
bool SaveEncryptedPeersFile(const fs::path& path, const std::unordered_set<std::string>& ids, std::string* error) {
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return util::AtomicWriteFile(
        path,
        [&sorted](std::ofstream& out) {
            out << kEncryptedPeersHeader << '\n';
            for (const std::string& id : sorted) out << id << '\n';
            return !out.fail();
        },
        error);
}

// Fills the entry from the file unless it is loaded already; a failure leaves it not loaded.
bool EnsureLoaded(detail::EncryptedPeersCacheEntry& entry, const fs::path& path, std::string* error) {
    if (entry.loaded) return true;
    // A load that failed partway may have left ids here, and the next attempt must start from
    // nothing.
    entry.ids.clear();
    std::vector<std::string> lines;
    std::string reason;
    if (!detail::ReadPinTextLines(path, &lines, &reason)) {
        SetError(error, "encrypted peer pin file unreadable: " + reason);
        return false;
    }
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (detail::IsSkippedPinLine(lines[index])) continue;
        const std::string_view id = detail::TrimPinWhitespace(lines[index]);
        if (id.size() > kMaxEncryptedPeerIdSize) {
            SetError(error, "encrypted peer pin parse error at line " + std::to_string(index + 1));
            return false;
        }
        entry.ids.emplace(id);
    }
    // Set only after the last line has passed, so a parse error is met again on the next call
    // instead of leaving half a set in use.
    entry.loaded = true;
    return true;
}

}  // namespace

fs::path GetEncryptedPeersPath(const fs::path& data_dir) { return data_dir / kEncryptedPeersFileName; }

bool CheckEncryptedPeer(const fs::path& data_dir, const std::string& key_id, int mode, std::string* error) {
    if (key_id.empty()) {
        SetError(error, "empty peer key id");
        return false;
    }
    if (data_dir.empty()) return true;

    detail::IdentityCaches& caches = detail::GetIdentityCaches();
    std::lock_guard lock(caches.mutex);
    detail::EncryptedPeersCacheEntry& entry = caches.encrypted_peers[data_dir.string()];
    const fs::path path = GetEncryptedPeersPath(data_dir);
    // Neither mode goes on without a loaded set: a check cannot pass on an unreadable file, and a
    // record cannot overwrite it.
    if (!EnsureLoaded(entry, path, error)) return false;

    if (mode == kEncryptedPeerCheck) {
        if (entry.ids.count(key_id) == 0) return true;
        SetError(error, "peer previously negotiated encrypted transport");
        return false;
    }
    if (!entry.ids.insert(key_id).second) return true;  // already recorded: nothing to write
    std::string write_error;
    if (!SaveEncryptedPeersFile(path, entry.ids, &write_error)) {
        // Without this, the next record call would find the id present and report success though
        // it was never written.
        entry.ids.erase(key_id);
        SetError(error, "encrypted peer pin write failed: " + write_error);
        return false;
    }
    return true;
}

}  // namespace brivane::net
