/*
 * Checks one transaction at a time against private copies of the coin and revealed-key sets and
 * builds its template entry. Check hands the transaction to Apply, which validates it and, on
 * success, moves the copies forward, so the next call sees its outputs as coins and its inputs as
 * spent. Calls therefore have to come in block order, parents before children. Positions collect
 * in earlier_, where TemplateDepends looks up each input.
 */
#include "rpc/mining/template_recheck.h"

#include <string>
#include <vector>

#include "consensus/tx_validation.h"
#include "primitives/amount.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mining/block_template.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {

using Json = nlohmann::json;

uint64_t TemplateTransactionWeight(const primitives::CTransaction& tx) {
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(tx);
    return 4 * sizes.base + sizes.witness;
}

Json TemplateDepends(const primitives::CTransaction& tx, const TemplatePositions& positions) {
    Json depends = Json::array();
    for (const primitives::CTxIn& input : tx.vin) {
        const auto found = positions.find(input.prevout.txid);
        if (found != positions.end()) depends.push_back(found->second);
    }
    return depends;
}

TemplateRecheck::TemplateRecheck(const node::ChainState& chain, uint32_t height)
    : coins_(chain.CopyUTXOSet()),
      revealed_(chain.CopyRevealedPubkeySet()),
      median_time_(MedianTimePast(chain)),
      height_(height) {}

Json TemplateRecheck::Check(const primitives::CTransaction& tx, std::size_t position) {
    const primitives::Hash256 txid = tx.GetTxid();
    Json entry = Json::object();
    entry["data"] = EncodeTransactionHex(tx);
    entry["hash"] = util::HexEncode(tx.GetWtxid().span());
    entry["txid"] = util::HexEncode(txid.span());

    std::string error;
    uint64_t fee = 0;
    if (Apply(tx, txid, &fee, &error)) {
        entry["depends"] = TemplateDepends(tx, earlier_);
        entry["fee"] = fee;
        entry["valid"] = true;
        entry["weight"] = TemplateTransactionWeight(tx);
        // When AddMoney refuses the sum, the total is pinned at kMaxMoney and the entry stays
        // valid.
        if (!primitives::AddMoney(&total_fees_, fee)) total_fees_ = primitives::kMaxMoney;
    } else {
        entry["depends"] = Json::array();
        entry["error"] = error;
        entry["fee"] = 0;
        entry["valid"] = false;
    }
    // Recorded after the entry is built, so a transaction never lists itself in "depends".
    earlier_.emplace(txid, position);
    return entry;
}

bool TemplateRecheck::Apply(const primitives::CTransaction& tx, const primitives::Hash256& txid, uint64_t* fee,
                            std::string* error) {
    std::vector<primitives::Hash256> keys;
    if (!consensus::ValidateTransaction(tx, coins_, revealed_, height_, median_time_, &keys, error)) return false;
    std::vector<primitives::Hash256> inserted;
    const auto take_back = [&] {
        for (const primitives::Hash256& key : inserted) revealed_.Erase(key);
    };
    // Insert refuses a key already present, be it from an earlier entry or this same transaction.
    // With keys A, B, A the third insert fails and take_back erases A and B; keys held before the
    // call are not in inserted and stay.
    for (const primitives::Hash256& key : keys) {
        if (!revealed_.Insert(key)) {
            take_back();
            *error = "public key already revealed";
            return false;
        }
        inserted.push_back(key);
    }
    // Runs before the erasures below, as it looks up the spent coins in coins_. Nothing there has
    // changed yet, so undoing the keys is enough on failure.
    if (!ComputeTransactionFee(tx, coins_, fee)) {
        take_back();
        *error = "fee computation failed";
        return false;
    }
    for (const primitives::CTxIn& input : tx.vin) coins_.Erase(input.prevout);
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        coins_.InsertOrAssign(primitives::COutPoint{txid, i},
                              consensus::Coin{tx.vout[i].value, tx.vout[i].script_pubkey, height_, false});
    }
    return true;
}

}  // namespace brivane::rpc
