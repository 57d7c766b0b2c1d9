// "mempool.json": the pool written as one line of JSON, and read back through admission when
// the node starts. A damaged file never stops the node: it is refused as a whole with a reason,
// or its unusable elements are counted as rejected.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/transaction_serialize.h"
#include "rpc/mempool_tx.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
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

}  // namespace

bool RpcServer::SaveMempool(std::string* error) {
    if (error != nullptr) error->clear();
    if (mempool_persist_path.empty()) return Fail(error, "persistence disabled");

    // Only the copy holds the lock; admission waits for nothing else.
    std::vector<MempoolEntry> entries;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        entries.reserve(mempool.size());
        for (const auto& [txid, entry] : mempool) entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const MempoolEntry& a, const MempoolEntry& b) { return a.txid < b.txid; });

    Json list = Json::array();
    for (const MempoolEntry& entry : entries) {
        Json element = Json::object();
        element["entry_height"] = entry.entry_height;
        element["time_first_seen"] = static_cast<uint64_t>(entry.time_first_seen);
        element["tx_hex"] = EncodeTransactionHex(entry.tx);
        element["txid"] = util::HexEncode(entry.txid.span());
        list.push_back(std::move(element));
    }
    Json document = Json::object();
    document["mempool"] = std::move(list);
    document["version"] = kFileVersion;
    const std::string text = document.dump() + "\n";

    // Replaced in one step: a reader, or the next start after a crash, finds the old file or
    // the new one, never a part of either.
    std::string write_error;
    if (!util::AtomicWriteFileBytes(mempool_persist_path,
                                    {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &write_error))
        return Fail(error, write_error);
    return true;
}

bool RpcServer::LoadMempool(std::string* error) {
    if (error != nullptr) error->clear();
    if (mempool_persist_path.empty()) return Fail(error, "persistence disabled");

    std::error_code ec;
    if (!std::filesystem::exists(mempool_persist_path, ec) || ec) return true;
    std::ifstream file(mempool_persist_path, std::ios::binary);
    if (!file) return Fail(error, "failed to open " + mempool_persist_path);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    for (const Json& element : list) {
        std::optional<primitives::CTransaction> tx;
        std::optional<uint64_t> first_seen;
        if (element.is_object()) {
            tx = StoredTransaction(element);
            first_seen = StoredFirstSeen(element, now);
        }
        // The first-seen time is at most `now`, so it fits the signed field.
        if (tx && first_seen && AcceptToMempool(*tx, nullptr, static_cast<int64_t>(*first_seen))) {
            ++accepted;
        } else {
            ++rejected;
        }
    }
    // A file with refused elements stays due for rewriting; one that came back whole does not.
    if (rejected == 0) mempool_dirty.store(false);
    if (accepted + rejected > 0) {
        std::ostringstream line;
        line << "[mempool] loaded persisted entries accepted=" << accepted << " rejected=" << rejected << '\n';
        std::cerr << line.str();
    }
    return true;
}

}  // namespace brivane::rpc
