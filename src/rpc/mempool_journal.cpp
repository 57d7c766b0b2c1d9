#include "rpc/mempool_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool_tx.h"
#include "util/atomic_file.h"
#include "util/endian.h"

namespace brivane::rpc {
namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kHeaderBytes = kLengthBytes + kChecksumBytes;
constexpr std::size_t kTimeBytes = 8;
// No transaction is larger than a block's weight allows; a longer length is damage.
constexpr uint32_t kMaxPayloadBytes = 8'000'000;

std::array<uint8_t, kChecksumBytes> Checksum(std::span<const uint8_t> payload) {
    const primitives::Hash256 digest = crypto::Sha256(payload);
    std::array<uint8_t, kChecksumBytes> out{};
    std::copy_n(digest.span().begin(), kChecksumBytes, out.begin());
    return out;
}

std::vector<uint8_t> EncodeRecord(const primitives::CTransaction& tx, int64_t time_first_seen) {
    std::vector<uint8_t> record(kHeaderBytes + kTimeBytes);
    util::StoreLittleEndian(record.data() + kHeaderBytes, static_cast<uint64_t>(time_first_seen));
    primitives::SerializeTransaction(tx, record, /*with_witness=*/true);
    const std::span<const uint8_t> payload = std::span<const uint8_t>(record).subspan(kHeaderBytes);
    util::StoreLe32(record.data(), static_cast<uint32_t>(payload.size()));
    const std::array<uint8_t, kChecksumBytes> sum = Checksum(payload);
    std::copy(sum.begin(), sum.end(), record.begin() + kLengthBytes);
    return record;
}

// The records at the start of `bytes` up to the first one that is torn or damaged; returns
// where the good part ends.
uint64_t DecodeRecords(std::span<const uint8_t> bytes, std::vector<JournalRecord>* records) {
    std::size_t at = 0;
    while (bytes.size() - at >= kHeaderBytes) {
        const uint32_t length = util::LoadLe32(bytes.data() + at);
        if (length < kTimeBytes || length > kMaxPayloadBytes || bytes.size() - at - kHeaderBytes < length) break;
        const std::span<const uint8_t> payload = bytes.subspan(at + kHeaderBytes, length);
        const std::array<uint8_t, kChecksumBytes> sum = Checksum(payload);
        if (!std::equal(sum.begin(), sum.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + kLengthBytes))) break;
        JournalRecord record;
        record.time_first_seen = static_cast<int64_t>(util::LoadLittleEndian<uint64_t>(payload.data()));
        // A checksum that matches a payload that is no transaction is not a torn write but it is
        // still unusable, and nothing after it can be trusted to be in order.
        if (!DecodeWholeTransaction(payload.subspan(kTimeBytes), &record.tx)) break;
        if (records != nullptr) records->push_back(std::move(record));
        at += kHeaderBytes + length;
    }
    return at;
}

// Writes all of `bytes` at `offset`; false with errno set.
bool WriteAllAt(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads bytes [from, to) of the file; false with errno set.
bool ReadRange(int fd, uint64_t from, uint64_t to, std::vector<uint8_t>* out) {
    out->resize(static_cast<std::size_t>(to - from));
    std::size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(from + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;  // shorter than its size said: what is there is read
        done += static_cast<std::size_t>(n);
    }
    out->resize(done);
    return true;
}

int SyncData(int fd) {
    int rc = 0;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

MempoolJournal::MempoolJournal(std::filesystem::path path) : path_(std::move(path)) {}

MempoolJournal::~MempoolJournal() { CloseLocked(); }

bool MempoolJournal::OsFailure(std::string* error) const {
    if (error != nullptr) *error = path_.string() + ": " + std::strerror(errno);
    return false;
}

void MempoolJournal::CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool MempoolJournal::OpenLocked(JournalContents* contents, std::string* error) {
    CloseLocked();
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return OsFailure(error);
    fd_ = fd;
    // A new file's name must survive a crash as well as the records written to it.
    if (!existed) util::SyncDirectory(path_.parent_path());

    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const bool failed = OsFailure(error);
        CloseLocked();
        return failed;
    }
    end_ = 0;
    unsynced_ = false;
    // Only a regular file has records to read; anything else (a device) is written to as it is.
    if (!S_ISREG(info.st_mode)) return true;
    std::vector<uint8_t> bytes;
    if (!ReadRange(fd_, 0, static_cast<uint64_t>(info.st_size), &bytes)) {
        const bool failed = OsFailure(error);
        CloseLocked();
        return failed;
    }
    end_ = DecodeRecords(bytes, contents != nullptr ? &contents->records : nullptr);
    if (end_ < bytes.size()) {
        if (contents != nullptr) contents->ignored_bytes = bytes.size() - end_;
        // Records appended after the damage would never be read back.
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || SyncData(fd_) != 0) {
            const bool failed = OsFailure(error);
            CloseLocked();
            return failed;
        }
    }
    return true;
}

bool MempoolJournal::Replay(JournalContents* contents, std::string* error) {
    *contents = JournalContents{};
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return true;
    return OpenLocked(contents, error);
}

bool MempoolJournal::Append(const primitives::CTransaction& tx, int64_t time_first_seen, bool sync,
                            std::string* error) {
    if (!enabled()) return true;
    const std::vector<uint8_t> record = EncodeRecord(tx, time_first_seen);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    if (!WriteAllAt(fd_, record, end_) || (sync && SyncData(fd_) != 0)) {
        const bool failed = OsFailure(error);
        // The file must end with its last good record again: a record that is not on disk
        // belongs to a transaction that is refused, and one that follows a torn record would
        // never be read. When even that fails the next use reopens it, cutting the damage off.
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) CloseLocked();
        return failed;
    }
    end_ += record.size();
    unsynced_ = !sync;  // a sync puts the records before this one on disk too
    return true;
}

bool MempoolJournal::Sync(std::string* error) {
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unsynced_ || fd_ < 0) return true;
    if (SyncData(fd_) != 0) return OsFailure(error);
    unsynced_ = false;
    return true;
}

uint64_t MempoolJournal::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

bool MempoolJournal::DropThrough(uint64_t mark, std::string* error) {
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return true;
        if (!OpenLocked(nullptr, error)) return false;
    }
    if (end_ == 0) return true;
    if (mark >= end_) {
        // The save holds everything: an empty file. A crash before the truncation is on disk
        // leaves records that the reload finds in the pool already.
        if (::ftruncate(fd_, 0) != 0 || SyncData(fd_) != 0) return OsFailure(error);
        end_ = 0;
        unsynced_ = false;
        return true;
    }
    // Records were appended while the save ran: the file is replaced by them alone, in one step.
    std::vector<uint8_t> tail;
    if (!ReadRange(fd_, mark, end_, &tail)) return OsFailure(error);
    std::string write_error;
    if (!util::AtomicWriteFileBytes(path_, tail, &write_error)) {
        if (error != nullptr) *error = path_.string() + ": " + write_error;
        return false;
    }
    return OpenLocked(nullptr, error);
}

}  // namespace brivane::rpc
