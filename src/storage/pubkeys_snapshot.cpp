#include "storage/pubkeys_snapshot.h"

#include <algorithm>
#include <span>
#include <vector>

#include "crypto/sha3.h"
#include "storage/parallel_chunks.h"
#include "storage/snapshot_io.h"
#include "util/atomic_file.h"

namespace brivane::storage {
namespace {

constexpr std::size_t kEntrySize = 64;
constexpr std::size_t kKeySize = 32;

// What the second half of a 64-byte entry holds: SHA3-256 of the key in its first half.
primitives::Hash256 KeyDigest(const uint8_t* entry) {
    return crypto::Sha3_256(std::span<const uint8_t>(entry, kKeySize));
}

// Fills in the digest half of every 64-byte entry in `bytes`, whose key halves hold the keys
// `keys` points at, in order: the digest a key remembers, or else its SHA3-256, which the key
// then remembers for the next write.
void DigestEntries(ChunkWorkers& workers, std::vector<uint8_t>& bytes,
                   const std::vector<const consensus::RevealedPubkeySet::StoredKey*>& keys) {
    workers.Run(keys.size(), [&bytes, &keys](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            uint8_t* const entry = bytes.data() + k * kEntrySize;
            const primitives::Hash256* known = keys[k]->snapshot_digest.Known();
            if (known == nullptr) {
                keys[k]->snapshot_digest.Remember(KeyDigest(entry));
                known = keys[k]->snapshot_digest.Known();
            }
            std::copy(known->begin(), known->end(), entry + kKeySize);
        }
    });
}

}  // namespace

bool SaveRevealedPubkeysSnapshot(const consensus::RevealedPubkeySet& set, const std::string& path) {
    // The set keeps its keys in ascending byte order, the order the file lists them in.
    const auto writer = [&set](std::ofstream& out) {
        if (!WriteBytes(out, SnapshotHeader(kPubkeysSnapshotMagic, kPubkeysSnapshotVersion, set.size()))) return false;

        std::vector<uint8_t> bytes;
        std::vector<const consensus::RevealedPubkeySet::StoredKey*> keys;
        ChunkWorkers workers;
        auto it = set.begin();
        std::size_t left = set.size();
        while (left > 0) {
            const std::size_t batch = std::min(left, kSnapshotBatchEntries);
            bytes.resize(batch * kEntrySize);
            keys.clear();
            for (std::size_t k = 0; k < batch; ++k, ++it) {
                std::copy(it->begin(), it->end(), bytes.begin() + static_cast<std::ptrdiff_t>(k * kEntrySize));
                keys.push_back(&*it);
            }
            DigestEntries(workers, bytes, keys);
            if (!WriteBytes(out, bytes)) return false;
            left -= batch;
        }
        return true;
    };
    return util::AtomicWriteFile(path, writer, nullptr);
}

bool LoadRevealedPubkeysSnapshot(consensus::RevealedPubkeySet* set, const std::string& path) {
    if (set == nullptr) return false;
    SnapshotFileReader reader(path);
    uint32_t magic = 0;
    if (!reader.is_open() || !reader.ReadU32(&magic) || magic != kPubkeysSnapshotMagic) return false;
    uint64_t count = 0;
    if (!ReadSnapshotHeaderAfterMagic(reader, kPubkeysSnapshotVersion, &count)) return false;

    set->Clear();
    // Entries have a fixed size, so a count the file cannot hold is refused before anything is
    // allocated for it.
    if (count > reader.Remaining() / kEntrySize) return false;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> valid;  // per entry of the batch; bytes, as each is written by its own thread
    ChunkWorkers workers;
    uint64_t left = count;
    while (left > 0) {
        const std::size_t batch = static_cast<std::size_t>(std::min<uint64_t>(left, kSnapshotBatchEntries));
        bytes.resize(batch * kEntrySize);
        if (!reader.Read(bytes)) return false;
        valid.assign(batch, 0);
        workers.Run(batch, [&bytes, &valid](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const uint8_t* const entry = bytes.data() + k * kEntrySize;
                const primitives::Hash256 digest = KeyDigest(entry);
                valid[k] = std::equal(digest.begin(), digest.end(), entry + kKeySize);
            }
        });
        for (std::size_t k = 0; k < batch; ++k) {
            if (!valid[k]) return false;
            const uint8_t* const entry = bytes.data() + k * kEntrySize;
            primitives::Hash256 key;
            primitives::Hash256 digest;
            std::copy(entry, entry + kKeySize, key.begin());
            std::copy(entry + kKeySize, entry + kEntrySize, digest.begin());
            // Files list their keys in ascending order, so each one normally goes at the end.
            if (!set->InsertAtEnd(key, digest)) return false;
        }
        left -= batch;
    }
    // Keys after the counted ones mean a damaged count; without them a key could be revealed
    // twice.
    return reader.AtEnd();
}

}  // namespace brivane::storage
