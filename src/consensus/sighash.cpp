/*
 * Computes the digest that the signature of one input covers, as SHA3-256 over a labelled preimage
 * with a fixed field order. The TransactionSighasher constructor hashes what all inputs share, and
 * Compute joins those digests with the fields of one input and its spent coin. ComputeSighash goes
 * through a temporary TransactionSighasher, so there is a single preimage layout. Changing the
 * order, width or prefix of a field changes the digests and invalidates existing signatures.
 */
#include "consensus/sighash.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "crypto/sha3.h"
#include "primitives/serialize.h"

namespace brivane::consensus {
namespace {

// Domain label at the head of every preimage, without a length prefix or terminator.
constexpr std::string_view kSighashTag = "BRV-SIGHASH-V1";

void CheckInputIndex(const primitives::CTransaction& tx, std::size_t input_index) {
    if (input_index >= tx.vin.size()) throw std::runtime_error("sighash input index out of range");
}

void AppendHash(std::vector<uint8_t>& out, const primitives::Hash256& hash) {
    out.insert(out.end(), hash.begin(), hash.end());
}

void AppendBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Each record is 36 bytes, a 32-byte txid and a 4-byte index, so records need no separators. Input
// order matters to the digest.
primitives::Hash256 PrevoutsDigest(const primitives::CTransaction& tx) {
    std::vector<uint8_t> buf;
    buf.reserve(36 * tx.vin.size());
    for (const auto& in : tx.vin) {
        AppendHash(buf, in.prevout.txid);
        primitives::WriteU32(buf, in.prevout.index);
    }
    return crypto::Sha3_256(buf);
}

primitives::Hash256 SequencesDigest(const primitives::CTransaction& tx) {
    std::vector<uint8_t> buf;
    buf.reserve(4 * tx.vin.size());
    for (const auto& in : tx.vin) primitives::WriteU32(buf, in.sequence);
    return crypto::Sha3_256(buf);
}

primitives::Hash256 OutputsDigest(const primitives::CTransaction& tx) {
    std::size_t size = 0;
    // The sum mirrors the writes below: 8 bytes of value, the length prefix, then the script. The
    // prefix marks where a script ends, so its bytes cannot be taken for the next output's value.
    for (const auto& out : tx.vout)
        size += 8 + primitives::CompactSizeLength(out.script_pubkey.size()) + out.script_pubkey.size();
    std::vector<uint8_t> buf;
    buf.reserve(size);
    for (const auto& out : tx.vout) {
        primitives::WriteU64(buf, out.value);
        primitives::WriteCompactSize(buf, out.script_pubkey.size());
        AppendBytes(buf, out.script_pubkey);
    }
    return crypto::Sha3_256(buf);
}

}  // namespace

primitives::Hash256 ComputeSighash(const primitives::CTransaction& tx, std::size_t input_index,
                                   const Coin& spent) {
    // Compute repeats this test, but only after the constructor has hashed the whole transaction.
    CheckInputIndex(tx, input_index);
    return TransactionSighasher(tx).Compute(input_index, spent);
}

TransactionSighasher::TransactionSighasher(const primitives::CTransaction& tx)
    : tx_(tx),
      prevouts_digest_(PrevoutsDigest(tx)),
      sequences_digest_(SequencesDigest(tx)),
      outputs_digest_(OutputsDigest(tx)) {}

primitives::Hash256 TransactionSighasher::Compute(std::size_t input_index, const Coin& spent) const {
    CheckInputIndex(tx_, input_index);
    const primitives::CTxIn& in = tx_.vin[input_index];
    const std::vector<uint8_t>& script = spent.script_pubkey;

    std::vector<uint8_t> preimage(kSighashTag.begin(), kSighashTag.end());
    // The 9 is the longest compact size. With a 34-byte script this reserves 209 bytes, while 201
    // are written because that length takes one byte.
    preimage.reserve(kSighashTag.size() + 4 + 32 + 32 + 32 + 4 + 9 + script.size() + 8 + 4 + 32 + 4);
    primitives::WriteU32(preimage, tx_.version);
    AppendHash(preimage, prevouts_digest_);
    AppendHash(preimage, sequences_digest_);
    // The outpoint is already inside the prevouts digest; repeating it here tells which input is
    // being signed, so two inputs with equal scripts, values and sequences still get different
    // digests.
    AppendHash(preimage, in.prevout.txid);
    primitives::WriteU32(preimage, in.prevout.index);
    primitives::WriteCompactSize(preimage, script.size());
    AppendBytes(preimage, script);
    primitives::WriteU64(preimage, spent.value);
    primitives::WriteU32(preimage, in.sequence);
    AppendHash(preimage, outputs_digest_);
    primitives::WriteU32(preimage, tx_.lock_time);
    return crypto::Sha3_256(preimage);
}

}  // namespace brivane::consensus
