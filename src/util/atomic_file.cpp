#include "util/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd_io.h"

namespace brivane::util {
namespace {

namespace fs = std::filesystem;

// Process-wide sequence for temporary names; with the pid and the clock it keeps
// concurrent writers of one target on distinct temporary files.
std::atomic<uint64_t> g_temp_sequence{0};

// Attempts at finding an unused temporary name; a clash only happens with a stale
// leftover or a hostile file, so a handful of fresh names is plenty.
constexpr int kMaxCreateAttempts = 8;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Between the target's name and the three numeric fields of a temporary name.
constexpr std::string_view kTempMarker = ".tmp";
// Decimal digits of the largest u64; longer fields are not ours.
constexpr std::size_t kMaxFieldDigits = 20;

fs::path TempPathFor(const fs::path& target) {
    const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The monotonic clock counts from boot: never negative, so the field is digits only.
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::string name = target.filename().string();
    name += std::string(kTempMarker) + "." + std::to_string(::getpid()) + "." + std::to_string(ns) + "." +
            std::to_string(seq);
    return target.parent_path() / name;
}

// Splits the last "."-separated field off `rest` when it is 1 to 20 decimal digits.
std::optional<uint64_t> TakeNumericField(std::string_view& rest) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest.substr(dot + 1);
    if (field.empty() || field.size() > kMaxFieldDigits) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    rest = rest.substr(0, dot);
    return value;
}

// The temporary file: created exclusively, removed on every path out of the write
// unless the rename consumed it. Holds a descriptor of the file for fsync.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        CloseFd();
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    // O_EXCL with O_NOFOLLOW: an existing file or symlink of that name is never opened,
    // and the mode applies from creation on (no window with wider permissions).
    bool Create(const fs::path& target, mode_t mode) {
        for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
            fs::path candidate = TempPathFor(target);
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(candidate);
                return true;
            }
            if (errno != EEXIST && errno != EINTR) return false;
        }
        return false;
    }

    // Opens the stream on the very file created above. The /proc link reaches the inode
    // behind our descriptor, so a name swapped in meanwhile cannot redirect the writes;
    // without /proc the stream falls back to the name.
    bool OpenStream(std::ofstream& stream) const {
        constexpr auto kMode = std::ios::out | std::ios::binary | std::ios::trunc;
        stream.open("/proc/self/fd/" + std::to_string(fd_), kMode);
        if (stream.is_open()) return true;
        stream.clear();
        stream.open(path_, kMode);
        return stream.is_open();
    }

    bool SyncAndClose() {
        const bool synced = RetryOnEintr([this] { return ::fsync(fd_); }) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

    [[nodiscard]] const fs::path& path() const { return path_; }

    // The rename consumed the file: nothing is left to remove.
    void Release() { path_.clear(); }

private:
    void CloseFd() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    fs::path path_;
    int fd_ = -1;
};

}  // namespace

// Some file systems refuse fsync on a directory; the new entry is already in place then, so a
// failure here is not reported.
void SyncDirectory(const fs::path& dir) {
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    RetryOnEintr([fd] { return ::fsync(fd); });
    ::close(fd);
}

bool AtomicWriteFile(const fs::path& target, const std::function<bool(std::ofstream&)>& writer, std::string* error,
                     FilePermissions permissions) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            SetError(error, "create_directories failed: " + ec.message());
            return false;
        }
    }

    const mode_t mode = permissions == FilePermissions::kOwnerOnly ? 0600 : 0666;
    TempFile temp;
    std::ofstream stream;
    if (!temp.Create(target, mode) || !temp.OpenStream(stream)) {
        SetError(error, "failed to open temp file for write");
        return false;
    }

    if (!writer(stream)) {
        stream.close();
        if (error != nullptr && error->empty()) *error = "writer failed";
        return false;
    }

    stream.flush();
    if (stream.fail()) {
        stream.close();
        SetError(error, "flush failed");
        return false;
    }
    stream.close();
    // Closing the stream hands the bytes to the kernel; fsync puts them on disk before the
    // rename can make them the target's content.
    if (stream.fail() || !temp.SyncAndClose()) {
        SetError(error, "flush failed");
        return false;
    }

    // A failed rename leaves the target exactly as it was; the temporary file goes.
    std::error_code ec;
    fs::rename(temp.path(), target, ec);
    if (ec) {
        SetError(error, "rename failed: " + ec.message());
        return false;
    }
    temp.Release();
    SyncDirectory(parent);
    return true;
}

std::optional<AtomicTempName> ParseAtomicTempName(std::string_view file_name) {
    if (file_name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest = file_name;
    // Right to left: sequence, clock, pid.
    if (!TakeNumericField(rest) || !TakeNumericField(rest)) return std::nullopt;
    const std::optional<uint64_t> pid = TakeNumericField(rest);
    if (!pid || !rest.ends_with(kTempMarker) || rest.size() == kTempMarker.size()) return std::nullopt;
    return AtomicTempName{std::string(rest.substr(0, rest.size() - kTempMarker.size())), *pid};
}

bool AtomicWriteFileBytes(const fs::path& target, std::span<const uint8_t> bytes, std::string* error,
                          FilePermissions permissions) {
    return AtomicWriteFile(
        target,
        [bytes](std::ofstream& out) {
            if (!bytes.empty())
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return out.good();
        },
        error, permissions);
}

}  // namespace brivane::util
