/*
 * Times turning one transaction into bytes and back, computing its two ids, and hex-encoding a
 * 32-byte hash. The transaction benchmarks all take the same fixed spend from MakeSpend and build
 * it before the timed loop, so its construction is not counted. The two serialization benchmarks
 * also report bytes per second, taken from the length of the encoded form. DoNotOptimize keeps the
 * compiler from dropping results that nothing else reads.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "primitives/transaction.h"
#include "primitives/transaction_serialize.h"
#include "util/hex.h"

namespace {

using brivane::primitives::CTransaction;
using brivane::primitives::CTxIn;
using brivane::primitives::CTxOut;

// A typical spend: two inputs, each with an ML-DSA-65 signature (3309 bytes) and public key
// (1952 bytes) as witness items, and two outputs paying to 34-byte scripts.
CTransaction MakeSpend() {
    CTransaction tx;
    tx.version = 1;
    for (uint8_t i = 0; i < 2; ++i) {
        CTxIn in;
        in.prevout.txid.bytes.fill(static_cast<uint8_t>(0x10 + i));
        in.prevout.index = i;
        // The witness comes to 5,261 bytes per input, 10,522 for both, and so makes up nearly all
        // of the transaction. Filler bytes are enough because no benchmark here verifies a
        // signature.
        in.witness = {std::vector<uint8_t>(3309, static_cast<uint8_t>(0xa0 + i)),
                      std::vector<uint8_t>(1952, static_cast<uint8_t>(0xb0 + i))};
        tx.vin.push_back(std::move(in));
    }
    tx.vout.push_back(CTxOut{150'000'000, std::vector<uint8_t>(34, 0x51)});
    tx.vout.push_back(CTxOut{49'990'000, std::vector<uint8_t>(34, 0x52)});
    return tx;
}

void BM_SerializeTransaction(benchmark::State& state) {
    const CTransaction tx = MakeSpend();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear() keeps the capacity, so passes after the first reuse the buffer instead of
        // growing it again. The last pass leaves its bytes in place for the size read after the
        // loop.
        out.clear();
        brivane::primitives::SerializeTransaction(tx, out, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_SerializeTransaction);

void BM_DeserializeTransaction(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    brivane::primitives::SerializeTransaction(MakeSpend(), bytes, true);
    for (auto _ : state) {
        // A fresh transaction and offset make each pass decode from byte 0, with the allocation of
        // the inputs, outputs and witness items in the measured time.
        CTransaction tx;
        std::size_t offset = 0;
        const bool ok = brivane::primitives::DeserializeTransaction(bytes, offset, &tx, true, false, false);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(tx.vin.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DeserializeTransaction);

void BM_Txid(benchmark::State& state) {
    const CTransaction tx = MakeSpend();
    for (auto _ : state) benchmark::DoNotOptimize(tx.GetTxid());
}
BENCHMARK(BM_Txid);

void BM_Wtxid(benchmark::State& state) {
    const CTransaction tx = MakeSpend();
    for (auto _ : state) benchmark::DoNotOptimize(tx.GetWtxid());
}
BENCHMARK(BM_Wtxid);

// A block hash as the sync tables key it: block download encodes one for nearly every lookup.
void BM_HexEncodeHash(benchmark::State& state) {
    std::array<uint8_t, 32> hash{};
    // The cast keeps the low eight bits, which spreads the values: i = 6 gives 222, and i = 7
    // gives 259, stored as 3.
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 37U);
    for (auto _ : state) benchmark::DoNotOptimize(brivane::util::HexEncode(hash));
}
BENCHMARK(BM_HexEncodeHash);

}  // namespace
