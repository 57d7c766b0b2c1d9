#include "rpc/mempool/persist_journal_aside.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "util/fd_io.h"

namespace brivane::rpc {
namespace {

__extension__ using UInt128 = unsigned __int128;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Polynomial hashing modulo the prime 2^61 - 1.
constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 0x1f3d5b79a2c4e6f1 % kModulus;

uint64_t MulMod(uint64_t a, uint64_t b) {
    const UInt128 product = static_cast<UInt128>(a) * b;
    const uint64_t folded = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
    return folded >= kModulus ? folded - kModulus : folded;
}

uint64_t AddMod(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum >= kModulus ? sum - kModulus : sum;
}

// Whether the run's first `length` bytes equal the file's from `file_at` on; false with *failed
// set on a read failure (errno set).
bool Matches(int file, uint64_t file_at, const DamagedBytes& damage, uint64_t length, bool* failed) {
    std::vector<uint8_t> ours;
    std::vector<uint8_t> theirs;
    for (uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(length - done, kChunkBytes));
        ours.resize(n);
        theirs.resize(n);
        if (!damage.Read(done, ours) || !util::PreadExact(file, theirs, file_at + done)) {
            *failed = true;
            return false;
        }
        if (ours != theirs) return false;
        done += n;
    }
    return true;
}

}  // namespace

DamagedBytes::DamagedBytes(int journal_fd, const JournalScan& scan) : fd_(journal_fd) {
    for (const JournalGap& gap : scan.gaps) {
        if (gap.data_end <= gap.range.begin) continue;
        ranges_.push_back({gap.range.begin, gap.data_end});
        starts_.push_back(size_);
        size_ += gap.data_end - gap.range.begin;
    }
}

bool DamagedBytes::Read(uint64_t at, std::span<uint8_t> out) const {
    // The stretch holding `at`: the last one starting at or before it.
    auto index = static_cast<std::size_t>(std::distance(starts_.begin(), std::upper_bound(starts_.begin(), starts_.end(), at)) - 1);
    std::size_t done = 0;
    while (done < out.size()) {
        const JournalByteRange& range = ranges_.at(index);
        const uint64_t offset = at + done - starts_[index];
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(out.size() - done, range.end - range.begin - offset));
        if (!util::PreadExact(fd_, out.subspan(done, n), range.begin + offset)) return false;
        done += n;
        ++index;
    }
    return true;
}

bool HeldAtEnd(int aside, uint64_t aside_size, const DamagedBytes& damage, uint64_t* held) {
    *held = 0;
    // The longest L for which the file's last L bytes are the run's first L: the hash of the
    // run's first L bytes grows forwards, that of the file's last L bytes backwards, one byte
    // each per step, and every L where they agree is a candidate; the longest is checked.
    const uint64_t longest = std::min(damage.size(), aside_size);
    uint64_t prefix_hash = 0;
    uint64_t suffix_hash = 0;
    uint64_t power = 1;  // kBase^(L-1) at step L
    uint64_t candidate = 0;
    std::vector<uint8_t> forward;
    std::vector<uint8_t> backward;
    for (uint64_t done = 0; done < longest;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(longest - done, kChunkBytes));
        forward.resize(n);
        backward.resize(n);
        // backward[n - 1 - i] is the file's byte aside_size - done - 1 - i.
        if (!damage.Read(done, forward) || !util::PreadExact(aside, backward, aside_size - done - n)) return false;
        for (std::size_t i = 0; i < n; ++i) {
            prefix_hash = AddMod(MulMod(prefix_hash, kBase), forward[i]);
            suffix_hash = AddMod(MulMod(backward[n - 1 - i], power), suffix_hash);
            power = MulMod(power, kBase);
            if (prefix_hash == suffix_hash) candidate = done + i + 1;
        }
        done += n;
    }
    // A collision costs a copy too many, never a byte lost.
    bool failed = false;
    if (candidate > 0 && Matches(aside, aside_size - candidate, damage, candidate, &failed)) *held = candidate;
    return !failed;
}

}  // namespace brivane::rpc
