#include "storage/utxo_snapshot.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "crypto/sha3.h"
#include "primitives/serialize.h"
#include "storage/parallel_chunks.h"
#include "storage/snapshot_io.h"
#include "util/atomic_file.h"

namespace brivane::storage {
namespace {

// The smallest entry each form can hold: txid, index, record length and a one-byte record,
// plus the digest in the current form. Bounds how many entries a file of a given size can hold.
constexpr uint64_t kMinEntrySize = 32 + 4 + 4 + 1 + 32;
constexpr uint64_t kMinLegacyEntrySize = 32 + 4 + 4 + 1;
// txid, index and record length in front of the record; the digest behind it.
constexpr std::size_t kEntryHeadSize = 32 + 4 + 4;
constexpr std::size_t kDigestSize = 32;
// height, coinbase byte and value in front of the script's length.
constexpr std::size_t kRecordFixedSize = 4 + 1 + 8;

std::size_t CoinRecordSize(const consensus::Coin& coin) {
    const std::size_t script = coin.script_pubkey.size();
    return kRecordFixedSize + primitives::CompactSizeLength(script) + script;
}

// txid | index | record: what each entry's digest covers. `scratch` is the caller's reusable
// buffer for the digest input.
primitives::Hash256 EntryDigest(const primitives::COutPoint& outpoint, std::span<const uint8_t> record,
                                std::vector<uint8_t>& scratch) {
    scratch.resize(32 + 4 + record.size());
    uint8_t* at = std::copy(outpoint.txid.begin(), outpoint.txid.end(), scratch.data());
    at = primitives::PutU32(at, outpoint.index);
    std::copy(record.begin(), record.end(), at);
    return crypto::Sha3_256(scratch);
}

// One entry of the current form at `out`, which has room for exactly its bytes, up to its
// digest: txid | index | record length | record. Returns where the digest goes.
uint8_t* EncodeEntryBeforeDigest(const primitives::COutPoint& outpoint, const consensus::Coin& coin,
                                 std::size_t record_size, uint8_t* out) {
    uint8_t* at = std::copy(outpoint.txid.begin(), outpoint.txid.end(), out);
    at = primitives::PutU32(at, outpoint.index);
    at = primitives::PutU32(at, static_cast<uint32_t>(record_size));
    at = primitives::PutU32(at, coin.height);
    *at++ = coin.is_coinbase ? 1 : 0;
    at = primitives::PutU64(at, coin.value);
    at = primitives::PutCompactSize(at, coin.script_pubkey.size());
    return std::copy(coin.script_pubkey.begin(), coin.script_pubkey.end(), at);
}

// How a record parsed: not at all, or into a coin whose record the writer would encode again
// byte for byte (only then does the entry's digest hold for the next write), or into one it
// would not (a coinbase byte other than 0 or 1 is read as coinbase and written back as 1).
enum class ParsedRecord : uint8_t { kInvalid, kCanonical, kNormalised };

// The current form must use the record exactly; the legacy form tolerates trailing bytes.
ParsedRecord ParseCoinRecord(std::span<const uint8_t> record, bool allow_trailing, consensus::Coin* coin) {
    constexpr ParsedRecord kInvalid = ParsedRecord::kInvalid;
    std::size_t offset = 0;
    uint32_t height = 0;
    uint64_t value = 0;
    uint64_t script_size = 0;
    if (!primitives::ReadU32(record, offset, &height)) return kInvalid;
    if (offset >= record.size()) return kInvalid;
    const uint8_t coinbase_byte = record[offset];
    const bool is_coinbase = coinbase_byte != 0;
    ++offset;
    if (!primitives::ReadU64(record, offset, &value)) return kInvalid;
    if (!primitives::ReadCompactSize(record, offset, &script_size)) return kInvalid;
    if (script_size > record.size() - offset) return kInvalid;
    const auto script_begin = record.begin() + static_cast<std::ptrdiff_t>(offset);
    coin->script_pubkey.assign(script_begin, script_begin + static_cast<std::ptrdiff_t>(script_size));
    offset += static_cast<std::size_t>(script_size);
    if (!allow_trailing && offset != record.size()) return kInvalid;
    coin->height = height;
    coin->is_coinbase = is_coinbase;
    coin->value = value;
    // The script length is read canonically and, in the current form, nothing follows the
    // script: the coinbase byte is the one field the writer may encode differently.
    return coinbase_byte <= 1 ? ParsedRecord::kCanonical : ParsedRecord::kNormalised;
}

// A count the remaining bytes cannot hold fails at once instead of pre-sizing the set for it.
bool ReserveFor(consensus::UTXOSet* set, uint64_t count, uint64_t remaining, uint64_t min_entry) {
    if (count > remaining / min_entry) return false;
    set->reserve(set->size() + static_cast<std::size_t>(count));
    return true;
}

// One entry as read, before it is checked: the record's bytes lie in the batch buffer.
struct RawEntry {
    primitives::COutPoint outpoint;
    std::size_t record_offset = 0;
    std::size_t record_size = 0;
    primitives::Hash256 digest;  // current form only
};

// Reads the entries of either form a batch at a time: each batch is read in file order, its
// digests checked and records parsed on the worker threads, and its coins inserted in file order
// (a later entry for the same outpoint overwrites an earlier one). The first entry that fails to
// read, to match its digest or to parse ends the load with false, after every entry before it
// has been inserted, as a one-by-one reader would have left the set.
bool LoadEntries(SnapshotFileReader& reader, uint64_t count, bool current_form, consensus::UTXOSet* set) {
    std::vector<uint8_t> bytes;
    std::vector<RawEntry> raw;
    std::vector<consensus::Coin> coins;
    std::vector<ParsedRecord> parsed;  // each written by its own thread
    ChunkWorkers workers;
    raw.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, kSnapshotBatchEntries)));
    uint64_t done = 0;
    while (done < count) {
        bytes.clear();
        raw.clear();
        bool read_ok = true;
        while (done + raw.size() < count && raw.size() < kSnapshotBatchEntries && bytes.size() < kSnapshotBatchBytes) {
            RawEntry entry;
            uint32_t length = 0;
            if (!reader.ReadHash(&entry.outpoint.txid) || !reader.ReadU32(&entry.outpoint.index) ||
                !reader.ReadU32(&length) || length == 0 || length > kMaxCoinRecordSize || length > reader.Remaining()) {
                read_ok = false;
                break;
            }
            entry.record_offset = bytes.size();
            entry.record_size = length;
            bytes.resize(bytes.size() + length);
            if (!reader.Read(std::span<uint8_t>(bytes.data() + entry.record_offset, length)) ||
                (current_form && !reader.ReadHash(&entry.digest))) {
                read_ok = false;
                break;
            }
            raw.push_back(entry);
        }

        coins.assign(raw.size(), consensus::Coin{});
        parsed.assign(raw.size(), ParsedRecord::kInvalid);
        workers.Run(raw.size(), [&](std::size_t begin, std::size_t end) {
            std::vector<uint8_t> scratch;
            for (std::size_t k = begin; k < end; ++k) {
                const std::span<const uint8_t> record(bytes.data() + raw[k].record_offset, raw[k].record_size);
                if (current_form && EntryDigest(raw[k].outpoint, record, scratch) != raw[k].digest) continue;
                parsed[k] = ParseCoinRecord(record, /*allow_trailing=*/!current_form, &coins[k]);
            }
        });
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (parsed[k] == ParsedRecord::kInvalid) return false;
            // A checked digest is what the next write of the same coin works out again only when
            // that write encodes the record read byte for byte; otherwise it is worked out anew.
            if (current_form && parsed[k] == ParsedRecord::kCanonical)
                set->InsertOrAssign(raw[k].outpoint, std::move(coins[k]), raw[k].digest);
            else
                set->InsertOrAssign(raw[k].outpoint, std::move(coins[k]));
        }
        if (!read_ok) return false;
        done += raw.size();
    }
    return reader.AtEnd();
}

bool LoadCurrentForm(SnapshotFileReader& reader, consensus::UTXOSet* set) {
    uint64_t count = 0;
    if (!ReadSnapshotHeaderAfterMagic(reader, kUTXOSnapshotVersion, &count) ||
        !ReserveFor(set, count, reader.Remaining(), kMinEntrySize))
        return false;
    return LoadEntries(reader, count, /*current_form=*/true, set);
}

bool LoadLegacyForm(SnapshotFileReader& reader, consensus::UTXOSet* set) {
    uint64_t count = 0;
    if (!reader.ReadU64(&count) || !ReserveFor(set, count, reader.Remaining(), kMinLegacyEntrySize)) return false;
    return LoadEntries(reader, count, /*current_form=*/false, set);
}

// An entry of the batch whose coin has no digest yet: where the entry starts in the batch, and
// the coin that remembers the digest once it is worked out.
struct MissingDigest {
    const primitives::COutPoint* outpoint;
    const consensus::StoredCoin* coin;
    std::size_t offset;
    std::size_t record_size;
};

// Works out the digests the batch lacks, writes them into their entries and lets their coins
// remember them. Many at once (after a rebuild, or the first write after a replay) are spread
// over the worker threads; the few a connected block adds are done on the calling thread.
void FillMissingDigests(ChunkWorkers& workers, SnapshotBatchBuffer& batch, const std::vector<MissingDigest>& missing) {
    workers.Run(missing.size(), [&batch, &missing](std::size_t begin, std::size_t end) {
        std::vector<uint8_t> scratch;
        for (std::size_t k = begin; k < end; ++k) {
            const MissingDigest& m = missing[k];
            uint8_t* const record = batch.data() + m.offset + kEntryHeadSize;
            const primitives::Hash256 digest =
                EntryDigest(*m.outpoint, std::span<const uint8_t>(record, m.record_size), scratch);
            std::copy(digest.begin(), digest.end(), record + m.record_size);
            m.coin->snapshot_digest.Remember(digest);
        }
    });
}

// The writer body: one walk over the set in its own order, each entry encoded straight into the
// batch buffer with the digest its coin remembers. The buffer is written out whenever it holds
// kSnapshotBatchBytes, or kSnapshotBatchEntries entries still lacking their digest, once those
// are filled in.
bool WriteUTXOSnapshot(const consensus::UTXOSet& set, std::ofstream& out) {
    if (!WriteBytes(out, SnapshotHeader(kUTXOSnapshotMagic, kUTXOSnapshotVersion, set.size()))) return false;

    SnapshotBatchBuffer batch;
    std::vector<MissingDigest> missing;
    ChunkWorkers workers;  // after the data its jobs use: a job still running ends before they go
    const auto flush = [&] {
        FillMissingDigests(workers, batch, missing);
        missing.clear();
        const bool written = WriteBytes(out, batch.bytes());
        batch.Clear();
        return written;
    };
    for (const auto& [outpoint, coin] : set) {
        const std::size_t record_size = CoinRecordSize(coin);
        // A coin that cannot be stored: no valid file replaces the old one.
        if (record_size > kMaxCoinRecordSize) return false;
        const std::size_t offset = batch.size();
        uint8_t* const digest_at =
            EncodeEntryBeforeDigest(outpoint, coin, record_size, batch.Append(kEntryHeadSize + record_size + kDigestSize));
        if (const primitives::Hash256* known = coin.snapshot_digest.Known())
            std::copy(known->begin(), known->end(), digest_at);
        else
            missing.push_back(MissingDigest{&outpoint, &coin, offset, record_size});
        if ((batch.size() >= kSnapshotBatchBytes || missing.size() >= kSnapshotBatchEntries) && !flush()) return false;
    }
    return flush();
}

}  // namespace

bool SaveUTXOSnapshot(const consensus::UTXOSet& set, const std::string& path) {
    const auto writer = [&set](std::ofstream& out) { return WriteUTXOSnapshot(set, out); };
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
