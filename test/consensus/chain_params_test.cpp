/*
 * Pins the consensus parameters of four networks, and the genesis block each one starts from, to
 * literal values. Networks() supplies the table that three of the four tests loop over, comparing
 * its rows with what GetChainParameters, MakeGenesisCoinbase and MakeChainParameters return. The
 * checks build on each other: the coinbase fixes the txid, the txid is the merkle root of the
 * one-transaction block, and the header holding that root gives the genesis hash. A change to the
 * coinbase output therefore shifts the later values as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/network_config.h"
#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "primitives/merkle.h"
#include "test_util/hex.h"

namespace brivane::consensus {
namespace {

using config::NetworkId;

// Expected values per network. The txids, payout programs and genesis hashes were computed
// independently (hashlib: SHA3-256 of the serialized coinbase, SHA3-256 of the payout text,
// double SHA-256 of the 80-byte header) and are the committed identities of the networks.
struct Expected {
    NetworkId id;
    // Serves as the trace label, the expected network name and the suffix of the genesis text, so
    // regtest must carry "Brivane genesis - regtest".
    const char* name;
    const char* hrp;
    uint32_t p2p_port;
    uint32_t rpc_port;
    // Expected both as the proof-of-work limit and as the bits of the genesis header, so the first
    // block sits exactly at its network's limit.
    uint32_t pow_limit_bits;
    // Also the expected start time of the network's deployment, so moving it changes the genesis
    // hash and the deployment window together.
    uint32_t genesis_time;
    uint32_t genesis_nonce;
    uint32_t period;
    uint32_t threshold;
    // Hex of the 32 bytes that follow the 5120 prefix in the genesis output script.
    const char* payout_program;
    const char* coinbase_txid;
    const char* genesis_hash;
};

// Rows are filled by position, so their values must follow the field order of Expected; two
// neighbouring uint32_t values, such as the ports, could be swapped without a compile error. The
// table is built on the first call and lives until the program ends, so references to its rows
// stay valid.
const std::vector<Expected>& Networks() {
    static const std::vector<Expected> networks = {
        {NetworkId::mainnet, "mainnet", "brv", 9375, 19735, 0x1f0fffff, 1767698282, 235, 144, 100,
         "8c7b9ef3b18928a27abc6b8d9e027d122351de020dd4ff5e905b1700839a7ee2",
         "f608105ed597516d51a078a499a87a27b6873b6b899acb345f77625636795932",
         "00063b81bc391003131ddb337eaac1d891eaf71688751e15837301fe5d1c5e22"},
        {NetworkId::testnet, "testnet", "tbrv", 19375, 29735, 0x1f1fffff, 1767698283, 177, 72, 50,
         "572f8bc4b3dc50b7b9bdc6cc24a912270765d8924e16aab3282546960b5bcce1",
         "04a649dc7a2938a27af30bc1b3e0adb1edc0a90a3d1dbb2c8e1e1383efd5ccbd",
         "001252bdb67c18d977940d9860044ea135c11a246cf554480551022187337a41"},
        {NetworkId::regtest, "regtest", "rbrv", 18444, 18445, 0x207ffffe, 1760000000, 7, 16, 8,
         "1697faf45a18e2951144ba546ce884ddf20997c98659903619f1281ab17c99e0",
         "926c7771ef2399cf4f001c9fc1ffcbfbea83ba13d00e90cf155060e70c395ab3",
         "4cb567ebf522240e659b1f3d6dc29f30bfcaa78a04f5b09744ca011be8578b4b"},
        {NetworkId::signet, "signet", "sbrv", 39735, 49735, 0x1f2fffff, 1767698285, 144, 144, 100,
         "6f92b17faca49d3882f37a6a9832d5a43a7061e23ee5f36733b831aed3be2fd8",
         "3528030cd6026f46e7dcf89b5234a06f66e0cc0b42c76eac29c0b79f18dd94b8",
         "0019a466573c177896b110740216325935cfc288f0df4d00b35ac981762663c5"},
    };
    return networks;
}

TEST(ChainParams, PerNetworkValues) {
    for (const Expected& e : Networks()) {
        SCOPED_TRACE(e.name);
        const ChainParameters& p = GetChainParameters(e.id);
        EXPECT_EQ(p.network_id, e.id);
        EXPECT_EQ(p.network_name, e.name);
        EXPECT_EQ(p.hrp, e.hrp);
        EXPECT_EQ(p.p2p_port, e.p2p_port);
        EXPECT_EQ(p.rpc_port, e.rpc_port);
        EXPECT_EQ(p.pow_limit_bits, e.pow_limit_bits);
        EXPECT_EQ(p.genesis_bits, e.pow_limit_bits);
        EXPECT_EQ(p.genesis_time, e.genesis_time);
        EXPECT_EQ(p.genesis_nonce, e.genesis_nonce);
        EXPECT_EQ(p.genesis_text, std::string("Brivane genesis - ") + e.name);

        // The network table of the configuration agrees on identity and ports.
        const config::NetworkConfig& net = config::NetworkConfigFor(e.id);
        EXPECT_EQ(p.network_name, net.network_name);
        EXPECT_EQ(p.hrp, net.hrp);
        EXPECT_EQ(p.p2p_port, net.p2p_port);
        EXPECT_EQ(p.rpc_port, net.rpc_port);

        // Constants shared by every network.
        EXPECT_EQ(p.target_spacing, 600u);
        // Matches the halving schedule below: 210,000 blocks at 5,000,000,000 give 1.05e15, and
        // halving that amount again and again adds up to a limit of twice as much, 2.1e15.
        EXPECT_EQ(p.max_money, 2'100'000'000'000'000u);
        EXPECT_EQ(p.initial_subsidy, 5'000'000'000u);
        EXPECT_EQ(p.halving_interval, 210'000u);
        EXPECT_EQ(p.coinbase_maturity, 100u);
        EXPECT_EQ(p.pow_description, "Double SHA256 (80-byte PoW header)");
        EXPECT_EQ(p.max_block_serialized_size, 1'048'576u);
        EXPECT_EQ(p.retarget_interval, 2016u);
        EXPECT_EQ(p.bootstrap_height, 0u);
        EXPECT_EQ(p.witness_commitment_height, 0u);

        // Fatal, because the next line indexes the vector. A failure here leaves the whole test,
        // so networks later in the table are not checked in that run.
        ASSERT_EQ(p.deployments.size(), 1u);
        const Deployment& d = p.deployments[0];
        // Has to come before the std::string below, which must not be built from a null pointer.
        ASSERT_NE(d.name, nullptr);
        EXPECT_EQ(std::string(d.name), "testdummy");
        EXPECT_EQ(d.bit, 0u);
        EXPECT_EQ(d.start_time, e.genesis_time);
        // 31,536,000 seconds is 365 days of 86,400 seconds, counted from the genesis time.
        EXPECT_EQ(d.timeout - d.start_time, 31'536'000u);
        EXPECT_EQ(d.period, e.period);
        EXPECT_EQ(d.threshold, e.threshold);
    }
}

TEST(ChainParams, UnknownIdsGiveMainnetAndInstancesAreShared) {
    // Compares addresses, not contents: an id outside the four networks must yield the very same
    // object as mainnet, not an equal copy.
    EXPECT_EQ(&GetChainParameters(static_cast<NetworkId>(7)), &GetChainParameters(NetworkId::mainnet));
    EXPECT_EQ(&GetChainParameters(NetworkId::signet), &GetChainParameters(NetworkId::signet));
}

TEST(ChainParams, GenesisCoinbaseLayout) {
    std::set<std::string> programs;
    for (const Expected& e : Networks()) {
        SCOPED_TRACE(e.name);
        const primitives::CTransaction tx = MakeGenesisCoinbase(e.id, 5'000'000'000);
        EXPECT_EQ(tx.version, 1u);
        EXPECT_EQ(tx.lock_time, 0u);
        ASSERT_EQ(tx.vin.size(), 1u);
        const primitives::CTxIn& in = tx.vin[0];
        EXPECT_TRUE(in.prevout.IsNull());
        EXPECT_EQ(in.sequence, 0xFFFFFFFFu);
        EXPECT_TRUE(in.witness.empty());
        EXPECT_TRUE(tx.IsCoinBase());

        const std::vector<uint8_t>& d = in.unlocking_descriptor;
        // The 46 bytes are 1 zero byte, 8 zero bytes, the 4-byte tag, 1 byte of value 01 and 32
        // zero bytes. The size is checked first because the slices below index up to byte 13.
        ASSERT_EQ(d.size(), 46u);
        EXPECT_EQ(test::Hex(d), "00" "0000000000000000" "4252565701" + std::string(64, '0'));
        EXPECT_EQ(std::string(d.begin() + 9, d.begin() + 13), "BRVW");
        EXPECT_EQ(d[13], 0x01);

        ASSERT_EQ(tx.vout.size(), 1u);
        EXPECT_EQ(tx.vout[0].value, 5'000'000'000u);
        EXPECT_EQ(test::Hex(tx.vout[0].script_pubkey), std::string("5120") + e.payout_program);
        programs.insert(e.payout_program);

        // Covers the serialized transaction as a whole, so it also catches a change in encoding
        // that the field checks above would miss.
        EXPECT_EQ(test::Hex(tx.GetTxid().span()), e.coinbase_txid);
    }
    // Four distinct programs mean that no two networks pay their genesis output to the same
    // script. The set is filled from the table, but each entry was compared with the real script
    // just before.
    EXPECT_EQ(programs.size(), 4u);
    // The value is the caller's; an unknown id pays to mainnet's program.
    const primitives::CTransaction other = MakeGenesisCoinbase(static_cast<NetworkId>(9), 1);
    EXPECT_EQ(other.vout[0].value, 1u);
    EXPECT_EQ(other.vout[0].script_pubkey,
              MakeGenesisCoinbase(NetworkId::mainnet, 1).vout[0].script_pubkey);
}

// Rebuilds every genesis block from scratch and checks it against the committed identity.
TEST(ChainParams, GenesisBlocksMeetTheirLimitAndMatchCommittedHashes) {
    for (const Expected& e : Networks()) {
        SCOPED_TRACE(e.name);
        // The literal "text" passed last is not the genesis text of any network, yet the hashes
        // below must still match, so that argument must not influence the block.
        const ChainParameters p = MakeChainParameters(e.id, e.name, e.hrp, e.p2p_port, e.rpc_port,
                                                      e.pow_limit_bits, e.genesis_time,
                                                      e.genesis_nonce, "text");
        // The shared instances hold one deployment, so it is not MakeChainParameters that adds it.
        EXPECT_TRUE(p.deployments.empty());
        const primitives::CBlock& g = p.genesis_block;
        EXPECT_EQ(g.version, 1u);
        EXPECT_TRUE(g.prev_block_hash.IsNull());
        EXPECT_EQ(g.time, e.genesis_time);
        EXPECT_EQ(g.bits, e.pow_limit_bits);
        EXPECT_EQ(g.nonce, e.genesis_nonce);
        ASSERT_EQ(g.vtx.size(), 1u);
        EXPECT_EQ(g.vtx[0], MakeGenesisCoinbase(e.id, 5'000'000'000));
        // With a single transaction there is nothing to pair, so the root is the txid itself; the
        // next line checks that the general computation agrees.
        EXPECT_EQ(g.merkle_root, g.vtx[0].GetTxid());
        EXPECT_EQ(g.merkle_root, primitives::ComputeMerkleRoot(g.vtx));
        // The coinbase commits to the witness root of a coinbase-only block: all zero.
        EXPECT_TRUE(primitives::ComputeWitnessMerkleRoot(g.vtx).IsNull());

        // Ties the stored hash to the block it belongs to; the literal on the next line then
        // catches a change that would move both together.
        EXPECT_EQ(p.genesis_hash, g.GetHash());
        EXPECT_EQ(test::Hex(p.genesis_hash.span()), e.genesis_hash);
        // For mainnet, compact bits 0x1f0fffff expand to a target starting 000fffff, and the hash
        // starts 00063b81, which is below it. A new time, bits or coinbase would need a new nonce.
        EXPECT_TRUE(HashMeetsTarget(p.genesis_hash, CompactToTarget(e.pow_limit_bits)));

        // The process-wide instance is the same block.
        const ChainParameters& shared = GetChainParameters(e.id);
        EXPECT_EQ(shared.genesis_block, g);
        EXPECT_EQ(shared.genesis_hash, p.genesis_hash);
    }
}

}  // namespace
}  // namespace brivane::consensus
