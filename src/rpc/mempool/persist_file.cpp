// "mempool.json": the pool written as one line of JSON, and read back through admission when
// the node starts (PoolRestore: each transaction after the ones it spends). A damaged file never
// stops the node: it is refused as a whole with a reason, or its unusable elements are counted
// as rejected.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mempool/pool_restore.h"
#include "rpc/rpc_server.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

constexpr int64_t kFileVersion = 1;
constexpr std::size_t kMaxFileEntries = 200'000;

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

uint64_t WallClockSeconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The first-seen time an element gives: its "time_first_seen" read as a signed 64-bit count,
// taken as unsigned (a negative count is then far in the future) and capped at `now`; 0 when
// the key is absent. Nothing for a value that is not a number, so that the element counts as
// rejected instead of ending start-up.
std::optional<uint64_t> StoredFirstSeen(const Json& element, uint64_t now) {
    const auto it = element.find("time_first_seen");
    if (it == element.end()) return 0;
    if (it->is_number_integer()) {
        // An unsigned value above the signed range reads as negative: both mean "future".
        const auto as_unsigned = static_cast<uint64_t>(it->get<int64_t>());
        return std::min(as_unsigned, now);
    }
    if (it->is_number_float()) {
        // Compared before any conversion: a real outside the 64-bit range has no integer value.
        const double value = it->get<double>();
        if (value <= -1.0 || value >= static_cast<double>(now)) return now;
        return value < 0.0 ? 0 : static_cast<uint64_t>(value);
    }
    return std::nullopt;
}

// The transaction an element carries, or nothing when it has none that decodes.
std::optional<primitives::CTransaction> StoredTransaction(const Json& element) {
    const auto it = element.find("tx_hex");
    if (it == element.end() || !it->is_string()) return std::nullopt;
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(it->get_ref<const std::string&>(), &bytes)) return std::nullopt;
    primitives::CTransaction tx;
    if (!DecodeWholeTransaction(bytes, &tx)) return std::nullopt;
    return tx;
}

// Writes the file's text for `entries` (sorted by txid), ended by a newline: byte for byte what
// the JSON library writes for the document (compact, keys in ascending order, hex needing no
// escapes). Streamed one entry at a time rather than built as a document or one string: every
// payment saves the whole pool, and a text as large as the pool's hex costs more in fresh memory
// than in writing. False when the stream failed.
bool WriteMempoolFileText(std::ostream& out, const std::vector<RpcServer::MempoolEntry>& entries) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<uint8_t> bytes;
    std::string hex;  // reused: grows to the largest transaction once
    const auto write_hex = [&](std::span<const uint8_t> data) {
        hex.resize(2 * data.size());
        char* digit = hex.data();
        for (const uint8_t byte : data) {
            *digit++ = kDigits[byte >> 4];
            *digit++ = kDigits[byte & 0x0F];
        }
        out.write(hex.data(), static_cast<std::streamsize>(hex.size()));
    };
    out.imbue(std::locale::classic());  // plain digits, whatever the process's locale
    out << R"({"mempool":[)";
    for (std::size_t i = 0; i < entries.size() && out; ++i) {
        const RpcServer::MempoolEntry& entry = entries[i];
        if (i > 0) out << ',';
        out << R"({"entry_height":)" << entry.entry_height << R"(,"time_first_seen":)"
            << static_cast<uint64_t>(entry.time_first_seen) << R"(,"tx_hex":")";
        bytes.clear();
        primitives::SerializeTransaction(entry.tx, bytes, /*with_witness=*/true);
        write_hex(bytes);
        out << R"(","txid":")";
        write_hex(entry.txid.span());
        out << R"("})";
    }
    out << R"(],"version":)" << kFileVersion << "}\n";
    return static_cast<bool>(out);
}

// The removals the pending set's cap let go, once per save: a restart after a crash may bring
// those transactions back.
void WarnOfDroppedRemovals(uint64_t dropped) {
    if (dropped == 0) return;
    std::cerr << "[mempool] warn: " + std::to_string(dropped) +
                     " removals were not kept for the mempool journal, which cannot be written\n";
}

}  // namespace

bool RpcServer::SaveMempool(std::string* error) {
    std::lock_guard<std::mutex> save_lock(mempool_save_mutex);
    return WriteMempoolFileLocked(error);
}

void RpcServer::SaveMempoolIfChanged() {
    if (mempool_persist_path.empty()) return;
    std::lock_guard<std::mutex> save_lock(mempool_save_mutex);
    // Cleared before the copy is taken: a change made meanwhile sets it again for the next save.
    // Unchanged means that the last save, finished since it holds the same lock, copied the pool
    // after its last change.
    if (!pool.mempool_dirty.exchange(false)) return;
    std::string error;
    if (!WriteMempoolFileLocked(&error)) {
        pool.mempool_dirty.store(true);
        std::cerr << "[mempool] warn: failed to persist mempool: " + (error.empty() ? "unknown error" : error) + "\n";
    }
}

bool RpcServer::WriteMempoolFileLocked(std::string* error) {
    if (error != nullptr) error->clear();
    if (mempool_persist_path.empty()) return Fail(error, "persistence disabled");

    // Only the copy holds the lock; admission waits for nothing else. The journal's mark is
    // taken with it: every record before the mark is of a change the copy shows, so the file
    // written below holds the transaction (or it left the pool).
    Mempool::SaveCopy copy;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        copy = pool.BeginSaveLocked();
    }
    const uint64_t journal_mark = copy.journal_mark;
    std::vector<MempoolEntry>& entries = copy.entries;
    std::sort(entries.begin(), entries.end(),
              [](const MempoolEntry& a, const MempoolEntry& b) { return a.txid < b.txid; });

    // Replaced in one step: a reader, or the next start after a crash, finds the old file or
    // the new one, never a part of either.
    std::string write_error;
    const auto writer = [&](std::ofstream& out) {
        // Flushed here, so that a full disk is reported with the system's reason.
        if (WriteMempoolFileText(out, entries) && out.flush()) return true;
        write_error = "failed to write " + mempool_persist_path + ": " + std::strerror(errno);
        return false;
    };
    if (!util::AtomicWriteFile(mempool_persist_path, writer, &write_error)) {
        // What the save set aside stays pending, for the next one.
        Mempool::RetiredRemovals kept;
        {
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            kept = pool.FinishSaveLocked(/*journal_emptied=*/false);
        }
        WarnOfDroppedRemovals(kept.dropped);
        return Fail(error, write_error);
    }
    // Only after the file is in place: until then the journal is what keeps those transactions.
    // A journal that cannot be emptied is replayed again at the next start, harmlessly.
    std::string journal_error;
    bool journal_emptied = false;
    if (!pool.mempool_journal.DropThrough(journal_mark, &journal_error, &journal_emptied))
        std::cerr << "[mempool] warn: failed to empty the mempool journal: " + journal_error + "\n";
    // The removals the copy lacks, freed when this scope ends, after the lock is let go.
    Mempool::RetiredRemovals retired;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        retired = pool.FinishSaveLocked(journal_emptied);
    }
    WarnOfDroppedRemovals(retired.dropped);
    return true;
}

bool RpcServer::LoadMempool(std::string* error) {
    if (error != nullptr) error->clear();
    if (mempool_persist_path.empty()) return Fail(error, "persistence disabled");
    PoolRestore restore = NewPoolRestore();
    if (!LoadMempoolInto(restore, error)) return false;
    FinishRestore(restore, 0);
    return true;
}

bool RpcServer::LoadMempoolInto(PoolRestore& restore, std::string* error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(mempool_persist_path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return true;
    // Only a regular file is read: a directory fails on its first read, and opening a FIFO would
    // wait for a writer and hold up the start.
    if (status.type() != std::filesystem::file_type::regular)
        return Fail(error, "failed to open " + mempool_persist_path);
    std::ifstream file(mempool_persist_path, std::ios::binary);
    if (!file) return Fail(error, "failed to open " + mempool_persist_path);
    std::string content;
    try {
        content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // A read error of the file itself, which the stream buffer raises.
        return Fail(error, "failed to read " + mempool_persist_path);
    }
    if (content.empty()) return true;

    Json document;
    try {
        document = Json::parse(content);
    } catch (const Json::exception& e) {
        // A syntax error, and also a number too large for any JSON number type, which the
        // library reports as out of range while parsing.
        return Fail(error, std::string("invalid json: ") + e.what());
    }
    if (!document.is_object() || !document.contains("version") || !document.contains("mempool"))
        return Fail(error, "unexpected file schema");
    // Any other type than an integer is a version this node does not know either.
    const Json& version = document["version"];
    if (!version.is_number_integer() || version.get<int64_t>() != kFileVersion)
        return Fail(error, "unsupported version");
    const Json& list = document["mempool"];
    if (!list.is_array()) return Fail(error, "mempool field must be an array");
    if (list.size() > kMaxFileEntries) return Fail(error, "mempool file too large");

    const uint64_t now = WallClockSeconds();
    uint64_t unusable = 0;
    std::vector<RestoreCandidate> stored;
    stored.reserve(list.size());
    for (const Json& element : list) {
        std::optional<primitives::CTransaction> tx;
        std::optional<uint64_t> first_seen;
        if (element.is_object()) {
            tx = StoredTransaction(element);
            first_seen = StoredFirstSeen(element, now);
        }
        if (tx && first_seen) {
            const primitives::Hash256 txid = tx->GetTxid();
            // The first-seen time is at most `now`, so it fits the signed field.
            stored.push_back(RestoreCandidate{std::move(*tx), txid, static_cast<int64_t>(*first_seen)});
        } else {
            ++unusable;
        }
    }
    restore.CountUnusable(RestoreSource::kFile, unusable);
    // The file is sorted by txid, not by what spends what: the restore puts parents first.
    restore.Offer(RestoreSource::kFile, std::move(stored));
    return true;
}

}  // namespace brivane::rpc
