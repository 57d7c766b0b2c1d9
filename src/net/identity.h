#ifndef BRIVANE_NET_IDENTITY_H
#define BRIVANE_NET_IDENTITY_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/dilithium_key.h"

namespace brivane::net {

// The node's transport identity file in the data directory, exactly 6,004 bytes, all integers
// little-endian: magic "BRVIDK01", version u32 (1), secret key length u32 (4032), public key
// length u32 (1952), the ML-DSA-65 secret key, the public key. Stored unencrypted, so the file
// and every temporary file holding key bytes are owner-only (0600) from creation.
inline constexpr const char* kIdentityFileName = "p2p_identity.dilithium";
inline constexpr std::size_t kIdentityFileSize = 6004;

// The node's identity key pair for `data_dir`, shared by every caller with that same path
// text. The first call reads the identity file or, when none exists, creates it; later calls
// return the cached key object without touching the disk. Concurrent first calls, in one
// process or several, all end up with the one key stored in the file. An existing file that
// cannot be read or parsed is reported and left untouched: its reason goes to *error, and
// once per data directory and reason to standard error as "[net] warn: transport identity
// file <path> is unusable (<reason>); ..."; a new identity is only created where no file
// exists. An empty `data_dir` gives a fresh key on every call, neither written
// nor cached. False with a reason text in *error (when given) on failure.
bool LoadOrCreateTransportIdentity(const std::filesystem::path& data_dir,
                                   std::shared_ptr<const crypto::BPqDilithiumKey>* out, std::string* error);

// Reads 4 bytes little-endian at `position` and advances it; false, with nothing changed,
// when fewer than 4 bytes remain (or `out` is null).
bool ReadUint32LE(const uint8_t* bytes, std::size_t size, std::size_t& position, uint32_t* out);
void AppendUint32LE(std::vector<uint8_t>& out, uint32_t value);

}  // namespace brivane::net

#endif  // BRIVANE_NET_IDENTITY_H
