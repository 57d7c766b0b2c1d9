#include "consensus/block_validation.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "consensus/pow.h"
#include "consensus/subsidy.h"
#include "consensus/tx_validation.h"
#include "consensus/weight.h"
#include "consensus/witness_check_batch.h"
#include "primitives/amount.h"
#include "primitives/block_serialize.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"

namespace brivane::consensus {
namespace {

bool Fail(std::string* reason, std::string_view text) {
    if (reason) *reason = text;
    return false;
}

// Records every change made to the sets while a block is applied, so that a failed block can
// be taken back out exactly. Entries are undone in reverse order, which matters when one block
// creates an output and a later transaction of the same block spends it.
class SetJournal {
public:
    SetJournal(UTXOSet& coins, RevealedPubkeySet& revealed) : coins_(coins), revealed_(revealed) {}

    void SpendCoin(const primitives::COutPoint& outpoint) {
        Coin* coin = coins_.Find(outpoint);
        if (coin == nullptr) return;
        // Record first, then move the coin in: if recording throws, the set is still intact.
        entries_.emplace_back(SpentCoin{outpoint, Coin{}});
        std::get<SpentCoin>(entries_.back()).coin = std::move(*coin);
        coins_.Erase(outpoint);
    }

    void AddCoin(const primitives::COutPoint& outpoint, Coin&& coin) {
        entries_.emplace_back(AddedCoin{outpoint});
        coins_.InsertOrAssign(outpoint, std::move(coin));
    }

    // False (and nothing recorded) when the key was already revealed.
    bool RevealKey(const primitives::Hash256& key_hash) {
        entries_.emplace_back(RevealedKey{key_hash});
        if (revealed_.Insert(key_hash)) return true;
        entries_.pop_back();
        return false;
    }

    void Rollback() {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (auto* spent = std::get_if<SpentCoin>(&*it)) {
                coins_.InsertOrAssign(spent->outpoint, std::move(spent->coin));
            } else if (auto* added = std::get_if<AddedCoin>(&*it)) {
                coins_.Erase(added->outpoint);
            } else {
                revealed_.Erase(std::get<RevealedKey>(*it).key_hash);
            }
        }
        entries_.clear();
    }

private:
    struct SpentCoin {
        primitives::COutPoint outpoint;
        Coin coin;
    };
    struct AddedCoin {
        primitives::COutPoint outpoint;
    };
    struct RevealedKey {
        primitives::Hash256 key_hash;
    };

    UTXOSet& coins_;
    RevealedPubkeySet& revealed_;
    std::vector<std::variant<SpentCoin, AddedCoin, RevealedKey>> entries_;
};

// The id (`witness` false) or witness id of every transaction of the block, in block order,
// hashed on `pool` when there is one. Pure functions of the block: where they are computed
// changes nothing but the time they take.
std::vector<primitives::Hash256> TransactionIds(const primitives::CBlock& block, bool witness,
                                                util::WorkerPool* pool) {
    std::vector<primitives::Hash256> ids(block.vtx.size());
    util::ParallelFor(pool, block.vtx.size(), [&](std::size_t i) {
        ids[i] = witness ? block.vtx[i].GetWtxid() : block.vtx[i].GetTxid();
    });
    return ids;
}

// Rules 6 to 8: shape of the coinbase and its unlocking descriptor, which starts with the
// block height and (from the commitment height on) carries 8 free extra-nonce bytes, the tag
// and the witness merkle root.
bool CheckCoinbaseDescriptor(const primitives::CBlock& block, uint32_t height,
                             uint32_t witness_commitment_height, util::WorkerPool* pool, std::string* reason) {
    const primitives::CTransaction& coinbase = block.vtx[0];
    const std::vector<uint8_t>& descriptor = coinbase.vin[0].unlocking_descriptor;
    if (coinbase.lock_time != 0) return Fail(reason, "coinbase lock_time must be zero");
    if (coinbase.vin[0].sequence != 0xFFFFFFFF) return Fail(reason, "coinbase sequence must be final");
    if (descriptor.size() > kMaxCoinbaseDescriptorSize)
        return Fail(reason, "coinbase unlocking_descriptor too large");

    std::size_t n = 0;
    uint64_t encoded_height = 0;
    if (!primitives::ReadCompactSize(descriptor, n, &encoded_height) || encoded_height != height)
        return Fail(reason, "coinbase must start with varint-encoded block height");

    if (height < witness_commitment_height) return true;
    constexpr std::size_t kExtraNonceSize = 8;
    constexpr std::size_t kTagSize = sizeof(kWitnessCommitmentTag);
    if (descriptor.size() != n + kExtraNonceSize + kTagSize + primitives::Hash256::kSize)
        return Fail(reason, "coinbase missing witness commitment");
    const auto tag = descriptor.begin() + static_cast<std::ptrdiff_t>(n + kExtraNonceSize);
    if (!std::equal(std::begin(kWitnessCommitmentTag), std::end(kWitnessCommitmentTag), tag))
        return Fail(reason, "coinbase witness commitment tag mismatch");
    // The tree of primitives::ComputeWitnessMerkleRoot: the coinbase (rule 3 made sure the first
    // transaction is one) is the zero leaf.
    std::vector<primitives::Hash256> leaves = TransactionIds(block, /*witness=*/true, pool);
    leaves[0] = primitives::Hash256{};
    const primitives::Hash256 witness_root = primitives::ComputeMerkleRootFromLeaves(std::move(leaves));
    if (!std::equal(witness_root.begin(), witness_root.end(), tag + static_cast<std::ptrdiff_t>(kTagSize)))
        return Fail(reason, "coinbase witness commitment mismatch");
    return true;
}

bool CheckWeightAndSize(const primitives::CBlock& block, uint32_t max_block_serialized_size,
                        std::string* reason) {
    const BlockWeightStats stats = MeasureBlockWeight(block);
    const uint64_t limit = GetAdaptiveWeightLimit(stats);
    if (stats.weight > limit) {
        return Fail(reason, "block weight exceeds adaptive limit (" + std::to_string(stats.weight) +
                                " > " + std::to_string(limit) + ")");
    }
    const uint64_t serialized = stats.base_size + stats.witness_size;
    if (max_block_serialized_size != 0 && serialized > max_block_serialized_size) {
        return Fail(reason, "block exceeds max serialized size (" + std::to_string(serialized) +
                                " > " + std::to_string(max_block_serialized_size) + ")");
    }
    return true;
}

// Rule 11 for one non-coinbase transaction: check it, spend its inputs, add its outputs and
// add its fee to `total_fees`. Its witness checks go to `checks` instead of running here.
bool ApplyTransaction(const primitives::CTransaction& tx, uint32_t height, uint64_t lock_time_reference,
                      const primitives::Hash256& txid,
                      std::span<const std::optional<primitives::Hash256>> input_key_hashes, UTXOSet& coins,
                      RevealedPubkeySet& revealed,
                      SetJournal& journal, WitnessCheckBatch& checks,
                      std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>& seen_txids,
                      primitives::Amount* total_fees, std::string* reason) {
    if (tx.IsCoinBase()) return Fail(reason, "additional coinbase");

    // Input values are summed before the transaction check, so a missing coin is reported
    // here without the "tx invalid: " prefix.
    primitives::Amount input_total = 0;
    for (const auto& in : tx.vin) {
        const Coin* coin = coins.Find(in.prevout);
        if (coin == nullptr) return Fail(reason, "missing UTXO");
        if (!primitives::MoneyRange(coin->value) || !primitives::AddMoney(&input_total, coin->value))
            return Fail(reason, "input amount out of range");
    }

    std::vector<primitives::Hash256> key_hashes;
    std::string tx_reason;
    if (!ValidateTransactionDeferringWitnesses(tx, coins, revealed, height, lock_time_reference, &key_hashes,
                                               &tx_reason,
                                               [&checks](InputWitnessCheck&& check) { checks.Add(std::move(check)); },
                                               input_key_hashes))
        return Fail(reason, "tx invalid: " + tx_reason);
    for (const auto& key_hash : key_hashes) {
        if (!journal.RevealKey(key_hash)) return Fail(reason, "tx invalid: public key already revealed");
    }
    for (const auto& in : tx.vin) journal.SpendCoin(in.prevout);

    primitives::Amount output_total = 0;
    for (const auto& out : tx.vout) {
        if (!primitives::MoneyRange(out.value) || !primitives::AddMoney(&output_total, out.value))
            return Fail(reason, "output amount out of range");
    }
    if (input_total < output_total) return Fail(reason, "outputs exceed inputs");
    const primitives::Amount fee = input_total - output_total;
    if (!primitives::SumInMoneyRange(*total_fees, fee)) return Fail(reason, "fee total out of range");

    if (!seen_txids.insert(txid).second) return Fail(reason, "duplicate txid within block");
    for (uint32_t j = 0; j < tx.vout.size(); ++j) {
        const primitives::COutPoint outpoint{txid, j};
        if (coins.Find(outpoint) != nullptr)
            return Fail(reason, "txid collision would overwrite an existing UTXO");
        const primitives::CTxOut& out = tx.vout[j];
        journal.AddCoin(outpoint, Coin{out.value, out.script_pubkey, height, false});
    }
    *total_fees += fee;
    return true;
}

// Every rule except the witness checks, which are handed to `checks`. A false result without
// a reason means the pass stopped because a witness check had already failed.
bool ApplyBlock(const primitives::CBlock& block, uint32_t height, uint64_t lock_time_reference,
                uint32_t max_block_serialized_size, uint32_t witness_commitment_height, UTXOSet& coins,
                RevealedPubkeySet& revealed, SetJournal& journal, util::WorkerPool* pool, WitnessCheckBatch& checks,
                std::string* reason) {
    if (block.vtx.empty()) return Fail(reason, "empty block");
    const primitives::CTransaction& coinbase = block.vtx[0];
    if (!coinbase.IsCoinBase()) return Fail(reason, "missing coinbase");
    const std::vector<primitives::Hash256> txids = TransactionIds(block, /*witness=*/false, pool);
    if (primitives::ComputeMerkleRootFromLeaves(txids) != block.merkle_root)
        return Fail(reason, "merkle root mismatch");

    const auto target = CompactToTarget(block.bits);
    if (std::all_of(target.begin(), target.end(), [](uint8_t b) { return b == 0; }))
        return Fail(reason, "invalid difficulty target");
    if (!HashMeetsTarget(block.GetHash(), target)) return Fail(reason, "insufficient proof-of-work");

    if (!CheckCoinbaseDescriptor(block, height, witness_commitment_height, pool, reason)) return false;
    if (!CheckWeightAndSize(block, max_block_serialized_size, reason)) return false;

    // With a pool, the key hash of every input (the other costly hash of an input) is computed
    // ahead on it; without, each transaction check computes its own. Same function, same
    // values: only where they are computed differs.
    std::vector<std::optional<primitives::Hash256>> key_hashes;
    std::vector<std::size_t> first_input(block.vtx.size(), 0);  // index into key_hashes per tx
    if (pool != nullptr) {
        std::vector<const primitives::CTxIn*> inputs;
        for (std::size_t i = 1; i < block.vtx.size(); ++i) {
            first_input[i] = inputs.size();
            for (const auto& in : block.vtx[i].vin) inputs.push_back(&in);
        }
        key_hashes.resize(inputs.size());
        util::ParallelFor(pool, inputs.size(), [&](std::size_t k) {
            if (!inputs[k]->witness.empty()) key_hashes[k] = RevealedKeyHash(inputs[k]->witness[0]);
        });
    }

    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> seen_txids;
    seen_txids.reserve(block.vtx.size());
    primitives::Amount total_fees = 0;
    for (std::size_t i = 1; i < block.vtx.size(); ++i) {
        const std::span<const std::optional<primitives::Hash256>> tx_key_hashes =
            key_hashes.empty() ? std::span<const std::optional<primitives::Hash256>>{}
                               : std::span(key_hashes).subspan(first_input[i], block.vtx[i].vin.size());
        if (!ApplyTransaction(block.vtx[i], height, lock_time_reference, txids[i], tx_key_hashes, coins, revealed,
                              journal, checks, seen_txids, &total_fees, reason))
            return false;
        // The block fails whatever comes later; the failed check decides the reason.
        if (checks.AnyFailed()) return false;
    }

    primitives::Amount coinbase_total = 0;
    for (const auto& out : coinbase.vout) {
        if (!primitives::MoneyRange(out.value) || !primitives::AddMoney(&coinbase_total, out.value))
            return Fail(reason, "coinbase output out of range");
    }
    const primitives::Amount subsidy = BlockSubsidy(height);
    if (!primitives::MoneyRange(total_fees) || !primitives::MoneyRange(subsidy) ||
        !primitives::SumInMoneyRange(subsidy, total_fees))
        return Fail(reason, "subsidy+fees out of range");
    if (coinbase_total > subsidy + total_fees) return Fail(reason, "coinbase exceeds subsidy + fees");

    const primitives::Hash256& coinbase_txid = txids[0];
    if (seen_txids.contains(coinbase_txid)) return Fail(reason, "duplicate txid within block (coinbase)");
    for (uint32_t j = 0; j < coinbase.vout.size(); ++j) {
        const primitives::COutPoint outpoint{coinbase_txid, j};
        if (coins.Find(outpoint) != nullptr)
            return Fail(reason, "coinbase txid collision would overwrite an existing UTXO");
        const primitives::CTxOut& out = coinbase.vout[j];
        journal.AddCoin(outpoint, Coin{out.value, out.script_pubkey, height, true});
    }
    return true;
}

// The witness merkle root the coinbase commits to, when its unlocking descriptor has the shape
// of one (height, extra nonce, tag, root); empty otherwise.
std::optional<primitives::Hash256> CommittedWitnessRoot(const primitives::CTransaction& coinbase) {
    if (coinbase.vin.empty()) return std::nullopt;
    const std::vector<uint8_t>& descriptor = coinbase.vin[0].unlocking_descriptor;
    std::size_t n = 0;
    uint64_t encoded_height = 0;
    if (!primitives::ReadCompactSize(descriptor, n, &encoded_height)) return std::nullopt;
    constexpr std::size_t kExtraNonceSize = 8;
    constexpr std::size_t kTagSize = sizeof(kWitnessCommitmentTag);
    if (descriptor.size() != n + kExtraNonceSize + kTagSize + primitives::Hash256::kSize) return std::nullopt;
    const auto tag = descriptor.begin() + static_cast<std::ptrdiff_t>(n + kExtraNonceSize);
    if (!std::equal(std::begin(kWitnessCommitmentTag), std::end(kWitnessCommitmentTag), tag)) return std::nullopt;
    primitives::Hash256 root;
    std::copy(tag + static_cast<std::ptrdiff_t>(kTagSize), descriptor.end(), root.begin());
    return root;
}

// The pool a block's checks run on: none for a block with only a few inputs.
util::WorkerPool* PoolFor(const primitives::CBlock& block, util::WorkerPool* pool) {
    if (pool == nullptr || pool->ThreadCount() == 0) return nullptr;
    std::size_t inputs = 0;
    for (std::size_t i = 1; i < block.vtx.size(); ++i) inputs += block.vtx[i].vin.size();
    return inputs >= kMinInputsForParallelChecks ? pool : nullptr;
}

}  // namespace

bool ValidateAndApplyBlock(const primitives::CBlock& block, uint32_t height, uint64_t lock_time_reference,
                           uint32_t max_block_serialized_size, uint32_t witness_commitment_height,
                           UTXOSet* coins, RevealedPubkeySet* revealed, std::string* reason) {
    return ValidateAndApplyBlock(block, height, lock_time_reference, max_block_serialized_size,
                                 witness_commitment_height, coins, revealed, reason, &SignatureCheckPool());
}

bool ValidateAndApplyBlock(const primitives::CBlock& block, uint32_t height, uint64_t lock_time_reference,
                           uint32_t max_block_serialized_size, uint32_t witness_commitment_height,
                           UTXOSet* coins, RevealedPubkeySet* revealed, std::string* reason,
                           util::WorkerPool* pool) {
    if (coins == nullptr || revealed == nullptr) return Fail(reason, "invalid validation state");
    SetJournal journal(*coins, *revealed);
    // Declared after the journal: destroyed first, so no check is still running on the block
    // when anything else of this call goes away.
    util::WorkerPool* const block_pool = PoolFor(block, pool);
    WitnessCheckBatch checks(block_pool);

    // The calling thread's pass meets the rules in order and collects the checks in order, so
    // every check collected comes before the pass's own first failure, and a failed check is
    // exactly where a one-check-at-a-time run would have stopped. The same holds for an
    // exception: the pass's is rethrown only when no earlier check failed.
    std::string pass_reason;
    bool ok = false;
    std::exception_ptr pass_error;
    try {
        ok = ApplyBlock(block, height, lock_time_reference, max_block_serialized_size, witness_commitment_height,
                        *coins, *revealed, journal, block_pool, checks, &pass_reason);
    } catch (...) {
        pass_error = std::current_exception();
    }
    try {
        if (std::optional<std::string> check_reason = checks.Wait()) {
            ok = false;
            pass_error = nullptr;
            pass_reason = "tx invalid: " + *check_reason;
        }
    } catch (...) {
        journal.Rollback();
        throw;
    }
    if (pass_error) {
        journal.Rollback();
        std::rethrow_exception(pass_error);
    }
    if (!ok) {
        journal.Rollback();
        if (reason) *reason = std::move(pass_reason);
    }
    return ok;
}

bool BodyMatchesHeader(const primitives::CBlock& block, std::optional<uint32_t> height,
                       uint32_t max_block_serialized_size, uint32_t witness_commitment_height, std::string* reason) {
    const std::vector<primitives::Hash256> txids = TransactionIds(block, /*witness=*/false, nullptr);
    if (primitives::ComputeMerkleRootFromLeaves(txids) != block.merkle_root) return Fail(reason, "merkle root mismatch");
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> seen;
    seen.reserve(txids.size());
    for (const primitives::Hash256& txid : txids) {
        if (!seen.insert(txid).second) return Fail(reason, "duplicate transaction");
    }
    if (!CheckWeightAndSize(block, max_block_serialized_size, reason)) return false;
    if (block.vtx.empty() || !height || *height < witness_commitment_height) return true;
    const std::optional<primitives::Hash256> committed = CommittedWitnessRoot(block.vtx[0]);
    if (!committed) return true;
    std::vector<primitives::Hash256> leaves = TransactionIds(block, /*witness=*/true, nullptr);
    leaves[0] = primitives::Hash256{};
    if (primitives::ComputeMerkleRootFromLeaves(std::move(leaves)) != *committed)
        return Fail(reason, "witness commitment mismatch");
    return true;
}

}  // namespace brivane::consensus
