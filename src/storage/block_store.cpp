#include "storage/block_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha3.h"
#include "primitives/block_serialize.h"
#include "primitives/serialize.h"
#include "util/fd_io.h"

namespace brivane::storage {
namespace {

namespace fs = std::filesystem;

// Payloads are read in pieces of this size, so that what is allocated never runs ahead of the
// bytes that actually arrived, whatever size a damaged header announces.
constexpr std::size_t kReadChunk = 64 * 1024;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Owner of one POSIX descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { Close(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (a deferred write error shows here).
    bool Close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

uint64_t RecordLength(uint32_t magic, uint32_t payload) {
    return kBlockRecordHeaderSize + payload + (magic == kBlockRecordMagic ? kBlockRecordDigestSize : 0);
}

bool HeaderInRange(uint32_t magic, uint32_t payload) {
    return (magic == kBlockRecordMagic || magic == kLegacyBlockRecordMagic) && payload != 0 &&
           payload <= kMaxBlockRecordPayload;
}

// Parses a payload that must be consumed exactly.
bool ParseWholeBlock(std::span<const uint8_t> payload, bool legacy_compact_size, primitives::CBlock* block) {
    std::size_t offset = 0;
    return primitives::DeserializeBlock(payload, offset, block, legacy_compact_size) && offset == payload.size();
}

// The checks a record passes once all its bytes are read: the digest of the current form, and
// a payload that parses as a block and is consumed exactly. `digest` is empty for the legacy
// form. *block receives the block on kOk.
RecordStatus VerifyRecordBody(uint32_t magic, std::span<const uint8_t> digest, std::span<const uint8_t> payload,
                              primitives::CBlock* block) {
    if (magic == kBlockRecordMagic) {
        if (digest.size() != kBlockRecordDigestSize ||
            !std::equal(digest.begin(), digest.end(), crypto::Sha3_256(payload).bytes.begin()))
            return RecordStatus::kCorrupt;
        return ParseWholeBlock(payload, /*legacy_compact_size=*/false, block) ? RecordStatus::kOk
                                                                              : RecordStatus::kCorrupt;
    }
    if (magic == kLegacyBlockRecordMagic) {
        // Old writers used the legacy length form; some legacy records hold canonical ones.
        if (ParseWholeBlock(payload, /*legacy_compact_size=*/true, block) ||
            ParseWholeBlock(payload, /*legacy_compact_size=*/false, block))
            return RecordStatus::kOk;
    }
    return RecordStatus::kCorrupt;
}

// What the record headers say about the end of the file.
enum class TailState { kWhole, kTorn, kCorrupt, kIoError };
struct TailScan {
    TailState state = TailState::kWhole;
    // kWhole, kTorn: offset just past the last whole record; kCorrupt: offset of the bad record.
    uint64_t end = 0;
};

// Hops from header to header. Cheap (one small read per record) because it does not read
// payloads: the question is only whether the file ends exactly at a record boundary.
TailScan ScanRecordHeaders(int fd, uint64_t size) {
    uint64_t pos = 0;
    while (pos < size) {
        if (size - pos < kBlockRecordHeaderSize) return {TailState::kTorn, pos};
        std::array<uint8_t, kBlockRecordHeaderSize> header{};
        if (!util::PreadExact(fd, header, pos)) return {TailState::kIoError, pos};
        const uint32_t magic = LoadLE32(header.data());
        const uint32_t payload = LoadLE32(header.data() + 4);
        if (!HeaderInRange(magic, payload)) return {TailState::kCorrupt, pos};
        const uint64_t length = RecordLength(magic, payload);
        if (length > size - pos) return {TailState::kTorn, pos};
        pos += length;
    }
    return {TailState::kWhole, pos};
}

// Whether a whole record that verifies (digest and parse, as a walk would check it) lies at
// `pos`, entirely inside the first `size` bytes. Nothing is allocated before the header is
// known to announce a record that fits.
enum class Probe { kNo, kYes, kIoError };
Probe WholeRecordAt(int fd, uint64_t pos, uint64_t size) {
    if (size - pos < kBlockRecordHeaderSize) return Probe::kNo;
    std::array<uint8_t, kBlockRecordHeaderSize> header{};
    if (!util::PreadExact(fd, header, pos)) return Probe::kIoError;
    const uint32_t magic = LoadLE32(header.data());
    const uint32_t payload_size = LoadLE32(header.data() + 4);
    if (!HeaderInRange(magic, payload_size) || RecordLength(magic, payload_size) > size - pos) return Probe::kNo;

    const std::size_t digest_size = magic == kBlockRecordMagic ? kBlockRecordDigestSize : 0;
    std::vector<uint8_t> body(digest_size + payload_size);
    if (!util::PreadExact(fd, body, pos + kBlockRecordHeaderSize)) return Probe::kIoError;
    const std::span<const uint8_t> all(body);
    primitives::CBlock block;
    return VerifyRecordBody(magic, all.first(digest_size), all.subspan(digest_size), &block) == RecordStatus::kOk
               ? Probe::kYes
               : Probe::kNo;
}

// The first offset in [from, size) where a whole, verifying record starts. Candidates are the
// places where one of the two magics appears, so the bytes are scanned once and only those
// places are read further. *io_error is set when the file could not be read.
std::optional<uint64_t> FindWholeRecordFrom(int fd, uint64_t from, uint64_t size, bool* io_error) {
    *io_error = false;
    constexpr std::size_t kMagicSize = 4;
    std::vector<uint8_t> chunk;
    uint64_t pos = from;
    // Consecutive chunks overlap by kMagicSize - 1 bytes, so a magic split between two is seen.
    while (pos < size && size - pos >= kMagicSize) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kReadChunk, size - pos));
        chunk.resize(n);
        if (!util::PreadExact(fd, chunk, pos)) {
            *io_error = true;
            return std::nullopt;
        }
        for (std::size_t i = 0; i + kMagicSize <= n; ++i) {
            const uint32_t word = LoadLE32(chunk.data() + i);
            if (word != kBlockRecordMagic && word != kLegacyBlockRecordMagic) continue;
            switch (WholeRecordAt(fd, pos + i, size)) {
                case Probe::kYes:
                    return pos + i;
                case Probe::kNo:
                    break;
                case Probe::kIoError:
                    *io_error = true;
                    return std::nullopt;
            }
        }
        if (n < kReadChunk) break;
        pos += n - (kMagicSize - 1);
    }
    return std::nullopt;
}

void WarnCut(uint64_t offset, uint64_t bytes) {
    const std::string line = "[chain] warn: cut torn block store tail at offset " + std::to_string(offset) + " (" +
                             std::to_string(bytes) + " bytes)\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Files known, in this process, to end exactly at a record boundary, identified by device,
// inode and size. It spares every append a walk of the record headers: only a file this
// process has not seen yet, or one whose identity or size changed behind its back, is walked.
// g_tail_mutex is the innermost lock of the node: taken under the chain lock, nothing is
// locked under it. It also keeps two appends of one process from interleaving.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::mutex g_tail_mutex;
std::unordered_map<std::string, FileIdentity>& WholeFiles() {
    static std::unordered_map<std::string, FileIdentity> files;
    return files;
}

bool Identify(int fd, FileIdentity* id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
    *id = FileIdentity{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size)};
    return true;
}

// Records the descriptor's file as ending on a record boundary, or forgets the path when its
// state is unknown. Caller holds g_tail_mutex.
void RememberWholeLocked(const std::string& path, int fd) {
    FileIdentity id;
    if (fd >= 0 && Identify(fd, &id)) {
        WholeFiles()[path] = id;
    } else {
        WholeFiles().erase(path);
    }
}

// Whether a file remembered as whole may be taken as still whole without walking it again.
// Appends trust the memory; an explicit check does not, because a file replaced behind the
// process's back can come back with the same inode number and size.
enum class Memory { kTrust, kIgnore };

// Makes the open file end at a record boundary, cutting a torn tail off its end if needed.
// A fragment that a whole record follows is damage, not a torn tail: the file is left as it
// is. On kDone *end is the new size. Caller holds g_tail_mutex.
TailRepair TrimFragmentLocked(const std::string& path, int fd, Memory memory, uint64_t* end, std::string* error) {
    FileIdentity id;
    if (!Identify(fd, &id)) {
        SetError(error, "failed to stat block store: " + ErrnoText(errno));
        return TailRepair::kFailed;
    }
    const auto known = WholeFiles().find(path);
    if (id.size == 0 || (memory == Memory::kTrust && known != WholeFiles().end() && known->second == id)) {
        *end = id.size;
        return TailRepair::kDone;
    }
    // Whatever follows, the file is not known to be whole until it has been made so.
    WholeFiles().erase(path);
    const TailScan scan = ScanRecordHeaders(fd, id.size);
    switch (scan.state) {
        case TailState::kWhole:
            break;
        case TailState::kTorn: {
            bool io_error = false;
            const std::optional<uint64_t> next = FindWholeRecordFrom(fd, scan.end + 1, id.size, &io_error);
            if (io_error) {
                SetError(error, "failed to read block store: " + ErrnoText(errno));
                return TailRepair::kFailed;
            }
            if (next) {
                SetError(error, "record at offset " + std::to_string(scan.end) +
                                    " runs past the end of the file, but a whole record follows at offset " +
                                    std::to_string(*next));
                return TailRepair::kDamaged;
            }
            if (::ftruncate(fd, static_cast<off_t>(scan.end)) != 0) {
                SetError(error, "failed to cut block store fragment: " + ErrnoText(errno));
                return TailRepair::kFailed;
            }
            WarnCut(scan.end, id.size - scan.end);
            break;
        }
        case TailState::kCorrupt:
            SetError(error, "corrupt record at offset " + std::to_string(scan.end));
            return TailRepair::kDamaged;
        case TailState::kIoError:
            SetError(error, "failed to read block store: " + ErrnoText(errno));
            return TailRepair::kFailed;
    }
    RememberWholeLocked(path, fd);
    *end = scan.end;
    return TailRepair::kDone;
}

// Reads exactly n bytes into buf, growing it only as data arrives.
bool ReadExactly(std::istream& in, std::size_t n, std::vector<uint8_t>& buf) {
    buf.clear();
    while (buf.size() < n) {
        const std::size_t step = std::min(kReadChunk, n - buf.size());
        const std::size_t old = buf.size();
        buf.resize(old + step);
        in.read(reinterpret_cast<char*>(buf.data() + old), static_cast<std::streamsize>(step));
        if (in.gcount() != static_cast<std::streamsize>(step)) return false;
    }
    return true;
}

}  // namespace

BlockStore::BlockStore(std::string path) : path_(std::move(path)) {
    const fs::path parent = fs::path(path_).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

bool BlockStore::Exists() const { return fs::exists(fs::path(path_)); }

bool BlockStore::AppendBlock(const primitives::CBlock& block) { return AppendBlock(block, nullptr); }

bool BlockStore::AppendBlock(const primitives::CBlock& block, uint64_t* position) {
    std::vector<uint8_t> payload;
    primitives::SerializeBlock(block, payload);
    if (payload.empty() || payload.size() > kMaxBlockRecordPayload) return false;

    std::vector<uint8_t> record;
    record.reserve(kBlockRecordHeaderSize + kBlockRecordDigestSize + payload.size());
    primitives::WriteU32(record, kBlockRecordMagic);
    primitives::WriteU32(record, static_cast<uint32_t>(payload.size()));
    const primitives::Hash256 digest = crypto::Sha3_256(payload);
    record.insert(record.end(), digest.begin(), digest.end());
    record.insert(record.end(), payload.begin(), payload.end());

    std::lock_guard<std::mutex> lock(g_tail_mutex);
    // Open without creating first, so that a failed first append can remove the file it made:
    // an empty blocks.dat would otherwise read as a store without genesis on the next start.
    bool created = false;
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        fd = UniqueFd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        created = fd.valid();
    }
    if (!fd.valid()) return false;

    // The record's position is the file's size once any fragment is gone. With O_APPEND every
    // write lands there, and appends are serialised by g_tail_mutex.
    uint64_t start = 0;
    if (TrimFragmentLocked(path_, fd.get(), Memory::kTrust, &start, nullptr) != TailRepair::kDone) return false;

    const bool written = util::WriteAll(fd.get(), record) && ::fdatasync(fd.get()) == 0;
    if (!written) {
        const bool cut = ::ftruncate(fd.get(), static_cast<off_t>(start)) == 0;
        RememberWholeLocked(path_, cut ? fd.get() : -1);
        fd.Close();
        if (created) {
            ::unlink(path_.c_str());
            WholeFiles().erase(path_);
        }
        return false;
    }
    RememberWholeLocked(path_, fd.get());
    if (!fd.Close()) {
        WholeFiles().erase(path_);
        return false;
    }
    if (position != nullptr) *position = start;
    return true;
}

RecordStatus BlockStore::ReadRecord(std::istream& in, primitives::CBlock* out, uint64_t* record_length) {
    if (in.rdbuf() == nullptr || in.fail()) return RecordStatus::kCorrupt;

    std::array<uint8_t, kBlockRecordHeaderSize> header{};
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (in.gcount() != static_cast<std::streamsize>(header.size()))
        return in.eof() ? RecordStatus::kEnd : RecordStatus::kReadError;

    const uint32_t magic = LoadLE32(header.data());
    const uint32_t size = LoadLE32(header.data() + 4);
    if (size == 0 || size > kMaxBlockRecordPayload) return RecordStatus::kCorrupt;
    if (record_length != nullptr) *record_length = RecordLength(magic, size);

    if (magic != kBlockRecordMagic && magic != kLegacyBlockRecordMagic) return RecordStatus::kCorrupt;
    std::array<uint8_t, kBlockRecordDigestSize> digest{};
    const std::size_t digest_size = magic == kBlockRecordMagic ? digest.size() : 0;
    if (digest_size != 0) {
        in.read(reinterpret_cast<char*>(digest.data()), static_cast<std::streamsize>(digest_size));
        if (in.gcount() != static_cast<std::streamsize>(digest_size)) return RecordStatus::kReadError;
    }
    std::vector<uint8_t> payload;
    if (!ReadExactly(in, size, payload)) return RecordStatus::kReadError;
    primitives::CBlock block;
    const RecordStatus status =
        VerifyRecordBody(magic, std::span<const uint8_t>(digest).first(digest_size), payload, &block);
    if (status != RecordStatus::kOk) return status;
    if (out != nullptr) *out = std::move(block);
    return RecordStatus::kOk;
}

bool BlockStore::ForEachBlock(const BlockCallback& callback) const { return ForEachBlock(callback, nullptr); }

bool BlockStore::ForEachBlock(const BlockCallback& callback, std::string* error) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in.is_open()) {
        SetError(error, "failed to open block store: " + ErrnoText(errno));
        return false;
    }
    uint64_t record_number = 0;
    uint64_t offset = 0;
    for (;;) {
        primitives::CBlock block;
        uint64_t length = 0;
        switch (ReadRecord(in, &block, &length)) {
            case RecordStatus::kOk:
                break;
            case RecordStatus::kEnd:
            case RecordStatus::kReadError:
                return true;
            case RecordStatus::kCorrupt:
                SetError(error, "corrupt record at offset " + std::to_string(offset));
                return false;
        }
        if (!callback(std::move(block), record_number, offset)) return true;
        ++record_number;
        offset += length;
    }
}

bool BlockStore::ReadBlockAt(uint64_t offset, primitives::CBlock* out) const {
    if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    std::ifstream in(path_, std::ios::binary);
    if (!in.is_open()) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    if (in.fail()) return false;
    primitives::CBlock block;
    if (ReadRecord(in, &block, nullptr) != RecordStatus::kOk) return false;
    if (out != nullptr) *out = std::move(block);
    return true;
}

std::optional<uint64_t> BlockStore::FileSize() const {
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path_), ec);
    if (ec) return std::nullopt;
    if (!exists) return 0;
    const uintmax_t size = fs::file_size(fs::path(path_), ec);
    if (ec) return std::nullopt;
    return static_cast<uint64_t>(size);
}

bool BlockStore::TruncateTo(uint64_t size, std::string* error) {
    std::lock_guard<std::mutex> lock(g_tail_mutex);
    // The cut may land inside a record: the next append walks the headers again.
    WholeFiles().erase(path_);
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path_), ec);
    if (!ec && !exists) return true;
    uintmax_t current = 0;
    if (!ec) current = fs::file_size(fs::path(path_), ec);
    if (!ec && current <= size) return true;
    if (!ec) fs::resize_file(fs::path(path_), size, ec);
    if (ec) {
        SetError(error, ec.message());
        return false;
    }
    return true;
}

TailRepair BlockStore::TrimTornTail(uint64_t* end, std::string* error) {
    std::lock_guard<std::mutex> lock(g_tail_mutex);
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            WholeFiles().erase(path_);
            if (end != nullptr) *end = 0;
            return TailRepair::kDone;
        }
        SetError(error, "failed to open block store: " + ErrnoText(errno));
        return TailRepair::kFailed;
    }
    uint64_t new_end = 0;
    const TailRepair repair = TrimFragmentLocked(path_, fd.get(), Memory::kIgnore, &new_end, error);
    if (repair == TailRepair::kDone && end != nullptr) *end = new_end;
    return repair;
}

}  // namespace brivane::storage
