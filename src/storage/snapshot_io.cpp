/*
 * Turns snapshot headers and raw bytes into file content and back, refusing input that does not
 * fit the file or the running network. On the reading side every typed read funnels through one
 * bounds-checked Read, which advances a shared position and shuts the reader for good once the
 * stream delivers less than the recorded size promised. The header parser builds on those reads,
 * so its fields must be taken in file order, after the caller has consumed the magic. On the
 * writing side the header is assembled in memory, while entries gather in a reusable batch buffer
 * before going to the stream.
 */
#include "storage/snapshot_io.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "primitives/serialize.h"

namespace brivane::storage {
namespace {

// Walks from the last byte down, so the first byte ends up lowest: {0x34, 0x12} gives 0x12, then
// 0x1234. More than 8 bytes would shift the earliest ones out.
uint64_t LoadLE(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

}  // namespace

SnapshotFileReader::SnapshotFileReader(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
    // A file whose size cannot be had leaves the reader closed with size 0, so every later read
    // fails instead of throwing.
    if (ec) return;
    in_.open(path, std::ios::binary);
    open_ = in_.is_open();
    size_ = static_cast<uint64_t>(size);
}

bool SnapshotFileReader::Read(std::span<uint8_t> out) {
    // A refusal here consumes nothing and leaves the reader usable, unlike a short read below.
    if (!open_ || out.size() > Remaining()) return false;
    if (out.empty()) return true;
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (in_.gcount() != static_cast<std::streamsize>(out.size())) {
        // The file shrank under us; nothing after this is trustworthy.
        open_ = false;
        return false;
    }
    position_ += out.size();
    return true;
}

bool SnapshotFileReader::ReadU8(uint8_t* value) { return Read(std::span<uint8_t>(value, 1)); }

bool SnapshotFileReader::ReadU16(uint16_t* value) {
    std::array<uint8_t, 2> b{};
    if (!Read(b)) return false;
    *value = static_cast<uint16_t>(LoadLE(b));
    return true;
}

bool SnapshotFileReader::ReadU32(uint32_t* value) {
    std::array<uint8_t, 4> b{};
    if (!Read(b)) return false;
    *value = static_cast<uint32_t>(LoadLE(b));
    return true;
}

bool SnapshotFileReader::ReadU64(uint64_t* value) {
    std::array<uint8_t, 8> b{};
    if (!Read(b)) return false;
    *value = LoadLE(b);
    return true;
}

bool SnapshotFileReader::ReadHash(primitives::Hash256* value) { return Read(value->bytes); }

bool SnapshotFileReader::ReadBytes(uint64_t count, std::vector<uint8_t>* out) {
    // Tested before the resize, so a damaged length neither allocates memory nor disturbs *out.
    if (count > Remaining()) return false;
    out->resize(static_cast<std::size_t>(count));
    return Read(*out);
}

uint8_t* SnapshotBatchBuffer::Append(std::size_t count) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap, whereas size_ + count could.
    // The first small Append allocates 1,048,576 + 4,096 = 1,052,672 bytes.
    if (count > capacity_ - size_) {
        // A batch ends once it reaches kSnapshotBatchBytes, so it outgrows that only by its last
        // entry; one growth step to a little past the limit usually serves every later batch.
        const std::size_t capacity = std::max({size_ + count, capacity_ * 2, kSnapshotBatchBytes + 4096});
        std::unique_ptr<uint8_t[]> grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (size_ > 0) std::copy(data_.get(), data_.get() + size_, grown.get());
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    uint8_t* const at = data_.get() + size_;
    size_ += count;
    return at;
}

void WriteU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendNetworkIdentity(std::vector<uint8_t>& out) {
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    const primitives::Hash256& genesis = consensus::GetChainParameters(network.network_id).genesis_hash;
    primitives::WriteCompactSize(out, network.network_name.size());
    out.insert(out.end(), network.network_name.begin(), network.network_name.end());
    out.insert(out.end(), genesis.begin(), genesis.end());
}

bool ReadNetworkIdentity(SnapshotFileReader& reader) {
    uint8_t first = 0;
    if (!reader.ReadU8(&first)) return false;
    if (first >= 0xFD) {
        // A multi-byte length is never written; its bytes are consumed before giving up.
        const std::size_t width = first == 0xFD ? 2 : first == 0xFE ? 4 : 8;
        std::array<uint8_t, 8> ignored{};
        reader.Read(std::span<uint8_t>(ignored.data(), width));
        return false;
    }
    // Here first is at most 252, so it is the length itself and no further length bytes follow.
    if (first > kMaxSnapshotNetworkNameLength) return false;
    std::vector<uint8_t> name;
    primitives::Hash256 genesis;
    if (!reader.ReadBytes(first, &name) || !reader.ReadHash(&genesis)) return false;

    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    // The four-iterator form also compares lengths, so a name that is merely a prefix of the
    // current one is rejected.
    if (!std::equal(name.begin(), name.end(), network.network_name.begin(), network.network_name.end()))
        return false;
    return genesis == consensus::GetChainParameters(network.network_id).genesis_hash;
}

// With a 7-byte network name the header takes 4 + 2 + 1 + 7 + 32 + 8 = 54 bytes.
std::vector<uint8_t> SnapshotHeader(uint32_t magic, uint16_t version, uint64_t count) {
    std::vector<uint8_t> header;
    primitives::WriteU32(header, magic);
    WriteU16(header, version);
    AppendNetworkIdentity(header);
    primitives::WriteU64(header, count);
    return header;
}

bool ReadSnapshotHeaderAfterMagic(SnapshotFileReader& reader, uint16_t version, uint64_t* count) {
    uint16_t read_version = 0;
    // The && chain fixes the read order and stops at the first mismatch, leaving *count untouched
    // unless everything before it matched.
    return reader.ReadU16(&read_version) && read_version == version && ReadNetworkIdentity(reader) &&
           reader.ReadU64(count);
}

bool WriteBytes(std::ostream& out, std::span<const uint8_t> bytes) {
    if (!bytes.empty())
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Stream error bits persist, so an earlier failed write is reported here too, even when bytes
    // is empty.
    return out.good();
}

}  // namespace brivane::storage
