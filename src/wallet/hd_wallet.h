#ifndef BRIVANE_WALLET_HD_WALLET_H
#define BRIVANE_WALLET_HD_WALLET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/destination.h"
#include "crypto/signature_algorithm.h"
#include "primitives/amount.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "wallet/coin_selection.h"
#include "wallet/kdf_scratch.h"
#include "wallet/scan_record.h"
#include "wallet/transaction_builder.h"
#include "wallet/wallet_output_list.h"
#include "wallet/wallet_records.h"

// The node's one deterministic wallet: a 32-byte master seed from which every ML-DSA-65 key is
// derived again when needed, the lists that grow around it, and the path and passphrase of its
// encrypted file.
//
// Not thread-safe and without a lock of its own: once the RPC server holds the wallet, every
// use (reads included) is serialised by the RPC server's wallet mutex; before that (start-up)
// and after the other threads have stopped (the shutdown save) no other thread can reach it.
//
// Invariants:
//  - `locked` implies `passphrase` is empty.
//  - `in_memory` implies `path` and `passphrase` are empty.
//  - address_index / commitment_index map each entry of `addresses` (text, commitment) to its
//    position; watch_only_index / watch_only_commitment_index do the same for `watch_only`.
//  - `addresses` is in derivation order and `next_key_index` is above every key index in it.
//  - the seed and every passphrase copy are wiped before their memory is released.
namespace brivane::wallet {

inline constexpr std::size_t kSeedBytes = 32;
using Seed = std::array<uint8_t, kSeedBytes>;

// The format version every wallet is written as.
inline constexpr uint16_t kWalletFormatVersion = 7;
// Addresses kept ready after the last used one.
inline constexpr uint32_t kAddressPoolGap = 20;
// The history keeps only this many newest entries.
inline constexpr std::size_t kMaxHistoryEntries = 1000;

class HDWallet {
public:
    // Path and passphrase are taken over; the seed is copied and the argument is the caller's to
    // wipe. Starts open (not locked), format version 7, no address, no output, no heights.
    HDWallet(std::string path_in, std::string passphrase_in, int default_policy_in, Seed seed_in);
    ~HDWallet();
    HDWallet(const HDWallet&) = delete;
    HDWallet& operator=(const HDWallet&) = delete;
    HDWallet(HDWallet&&) = delete;
    HDWallet& operator=(HDWallet&&) = delete;

    // --- Lifecycle (factories and file upkeep) ---
    // A new wallet with a fresh random seed and 20 addresses, saved to `path`; null when the
    // save fails. The passphrase may be empty.
    static std::unique_ptr<HDWallet> Create(std::string path, std::string passphrase, int policy);
    // As Create with the seed read from hex text (see the .cpp for the exact reading). Throws
    // std::invalid_argument / std::out_of_range ("stoi") for a group that is not a number.
    static std::unique_ptr<HDWallet> CreateFromSeedHex(std::string path, std::string passphrase,
                                                       const std::string& seed_hex, int policy);
    // A wallet without file; never saved.
    static std::unique_ptr<HDWallet> CreateInMemory(const Seed& seed_in, int policy);
    // Reads, decrypts and parses the file; null on any failure with the reason in *error
    // (cleared first; may be null). An empty passphrase is accepted.
    static std::unique_ptr<HDWallet> Load(std::string path, std::string passphrase, std::string* error);
    static std::unique_ptr<HDWallet> Load(std::string path, std::string passphrase);
    // Replaces this object's state by that of the file; on failure nothing but last_error changes.
    bool LoadFromFile(const std::string& path_in, const std::string& passphrase_in);
    // Turns this object into a new empty wallet at `path_in` and saves it.
    bool Recreate(const std::string& path_in, const std::string& passphrase_in, int policy);
    // Turns this object into the wallet of a 24-word phrase (and phrase passphrase) at
    // `path_in`: 20 addresses, saved. The two heights are kept. Before the state is replaced
    // (empty path or passphrase, invalid phrase) only last_error changes; a failed save keeps
    // the restored state in memory. Every copy of the phrase and of its seeds is wiped.
    bool RestoreFromMnemonic(const std::string& path_in, const std::string& passphrase_in,
                             const std::string& mnemonic, const std::string& mnemonic_passphrase,
                             crypto::SignatureAlgorithm policy);
    // Opens a locked (or open) wallet when the passphrase opens its file.
    bool Unlock(const std::string& passphrase_in);
    // Re-encrypts the file under a new passphrase. A failed save puts the old passphrase back,
    // so nothing is ever written under a passphrase whose change was reported as failed.
    bool ChangePassphrase(const std::string& new_passphrase);
    // Writes the whole state to `path`; refused while locked ("wallet is locked"). After a
    // successful write the scan record beside the file is brought up to date (StoreScanRecord).
    bool Save();
    // Writes the scan record ("<path>.scan") for the file as last saved or loaded: scan_tip
    // with that file's digest, provided last_scan_height agrees with scan_tip. While a scan
    // result waits for a save the record on disk is left as it is (it still describes the
    // file); without a consistent tip it is removed, so that the next load falls back to the
    // stored heights. Nothing for a wallet without file. False only when writing failed; the
    // first failure queues a warning (scan_record_warnings), a later one only while none was.
    bool StoreScanRecord();
    // Decides, once the chain is known, whether the record read at load (unchecked_scan_tip)
    // is trusted: only when `height_of` places its block at its height (on the active chain
    // or another branch), or knows no such block while the chain (of `chain_block_count`
    // blocks) has not reached that height yet, and it is not behind the file's last-scan
    // height; scan_tip and last_scan_height then follow it. Otherwise one warning naming the
    // record and why is queued, and the file's heights stay (for an unknown block: 0, a full
    // rescan). Consumes it.
    void AdoptScanRecord(const KnownBlockHeight& height_of, uint64_t chain_block_count);
    // The queued warning lines about the scan record, each once, oldest first.
    std::vector<std::string> TakeScanRecordWarnings();
    // Copies the file at `path` to `destination` (owner-only, replacing a file there).
    bool Backup(const std::string& destination) const;

    // --- Object ---
    // Sets `locked` and wipes the passphrase. The seed stays: keys are still derived.
    void Lock();
    std::string GetSeedHex() const;
    std::size_t ReservationCount() const;
    bool HasReservationForKeyIndex(uint32_t key_index) const;

    // --- Keys and addresses ---
    // One full ML-DSA-65 key generation; counted in key_derivations.
    DerivedKey DeriveKey(uint32_t key_index) const;
    // The keys of `key_indexes`, in their order, generated in one batch: on several threads when
    // there are many (RunKeyBatch), which read only the seed. Each counts in key_derivations. A
    // generation that throws leaves its exception in its slot and stops no other.
    std::vector<BatchKey> GenerateKeys(std::span<const uint32_t> key_indexes) const;
    // The entry of `key_index` under `policy` for a key derived from it.
    static AddressEntry MakeAddressEntry(uint32_t key_index, crypto::SignatureAlgorithm policy,
                                         const PublicKeyRecord& key);
    // SHA3-256 of the public key at `key_index`, as a spend reveals it: taken from the address
    // entry of that index, which keeps it from the derivation that made it (no key generation);
    // derived for an index without entry (a forgotten address), and kept in an entry without it.
    primitives::Hash256 PublicKeyHash(uint32_t key_index);
    // Gives every entry of the listed indexes its key's hash, generating the keys of those that
    // lack it in one batch (GenerateKeys). Indexes without entry are skipped. A key generation
    // failure passes to the caller once the batch has ended; the hashes made are kept.
    void PreparePublicKeyHashes(std::span<const uint32_t> key_indexes);
    std::string GetAddressForIndex(uint32_t key_index) const;
    // Keeps kAddressPoolGap unused addresses at the end of `addresses`. Saves nothing.
    void TopUpAddressPool();
    void TopUpAddressPool(uint32_t gap);
    void IndexAddressEntry(std::size_t position);
    // The entry of the own address at `key_index` (derives the key; changes nothing).
    AddressEntry BuildAddressEntry(uint32_t key_index) const;
    // Pointer into `addresses`, valid until that vector changes.
    const AddressEntry* FindAddressEntry(const std::string& address) const;
    const AddressEntry* GetAddressEntry(const std::string& address) const;
    std::optional<crypto::Destination> FindDestinationByAddress(const std::string& address) const;
    std::optional<crypto::Destination> FindDestinationByCommitment(const uint8_t* data, std::size_t len) const;
    std::optional<uint32_t> FindKeyIndexByAddress(const std::string& address) const;
    std::optional<std::vector<uint8_t>> GetScriptForAddress(const std::string& address) const;
    bool GetKeyMaterial(uint32_t key_index, KeyMaterial* out) const;
    std::vector<std::string> ListAddresses() const;
    std::vector<std::string> ListDescriptors() const;
    std::vector<std::string> ListWatchOnly() const;

    // --- Outputs, balances and history ---
    // Offers one output of a transaction: added when its script is a P2BH script paying an own
    // commitment (taken first) or a watched one. True when a new output was appended.
    bool ScanOutput(const primitives::Hash256& txid, uint32_t index, const primitives::CTxOut& output, bool coinbase);
    // Appends `record` (its own coinbase flag replaced by `coinbase`) unless its outpoint is
    // known, where a set `coinbase` only marks the known entry; either way one history line is
    // written. False, and no history line, for a value above the money limit.
    bool AddUtxo(const WalletUtxo& record, bool coinbase);
    // The spendable amount: per key that is not burned, the largest unspent own output.
    primitives::Amount GetBalance() const;
    // The sum of the unspent watched outputs.
    primitives::Amount GetWatchOnlyBalance() const;
    void BurnKeyIndex(uint32_t key_index);
    bool IsKeyIndexBurned(uint32_t key_index) const;
    // Appends one line, keeping only the newest kMaxHistoryEntries.
    void AppendHistory(const HistoryEntry& entry);
    std::vector<HistoryEntry> ListTransactions() const;

    // --- Address allocation and list changes ---
    // Derives the address at next_key_index and saves; on a failed save (or a wallet that has
    // neither file nor the in-memory mark) everything is taken back and the result is empty,
    // with the reason in last_error.
    std::string AllocateAddress();
    std::string GetNewAddress();
    // Removes an own address from the list and its indexes (its key index is never handed out
    // again) and saves; the save's result is not reported. False when the text is unknown.
    bool ForgetAddress(const std::string& address);
    // Watches a valid address of the selected network and saves (result not reported). False
    // for an empty or invalid text or one already watched.
    bool ImportWatchOnly(const std::string& address);
    bool RemoveWatchOnly(const std::string& address);

    // --- Coin selection and transaction building ---
    // A signed transaction paying `recipients` at `fee_rate` dovs per virtual byte from the
    // spendable outputs. Changes no output, key or history; its one lasting effect is the change
    // address, allocated (and saved) before the pool has seen the transaction. Nothing on
    // failure, with the reason in *error (may be null). Coinbase outputs that
    // `coinbase_spendable` refuses are not spent (CollectCoinCandidates); a caller without a
    // chain to ask passes none and every coinbase counts.
    std::optional<CreatedTransaction> CreateTransaction(const std::vector<Recipient>& recipients, uint64_t fee_rate,
                                                        std::string* error,
                                                        const CoinbaseSpendable& coinbase_spendable = {});
    // Records a transaction the pool accepted: its inputs spent and their keys burned, its
    // change held, one "Send" history line. Saves nothing, but marks the wallet unsaved. False
    // with "no inputs selected" or "missing utxo for spend" (inputs handled before a missing one
    // stay spent).
    bool CommitTransaction(const CreatedTransaction& created, std::string* error);

    // --- Payment codes ---
    // The wallet's payment-code text for the selected network; depends only on the seed and
    // the network, so it works on a locked wallet.
    std::string GetPaymentCode() const;
    // Appends a new receive address (after the pool) and a copy of `request` bound to its key
    // index (issued_time 0 becomes the current time), then saves. On failure ("wallet is
    // locked", the save's reason or "wallet write failed" in *error) the wallet is as before.
    // *address and *error (either may be null) are emptied first.
    bool ReservePaymentCodeAddress(const PaymentCodeReservation& request, std::string* address, std::string* error);

    // --- Wallet file (called by Save and Load) ---
    std::vector<uint8_t> SerializePayload() const;
    bool WriteEncryptedFile(const std::vector<uint8_t>& payload);
    bool ReadEncryptedFile(std::vector<uint8_t>* payload, uint16_t* version);
    bool ParsePayload(const std::vector<uint8_t>& payload, uint16_t version);
    // The entry of a stored address, given the key its index derives (`derived`): nothing when
    // the stored text is neither empty nor the derived key's address (an empty text takes it).
    static std::optional<AddressEntry> RederiveAddressEntry(uint32_t key_index, crypto::SignatureAlgorithm policy,
                                                            const std::string& stored,
                                                            const PublicKeyRecord& derived);

    // Members, in the order the rest of the node relies on.
    std::string path;
    std::string passphrase;  // in clear; empty for the empty passphrase and while locked
    uint16_t format_version = kWalletFormatVersion;
    std::string last_error;
    Seed seed{};
    uint32_t next_key_index = 0;
    int32_t default_policy = 0;  // a crypto::SignatureAlgorithm value (always ML-DSA-65)
    bool in_memory = false;
    std::vector<AddressEntry> addresses;
    WalletOutputList utxos;  // indexed by outpoint
    std::vector<uint32_t> burned_key_indices;  // ascending, no duplicates
    std::unordered_map<std::string, std::size_t> address_index;
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> commitment_index;
    std::vector<WatchOnlyEntry> watch_only;
    std::unordered_map<std::string, std::size_t> watch_only_index;
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> watch_only_commitment_index;
    std::vector<HistoryEntry> history;  // oldest first, at most 1000, never in the file
    std::vector<PaymentCodeReservation> reservations;
    bool locked = false;
    std::optional<uint32_t> birth_height;
    std::optional<uint32_t> last_scan_height;

    // Chain scan progress, kept beside the file (scan_record.h), never in it.
    // The last block the chain scan covered with every block below it on its branch; unset when
    // not known (no usable record, or a scan that left a gap). When set, last_scan_height is
    // its height + 1.
    std::optional<ScanTip> scan_tip;
    // The wallet changed since the last successful save (outputs added or removed, spent flags
    // set or cleared, keys burned or released: by the chain scan, by following the pool or by a
    // payment): while set the record may not move past what the file holds, since a restart
    // would adopt it and never learn those changes again.
    bool scan_unsaved = false;
    // SHA3-256 of the wallet file as this object last wrote or read it.
    std::optional<primitives::Hash256> file_digest;
    // A save refused because the wallet is locked has been reported: every block that pays a
    // locked wallet fails its save the same way, so one report stands until Unlock clears this.
    bool locked_save_reported = false;
    // The scan record read at load when it names this very file; not trusted before
    // AdoptScanRecord has asked the chain about its block.
    std::optional<ScanTip> unchecked_scan_tip;
    // Complete "[wallet] warn: " lines about the scan record file, waiting for the caller that
    // reports them (TakeScanRecordWarnings).
    std::vector<std::string> scan_record_warnings;
    // How many keys this object has generated (DeriveKey, GenerateKeys): a load generates one
    // per stored address and nothing after it asks for one again, which this makes visible.
    // Written only on the thread that owns the object.
    mutable std::size_t key_derivations = 0;
    // A problem with the record file has been reported and no write has succeeded since: a
    // record that stays unreadable or unwritable is reported once, not at every save.
    bool scan_record_problem_reported = false;
    // The Argon2id working memory of this wallet's saves and loads, kept between them; made at
    // the first. Belongs to this object: never taken over from another wallet.
    std::unique_ptr<KdfScratch> kdf_scratch;
    // The wallet's payments (transactions that spend a wallet output and whose change it holds)
    // that it saw made or in the pool and that no block it scanned since holds: those that may
    // leave the pool unmined. Lets the wallet find the ones that did when it could not follow the
    // pool's removals one by one (wallet_reconcile.h, DropVanishedPayments). Memory only, never
    // in the file: a load takes every payment whose change the file holds as possibly unmined
    // (RecallUnminedPayments) and learns the pool's payments again.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> unmined_payments;
    // The wallet has scanned further than the chain reaches (a wallet brought to a node whose
    // chain is behind it): until the chain gets to its scan tip it drops no output, releases no
    // spend or key and rewrites nothing of its own accord, and the catch-up that reconciles it
    // with the chain and the pool is owed to the first block that gets there. Memory only.
    bool awaiting_chain = false;

private:
    // Replaces the passphrase, wiping the old one.
    void SetPassphrase(const std::string& value);
    // Copies every member of `other` into this object (the state of a freshly loaded file).
    void TakeStateFrom(const HDWallet& other);
    // After a load: keeps the record beside the file as unchecked_scan_tip when it names this
    // very file (its digest); a missing record or one of another file changes nothing, one that
    // cannot be read queues a warning.
    void ReadScanRecordOfFile();
    // The common start of Recreate and RestoreFromMnemonic: wipes the passphrase and the seed
    // (left all zero for the caller to set), takes the new path, passphrase and policy, and
    // empties every list and index and forgets the scan progress. The two heights are kept.
    void ResetToEmpty(const std::string& path_in, const std::string& passphrase_in, int policy);
    // The first step of LoadFromFile and RestoreFromMnemonic: clears last_error, then refuses an
    // empty path ("wallet path is empty") or passphrase ("passphrase cannot be empty").
    bool CheckPathAndPassphrase(const std::string& path_in, const std::string& passphrase_in);
    // DeriveKey without counting: safe on several threads at once (it reads only the seed; the
    // key generator's random source belongs to the calling thread).
    DerivedKey GenerateKey(uint32_t key_index) const;
    // Appends and indexes the address at `next_key_index` (after the pool, never from it) and
    // moves `next_key_index` past it; returns the key index it took. The key is derived before
    // anything changes, so a derivation failure leaves the wallet as it was.
    uint32_t AppendNextAddress();
    // Takes back the address AppendNextAddress appended last, which was never written.
    void DropLastAddress(uint32_t taken_key_index);
};

// Overwrites every byte with zero, then releases the storage.
void SecureClear(std::vector<uint8_t>& bytes);
void SecureClear(std::string& text);
// The system clock in whole seconds since 1970-01-01 UTC.
int64_t UnixTimeSeconds();

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_HD_WALLET_H
