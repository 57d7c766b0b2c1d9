/*
 * Keeps a snapshot's tip height and hash in a small text file beside it. Writer and reader derive
 * that file's path through the same helper, so they always meet at one place. The height goes
 * through a hand-written parser and is clamped to 32 bits, while the hash passes through as plain
 * text.
 */
#include "node/snapshot_meta.h"

#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include "util/atomic_file.h"

namespace brivane::node {
namespace {

// A fixed set, since std::isspace depends on the locale and is undefined for a negative char.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strtoull(text, base 10) without its locale and errno: the value, or nothing when no digit
// was found or the digits overflow 64 bits.
std::optional<uint64_t> ParseDecimalPrefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, as the product would wrap unnoticed: after
        // 1844674407370955161 a digit 5 still fits, a 6 does not.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == first_digit) return std::nullopt;
    // Two's complement negation: "-1" gives 2^64-1, which the reader then clamps to 4294967295.
    return negative ? ~value + 1 : value;
}

}  // namespace

std::string SnapshotMetaPath(const std::string& snapshot_path) { return snapshot_path + ".meta"; }

bool WriteSnapshotTipMeta(const std::string& snapshot_path, uint32_t height, const std::string& hash_hex,
                          std::string* error) {
    const std::string text = std::to_string(height) + "\n" + hash_hex + "\n";
    return util::AtomicWriteFile(
        SnapshotMetaPath(snapshot_path),
        [&text](std::ofstream& out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Flushed first, so that a failed write of buffered bytes shows in the state returned.
            out.flush();
            return out.good();
        },
        error);
}

bool ReadSnapshotTipMeta(const std::string& snapshot_path, uint32_t* height, std::string* hash_hex) {
    if (height == nullptr || hash_hex == nullptr) return false;
    std::ifstream in(SnapshotMetaPath(snapshot_path), std::ios::binary);
    if (!in.is_open()) return false;
    std::string height_line;
    std::string hash_line;
    if (!std::getline(in, height_line) || !std::getline(in, hash_line) || hash_line.empty()) return false;
    const std::optional<uint64_t> value = ParseDecimalPrefix(height_line);
    // The outputs are assigned only past this point, so a failed read leaves the caller's values
    // untouched.
    if (!value) return false;
    *height = *value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                            : static_cast<uint32_t>(*value);
    *hash_hex = std::move(hash_line);
    return true;
}

}  // namespace brivane::node
