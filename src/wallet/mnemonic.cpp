#include "wallet/mnemonic.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "crypto/pbkdf2.h"
#include "crypto/sha256.h"
#include "util/random.h"
#include "util/secure_wipe.h"
#include "wallet/mnemonic_words.h"

namespace brivane::wallet {
namespace {

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kEntropyBytes = 32;
// 24 words x 11 bits = 264 bits: the 256 entropy bits, then the 8 checksum bits.
constexpr std::size_t kPackedBytes = kEntropyBytes + 1;
constexpr int kSeedIterations = 2048;
constexpr std::string_view kSaltPrefix = "mnemonic";

using Packed = std::array<uint8_t, kPackedBytes>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return false;
}

// Word text -> index in the list; the keys view the strings of the process-wide list, which
// never changes and outlives this map (it is built first, so it is destroyed last).
const std::unordered_map<std::string_view, uint16_t>& WordIndex() {
    static const std::unordered_map<std::string_view, uint16_t> index = [] {
        const std::vector<std::string>& words = GetMnemonicWordList();
        std::unordered_map<std::string_view, uint16_t> out;
        out.reserve(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) out.emplace(words[i], static_cast<uint16_t>(i));
        return out;
    }();
    return index;
}

// Calls visit(word) for every word of `phrase` (split at ASCII white space), lower-cased, in
// order, until it returns false. The word is copied into one scratch buffer that is reserved
// once (so no copy is ever left behind by a reallocation) and wiped after every call.
template <typename Visit>
void ForEachLowerWord(const std::string& phrase, Visit&& visit) {
    std::string word;
    word.reserve(phrase.size());
    util::ScopedWipe<std::string> wipe_word(word);
    std::size_t pos = 0;
    while (pos < phrase.size()) {
        if (IsSpace(phrase[pos])) {
            ++pos;
            continue;
        }
        for (; pos < phrase.size() && !IsSpace(phrase[pos]); ++pos) word.push_back(LowerAscii(phrase[pos]));
        const bool go_on = visit(std::string_view(word));
        util::SecureWipe(word);
        if (!go_on) return;
    }
}

// Writes the 11 bits of `value` at word position `word`, most significant bit first.
void PackWord(Packed& packed, std::size_t word, uint16_t value) {
    const unsigned bits = value;
    for (std::size_t bit = 0; bit < kBitsPerWord; ++bit) {
        if (((bits >> (kBitsPerWord - 1 - bit)) & 1U) == 0) continue;
        const std::size_t at = word * kBitsPerWord + bit;
        packed[at / 8] = static_cast<uint8_t>(packed[at / 8] | (0x80U >> (at % 8)));
    }
}

uint16_t UnpackWord(const Packed& packed, std::size_t word) {
    unsigned value = 0;
    for (std::size_t bit = 0; bit < kBitsPerWord; ++bit) {
        const std::size_t at = word * kBitsPerWord + bit;
        const unsigned byte = packed[at / 8];
        value = (value << 1U) | ((byte >> (7 - at % 8)) & 1U);
    }
    return static_cast<uint16_t>(value);
}

// The first byte of SHA-256 of the entropy; the digest is wiped.
uint8_t Checksum(std::span<const uint8_t> entropy) {
    primitives::Hash256 digest = crypto::Sha256(entropy);
    const uint8_t first = digest[0];
    util::SecureWipe(digest.bytes);
    return first;
}

}  // namespace

std::vector<std::string> BuildMnemonicWordList() { return {kMnemonicEnglishWords.begin(), kMnemonicEnglishWords.end()}; }

const std::vector<std::string>& GetMnemonicWordList() {
    static const std::vector<std::string> words = BuildMnemonicWordList();
    return words;
}

bool MnemonicToEntropy(const std::string& phrase, std::string* error) {
    if (error != nullptr) error->clear();
    if (GetMnemonicWordList().size() != kMnemonicWordCount) return Fail(error, "mnemonic wordlist is not initialized");
    const auto& index = WordIndex();

    Packed packed{};
    util::ScopedWipe<Packed> wipe_packed(packed);
    std::size_t count = 0;
    const char* failure = nullptr;
    ForEachLowerWord(phrase, [&](std::string_view word) {
        if (count == kMnemonicPhraseWords) {
            failure = "mnemonic must contain exactly 24 words";
            return false;
        }
        const auto found = index.find(word);
        if (found == index.end()) {
            failure = "mnemonic contains a word not in the English wordlist";
            return false;
        }
        PackWord(packed, count++, found->second);
        return true;
    });
    if (failure != nullptr) return Fail(error, failure);
    if (count < kMnemonicPhraseWords) return Fail(error, "mnemonic must contain exactly 24 words");

    std::array<uint8_t, kEntropyBytes> entropy{};
    util::ScopedWipe<decltype(entropy)> wipe_entropy(entropy);
    std::copy_n(packed.begin(), kEntropyBytes, entropy.begin());
    const uint8_t stored_checksum = packed[kEntropyBytes];
    util::SecureWipe(packed);
    if (Checksum(entropy) != stored_checksum) return Fail(error, "mnemonic checksum mismatch");
    return true;
}

bool NormalizeMnemonic(const std::string& phrase, std::string* out) {
    util::SecureWipe(*out);
    // At most the phrase's own length: no reallocation leaves a partial copy behind.
    out->reserve(phrase.size());
    std::size_t count = 0;
    ForEachLowerWord(phrase, [&](std::string_view word) {
        if (++count > kMnemonicPhraseWords) return false;
        if (!out->empty()) out->push_back(' ');
        out->append(word);
        return true;
    });
    if (count == kMnemonicPhraseWords) return true;
    util::SecureWipe(*out);
    return false;
}

MnemonicSeed MnemonicToSeed(const std::string& phrase, const std::string& passphrase) {
    std::vector<uint8_t> salt;
    util::ScopedWipe<std::vector<uint8_t>> wipe_salt(salt);
    salt.reserve(kSaltPrefix.size() + passphrase.size());
    salt.insert(salt.end(), kSaltPrefix.begin(), kSaltPrefix.end());
    salt.insert(salt.end(), passphrase.begin(), passphrase.end());

    std::vector<uint8_t> derived = crypto::Pbkdf2HmacSha512(phrase, salt, kSeedIterations, kMnemonicSeedBytes);
    util::ScopedWipe<std::vector<uint8_t>> wipe_derived(derived);
    MnemonicSeed seed{};
    std::copy_n(derived.begin(), kMnemonicSeedBytes, seed.begin());
    return seed;
}

std::string GenerateMnemonic() {
    const std::vector<std::string>& words = GetMnemonicWordList();
    if (words.size() != kMnemonicWordCount) return {};
    std::vector<uint8_t> entropy = util::RandomBytes(kEntropyBytes);
    util::ScopedWipe<std::vector<uint8_t>> wipe_entropy(entropy);
    Packed packed{};
    util::ScopedWipe<Packed> wipe_packed(packed);
    std::copy(entropy.begin(), entropy.end(), packed.begin());
    packed[kEntropyBytes] = Checksum(entropy);

    std::string phrase;
    // Room for 24 words of up to 8 letters and their spaces: appending never reallocates.
    phrase.reserve(kMnemonicPhraseWords * 9);
    for (std::size_t i = 0; i < kMnemonicPhraseWords; ++i) {
        if (i != 0) phrase.push_back(' ');
        phrase.append(words[UnpackWord(packed, i)]);
    }
    return phrase;
}

}  // namespace brivane::wallet
