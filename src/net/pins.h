#ifndef BRIVANE_NET_PINS_H
#define BRIVANE_NET_PINS_H

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivane::net {

// Identity pins: peer key id (the peer's numeric address) to the ML-DSA-65 public key seen
// there. Two files of one text format: "p2p_peer_pins.txt" (trust on first use, written by the
// node) and "p2p_seed_pins.txt" (bootstrap seeds, written only by the operator). One line per
// pin: key id, spaces or tabs, the key in hexadecimal; blank and '#' lines are skipped; a later
// line for the same key id wins.
//
// Each file is read at most once per data directory and process; a process-wide cache then
// answers and every new pin is written back whole through an atomic replacement. The checks
// hold the cache mutex for their whole work, file access included, so pins are compared and
// written one at a time; they are safe to call from any thread.
inline constexpr const char* kPeerPinsFileName = "p2p_peer_pins.txt";
inline constexpr const char* kSeedPinsFileName = "p2p_seed_pins.txt";

using PinMap = std::unordered_map<std::string, std::vector<uint8_t>>;

// Parses a pins file into *pins (cleared first). A file that does not exist is empty. Errors:
// "pins parse error at line N" (no key after the key id), "pins invalid public key at line N"
// (not hexadecimal of exactly 1952 bytes), "pins file unreadable: <reason>" for an existing file
// that cannot be read. Pins before a failing line stay in *pins.
bool LoadPinsFile(const std::filesystem::path& path, PinMap* pins, std::string* error);

// Compares a seed's key with the seed pins, looking the key id up first and the seed's host
// name second. False only when a pin exists and differs ("seed identity key mismatch") or on
// an error; *found (when given) tells whether a pin exists. An empty data directory compares
// nothing and succeeds.
bool CheckSeedPin(const std::filesystem::path& data_dir, const std::string& key_id, const std::string& seed_host,
                  std::span<const uint8_t> public_key, bool* found, std::string* error);

// Compares a peer's key with its pin: false when the pin differs ("peer identity key
// mismatch"), when there is none and allow_new is false ("peer key not pinned"), or on an
// error. With allow_new a first-seen key is pinned and written to the file; *pinned (when
// given) tells whether that happened. A failed write takes the new pin out of the cache again
// ("pins write failed: <reason>"), so memory and disk stay equal.
bool CheckPeerPin(const std::filesystem::path& data_dir, const std::string& key_id,
                  std::span<const uint8_t> public_key, bool allow_new, bool* pinned, std::string* error);

// data_dir / "p2p_peer_pins.txt"
std::filesystem::path GetPeerPinsPath(const std::filesystem::path& data_dir);

}  // namespace brivane::net

#endif  // BRIVANE_NET_PINS_H
