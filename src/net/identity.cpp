#include "net/identity.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "crypto/pq_sizes.h"
#include "net/identity_cache.h"
#include "util/atomic_file.h"
#include "util/exception_text.h"
#include "util/hex.h"
#include "util/log_line.h"
#include "util/random.h"
#include "util/secure_wipe.h"

namespace brivane::net {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentityMagic = "BRVIDK01";
constexpr uint32_t kIdentityVersion = 1;
constexpr std::size_t kIdentityHeaderSize = 20;
constexpr std::uintmax_t kMaxIdentityFileBytes = 8 * 1024 * 1024;
static_assert(kIdentityFileSize ==
              kIdentityHeaderSize + crypto::kDilithiumSecretKeyBytes + crypto::kDilithiumPublicKeyBytes);

using SharedKey = std::shared_ptr<const crypto::BPqDilithiumKey>;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Removes a staging file on every path out of its scope, unless released.
class StagingFile {
public:
    explicit StagingFile(fs::path path) : path_(std::move(path)) {}
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    ~StagingFile() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    void Release() { path_.clear(); }

private:
    fs::path path_;
};

// The file layout; the caller wipes the result. Sized once and filled in place, so no
// reallocation leaves a stray copy of the secret key behind.
std::vector<uint8_t> SerializeIdentity(const crypto::BPqDilithiumKey& key) {
    std::vector<uint8_t> header;
    header.reserve(kIdentityHeaderSize);
    for (const char c : kIdentityMagic) header.push_back(static_cast<uint8_t>(c));
    AppendUint32LE(header, kIdentityVersion);
    AppendUint32LE(header, static_cast<uint32_t>(key.secret_key.size()));
    AppendUint32LE(header, static_cast<uint32_t>(key.public_key.size()));

    std::vector<uint8_t> bytes(header.size() + key.secret_key.size() + key.public_key.size());
    auto it = std::copy(header.begin(), header.end(), bytes.begin());
    it = std::copy(key.secret_key.begin(), key.secret_key.end(), it);
    std::copy(key.public_key.begin(), key.public_key.end(), it);
    return bytes;
}

// Reads the whole file into *bytes; false with the reason (without prefix) otherwise.
bool ReadIdentityFile(const fs::path& path, std::vector<uint8_t>* bytes, std::string* reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        *reason = "failed to open file";
        return false;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        *reason = "failed to stat file";
        return false;
    }
    if (size == 0) {
        *reason = "file empty";
        return false;
    }
    if (size > kMaxIdentityFileBytes) {
        *reason = "file too large";
        return false;
    }
    bytes->resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size)) {
        *reason = "failed to read file";
        return false;
    }
    return true;
}

// Checks the layout and builds the key; false with the full error text otherwise.
bool ParseIdentity(std::span<const uint8_t> bytes, SharedKey* out, std::string* error) {
    const auto fail = [error](std::string_view reason) {
        SetError(error, "identity parse failed: " + std::string(reason));
        return false;
    };
    if (bytes.size() <= 11) return fail("identity file truncated");
    if (!std::equal(kIdentityMagic.begin(), kIdentityMagic.end(), bytes.begin()))
        return fail("identity file magic mismatch");
    std::size_t position = kIdentityMagic.size();
    uint32_t version = 0;
    ReadUint32LE(bytes.data(), bytes.size(), position, &version);  // 12 bytes are present
    if (version != kIdentityVersion) return fail("identity file version unsupported");
    uint32_t secret_length = 0;
    uint32_t public_length = 0;
    if (!ReadUint32LE(bytes.data(), bytes.size(), position, &secret_length) ||
        !ReadUint32LE(bytes.data(), bytes.size(), position, &public_length))
        return fail("identity file length truncated");
    if (secret_length != crypto::kDilithiumSecretKeyBytes || public_length != crypto::kDilithiumPublicKeyBytes)
        return fail("identity file key size mismatch");
    if (bytes.size() != kIdentityFileSize) return fail("identity file trailing bytes");
    try {
        *out = std::make_shared<const crypto::BPqDilithiumKey>(crypto::BPqDilithiumKey::FromBytes(
            bytes.subspan(kIdentityHeaderSize, secret_length),
            bytes.subspan(kIdentityHeaderSize + secret_length, public_length)));
    } catch (const std::exception& e) {
        SetError(error, "identity import failed: " + util::ExceptionText(e));
        return false;
    }
    return true;
}

bool LoadIdentityFile(const fs::path& path, SharedKey* out, std::string* error) {
    std::vector<uint8_t> bytes;
    util::ScopedWipe wipe(bytes);
    std::string reason;
    if (!ReadIdentityFile(path, &bytes, &reason)) {
        SetError(error, "identity load failed: " + reason);
        return false;
    }
    return ParseIdentity(bytes, out, error);
}

// Creates the identity file with a new key. The key is written to an owner-only staging file
// and then hard-linked to the final name, which never replaces an existing file: when two
// processes or threads create the identity at the same moment exactly one link succeeds and
// the others find the file there. *out receives the new key only when this call's file won;
// it stays empty when another creator got there first (the caller then loads that file).
bool CreateIdentityFile(const fs::path& path, SharedKey* out, std::string* error) {
    crypto::BPqDilithiumKey generated;
    try {
        generated = crypto::BPqDilithiumKey::Generate();
    } catch (const std::exception& e) {
        SetError(error, "identity generate failed: " + util::ExceptionText(e));
        return false;
    }
    std::vector<uint8_t> bytes = SerializeIdentity(generated);
    util::ScopedWipe wipe(bytes);

    fs::path staging_path = path;
    staging_path += ".new." + util::HexEncode(util::RandomBytes(8));
    std::string write_error;
    if (!util::AtomicWriteFileBytes(staging_path, bytes, &write_error, util::FilePermissions::kOwnerOnly)) {
        SetError(error, "identity write failed: " + write_error);
        return false;
    }
    StagingFile staging(std::move(staging_path));

    if (::link(staging.path().c_str(), path.c_str()) == 0) {
        util::SyncDirectory(path.parent_path());
        *out = std::make_shared<const crypto::BPqDilithiumKey>(std::move(generated));
        return true;
    }
    const int link_errno = errno;
    if (link_errno == EEXIST) return true;  // another creator won; its file is the identity
    if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS) {
        SetError(error, "identity write failed: link failed: " + std::generic_category().message(link_errno));
        return false;
    }
    // A file system without hard links: rename instead, which leaves a short window in which a
    // concurrent creator in another process could replace this file.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    fs::rename(staging.path(), path, ec);
    if (ec) {
        SetError(error, "identity write failed: rename failed: " + ec.message());
        return false;
    }
    staging.Release();
    util::SyncDirectory(path.parent_path());
    *out = std::make_shared<const crypto::BPqDilithiumKey>(std::move(generated));
    return true;
}

// One "[net] warn: " line on standard error per data directory and reason, however many links
// fail on the same damaged file.
void WarnUnusableIdentity(const std::string& cache_key, const fs::path& path, const std::string& reason) {
    detail::IdentityCaches& caches = detail::GetIdentityCaches();
    {
        std::lock_guard lock(caches.mutex);
        std::string& warned = caches.identity_warnings[cache_key];
        if (warned == reason) return;
        warned = reason;
    }
    util::WriteLogLine("[net] warn: transport identity file " + path.string() + " is unusable (" + reason +
                     "); encrypted peer connections fail until it is repaired\n");
}

}  // namespace

bool ReadUint32LE(const uint8_t* bytes, std::size_t size, std::size_t& position, uint32_t* out) {
    if (bytes == nullptr || out == nullptr || position > size || size - position < 4) return false;
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[position + i]) << (8 * i);
    *out = value;
    position += 4;
    return true;
}

void AppendUint32LE(std::vector<uint8_t>& out, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool LoadOrCreateTransportIdentity(const fs::path& data_dir, SharedKey* out, std::string* error) {
    if (out == nullptr) {
        SetError(error, "invalid output key");
        return false;
    }
    if (data_dir.empty()) {
        try {
            *out = std::make_shared<const crypto::BPqDilithiumKey>(crypto::BPqDilithiumKey::Generate());
        } catch (const std::exception& e) {
            SetError(error, util::ExceptionText(e));
            return false;
        }
        return true;
    }

    detail::IdentityCaches& caches = detail::GetIdentityCaches();
    const std::string cache_key = data_dir.string();
    {
        std::lock_guard lock(caches.mutex);
        const auto it = caches.identities.find(cache_key);
        if (it != caches.identities.end() && it->second) {
            *out = it->second;
            return true;
        }
    }

    // File work runs without the mutex; concurrent first callers are reconciled below.
    const fs::path path = data_dir / kIdentityFileName;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    const bool missing = status.type() == fs::file_type::not_found;
    SharedKey key;
    if (missing && !CreateIdentityFile(path, &key, error)) return false;
    if (!key) {
        // An existing file that cannot be used fails every encrypted link, so the operator is
        // told which file and why, not only the peers that are refused.
        std::string load_error = "identity load failed: failed to stat file";
        const bool stat_failed = ec && !missing;
        if (stat_failed || !LoadIdentityFile(path, &key, &load_error)) {
            WarnUnusableIdentity(cache_key, path, load_error);
            SetError(error, std::move(load_error));
            return false;
        }
    }

    std::lock_guard lock(caches.mutex);
    // A concurrent first caller may have cached the identity meanwhile. Both read or wrote the
    // one file, so the keys agree; keeping the first object gives every caller the same one.
    SharedKey& cached = caches.identities[cache_key];
    if (!cached) cached = std::move(key);
    *out = cached;
    return true;
}

}  // namespace brivane::net
