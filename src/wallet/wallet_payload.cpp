// The wallet payload: the state written inside the encrypted file, and its parser.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "config/current_network.h"
#include "crypto/address.h"
#include "crypto/sha3.h"
#include "primitives/amount.h"
#include "primitives/serialize.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"

namespace brivane::wallet {
namespace {

// Each optional record after the fixed part of the payload opens with one of these bytes. The
// records carry no overall length, so a reader that does not know a tag cannot step over it;
// ParsePayload stops there. The numbers are part of the file format: changing one makes existing
// files read differently.
enum PayloadTag : uint8_t {
    kTagMetadata = 1,
    kTagOutputFlags = 2,
    kTagBurnedKeys = 3,
    kTagReservations = 4,
};

// The two pairs of masks belong to different bytes: kHeight* to the flags of the metadata record,
// kFlag* to the flags of each output entry. That is why both pairs can use 0x01 and 0x02.
constexpr uint8_t kHeightBirth = 0x01;
constexpr uint8_t kHeightLastScan = 0x02;
constexpr uint8_t kFlagCoinbase = 0x01;
constexpr uint8_t kFlagChange = 0x02;
// Statuses 0 to 2 load; a larger one fails the whole load, so a new status needs this limit raised
// as well.
constexpr uint8_t kMaxReservationStatus = 2;

// The length goes first because the text has no terminator; the parser reads it back with Size()
// and then Bytes().
void WriteText(std::vector<uint8_t>& out, const std::string& text) {
    primitives::WriteCompactSize(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// default_policy is held as an int32_t, while the file keeps a one-byte id, hence the cast before
// the mapping. ParsePayload does the reverse.
uint8_t PolicyId(int32_t policy) {
    return crypto::SignatureAlgorithmToId(static_cast<crypto::SignatureAlgorithm>(policy));
}

// A bounds-checked cursor over the payload. Every read either succeeds and advances, or fails
// and leaves the position as it was.
class PayloadReader {
public:
    // The reader only views the bytes. Pointers handed out by Bytes() point into the caller's
    // buffer, so whatever must outlive the payload has to be copied out.
    explicit PayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // Relies on offset_ never passing the end; otherwise the unsigned subtraction would wrap to a
    // huge number and the length checks would let everything through.
    std::size_t Left() const { return bytes_.size() - offset_; }
    bool Bytes(std::size_t n, const uint8_t** out) {
        // Comparing n with what is left, rather than offset_ + n with the size, cannot overflow
        // however large a length the file states. With 10 bytes and offset_ at 8, a request for 3
        // fails because 2 < 3. A request for 0 bytes succeeds even at the end.
        if (Left() < n) return false;
        *out = bytes_.data() + offset_;
        offset_ += n;
        return true;
    }
    bool Byte(uint8_t* out) {
        const uint8_t* p = nullptr;
        if (!Bytes(1, &p)) return false;
        *out = *p;
        return true;
    }
    bool U32(uint32_t* out) { return primitives::ReadU32(bytes_, offset_, out); }
    bool U64(uint64_t* out) { return primitives::ReadU64(bytes_, offset_, out); }
    bool Size(uint64_t* out) { return ReadPayloadCompactSize(false, bytes_, offset_, out); }
    bool Hash(primitives::Hash256* out) {
        const uint8_t* p = nullptr;
        if (!Bytes(primitives::Hash256::kSize, &p)) return false;
        std::copy(p, p + primitives::Hash256::kSize, out->begin());
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// One own address as the payload stores it, before it is checked against the seed.
struct StoredAddress {
    uint32_t key_index = 0;
    crypto::SignatureAlgorithm policy{};
    std::string text;
};

// Key index, policy id and text length: an address record takes at least this many bytes.
constexpr std::size_t kMinStoredAddressBytes = 6;

// Reads one address record into *out; the error text when the payload does not hold one.
std::optional<std::string> ReadStoredAddress(PayloadReader& in, StoredAddress* out) {
    if (!in.U32(&out->key_index)) return "wallet payload truncated (address index)";
    uint8_t id = 0;
    if (!in.Byte(&id)) return "wallet payload truncated (address policy id)";
    try {
        // An unknown id is reported by an exception; it is turned into an error text here so that
        // the caller handles it like a truncated record.
        out->policy = crypto::SignatureAlgorithmFromId(id);
    } catch (const std::invalid_argument&) {
        return "wallet payload contains invalid address signature policy id";
    }
    uint64_t length = 0;
    if (!in.Size(&length)) return "wallet payload invalid varint (address length)";
    const uint8_t* text = nullptr;
    // The length is checked against the remaining bytes before anything is copied, so an absurd
    // length fails without a large allocation.
    if (!in.Bytes(length, &text)) return "wallet payload truncated (address bytes)";
    out->text.assign(text, text + length);
    return std::nullopt;
}

}  // namespace

// Writes the fixed part first (seed, next index, default policy, addresses, outputs, watch-only
// addresses) and then the tagged records. Fields in the fixed part have no markers, so
// ParsePayload depends on exactly this order and these widths: a change on one side must be made
// on the other. The state version is not written here; the parser receives it as an argument.
std::vector<uint8_t> HDWallet::SerializePayload() const {
    std::vector<uint8_t> out;
    out.insert(out.end(), seed.begin(), seed.end());
    primitives::WriteU32(out, next_key_index);
    out.push_back(PolicyId(default_policy));
    primitives::WriteCompactSize(out, addresses.size());
    for (const AddressEntry& entry : addresses) {
        primitives::WriteU32(out, entry.key_index);
        out.push_back(crypto::SignatureAlgorithmToId(entry.policy));
        WriteText(out, entry.address);
    }
    primitives::WriteCompactSize(out, utxos.size());
    for (const WalletUtxo& utxo : utxos) {
        out.insert(out.end(), utxo.txid.begin(), utxo.txid.end());
        primitives::WriteU32(out, utxo.vout);
        primitives::WriteU64(out, utxo.value);
        primitives::WriteCompactSize(out, utxo.script_pubkey.size());
        out.insert(out.end(), utxo.script_pubkey.begin(), utxo.script_pubkey.end());
        primitives::WriteU32(out, utxo.key_index);
        out.push_back(crypto::SignatureAlgorithmToId(utxo.policy));
        out.push_back(utxo.spent ? 1 : 0);
        out.push_back(utxo.watch_only ? 1 : 0);
    }
    primitives::WriteCompactSize(out, watch_only.size());
    // Only the address text is stored; the destination and the commitment are decoded from it
    // again at load.
    for (const WatchOnlyEntry& entry : watch_only) WriteText(out, entry.address);

    if (birth_height || last_scan_height) {
        out.push_back(kTagMetadata);
        // The flags byte tells the parser which heights follow. With only last_scan_height set it
        // is 0x02 and a single four-byte height comes after it; with both it is 0x03 and the birth
        // height comes first.
        out.push_back(static_cast<uint8_t>((birth_height ? kHeightBirth : 0) | (last_scan_height ? kHeightLastScan : 0)));
        if (birth_height) primitives::WriteU32(out, *birth_height);
        if (last_scan_height) primitives::WriteU32(out, *last_scan_height);
    }
    // The coinbase and change flags are not among the flag bytes of the output list above, so they
    // travel here, each entry naming its output by outpoint rather than by position. This record
    // is written even when there are no outputs.
    out.push_back(kTagOutputFlags);
    primitives::WriteCompactSize(out, utxos.size());
    for (const WalletUtxo& utxo : utxos) {
        out.insert(out.end(), utxo.txid.begin(), utxo.txid.end());
        primitives::WriteU32(out, utxo.vout);
        out.push_back(static_cast<uint8_t>((utxo.coinbase ? kFlagCoinbase : 0) | (utxo.is_change ? kFlagChange : 0)));
    }
    // Leaving the record out means the same as an empty list, because the parser clears the list
    // before it reads any record.
    if (!burned_key_indices.empty()) {
        out.push_back(kTagBurnedKeys);
        primitives::WriteCompactSize(out, burned_key_indices.size());
        for (uint32_t index : burned_key_indices) primitives::WriteU32(out, index);
    }
    if (!reservations.empty()) {
        out.push_back(kTagReservations);
        primitives::WriteCompactSize(out, reservations.size());
        // The parser checks the number of records against kReservationRecordBytes and then reads
        // these fields without checking each one. A field added or widened here must be matched in
        // that constant and in the parser.
        for (const PaymentCodeReservation& r : reservations) {
            primitives::WriteU32(out, r.key_index);
            primitives::WriteU64(out, r.issued_time);
            primitives::WriteU32(out, r.issued_height);
            primitives::WriteU32(out, r.expiry_height);
            out.insert(out.end(), r.challenge.begin(), r.challenge.end());
            out.push_back(r.status);
        }
    }
    return out;
}

// Builds the entry from the derived key and uses the stored text only for comparison. An empty
// stored text skips the comparison and the derived address is taken; any other difference gives
// nullopt, which ParsePayload reports as a mismatch.
std::optional<AddressEntry> HDWallet::RederiveAddressEntry(uint32_t key_index, crypto::SignatureAlgorithm policy,
                                                           const std::string& stored,
                                                           const PublicKeyRecord& derived) {
    AddressEntry entry = MakeAddressEntry(key_index, policy, derived);
    if (!stored.empty() && stored != entry.address) return std::nullopt;
    return entry;
}

// Members are replaced as the bytes are read, so after a false return the object holds a mixture
// of new and earlier state, with the reason in last_error. A failed key generation leaves by
// exception instead. The order of the sections matters: the seed must be in place before keys are
// derived, and the outputs before the records that refer to them.
bool HDWallet::ParsePayload(const std::vector<uint8_t>& payload, uint16_t version) {
    last_error.clear();
    const auto fail = [this](std::string text) {
        last_error = std::move(text);
        return false;
    };
    if (version != 6 && version != 7) return fail("unsupported wallet state version " + std::to_string(version));
    format_version = version;
    PayloadReader in(payload);

    const uint8_t* seed_bytes = nullptr;
    if (!in.Bytes(kSeedBytes, &seed_bytes)) return fail("wallet payload truncated (seed)");
    std::copy(seed_bytes, seed_bytes + kSeedBytes, seed.begin());
    if (!in.U32(&next_key_index)) return fail("wallet payload truncated (next key index)");
    uint8_t policy_id = 0;
    if (!in.Byte(&policy_id)) return fail("wallet payload truncated (default policy byte)");
    try {
        default_policy = static_cast<int32_t>(crypto::SignatureAlgorithmFromId(policy_id));
    } catch (const std::invalid_argument&) {
        return fail("wallet payload contains invalid default signature policy id");
    }

    uint64_t count = 0;
    if (!in.Size(&count)) return fail("wallet payload invalid varint (address count)");
    // The indexes go together with the list, since commitment_index holds positions in addresses
    // and old ones would point at the wrong entries.
    addresses.clear();
    address_index.clear();
    commitment_index.clear();
    // Every stored address is checked against the key its index derives, so that a file of
    // another seed or another network fails here. The records are read first and their keys
    // generated in one batch (one generation costs a good part of a millisecond, and a wallet
    // holds an address per payment); then they are checked in file order, so the first that the
    // seed does not give is the one reported, and a read error after it comes second, as when
    // each was derived as it was read.
    std::vector<StoredAddress> stored;
    // The count comes from the file, so the reservation is capped by what the remaining bytes
    // could hold: a count of 1,000,000 with 600 bytes left reserves 100 records. The loop below
    // still fails on the first record that is missing.
    stored.reserve(std::min<uint64_t>(count, in.Left() / kMinStoredAddressBytes));
    std::optional<std::string> read_error;
    for (uint64_t n = 0; n < count && !read_error; ++n) {
        StoredAddress record;
        read_error = ReadStoredAddress(in, &record);
        if (!read_error) stored.push_back(std::move(record));
    }
    std::vector<uint32_t> key_indexes;
    key_indexes.reserve(stored.size());
    for (const StoredAddress& record : stored) key_indexes.push_back(record.key_index);
    // The results are matched to the records by position: derived[n] belongs to stored[n].
    const std::vector<BatchKey> derived = GenerateKeys(key_indexes);
    for (std::size_t n = 0; n < stored.size(); ++n) {
        const StoredAddress& record = stored[n];
        // A key generation that threw passes through here, where it would have been thrown.
        if (derived[n].failure) std::rethrow_exception(derived[n].failure);
        std::optional<AddressEntry> entry =
            RederiveAddressEntry(record.key_index, record.policy, record.text, *derived[n].key);
        if (!entry) {
            std::string expected;
            try {
                // Needed only for the message. A derivation that throws here must not replace the
                // mismatch report, so a placeholder text is used.
                expected = GetAddressForIndex(record.key_index);
            } catch (const std::exception&) {
                expected = "<derivation failed>";
            }
            return fail("wallet address derivation mismatch at index " + std::to_string(record.key_index) +
                        " (stored=" + record.text + ", expected=" + expected +
                        "); check network selection and wallet compatibility");
        }
        // The entry must be in the list before it is indexed, because IndexAddressEntry is given
        // its position there.
        addresses.push_back(std::move(*entry));
        IndexAddressEntry(addresses.size() - 1);
    }
    if (read_error) return fail(std::move(*read_error));

    if (!in.Size(&count)) return fail("wallet payload invalid varint (utxo count)");
    utxos.clear();
    // Nothing is reserved from the count; an inflated one simply ends at the first read that runs
    // out of bytes.
    for (uint64_t n = 0; n < count; ++n) {
        WalletUtxo utxo;
        if (!in.Hash(&utxo.txid)) return fail("wallet payload truncated (utxo txid)");
        if (!in.U32(&utxo.vout)) return fail("wallet payload truncated (utxo outpoint index)");
        if (!in.U64(&utxo.value)) return fail("wallet payload truncated (utxo value)");
        if (!primitives::MoneyRange(utxo.value)) return fail("wallet payload contains out-of-range utxo value");
        uint64_t length = 0;
        if (!in.Size(&length)) return fail("wallet payload invalid varint (utxo script length)");
        const uint8_t* script = nullptr;
        if (!in.Bytes(length, &script)) return fail("wallet payload truncated (utxo script bytes)");
        utxo.script_pubkey.assign(script, script + length);
        if (!in.U32(&utxo.key_index)) return fail("wallet payload truncated (utxo key index)");
        const uint8_t* flags = nullptr;
        // Three single bytes in the order SerializePayload writes them: policy id, spent,
        // watch-only. Any nonzero value of the last two counts as true.
        if (!in.Bytes(3, &flags)) return fail("wallet payload truncated (utxo flags)");
        try {
            utxo.policy = crypto::SignatureAlgorithmFromId(flags[0]);
        } catch (const std::invalid_argument&) {
            return fail("wallet payload contains invalid utxo signature policy id");
        }
        utxo.spent = flags[1] != 0;
        utxo.watch_only = flags[2] != 0;
        utxos.push_back(std::move(utxo));
    }

    // Cleared before the test for remaining bytes, so that a payload ending right after the
    // outputs is accepted and leaves no earlier watch-only entries behind.
    watch_only.clear();
    watch_only_index.clear();
    watch_only_commitment_index.clear();
    if (in.Left() > 0) {
        if (!in.Size(&count)) return fail("wallet payload invalid varint (watch-only count)");
        for (uint64_t n = 0; n < count; ++n) {
            uint64_t length = 0;
            if (!in.Size(&length)) return fail("wallet payload invalid varint (watch-only address length)");
            const uint8_t* text = nullptr;
            if (!in.Bytes(length, &text)) return fail("wallet payload truncated (watch-only address bytes)");
            WatchOnlyEntry entry;
            entry.address.assign(text, text + length);
            // The text is decoded with the current network's prefix, and one address that does not
            // decode fails the whole load.
            if (!crypto::DecodeAddress(entry.address, config::CurrentNetworkConfig().hrp, &entry.destination))
                return fail("wallet payload contains invalid watch-only address " + entry.address);
            entry.commitment = entry.destination.commitment;
            watch_only.push_back(std::move(entry));
            // The entry has been moved from by now, so the two maps take their keys from the
            // stored element.
            const std::size_t position = watch_only.size() - 1;
            // A later duplicate takes the slot.
            watch_only_index[watch_only[position].address] = position;
            watch_only_commitment_index[watch_only[position].commitment] = position;
        }
    }

    // A payload may lack any of the tagged records, so their members are emptied first: a missing
    // record then means unset or empty.
    birth_height.reset();
    last_scan_height.reset();
    burned_key_indices.clear();
    reservations.clear();
    bool more = true;
    while (more && in.Left() > 0) {
        uint8_t tag = 0;
        // Cannot fail, as the loop condition has just seen at least one byte left.
        in.Byte(&tag);
        switch (tag) {
            case kTagMetadata: {
                uint8_t flags = 0;
                if (!in.Byte(&flags)) return fail("wallet payload truncated (metadata flags)");
                uint32_t height = 0;
                if ((flags & kHeightBirth) != 0) {
                    if (!in.U32(&height)) return fail("wallet payload truncated (birth height)");
                    birth_height = height;
                }
                if ((flags & kHeightLastScan) != 0) {
                    if (!in.U32(&height)) return fail("wallet payload truncated (last scan height)");
                    last_scan_height = height;
                }
                break;
            }
            case kTagOutputFlags: {
                if (!in.Size(&count)) return fail("wallet payload invalid varint (utxo flags count)");
                for (uint64_t n = 0; n < count; ++n) {
                    primitives::Hash256 txid;
                    uint32_t vout = 0;
                    uint8_t flags = 0;
                    if (!in.Hash(&txid)) return fail("wallet payload truncated (utxo flags txid)");
                    if (!in.U32(&vout)) return fail("wallet payload truncated (utxo flags index)");
                    if (!in.Byte(&flags)) return fail("wallet payload truncated (utxo flags byte)");
                    const std::optional<std::size_t> position = utxos.Find(primitives::COutPoint{txid, vout});
                    // The entry has been read in full before it is skipped, so the cursor already
                    // stands at the next one.
                    if (!position) continue;
                    utxos[*position].coinbase = (flags & kFlagCoinbase) != 0;
                    utxos[*position].is_change = (flags & kFlagChange) != 0;
                }
                break;
            }
            case kTagBurnedKeys: {
                if (!in.Size(&count)) return fail("wallet payload invalid varint (burned keys count)");
                // Dividing the bytes left avoids the overflow that count * 4 could have, and makes
                // the unchecked reads below certain to succeed. With 10 bytes left at most 2
                // indices fit, so a count of 3 fails.
                if (count > in.Left() / 4) return fail("wallet payload truncated (burned keys)");
                for (uint64_t n = 0; n < count; ++n) {
                    uint32_t index = 0;
                    in.U32(&index);
                    burned_key_indices.push_back(index);
                }
                // IsKeyIndexBurned and BurnKeyIndex search this list by bisection and need it
                // sorted; the duplicate check also needs equal values side by side. A duplicate
                // would matter later, because unburning a key erases a single entry and the key
                // would still count as burned.
                std::sort(burned_key_indices.begin(), burned_key_indices.end());
                if (std::adjacent_find(burned_key_indices.begin(), burned_key_indices.end()) !=
                    burned_key_indices.end())
                    return fail("wallet payload contains duplicate burned key indices");
                break;
            }
            case kTagReservations: {
                if (!in.Size(&count)) return fail("wallet payload invalid varint (payment code reservations count)");
                // The same bound as for burned keys: it is what allows the reads in the loop to go
                // unchecked, including the challenge pointer that is copied from.
                if (count > in.Left() / kReservationRecordBytes)
                    return fail("wallet payload truncated (payment code reservations)");
                for (uint64_t n = 0; n < count; ++n) {
                    PaymentCodeReservation r;
                    in.U32(&r.key_index);
                    in.U64(&r.issued_time);
                    in.U32(&r.issued_height);
                    in.U32(&r.expiry_height);
                    const uint8_t* challenge = nullptr;
                    in.Bytes(r.challenge.size(), &challenge);
                    std::copy(challenge, challenge + r.challenge.size(), r.challenge.begin());
                    in.Byte(&r.status);
                    if (r.status > kMaxReservationStatus) return fail("wallet payload contains invalid reservation status");
                    reservations.push_back(r);
                }
                break;
            }
            default:
                // An unknown tag ends the records; what follows is ignored.
                more = false;
                break;
        }
    }

    if (version == 6) {
        // Version 6 kept no reliable burned-key list: a key is burned once an own output of it
        // was spent.
        std::vector<uint32_t> spent_keys;
        // Watched outputs are left out because ScanOutput gives them key index 0 as a filler, and
        // counting them would burn the wallet's own key 0. Spent own outputs with keys 5, 2 and 5
        // end up as the list 2, 5, sorted and unique as the searches require.
        for (const WalletUtxo& utxo : utxos)
            if (utxo.spent && !utxo.watch_only) spent_keys.push_back(utxo.key_index);
        std::sort(spent_keys.begin(), spent_keys.end());
        spent_keys.erase(std::unique(spent_keys.begin(), spent_keys.end()), spent_keys.end());
        // The derived list replaces the one read from the burned-keys record rather than joining
        // it; when no own output is spent, the list that was read stays.
        if (!spent_keys.empty()) burned_key_indices = std::move(spent_keys);
    }
    // SerializePayload knows a single layout, so a state loaded from an older version is from here
    // on labelled with the current one.
    if (format_version < kWalletFormatVersion) format_version = kWalletFormatVersion;
    last_error.clear();
    return true;
}

}  // namespace brivane::wallet
