/*
 * Reads, writes and removes the small fixed-size file that says how far a wallet's scan got. The
 * writer appends the fields in order and the reader picks them up at fixed offsets, so a change to
 * the layout has to be made in both. Reading tells a missing file, which is no problem, from one
 * that is there but unusable. The wallet digest is handed back without being compared, so the
 * caller must match it against the wallet file before relying on the tip. No state is kept between
 * calls.
 */
#include "wallet/scan_record.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "primitives/serialize.h"
#include "util/atomic_file.h"

namespace brivane::wallet {
namespace {

void WriteHash(std::vector<uint8_t>& out, const primitives::Hash256& hash) {
    out.insert(out.end(), hash.begin(), hash.end());
}

// The span must hold 32 bytes from `offset` on, as subspan and first do not check it. The last
// hash starts at 42 and ends exactly at 74.
primitives::Hash256 HashAt(std::span<const uint8_t> bytes, std::size_t offset) {
    return primitives::Hash256::FromSpan(bytes.subspan(offset).first<primitives::Hash256::kSize>());
}

}  // namespace

std::string ScanRecordPath(const std::string& wallet_path) { return wallet_path + ".scan"; }

std::optional<ScanRecord> ReadScanRecord(const std::string& path, std::string* problem) {
    const auto fail = [problem](std::string text) -> std::optional<ScanRecord> {
        if (problem != nullptr) *problem = std::move(text);
        return std::nullopt;
    };
    if (problem != nullptr) problem->clear();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // Comes before the test of `ec`, which may be set for a missing path as well.
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (ec) return fail("cannot be examined: " + ec.message());
    // Checked before opening: opening a fifo for reading would wait for a writer.
    if (status.type() != std::filesystem::file_type::regular) return fail("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot be opened");
    // One byte more than a record may hold, so that a longer file is told apart.
    std::vector<uint8_t> bytes(kScanRecordBytes + 1);
    // A good file ends before the 75 bytes asked for, which sets the stream's fail and end flags.
    // Only bad() therefore counts as a read error, and gcount() gives the true length.
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return fail("cannot be read");
    const auto size = static_cast<std::size_t>(in.gcount());
    if (size != kScanRecordBytes) {
        return fail(size > kScanRecordBytes ? "longer than " + std::to_string(kScanRecordBytes) + " bytes"
                                            : std::to_string(size) + " bytes, not " + std::to_string(kScanRecordBytes));
    }

    const std::span<const uint8_t> all(bytes);
    std::size_t offset = 0;
    uint32_t magic = 0;
    primitives::ReadU32(all, offset, &magic);
    const auto version = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    if (magic != kScanRecordMagic || version != kScanRecordVersion) return fail("unknown magic or version");
    // The version was taken straight from bytes 4 and 5, so the offset is set by hand to the
    // height behind it.
    offset = 6;
    ScanRecord record;
    primitives::ReadU32(all, offset, &record.tip.height);
    record.tip.hash = HashAt(all, 10);
    record.wallet_digest = HashAt(all, 42);
    return record;
}

bool WriteScanRecord(const std::string& path, const ScanRecord& record, std::string* error) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kScanRecordBytes);
    // The pieces add up to 4 + 2 + 4 + 32 + 32 = 74 bytes, the only size ReadScanRecord accepts.
    primitives::WriteU32(bytes, kScanRecordMagic);
    bytes.push_back(static_cast<uint8_t>(kScanRecordVersion));
    bytes.push_back(static_cast<uint8_t>(kScanRecordVersion >> 8));
    primitives::WriteU32(bytes, record.tip.height);
    WriteHash(bytes, record.tip.hash);
    WriteHash(bytes, record.wallet_digest);
    return util::AtomicWriteFileBytes(path, bytes, error, util::FilePermissions::kOwnerOnly);
}

bool RemoveScanRecord(const std::string& path, std::string* error) {
    std::error_code ec;
    // Looks at a link itself, not at its target, so a dangling link is not mistaken for a missing
    // file and gets removed.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    // Needed because std::filesystem::remove would delete an empty directory.
    if (!ec && status.type() == std::filesystem::file_type::directory) {
        if (error != nullptr) *error = "a directory is in the way";
        return false;
    }
    // Should the file vanish after the status call, remove leaves `ec` clear and this still counts
    // as success.
    if (!ec) std::filesystem::remove(path, ec);
    if (!ec) return true;
    if (error != nullptr) *error = "remove failed: " + ec.message();
    return false;
}

}  // namespace brivane::wallet
