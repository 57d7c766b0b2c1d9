#ifndef BRIVANE_WALLET_KDF_SCRATCH_H
#define BRIVANE_WALLET_KDF_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brivane::wallet {

// The working memory of the wallet file's Argon2id derivation, kept between saves. Taking the
// derivation's 64 MiB from the system afresh for every save costs more than the derivation
// itself on a busy machine: each save maps it anew and faults in every page (measured: about
// 2.5-3.4 s against 0.7-1.2 s per derivation with the memory reused, under load). Argon2id
// wipes the memory before it hands it back, so nothing secret stays in it between uses.
//
// Not thread-safe: one derivation at a time (the wallet's own serialisation).
class KdfScratch {
public:
    // Memory kept between uses at most: what the file's default parameters need. A larger
    // request (a file written with higher costs) is served once and released.
    static constexpr std::size_t kMaxKeptBytes = std::size_t{65536} * 1024;

    KdfScratch() = default;
    ~KdfScratch();
    KdfScratch(const KdfScratch&) = delete;
    KdfScratch& operator=(const KdfScratch&) = delete;
    KdfScratch(KdfScratch&&) = delete;
    KdfScratch& operator=(KdfScratch&&) = delete;

    // `bytes` of memory aligned for 64-bit words, valid until Release; null when the system
    // has none. At most one block is out at a time.
    uint8_t* Take(std::size_t bytes);
    void Release(uint8_t* memory);

    // The bytes kept for the next use (0 before the first).
    [[nodiscard]] std::size_t KeptBytes() const { return kept_bytes_; }

private:
    struct Free {
        void operator()(uint8_t* memory) const;
    };
    std::unique_ptr<uint8_t, Free> kept_;
    std::size_t kept_bytes_ = 0;
    std::unique_ptr<uint8_t, Free> once_;  // a request above kMaxKeptBytes, while it is out
};

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_KDF_SCRATCH_H
