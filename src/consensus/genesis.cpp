// Genesis coinbase construction (declared in chain_params.h).
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/chain_params.h"
#include "crypto/sha3.h"
#include "primitives/serialize.h"

namespace brivane::consensus {
namespace {

// The genesis reward goes to a program that is the SHA3-256 of a public text naming the
// network: nobody holds a key whose commitment is that digest, so the coins are unspendable,
// and each network's genesis block differs in its payout.
primitives::Hash256 GenesisPayoutProgram(config::NetworkId id) {
    const std::string text = "brivane genesis payout " + std::string(config::NetworkIdName(id));
    return crypto::Sha3_256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

primitives::CTransaction MakeGenesisCoinbase(config::NetworkId id, uint64_t value) {
    primitives::CTxIn input;
    input.prevout.SetNull();
    input.sequence = 0xFFFFFFFF;
    // Height 0, extra nonce 0, then the witness commitment "BRVW" 0x01 and the witness merkle
    // root; a block holding only its coinbase has the all-zero witness root.
    std::vector<uint8_t>& descriptor = input.unlocking_descriptor;
    primitives::WriteCompactSize(descriptor, 0);
    primitives::WriteU64(descriptor, 0);
    for (const char c : std::string_view("BRVW")) descriptor.push_back(static_cast<uint8_t>(c));
    descriptor.push_back(0x01);
    descriptor.insert(descriptor.end(), primitives::Hash256::kSize, 0x00);

    // Pay-to-bound-hash output: OP_1, a 32-byte push, the program.
    primitives::CTxOut output;
    output.value = value;
    const primitives::Hash256 program = GenesisPayoutProgram(id);
    output.script_pubkey = {0x51, 0x20};
    output.script_pubkey.insert(output.script_pubkey.end(), program.begin(), program.end());

    primitives::CTransaction tx;
    tx.version = 1;
    tx.lock_time = 0;
    tx.vin.push_back(std::move(input));
    tx.vout.push_back(std::move(output));
    return tx;
}

}  // namespace brivane::consensus
