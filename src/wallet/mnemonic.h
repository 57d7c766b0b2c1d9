#ifndef BRIVANE_WALLET_MNEMONIC_H
#define BRIVANE_WALLET_MNEMONIC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 24-word phrases (256 bits of entropy and an 8-bit checksum, English word list) and the
// phrase-to-seed function. Every function may be called from any thread: the word list and the
// word index are built once, on first use, and only read afterwards.
namespace brivane::wallet {

inline constexpr std::size_t kMnemonicPhraseWords = 24;
inline constexpr std::size_t kMnemonicSeedBytes = 64;
using MnemonicSeed = std::array<uint8_t, kMnemonicSeedBytes>;

// The process-wide word list (2,048 words in list order), built on first use.
const std::vector<std::string>& GetMnemonicWordList();
// A fresh copy of the 2,048 words in list order.
std::vector<std::string> BuildMnemonicWordList();

// Whether `phrase` is a valid 24-word phrase with a correct checksum. Words are split at ASCII
// white space and lower-cased (ASCII letters only) before they are looked up. On failure the
// reason goes to *error (emptied first; may be null). The entropy is checked and wiped, never
// handed out.
bool MnemonicToEntropy(const std::string& phrase, std::string* error);

// The phrase's words, lower-cased and joined by single spaces, into *out. False (and *out
// empty) when the phrase does not have exactly 24 words; nothing else is checked.
bool NormalizeMnemonic(const std::string& phrase, std::string* out);

// The 64-byte seed: PBKDF2-HMAC-SHA512 of the phrase text exactly as passed (the caller
// normalises), salt "mnemonic" followed by the passphrase bytes, 2,048 iterations. The caller
// wipes the result.
MnemonicSeed MnemonicToSeed(const std::string& phrase, const std::string& passphrase);

// A new random phrase; empty when the word list is not complete.
std::string GenerateMnemonic();

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_MNEMONIC_H
