/*
 * Decides whether a non-coinbase transaction may enter a block, stopping at the first broken rule.
 * CheckTransaction holds the rule order: transaction-wide checks first, then for each input the
 * coin lookup, its locks, the key-reuse tests and finally the witness. The two public validators
 * call it with different arguments, so a witness check either runs at once or is handed to a
 * callback as an InputWitnessCheck. The coin and key sets stay unchanged throughout, so conflicts
 * between inputs of the same transaction need their own checks.
 */
#include "consensus/tx_validation.h"

#include <stdexcept>
#include <unordered_set>

#include "consensus/script.h"
#include "consensus/sighash.h"
#include "crypto/reveal_payload.h"
#include "crypto/sha3.h"
#include "primitives/amount.h"

namespace brivane::consensus {
namespace {

constexpr uint32_t kFinalSequence = 0xFFFFFFFF;
// Relative lock fields of an input's sequence: bit 31 switches the lock off, the low 16 bits
// are the number of blocks, and bits 16 to 22 would select a time-based lock, which is not
// supported. Bits 23 to 30 carry no meaning.
constexpr uint32_t kSequenceLockDisableFlag = 0x80000000;
// Sixteen bits allow a delay of at most 65,535 blocks.
constexpr uint32_t kSequenceLockHeightMask = 0x0000FFFF;
constexpr uint32_t kSequenceLockTimeMask = 0x007F0000;

bool Fail(std::string* reason, const char* text) {
    if (reason) *reason = text;
    return false;
}

bool CheckOutputs(const primitives::CTransaction& tx, std::string* reason) {
    primitives::Amount total = 0;
    for (const auto& out : tx.vout) {
        // Each value is tested alone before it joins the running total, so the two rules report
        // separate reasons.
        if (!primitives::MoneyRange(out.value)) return Fail(reason, "output value out of range");
        if (!primitives::AddMoney(&total, out.value)) return Fail(reason, "output total out of range");
    }
    return true;
}

// The coin set is not updated while inputs are examined, so a repeated outpoint would be found
// there each time and one coin would count twice. The insertion reports a repeat by returning
// false in its second member.
bool HasDuplicateInputs(const primitives::CTransaction& tx) {
    std::unordered_set<primitives::COutPoint, OutPointHasher> seen;
    seen.reserve(tx.vin.size());
    for (const auto& in : tx.vin) {
        if (!seen.insert(in.prevout).second) return true;
    }
    return false;
}

// A lock is met only when lock_time is strictly below the height or time it is compared with:
// lock_time 100 first passes at height 101. Zero means no lock, and the lock is also ignored when
// every input has the final sequence; a single non-final input is enough to enforce it.
bool CheckAbsoluteLockTime(const primitives::CTransaction& tx, uint32_t height,
                           uint64_t lock_time_reference, std::string* reason) {
    if (tx.lock_time == 0) return true;
    bool all_final = true;
    for (const auto& in : tx.vin) all_final = all_final && in.sequence == kFinalSequence;
    if (all_final) return true;
    // The value itself selects the unit: 499,999,999 is compared with the height, 500,000,000 with
    // the time reference.
    if (tx.lock_time >= kLockTimeThreshold) {
        if (tx.lock_time < lock_time_reference) return true;
        return Fail(reason, "non-final due to absolute time lock_time");
    }
    if (tx.lock_time < height) return true;
    return Fail(reason, "non-final due to absolute height lock_time");
}

// Heights are widened to 64 bits so that coin height + delay cannot wrap.
bool CheckRelativeLock(uint32_t sequence, const Coin& coin, uint32_t height, std::string* reason) {
    // The final sequence 0xFFFFFFFF has this bit set, so such an input carries no relative lock.
    if ((sequence & kSequenceLockDisableFlag) != 0) return true;
    const uint32_t blocks = sequence & kSequenceLockHeightMask;
    // A zero count returns before the time bits are examined, so 0x00400000 imposes no lock while
    // 0x00400001 is refused below.
    if (blocks == 0) return true;
    if ((sequence & kSequenceLockTimeMask) != 0)
        return Fail(reason, "unsupported relative time-based sequence lock");
    // A coin created at height 100 with a delay of 10 is refused at height 109 and accepted at
    // 110.
    if (uint64_t{height} < uint64_t{coin.height} + blocks)
        return Fail(reason, "relative height lock_time not yet satisfied");
    return true;
}

using DeferWitness = std::function<void(InputWitnessCheck&&)>;

// Both public entry points: `defer` null runs each witness check in place and empty
// `key_hashes` computes each key hash in place, so the rule order cannot differ between them.
bool CheckTransaction(const primitives::CTransaction& tx, const UTXOSet& coins, const RevealedPubkeySet& revealed,
                      uint32_t height, uint64_t lock_time_reference,
                      std::vector<primitives::Hash256>* revealed_out, std::string* reason,
                      const DeferWitness* defer, std::span<const std::optional<primitives::Hash256>> key_hashes) {
    // Clearing precedes every rule, so an early refusal cannot leave hashes from a previous call
    // in the list.
    if (revealed_out) revealed_out->clear();

    if (tx.IsCoinBase()) return Fail(reason, "coinbase validation not implemented");
    if (tx.vin.empty()) return Fail(reason, "transaction has no inputs");
    if (tx.vout.empty()) return Fail(reason, "transaction has no outputs");
    if (!CheckOutputs(tx, reason)) return false;
    if (HasDuplicateInputs(tx)) return Fail(reason, "transaction has duplicate inputs");
    if (!CheckAbsoluteLockTime(tx, height, lock_time_reference, reason)) return false;

    // Construction hashes all inputs and outputs, so it waits until the cheap transaction-wide
    // rules have passed.
    const TransactionSighasher sighasher(tx);
    // Keys seen in earlier inputs of this transaction. They are not in `revealed` yet, so reuse
    // between two inputs shows up only here.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> keys_in_tx;
    keys_in_tx.reserve(tx.vin.size());

    for (std::size_t i = 0; i < tx.vin.size(); ++i) {
        const primitives::CTxIn& in = tx.vin[i];
        if (!in.unlocking_descriptor.empty())
            return Fail(reason, "unlocking_descriptor must be empty for P2BH");
        const Coin* coin = coins.Find(in.prevout);
        if (coin == nullptr) return Fail(reason, "missing UTXO");
        if (!primitives::MoneyRange(coin->value)) return Fail(reason, "input value out of range");
        if (!CheckRelativeLock(in.sequence, *coin, height, reason)) return false;
        if (coin->is_coinbase && !CoinbaseSpendableAt(coin->height, height))
            return Fail(reason, "coinbase maturity not reached");

        // This guards the read of witness[0] below. It also keeps a precomputed hash from being
        // used for an input without witness items, where the entry may hold anything.
        if (in.witness.empty()) return Fail(reason, "empty witness stack");
        // The key hash covers the public key alone; the P2BH commitment checked below covers
        // the whole payload.
        const std::optional<primitives::Hash256> key_hash =
            key_hashes.empty() ? RevealedKeyHash(in.witness[0]) : key_hashes[i];
        // Both sources of the hash signal an unparsable payload by an empty optional, so
        // precomputing does not change the reason.
        if (!key_hash) return Fail(reason, "invalid descriptor reveal");
        if (!keys_in_tx.insert(*key_hash).second)
            return Fail(reason, "public key reused within transaction");
        if (revealed.Contains(*key_hash)) return Fail(reason, "public key already revealed");
        // The hash is appended before the witness check, so when a signature fails in place the
        // list already includes that input's key.
        if (revealed_out) revealed_out->push_back(*key_hash);

        // Computed here even for a deferred check, because the sighasher lives only until this
        // function returns.
        const primitives::Hash256 sighash = sighasher.Compute(i, *coin);
        if (defer != nullptr) {
            (*defer)(InputWitnessCheck{&in.witness, coin->script_pubkey, sighash});
        } else if (!VerifyP2BHWitness(coin->script_pubkey, in.witness, sighash.span(), reason)) {
            // VerifyP2BHWitness has already written the reason.
            return false;
        }
    }
    return true;
}

}  // namespace

// Only the key is hashed, so two payloads that differ elsewhere but carry the same key give the
// same hash and count as reuse.
std::optional<primitives::Hash256> RevealedKeyHash(std::span<const uint8_t> reveal) {
    crypto::RevealPayload payload;
    if (!crypto::ParseRevealPayload(reveal.data(), reveal.size(), &payload)) return std::nullopt;
    return crypto::Sha3_256(payload.public_key);
}

bool InputWitnessCheck::Run(std::string* reason) const {
    return VerifyP2BHWitness(spent_script, *witness, sighash.span(), reason);
}

bool ValidateTransaction(const primitives::CTransaction& tx, const UTXOSet& coins,
                         const RevealedPubkeySet& revealed, uint32_t height,
                         uint64_t lock_time_reference, std::vector<primitives::Hash256>* revealed_out,
                         std::string* reason) {
    return CheckTransaction(tx, coins, revealed, height, lock_time_reference, revealed_out, reason, nullptr, {});
}

bool ValidateTransactionDeferringWitnesses(const primitives::CTransaction& tx, const UTXOSet& coins,
                                           const RevealedPubkeySet& revealed, uint32_t height,
                                           uint64_t lock_time_reference,
                                           std::vector<primitives::Hash256>* revealed_out, std::string* reason,
                                           const std::function<void(InputWitnessCheck&&)>& defer,
                                           std::span<const std::optional<primitives::Hash256>> key_hashes) {
    // The loop indexes key_hashes by input without a bounds check, so the sizes must agree
    // beforehand. A mismatch is a caller error rather than a broken transaction rule, hence an
    // exception instead of a reason.
    if (!key_hashes.empty() && key_hashes.size() != tx.vin.size())
        throw std::invalid_argument("one key hash per input");
    return CheckTransaction(tx, coins, revealed, height, lock_time_reference, revealed_out, reason, &defer,
                            key_hashes);
}

}  // namespace brivane::consensus
