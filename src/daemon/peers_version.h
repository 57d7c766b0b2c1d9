#ifndef BRIVANE_DAEMON_PEERS_VERSION_H
#define BRIVANE_DAEMON_PEERS_VERSION_H

#include <cstdint>
#include <filesystem>
#include <ostream>

namespace brivane::daemon {

// Version of the "peers.json" address-book cache. A cache written under another version holds
// endpoints of an incompatible protocol and is discarded at start-up.
inline constexpr uint64_t kPeersCacheVersion = 5;
inline constexpr const char* kPeersVersionFileName = "peers.version";
inline constexpr const char* kPeersFileName = "peers.json";

// The number at the start of "peers.version" (after white space); 0 when the file is missing or
// does not start with a number, and when the name is not a readable regular file (a directory,
// a symbolic link, a device): such an entry is a damaged cache record, not a reason to stop.
uint64_t ReadPeersCacheVersion(const std::filesystem::path& file);

// Deletes "<data_dir>/peers.json" when "peers.version" does not hold the current version (the
// very first start included), writing "[brivod] info: resetting peers cache after
// protocol/protocol-id change (<old> -> 5)" to `out`; then replaces "peers.version" through the
// atomic writer (which creates a missing data directory, so that the version is recorded even on
// the first start; otherwise the next start would see no version and discard the address book
// saved by this run). Failures to create, delete or write are ignored.
void ResetStalePeersCache(const std::filesystem::path& data_dir, std::ostream& out);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_PEERS_VERSION_H
