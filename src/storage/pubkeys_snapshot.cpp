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

// A key of the batch whose digest is still to be worked out, and where its entry starts.
struct MissingDigest {
    const consensus::RevealedPubkeySet::StoredKey* key;
    std::size_t offset;
};

// Works out the digests the batch lacks, writes them into their entries and lets their keys
// remember them; many at once are spread over the worker threads.
void FillMissingDigests(ChunkWorkers& workers, SnapshotBatchBuffer& batch, const std::vector<MissingDigest>& missing) {
    workers.Run(missing.size(), [&batch, &missing](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            uint8_t* const entry = batch.data() + missing[k].offset;
            const primitives::Hash256 digest = KeyDigest(entry);
            std::copy(digest.begin(), digest.end(), entry + kKeySize);
            missing[k].key->snapshot_digest.Remember(digest);
        }
    });
}

}  // namespace

bool SaveRevealedPubkeysSnapshot(const consensus::RevealedPubkeySet& set, const std::string& path) {
    // The set keeps its keys in ascending byte order, the order the file lists them in.
    const auto writer = [&set](std::ofstream& out) {
        if (!WriteBytes(out, SnapshotHeader(kPubkeysSnapshotMagic, kPubkeysSnapshotVersion, set.size()))) return false;

        SnapshotBatchBuffer batch;
        std::vector<MissingDigest> missing;
        ChunkWorkers workers;  // after the data its jobs use
        const auto flush = [&] {
            FillMissingDigests(workers, batch, missing);
            missing.clear();
            const bool written = WriteBytes(out, batch.bytes());
            batch.Clear();
            return written;
        };
        for (const consensus::RevealedPubkeySet::StoredKey& key : set) {
            const std::size_t offset = batch.size();
            uint8_t* const entry = batch.Append(kEntrySize);
            std::copy(key.begin(), key.end(), entry);
            if (const primitives::Hash256* known = key.snapshot_digest.Known())
                std::copy(known->begin(), known->end(), entry + kKeySize);
            else
                missing.push_back(MissingDigest{&key, offset});
            if (batch.size() >= kSnapshotBatchBytes && !flush()) return false;
        }
        return flush();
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
