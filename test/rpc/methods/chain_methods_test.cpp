/*
 * Runs the chain-reading calls against a regtest chain and checks the JSON they return, mostly
 * against values worked out separately from the genesis block, the mined blocks and the consensus
 * and serialization functions. The tests on the ChainMethods fixture go through Call and CallError
 * and see the fixture's chain, which holds genesis alone until a test feeds it more blocks. The
 * last test needs no server: it builds a transaction by hand and passes it straight to the JSON
 * and hex functions. Many replies are compared whole, so an added, lost or renamed member fails a
 * test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/chain_params.h"
#include "consensus/weight.h"
#include "primitives/block_serialize.h"
#include "primitives/transaction_serialize.h"
#include "rpc/rpc_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// nlohmann's default object keeps its members sorted by key, so the result is alphabetical
// whatever order the handler filled them in. Expected lists must therefore be written in
// alphabetical order too.
std::vector<std::string> Keys(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

using ChainMethods = RpcChainTest;

TEST_F(ChainMethods, GenesisOnlyChain) {
    const std::string genesis = util::HexEncode(Regtest().genesis_hash.span());
    EXPECT_EQ(Call("getblockcount"), 0);
    EXPECT_EQ(Call("getbestblockhash"), genesis);
    EXPECT_EQ(Call("getblockhash", {{"height", 0}}), genesis);
    // The whole error object is compared, so an extra member in it would fail as well as a wrong
    // code or text. Height 1 is the first one past the tip.
    EXPECT_EQ(CallError("getblockhash", {{"height", 1}}), json({{"code", -32603}, {"message", "block not found"}}));

    // The params here are a bare string, which the method must tolerate because it takes none.
    const json info = Call("getblockchaininfo", "ignored");
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"bestblockhash", "blocks", "chain", "default_policy",
                                                    "difficulty_bits", "headers", "initial_block_download", "pq",
                                                    "utxo_entries", "versionbits"}));
    EXPECT_EQ(info["bestblockhash"], genesis);
    EXPECT_EQ(info["blocks"], 0);
    EXPECT_EQ(info["chain"], "regtest");
    EXPECT_EQ(info["default_policy"], "DIL");
    EXPECT_EQ(info["difficulty_bits"], Regtest().genesis_bits);
    // "blocks" is the tip's height while "headers" counts genesis too, so a chain of genesis alone
    // gives 0 and 1.
    EXPECT_EQ(info["headers"], 1);
    EXPECT_EQ(info["initial_block_download"], false);
    EXPECT_EQ(info["pq"], json({{"default_signature", "ML-DSA (Dilithium3)"}, {"handshake_kem", "Kyber-768"}}));
    EXPECT_EQ(info["utxo_entries"], chain->GetUTXOCount());
    // This has to stop the test on a mismatch: the loop indexes a const json array, where an index
    // past the end is undefined behaviour.
    ASSERT_EQ(info["versionbits"].size(), Regtest().deployments.size());
    for (std::size_t i = 0; i < Regtest().deployments.size(); ++i) {
        const json& entry = info["versionbits"][i];
        const consensus::Deployment& d = Regtest().deployments[i];
        EXPECT_EQ(Keys(entry), (std::vector<std::string>{"bit", "name", "period", "since_height", "start_time",
                                                         "state", "threshold", "timeout", "window_size"}));
        EXPECT_EQ(entry["bit"], d.bit);
        EXPECT_EQ(entry["window_size"], d.period);
        EXPECT_EQ(entry["threshold"], d.threshold);
        // True only for a number stored as floating point: a ratio of 0.0 passes, an integer 0
        // does not.
        EXPECT_TRUE(entry["period"]["ratio"].is_number_float()) << entry.dump();
    }

    // The active tip is listed as a branch of length 0, so even a chain without forks yields one
    // entry.
    EXPECT_EQ(Call("getchaintips"), json::array({{{"branch_length", 0},
                                                  {"hash", genesis},
                                                  {"height", 0},
                                                  {"in_active_chain", true},
                                                  {"status", "active"}}}));
}

TEST_F(ChainMethods, VerboseGetBlockOfGenesisHoldsTheCoinbaseInTransactionForm) {
    const primitives::CBlock& genesis = Regtest().genesis_block;
    const json block = Call("getblock", {{"height", 0}});
    EXPECT_EQ(Keys(block),
              (std::vector<std::string>{"adaptive_weight_limit", "base_size_bytes", "difficulty_bits", "hash",
                                        "height", "merkleroot", "nonce", "previousblockhash", "size", "timestamp",
                                        "tx", "version", "weight", "witness_size_bytes"}));
    // Sizes and weight are measured again from the genesis block itself, so the reply is held to
    // the consensus code and not to copied numbers.
    const consensus::BlockWeightStats weight = consensus::MeasureBlockWeight(genesis);
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(genesis, bytes);
    EXPECT_EQ(block["adaptive_weight_limit"], 8'000'000);
    EXPECT_EQ(block["base_size_bytes"], weight.base_size);
    EXPECT_EQ(block["weight"], weight.weight);
    EXPECT_EQ(block["witness_size_bytes"], weight.witness_size);
    EXPECT_EQ(block["size"], bytes.size());
    EXPECT_EQ(block["hash"], util::HexEncode(Regtest().genesis_hash.span()));
    EXPECT_EQ(block["height"], 0);
    EXPECT_EQ(block["merkleroot"], util::HexEncode(genesis.merkle_root.span()));
    // Genesis has no parent; its 32 zero bytes are printed as 64 zero digits, and the member is
    // not left out.
    EXPECT_EQ(block["previousblockhash"], std::string(64, '0'));
    EXPECT_EQ(block["timestamp"], genesis.time);
    EXPECT_EQ(block["nonce"], genesis.nonce);
    EXPECT_EQ(block["difficulty_bits"], genesis.bits);
    EXPECT_EQ(block["version"], genesis.version);

    ASSERT_EQ(block["tx"].size(), 1u);
    const json& coinbase = block["tx"][0];
    // A transaction inside a block must have exactly the form that TransactionToJson gives it on
    // its own.
    EXPECT_EQ(coinbase, rpc::TransactionToJson(genesis.vtx[0], nullptr));
    EXPECT_EQ(coinbase["is_coinbase"], true);
    EXPECT_EQ(coinbase["txid"], util::HexEncode(genesis.vtx[0].GetTxid().span()));
    ASSERT_EQ(coinbase["vin"].size(), 1u);
    EXPECT_EQ(coinbase["vin"][0]["txid"], std::string(64, '0'));
    // The input of a coinbase spends nothing: its outpoint is a zero txid with the largest 32-bit
    // index, 2^32 - 1 = 4294967295.
    EXPECT_EQ(coinbase["vin"][0]["vout"], 4294967295U);
    ASSERT_EQ(coinbase["vout"].size(), genesis.vtx[0].vout.size());
    // Amounts are text with eight decimals, not JSON numbers, so a client can't lose digits by
    // reading them as floating point.
    EXPECT_EQ(coinbase["vout"][0]["value"], "50.00000000");

    // The same block by hash; "height" wins over "hash"; verbosity 0 leaves out "tx".
    EXPECT_EQ(Call("getblock", {{"hash", block["hash"]}}), block);
    // "00" names no block, so getting genesis back shows that the hash was not used once a height
    // was given.
    EXPECT_EQ(Call("getblock", {{"height", 0}, {"hash", "00"}}), block);
    json brief = block;
    brief.erase("tx");
    EXPECT_EQ(Call("getblock", {{"height", 0}, {"verbosity", 0}}), brief);
    // A negative verbosity acts like 0 and is not an error.
    EXPECT_EQ(Call("getblock", {{"height", 0}, {"verbosity", -1}}), brief);

    std::string upper = block["hash"].get<std::string>();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Hash lookup is case-sensitive, so the upper-case form of a known hash finds nothing. A
    // height past the tip, a negative height and missing params all end in the same message.
    for (const json& params : {json{{"hash", upper}}, json{{"height", 1}}, json{{"height", -1}}, json::object()}) {
        EXPECT_EQ(CallError("getblock", params)["message"], "block not found") << params.dump();
    }
}

TEST_F(ChainMethods, LongerChainWithASideBranch) {
    ChainFixture main_chain;
    main_chain.MineBlocks(3);
    // Copied after three blocks, so both fixtures share heights 0 to 3 and part at height 4.
    ChainFixture side = main_chain;
    main_chain.MineBlocks(1);
    side.MineBlocks(1, {std::vector<uint8_t>(34, 7)});  // same height, another block
    // The main chain goes in first: at equal height the block that came first stays active, and
    // the side block is stored without being connected.
    Feed(main_chain);
    std::string error;
    // Starts as true so that the check for false below proves ProcessBlock wrote to it.
    bool connected = true;
    ASSERT_TRUE(chain->ProcessBlock(side.Tip(), &error, &connected)) << error;
    ASSERT_FALSE(connected);

    const std::string tip = HexOf(main_chain.Tip());
    const std::string side_tip = HexOf(side.Tip());
    EXPECT_EQ(Call("getblockcount"), 4);
    EXPECT_EQ(Call("getbestblockhash"), tip);
    // Blocks() holds genesis at index 0, so the index equals the height.
    EXPECT_EQ(Call("getblockhash", {{"height", 2}}), HexOf(main_chain.Blocks()[2]));
    const json info = Call("getblockchaininfo");
    EXPECT_EQ(info["blocks"], 4);
    // Six blocks are known by now, but "headers" is 5: heights 0 to 4 of the active chain, without
    // the side block.
    EXPECT_EQ(info["headers"], 5);
    EXPECT_EQ(info["bestblockhash"], tip);

    // A block off the active chain can still be fetched by hash, and reports its own height and
    // parent.
    const json side_block = Call("getblock", {{"hash", side_tip}});
    EXPECT_EQ(side_block["height"], 4);
    EXPECT_EQ(side_block["previousblockhash"], HexOf(main_chain.Blocks()[3]));
    EXPECT_EQ(side_block["tx"][0]["vout"][0]["script_pubkey"], util::HexEncode(std::vector<uint8_t>(34, 7)));

    const json tips = Call("getchaintips");
    ASSERT_EQ(tips.size(), 2u);
    const json active = {{"branch_length", 0}, {"hash", tip}, {"height", 4}, {"in_active_chain", true},
                         {"status", "active"}};
    // The branch leaves the active chain at height 3 and ends at height 4, so its length is 4 - 3
    // = 1.
    const json branch = {{"branch_length", 1}, {"hash", side_tip}, {"height", 4}, {"in_active_chain", false},
                         {"status", "valid-branch"}};
    // The order of the tips is not part of what is promised here, so both orders pass.
    EXPECT_TRUE((tips == json::array({active, branch})) || (tips == json::array({branch, active}))) << tips.dump();
}

TEST(TransactionJson, OutputsInputsAndTheWitnessProgram) {
    primitives::CTransaction tx;
    tx.version = 2;
    tx.lock_time = 77;
    primitives::CTxIn in;
    // The expected txid below starts with "ab": bytes are printed in storage order, not reversed.
    in.prevout.txid[0] = 0xab;
    in.prevout.index = 3;
    in.sequence = 5;
    // Set to a value on purpose although the expected input below has no member for it; the
    // whole-array comparison shows that it is not printed.
    in.unlocking_descriptor = {1, 2, 3};
    in.witness = {{0xde, 0xad}, {}};
    tx.vin.push_back(in);
    std::vector<uint8_t> p2bh = {0x51, 0x20};
    // The 34 bytes are a two-byte prefix and a 32-byte program. The next two scripts are one byte
    // shorter and one byte longer, to pin the exact length.
    p2bh.resize(34, 0x11);
    std::vector<uint8_t> short_script(p2bh.begin(), p2bh.end() - 1);
    std::vector<uint8_t> long_script = p2bh;
    long_script.push_back(0);
    tx.vout = {{150'000'000, p2bh}, {1, short_script}, {0, long_script}, {2'100'000'000'000'000, {}}};

    const json j = rpc::TransactionToJson(tx, nullptr);
    const std::string program = util::HexEncode(std::vector<uint8_t>(32, 0x11));
    EXPECT_EQ(j["is_coinbase"], false);
    EXPECT_EQ(j["lock_time"], 77);
    EXPECT_EQ(j["version"], 2);
    EXPECT_EQ(j["txid"], util::HexEncode(tx.GetTxid().span()));
    EXPECT_EQ(j["vin"], json::array({{{"sequence", 5},
                                      {"txid", "ab" + std::string(62, '0')},
                                      {"vout", 3},
                                      {"witness", json::array({"dead", ""})}}}));
    // Given only the script, the serializer can extract the program but reports its algorithm as
    // "unknown". 150'000'000 units print as 1.5 coins, at 100'000'000 units a coin.
    EXPECT_EQ(j["vout"][0], json({{"n", 0},
                                  {"pq", {{"algo", "unknown"}, {"program", program}}},
                                  {"script_pubkey", util::HexEncode(p2bh)},
                                  {"value", "1.50000000"}}));
    // With 33 or 35 bytes the script is no longer taken for a witness program, though its prefix
    // is the same, and "pq" is absent, not null.
    EXPECT_FALSE(j["vout"][1].contains("pq"));
    EXPECT_FALSE(j["vout"][2].contains("pq"));
    // An empty script is printed as an empty string and also gets no "pq".
    EXPECT_EQ(j["vout"][3], json({{"n", 3}, {"script_pubkey", ""}, {"value", "21000000.00000000"}}));

    // No inputs, no outputs: empty arrays; a default outpoint (index 0) is not a coinbase.
    primitives::CTransaction empty;
    EXPECT_EQ(rpc::TransactionToJson(empty, nullptr)["vin"], json::array());
    EXPECT_EQ(rpc::TransactionToJson(empty, nullptr)["vout"], json::array());
    EXPECT_EQ(rpc::TransactionToJson(empty, nullptr)["is_coinbase"], false);

    crypto::Destination destination;
    // With a Destination at hand the algorithm is known; a default one reports "DIL".
    EXPECT_EQ(rpc::WitnessProgramToJson(destination, destination.commitment.span()),
              json({{"algo", "DIL"}, {"program", std::string(64, '0')}}));

    std::vector<uint8_t> bytes;
    // The transaction has witness data, and the hex must equal the serialization made with the
    // last argument set to true.
    primitives::SerializeTransaction(tx, bytes, true);
    EXPECT_EQ(rpc::EncodeTransactionHex(tx), util::HexEncode(bytes));
}

}  // namespace
}  // namespace brivane::test
