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

std::array<uint8_t, kChecksumBytes> Checksum(std::span<const uint8_t> payload) {
    const primitives::Hash256 digest = crypto::Sha256(payload);
    std::array<uint8_t, kChecksumBytes> out{};
    std::copy_n(digest.span().begin(), kChecksumBytes, out.begin());
    return out;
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

// The file read through a window of kWindowBytes, and the record tests on top of it. After a
// read error every call answers "nothing" and failed() holds, with errno as the read left it.
class JournalReader {
public:
    JournalReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    [[nodiscard]] bool failed() const { return failed_; }

    // At least min(need, size - at) bytes from `at` on (need at most kWindowBytes); empty after
    // a read error.
    std::span<const uint8_t> View(uint64_t at, std::size_t need) {
        const uint64_t wanted = std::min<uint64_t>(need, size_ - at);
        if (!failed_ && at >= begin_ && at - begin_ <= window_.size() && begin_ + window_.size() - at >= wanted)
            return std::span<const uint8_t>(window_).subspan(static_cast<std::size_t>(at - begin_));
        if (failed_) return {};
        window_.resize(static_cast<std::size_t>(std::min<uint64_t>(kWindowBytes, size_ - at)));
        if (!util::PreadExact(fd_, window_, at)) {
            failed_ = true;
            window_.clear();
            return {};
        }
        begin_ = at;
        return window_;
    }

    // The size of the intact record at `at`, handing its content to *out; 0 when there is none.
    // `searching`: `at` follows damage, so the record's time field must be one the pool writes.
    uint64_t IntactAt(uint64_t at, bool searching, DecodedJournalRecord* out) {
        if (size_ - at < kHeaderBytes + kTimeBytes) return 0;
        const std::span<const uint8_t> head = View(at, kHeaderBytes + kTimeBytes);
        if (head.size() < kHeaderBytes + kTimeBytes) return 0;
        const uint32_t length = util::LoadLe32(head.data());
        if (length < kTimeBytes || length > kMaxPayloadBytes || size_ - at - kHeaderBytes < length) return 0;
        if (searching) {
            const auto time_field = static_cast<int64_t>(util::LoadLittleEndian<uint64_t>(head.data() + kHeaderBytes));
            const bool removal = time_field == MempoolJournal::kRemovalMark;
            if (removal ? length != kRemovalPayloadBytes : (time_field < 0 || time_field >= kLatestPlausibleTime))
                return 0;
        }
        std::array<uint8_t, kChecksumBytes> expected{};
        std::copy_n(head.begin() + kLengthBytes, kChecksumBytes, expected.begin());
        std::span<const uint8_t> payload;
        if (kHeaderBytes + length <= kWindowBytes) {
            const std::span<const uint8_t> whole = View(at, kHeaderBytes + length);
            if (whole.size() < kHeaderBytes + length) return 0;
            payload = whole.subspan(kHeaderBytes, length);
        } else {
            long_payload_.resize(length);
            if (!util::PreadExact(fd_, long_payload_, at + kHeaderBytes)) {
                failed_ = true;
                return 0;
            }
            payload = long_payload_;
        }
        if (failed_ || Checksum(payload) != expected || !DecodePayload(payload, out)) return 0;
        return kHeaderBytes + length;
    }

    // The first non-zero byte at or after `from`, or the size when there is none. Holes of a
    // sparse file are jumped over without reading them.
    uint64_t FindNonZero(uint64_t from) {
        while (from < size_ && !failed_) {
            const bool in_window = from >= begin_ && from - begin_ < window_.size();
            if (!in_window) {
                const off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
                if (data < 0 && errno == ENXIO) return size_;  // nothing but a hole from here on
                if (data > 0 && static_cast<uint64_t>(data) > from) from = std::min(size_, static_cast<uint64_t>(data));
                if (from >= size_) return size_;
            }
            const std::span<const uint8_t> bytes = View(from, 1);
            const auto hit = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
            if (hit != bytes.end()) return from + static_cast<uint64_t>(hit - bytes.begin());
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
            const std::span<const uint8_t> head = View(at, kHeaderBytes);
            if (head.size() < kHeaderBytes) break;
            const uint32_t length = util::LoadLe32(head.data());
            if (length < kTimeBytes || length > kMaxPayloadBytes || end - at - kHeaderBytes < length) break;
            at += kHeaderBytes + length;
            ++count;
        }
        return at >= data_end && count > 0 ? count : 1;
    }

private:
    const int fd_;
    const uint64_t size_;
    uint64_t begin_ = 0;          // where window_ starts in the file
    std::vector<uint8_t> window_;
    std::vector<uint8_t> long_payload_;  // a record longer than the window
    bool failed_ = false;
};

}  // namespace

void EncodeJournalRecord(std::vector<uint8_t>* out, int64_t time_field, const primitives::CTransaction* tx,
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

bool ScanJournalFile(int fd, uint64_t size, const std::function<void(DecodedJournalRecord&&)>& on_record,
                     JournalScan* scan) {
    *scan = JournalScan{};
    JournalReader reader(fd, size);
    uint64_t at = 0;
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
        for (uint64_t from = at + 1; from < size;) {
            const uint64_t non_zero = reader.FindNonZero(from);
            if (non_zero >= size) break;
            const uint64_t candidate = non_zero >= from + 3 ? non_zero - 3 : from;
            if (reader.IntactAt(candidate, /*searching=*/true, &decoded) > 0) {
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
    return true;
}

}  // namespace brivane::rpc
