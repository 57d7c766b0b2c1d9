#ifndef BRIVANE_PRIMITIVES_TRANSACTION_H
#define BRIVANE_PRIMITIVES_TRANSACTION_H

#include <cstdint>
#include <vector>

#include "primitives/amount.h"
#include "primitives/hash256.h"

namespace brivane::primitives {

// Reference to one output of an earlier transaction.
struct COutPoint {
    // The index a coinbase input's outpoint carries together with an all-zero txid.
    static constexpr uint32_t kNullIndex = 0xFFFFFFFF;

    Hash256 txid{};
    uint32_t index = 0;

    // The null outpoint marks a coinbase input. A default outpoint (index 0) is not null.
    [[nodiscard]] bool IsNull() const { return index == kNullIndex && txid.IsNull(); }
    void SetNull() {
        txid.SetNull();
        index = kNullIndex;
    }

    friend bool operator==(const COutPoint&, const COutPoint&) = default;
};

struct CTxIn {
    COutPoint prevout{};
    std::vector<uint8_t> unlocking_descriptor;
    // Witness stack, items in order. Decides the serialized layout of the transaction.
    std::vector<std::vector<uint8_t>> witness;
    uint32_t sequence = 0xFFFFFFFF;

    friend bool operator==(const CTxIn&, const CTxIn&) = default;
};

struct CTxOut {
    Amount value = 0;
    std::vector<uint8_t> script_pubkey;

    friend bool operator==(const CTxOut&, const CTxOut&) = default;
};

struct CTransaction {
    uint32_t version = 1;
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t lock_time = 0;

    // True when at least one input carries a non-empty witness stack; only then is the
    // witness layout written.
    [[nodiscard]] bool HasWitness() const;
    // Coinbase shape: exactly one input, and its outpoint is null.
    [[nodiscard]] bool IsCoinBase() const;

    // SHA3-256 of the serialization without witness data. Recomputed on every call: the
    // members are public, so a cached id could go stale.
    [[nodiscard]] Hash256 GetTxid() const;
    // SHA3-256 of the serialization with witness data; equals the txid without witness.
    [[nodiscard]] Hash256 GetWtxid() const;

    friend bool operator==(const CTransaction&, const CTransaction&) = default;
};

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_TRANSACTION_H
