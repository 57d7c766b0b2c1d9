// Throughput of the post-quantum primitives on one core. Signature verification is the floor
// of block validation (one per input); key generation bounds wallet derivation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/deterministic_random.h"
#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"

namespace {

using brivane::crypto::BPqDilithiumKey;
using brivane::crypto::KyberKeyPair;

// Shared by the signing and verifying benchmarks: a signature checks only against the exact bytes
// it was made over, so both must use this same 32-byte message.
const std::vector<uint8_t> kMessage(32, 0x42);

void BM_MlDsa65KeyPair(benchmark::State& state) {
    for (auto _ : state) {
        BPqDilithiumKey key = BPqDilithiumKey::Generate();
        // Marks the key as used, so the optimizer cannot drop a generation whose result nobody
        // reads.
        benchmark::DoNotOptimize(key.public_key.data());
    }
    // Each pass makes one key, so the reported items per second are key pairs per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65KeyPair);

void BM_MlDsa65DeterministicKeyPair(benchmark::State& state) {
    const std::vector<uint8_t> seed(32, 0x17);
    for (auto _ : state) {
        // Built anew from the same seed on every pass and alive until the pass ends, so its setup
        // and teardown count in the measured time. It has to come before Generate, which takes no
        // seed argument.
        brivane::crypto::DeterministicRandomScope scope(seed.data(), seed.size(),
                                                        brivane::crypto::DeterministicRandomMode::Shake256);
        BPqDilithiumKey key = BPqDilithiumKey::Generate();
        benchmark::DoNotOptimize(key.public_key.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65DeterministicKeyPair);

void BM_MlDsa65Sign(benchmark::State& state) {
    // Made once before the loop, which keeps key generation out of the signing time.
    const BPqDilithiumKey key = BPqDilithiumKey::Generate();
    for (auto _ : state) {
        std::vector<uint8_t> sig = key.Sign(kMessage);
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
    const BPqDilithiumKey key = BPqDilithiumKey::Generate();
    // One signature serves every pass, so the loop times verification alone.
    const std::vector<uint8_t> sig = key.Sign(kMessage);
    for (auto _ : state) {
        const bool ok = brivane::crypto::VerifySignature(brivane::crypto::SignatureAlgorithm::MlDsa65,
                                                         kMessage, sig, key.public_key);
        // A rejected signature marks the run as an error, so that the speed of a failing check is
        // not reported as a normal result.
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65Verify);

void BM_MlKem768KeyPair(benchmark::State& state) {
    for (auto _ : state) {
        KyberKeyPair pair = KyberKeyPair::Generate();
        benchmark::DoNotOptimize(pair.public_key.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768KeyPair);

void BM_MlKem768Encapsulate(benchmark::State& state) {
    // Only the public half is used in the loop; every pass encapsulates afresh to the same key.
    const KyberKeyPair pair = KyberKeyPair::Generate();
    for (auto _ : state) {
        brivane::crypto::KyberEncapsulation enc = brivane::crypto::KyberEncapsulate(pair.public_key);
        benchmark::DoNotOptimize(enc.ciphertext.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Encapsulate);

void BM_MlKem768Decapsulate(benchmark::State& state) {
    const KyberKeyPair pair = KyberKeyPair::Generate();
    // Encapsulated to this pair's own public key, so the private half used below matches the
    // ciphertext. Both are prepared outside the timed loop.
    const brivane::crypto::KyberEncapsulation enc = brivane::crypto::KyberEncapsulate(pair.public_key);
    for (auto _ : state) {
        std::vector<uint8_t> secret = pair.Decapsulate(enc.ciphertext);
        benchmark::DoNotOptimize(secret.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Decapsulate);

}  // namespace
