/*
 * Serves a repeatable byte stream from a 32-byte seed, one 32-byte block at a time, through a
 * per-thread stack of scopes. The constructor pads the seed, prepares the generator for its mode
 * and makes the first block; Read copies from that block and calls Refill when it runs out.
 * OqsRandomBytesCallback chooses between this stream and the operating system, and takes the
 * stream only when a scope is open and keygen_active is set. Reading advances the scope, so what a
 * caller gets depends on how many bytes were drawn before it.
 */
#include "crypto/deterministic_random.h"

#include <algorithm>
#include <type_traits>

#include "util/random.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

// One instance per thread, so a scope opened on one thread is invisible to the others and no lock
// is needed.
thread_local DeterministicRandomState t_state;

// The engine is wiped as raw bytes; that is sound only for a trivially copyable object.
static_assert(std::is_trivially_copyable_v<std::mt19937_64>);

// The standard seed-sequence mixing (as std::seed_seq) over 32 words, word i being seed byte
// i. Written out so that the words live in storage that is wiped afterwards; std::seed_seq
// would keep a heap copy of them that is released unwiped.
class ByteSeedSequence {
public:
    using result_type = uint32_t;

    explicit ByteSeedSequence(const std::array<uint8_t, 32>& bytes) {
        std::copy(bytes.begin(), bytes.end(), words_.begin());
    }
    ~ByteSeedSequence() { util::SecureWipe(words_.data(), sizeof(words_)); }
    ByteSeedSequence(const ByteSeedSequence&) = delete;
    ByteSeedSequence& operator=(const ByteSeedSequence&) = delete;

    template <typename It>
    void generate(It begin, It end) const {
        // With n = 0, the n - 1 below would wrap and k % n would divide by zero.
        if (begin == end) return;
        const std::size_t n = static_cast<std::size_t>(end - begin);
        const std::size_t s = words_.size();
        std::fill(begin, end, 0x8b8b8b8bU);
        // Seeding std::mt19937_64 asks for 624 words (312 state words of two halves each), which
        // gives t = 11, p = 306, q = 317 and m = 624.
        const std::size_t t = n >= 623 ? 11 : n >= 68 ? 7 : n >= 39 ? 5 : n >= 7 ? 3 : (n - 1) / 2;
        const std::size_t p = (n - t) / 2;
        const std::size_t q = p + t;
        // At least s + 1 = 33 steps, so that all 32 seed words are mixed in even when fewer
        // outputs are requested.
        const std::size_t m = std::max(s + 1, n);
        // Indexes wrap around the output range, so at(k + n - 1) is the element before k, also for
        // k = 0, without an unsigned underflow.
        auto at = [&](std::size_t k) -> uint32_t& {
            return begin[static_cast<std::ptrdiff_t>(k % n)];
        };
        auto mix = [](uint32_t x) -> uint32_t { return x ^ (x >> 27); };
        for (std::size_t k = 0; k < m; ++k) {
            const uint32_t r1 = 1664525U * mix(at(k) ^ at(k + p) ^ at(k + n - 1));
            uint32_t r2 = r1;
            if (k == 0) {
                r2 += static_cast<uint32_t>(s);
            } else if (k <= s) {
                // Steps 1 to 32 take in one seed word each; step 0 took in their count.
                r2 += static_cast<uint32_t>(k % n) + words_[k - 1];
            } else {
                r2 += static_cast<uint32_t>(k % n);
            }
            at(k + p) += r1;
            at(k + q) += r2;
            // Assigned last: for a small n the three positions can coincide, and the result then
            // depends on this order.
            at(k) = r2;
        }
        for (std::size_t k = m; k < m + n; ++k) {
            const uint32_t r3 = 1566083941U * mix(at(k) + at(k + p) + at(k + n - 1));
            const uint32_t r4 = r3 - static_cast<uint32_t>(k % n);
            at(k + p) ^= r3;
            at(k + q) ^= r4;
            at(k) = r4;
        }
    }

private:
    std::array<uint32_t, 32> words_{};
};

}  // namespace

// engine_ starts from its default seed in every mode, but only Mt19937 mode reseeds it and draws
// from it.
DeterministicRandomScope::DeterministicRandomScope(const uint8_t* seed, std::size_t seed_len,
                                                   DeterministicRandomMode mode)
    : mode_(mode), previous_(t_state.current_scope), engine_(std::mt19937_64::default_seed) {
    std::array<uint8_t, kBlockBytes> padded{};
    util::ScopedWipe wipe_padded(padded);
    if (seed != nullptr) {
        // Seeds that differ only past byte 32 give the same stream, as do a short seed and that
        // seed with zero bytes appended.
        std::copy_n(seed, std::min(seed_len, padded.size()), padded.begin());
    }

    switch (mode_) {
        case DeterministicRandomMode::Mt19937: {
            key_ = padded;
            ByteSeedSequence sequence(padded);
            engine_.seed(sequence);
            break;
        }
        case DeterministicRandomMode::Shake256:
            shake_.emplace();
            shake_->Absorb(padded);
            // Absorbing must be finished before the Refill below squeezes the first block.
            shake_->Finalize();
            key_ = padded;
            break;
        default: {
            // This mode keeps the hash of the padded seed as key_, and Refill hashes that together
            // with the counter.
            primitives::Hash256 hashed = Sha3_256(padded);
            std::copy(hashed.begin(), hashed.end(), key_.begin());
            util::SecureWipe(hashed.data(), hashed.size());
            break;
        }
    }
    counter_ = 0;
    // Makes block 0 with counter_ still 0; in the counter mode counter_ is therefore 1 once
    // construction ends.
    Refill();
    // Registered last: a constructor that throws leaves the thread's scope stack untouched.
    t_state.current_scope = this;
}

DeterministicRandomScope::~DeterministicRandomScope() {
    // Unlinked first, so the thread no longer refers to this scope while its state is being wiped.
    t_state.current_scope = previous_;
    shake_.reset();  // the stream wipes its sponge before releasing it
    util::SecureWipe(block_.data(), block_.size());
    util::SecureWipe(key_.data(), key_.size());
    util::SecureWipe(&engine_, sizeof(engine_));
    util::SecureWipe(&counter_, sizeof(counter_));
    position_ = kBlockBytes;
}

DeterministicRandomScope* DeterministicRandomScope::Current() { return t_state.current_scope; }

void DeterministicRandomScope::Refill() {
    switch (mode_) {
        case DeterministicRandomMode::Mt19937:
            for (std::size_t word = 0; word < 4; ++word) {
                const uint64_t v = engine_();
                for (std::size_t b = 0; b < 8; ++b) {
                    // Each 64-bit output is stored low byte first, so the stream is the same on
                    // every host; four outputs fill the 32 bytes.
                    block_[word * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
                }
            }
            break;
        case DeterministicRandomMode::Shake256:
            if (shake_) {
                shake_->Squeeze(block_);
            } else {
                block_.fill(0);
            }
            break;
        default: {
            std::array<uint8_t, kBlockBytes + 8> input{};
            util::ScopedWipe wipe_input(input);
            std::copy(key_.begin(), key_.end(), input.begin());
            for (std::size_t b = 0; b < 8; ++b) {
                input[kBlockBytes + b] = static_cast<uint8_t>(counter_ >> (8 * b));
            }
            primitives::Hash256 digest = Sha3_256(input);
            std::copy(digest.begin(), digest.end(), block_.begin());
            util::SecureWipe(digest.data(), digest.size());
            // Advanced after use, so that the next block hashes a different input.
            ++counter_;
            break;
        }
    }
    position_ = 0;
}

void DeterministicRandomScope::Read(uint8_t* out, std::size_t n) {
    if (out == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        // A new block is made only when another byte is needed, so the stream does not depend on
        // how reads are split: two reads of 20 bytes equal one of 40, the second taking 12 bytes
        // from the first block and 8 from the next.
        if (position_ >= kBlockBytes) Refill();
        out[i] = block_[position_++];
    }
}

DeterministicRandomState* GetDeterministicRandomState() { return &t_state; }

void ReadDeterministicRandomBytes(uint8_t* out, std::size_t n) {
    if (out == nullptr || n == 0 || t_state.current_scope == nullptr) return;
    t_state.current_scope->Read(out, n);
}

void OqsRandomBytesCallback(uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) return;
    if (t_state.keygen_active && t_state.current_scope != nullptr) {
        ReadDeterministicRandomBytes(buffer, length);
    } else {
        util::GetRandomBytesOrAbort(buffer, length);
    }
}

}  // namespace brivane::crypto
