/*
 * Converts bytes to base64 text and back. The encoder turns three bytes into four characters and
 * pads a short tail; the decoder looks each character up in a table built at compile time from the
 * same alphabet and collects six bits at a time until a byte is full.
 */
#include "util/base64.h"

#include <array>

namespace brivane::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes of every byte value: 0-63 for alphabet characters, else one of these.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSpace = -2;
constexpr int8_t kPad = -3;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    table.fill(kInvalid);
    // Stops at 64, so the zero byte that ends the alphabet literal stays invalid.
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[static_cast<uint8_t>(c)] = kSpace;
    table[static_cast<uint8_t>('=')] = kPad;
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 63U]);
        out.push_back(kAlphabet[(group >> 12) & 63U]);
        out.push_back(kAlphabet[(group >> 6) & 63U]);
        out.push_back(kAlphabet[group & 63U]);
    }
    // One or two bytes remain, with the missing low bits zero: the single byte 0x4D gives values
    // 19 and 16, so "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(group >> 18) & 63U]);
        out.push_back(kAlphabet[(group >> 12) & 63U]);
        out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63U] : '=');
        out.push_back('=');
    }
    return out;
}

bool Base64Decode(const char* text, std::size_t len, std::vector<uint8_t>* out) {
    if (out == nullptr) return false;
    out->clear();
    if (len == 0) return true;
    if (text == nullptr) return false;
    out->reserve(len / 4 * 3 + 3);

    uint32_t pending = 0;  // holds at most 14 bits: fewer than 8 before each 6-bit append
    int pending_bits = 0;
    bool padding_seen = false;
    for (std::size_t i = 0; i < len; ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        const int8_t cls = kDecodeTable[static_cast<uint8_t>(text[i])];
        if (cls == kSpace) continue;
        if (cls == kPad) {
            padding_seen = true;
            continue;
        }
        if (cls == kInvalid || padding_seen) return false;
        pending = (pending << 6) | static_cast<uint32_t>(cls);
        pending_bits += 6;
        if (pending_bits >= 8) {
            pending_bits -= 8;
            // For "TWE=", 19 and 22 make 12 bits: 0x4D goes out and the low four bits (6) wait for
            // the next character. The mask below drops the bits already written.
            out->push_back(static_cast<uint8_t>(pending >> pending_bits));
            pending &= (1U << pending_bits) - 1U;
        }
    }
    return true;
}

}  // namespace brivane::util
