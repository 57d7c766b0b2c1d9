#include "rpc/mempool/persist_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "util/atomic_file.h"
#include "util/endian.h"
#include "util/fd_io.h"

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

// Appends one whole record to `out`: the admission of `tx` at `time_field`, or, with the removal
// mark, the removal of `txid`.
void AppendRecord(std::vector<uint8_t>* out, int64_t time_field, const primitives::CTransaction* tx,
                  const primitives::Hash256* txid) {
    const std::size_t at = out->size();
    out->resize(at + kHeaderBytes + kTimeBytes);
    util::StoreLittleEndian(out->data() + at + kHeaderBytes, static_cast<uint64_t>(time_field));
    if (tx != nullptr) primitives::SerializeTransaction(*tx, *out, /*with_witness=*/true);
    if (txid != nullptr) out->insert(out->end(), txid->span().begin(), txid->span().end());
    const std::span<const uint8_t> payload = std::span<const uint8_t>(*out).subspan(at + kHeaderBytes);
    util::StoreLe32(out->data() + at, static_cast<uint32_t>(payload.size()));
    const std::array<uint8_t, kChecksumBytes> sum = Checksum(payload);
    std::copy(sum.begin(), sum.end(), out->begin() + static_cast<std::ptrdiff_t>(at + kLengthBytes));
}

// What one record's payload says.
struct Decoded {
    bool removal = false;
    JournalRecord added;
    primitives::Hash256 removed;
};

// False for a payload that is neither kind: unusable even though its checksum matched.
bool DecodePayload(std::span<const uint8_t> payload, Decoded* out) {
    const auto time_field = static_cast<int64_t>(util::LoadLittleEndian<uint64_t>(payload.data()));
    const std::span<const uint8_t> body = payload.subspan(kTimeBytes);
    if (time_field == MempoolJournal::kRemovalMark) {
        if (body.size() != primitives::Hash256::kSize) return false;
        out->removal = true;
        out->removed = primitives::Hash256::FromSpan(body.first<primitives::Hash256::kSize>());
        return true;
    }
    out->removal = false;
    out->added.time_first_seen = time_field;
    return DecodeWholeTransaction(body, &out->added.tx);
}

// Folds the records, in file order, into what the pool holds at the journal's end: a
// transaction's last record decides, and an admission keeps the place of its last record.
class Resolver {
public:
    void Add(Decoded record) {
        if (record.removal) {
            Forget(record.removed);
            removed_.insert(record.removed);
            return;
        }
        const primitives::Hash256 txid = record.added.tx.GetTxid();
        Forget(txid);
        removed_.erase(txid);
        position_.emplace(txid, added_.size());
        added_.push_back(std::move(record.added));
    }
    void Finish(JournalContents* contents) {
        for (std::optional<JournalRecord>& record : added_) {
            if (record) contents->records.push_back(std::move(*record));
        }
        contents->removed.assign(removed_.begin(), removed_.end());
        std::sort(contents->removed.begin(), contents->removed.end());
    }

private:
    void Forget(const primitives::Hash256& txid) {
        const auto it = position_.find(txid);
        if (it == position_.end()) return;
        added_[it->second].reset();
        position_.erase(it);
    }

    std::vector<std::optional<JournalRecord>> added_;
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> position_;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> removed_;
};

// Reads bytes [from, to) of the file; false with errno set.
bool ReadRange(int fd, uint64_t from, uint64_t to, std::vector<uint8_t>* out) {
    out->resize(static_cast<std::size_t>(to - from));
    // A file shorter than its size said: what is there is read.
    const util::ReadOutcome read = util::PreadUpTo(fd, *out, from);
    if (read.error != 0) return false;
    out->resize(read.bytes);
    return true;
}

int SyncData(int fd) {
    return util::RetryOnEintr([fd] { return ::fdatasync(fd); });
}

struct ReadResult {
    uint64_t good_end = 0;  // the end of the last good record
    uint64_t dropped = 0;
    uint64_t ignored_bytes = 0;
};

// Reads the first `size` bytes of the file one record at a time, so that memory stays within
// one record whatever the file's size; hands each good one to `resolver` (may be null). A
// damaged record whose length keeps it inside the file is skipped; the walk ends at a length
// that cannot be. False with errno set when reading fails.
bool ReadRecords(int fd, uint64_t size, Resolver* resolver, ReadResult* result) {
    uint64_t at = 0;
    uint64_t good_bytes = 0;
    std::array<uint8_t, kHeaderBytes> header{};
    std::vector<uint8_t> payload;
    while (size - at >= kHeaderBytes) {
        if (!util::PreadExact(fd, header, at)) return false;
        const uint32_t length = util::LoadLe32(header.data());
        if (length < kTimeBytes || length > kMaxPayloadBytes || size - at - kHeaderBytes < length) break;
        payload.resize(length);
        if (!util::PreadExact(fd, payload, at + kHeaderBytes)) return false;
        at += kHeaderBytes + length;
        const std::array<uint8_t, kChecksumBytes> sum = Checksum(payload);
        Decoded decoded;
        if (!std::equal(sum.begin(), sum.end(), header.begin() + kLengthBytes) || !DecodePayload(payload, &decoded)) {
            ++result->dropped;
            continue;
        }
        if (resolver != nullptr) resolver->Add(std::move(decoded));
        good_bytes += kHeaderBytes + length;
        result->good_end = at;
    }
    if (at < size) ++result->dropped;  // a tail without a usable length holds at least one record
    result->ignored_bytes = size - good_bytes;
    return true;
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

void MempoolJournal::RollBackLocked(uint64_t end) {
    end_ = end;
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(end)) == 0 && SyncData(fd_) == 0) {
        unsynced_ = false;
        return;
    }
    // What lies past `end` may still reach the disk: the file is not used again before it is cut.
    cut_at_ = end;
    CloseLocked();
}

bool MempoolJournal::OpenLocked(JournalContents* contents, std::string* error) {
    CloseLocked();
    end_ = 0;
    unsynced_ = false;
    last_added_.reset();
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
    // Non-blocking, so that a FIFO at the path cannot hold up the open; it is refused below.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return OsFailure(error);
    fd_ = fd;
    const auto fail = [&] {
        const bool failed = OsFailure(error);
        CloseLocked();
        return failed;
    };
    // A new file's name must survive a crash as well as the records written to it.
    if (!existed) util::SyncDirectory(path_.parent_path());

    struct stat info {};
    if (::fstat(fd_, &info) != 0) return fail();
    // A character device (/dev/null, /dev/full) is written to as it is and has nothing to read.
    if (S_ISCHR(info.st_mode)) {
        cut_at_.reset();
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        CloseLocked();
        if (error != nullptr) *error = path_.string() + ": not a regular file";
        return false;
    }
    auto size = static_cast<uint64_t>(info.st_size);
    if (cut_at_ && size > *cut_at_) {
        if (::ftruncate(fd_, static_cast<off_t>(*cut_at_)) != 0 || SyncData(fd_) != 0) return fail();
        size = *cut_at_;
    }
    cut_at_.reset();

    Resolver resolver;
    ReadResult read;
    if (!ReadRecords(fd_, size, contents != nullptr ? &resolver : nullptr, &read)) return fail();
    end_ = read.good_end;
    if (contents != nullptr) {
        resolver.Finish(contents);
        contents->dropped_records = read.dropped;
        contents->ignored_bytes = read.ignored_bytes;
    }
    // Records appended after damage would never be read back.
    if (end_ < size && (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || SyncData(fd_) != 0)) return fail();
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

bool MempoolJournal::Append(std::span<const primitives::Hash256> removed, const primitives::CTransaction* added,
                            int64_t time_first_seen, bool sync, std::string* error) {
    if (!enabled() || (removed.empty() && added == nullptr)) return true;
    std::vector<uint8_t> bytes;
    for (const primitives::Hash256& txid : removed) AppendRecord(&bytes, kRemovalMark, nullptr, &txid);
    const uint64_t added_at = bytes.size();
    if (added != nullptr) AppendRecord(&bytes, time_first_seen, added, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    if (!util::PwriteAll(fd_, bytes, end_) || (sync && SyncData(fd_) != 0)) {
        const bool failed = OsFailure(error);
        // A record that is not on disk belongs to a transaction that is refused, and one that
        // follows a torn record would never be read.
        RollBackLocked(end_);
        return failed;
    }
    if (added != nullptr) {
        last_added_ = Span{end_ + added_at, end_ + bytes.size()};
    } else {
        last_added_.reset();
    }
    end_ += bytes.size();
    unsynced_ = !sync;  // a sync puts the records before these on disk too
    return true;
}

bool MempoolJournal::Retract(const primitives::Hash256& txid, std::string* error) {
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0 && last_added_ && last_added_->end == end_) {
        const uint64_t start = last_added_->start;
        last_added_.reset();
        if (::ftruncate(fd_, static_cast<off_t>(start)) == 0 && SyncData(fd_) == 0) {
            end_ = start;
            unsynced_ = false;
            return true;
        }
        const bool failed = OsFailure(error);
        RollBackLocked(start);
        return failed;
    }
    std::vector<uint8_t> bytes;
    AppendRecord(&bytes, kRemovalMark, nullptr, &txid);
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    if (!util::PwriteAll(fd_, bytes, end_) || SyncData(fd_) != 0) {
        const bool failed = OsFailure(error);
        RollBackLocked(end_);
        return failed;
    }
    last_added_.reset();
    end_ += bytes.size();
    unsynced_ = false;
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
        if (::ftruncate(fd_, 0) != 0) return OsFailure(error);
        // Empty now, on disk or not: the next record goes first, never after a gap.
        end_ = 0;
        last_added_.reset();
        unsynced_ = true;
        if (SyncData(fd_) != 0) return OsFailure(error);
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
    std::optional<Span> kept;
    if (last_added_ && last_added_->start >= mark) kept = Span{last_added_->start - mark, last_added_->end - mark};
    if (!OpenLocked(nullptr, error)) return false;
    if (kept && kept->end == end_) last_added_ = kept;
    return true;
}

}  // namespace brivane::rpc
