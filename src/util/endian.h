#ifndef BRIVANE_UTIL_ENDIAN_H
#define BRIVANE_UTIL_ENDIAN_H

#include <cstddef>
#include <cstdint>
#include <utility>

// Fixed-order loads and stores of unsigned words, independent of the host's byte order. The
// caller guarantees that `p` has room for the word.
namespace brivane::util {

// The byte positions are expanded at compile time so that the optimiser sees one word access
// (a plain load or store, byte-swapped where needed) instead of a loop.
template <typename Word, std::size_t... I>
constexpr Word LoadBigEndianImpl(const uint8_t* p, std::index_sequence<I...>) {
    return static_cast<Word>(((static_cast<Word>(p[I]) << (8 * (sizeof(Word) - 1 - I))) | ...));
}

template <typename Word, std::size_t... I>
constexpr Word LoadLittleEndianImpl(const uint8_t* p, std::index_sequence<I...>) {
    return static_cast<Word>(((static_cast<Word>(p[I]) << (8 * I)) | ...));
}

template <typename Word, std::size_t... I>
constexpr void StoreBigEndianImpl(uint8_t* p, Word v, std::index_sequence<I...>) {
    ((p[I] = static_cast<uint8_t>(v >> (8 * (sizeof(Word) - 1 - I)))), ...);
}

template <typename Word, std::size_t... I>
constexpr void StoreLittleEndianImpl(uint8_t* p, Word v, std::index_sequence<I...>) {
    ((p[I] = static_cast<uint8_t>(v >> (8 * I))), ...);
}

template <typename Word>
constexpr Word LoadBigEndian(const uint8_t* p) {
    return LoadBigEndianImpl<Word>(p, std::make_index_sequence<sizeof(Word)>{});
}

template <typename Word>
constexpr Word LoadLittleEndian(const uint8_t* p) {
    return LoadLittleEndianImpl<Word>(p, std::make_index_sequence<sizeof(Word)>{});
}

template <typename Word>
constexpr void StoreBigEndian(uint8_t* p, Word v) {
    StoreBigEndianImpl(p, v, std::make_index_sequence<sizeof(Word)>{});
}

template <typename Word>
constexpr void StoreLittleEndian(uint8_t* p, Word v) {
    StoreLittleEndianImpl(p, v, std::make_index_sequence<sizeof(Word)>{});
}

constexpr uint32_t LoadBe32(const uint8_t* p) { return LoadBigEndian<uint32_t>(p); }
constexpr uint64_t LoadBe64(const uint8_t* p) { return LoadBigEndian<uint64_t>(p); }
constexpr void StoreBe32(uint8_t* p, uint32_t v) { StoreBigEndian(p, v); }
constexpr void StoreBe64(uint8_t* p, uint64_t v) { StoreBigEndian(p, v); }
constexpr uint32_t LoadLe32(const uint8_t* p) { return LoadLittleEndian<uint32_t>(p); }
constexpr void StoreLe32(uint8_t* p, uint32_t v) { StoreLittleEndian(p, v); }

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_ENDIAN_H
