#ifndef BRIVANE_RPC_MINING_TEMPLATE_RECHECK_H
#define BRIVANE_RPC_MINING_TEMPLATE_RECHECK_H

// The transaction entries of "getblocktemplate": each transaction after the coinbase checked
// again, in block order, against fresh copies of the chain's coin and revealed-key sets. The
// fill that chose them checked the same rules, so an entry comes out invalid only when the
// chain moved between the fill and this check (a block connected meanwhile spent an input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "consensus/coins.h"
#include "node/chain_state.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::rpc {

// txid -> position of the entry among the template's transactions after the coinbase.
using TemplatePositions = std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher>;

// 4 x size without witness + witness bytes.
uint64_t TemplateTransactionWeight(const primitives::CTransaction& tx);

// For each input in order, the position of the listed transaction it spends; inputs spending
// chain outputs add nothing, and two inputs spending the same transaction add it twice.
nlohmann::json TemplateDepends(const primitives::CTransaction& tx, const TemplatePositions& positions);

class TemplateRecheck {
public:
    // Copies the chain's sets and its median time past now.
    TemplateRecheck(const node::ChainState& chain, uint32_t height);

    // The entry of the transaction at `position`, checked as if every earlier valid entry had
    // been applied; an invalid one leaves the copies and the fee total as they were.
    nlohmann::json Check(const primitives::CTransaction& tx, std::size_t position);

    // The fees of the valid entries, saturating at the money supply.
    [[nodiscard]] uint64_t TotalFees() const { return total_fees_; }

private:
    bool Apply(const primitives::CTransaction& tx, const primitives::Hash256& txid, uint64_t* fee,
               std::string* error);

    consensus::UTXOSet coins_;
    consensus::RevealedPubkeySet revealed_;
    uint64_t median_time_;
    uint32_t height_;
    TemplatePositions earlier_;  // every entry checked so far
    uint64_t total_fees_ = 0;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MINING_TEMPLATE_RECHECK_H
