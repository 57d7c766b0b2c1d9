// Key derivation, the address pool and the lookups over own and watched addresses.
#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "crypto/deterministic_random.h"
#include "crypto/reveal_payload.h"
#include "crypto/sha3.h"
#include "util/hex.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"
#include "wallet/key_batch.h"

namespace brivane::wallet {
namespace {

// Derives key pairs from the wallet seed by index, keeps a pool of addresses built from them, and
// answers lookups by address or commitment. A key is recomputed from the seed and its index when
// needed; the address entries hold only public data. TopUpAddressPool appends entries in ascending
// index order and records their positions in address_index and commitment_index. The binary
// searches for public key hashes depend on that order, and the lookups depend on those positions.
// Larger sets of keys go through RunKeyBatch, one job per index.
constexpr std::string_view kKeygenLabel = "BRV-MLDSA-KEYGEN-V1";

// The prefix comes from the current network's configuration, so one destination reads differently
// on another network.
std::string AddressText(const crypto::Destination& destination) {
    return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
}

}  // namespace

// Counts the derivation and leaves the work to GenerateKey. Batch jobs call GenerateKey directly,
// so the counter is not touched from inside them.
DerivedKey HDWallet::DeriveKey(uint32_t key_index) const {
    ++key_derivations;
    return GenerateKey(key_index);
}

// Depends on nothing but the seed and the index. Changing the label, the byte order or the random
// mode would give other keys, and the addresses already handed out could no longer be derived.
DerivedKey HDWallet::GenerateKey(uint32_t key_index) const {
    // preimage = label || seed || index (u32 little-endian): 19 + 32 + 4 = 55 bytes.
    std::array<uint8_t, kKeygenLabel.size() + kSeedBytes + 4> preimage{};
    util::ScopedWipe<decltype(preimage)> wipe_preimage(preimage);
    std::copy(kKeygenLabel.begin(), kKeygenLabel.end(), preimage.begin());
    std::copy(seed.begin(), seed.end(), preimage.begin() + kKeygenLabel.size());
    // Low byte first: index 258 is stored as 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i)
        preimage[kKeygenLabel.size() + kSeedBytes + i] = static_cast<uint8_t>(key_index >> (8 * i));
    primitives::Hash256 h = crypto::Sha3_256(preimage);
    util::ScopedWipe<decltype(h.bytes)> wipe_h(h.bytes);

    DerivedKey derived;
    {
        // Key generation draws its randomness from a stream seeded with the hash, which makes it
        // repeatable. The inner braces end the scope as soon as the key exists.
        crypto::DeterministicRandomScope scope(h.data(), h.size(), crypto::DeterministicRandomMode::Shake256);
        derived.key.emplace(crypto::BPqDilithiumKey::Generate());
    }
    // The address side hangs on this chain: public key to reveal payload, reveal payload to
    // destination.
    derived.reveal_payload = crypto::BuildRevealPayload(derived.key->public_key);
    derived.destination = crypto::DestinationFromRevealPayload(derived.reveal_payload);
    derived.algorithm = crypto::SignatureAlgorithm::MlDsa65;
    return derived;
}

// Results keep the order of `key_indexes`. A job that throws leaves its slot without a key and
// with the exception in `failure`, so the caller must check each slot.
std::vector<BatchKey> HDWallet::GenerateKeys(std::span<const uint32_t> key_indexes) const {
    std::vector<BatchKey> keys(key_indexes.size());
    // Each job writes its own slot and reads the seed, which nothing changes while the caller
    // waits for the batch; the secret key is wiped on the worker as its DerivedKey goes.
    const std::vector<std::exception_ptr> failures = RunKeyBatch(key_indexes.size(), [&](std::size_t i) {
        const DerivedKey derived = GenerateKey(key_indexes[i]);
        keys[i].key = PublicKeyRecord{derived.destination, crypto::Sha3_256(derived.key->public_key)};
    });
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i].failure = failures[i];
    // Added in one step on the calling thread after the batch, failed jobs included.
    key_derivations += key_indexes.size();
    return keys;
}

// Takes a finished public record, so no derivation happens here; the key hash is stored at once
// and PublicKeyHash need not derive the key later.
AddressEntry HDWallet::MakeAddressEntry(uint32_t key_index, crypto::SignatureAlgorithm policy,
                                        const PublicKeyRecord& key) {
    AddressEntry entry;
    entry.key_index = key_index;
    entry.policy = policy;
    entry.address = AddressText(key.destination);
    entry.destination = key.destination;
    entry.commitment = key.destination.commitment;
    entry.key_hash = key.key_hash;
    return entry;
}

primitives::Hash256 HDWallet::PublicKeyHash(uint32_t key_index) {
    // `addresses` is in derivation order: key indexes ascend along it.
    const auto entry = std::lower_bound(addresses.begin(), addresses.end(), key_index,
                                        [](const AddressEntry& e, uint32_t index) { return e.key_index < index; });
    // lower_bound yields the first index not below the wanted one: with entries 4 and 7, a search
    // for 5 lands on 7, so equality must be tested too.
    const bool listed = entry != addresses.end() && entry->key_index == key_index;
    if (listed && entry->key_hash) return *entry->key_hash;
    const primitives::Hash256 hash = crypto::Sha3_256(DeriveKey(key_index).key->public_key);
    // An index outside the pool has nowhere to keep its hash and is derived again on the next
    // call.
    if (listed) entry->key_hash = hash;
    return hash;
}

// Fills in missing hashes as a batch, so that later PublicKeyHash calls find them. Indexes without
// an entry are skipped silently.
void HDWallet::PreparePublicKeyHashes(std::span<const uint32_t> key_indexes) {
    // The entries still without hash, each once.
    std::vector<AddressEntry*> pending;
    std::vector<uint32_t> pending_indexes;
    std::unordered_set<uint32_t> seen;
    for (const uint32_t key_index : key_indexes) {
        if (!seen.insert(key_index).second) continue;
        const auto entry = std::lower_bound(addresses.begin(), addresses.end(), key_index,
                                            [](const AddressEntry& e, uint32_t index) { return e.key_index < index; });
        if (entry == addresses.end() || entry->key_index != key_index || entry->key_hash) continue;
        // Pointers into `addresses` hold because nothing is appended to it before they are used
        // below.
        pending.push_back(&*entry);
        pending_indexes.push_back(key_index);
    }
    if (pending.empty()) return;
    const std::vector<BatchKey> keys = GenerateKeys(pending_indexes);
    // Successful hashes are stored before any failure is rethrown, so another attempt has to
    // derive just the failed ones. With several failures, the first in request order is thrown.
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (keys[i].key) pending[i]->key_hash = keys[i].key->key_hash;
    for (const BatchKey& key : keys)
        if (key.failure) std::rethrow_exception(key.failure);
}

// Works for any index, in the pool or not, at the cost of a full key derivation.
std::string HDWallet::GetAddressForIndex(uint32_t key_index) const {
    return AddressText(DeriveKey(key_index).destination);
}

void HDWallet::TopUpAddressPool() { TopUpAddressPool(kAddressPoolGap); }

// Makes sure at least `gap` unused addresses stand at the end of the pool. With indexes 0 to 9, an
// unspent output on 7 and a gap of 5, it counts 9 and 8 as unused and adds 10, 11 and 12.
void HDWallet::TopUpAddressPool(uint32_t gap) {
    if (gap == 0) return;
    // An address counts as used only while its key has an unspent output (watched outputs carry
    // key index 0 and count for it).
    std::unordered_set<uint32_t> used;
    for (const WalletUtxo& utxo : utxos)
        if (!utxo.spent) used.insert(utxo.key_index);
    uint32_t unused = 0;
    // Walks back from the newest entry and stops at the first used one; unused addresses before it
    // do not count.
    for (auto it = addresses.rbegin(); it != addresses.rend() && unused < gap; ++it) {
        if (used.contains(it->key_index)) break;
        ++unused;
    }
    while (unused < gap) {
        // The entry must be in `addresses` before it is indexed, and next_key_index moves last, so
        // a derivation that throws does not use up an index.
        addresses.push_back(BuildAddressEntry(next_key_index));
        IndexAddressEntry(addresses.size() - 1);
        ++next_key_index;
        ++unused;
    }
}

// Stores positions, not pointers, because growing `addresses` may move its entries. at() throws
// for a position outside the pool; an address or commitment already indexed is redirected to the
// new position.
void HDWallet::IndexAddressEntry(std::size_t position) {
    const AddressEntry& entry = addresses.at(position);
    address_index[entry.address] = position;
    commitment_index[entry.commitment] = position;
}

// A position past the end of `addresses` counts as not found. The returned pointer is good until
// `addresses` next changes.
const AddressEntry* HDWallet::FindAddressEntry(const std::string& address) const {
    const auto it = address_index.find(address);
    if (it == address_index.end() || it->second >= addresses.size()) return nullptr;
    return &addresses[it->second];
}

const AddressEntry* HDWallet::GetAddressEntry(const std::string& address) const { return FindAddressEntry(address); }

std::optional<crypto::Destination> HDWallet::FindDestinationByAddress(const std::string& address) const {
    const AddressEntry* entry = FindAddressEntry(address);
    if (entry == nullptr) return std::nullopt;
    return entry->destination;
}

std::optional<crypto::Destination> HDWallet::FindDestinationByCommitment(const uint8_t* data, std::size_t len) const {
    // The length must match exactly, since the copy below fills a whole Hash256.
    if (data == nullptr || len != primitives::Hash256::kSize) return std::nullopt;
    primitives::Hash256 commitment;
    std::copy(data, data + len, commitment.begin());
    const auto it = commitment_index.find(commitment);
    if (it == commitment_index.end() || it->second >= addresses.size()) return std::nullopt;
    return addresses[it->second].destination;
}

// An empty optional means unknown; index 0 is an ordinary key and must not be read as a miss.
std::optional<uint32_t> HDWallet::FindKeyIndexByAddress(const std::string& address) const {
    const AddressEntry* entry = FindAddressEntry(address);
    if (entry == nullptr) return std::nullopt;
    return entry->key_index;
}

std::optional<std::vector<uint8_t>> HDWallet::GetScriptForAddress(const std::string& address) const {
    const AddressEntry* entry = FindAddressEntry(address);
    if (entry == nullptr) return std::nullopt;
    return consensus::MakeP2BHScript(entry->destination);
}

// Derives the key afresh and fills a local first, so `out` is left alone if the derivation throws.
// On success the caller holds a copy of the secret key.
bool HDWallet::GetKeyMaterial(uint32_t key_index, KeyMaterial* out) const {
    if (out == nullptr) return false;
    DerivedKey derived = DeriveKey(key_index);
    KeyMaterial material;
    material.key_index = key_index;
    material.algorithm = derived.algorithm;
    material.destination = derived.destination;
    material.reveal_payload = derived.reveal_payload;
    material.public_key = derived.key->public_key;
    material.secret_key.assign(derived.key->secret_key.begin(), derived.key->secret_key.end());
    *out = std::move(material);
    return true;
}

std::vector<std::string> HDWallet::ListAddresses() const {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const AddressEntry& entry : addresses) out.push_back(entry.address);
    return out;
}

// Hex of the serialized destinations, in the same order as ListAddresses, so equal positions
// describe the same entry.
std::vector<std::string> HDWallet::ListDescriptors() const {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const AddressEntry& entry : addresses)
        out.push_back(util::HexEncode(crypto::SerializeDestination(entry.destination)));
    return out;
}

// Reads watch_only, a list separate from `addresses`, so these do not appear in ListAddresses by
// way of this list.
std::vector<std::string> HDWallet::ListWatchOnly() const {
    std::vector<std::string> out;
    out.reserve(watch_only.size());
    for (const WatchOnlyEntry& entry : watch_only) out.push_back(entry.address);
    return out;
}

}  // namespace brivane::wallet
