#ifndef BRIVANE_WALLET_WALLET_FILE_H
#define BRIVANE_WALLET_WALLET_FILE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wallet/kdf_scratch.h"

// Constants and key derivation of the encrypted wallet file:
//   0  magic u32 0x42574C54 (bytes 54 4C 57 42)    4  format version u16 (7 written; 6, 7 read)
//   6  key-derivation id u16 (1 = Argon2id)        8  32-byte key-derivation block (also the AAD)
//   40 12-byte nonce                               52 N: u32 ciphertext length, tag included
//   56 N bytes: ChaCha20-Poly1305 ciphertext of the payload and its tag; nothing may follow.
// Argon2id block: 16-byte salt, u32 t_cost, u32 m_cost_kib, u32 parallelism, 4 reserved bytes.
// Any other key-derivation id: the whole block is a PBKDF2-HMAC-SHA3-256 salt (read only).
namespace brivane::wallet {

inline constexpr uint32_t kWalletMagic = 0x42574C54;
inline constexpr std::size_t kWalletHeaderBytes = 56;
inline constexpr std::size_t kKdfBlockOffset = 8;
inline constexpr std::size_t kKdfBlockBytes = 32;
inline constexpr std::size_t kNonceOffset = 40;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kCiphertextLengthOffset = 52;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kFileKeyBytes = 32;
inline constexpr uint16_t kKdfArgon2id = 1;
inline constexpr uint32_t kPbkdf2Iterations = 200'000;

struct Argon2Params {
    uint32_t t_cost = 0;
    uint32_t m_cost_kib = 0;
    uint32_t parallelism = 0;
};

// Largest costs a file may ask for: 10 passes, 1 GiB, 8 lanes.
inline constexpr Argon2Params kMaxArgon2Params{10, 1'048'576, 8};

// {3, 65536, 1}: what every save writes.
Argon2Params GetDefaultArgon2Params();

// Argon2id of the passphrase's bytes and the salt into exactly 32 bytes; false for a null
// output or when libargon2 refuses (its own limits, for example too little memory per lane).
// With `scratch` the working memory comes from it (and stays there for the next derivation);
// without, from the system each time. The key is the same either way.
bool DeriveFileKey(const std::string& passphrase, const uint8_t* salt, std::size_t salt_len,
                   const Argon2Params& params, std::vector<uint8_t>* key, KdfScratch* scratch = nullptr);

// HMAC (RFC 2104) over SHA3-256 with its 136-byte block; 32 bytes out.
std::vector<uint8_t> HmacSha3_256(const std::vector<uint8_t>& key, const uint8_t* message, std::size_t len);

// PBKDF2 (RFC 8018) over HMAC-SHA3-256, one 32-byte output block: the key of files written with
// a key-derivation id other than 1.
std::vector<uint8_t> Pbkdf2HmacSha3_256(const std::string& password, std::span<const uint8_t> salt,
                                        uint32_t iterations);

// CompactSize reader of the payload: canonical unless `lenient` is set.
bool ReadPayloadCompactSize(bool lenient, std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_WALLET_FILE_H
