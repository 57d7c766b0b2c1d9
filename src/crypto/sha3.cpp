/*
 * Wraps the C backend's SHA3 and SHAKE-256 functions in span-based calls and an incremental
 * stream. The one-shot calls pass pointers and lengths straight through. The stream holds the
 * backend context behind a pointer and moves once from absorbing to finalized, after which it can
 * only be squeezed.
 */
#include "crypto/sha3.h"

#include <stdexcept>

#include "util/secure_wipe.h"

extern "C" {
#include "common/fips202.h"
}

namespace brivane::crypto {

primitives::Hash256 Sha3_256(std::span<const uint8_t> data) {
    primitives::Hash256 out;
    sha3_256(out.data(), data.data(), data.size());
    return out;
}

primitives::Hash256 DoubleSha3_256(std::span<const uint8_t> data) {
    // The inner digest is a temporary that lives until the end of the full expression, so the span
    // stays valid during the outer hash.
    return Sha3_256(Sha3_256(data).span());
}

std::vector<uint8_t> Sha3_256Bytes(std::span<const uint8_t> data) {
    const primitives::Hash256 h = Sha3_256(data);
    return {h.begin(), h.end()};
}

std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> data) {
    std::array<uint8_t, 64> out{};
    sha3_512(out.data(), data.data(), data.size());
    return out;
}

std::vector<uint8_t> Shake256(std::span<const uint8_t> data, std::size_t out_len) {
    std::vector<uint8_t> out(out_len);
    shake256(out.data(), out_len, data.data(), data.size());
    return out;
}

struct Shake256Stream::State {
    shake256incctx ctx{};
    bool finalized = false;
    State() { shake256_inc_init(&ctx); }
    ~State() {
        // The backend frees its sponge without clearing it; the stream may carry key material.
        util::SecureWipe(ctx.ctx, PQC_SHAKEINCCTX_BYTES);
        shake256_inc_ctx_release(&ctx);
    }
    // A copy would share the `ctx.ctx` pointer, and both destructors would release it.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Shake256Stream::Shake256Stream() : state_(std::make_unique<State>()) {}
Shake256Stream::~Shake256Stream() = default;
// Moving leaves the source with a null `state_`, which Absorb and Finalize check for.
Shake256Stream::Shake256Stream(Shake256Stream&&) noexcept = default;
Shake256Stream& Shake256Stream::operator=(Shake256Stream&&) noexcept = default;

void Shake256Stream::Absorb(std::span<const uint8_t> data) {
    if (!state_) throw std::logic_error("shake256 stream moved from");
    if (state_->finalized) throw std::logic_error("shake256 stream already finalized");
    shake256_inc_absorb(&state_->ctx, data.data(), data.size());
}

void Shake256Stream::Finalize() {
    if (!state_) throw std::logic_error("shake256 stream moved from");
    if (state_->finalized) return;
    shake256_inc_finalize(&state_->ctx);
    state_->finalized = true;
}

void Shake256Stream::Squeeze(std::span<uint8_t> out) {
    // Also rejects a moved-from stream, so `state_` is not null below; on later squeezes it
    // returns at once.
    Finalize();
    shake256_inc_squeeze(out.data(), out.size(), &state_->ctx);
}

}  // namespace brivane::crypto
