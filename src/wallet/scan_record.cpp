#include "wallet/scan_record.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>
#include <vector>

#include "primitives/serialize.h"
#include "util/atomic_file.h"

namespace brivane::wallet {
namespace {

void WriteHash(std::vector<uint8_t>& out, const primitives::Hash256& hash) {
    out.insert(out.end(), hash.begin(), hash.end());
}

primitives::Hash256 HashAt(std::span<const uint8_t> bytes, std::size_t offset) {
    return primitives::Hash256::FromSpan(bytes.subspan(offset).first<primitives::Hash256::kSize>());
}

}  // namespace

std::string ScanRecordPath(const std::string& wallet_path) { return wallet_path + ".scan"; }

std::optional<ScanRecord> ReadScanRecord(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // One byte more than a record may hold, so that a longer file is told apart.
    std::vector<uint8_t> bytes(kScanRecordBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) != kScanRecordBytes) return std::nullopt;
    bytes.resize(kScanRecordBytes);

    const std::span<const uint8_t> all(bytes);
    std::size_t offset = 0;
    uint32_t magic = 0;
    primitives::ReadU32(all, offset, &magic);
    const auto version = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    if (magic != kScanRecordMagic || version != kScanRecordVersion) return std::nullopt;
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
    primitives::WriteU32(bytes, kScanRecordMagic);
    bytes.push_back(static_cast<uint8_t>(kScanRecordVersion));
    bytes.push_back(static_cast<uint8_t>(kScanRecordVersion >> 8));
    primitives::WriteU32(bytes, record.tip.height);
    WriteHash(bytes, record.tip.hash);
    WriteHash(bytes, record.wallet_digest);
    return util::AtomicWriteFileBytes(path, bytes, error, util::FilePermissions::kOwnerOnly);
}

void RemoveScanRecord(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace brivane::wallet
