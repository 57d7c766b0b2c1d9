// Checks that secret bytes are zero at the moment their memory goes back to the allocator.
// The test binary's global operator new/delete are replaced (passing straight through to
// malloc/free) so that a release of one watched block can be inspected first. Aligned forms are
// left alone: they pair with each other and the code under test does not use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "crypto/deterministic_random.h"
#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha3.h"

namespace {

struct Watch {
    const void* block = nullptr;
    std::size_t len = 0;
    int released = 0;   // how often the watched block was released
    bool all_zero = false;
};
thread_local Watch t_watch;

void Inspect(void* p) noexcept {
    if (p != nullptr && p == t_watch.block) {
        const auto* bytes = static_cast<const unsigned char*>(p);
        t_watch.all_zero = std::all_of(bytes, bytes + t_watch.len, [](unsigned char b) { return b == 0; });
        ++t_watch.released;
        t_watch.block = nullptr;
    }
}

void* Allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Release(void* p) noexcept {
    Inspect(p);
    std::free(p);
}

// Arms the watch on a block that is about to be released.
void WatchBlock(const void* block, std::size_t len) { t_watch = Watch{block, len, 0, false}; }

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace brivane::crypto {
namespace {

void ExpectWatchedBlockReleasedZeroed() {
    EXPECT_EQ(t_watch.released, 1);
    EXPECT_TRUE(t_watch.all_zero);
}

TEST(SecretWipe, DilithiumSecretKeyOnDestructionAndMoveAssignment) {
    {
        auto key = std::make_unique<BPqDilithiumKey>(BPqDilithiumKey::Generate());
        WatchBlock(key->secret_key.data(), key->secret_key.size());
        key.reset();
        ExpectWatchedBlockReleasedZeroed();
    }
    {
        BPqDilithiumKey target = BPqDilithiumKey::Generate();
        WatchBlock(target.secret_key.data(), target.secret_key.size());
        target = BPqDilithiumKey::Generate();  // the old secret is released here
        ExpectWatchedBlockReleasedZeroed();
    }
}

TEST(SecretWipe, KyberSecretKeyAndSharedSecret) {
    auto pair = std::make_unique<KyberKeyPair>(KyberKeyPair::Generate());
    auto enc = std::make_unique<KyberEncapsulation>(KyberEncapsulate(pair->public_key));

    WatchBlock(enc->shared_secret.data(), enc->shared_secret.size());
    enc.reset();
    ExpectWatchedBlockReleasedZeroed();

    WatchBlock(pair->secret_key.data(), pair->secret_key.size());
    pair.reset();
    ExpectWatchedBlockReleasedZeroed();
}

TEST(SecretWipe, SecretBytesOnDestructionAndAssignmentAndNotLeftBehindByAMove) {
    const std::vector<uint8_t> pattern(48, 0x5A);
    SecretBytes source(pattern);
    const uint8_t* block = source.data();
    SecretBytes moved(std::move(source));
    // The block changes hands: the source is left without it, so nothing of it is there to wipe.
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(moved, pattern);

    WatchBlock(moved.data(), moved.size());
    moved = SecretBytes(pattern);  // the old bytes are released here
    ExpectWatchedBlockReleasedZeroed();

    auto owned = std::make_unique<SecretBytes>(std::move(moved));
    WatchBlock(owned->data(), owned->size());
    owned.reset();
    ExpectWatchedBlockReleasedZeroed();
}

// Searches raw storage for a byte pattern.
bool Contains(std::span<const std::byte> haystack, std::span<const uint8_t> needle) {
    const auto* begin = reinterpret_cast<const uint8_t*>(haystack.data());
    return std::search(begin, begin + haystack.size(), needle.begin(), needle.end()) != begin + haystack.size();
}

TEST(SecretWipe, ScopeStateIsWipedOnDestruction) {
    std::vector<uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> first_block = Shake256(seed, 32);
    const primitives::Hash256 counter_key = Sha3_256(seed);

    for (auto mode : {DeterministicRandomMode::Shake256, DeterministicRandomMode::Sha3Counter,
                      DeterministicRandomMode::Mt19937}) {
        SCOPED_TRACE(static_cast<int>(mode));
        alignas(DeterministicRandomScope) std::array<std::byte, sizeof(DeterministicRandomScope)> storage{};
        auto* scope = new (storage.data()) DeterministicRandomScope(seed.data(), seed.size(), mode);
        // While alive, the scope holds its key (the seed itself, or its hash in counter mode).
        const bool holds_key = mode == DeterministicRandomMode::Sha3Counter
                                   ? Contains(storage, counter_key.span())
                                   : Contains(storage, seed);
        ASSERT_TRUE(holds_key);
        if (mode == DeterministicRandomMode::Shake256) {
            ASSERT_TRUE(Contains(storage, first_block));
        }
        scope->~DeterministicRandomScope();
        EXPECT_FALSE(Contains(storage, seed));
        EXPECT_FALSE(Contains(storage, counter_key.span()));
        EXPECT_FALSE(Contains(storage, first_block));
        // Apart from the mode byte and the stale handle of the released stream (no enclosing
        // scope here), every byte is zero: key, block, counter and the whole engine state.
        const auto nonzero = std::count_if(storage.begin(), storage.end(), [](std::byte b) { return b != std::byte{0}; });
        EXPECT_LE(nonzero, static_cast<std::ptrdiff_t>(1 + sizeof(void*))) << "scope state left in memory";
    }
}

}  // namespace
}  // namespace brivane::crypto
