#include "rpc/mempool/persist_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "rpc/mempool/persist_journal_aside.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/hex.h"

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

// A descriptor closed when it goes out of scope, errno kept.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ < 0) return;
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

MempoolJournal::MempoolJournal(std::filesystem::path path)
    : path_(std::move(path)), salt_(path_.empty() ? JournalSalt{} : NewJournalSalt()) {}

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
        salted_ = true;
        kept_salt_sound_ = true;  // nothing is kept there to be read back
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

    // The copy beside the journal keeps its salt over an emptied file and a new start, and reads
    // the records when the header's copies are both damaged.
    const KeptSalt kept = ReadKeptSaltLocked();
    if (kept.salt) salt_ = *kept.salt;
    Resolver resolver;
    JournalScan scan;
    std::function<void(DecodedJournalRecord&&)> on_record;
    if (contents != nullptr) on_record = [&resolver](DecodedJournalRecord&& record) { resolver.Add(std::move(record)); };
    if (!ScanJournalFile(fd_, size, on_record, &scan, kept.salt ? &*kept.salt : nullptr)) return fail();
    end_ = scan.intact_end;
    if (scan.salt) salt_ = *scan.salt;
    uint64_t damaged_bytes = 0;
    uint64_t dropped = 0;
    for (const JournalGap& gap : scan.gaps) {
        damaged_bytes += gap.data_end - gap.range.begin;
        dropped += gap.records;
    }
    std::string set_aside_error;
    const bool set_aside = damaged_bytes > 0 && SetAsideLocked(scan, &set_aside_error);
    // Damage that an earlier start cut without reporting it (killed first) is reported now. The
    // part of its count that was still in the journal when it was written is this damage, found
    // again (a kill before the cut), when the fingerprints agree: counted once, below. Other
    // damage found now is new, and both are reported.
    const std::optional<DamageFingerprint> fingerprint =
        damaged_bytes > 0 ? FingerprintLocked(scan, size) : std::nullopt;
    LoadReportLocked();
    if (pending_report_) {
        UnreportedDamage untold = pending_report_->all;
        if (fingerprint && pending_report_->uncut_fingerprint == fingerprint) {
            untold.records -= pending_report_->uncut.records;
            untold.set_aside_bytes -= pending_report_->uncut.set_aside_bytes;
        }
        unreported_.records += untold.records;
        unreported_.set_aside_bytes += untold.set_aside_bytes;
    }
    pending_report_.reset();
    // Before the damage leaves the journal, its report is on disk: a kill between the two leaves
    // it to the next start. When the count cannot be written, the report is kept in memory only.
    const UnreportedDamage this_damage{dropped, damaged_bytes};
    const UnreportedDamage with_this{unreported_.records + dropped, unreported_.set_aside_bytes + damaged_bytes};
    if (set_aside && WriteReportLocked(with_this, fingerprint ? &*fingerprint : nullptr,
                                       fingerprint ? this_damage : UnreportedDamage{}))
        StepLocked("report: pending");
    // Whether the damage is out of the journal now, so that no later open finds it again.
    bool damage_gone = damaged_bytes == 0;
    bool rewritten = false;  // the file holds its intact records alone, after a fresh header
    if (damaged_bytes > 0 && !set_aside) {
        // Nothing unread is cut: the file stays as it is, and new records go after all of it,
        // where the next read finds them past the damage.
        if (fd_ < 0) return fail();
        end_ = size;
    } else if (scan.intact_end > scan.intact_bytes) {
        // Damage or zeros lie between intact records: the file is replaced by those alone. When
        // that fails (a read-only folder) it stays whole, and new records go after all of it.
        std::string rewrite_error;
        StepLocked("rewrite");
        if (RewriteIntactLocked(scan, &rewrite_error)) {
            damage_gone = rewritten = true;
        } else {
            if (fd_ < 0) return fail();
            end_ = size;
            // The next start finds the damage again, and copies none of it again.
            if (damaged_bytes > 0)
                set_aside_error = rewrite_error + " (a copy of them is in " + set_aside_path().string() + ")";
        }
    } else if (end_ < size) {
        StepLocked("cut");
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || SyncData(fd_) != 0) return fail();
        damage_gone = true;
    }
    // Records go on as the file began: salted after its header, unsalted after the records of an
    // earlier version (read by that version's rules until a full save empties the file). An
    // empty file gets a header with its first record.
    salted_ = scan.salt.has_value() || end_ == 0;
    if (salted_) {
        // A rewrite wrote the header afresh; else its damaged copies are rewritten in place (an
        // empty file has none: it gets its header with its first record).
        if (rewritten) repaired_copies_ += scan.damaged_header_copies;
        RepairSaltCopiesLocked(rewritten || end_ == 0 ? 0 : scan.damaged_header_copies, kept);
        if (fd_ < 0) return fail();
    }
    const uint64_t aside_bytes = set_aside_error.empty() ? damaged_bytes : 0;
    if (damage_gone) {
        // Reported by the next Replay, whichever use of the journal opened it.
        unreported_.records += dropped;
        unreported_.set_aside_bytes += aside_bytes;
    } else if (set_aside) {
        // Still in the journal: each open reports it, and the count on disk goes back to the rest.
        (void)WriteReportLocked(unreported_);
    }
    if (contents != nullptr) {
        resolver.Finish(contents);
        if (!damage_gone) {
            // Still in the journal: each open that reads it for a Replay reports it.
            contents->dropped_records = dropped;
            contents->set_aside_bytes = aside_bytes;
            contents->set_aside_error = set_aside_error;
        }
    }
    return true;
}

bool MempoolJournal::SetAsideLocked(const JournalScan& scan, std::string* error) {
    const std::filesystem::path aside = set_aside_path();
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(aside, ec));
    const OwnedFd out(::open(aside.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
    const auto fail = [&] {
        if (error != nullptr) *error = aside.string() + ": " + std::strerror(errno);
        return false;
    };
    const auto journal_unreadable = [&] {
        // The journal itself cannot be read: it is closed, as after any read failure.
        const int saved = errno;
        CloseLocked();
        errno = saved;
        return OsFailure(error);
    };
    if (out.get() < 0) return fail();
    StepLocked("set aside: opened");
    struct stat info {};
    if (::fstat(out.get(), &info) != 0) return fail();
    const DamagedBytes damage(fd_, scan);
    uint64_t held = 0;
    if (S_ISREG(info.st_mode)) {
        // An earlier copy of this damage, whole or cut short, is not made again.
        std::vector<uint8_t> probe(1);
        if (!HeldAtEnd(out.get(), static_cast<uint64_t>(info.st_size), damage, &held)) {
            // Which of the two failed: a journal that reads is not at fault.
            return damage.Read(0, probe) ? fail() : journal_unreadable();
        }
    }
    // Stretch by stretch, from the first byte the file does not hold yet.
    std::vector<uint8_t> chunk;
    uint64_t stretch_end = 0;  // in the run
    for (const JournalByteRange& range : damage.ranges()) {
        const uint64_t stretch_begin = stretch_end;
        stretch_end += range.end - range.begin;
        if (stretch_end <= held) continue;
        for (uint64_t at = std::max(stretch_begin, held); at < stretch_end;) {
            chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(stretch_end - at, uint64_t{1} << 20)));
            if (!damage.Read(at, chunk)) return journal_unreadable();
            if (!util::WriteAll(out.get(), chunk)) return fail();
            at += chunk.size();
        }
        StepLocked("set aside: written");
    }
    if (SyncData(out.get()) != 0) return fail();
    StepLocked("set aside: synced");
    if (!existed) util::SyncDirectory(aside.parent_path());
    return true;
}

bool MempoolJournal::RewriteIntactLocked(const JournalScan& scan, std::string* error) {
    // The intact stretches: what lies between the gaps, up to the last intact record.
    std::vector<JournalByteRange> intact;
    // A salted file's header is written afresh: a damaged copy of it is not carried over.
    uint64_t from = scan.header_bytes;
    for (const JournalGap& gap : scan.gaps) {
        if (gap.range.begin > from) intact.push_back({from, gap.range.begin});
        from = gap.range.end;
    }
    if (scan.intact_end > from) intact.push_back({from, scan.intact_end});
    std::string write_error;
    const auto writer = [&](std::ofstream& out) {
        if (scan.salt) {
            const std::array<uint8_t, kJournalHeaderBytes> header = EncodeJournalHeader(*scan.salt);
            out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        }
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
    StepLocked("rewrite: replaced");
    CloseLocked();
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OsFailure(error);
    fd_ = fd;
    end_ = scan.intact_bytes;
    return true;
}

namespace {

// A count's number as the node writes it: decimal digits, no sign, no leading zero.
std::optional<uint64_t> ParseCount(std::string_view text) {
    uint64_t value = 0;
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return fields;
}

constexpr std::size_t kFingerprintHexDigits = 32;

}  // namespace

void MempoolJournal::LoadReportLocked() {
    if (report_loaded_) return;
    report_loaded_ = true;
    const std::filesystem::path path = report_path();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    // Something is there: it is reported whatever it holds, and removed once told.
    report_on_disk_ = true;
    const auto unreadable = [&](const std::string& why) { untold_error_ = path.string() + ": " + why; };
    // Read as the journal is: never waiting on a FIFO, only a regular file.
    const OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0) return unreadable(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return unreadable("not a regular file");
    // The longest count the node writes, and one byte more to tell a longer file.
    std::array<char, 20 + 1 + 20 + 1 + kFingerprintHexDigits + 1 + 20 + 1 + 20 + 1 + 1> bytes{};
    const util::ReadOutcome read =
        util::PreadUpTo(in.get(), std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0);
    if (read.error != 0) return unreadable(std::strerror(read.error));
    const std::string_view text(bytes.data(), read.bytes);
    const auto not_ours = [&] { unreadable("not a count of damaged records as this node writes one"); };
    if (text.empty() || text.back() != '\n') return not_ours();
    const std::vector<std::string_view> fields = SplitFields(text.substr(0, text.size() - 1));
    if (fields.size() != 2 && fields.size() != 5) return not_ours();
    UntoldCount count;
    const std::optional<uint64_t> records = ParseCount(fields[0]);
    const std::optional<uint64_t> set_aside = ParseCount(fields[1]);
    if (!records || !set_aside || *records == 0) return not_ours();
    count.all = UnreportedDamage{*records, *set_aside};
    if (fields.size() == 5) {
        std::vector<uint8_t> digest;
        const std::optional<uint64_t> uncut_records = ParseCount(fields[3]);
        const std::optional<uint64_t> uncut_bytes = ParseCount(fields[4]);
        if (fields[2].size() != kFingerprintHexDigits || !util::HexDecode(fields[2], &digest) ||
            util::HexEncode(digest) != fields[2] || !uncut_records || !uncut_bytes || *uncut_records > *records ||
            *uncut_bytes > *set_aside)
            return not_ours();
        if (*uncut_records > 0) {
            DamageFingerprint fingerprint{};
            std::copy(digest.begin(), digest.end(), fingerprint.begin());
            count.uncut_fingerprint = fingerprint;
            count.uncut = UnreportedDamage{*uncut_records, *uncut_bytes};
        }
    }
    pending_report_ = count;
}

bool MempoolJournal::WriteReportLocked(const UnreportedDamage& counts, const DamageFingerprint* fingerprint,
                                       const UnreportedDamage& uncut) {
    if (counts.records == 0) {
        std::error_code ec;
        if (report_on_disk_ && !std::filesystem::remove(report_path(), ec) && ec) return false;
        report_on_disk_ = false;
        return true;
    }
    const DamageFingerprint none{};
    const bool named = fingerprint != nullptr && uncut.records > 0;
    const std::string text = std::to_string(counts.records) + " " + std::to_string(counts.set_aside_bytes) + " " +
                             util::HexEncode(named ? *fingerprint : none) + " " +
                             std::to_string(named ? uncut.records : 0) + " " +
                             std::to_string(named ? uncut.set_aside_bytes : 0) + "\n";
    std::string ignored;
    if (!util::AtomicWriteFileBytes(report_path(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                    &ignored))
        return false;
    report_on_disk_ = true;
    return true;
}

std::optional<MempoolJournal::DamageFingerprint> MempoolJournal::FingerprintLocked(const JournalScan& scan,
                                                                                   uint64_t size) const {
    // The file's size and the damaged stretches' places, then the damaged bytes a chunk at a time.
    std::vector<uint8_t> places;
    const auto put = [&places](uint64_t value) {
        for (std::size_t i = 0; i < 8; ++i) places.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(size);
    for (const JournalGap& gap : scan.gaps) {
        put(gap.range.begin);
        put(gap.data_end);
    }
    primitives::Hash256 digest = crypto::Sha256(places);
    const DamagedBytes damage(fd_, scan);
    std::vector<uint8_t> chained(2 * primitives::Hash256::kSize);
    std::vector<uint8_t> chunk;
    for (uint64_t at = 0; at < damage.size(); at += chunk.size()) {
        chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(damage.size() - at, uint64_t{1} << 20)));
        if (!damage.Read(at, chunk)) return std::nullopt;
        std::copy(digest.span().begin(), digest.span().end(), chained.begin());
        const primitives::Hash256 part = crypto::Sha256(chunk);
        std::copy(part.span().begin(), part.span().end(), chained.begin() + primitives::Hash256::kSize);
        digest = crypto::Sha256(chained);
    }
    DamageFingerprint fingerprint{};
    std::copy_n(digest.span().begin(), fingerprint.size(), fingerprint.begin());
    return fingerprint;
}

MempoolJournal::KeptSalt MempoolJournal::ReadKeptSaltLocked() const {
    KeptSalt kept;
    std::error_code ec;
    kept.present = std::filesystem::exists(std::filesystem::symlink_status(salt_path(), ec));
    if (!kept.present) return kept;
    const OwnedFd in(::open(salt_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kept;
    // One byte more than a copy, to tell a longer file.
    std::array<uint8_t, kJournalSaltCopyBytes + 1> bytes{};
    const util::ReadOutcome read = util::PreadUpTo(in.get(), bytes, 0);
    if (read.error == 0) kept.salt = DecodeJournalSaltCopy(std::span<const uint8_t>(bytes).first(read.bytes));
    return kept;
}

void MempoolJournal::RepairSaltCopiesLocked(uint32_t damaged_header_copies, const KeptSalt& kept) {
    if (damaged_header_copies > 0) {
        StepLocked("salt: header");
        const std::array<uint8_t, kJournalHeaderBytes> header = EncodeJournalHeader(salt_);
        if (util::PwriteAll(fd_, header, 0) && SyncData(fd_) == 0) {
            repaired_copies_ += damaged_header_copies;
        }
    }
    kept_salt_sound_ = kept.salt == salt_;
    if (kept_salt_sound_) return;
    StepLocked("salt: beside");
    const std::array<uint8_t, kJournalSaltCopyBytes> copy = EncodeJournalSaltCopy(salt_);
    std::string ignored;
    // A copy that was missing (a journal from before it was kept) is no damage; one that was
    // there and unsound, or told another salt, is. One that cannot be written is left to the
    // next open: the header still holds the salt.
    if (!util::AtomicWriteFileBytes(salt_path(), copy, &ignored)) return;
    kept_salt_sound_ = true;
    if (kept.present) ++repaired_copies_;
}

void MempoolJournal::ReportDelivered() {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Damage found since the Replay (by another use of the journal) stays counted.
    (void)WriteReportLocked(unreported_);
}

bool MempoolJournal::Replay(JournalContents* contents, std::string* error) {
    *contents = JournalContents{};
    if (!enabled()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
        if (!OpenLocked(contents, error)) return false;
    } else {
        // No journal: a count an earlier start left is all there is to report.
        LoadReportLocked();
        if (pending_report_) {
            unreported_.records += pending_report_->all.records;
            unreported_.set_aside_bytes += pending_report_->all.set_aside_bytes;
            pending_report_.reset();
        }
    }
    // With the damage that an earlier open (a removal appended while mempool.json reloaded)
    // took out of the journal: reported once, here.
    contents->dropped_records += unreported_.records;
    contents->set_aside_bytes += unreported_.set_aside_bytes;
    contents->set_aside_path = set_aside_path();
    contents->repaired_salt_copies = repaired_copies_;
    contents->untold_count_error = std::move(untold_error_);
    unreported_ = UnreportedDamage{};
    repaired_copies_ = 0;
    untold_error_.clear();
    return true;
}

bool MempoolJournal::Append(std::span<const primitives::Hash256> removed, const primitives::CTransaction* added,
                            int64_t time_first_seen, bool sync, std::string* error) {
    if (!enabled() || (removed.empty() && added == nullptr)) return true;
    // Removal records per write: 48 bytes each, so about 192 KiB.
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
    if (end_ == 0) {
        // The file's first record: its header goes first, and the file is salted from now on.
        // (An open that found a file of an earlier version kept no copy of the salt beside it.)
        if (!kept_salt_sound_) RepairSaltCopiesLocked(0, ReadKeptSaltLocked());
        salted_ = true;
        const std::array<uint8_t, kJournalHeaderBytes> header = EncodeJournalHeader(salt_);
        bytes.assign(header.begin(), header.end());
    }
    const JournalSalt* const salt = salted_ ? &salt_ : nullptr;
    for (std::size_t i = 0; i < removed.size(); ++i) {
        EncodeJournalRecord(&bytes, salt, kRemovalMark, nullptr, &removed[i]);
        if ((i + 1) % kRemovalsPerWrite == 0 && !write()) return fail();
    }
    const uint64_t added_at = at + bytes.size();
    if (added != nullptr) EncodeJournalRecord(&bytes, salt, time_first_seen, added, nullptr);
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
    if (fd_ < 0 && !OpenLocked(nullptr, error)) return false;
    std::vector<uint8_t> bytes;
    if (end_ == 0) {
        if (!kept_salt_sound_) RepairSaltCopiesLocked(0, ReadKeptSaltLocked());
        salted_ = true;
        const std::array<uint8_t, kJournalHeaderBytes> header = EncodeJournalHeader(salt_);
        bytes.assign(header.begin(), header.end());
    }
    EncodeJournalRecord(&bytes, salted_ ? &salt_ : nullptr, kRemovalMark, nullptr, &txid);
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
    // A salted file's records start after its header: a mark at or before it drops none.
    const uint64_t header_bytes = salted_ ? kJournalHeaderBytes : 0;
    if (mark <= header_bytes) return *emptied = true;
    // Records were appended while the save ran: the file is replaced by them alone (after the
    // header of a salted file), in one step.
    std::vector<uint8_t> tail;
    if (!ReadRange(fd_, mark, end_, &tail)) return OsFailure(error);
    if (salted_) {
        const std::array<uint8_t, kJournalHeaderBytes> header = EncodeJournalHeader(salt_);
        tail.insert(tail.begin(), header.begin(), header.end());
    }
    std::string write_error;
    if (!util::AtomicWriteFileBytes(path_, tail, &write_error)) {
        if (error != nullptr) *error = path_.string() + ": " + write_error;
        return false;
    }
    std::optional<Span> kept;
    if (last_added_ && last_added_->start >= mark)
        kept = Span{last_added_->start - mark + header_bytes, last_added_->end - mark + header_bytes};
    // The file is replaced: its old records are gone whether the reopen works or not.
    *emptied = true;
    if (!OpenLocked(nullptr, error)) return false;
    if (kept && kept->end == end_) last_added_ = kept;
    return true;
}

}  // namespace brivane::rpc
