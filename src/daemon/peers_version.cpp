#include "daemon/peers_version.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace brivane::daemon {

uint64_t ReadPeersCacheVersion(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        return 0;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    std::ofstream write(version_file, std::ios::binary | std::ios::trunc);
    write << kPeersCacheVersion << '\n';
}

}  // namespace brivane::daemon
