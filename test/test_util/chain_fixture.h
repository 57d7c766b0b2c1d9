#ifndef BRIVANE_TEST_UTIL_CHAIN_FIXTURE_H
#define BRIVANE_TEST_UTIL_CHAIN_FIXTURE_H

// A small regtest chain built in memory for tests and benchmarks: the real regtest genesis,
// blocks mined against the regtest proof-of-work limit, the coin and revealed-key sets kept up
// to date through consensus::ValidateAndApplyBlock, and spending keys that sign P2BH inputs
// with real ML-DSA-65 signatures.
//
// Header-only (every function inline) so that any test program can use it without a library
// of its own.
//
// Typical use:
//   test::ChainFixture chain;                          // genesis at height 0
//   test::TestKey alice = test::TestKey::Generate();
//   chain.MineBlocks(1, {alice.script});               // height 1 pays 50 coins to alice
//   chain.MineBlocks(100);                             // the coinbase matures
//   auto tx = test::MakeSpend({{chain.CoinbaseOutPoint(1), &alice}}, chain.Coins(),
//                             {{chain.CoinbaseValue(1) - 1000, bob.script}});
//   chain.Mine({tx});                                  // height 102, fee 1000 to the miner

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/network_id.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "consensus/coins.h"
#include "consensus/pow.h"
#include "consensus/script.h"
#include "consensus/sighash.h"
#include "consensus/subsidy.h"
#include "crypto/dilithium_key.h"
#include "crypto/reveal_payload.h"
#include "crypto/sha3.h"
#include "primitives/amount.h"
#include "primitives/block.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"
#include "primitives/transaction.h"

namespace brivane::test {

// An ML-DSA-65 key that can spend P2BH outputs paying to it.
struct TestKey {
    crypto::BPqDilithiumKey key;
    std::vector<uint8_t> reveal;   // the 1959-byte reveal payload (witness item 0)
    std::vector<uint8_t> script;   // the 34-byte P2BH script committing to `reveal`
    primitives::Hash256 key_hash;  // SHA3-256 of the public key: what the revealed-key set holds

    static TestKey Generate() {
        TestKey k;
        k.key = crypto::BPqDilithiumKey::Generate();
        k.reveal = crypto::BuildRevealPayload(k.key.public_key);
        k.script = consensus::MakeP2BHScript(crypto::DestinationFromRevealPayload(k.reveal));
        k.key_hash = crypto::Sha3_256(k.key.public_key);
        return k;
    }
};

// Sets the witness of input `index` to [reveal, signature over its signature hash].
inline void SignInput(primitives::CTransaction& tx, std::size_t index, const consensus::Coin& spent,
                      const TestKey& key) {
    const primitives::Hash256 sighash = consensus::ComputeSighash(tx, index, spent);
    tx.vin.at(index).witness = {key.reveal, key.key.Sign(sighash.span())};
}

struct SpendInput {
    primitives::COutPoint outpoint;
    const TestKey* key = nullptr;
    uint32_t sequence = 0xFFFFFFFF;
};

// (Re-)signs every input of `tx`; input i spends coins.Find(prevout) with keys[i]. Throws
// std::invalid_argument when a spent coin is missing.
inline void SignAll(primitives::CTransaction& tx, const consensus::UTXOSet& coins,
                    const std::vector<const TestKey*>& keys) {
    if (keys.size() != tx.vin.size()) throw std::invalid_argument("one key per input");
    for (std::size_t i = 0; i < tx.vin.size(); ++i) {
        const consensus::Coin* coin = coins.Find(tx.vin[i].prevout);
        if (coin == nullptr) throw std::invalid_argument("SignAll: spent coin not in the set");
        SignInput(tx, i, *coin, *keys[i]);
    }
}

// A version-1 transaction with the given inputs and outputs, every input signed against the
// coin it spends in `coins`.
inline primitives::CTransaction MakeSpend(const std::vector<SpendInput>& inputs,
                                          const consensus::UTXOSet& coins,
                                          std::vector<primitives::CTxOut> outputs, uint32_t lock_time = 0) {
    primitives::CTransaction tx;
    tx.lock_time = lock_time;
    std::vector<const TestKey*> keys;
    for (const auto& in : inputs) {
        primitives::CTxIn txin;
        txin.prevout = in.outpoint;
        txin.sequence = in.sequence;
        tx.vin.push_back(std::move(txin));
        keys.push_back(in.key);
    }
    tx.vout = std::move(outputs);
    SignAll(tx, coins, keys);
    return tx;
}

// A coinbase for `height`: the canonical CompactSize height, 8 extra-nonce bytes, the witness
// commitment tag and a zero witness root that FinalizeBlock fills in.
inline primitives::CTransaction MakeCoinbase(uint32_t height, std::vector<primitives::CTxOut> outputs,
                                             uint64_t extra_nonce = 0) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout.SetNull();
    primitives::WriteCompactSize(in.unlocking_descriptor, height);
    primitives::WriteU64(in.unlocking_descriptor, extra_nonce);
    in.unlocking_descriptor.insert(in.unlocking_descriptor.end(),
                                   std::begin(consensus::kWitnessCommitmentTag),
                                   std::end(consensus::kWitnessCommitmentTag));
    in.unlocking_descriptor.resize(in.unlocking_descriptor.size() + primitives::Hash256::kSize, 0);
    tx.vin.push_back(std::move(in));
    tx.vout = std::move(outputs);
    return tx;
}

// Increments the nonce until the header hash meets its own bits. Throws when no nonce does
// (only possible for targets far below the regtest limit).
inline void MineHeader(primitives::CBlock& block) {
    const consensus::Target target = consensus::CompactToTarget(block.bits);
    for (uint64_t tries = 0; tries <= 0xFFFFFFFFULL; ++tries) {
        if (consensus::HashMeetsTarget(block.GetHash(), target)) return;
        ++block.nonce;
    }
    throw std::runtime_error("MineHeader: no nonce meets the target");
}

// Makes a block consistent after its transactions changed: writes the witness merkle root into
// the coinbase's commitment (when `write_commitment` and the coinbase descriptor has room for
// it, i.e. ends with the tag and 32 bytes), recomputes the merkle root and mines the header.
inline void FinalizeBlock(primitives::CBlock& block, bool write_commitment = true) {
    if (write_commitment && !block.vtx.empty() && !block.vtx[0].vin.empty()) {
        std::vector<uint8_t>& descriptor = block.vtx[0].vin[0].unlocking_descriptor;
        constexpr std::size_t kTail = sizeof(consensus::kWitnessCommitmentTag) + primitives::Hash256::kSize;
        if (descriptor.size() >= kTail &&
            std::equal(std::begin(consensus::kWitnessCommitmentTag), std::end(consensus::kWitnessCommitmentTag),
                       descriptor.end() - static_cast<std::ptrdiff_t>(kTail))) {
            const primitives::Hash256 root = primitives::ComputeWitnessMerkleRoot(block.vtx);
            std::copy(root.begin(), root.end(),
                      descriptor.end() - static_cast<std::ptrdiff_t>(primitives::Hash256::kSize));
        }
    }
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
    MineHeader(block);
}

// The regtest chain: genesis at height 0, then whatever the test mines. Block times advance by
// the target spacing; bits stay at the proof-of-work limit (the fixture never reaches the
// first retarget height).
class ChainFixture {
public:
    ChainFixture() : params_(consensus::GetChainParameters(config::NetworkId::regtest)) {
        std::string reason;
        if (!Connect(params_.genesis_block, &reason))
            throw std::runtime_error("ChainFixture: genesis does not validate: " + reason);
    }

    [[nodiscard]] const consensus::ChainParameters& Params() const { return params_; }
    [[nodiscard]] const std::vector<primitives::CBlock>& Blocks() const { return blocks_; }
    [[nodiscard]] const primitives::CBlock& Tip() const { return blocks_.back(); }
    [[nodiscard]] uint32_t Height() const { return static_cast<uint32_t>(blocks_.size() - 1); }
    [[nodiscard]] const consensus::UTXOSet& Coins() const { return coins_; }
    [[nodiscard]] const consensus::RevealedPubkeySet& Revealed() const { return revealed_; }

    // Median of the times of the (up to) 11 blocks before height `height`, the lock-time
    // reference of a block at that height. Defaults to the next block.
    [[nodiscard]] uint64_t MedianTimePast(uint32_t height) const {
        std::vector<uint64_t> times;
        for (uint32_t h = height; h > 0 && times.size() < 11; --h) times.push_back(blocks_.at(h - 1).time);
        if (times.empty()) return 0;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
    [[nodiscard]] uint64_t MedianTimePast() const { return MedianTimePast(Height() + 1); }

    // Output `index` of the coinbase of the block at `height`, and that coinbase's value.
    [[nodiscard]] primitives::COutPoint CoinbaseOutPoint(uint32_t height, uint32_t index = 0) const {
        return primitives::COutPoint{blocks_.at(height).vtx.at(0).GetTxid(), index};
    }
    [[nodiscard]] primitives::Amount CoinbaseValue(uint32_t height, uint32_t index = 0) const {
        return blocks_.at(height).vtx.at(0).vout.at(index).value;
    }

    // The next block on the tip, mined but not connected. The coinbase pays subsidy + fees of
    // `txs`, split evenly over `payout_scripts` (the remainder to the first; an empty list pays
    // to an unspendable script). Fees are computed against the current coins and the outputs
    // of earlier transactions of the same block; a missing input counts as 0.
    [[nodiscard]] primitives::CBlock BuildBlock(std::vector<primitives::CTransaction> txs,
                                                const std::vector<std::vector<uint8_t>>& payout_scripts = {}) const {
        const uint32_t height = Height() + 1;
        primitives::Amount total = consensus::BlockSubsidy(height) + Fees(txs);
        std::vector<std::vector<uint8_t>> scripts = payout_scripts;
        if (scripts.empty()) scripts.push_back(std::vector<uint8_t>(34, 0));
        std::vector<primitives::CTxOut> outputs;
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            primitives::Amount share = total / scripts.size();
            if (i == 0) share += total % scripts.size();
            outputs.push_back(primitives::CTxOut{share, scripts[i]});
        }
        primitives::CBlock block;
        block.version = 1;
        block.prev_block_hash = Tip().GetHash();
        block.time = Tip().time + params_.target_spacing;
        block.bits = params_.pow_limit_bits;
        block.vtx.push_back(MakeCoinbase(height, std::move(outputs)));
        for (auto& tx : txs) block.vtx.push_back(std::move(tx));
        FinalizeBlock(block);
        return block;
    }

    // Validates `block` as the next block and, on success, appends it and keeps the updated
    // sets. On failure nothing changes.
    bool Connect(const primitives::CBlock& block, std::string* reason) {
        const uint32_t height = static_cast<uint32_t>(blocks_.size());
        if (!consensus::ValidateAndApplyBlock(block, height, MedianTimePast(height),
                                              params_.max_block_serialized_size,
                                              params_.witness_commitment_height, &coins_, &revealed_, reason))
            return false;
        blocks_.push_back(block);
        return true;
    }

    // BuildBlock + Connect; throws std::runtime_error with the reason when the block fails.
    const primitives::CBlock& Mine(std::vector<primitives::CTransaction> txs,
                                   const std::vector<std::vector<uint8_t>>& payout_scripts = {}) {
        std::string reason;
        if (!Connect(BuildBlock(std::move(txs), payout_scripts), &reason))
            throw std::runtime_error("ChainFixture::Mine: " + reason);
        return Tip();
    }

    // `count` blocks holding only their coinbase.
    void MineBlocks(uint32_t count, const std::vector<std::vector<uint8_t>>& payout_scripts = {}) {
        for (uint32_t i = 0; i < count; ++i) Mine({}, payout_scripts);
    }

private:
    [[nodiscard]] primitives::Amount Fees(const std::vector<primitives::CTransaction>& txs) const {
        consensus::UTXOSet view = coins_;
        primitives::Amount fees = 0;
        for (const auto& tx : txs) {
            primitives::Amount in = 0, out = 0;
            for (const auto& txin : tx.vin) {
                if (const consensus::Coin* c = view.Find(txin.prevout)) in += c->value;
            }
            for (const auto& txout : tx.vout) out += txout.value;
            if (in > out) fees += in - out;
            const primitives::Hash256 txid = tx.GetTxid();
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                consensus::Coin coin{tx.vout[j].value, tx.vout[j].script_pubkey, 0, false};
                view.InsertOrAssign(primitives::COutPoint{txid, j}, std::move(coin));
            }
        }
        return fees;
    }

    const consensus::ChainParameters& params_;
    std::vector<primitives::CBlock> blocks_;
    consensus::UTXOSet coins_;
    consensus::RevealedPubkeySet revealed_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_CHAIN_FIXTURE_H
