/*
 * Encodes a witness version and program as checksummed bech32m text and decodes it again. Encoding
 * regroups the program's bytes into 5-bit values behind the version, computes the checksum over
 * the expanded prefix and those values, and maps them to characters. Decoding goes the other way
 * and accepts the checksum before it interprets the version or regroups the program. Both
 * directions share the charset, the prefix expansion and the polynomial remainder.
 */
#include "util/bech32m.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace brivane::util {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The remainder a complete valid string must leave: the encoder XORs it into the checksum and the
// decoder compares against it.
constexpr uint32_t kBech32mConstant = 0x2bc830a3U;
constexpr std::size_t kChecksumLength = 6;
constexpr std::size_t kMaxHrpLength = 83;
constexpr std::size_t kMinTextLength = 8;
constexpr std::size_t kMaxTextLength = 90;
constexpr uint8_t kMaxWitnessVersion = 16;

// Character -> 5-bit value, -1 for characters outside the charset (either case).
constexpr std::array<int8_t, 128> MakeCharsetReverse() {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kCharset.size(); ++i) {
        const auto c = static_cast<std::size_t>(kCharset[i]);
        table[c] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr std::array<int8_t, 128> kCharsetReverse = MakeCharsetReverse();

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsHrpChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
}

// The state is 30 bits wide; the five bits shifted out at the top select which generators are
// XORed in. Starting from 1 makes leading zeros count. Values must be below 32, or they would
// spill into the neighbouring 5-bit group.
uint32_t PolyMod(std::span<const uint8_t> values) {
    static constexpr std::array<uint32_t, 5> kGenerator{0x3b6a57b2U, 0x26508e6dU, 0x1ea119faU,
                                                        0x3d4233ddU, 0x2a1462b3U};
    uint32_t chk = 1;
    for (uint8_t v : values) {
        const uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffffU) << 5) ^ v;
        for (std::size_t i = 0; i < kGenerator.size(); ++i) {
            if ((top >> i) & 1U) chk ^= kGenerator[i];
        }
    }
    return chk;
}

// Regroups bits from `from`-bit to `to`-bit values. With pad, a final partial group is filled
// with zero bits; without, leftovers of `from` bits or more, or non-zero leftover bits, fail.
bool ConvertBits(std::span<const uint8_t> in, unsigned from, unsigned to, bool pad,
                 std::vector<uint8_t>& out) {
    // Old high bits may fall off the top of acc: only the low `bits` bits are still needed, at
    // most 12 for the 8-to-5 and 5-to-8 uses here.
    uint32_t acc = 0;
    unsigned bits = 0;
    const uint32_t max_value = (1U << to) - 1;
    for (uint8_t value : in) {
        acc = (acc << from) | value;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<uint8_t>((acc >> bits) & max_value));
        }
    }
    // Padding example, 8 to 5: 0xFF gives 31, then the three bits left become 11100 = 28. Without
    // padding, 5 to 8, three values hold 15 bits: one byte and 7 left over, which fails because
    // two values would have been enough.
    if (pad) {
        if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & max_value));
    } else if (bits >= from || ((acc << (to - bits)) & max_value) != 0) {
        return false;
    }
    return true;
}

}  // namespace

// High three bits of each character, a zero, then the low five bits: "bc" becomes 3, 3, 0, 2, 3.
// Lowercasing first gives both spellings of a prefix the same checksum.
std::vector<uint8_t> Bech32HrpExpand(std::string_view hrp) {
    std::vector<uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(ToLower(c)) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(ToLower(c)) & 31U));
    return out;
}

std::string Bech32mEncode(std::string_view hrp, uint8_t witness_version, std::span<const uint8_t> program) {
    if (hrp.empty() || hrp.size() > kMaxHrpLength) throw std::invalid_argument("Invalid HRP");
    for (char c : hrp) {
        if (!IsHrpChar(c)) throw std::invalid_argument("Invalid HRP");
    }
    if (witness_version > kMaxWitnessVersion) throw std::invalid_argument("Invalid witness version");

    // The version takes a 5-bit value of its own and is not regrouped with the program.
    std::vector<uint8_t> values{witness_version};
    ConvertBits(program, 8, 5, true, values);

    std::vector<uint8_t> checksum_input = Bech32HrpExpand(hrp);
    checksum_input.insert(checksum_input.end(), values.begin(), values.end());
    // Six zeros hold the checksum's place, so XORing the result into those positions makes the
    // remainder of the full string equal the constant.
    checksum_input.insert(checksum_input.end(), kChecksumLength, 0);
    const uint32_t mod = PolyMod(checksum_input) ^ kBech32mConstant;

    std::string out(hrp);
    out.reserve(hrp.size() + 1 + values.size() + kChecksumLength);
    out.push_back('1');
    for (uint8_t v : values) out.push_back(kCharset[v]);
    for (std::size_t i = 0; i < kChecksumLength; ++i) {
        // Cuts the 30-bit checksum into six values, highest first: shifts 25, 20, down to 0.
        out.push_back(kCharset[(mod >> (5 * (kChecksumLength - 1 - i))) & 31U]);
    }
    return out;
}

bool Bech32mDecode(std::string_view text, std::string_view expected_hrp, uint8_t* witness_version,
                   std::vector<uint8_t>* program) {
    if (text.size() < kMinTextLength || text.size() > kMaxTextLength) return false;
    bool has_lower = false;
    bool has_upper = false;
    for (char c : text) {
        has_lower = has_lower || (c >= 'a' && c <= 'z');
        has_upper = has_upper || (c >= 'A' && c <= 'Z');
    }
    if (has_lower && has_upper) return false;

    // The charset has no '1', so the last one is the separator even when the prefix contains
    // others.
    const std::size_t separator = text.rfind('1');
    if (separator == std::string_view::npos) return false;
    if (text.size() - separator - 1 < kChecksumLength) return false;

    const std::string_view hrp = text.substr(0, separator);
    for (char c : hrp) {
        if (!IsHrpChar(c)) return false;
    }
    // An empty expected prefix turns the comparison off; otherwise it ignores case.
    if (!expected_hrp.empty()) {
        if (hrp.size() != expected_hrp.size()) return false;
        for (std::size_t i = 0; i < hrp.size(); ++i) {
            if (ToLower(hrp[i]) != ToLower(expected_hrp[i])) return false;
        }
    }

    std::vector<uint8_t> data;
    data.reserve(text.size() - separator - 1);
    for (char c : text.substr(separator + 1)) {
        const auto u = static_cast<unsigned char>(c);
        // The range test must come first, since the table covers only 128 byte values.
        if (u >= kCharsetReverse.size() || kCharsetReverse[u] < 0) return false;
        data.push_back(static_cast<uint8_t>(kCharsetReverse[u]));
    }
    // At least the version and six checksum values; the subtraction for the program's length below
    // relies on this.
    if (data.size() < kChecksumLength + 1) return false;

    std::vector<uint8_t> checksum_input = Bech32HrpExpand(hrp);
    checksum_input.insert(checksum_input.end(), data.begin(), data.end());
    if (PolyMod(checksum_input) != kBech32mConstant) return false;

    const uint8_t version = data[0];
    // Five bits can hold up to 31, so 17 to 31 are refused here.
    if (version > kMaxWitnessVersion) return false;
    if (witness_version != nullptr) *witness_version = version;

    std::vector<uint8_t> bytes;
    // Leaves out the version in front and the checksum behind: 39 values leave 32, which is 160
    // bits or a 20-byte program.
    const std::span<const uint8_t> values(data.data() + 1, data.size() - 1 - kChecksumLength);
    if (!ConvertBits(values, 5, 8, false, bytes)) return false;
    if (program != nullptr) *program = std::move(bytes);
    return true;
}

}  // namespace brivane::util
