/*
 * Measures how fast the hashes and the ChaCha20-Poly1305 cipher run on buffers of fixed content.
 * Each benchmark prepares its input before the timed loop, repeats one operation inside it, then
 * reports the bytes or items handled, from which the library works out a rate. The cipher
 * benchmarks share one key and nonce, and the opening ones first seal their own input. The
 * allocating, in-place and reference variants take the same sizes, so their rows compare directly.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "crypto/sha256.h"
#include "crypto/sha3.h"
#include "crypto/chacha20poly1305_reference.h"

namespace {

using namespace brivane;

// The byte at i is (i * 131 + 17) mod 256: 17, 148, 23 and so on. As 131 is odd, all 256 values
// appear before the pattern repeats.
std::vector<uint8_t> Filled(std::size_t n) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 17);
    return out;
}

// SHA-256 pads the message and works on 64-byte blocks, so the 64-byte case costs two compressions
// and 1 MiB costs 16,385. The short case shows a lower byte rate for that reason alone.
void BM_Sha256(benchmark::State& state) {
    const auto data = Filled(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha256(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

// SHA3-256 absorbs 136 bytes per permutation: 64 bytes take one, 1 MiB takes 7,711.
void BM_Sha3_256(benchmark::State& state) {
    const auto data = Filled(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha3_256(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3_256)->Arg(64)->Arg(1 << 20);

// The block-header hash: double SHA-256 of 80 bytes.
void BM_DoubleSha256Header(benchmark::State& state) {
    const auto header = Filled(80);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::DoubleSha256(header));
    // Counted in items, so the report gives headers per second rather than bytes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DoubleSha256Header);

// The cipher requires a key of 32 bytes and a nonce of 12.
const std::vector<uint8_t> kKey = Filled(32);
const std::vector<uint8_t> kNonce = Filled(12);

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
    const auto plaintext = Filled(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::ChaCha20Poly1305Encrypt(kKey, kNonce, {}, plaintext));
    // Only plaintext bytes count. The tag is left out here and in the other cipher benchmarks,
    // which keeps their rates comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
    const auto sealed = crypto::ChaCha20Poly1305Encrypt(kKey, kNonce, {}, Filled(static_cast<std::size_t>(state.range(0))));
    std::vector<uint8_t> opened;
    for (auto _ : state) {
        const bool ok = crypto::ChaCha20Poly1305Decrypt(kKey, kNonce, {}, sealed, &opened);
        benchmark::DoNotOptimize(ok);
        // A rejected message may end before the decryption, so its time would say nothing about
        // opening; the run is reported as an error instead.
        if (!ok) state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Open)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

// The in-place pair the encrypted transport seals and opens its frames with: the cipher
// alone, without allocation or copies (the yardstick for sealed-frame throughput).
void BM_ChaCha20Poly1305SealInPlace(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> buffer = Filled(size + crypto::kChaCha20Poly1305TagSize);
    const auto bytes = std::span(buffer);
    for (auto _ : state) {
        // Text and tag are neighbouring views of one buffer: with 1,024 bytes of text, the tag
        // takes bytes 1,024 to 1,039. The text is not restored between iterations, so each pass
        // encrypts the previous result; the cipher's work depends on length, not content.
        crypto::ChaCha20Poly1305SealInPlace(kKey, kNonce, {}, bytes.first(size),
                                            bytes.last<crypto::kChaCha20Poly1305TagSize>());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305SealInPlace)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

// A tag check and a decryption per iteration; the sealed bytes are copied back first (one
// memcpy, small next to the cipher, and counted in the figure).
void BM_ChaCha20Poly1305OpenInPlace(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<uint8_t> sealed = crypto::ChaCha20Poly1305Encrypt(kKey, kNonce, {}, Filled(size));
    std::vector<uint8_t> buffer = sealed;
    const auto bytes = std::span(buffer);
    for (auto _ : state) {
        // Opening leaves plaintext where the ciphertext was, so without this copy the tag check
        // would fail from the second iteration on. The sizes are equal, so the buffer is not
        // reallocated and the views stay valid.
        std::copy(sealed.begin(), sealed.end(), buffer.begin());
        const bool ok = crypto::ChaCha20Poly1305OpenInPlace(kKey, kNonce, {}, bytes.first(size),
                                                            bytes.last<crypto::kChaCha20Poly1305TagSize>());
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305OpenInPlace)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

// The straightforward cipher the fast one replaced (one block at a time, 26-bit Poly1305
// limbs), run in the same binary so before/after ratios come from one session.
void BM_ReferenceChaCha20Poly1305Seal(benchmark::State& state) {
    const auto plaintext = Filled(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(test::reference::Seal(kKey, kNonce, {}, plaintext));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReferenceChaCha20Poly1305Seal)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_ReferenceChaCha20Poly1305Open(benchmark::State& state) {
    // Sealed by the reference too, so this figure does not depend on the fast cipher.
    const auto sealed = test::reference::Seal(kKey, kNonce, {}, Filled(static_cast<std::size_t>(state.range(0))));
    std::vector<uint8_t> opened;
    for (auto _ : state) {
        const bool ok = test::reference::Open(kKey, kNonce, {}, sealed, &opened);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReferenceChaCha20Poly1305Open)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace
