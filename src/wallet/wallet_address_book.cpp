// Changes of the address lists: allocating a new own address, forgetting one, and importing or
// removing a watched address.
#include <algorithm>

#include "config/current_network.h"
#include "crypto/address.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"

namespace brivane::wallet {
namespace {

using TextIndex = std::unordered_map<std::string, std::size_t>;
using CommitmentIndex = std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher>;

// Erases the entry listed under `text` from `list` and both indexes, then points the indexes of
// every later entry at its new position. False when the text is not listed.
template <typename Entry>
bool EraseListedEntry(const std::string& text, std::vector<Entry>& list, TextIndex& text_index,
                      CommitmentIndex& commitment_index) {
    const auto found = text_index.find(text);
    if (found == text_index.end() || found->second >= list.size()) return false;
    const std::size_t position = found->second;
    const primitives::Hash256 commitment = list[position].commitment;
    text_index.erase(found);
    // Only this entry's own slot goes: a watched commitment listed twice has its slot with the
    // newer entry.
    if (const auto slot = commitment_index.find(commitment);
        slot != commitment_index.end() && slot->second == position)
        commitment_index.erase(slot);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < list.size(); ++i) {
        text_index[list[i].address] = i;
        commitment_index[list[i].commitment] = i;
    }
    // A watched commitment whose slot went with the erased entry stays recognised through the
    // newest remaining entry that carries it.
    if (!commitment_index.contains(commitment)) {
        for (std::size_t i = list.size(); i-- > 0;) {
            if (list[i].commitment == commitment) {
                commitment_index[commitment] = i;
                break;
            }
        }
    }
    return true;
}

}  // namespace

AddressEntry HDWallet::BuildAddressEntry(uint32_t key_index) const {
    const DerivedKey derived = DeriveKey(key_index);
    return MakeAddressEntry(key_index, static_cast<crypto::SignatureAlgorithm>(default_policy),
                            PublicKeyRecord{derived.destination, crypto::Sha3_256(derived.key->public_key)});
}

uint32_t HDWallet::AppendNextAddress() {
    AddressEntry entry = BuildAddressEntry(next_key_index);
    addresses.push_back(std::move(entry));
    IndexAddressEntry(addresses.size() - 1);
    return next_key_index++;
}

void HDWallet::DropLastAddress(uint32_t taken_key_index) {
    address_index.erase(addresses.back().address);
    commitment_index.erase(addresses.back().commitment);
    addresses.pop_back();
    next_key_index = taken_key_index;
}

std::string HDWallet::AllocateAddress() {
    const uint32_t taken = AppendNextAddress();
    const std::string text = addresses.back().address;

    if (!path.empty()) {
        if (Save()) return text;
    } else if (in_memory) {
        return text;
    } else {
        last_error = "wallet path is empty";
    }
    // Take the allocation back: the address was never written, so it must not be handed out.
    DropLastAddress(taken);
    return std::string();
}

std::string HDWallet::GetNewAddress() { return AllocateAddress(); }

bool HDWallet::ForgetAddress(const std::string& address) {
    if (!EraseListedEntry(address, addresses, address_index, commitment_index)) return false;
    Save();  // a failed save keeps the change in memory for the next one
    return true;
}

bool HDWallet::ImportWatchOnly(const std::string& address) {
    if (address.empty() || watch_only_index.contains(address)) return false;
    crypto::Destination destination;
    if (!crypto::DecodeAddress(address, config::CurrentNetworkConfig().hrp, &destination)) return false;
    WatchOnlyEntry entry;
    entry.address = address;
    entry.destination = destination;
    entry.commitment = destination.commitment;
    watch_only.push_back(std::move(entry));
    const std::size_t position = watch_only.size() - 1;
    watch_only_index[address] = position;
    watch_only_commitment_index[destination.commitment] = position;
    Save();
    return true;
}

bool HDWallet::RemoveWatchOnly(const std::string& address) {
    if (!EraseListedEntry(address, watch_only, watch_only_index, watch_only_commitment_index)) return false;
    Save();
    return true;
}

}  // namespace brivane::wallet
