#include "daemon/peers_version.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace brivane::daemon {
namespace {

// The file holds one short number; more than this is not a version file anyway, and reading no
// further keeps a huge or endless file (a link to a device) from stalling start-up.
constexpr std::size_t kMaxVersionFileBytes = 64;

// Up to kMaxVersionFileBytes of the regular file at `file`; empty for anything else: missing,
// unreadable, a directory, a device or FIFO, or a symbolic link (never followed).
std::string ReadSmallRegularFile(const std::filesystem::path& file) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A read that fails part-way keeps what arrived before the failure.
        std::array<uint8_t, kMaxVersionFileBytes> buffer{};
        const std::size_t filled = util::ReadUpTo(fd, buffer).bytes;
        text.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    }
    ::close(fd);
    return text;
}

}  // namespace

uint64_t ReadPeersCacheVersion(const std::filesystem::path& file) {
    const std::string text = ReadSmallRegularFile(file);
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) {
        ++start;
    }
    uint64_t version = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), version);
    static_cast<void>(end);
    return ec == std::errc() ? version : 0;
}

void ResetStalePeersCache(const std::filesystem::path& data_dir, std::ostream& out) {
    const std::filesystem::path version_file = data_dir / kPeersVersionFileName;
    const uint64_t old_version = ReadPeersCacheVersion(version_file);
    if (old_version != kPeersCacheVersion) {
        std::error_code ignored;
        std::filesystem::remove(data_dir / kPeersFileName, ignored);
        out << "[brivod] info: resetting peers cache after protocol/protocol-id change (" << old_version << " -> "
            << kPeersCacheVersion << ")" << std::endl;
    }
    // Replaced in one step: a link planted at the name is replaced, never written through, and a
    // crash never leaves a half-written number. A directory in the way makes the write fail,
    // which is ignored like every other failure here.
    util::AtomicWriteFile(
        version_file,
        [](std::ofstream& stream) {
            stream << kPeersCacheVersion << '\n';
            return stream.good();
        },
        nullptr);
}

}  // namespace brivane::daemon
