#ifndef BRIVANE_STORAGE_SNAPSHOT_IO_H
#define BRIVANE_STORAGE_SNAPSHOT_IO_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "primitives/hash256.h"

// Pieces shared by the coin and revealed-key snapshot files.
namespace brivane::storage {

// The longest network name a snapshot header may carry.
inline constexpr uint64_t kMaxSnapshotNetworkNameLength = 64;

// Snapshot entries are written and read a batch at a time, so that the digests still to be
// worked out (or, when reading, checked) can be spread over worker threads while the buffer stays
// bounded whatever the size of the set: a batch ends at whichever of these limits it reaches first
// (when writing, the entry limit counts only entries whose digest is still to be worked out). Kept
// small next to a large set, so that the memory in use while the snapshots are rewritten after a
// block stays close to the memory at rest.
inline constexpr std::size_t kSnapshotBatchEntries = 16384;
inline constexpr std::size_t kSnapshotBatchBytes = std::size_t{1} << 20;

// The bytes of one batch being written. Grows without zero-filling: every byte handed out is
// written by the caller before the batch is, so the fill a std::vector does on each resize would
// be wasted work on every rewrite.
class SnapshotBatchBuffer {
public:
    // Room for `count` more bytes at the end, which the caller must fill. The pointer, like
    // data(), stays valid until the next Append.
    uint8_t* Append(std::size_t count);
    // Keeps the memory for the next batch.
    void Clear() { size_ = 0; }

    [[nodiscard]] uint8_t* data() { return data_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads a file front to back, little-endian. Knows the file's size from the moment it opened
// it, so every length taken from the file is checked against the bytes that remain before
// anything is allocated for it.
class SnapshotFileReader {
public:
    explicit SnapshotFileReader(const std::string& path);
    SnapshotFileReader(const SnapshotFileReader&) = delete;
    SnapshotFileReader& operator=(const SnapshotFileReader&) = delete;

    [[nodiscard]] bool is_open() const { return open_; }
    [[nodiscard]] uint64_t Remaining() const { return size_ - position_; }
    // Whether every byte of the file has been read.
    [[nodiscard]] bool AtEnd() const { return open_ && position_ == size_; }

    // Each fails (false) when fewer bytes remain than asked for, or the read fails.
    bool Read(std::span<uint8_t> out);
    bool ReadU8(uint8_t* value);
    bool ReadU16(uint16_t* value);
    bool ReadU32(uint32_t* value);
    bool ReadU64(uint64_t* value);
    bool ReadHash(primitives::Hash256* value);
    bool ReadBytes(uint64_t count, std::vector<uint8_t>* out);

private:
    std::ifstream in_;
    bool open_ = false;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

void WriteU16(std::vector<uint8_t>& out, uint16_t value);

// Appends the current network's name (canonical CompactSize length, then the bytes) and its
// genesis block hash.
void AppendNetworkIdentity(std::vector<uint8_t>& out);

// Reads the name and genesis hash and checks them against the current network. Only a
// single-byte length of at most 64 is accepted; a 0xFD, 0xFE or 0xFF prefix has its 2, 4 or 8
// bytes read and then fails.
bool ReadNetworkIdentity(SnapshotFileReader& reader);

// The header both snapshot files start with: `magic`, `version`, the current network's
// identity and the number of entries that follow.
std::vector<uint8_t> SnapshotHeader(uint32_t magic, uint16_t version, uint64_t count);

// The rest of that header once the caller has read and recognised the magic: the version, which
// must be `version`, the network identity, which must be the current network's, and the count.
bool ReadSnapshotHeaderAfterMagic(SnapshotFileReader& reader, uint16_t version, uint64_t* count);

// Writes all of `bytes`; the stream's state after the write.
bool WriteBytes(std::ostream& out, std::span<const uint8_t> bytes);

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_SNAPSHOT_IO_H
