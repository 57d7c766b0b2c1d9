#include "wallet/kdf_scratch.h"

#include <cstdlib>

namespace brivane::wallet {
namespace {

// The block sizes Argon2id asks for are multiples of its 1 KiB blocks, so of any alignment up
// to that; 64 keeps a block on one cache line.
constexpr std::size_t kAlignment = 64;

uint8_t* Allocate(std::size_t bytes) {
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    return static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded));
}

}  // namespace

void KdfScratch::Free::operator()(uint8_t* memory) const { std::free(memory); }

KdfScratch::~KdfScratch() = default;

uint8_t* KdfScratch::Take(std::size_t bytes) {
    if (bytes <= kept_bytes_) return kept_.get();
    if (bytes > kMaxKeptBytes) {
        once_.reset(Allocate(bytes));
        return once_.get();
    }
    kept_.reset();
    kept_bytes_ = 0;
    kept_.reset(Allocate(bytes));
    if (kept_) kept_bytes_ = bytes;
    return kept_.get();
}

void KdfScratch::Release(uint8_t* memory) {
    if (memory != nullptr && memory == once_.get()) once_.reset();
}

}  // namespace brivane::wallet
