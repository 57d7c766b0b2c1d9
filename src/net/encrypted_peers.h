#ifndef BRIVANE_NET_ENCRYPTED_PEERS_H
#define BRIVANE_NET_ENCRYPTED_PEERS_H

#include <filesystem>
#include <string>

namespace brivane::net {

// The record of peers that once completed an encrypted handshake, "p2p_encrypted_peers.txt":
// one key id (1 to 256 bytes, surrounding whitespace removed) per line; blank and '#' lines
// are skipped. It lets an outbound session refuse a plaintext link to such a peer, so an
// attacker cannot strip the encryption off a link that had it before.
inline constexpr const char* kEncryptedPeersFileName = "p2p_encrypted_peers.txt";
inline constexpr std::size_t kMaxEncryptedPeerIdSize = 256;

// Mode 0 (kCheck): false ("peer previously negotiated encrypted transport") when the key id is
// recorded. Any other mode (kRecord): records the key id, writing the whole file when it is
// new; a failed write takes it out of the cache again ("encrypted peer pin write failed:
// <reason>"). Other errors: "empty peer key id", "encrypted peer pin parse error at line N" (an
// id over 256 bytes), "encrypted peer pin file unreadable: <reason>" (an existing file that
// cannot be read). An empty data directory succeeds without touching anything. The file is
// read once per data directory and process; the whole call runs under the cache mutex, so it
// is safe from any thread.
inline constexpr int kEncryptedPeerCheck = 0;
inline constexpr int kEncryptedPeerRecord = 1;
bool CheckEncryptedPeer(const std::filesystem::path& data_dir, const std::string& key_id, int mode,
                        std::string* error);

// data_dir / "p2p_encrypted_peers.txt"
std::filesystem::path GetEncryptedPeersPath(const std::filesystem::path& data_dir);

}  // namespace brivane::net

#endif  // BRIVANE_NET_ENCRYPTED_PEERS_H
