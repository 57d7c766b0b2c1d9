#include "storage/pubkeys_snapshot.h"

#include <algorithm>
#include <vector>

#include "crypto/sha3.h"
#include "primitives/serialize.h"
#include "storage/snapshot_io.h"
#include "util/atomic_file.h"

namespace brivane::storage {
namespace {

constexpr uint64_t kEntrySize = 64;

}  // namespace

bool SaveRevealedPubkeysSnapshot(const consensus::RevealedPubkeySet& set, const std::string& path) {
    std::vector<primitives::Hash256> keys(set.begin(), set.end());
    std::sort(keys.begin(), keys.end());
    const auto writer = [&keys](std::ofstream& out) {
        std::vector<uint8_t> buffer;
        primitives::WriteU32(buffer, kPubkeysSnapshotMagic);
        WriteU16(buffer, kPubkeysSnapshotVersion);
        AppendNetworkIdentity(buffer);
        primitives::WriteU64(buffer, keys.size());
        if (!WriteBytes(out, buffer)) return false;
        for (const primitives::Hash256& key : keys) {
            const primitives::Hash256 digest = crypto::Sha3_256(key.bytes);
            if (!WriteBytes(out, key.bytes) || !WriteBytes(out, digest.bytes)) return false;
        }
        return true;
    };
    return util::AtomicWriteFile(path, writer, nullptr);
}

bool LoadRevealedPubkeysSnapshot(consensus::RevealedPubkeySet* set, const std::string& path) {
    if (set == nullptr) return false;
    SnapshotFileReader reader(path);
    uint32_t magic = 0;
    uint16_t version = 0;
    if (!reader.is_open() || !reader.ReadU32(&magic) || magic != kPubkeysSnapshotMagic) return false;
    if (!reader.ReadU16(&version) || version != kPubkeysSnapshotVersion) return false;
    if (!ReadNetworkIdentity(reader)) return false;
    uint64_t count = 0;
    if (!reader.ReadU64(&count)) return false;

    set->Clear();
    // Entries have a fixed size, so a count the file cannot hold is refused before pre-sizing.
    if (count > reader.Remaining() / kEntrySize) return false;
    set->reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        primitives::Hash256 key;
        primitives::Hash256 digest;
        if (!reader.ReadHash(&key) || !reader.ReadHash(&digest)) return false;
        if (crypto::Sha3_256(key.bytes) != digest) return false;
        if (!set->Insert(key)) return false;
    }
    // Keys after the counted ones mean a damaged count; without them a key could be revealed
    // twice.
    return reader.AtEnd();
}

}  // namespace brivane::storage
