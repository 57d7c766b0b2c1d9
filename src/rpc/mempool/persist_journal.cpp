#include "rpc/mempool/persist_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace brivane::rpc {
namespace {

// Folds the records, in file order, into what the pool holds at the journal's end: a
// transaction's last record decides, and an admission keeps the place of its last record.
class Resolver {
public:
    void Add(DecodedJournalRecord record) {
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
    JournalScan scan;
    std::function<void(DecodedJournalRecord&&)> on_record;
    if (contents != nullptr) on_record = [&resolver](DecodedJournalRecord&& record) { resolver.Add(std::move(record)); };
    if (!ScanJournalFile(fd_, size, on_record, &scan)) return fail();
    end_ = scan.intact_end;
    uint64_t damaged_bytes = 0;
    uint64_t dropped = 0;
    for (const JournalGap& gap : scan.gaps) {
        damaged_bytes += gap.data_end - gap.range.begin;
        dropped += gap.records;
    }
    std::string set_aside_error;
    if (damaged_bytes > 0 && !SetAsideLocked(scan, &set_aside_error)) {
        // Nothing unread is cut: the file stays as it is, and new records go after all of it,
        // where the next read finds them past the damage.
        if (fd_ < 0) return fail();
        end_ = size;
    } else if (scan.intact_end > scan.intact_bytes) {
        // Damage or zeros lie between intact records: the file is replaced by those alone. When
        // that fails it stays whole, and new records go after all of it.
        if (!RewriteIntactLocked(scan, &set_aside_error)) {
            if (fd_ < 0) return fail();
            end_ = size;
        }
    } else if (end_ < size && (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || SyncData(fd_) != 0)) {
        return fail();
    }
    if (contents != nullptr) {
        resolver.Finish(contents);
        contents->dropped_records = dropped;
        contents->set_aside_path = set_aside_path();
        contents->set_aside_error = set_aside_error;
        contents->set_aside_bytes = set_aside_error.empty() ? damaged_bytes : 0;
    }
    return true;
}

bool MempoolJournal::SetAsideLocked(const JournalScan& scan, std::string* error) {
    const std::filesystem::path aside = set_aside_path();
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(aside, ec));
    const int out = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
    const auto fail = [&] {
        if (error != nullptr) *error = aside.string() + ": " + std::strerror(errno);
        if (out >= 0) ::close(out);
        return false;
    };
    if (out < 0) return fail();
    std::vector<uint8_t> chunk;
    for (const JournalGap& gap : scan.gaps) {
        for (uint64_t at = gap.range.begin; at < gap.data_end;) {
            chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(gap.data_end - at, uint64_t{1} << 20)));
            if (!util::PreadExact(fd_, chunk, at)) {
                // The journal itself cannot be read: it is closed, as after any read failure.
                const int saved = errno;
                ::close(out);
                CloseLocked();
                errno = saved;
                return OsFailure(error);
            }
            if (!util::WriteAll(out, chunk)) return fail();
            at += chunk.size();
        }
    }
    if (SyncData(out) != 0) return fail();
    ::close(out);
    if (!existed) util::SyncDirectory(aside.parent_path());
    return true;
}

bool MempoolJournal::RewriteIntactLocked(const JournalScan& scan, std::string* error) {
    // The intact stretches: what lies between the gaps, up to the last intact record.
    std::vector<JournalByteRange> intact;
    uint64_t from = 0;
    for (const JournalGap& gap : scan.gaps) {
        if (gap.range.begin > from) intact.push_back({from, gap.range.begin});
        from = gap.range.end;
    }
    if (scan.intact_end > from) intact.push_back({from, scan.intact_end});
    std::string write_error;
    const auto writer = [&](std::ofstream& out) {
        std::vector<uint8_t> chunk;
        for (const JournalByteRange& range : intact) {
            for (uint64_t at = range.begin; at < range.end;) {
                chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(range.end - at, uint64_t{1} << 20)));
                if (!util::PreadExact(fd_, chunk, at)) {
                    write_error = std::strerror(errno);
                    return false;
                }
                out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
                at += chunk.size();
            }
        }
        return static_cast<bool>(out);
    };
    if (!util::AtomicWriteFile(path_, writer, &write_error)) {
        // The file is as it was, and fd_ still open on it.
        if (error != nullptr) *error = path_.string() + ": " + write_error;
        return false;
    }
    CloseLocked();
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OsFailure(error);
    fd_ = fd;
    end_ = scan.intact_bytes;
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
    // Removal records per write: 45 bytes each, so about 180 KiB.
    constexpr std::size_t kRemovalsPerWrite = 4096;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    const uint64_t start = end_;
    uint64_t at = start;
    std::vector<uint8_t> bytes;
    const auto write = [&] {
        if (!util::PwriteAll(fd_, bytes, at)) return false;
        at += bytes.size();
        bytes.clear();
        return true;
    };
    const auto fail = [&] {
        const bool failed = OsFailure(error);
        // A record that is not on disk belongs to a transaction that is refused, and one that
        // follows a torn record would never be read.
        RollBackLocked(start);
        return failed;
    };
    for (std::size_t i = 0; i < removed.size(); ++i) {
        EncodeJournalRecord(&bytes, kRemovalMark, nullptr, &removed[i]);
        if ((i + 1) % kRemovalsPerWrite == 0 && !write()) return fail();
    }
    const uint64_t added_at = at + bytes.size();
    if (added != nullptr) EncodeJournalRecord(&bytes, time_first_seen, added, nullptr);
    if (!write() || (sync && SyncData(fd_) != 0)) return fail();
    if (added != nullptr) {
        last_added_ = Span{added_at, at};
    } else {
        last_added_.reset();
    }
    end_ = at;
    unsynced_ = !sync;  // a sync puts the records before these on disk too
    return true;
}

bool MempoolJournal::Retract(const primitives::Hash256& txid, std::string* error) {
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0 && last_added_ && last_added_->end == end_ && (!held_mark_ || last_added_->start >= *held_mark_)) {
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
    EncodeJournalRecord(&bytes, kRemovalMark, nullptr, &txid);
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
    if (!unsynced_) return true;
    // Closed after a failed rollback: what was written before it still has to reach the disk,
    // through the file reopened (which first makes the pending cut).
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    if (SyncData(fd_) != 0) return OsFailure(error);
    unsynced_ = false;
    return true;
}

uint64_t MempoolJournal::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_mark_ = end_;
    return end_;
}

bool MempoolJournal::DropThrough(uint64_t mark, std::string* error, bool* emptied) {
    bool ignored = false;
    if (emptied == nullptr) emptied = &ignored;
    *emptied = false;
    if (!enabled()) return *emptied = true;
    std::lock_guard<std::mutex> lock(mutex_);
    held_mark_.reset();
    if (fd_ < 0) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return *emptied = true;
        if (!OpenLocked(nullptr, error)) return false;
    }
    if (end_ == 0) return *emptied = true;
    // Past the end: the file was rewritten since the mark (a reopen after damage), and which of
    // its records the save holds cannot be told; they stay, to be replayed harmlessly.
    if (mark > end_) return true;
    if (mark == end_) {
        // The save holds everything: an empty file. A crash before the truncation is on disk
        // leaves records that the reload finds in the pool already.
        if (::ftruncate(fd_, 0) != 0) return OsFailure(error);
        // Empty now, on disk or not: the next record goes first, never after a gap.
        end_ = 0;
        last_added_.reset();
        unsynced_ = true;
        if (SyncData(fd_) != 0) return OsFailure(error);
        unsynced_ = false;
        return *emptied = true;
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
    // The file is replaced: its old records are gone whether the reopen works or not.
    *emptied = true;
    if (!OpenLocked(nullptr, error)) return false;
    if (kept && kept->end == end_) last_added_ = kept;
    return true;
}

}  // namespace brivane::rpc
