#include "rpc/mempool/persist_journal_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mempool/persist_journal.h"
#include "util/endian.h"
#include "util/fd_io.h"
#include "util/random.h"

namespace brivane::rpc {
namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kHeaderBytes = kLengthBytes + kChecksumBytes;
constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kRemovalPayloadBytes = kTimeBytes + primitives::Hash256::kSize;
// No transaction is larger than a block's weight allows; a longer length is damage.
constexpr uint32_t kMaxPayloadBytes = 8'000'000;
// How much of the file is read at once.
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
// Past damage, a record is only taken whose time field is one the pool writes: the removal
// mark, or a first-seen time from 0 up to here (tens of thousands of years away). Random bytes
// pass this and a plausible length about once in four billion offsets, so the search hashes
// almost nothing but real records.
constexpr int64_t kLatestPlausibleTime = int64_t{1} << 40;
// What one walk may read and hash, in bytes: a few passes over the file, and room for the largest
// record and the one after it in a small file. Crafted bytes (a transaction holding what looks
// like records at many offsets, each claiming a long payload) would otherwise cost the square of
// the file's size; past the allowance the rest of the file counts as damage, set aside unread.
constexpr uint64_t kExaminePassesPerByte = 8;
constexpr uint64_t kExamineAllowance = 2 * uint64_t{kMaxPayloadBytes};

constexpr std::array<uint8_t, 4> kHeaderMagic = {'B', 'V', 'J', '1'};
static_assert(kHeaderMagic.size() + JournalSalt::kSize + kChecksumBytes == kJournalSaltCopyBytes);

std::array<uint8_t, kChecksumBytes> FirstBytes(const primitives::Hash256& digest) {
    std::array<uint8_t, kChecksumBytes> out{};
    std::copy_n(digest.span().begin(), kChecksumBytes, out.begin());
    return out;
}

// A record's check: keyed by the file's salt when it has one.
std::array<uint8_t, kChecksumBytes> Checksum(const JournalSalt* salt, std::span<const uint8_t> payload) {
    const primitives::Hash256 digest = crypto::Sha256(payload);
    if (salt == nullptr) return FirstBytes(digest);
    std::array<uint8_t, JournalSalt::kSize + primitives::Hash256::kSize> keyed{};
    std::copy(salt->bytes.begin(), salt->bytes.end(), keyed.begin());
    std::copy(digest.span().begin(), digest.span().end(), keyed.begin() + JournalSalt::kSize);
    return FirstBytes(crypto::Sha256(keyed));
}

// The check of one copy of the salt: over the magic and the salt.
std::array<uint8_t, kChecksumBytes> HeaderCheck(std::span<const uint8_t> magic_and_salt) {
    return FirstBytes(crypto::Sha256(magic_and_salt));
}

// The header at the file's start: the salt of its first sound copy, and how many of its copies
// are not sound or tell another salt.
struct HeaderRead {
    std::optional<JournalSalt> salt;
    uint32_t damaged_copies = 0;
};

HeaderRead ReadHeader(int fd, uint64_t size, bool* failed) {
    HeaderRead read;
    if (size < kJournalHeaderBytes) return read;
    std::array<uint8_t, kJournalHeaderBytes> header{};
    if (!util::PreadExact(fd, header, 0)) {
        *failed = true;
        return read;
    }
    for (std::size_t copy = 0; copy < 2; ++copy) {
        const std::optional<JournalSalt> salt = DecodeJournalSaltCopy(
            std::span<const uint8_t>(header).subspan(copy * kJournalSaltCopyBytes, kJournalSaltCopyBytes));
        if (!salt || (read.salt && *read.salt != *salt)) {
            ++read.damaged_copies;
        } else {
            read.salt = salt;
        }
    }
    return read;
}

// False for a payload that is neither kind: unusable even though its checksum matched.
bool DecodePayload(std::span<const uint8_t> payload, DecodedJournalRecord* out) {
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

// The file read through windows, and the record tests on top of it. After a read error every
// call answers "nothing" and failed() holds, with errno as the read left it.
// Two windows: the walk's own, of kWindowBytes, moving forwards, and a small one for looking
// ahead at what follows a record found after damage, so that a look far ahead and back costs a
// few bytes, not two reloads of the large window.
class JournalReader {
public:
    enum class Use : uint8_t { kWalk, kLookAhead };

    JournalReader(int fd, uint64_t size, const JournalSalt* salt)
        : fd_(fd), size_(size), salt_(salt), allowance_(kExaminePassesPerByte * size + kExamineAllowance) {
        windows_[0].capacity = kWindowBytes;
        windows_[1].capacity = kLookAheadBytes;
    }

    [[nodiscard]] bool failed() const { return failed_; }
    // The walk has read and hashed what it may: no further record is looked for.
    [[nodiscard]] bool exhausted() const { return examined_ > allowance_; }
    [[nodiscard]] uint64_t examined() const { return examined_; }

    // The size of the intact record at `at`, handing its content to *out; 0 when there is none.
    // `searching`: `at` follows damage, so the record's time field must be one the pool writes.
    uint64_t IntactAt(uint64_t at, bool searching, DecodedJournalRecord* out, Use use = Use::kWalk) {
        const uint64_t claimed = ClaimedAt(at, searching, use);
        if (claimed == 0) return 0;
        const auto length = static_cast<uint32_t>(claimed - kHeaderBytes);
        std::array<uint8_t, kChecksumBytes> expected{};
        const std::span<const uint8_t> head = View(at, kHeaderBytes, use);
        if (head.size() < kHeaderBytes) return 0;
        std::copy_n(head.begin() + kLengthBytes, kChecksumBytes, expected.begin());
        examined_ += length;  // hashed
        std::span<const uint8_t> payload;
        if (claimed <= window(use).capacity) {
            const std::span<const uint8_t> whole = View(at, claimed, use);
            if (whole.size() < claimed) return 0;
            payload = whole.subspan(kHeaderBytes, length);
        } else {
            long_payload_.resize(length);
            examined_ += length;
            if (!util::PreadExact(fd_, long_payload_, at + kHeaderBytes)) {
                failed_ = true;
                return 0;
            }
            payload = long_payload_;
        }
        if (failed_ || Checksum(salt_, payload) != expected || !DecodePayload(payload, out)) return 0;
        return claimed;
    }

    // The size of the record at `at`, which follows damage or zeros, when it is intact and what
    // follows it is sound too: the end of the file, zeros up to it, or another intact record
    // (after zeros or not); 0 otherwise. A checksum alone would adopt a record that the bytes
    // of a transaction form, when the search starts inside that transaction: the record after
    // it would have to be formed there too. What follows is looked at before anything is
    // hashed, so that a stretch of headers that lead nowhere costs no hashing.
    uint64_t FoundAt(uint64_t at, DecodedJournalRecord* out) {
        const uint64_t claimed = ClaimedAt(at, /*searching=*/true, Use::kWalk);
        if (claimed == 0) return 0;
        const uint64_t end = at + claimed;
        const uint64_t non_zero = FindNonZero(end, Use::kLookAhead);
        if (failed_) return 0;
        // A record's length is never zero, so the next one starts at most three bytes before its
        // first non-zero byte, and not before `end`.
        const uint64_t first_next = non_zero >= end + 3 ? non_zero - 3 : end;
        bool next_claimed = non_zero >= size_;
        for (uint64_t next = first_next; !next_claimed && next <= non_zero; ++next)
            next_claimed = ClaimedAt(next, /*searching=*/true, Use::kLookAhead) > 0;
        if (!next_claimed || IntactAt(at, /*searching=*/true, out) == 0) return 0;
        if (non_zero >= size_) return claimed;
        DecodedJournalRecord ignored;
        for (uint64_t next = first_next; next <= non_zero; ++next) {
            if (IntactAt(next, /*searching=*/true, &ignored, Use::kLookAhead) > 0) return claimed;
        }
        return 0;
    }

    // Where the length field at `at` says the next record starts, when the field can be a
    // record's (its time field and checksum aside); 0 otherwise.
    uint64_t LengthLeadsTo(uint64_t at) {
        if (size_ - at < kHeaderBytes) return 0;
        const std::span<const uint8_t> head = View(at, kHeaderBytes, Use::kLookAhead);
        if (head.size() < kHeaderBytes) return 0;
        const uint32_t length = util::LoadLe32(head.data());
        if (length < kTimeBytes || length > kMaxPayloadBytes || size_ - at - kHeaderBytes < length) return 0;
        return at + kHeaderBytes + length;
    }

    // The first non-zero byte at or after `from`, or the size when there is none. Holes of a
    // sparse file are jumped over without reading them.
    uint64_t FindNonZero(uint64_t from, Use use = Use::kWalk) {
        while (from < size_ && !failed_) {
            const Window& w = window(use);
            const bool in_window = from >= w.begin && from - w.begin < w.bytes.size();
            if (!in_window) {
                const off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
                if (data < 0 && errno == ENXIO) return size_;  // nothing but a hole from here on
                if (data > 0 && static_cast<uint64_t>(data) > from) from = std::min(size_, static_cast<uint64_t>(data));
                if (from >= size_) return size_;
            }
            const std::span<const uint8_t> bytes = View(from, 1, use);
            const auto hit = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
            const auto scanned = static_cast<uint64_t>(hit - bytes.begin());
            examined_ += scanned;
            if (hit != bytes.end()) return from + scanned;
            from += bytes.size();
        }
        return size_;
    }

    // The records lost in the damaged stretch [begin, data_end) of a gap that ends at `end`: the
    // number of lengths that chain from `begin` to at least `data_end` within the gap, else one.
    uint64_t RecordsIn(uint64_t begin, uint64_t data_end, uint64_t end) {
        uint64_t count = 0;
        uint64_t at = begin;
        while (at < data_end && end - at >= kHeaderBytes) {
            const std::span<const uint8_t> head = View(at, kHeaderBytes, Use::kWalk);
            if (head.size() < kHeaderBytes) break;
            const uint32_t length = util::LoadLe32(head.data());
            if (length < kTimeBytes || length > kMaxPayloadBytes || end - at - kHeaderBytes < length) break;
            at += kHeaderBytes + length;
            ++count;
        }
        return at >= data_end && count > 0 ? count : 1;
    }

private:
    static constexpr std::size_t kLookAheadBytes = std::size_t{4} << 10;

    struct Window {
        std::size_t capacity = 0;
        uint64_t begin = 0;  // where `bytes` starts in the file
        std::vector<uint8_t> bytes;
    };

    Window& window(Use use) { return windows_[static_cast<std::size_t>(use)]; }

    // At least min(need, size - at) bytes from `at` on (need at most the window's capacity);
    // empty after a read error.
    std::span<const uint8_t> View(uint64_t at, std::size_t need, Use use) {
        Window& w = window(use);
        const uint64_t wanted = std::min<uint64_t>(need, size_ - at);
        if (!failed_ && at >= w.begin && at - w.begin <= w.bytes.size() && w.begin + w.bytes.size() - at >= wanted)
            return std::span<const uint8_t>(w.bytes).subspan(static_cast<std::size_t>(at - w.begin));
        if (failed_) return {};
        w.bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(w.capacity, size_ - at)));
        examined_ += w.bytes.size();
        if (!util::PreadExact(fd_, w.bytes, at)) {
            failed_ = true;
            w.bytes.clear();
            return {};
        }
        w.begin = at;
        return w.bytes;
    }

    // The size the record at `at` claims, when its header can be one: a length that fits, and,
    // `searching`, a time field that the pool writes; 0 otherwise (and once the walk is
    // exhausted).
    uint64_t ClaimedAt(uint64_t at, bool searching, Use use) {
        if (exhausted() || size_ - at < kHeaderBytes + kTimeBytes) return 0;
        const std::span<const uint8_t> head = View(at, kHeaderBytes + kTimeBytes, use);
        if (head.size() < kHeaderBytes + kTimeBytes) return 0;
        const uint32_t length = util::LoadLe32(head.data());
        if (length < kTimeBytes || length > kMaxPayloadBytes || size_ - at - kHeaderBytes < length) return 0;
        if (searching) {
            const auto time_field = static_cast<int64_t>(util::LoadLittleEndian<uint64_t>(head.data() + kHeaderBytes));
            const bool removal = time_field == MempoolJournal::kRemovalMark;
            if (removal ? length != kRemovalPayloadBytes : (time_field < 0 || time_field >= kLatestPlausibleTime))
                return 0;
        }
        return kHeaderBytes + length;
    }

    const int fd_;
    const uint64_t size_;
    const JournalSalt* const salt_;  // the file's, or null (an earlier version's file)
    std::array<Window, 2> windows_;  // by Use
    std::vector<uint8_t> long_payload_;  // a record longer than the window
    bool failed_ = false;
    const uint64_t allowance_;  // what may be examined: read into a window, scanned, or hashed
    uint64_t examined_ = 0;
};

}  // namespace

JournalSalt NewJournalSalt() {
    JournalSalt salt;
    util::GetRandomBytesOrAbort(salt.bytes.data(), salt.bytes.size());
    return salt;
}

std::array<uint8_t, kJournalSaltCopyBytes> EncodeJournalSaltCopy(const JournalSalt& salt) {
    std::array<uint8_t, kJournalSaltCopyBytes> copy{};
    std::copy(kHeaderMagic.begin(), kHeaderMagic.end(), copy.begin());
    std::copy(salt.bytes.begin(), salt.bytes.end(), copy.begin() + kHeaderMagic.size());
    const std::array<uint8_t, kChecksumBytes> check =
        HeaderCheck(std::span<const uint8_t>(copy).first(kHeaderMagic.size() + JournalSalt::kSize));
    std::copy(check.begin(), check.end(), copy.begin() + kHeaderMagic.size() + JournalSalt::kSize);
    return copy;
}

std::optional<JournalSalt> DecodeJournalSaltCopy(std::span<const uint8_t> bytes) {
    if (bytes.size() != kJournalSaltCopyBytes) return std::nullopt;
    if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), bytes.begin())) return std::nullopt;
    const std::span<const uint8_t> signed_part = bytes.first(kHeaderMagic.size() + JournalSalt::kSize);
    const std::array<uint8_t, kChecksumBytes> check = HeaderCheck(signed_part);
    if (!std::equal(check.begin(), check.end(), bytes.begin() + static_cast<std::ptrdiff_t>(signed_part.size())))
        return std::nullopt;
    JournalSalt salt;
    std::copy_n(bytes.begin() + kHeaderMagic.size(), JournalSalt::kSize, salt.bytes.begin());
    return salt;
}

std::array<uint8_t, kJournalHeaderBytes> EncodeJournalHeader(const JournalSalt& salt) {
    const std::array<uint8_t, kJournalSaltCopyBytes> copy = EncodeJournalSaltCopy(salt);
    std::array<uint8_t, kJournalHeaderBytes> header{};
    std::copy(copy.begin(), copy.end(), header.begin());
    std::copy(copy.begin(), copy.end(), header.begin() + kJournalSaltCopyBytes);
    return header;
}

void EncodeJournalRecord(std::vector<uint8_t>* out, const JournalSalt* salt, int64_t time_field,
                         const primitives::CTransaction* tx, const primitives::Hash256* txid) {
    const std::size_t at = out->size();
    out->resize(at + kHeaderBytes + kTimeBytes);
    util::StoreLittleEndian(out->data() + at + kHeaderBytes, static_cast<uint64_t>(time_field));
    if (tx != nullptr) primitives::SerializeTransaction(*tx, *out, /*with_witness=*/true);
    if (txid != nullptr) out->insert(out->end(), txid->span().begin(), txid->span().end());
    const std::span<const uint8_t> payload = std::span<const uint8_t>(*out).subspan(at + kHeaderBytes);
    util::StoreLe32(out->data() + at, static_cast<uint32_t>(payload.size()));
    const std::array<uint8_t, kChecksumBytes> sum = Checksum(salt, payload);
    std::copy(sum.begin(), sum.end(), out->begin() + static_cast<std::ptrdiff_t>(at + kLengthBytes));
}

bool ScanJournalFile(int fd, uint64_t size, const std::function<void(DecodedJournalRecord&&)>& on_record,
                     JournalScan* scan, const JournalSalt* kept_salt) {
    *scan = JournalScan{};
    bool header_failed = false;
    const HeaderRead header = ReadHeader(fd, size, &header_failed);
    if (header_failed) return false;
    scan->salt = header.salt;
    scan->damaged_header_copies = header.damaged_copies;
    if (!scan->salt && kept_salt != nullptr && size > 0) {
        // No sound copy in the file: a salted file whose header is damaged, unless it is an
        // earlier version's (an intact unsalted record at its start, which damage does not form).
        DecodedJournalRecord first;
        JournalReader unsalted(fd, size, nullptr);
        const bool earlier_version = unsalted.IntactAt(0, /*searching=*/false, &first) > 0;
        if (unsalted.failed()) return false;
        if (!earlier_version) {
            scan->salt = *kept_salt;
            scan->damaged_header_copies = 2;
        }
    }
    const JournalSalt* const salt = scan->salt ? &*scan->salt : nullptr;
    JournalReader reader(fd, size, salt);
    uint64_t at = 0;
    if (salt != nullptr) {
        // The header counts as intact, damaged or not: it begins every rewrite of the file, and
        // a damaged one is written afresh from the salt.
        scan->header_bytes = scan->intact_end = scan->intact_bytes = kJournalHeaderBytes;
        at = std::min<uint64_t>(size, kJournalHeaderBytes);
    }
    while (at < size) {
        DecodedJournalRecord decoded;
        if (const uint64_t record = reader.IntactAt(at, /*searching=*/false, &decoded); record > 0) {
            if (on_record) on_record(std::move(decoded));
            at += record;
            scan->intact_end = at;
            scan->intact_bytes += record;
            continue;
        }
        if (reader.failed()) return false;
        // A gap from `at` to the next intact record. A record's length is never zero, so one
        // can start only up to three bytes before a non-zero byte: zeros are passed over.
        JournalGap gap;
        gap.range.begin = at;
        uint64_t last_non_zero_end = reader.FindNonZero(at) == at ? at + 1 : at;
        uint64_t next = size;
        // Where the length fields chain to from the gap's start: a record found exactly there
        // is where the damaged records' own lengths say the next begins (damage that spared
        // them), and is taken on its checksum. The chain never lands inside a record whose
        // length is sound, so a record formed inside it is not taken so. 0: the chain broke.
        uint64_t chained = reader.LengthLeadsTo(at);
        for (uint64_t from = at + 1; from < size;) {
            const uint64_t non_zero = reader.FindNonZero(from);
            if (non_zero >= size) break;
            const uint64_t candidate = non_zero >= from + 3 ? non_zero - 3 : from;
            uint64_t found = 0;
            if (salt != nullptr) {
                // Its check is the writer's: taken whatever lies around it.
                found = reader.IntactAt(candidate, /*searching=*/true, &decoded);
            } else {
                while (chained != 0 && chained < candidate) chained = reader.LengthLeadsTo(chained);
                found = chained == candidate ? reader.IntactAt(candidate, /*searching=*/true, &decoded)
                                             : reader.FoundAt(candidate, &decoded);
            }
            if (found > 0) {
                next = candidate;
                break;
            }
            if (candidate == non_zero) last_non_zero_end = non_zero + 1;
            from = candidate + 1;
        }
        if (reader.failed()) return false;
        gap.range.end = next;
        // A gap that an intact record ends is set aside whole unless it is all zeros; the tail
        // only up to its last non-zero byte, so that zeros past a torn record are no damage.
        const bool any_data = last_non_zero_end > at;
        gap.data_end = !any_data ? at : next < size ? next : last_non_zero_end;
        gap.records = any_data ? reader.RecordsIn(at, gap.data_end, next) : 0;
        if (reader.failed()) return false;
        scan->gaps.push_back(gap);
        at = next;
    }
    scan->examined_bytes = reader.examined();
    return true;
}

}  // namespace brivane::rpc
