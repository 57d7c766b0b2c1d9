#ifndef BRIVANE_CRYPTO_DETERMINISTIC_RANDOM_H
#define BRIVANE_CRYPTO_DETERMINISTIC_RANDOM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

#include "crypto/sha3.h"

// Reproducible random bytes for ML-DSA key generation. The wallet derives key number i by
// opening a DeterministicRandomScope(seed_i, 32, Shake256) and calling
// BPqDilithiumKey::Generate inside it: every byte that key generation draws then comes from
// the scope, so the same seed always gives the same key pair. Draws outside Generate (signing,
// ML-KEM) keep using the operating system even while a scope is open.
namespace brivane::crypto {

// Any value other than 1 and 2 behaves as Sha3Counter.
enum class DeterministicRandomMode : uint8_t {
    Sha3Counter = 0,  // block j = SHA3-256(SHA3-256(seed32) || j as u64 little-endian)
    Mt19937 = 1,      // MT19937-64 seeded from the 32 seed bytes (not a cryptographic source)
    Shake256 = 2,     // the SHAKE-256 output stream of the 32 seed bytes
};

// A source of reproducible bytes, alive for one lexical scope on one thread. Scopes nest per
// thread as a stack: a new scope becomes the thread's current one and its destruction restores
// the enclosing scope, so scopes must be destroyed on their own thread in reverse order of
// creation (which a stack object guarantees). Not copyable or movable: the thread refers to it
// by address. All key material and generator state is wiped on destruction.
class DeterministicRandomScope {
public:
    // Uses the first min(seed_len, 32) seed bytes, zero-padded to 32. A null seed is taken as
    // an empty one.
    DeterministicRandomScope(const uint8_t* seed, std::size_t seed_len, DeterministicRandomMode mode);
    ~DeterministicRandomScope();
    DeterministicRandomScope(const DeterministicRandomScope&) = delete;
    DeterministicRandomScope& operator=(const DeterministicRandomScope&) = delete;

    // The calling thread's innermost scope, or null.
    static DeterministicRandomScope* Current();

    // Hands out the next n bytes of this scope's stream.
    void Read(uint8_t* out, std::size_t n);

private:
    static constexpr std::size_t kBlockBytes = 32;

    // Produces the next block of the stream and rewinds position_ to its start.
    void Refill();

    DeterministicRandomMode mode_;
    DeterministicRandomScope* previous_;
    std::mt19937_64 engine_;
    std::array<uint8_t, kBlockBytes> block_{};
    uint64_t position_ = kBlockBytes;  // next unread byte of block_; kBlockBytes = exhausted
    std::array<uint8_t, kBlockBytes> key_{};
    uint64_t counter_ = 0;
    std::optional<Shake256Stream> shake_;  // engaged exactly in Shake256 mode
};

// Per-thread state read by the backend's random hook.
struct DeterministicRandomState {
    DeterministicRandomScope* current_scope = nullptr;
    // True only while BPqDilithiumKey::Generate runs on this thread.
    bool keygen_active = false;
};

// The calling thread's state (never null).
DeterministicRandomState* GetDeterministicRandomState();

// n bytes from the calling thread's current scope. A null destination, n = 0 or no current
// scope does nothing (the destination keeps its contents).
void ReadDeterministicRandomBytes(uint8_t* out, std::size_t n);

// The random source of ML-DSA key generation: from the thread's current scope while the
// thread is inside BPqDilithiumKey::Generate and a scope is open, otherwise from the operating
// system. A null buffer or zero length does nothing.
void OqsRandomBytesCallback(uint8_t* buffer, std::size_t length);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_DETERMINISTIC_RANDOM_H
