// A forged element count must not make a parser take more memory than the bytes it was given:
// each count is bounded by what the remaining bytes could encode, but an element in memory is
// larger than its smallest encoding (a transaction record is 64 bytes, its smallest encoding
// 10), so sizing a vector from the count alone costs several times the input.
//
// The test binary's global operator new is replaced (passing straight through to malloc) so
// that the largest single allocation a parse makes on this thread can be measured. Aligned
// forms are left alone: they pair with each other and the parsers do not use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "primitives/block_serialize.h"
#include "primitives/serialize.h"
#include "primitives/transaction_serialize.h"

namespace {

struct Measure {
    bool armed = false;
    std::size_t largest = 0;
};
thread_local Measure t_measure;

void* Allocate(std::size_t n) {
    if (t_measure.armed) t_measure.largest = std::max(t_measure.largest, n);
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brivane::primitives {
namespace {

// The largest single allocation `parse` makes on this thread.
template <typename Parse>
std::size_t LargestAllocation(Parse&& parse) {
    t_measure = Measure{true, 0};
    parse();
    t_measure.armed = false;
    return t_measure.largest;
}

// `count` as CompactSize, then `garbage` bytes of 0xEE: every element fails on its first
// field, so nothing the parser keeps is real.
std::vector<uint8_t> CountThenGarbage(std::vector<uint8_t> prefix, uint64_t count, std::size_t garbage) {
    WriteCompactSize(prefix, count);
    prefix.insert(prefix.end(), garbage, 0xEE);
    return prefix;
}

std::vector<uint8_t> Version() { return {0x01, 0x00, 0x00, 0x00}; }

// Version, the witness marker and flag, one input (null txid, index 0, empty descriptor,
// sequence) and one output (value 0, empty script): what precedes the witness stacks.
std::vector<uint8_t> WitnessTxBeforeStacks() {
    std::vector<uint8_t> bytes = Version();
    bytes.push_back(0x00);
    bytes.push_back(0x01);
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), 36, 0x00);
    bytes.push_back(0x00);
    bytes.insert(bytes.end(), 4, 0xFF);
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), 8, 0x00);
    bytes.push_back(0x00);
    return bytes;
}

// Version, no witness, one input: what precedes the output count.
std::vector<uint8_t> PlainTxBeforeOutputs() {
    std::vector<uint8_t> bytes = Version();
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), 36, 0x00);
    bytes.push_back(0x00);
    bytes.insert(bytes.end(), 4, 0xFF);
    return bytes;
}

bool ParseTx(const std::vector<uint8_t>& bytes) {
    CTransaction tx;
    std::size_t offset = 0;
    return DeserializeTransaction(bytes, offset, &tx, true, false, false);
}

bool ParseBlock(const std::vector<uint8_t>& bytes) {
    CBlock block;
    std::size_t offset = 0;
    return DeserializeBlock(bytes, offset, &block, false);
}

struct ForgedCount {
    std::string name;
    std::vector<uint8_t> bytes;
    bool (*parse)(const std::vector<uint8_t>&);
};

TEST(ParseReservation, ForgedCountsAtTheirBoundCostNoMoreThanTheInput) {
    constexpr std::size_t kGarbage = 1 << 16;
    const std::vector<ForgedCount> cases = {
        // The smallest transaction is 10 bytes.
        {"transactions of a block",
         CountThenGarbage(std::vector<uint8_t>(kBlockHeaderSize, 0), kGarbage / 10, kGarbage), ParseBlock},
        // The smallest input is 41 bytes.
        {"inputs", CountThenGarbage(Version(), kGarbage / 41, kGarbage), ParseTx},
        // The smallest output is 9 bytes.
        {"outputs", CountThenGarbage(PlainTxBeforeOutputs(), kGarbage / 9, kGarbage), ParseTx},
        // At most 64 items of at least one byte each; 40 bytes cannot hold them.
        {"witness items", CountThenGarbage(WitnessTxBeforeStacks(), 40, 40), ParseTx},
    };
    for (const ForgedCount& c : cases) {
        SCOPED_TRACE(c.name);
        bool parsed = true;
        const std::size_t largest = LargestAllocation([&] { parsed = c.parse(c.bytes); });
        EXPECT_FALSE(parsed);
        EXPECT_LE(largest, c.bytes.size());
    }
}

}  // namespace
}  // namespace brivane::primitives
