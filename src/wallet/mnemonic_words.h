#ifndef BRIVANE_WALLET_MNEMONIC_WORDS_H
#define BRIVANE_WALLET_MNEMONIC_WORDS_H

#include <array>
#include <cstddef>
#include <string_view>

namespace brivane::wallet {

inline constexpr std::size_t kMnemonicWordCount = 2048;

// The English mnemonic word list in its standard order (all lower-case ASCII, sorted).
extern const std::array<std::string_view, kMnemonicWordCount> kMnemonicEnglishWords;

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_MNEMONIC_WORDS_H
