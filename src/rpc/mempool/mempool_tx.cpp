/*
 * Works out a transaction's fee, a sortable key for a fee rate and the hashes of its revealed
 * public keys, and decodes raw bytes into a transaction. The functions don't call one another and
 * keep no state between calls; what they need comes in as arguments. The three that can fail
 * return false, and the output pointers of the fee and key-hash functions may be null.
 */
#include "rpc/mempool/mempool_tx.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "crypto/reveal_payload.h"
#include "crypto/sha3.h"
#include "primitives/amount.h"
#include "primitives/transaction_serialize.h"

namespace brivane::rpc {

uint64_t FeeKeyFromRate(double feerate_dovs_per_vb) {
    // NaN would pass both range checks below and reach the cast, which is undefined for it.
    // Positive infinity also gives 0 here, not the maximum.
    if (!std::isfinite(feerate_dovs_per_vb)) return 0;
    const long double scaled = static_cast<long double>(feerate_dovs_per_vb) * 1'000'000.0L;
    if (scaled <= 0.0L) return 0;
    // Rounds half up: 1.5 becomes 1,500,000, while 0.0000004 scales to 0.4 and still gives 0.
    const long double rounded = scaled + 0.5L;
    constexpr long double kTwoTo64 = 18446744073709551616.0L;
    if (rounded >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
}

bool ComputeTransactionFee(const primitives::CTransaction& tx, const consensus::UTXOSet& view, uint64_t* fee) {
    primitives::Amount in = 0;
    for (const primitives::CTxIn& input : tx.vin) {
        const consensus::Coin* coin = view.Find(input.prevout);
        if (coin == nullptr || !primitives::AddMoney(&in, coin->value)) return false;
    }
    primitives::Amount out = 0;
    for (const primitives::CTxOut& output : tx.vout) {
        if (!primitives::AddMoney(&out, output.value)) return false;
    }
    // Equal sums pass with a fee of 0; on any failure `*fee` is left untouched.
    if (in < out) return false;
    if (fee != nullptr) *fee = in - out;
    return true;
}

bool CollectRevealedKeyHashes(const primitives::CTransaction& tx, std::vector<primitives::Hash256>* out,
                              std::string* error) {
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    if (out != nullptr) out->clear();
    if (tx.IsCoinBase()) return true;
    std::vector<primitives::Hash256> collected;
    auto publish = [&] {
        if (out != nullptr) *out = collected;
    };
    for (const primitives::CTxIn& input : tx.vin) {
        if (input.witness.empty()) {
            publish();
            return fail("empty witness stack");
        }
        crypto::RevealPayload payload;
        const std::vector<uint8_t>& reveal = input.witness.front();
        if (!crypto::ParseRevealPayload(reveal.data(), reveal.size(), &payload)) {
            publish();
            return fail("invalid descriptor reveal");
        }
        const primitives::Hash256 key_hash = crypto::Sha3_256(payload.public_key);
        // If the third input repeats the first one's key, `out` receives two hashes.
        if (std::find(collected.begin(), collected.end(), key_hash) != collected.end()) {
            publish();
            return fail("public key reused within transaction");
        }
        collected.push_back(key_hash);
    }
    publish();
    return true;
}

bool DecodeWholeTransaction(std::span<const uint8_t> bytes, primitives::CTransaction* tx) {
    std::size_t offset = 0;
    // `offset` is compared only after parsing succeeds: a 250-byte transaction in 251 bytes is
    // refused.
    return primitives::DeserializeTransaction(bytes, offset, tx, /*allow_witness=*/true,
                                              /*inline_witness_fallback=*/false, /*legacy_compact_size=*/false) &&
           offset == bytes.size();
}

}  // namespace brivane::rpc
