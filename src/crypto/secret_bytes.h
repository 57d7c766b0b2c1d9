#ifndef BRIVANE_CRYPTO_SECRET_BYTES_H
#define BRIVANE_CRYPTO_SECRET_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace brivane::crypto {

namespace secret_bytes_detail {
// Remembers a block's size, so that the whole block is wiped before it is freed. Only a
// non-null block has a meaningful size: unique_ptr keeps the deleter of a moved-from block.
struct WipeAndDelete {
    std::size_t size = 0;
    void operator()(uint8_t* block) const noexcept;
};
}  // namespace secret_bytes_detail

// The bytes of one secret (a secret key, a shared secret), owned by one object at a time. The
// size is fixed when the buffer is made, so no reallocation ever leaves a stray copy behind.
// The bytes live in one heap block that is wiped with util::SecureWipe before it goes back to
// the allocator: on destruction, and for the old bytes on assignment. Moving hands the block
// over and leaves the source empty, so a moved-from buffer holds no secret. Not copyable: a
// copy has to be asked for (the span constructor).
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // `size` zero bytes, to be filled in place.
    explicit SecretBytes(std::size_t size);
    // A copy of `bytes`.
    explicit SecretBytes(std::span<const uint8_t> bytes);

    [[nodiscard]] uint8_t* data() noexcept { return block_.get(); }
    [[nodiscard]] const uint8_t* data() const noexcept { return block_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return block_ ? block_.get_deleter().size : 0; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] uint8_t* begin() noexcept { return data(); }
    [[nodiscard]] uint8_t* end() noexcept { return data() + size(); }
    [[nodiscard]] const uint8_t* begin() const noexcept { return data(); }
    [[nodiscard]] const uint8_t* end() const noexcept { return data() + size(); }

    friend bool operator==(const SecretBytes& a, std::span<const uint8_t> b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return a == std::span<const uint8_t>(b.begin(), b.end());
    }

private:
    std::unique_ptr<uint8_t[], secret_bytes_detail::WipeAndDelete> block_;
};

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_SECRET_BYTES_H
