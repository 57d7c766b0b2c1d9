#include "storage/utxo_snapshot.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/sha3.h"
#include "primitives/serialize.h"
#include "storage/snapshot_io.h"
#include "util/atomic_file.h"

namespace brivane::storage {
namespace {

// The smallest entry each form can hold: txid, index, record length and a one-byte record,
// plus the digest in the current form. Bounds how many entries a file of a given size can hold.
constexpr uint64_t kMinEntrySize = 32 + 4 + 4 + 1 + 32;
constexpr uint64_t kMinLegacyEntrySize = 32 + 4 + 4 + 1;

void BuildCoinRecord(const consensus::Coin& coin, std::vector<uint8_t>& out) {
    out.clear();
    primitives::WriteU32(out, coin.height);
    out.push_back(coin.is_coinbase ? 1 : 0);
    primitives::WriteU64(out, coin.value);
    primitives::WriteCompactSize(out, coin.script_pubkey.size());
    out.insert(out.end(), coin.script_pubkey.begin(), coin.script_pubkey.end());
}

// txid | index | record: what each entry's digest covers.
primitives::Hash256 EntryDigest(const primitives::COutPoint& outpoint, std::span<const uint8_t> record) {
    std::vector<uint8_t> input;
    input.reserve(32 + 4 + record.size());
    input.insert(input.end(), outpoint.txid.begin(), outpoint.txid.end());
    primitives::WriteU32(input, outpoint.index);
    input.insert(input.end(), record.begin(), record.end());
    return crypto::Sha3_256(input);
}

// The current form must use the record exactly; the legacy form tolerates trailing bytes.
bool ParseCoinRecord(std::span<const uint8_t> record, bool allow_trailing, consensus::Coin* coin) {
    std::size_t offset = 0;
    uint32_t height = 0;
    uint64_t value = 0;
    uint64_t script_size = 0;
    if (!primitives::ReadU32(record, offset, &height)) return false;
    if (offset >= record.size()) return false;
    const bool is_coinbase = record[offset] != 0;
    ++offset;
    if (!primitives::ReadU64(record, offset, &value)) return false;
    if (!primitives::ReadCompactSize(record, offset, &script_size)) return false;
    if (script_size > record.size() - offset) return false;
    const auto script_begin = record.begin() + static_cast<std::ptrdiff_t>(offset);
    coin->script_pubkey.assign(script_begin, script_begin + static_cast<std::ptrdiff_t>(script_size));
    offset += static_cast<std::size_t>(script_size);
    if (!allow_trailing && offset != record.size()) return false;
    coin->height = height;
    coin->is_coinbase = is_coinbase;
    coin->value = value;
    return true;
}

// txid, index and the record length, checked to lie in 1..4,194,304, then the record itself.
bool ReadEntryBody(SnapshotFileReader& reader, primitives::COutPoint* outpoint, std::vector<uint8_t>* record) {
    uint32_t length = 0;
    if (!reader.ReadHash(&outpoint->txid) || !reader.ReadU32(&outpoint->index) || !reader.ReadU32(&length))
        return false;
    if (length == 0 || length > kMaxCoinRecordSize) return false;
    return reader.ReadBytes(length, record);
}

// A count the remaining bytes cannot hold fails at once instead of pre-sizing the set for it.
bool ReserveFor(consensus::UTXOSet* set, uint64_t count, uint64_t remaining, uint64_t min_entry) {
    if (count > remaining / min_entry) return false;
    set->reserve(set->size() + static_cast<std::size_t>(count));
    return true;
}

bool LoadCurrentForm(SnapshotFileReader& reader, consensus::UTXOSet* set) {
    uint16_t version = 0;
    if (!reader.ReadU16(&version) || version != kUTXOSnapshotVersion) return false;
    if (!ReadNetworkIdentity(reader)) return false;
    uint64_t count = 0;
    if (!reader.ReadU64(&count) || !ReserveFor(set, count, reader.Remaining(), kMinEntrySize)) return false;

    std::vector<uint8_t> record;
    for (uint64_t i = 0; i < count; ++i) {
        primitives::COutPoint outpoint;
        primitives::Hash256 digest;
        if (!ReadEntryBody(reader, &outpoint, &record) || !reader.ReadHash(&digest)) return false;
        if (EntryDigest(outpoint, record) != digest) return false;
        consensus::Coin coin;
        if (!ParseCoinRecord(record, /*allow_trailing=*/false, &coin)) return false;
        set->InsertOrAssign(outpoint, std::move(coin));
    }
    return reader.AtEnd();
}

bool LoadLegacyForm(SnapshotFileReader& reader, consensus::UTXOSet* set) {
    uint64_t count = 0;
    if (!reader.ReadU64(&count) || !ReserveFor(set, count, reader.Remaining(), kMinLegacyEntrySize)) return false;

    std::vector<uint8_t> record;
    for (uint64_t i = 0; i < count; ++i) {
        primitives::COutPoint outpoint;
        if (!ReadEntryBody(reader, &outpoint, &record)) return false;
        consensus::Coin coin;
        if (!ParseCoinRecord(record, /*allow_trailing=*/true, &coin)) return false;
        set->InsertOrAssign(outpoint, std::move(coin));
    }
    return reader.AtEnd();
}

}  // namespace

bool SaveUTXOSnapshot(const consensus::UTXOSet& set, const std::string& path) {
    const auto writer = [&set](std::ofstream& out) {
        std::vector<uint8_t> buffer;
        primitives::WriteU32(buffer, kUTXOSnapshotMagic);
        WriteU16(buffer, kUTXOSnapshotVersion);
        AppendNetworkIdentity(buffer);
        primitives::WriteU64(buffer, set.size());
        if (!WriteBytes(out, buffer)) return false;

        std::vector<uint8_t> record;
        for (const auto& [outpoint, coin] : set) {
            BuildCoinRecord(coin, record);
            if (record.size() > kMaxCoinRecordSize) return false;
            buffer.clear();
            buffer.insert(buffer.end(), outpoint.txid.begin(), outpoint.txid.end());
            primitives::WriteU32(buffer, outpoint.index);
            primitives::WriteU32(buffer, static_cast<uint32_t>(record.size()));
            buffer.insert(buffer.end(), record.begin(), record.end());
            const primitives::Hash256 digest = EntryDigest(outpoint, record);
            buffer.insert(buffer.end(), digest.begin(), digest.end());
            if (!WriteBytes(out, buffer)) return false;
        }
        return true;
    };
    return util::AtomicWriteFile(path, writer, nullptr);
}

bool LoadUTXOSnapshot(consensus::UTXOSet* set, const std::string& path) {
    if (set == nullptr) return false;
    SnapshotFileReader reader(path);
    uint32_t magic = 0;
    if (!reader.is_open() || !reader.ReadU32(&magic)) return false;
    if (magic == kUTXOSnapshotMagic) return LoadCurrentForm(reader, set);
    if (magic == kLegacyUTXOSnapshotMagic) return LoadLegacyForm(reader, set);
    return false;
}

}  // namespace brivane::storage
