#include "net/addrman.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"

namespace brivane::net {

namespace {

uint64_t NowSeconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

bool IsEligible(const AddrManager::Entry& entry, uint64_t now) {
    if (entry.attempts > AddrManager::kMaxFailures) return false;
    // Only an endpoint with failures whose last attempt lies 1..29 s in the past is held
    // back; a last attempt "in the future" (clock set back) does not block it.
    return entry.last_attempt == 0 || entry.attempts == 0 || entry.last_attempt >= now ||
           now - entry.last_attempt >= AddrManager::kRetryDelaySeconds;
}

// White space as the C library's number parsing skips it.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one dotted-quad piece like the C library's decimal parsing: leading white space, an
// optional sign, then digits up to the first other character ("12x" reads 12). Gives the value
// when it is 0..255; nothing when there are no digits or the value is negative or larger
// (values beyond the 32-bit range fall in the "larger" case as well).
std::optional<uint32_t> ReadOctet(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && IsCSpace(piece[i])) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    const std::size_t digits_begin = i;
    uint32_t value = 0;
    bool too_large = false;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        if (too_large) continue;  // keep consuming digits; the value no longer matters
        value = value * 10 + static_cast<uint32_t>(piece[i] - '0');
        too_large = value > 255;
    }
    if (i == digits_begin || too_large) return std::nullopt;
    if (negative && value != 0) return std::nullopt;  // "-0" is 0
    return value;
}

// Splits at every '.'; a single '.' at the very end adds no empty piece.
std::vector<std::string_view> SplitDots(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t dot = text.find('.', pos);
        if (dot == std::string_view::npos) {
            pieces.push_back(text.substr(pos));
            break;
        }
        pieces.push_back(text.substr(pos, dot - pos));
        pos = dot + 1;
    }
    return pieces;
}

// Typed read of a numeric field of "peers.json": a number or true/false converted to T by
// keeping the low-order bits of the integer value, a fraction truncated toward zero. A number
// whose integer part does not fit 64 bits, and every other JSON type, is refused (the
// element is then skipped) rather than converted with undefined results.
template <typename T>
bool ReadUnsigned(const nlohmann::json& value, T* out) {
    if (value.is_number_unsigned()) {
        *out = static_cast<T>(value.get<uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        *out = static_cast<T>(value.get<int64_t>());  // negative values wrap
        return true;
    }
    if (value.is_boolean()) {
        *out = static_cast<T>(value.get<bool>() ? 1 : 0);
        return true;
    }
    if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        constexpr double kTwo63 = 9223372036854775808.0;
        constexpr double kTwo64 = 18446744073709551616.0;
        if (!std::isfinite(whole)) return false;
        if (whole >= -kTwo63 && whole < kTwo63) {
            *out = static_cast<T>(static_cast<int64_t>(whole));
            return true;
        }
        if (whole >= 0 && whole < kTwo64) {
            *out = static_cast<T>(static_cast<uint64_t>(whole));
            return true;
        }
        return false;
    }
    return false;
}

// An optional numeric key keeps `*out` (its default) when absent.
template <typename T>
bool ReadOptionalUnsigned(const nlohmann::json& object, const char* key, T* out) {
    const auto it = object.find(key);
    return it == object.end() || ReadUnsigned(*it, out);
}

std::optional<AddrManager::Entry> ReadEntry(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    AddrManager::Entry entry;
    const auto host = element.find("host");
    if (host == element.end() || !host->is_string()) return std::nullopt;
    entry.host = host->get<std::string>();
    const auto port = element.find("port");
    if (port == element.end() || !ReadUnsigned(*port, &entry.port)) return std::nullopt;
    if (!ReadOptionalUnsigned(element, "attempts", &entry.attempts) ||
        !ReadOptionalUnsigned(element, "last_attempt", &entry.last_attempt) ||
        !ReadOptionalUnsigned(element, "last_success", &entry.last_success)) {
        return std::nullopt;
    }
    const auto permanent = element.find("permanent");
    if (permanent != element.end()) {
        if (!permanent->is_boolean()) return std::nullopt;
        entry.permanent = permanent->get<bool>();
    }
    if (entry.host.empty() || entry.port == 0) return std::nullopt;
    return entry;
}

// Failure texts of the atomic writer that mean the file could not be created at all.
constexpr const char* kCreateDirectoriesFailed = "create_directories failed";
constexpr const char* kTempOpenFailed = "failed to open temp file";

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::string AddrManager::MakeKey(std::string_view host, uint16_t port) {
    std::string key;
    key.reserve(host.size() + 6);
    key.append(host);
    key.push_back(':');
    key.append(std::to_string(port));
    return key;
}

std::string AddrManager::GetGroupKey(std::string_view host) {
    const std::vector<std::string_view> pieces = SplitDots(host);
    if (pieces.size() != 4) return std::string(host);
    uint32_t octets[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<uint32_t> octet = ReadOctet(pieces[i]);
        if (!octet) return std::string(host);
        octets[i] = *octet;
    }
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + ".0/24";
}

bool AddrManager::IsEvictable(const Entry& entry, const std::string& entry_group,
                              const std::string& new_group, const GroupCounts& counts) {
    if (entry.permanent) return false;
    const auto it = counts.find(entry_group);
    const uint64_t group_size = it == counts.end() ? 0 : it->second;
    // An oversized group gives way to its own newcomers whatever the history of its members.
    if (entry_group == new_group && group_size > kMaxGroupEntries) return true;
    return group_size > 1 && entry.last_success == 0;
}

bool AddrManager::EvictOneLocked(const std::string& new_group) {
    const std::size_t n = entries_.size();
    std::vector<std::string> groups;
    groups.reserve(n);
    GroupCounts counts;
    for (const Entry& entry : entries_) {
        groups.push_back(GetGroupKey(entry.host));
        ++counts[groups.back()];
    }
    std::size_t victim = n;
    for (std::size_t i = 0; i < n && victim == n; ++i) {
        if (IsEvictable(entries_[i], groups[i], new_group, counts)) victim = i;
    }
    for (std::size_t i = 0; i < n && victim == n; ++i) {
        if (!entries_[i].permanent) victim = i;
    }
    if (victim == n) return false;

    index_.erase(MakeKey(entries_[victim].host, entries_[victim].port));
    if (victim != n - 1) {
        entries_[victim] = std::move(entries_.back());
        index_[MakeKey(entries_[victim].host, entries_[victim].port)] = victim;
    }
    entries_.pop_back();
    return true;
}

void AddrManager::AppendLocked(Entry entry, std::string key) {
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(std::move(entry));
}

void AddrManager::Add(const std::string& host, uint16_t port, bool permanent) {
    if (host.empty() || port == 0) return;
    std::string key = MakeKey(host, port);
    const std::string group = GetGroupKey(host);

    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = index_.find(key);
    if (known != index_.end()) {
        entries_[known->second].permanent = entries_[known->second].permanent || permanent;
        return;
    }
    if (entries_.size() >= kMaxEntries && !EvictOneLocked(group)) return;
    Entry entry;
    entry.host = host;
    entry.port = port;
    entry.permanent = permanent;
    AppendLocked(std::move(entry), std::move(key));
}

std::optional<AddrManager::Entry> AddrManager::Select() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::random_device device;
    std::mt19937 engine(device());
    std::shuffle(order.begin(), order.end(), engine);
    const uint64_t now = NowSeconds();
    for (const std::size_t position : order) {
        if (IsEligible(entries_[position], now)) return entries_[position];
    }
    return std::nullopt;
}

void AddrManager::MarkAttempt(const std::string& host, uint16_t port, bool success) {
    const uint64_t now = NowSeconds();
    const std::string key = MakeKey(host, port);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    Entry& entry = entries_[it->second];
    entry.last_attempt = now;
    if (success) {
        entry.last_success = now;
        entry.attempts = 0;
    } else if (entry.attempts < UINT32_MAX) {
        // Saturates: a wrapped count would make a dead endpoint look fresh again.
        ++entry.attempts;
    }
}

void AddrManager::RecordDnsSeedLookup(uint64_t addresses, uint64_t failures) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dns_lookups_;
    dns_addresses_ += addresses;
    dns_failures_ += failures;
}

void AddrManager::RecordStaticSeeds(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    static_seeds_ += count;
}

AddrManager::SeedStats AddrManager::GetSeedStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SeedStats{dns_lookups_, dns_addresses_, dns_failures_, static_seeds_};
}

uint64_t AddrManager::GetEntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

bool AddrManager::Save(const std::filesystem::path& path, std::string* error) const {
    nlohmann::json array = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_) {
            nlohmann::json object = nlohmann::json::object();
            object["attempts"] = entry.attempts;
            object["host"] = entry.host;
            object["last_attempt"] = entry.last_attempt;
            object["last_success"] = entry.last_success;
            object["permanent"] = entry.permanent;
            object["port"] = entry.port;
            array.push_back(std::move(object));
        }
    }
    // Hosts added through Add are not checked for valid UTF-8; replacing a bad sequence keeps
    // the serializer from throwing and the file readable. Valid text is written unchanged.
    const std::string text = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

    // Replaced in one step: a crash never leaves a half-written book, and a link planted at
    // the path is replaced itself rather than followed to whatever it points at.
    std::string reason;
    const bool written = util::AtomicWriteFile(
        path,
        [&text](std::ofstream& out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            return static_cast<bool>(out);
        },
        &reason);
    if (written) return true;
    if (reason.rfind(kCreateDirectoriesFailed, 0) == 0 || reason.rfind(kTempOpenFailed, 0) == 0) {
        SetError(error, "failed to open peers file for write: " + path.string());
    } else {
        SetError(error, "failed to write peers file: " + path.string() + ": " + reason);
    }
    return false;
}

bool AddrManager::Load(const std::filesystem::path& path, std::string* error) {
    std::error_code status_error;
    const std::filesystem::file_status status = std::filesystem::status(path, status_error);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    const std::string unreadable = "failed to open peers file for read: " + path.string();
    // Only a regular file is read: a directory fails on the first read, a FIFO would block
    // start-up in the open, and a path that cannot even be examined (a link loop, a parent
    // without search permission) is as unreadable as a file without read permission.
    if (status_error || status.type() != std::filesystem::file_type::regular) {
        SetError(error, unreadable);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        SetError(error, unreadable);
        return false;
    }
    nlohmann::json value;
    try {
        // Reads one value; whatever follows it is not examined.
        in >> value;
    } catch (const nlohmann::json::exception& e) {
        SetError(error, std::string("failed to parse peers file: ") + e.what());
        return false;
    } catch (const std::exception&) {
        // A read error of the file itself, raised by the stream buffer under the parser.
        SetError(error, unreadable);
        return false;
    }
    if (!value.is_array()) {
        SetError(error, "peers file must contain a JSON array");
        return false;
    }

    // Built aside and swapped in, so readers never see a half-loaded table.
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> index;
    for (const nlohmann::json& element : value) {
        std::optional<Entry> entry = ReadEntry(element);
        if (!entry) continue;
        std::string key = MakeKey(entry->host, entry->port);
        if (index.count(key) != 0) continue;  // the first occurrence wins
        if (entries.size() >= kMaxEntries) break;
        index.emplace(std::move(key), entries.size());
        entries.push_back(std::move(*entry));
    }

    std::lock_guard<std::mutex> lock(mutex_);
    entries_.swap(entries);
    index_.swap(index);
    return true;
}

}  // namespace brivane::net
