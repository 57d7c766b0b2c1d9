/*
 * Lays out the snapshot format by hand so that tests can state expected files and damage them. A
 * file is a header followed by entries: the Put helpers append to a caller's vector, while the
 * builders return new vectors that the tests join. For coins, the record is built first and then
 * wrapped with its outpoint, length and digest. The selected network is process-wide state, and
 * the builders here take names and ids as arguments instead of reading it.
 */
#ifndef BRIVANE_TEST_STORAGE_SNAPSHOT_TEST_UTIL_H
#define BRIVANE_TEST_STORAGE_SNAPSHOT_TEST_UTIL_H

// Builders for snapshot file bytes written out field by field, independent of the writers
// under test, and a guard that selects a network for one test.
#include <cstdint>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "crypto/sha3.h"
#include "primitives/hash256.h"
#include "primitives/serialize.h"

namespace brivane::test {

// Selects `id` for the guard's lifetime, then mainnet again (the process default).
class NetworkGuard {
public:
    explicit NetworkGuard(config::NetworkId id) { config::SelectNetwork(id); }
    // The earlier selection is not remembered: a guard nested in a regtest guard would leave
    // mainnet selected for the rest of the outer one's life.
    ~NetworkGuard() { config::SelectNetwork(config::NetworkId::mainnet); }
    // A copy's destructor would select mainnet while the original guard is still in use.
    NetworkGuard(const NetworkGuard&) = delete;
    NetworkGuard& operator=(const NetworkGuard&) = delete;
};

// Low byte first: 0x0102 is stored as 02 01.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// magic, version, one-byte name length, name, genesis hash, count.
inline std::vector<uint8_t> SnapshotHeader(uint32_t magic, uint16_t version, const std::string& name,
                                           const primitives::Hash256& genesis, uint64_t count) {
    std::vector<uint8_t> out;
    primitives::WriteU32(out, magic);
    PutU16(out, version);
    // The length field is a single byte, so name must be at most 255 bytes long.
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), genesis.begin(), genesis.end());
    primitives::WriteU64(out, count);
    return out;
}

// The id is explicit, so a header can carry the genesis hash of a network that is not selected.
inline const primitives::Hash256& GenesisOf(config::NetworkId id) {
    return consensus::GetChainParameters(id).genesis_hash;
}

// Height, coinbase flag and value take 13 bytes, then come the script's CompactSize length and the
// script; an empty script gives a 14-byte record.
inline std::vector<uint8_t> CoinRecordBytes(uint32_t height, uint8_t coinbase, uint64_t value,
                                            const std::vector<uint8_t>& script) {
    std::vector<uint8_t> out;
    primitives::WriteU32(out, height);
    out.push_back(coinbase);
    primitives::WriteU64(out, value);
    primitives::WriteCompactSize(out, script.size());
    PutBytes(out, script);
    return out;
}

// The length field that stands between index and record in the file is left out of the hashed
// bytes.
inline primitives::Hash256 CoinEntryDigest(const primitives::Hash256& txid, uint32_t index,
                                           const std::vector<uint8_t>& record) {
    std::vector<uint8_t> input(txid.begin(), txid.end());
    primitives::WriteU32(input, index);
    PutBytes(input, record);
    return crypto::Sha3_256(input);
}

// txid | index | length | record [| digest of txid, index and record]
inline std::vector<uint8_t> CoinEntryBytes(const primitives::Hash256& txid, uint32_t index,
                                           const std::vector<uint8_t>& record, bool with_digest = true) {
    // Txid, index and length make a fixed 40-byte prefix, so the record starts at offset 40 of
    // every entry.
    std::vector<uint8_t> out(txid.begin(), txid.end());
    primitives::WriteU32(out, index);
    primitives::WriteU32(out, static_cast<uint32_t>(record.size()));
    PutBytes(out, record);
    if (with_digest) {
        const primitives::Hash256 digest = CoinEntryDigest(txid, index, record);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    return out;
}

inline primitives::Hash256 FilledHash(uint8_t byte) {
    primitives::Hash256 h;
    h.bytes.fill(byte);
    return h;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_STORAGE_SNAPSHOT_TEST_UTIL_H
