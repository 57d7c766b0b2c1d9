#ifndef BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_ASIDE_H
#define BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_ASIDE_H

// The journal's damaged stretches as one run of bytes, and how much of that run the end of
// "<journal>.damaged" already holds: an earlier start copied it there and then could not take
// it out of the journal (a crash before the rewrite, a folder that refuses the rewrite), so it
// is found again and must not be copied a second time.
// Damage that, byte for byte, ends the file already is taken for a copy made before, whatever
// made it: the file holds those bytes, once.
#include <cstdint>
#include <span>
#include <vector>

#include "rpc/mempool/persist_journal_records.h"

namespace brivane::rpc {

// The damaged stretches of a scan (each gap up to its last byte of damage), in file order, read
// from the journal on demand.
class DamagedBytes {
public:
    DamagedBytes(int journal_fd, const JournalScan& scan);

    [[nodiscard]] uint64_t size() const { return size_; }
    [[nodiscard]] const std::vector<JournalByteRange>& ranges() const { return ranges_; }
    // Fills `out` from position `at` of the run on; false with errno set when the journal
    // cannot be read.
    bool Read(uint64_t at, std::span<uint8_t> out) const;

private:
    int fd_;
    std::vector<JournalByteRange> ranges_;  // the stretches, none empty
    std::vector<uint64_t> starts_;          // where each begins in the run
    uint64_t size_ = 0;
};

// How many of the first bytes of `damage` the file `aside` (of `aside_size` bytes) ends with,
// into *held: all of them after a whole copy, some after a copy a crash cut short, none when
// the file ends otherwise. False with errno set when either cannot be read. Time and memory are
// linear in the run (a rolling hash over both, read a window at a time).
bool HeldAtEnd(int aside, uint64_t aside_size, const DamagedBytes& damage, uint64_t* held);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_ASIDE_H
