#ifndef BRIVANE_TEST_WALLET_WALLET_TEST_SUPPORT_H
#define BRIVANE_TEST_WALLET_WALLET_TEST_SUPPORT_H

// File modes, little-endian words and an independent writer of wallet files for the wallet tests.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "primitives/serialize.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::test {

inline unsigned FileMode(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<unsigned>(st.st_mode) & 0777U;
}

inline uint32_t LoadU32(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

inline void StoreU32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A wallet file built from its parts, independently of HDWallet's writer: `block` is the whole
// key-derivation block (also the associated data) and `key` the file key to seal under.
inline std::vector<uint8_t> BuildWalletFile(uint16_t version, uint16_t kdf_id, const std::vector<uint8_t>& block,
                                            const std::vector<uint8_t>& key, const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> nonce(12, 0x42);
    const std::vector<uint8_t> sealed = crypto::ChaCha20Poly1305Encrypt(key, nonce, block, payload);
    std::vector<uint8_t> file;
    primitives::WriteU32(file, wallet::kWalletMagic);
    file.push_back(static_cast<uint8_t>(version));
    file.push_back(static_cast<uint8_t>(version >> 8));
    file.push_back(static_cast<uint8_t>(kdf_id));
    file.push_back(static_cast<uint8_t>(kdf_id >> 8));
    file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    primitives::WriteU32(file, static_cast<uint32_t>(sealed.size()));
    file.insert(file.end(), sealed.begin(), sealed.end());
    return file;
}

// An Argon2id block with salt bytes 1..16 and the given costs.
inline std::vector<uint8_t> Argon2Block(uint32_t t_cost, uint32_t m_cost_kib, uint32_t parallelism) {
    std::vector<uint8_t> block;
    for (uint8_t i = 1; i <= 16; ++i) block.push_back(i);
    primitives::WriteU32(block, t_cost);
    primitives::WriteU32(block, m_cost_kib);
    primitives::WriteU32(block, parallelism);
    primitives::WriteU32(block, 0);
    return block;
}

// The seed 00 01 02 ... 1f.
inline wallet::Seed CountingSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    return seed;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_WALLET_WALLET_TEST_SUPPORT_H
