// Two real brivod nodes: the wallet node A pays three times in a chain (each payment spends the
// change of the one before) at the lowest fee rate, and better-paying transactions push all three
// out of its small pool at once. The other node B, cut off meanwhile, mines the first payment
// alone. Once A has B's block its wallet holds what the chain and its pool give it, without a
// restart: the first payment's change is unspent and counted, and a payment needing it works.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "consensus/coins.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "daemon/amount_text.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "primitives/transaction_serialize.h"
#include "test_util/chain_fixture.h"
#include "test_util/regtest_test.h"
#include "test_util/time_scale.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string OutPoint(const Json& txid, uint64_t index) { return txid.get<std::string>() + ":" + std::to_string(index); }

std::string TxHex(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return util::HexEncode(bytes);
}

// The first output of the coinbase at `height` of `node`'s chain, as the coin a spend signs for.
struct MinedCoin {
    primitives::COutPoint outpoint;
    consensus::Coin coin;
};

MinedCoin CoinbaseAt(const RpcNode& node, uint64_t height) {
    const Json coinbase = NodeResult(node, "getblock", {{"height", height}})["tx"][0];
    MinedCoin mined;
    std::vector<uint8_t> txid;
    EXPECT_TRUE(util::HexDecode(coinbase["txid"].get<std::string>(), &txid));
    if (txid.size() == 32) mined.outpoint.txid = primitives::Hash256::FromSpan(std::span<const uint8_t, 32>(txid.data(), 32));
    mined.outpoint.index = 0;
    mined.coin.value = static_cast<primitives::Amount>(Dovs(coinbase["vout"][0]["value"].get<std::string>()));
    EXPECT_TRUE(util::HexDecode(coinbase["vout"][0]["script_pubkey"].get<std::string>(), &mined.coin.script_pubkey));
    mined.coin.height = static_cast<uint32_t>(height);
    mined.coin.is_coinbase = true;
    return mined;
}

// A transaction of nobody's that fills the pool: `coin` spent into many small outputs, as close
// to `target_bytes` (serialized with witness) as whole outputs allow without passing it, at a fee
// rate far above the lowest.
primitives::CTransaction Filler(const TestKey& key, const MinedCoin& coin, uint64_t target_bytes) {
    crypto::Destination nobody;
    nobody.commitment.bytes.fill(0x42);
    const std::vector<uint8_t> script = consensus::MakeP2BHScript(nobody);
    constexpr primitives::Amount kPiece = 1000;
    const auto build = [&](std::size_t pieces) {
        primitives::CTransaction tx;
        tx.vin.resize(1);
        tx.vin[0].prevout = coin.outpoint;
        tx.vout.assign(pieces, primitives::CTxOut{kPiece, script});
        // Twenty dovs per byte of the whole transaction, more than per virtual byte.
        const auto fee = static_cast<primitives::Amount>(20 * (target_bytes + 64));
        tx.vout.push_back(primitives::CTxOut{coin.coin.value - fee - kPiece * static_cast<primitives::Amount>(pieces), script});
        SignInput(tx, 0, coin.coin, key);
        return tx;
    };
    const uint64_t bare = primitives::GetTransactionSizes(build(0)).total;
    const uint64_t per_output = 8 + 1 + script.size();
    std::size_t pieces = static_cast<std::size_t>((target_bytes - bare) / per_output);
    primitives::CTransaction tx = build(pieces);
    while (primitives::GetTransactionSizes(tx).total > target_bytes) tx = build(--pieces);
    return tx;
}

class WalletEvictEndToEnd : public RegtestTest {};

TEST_F(WalletEvictEndToEnd, AnEvictedChainOfPaymentsHidesNoCoinOnceTheFirstIsMinedElsewhere) {
    RpcNode a({"--allow-generate", "--mempool-limit-mb", "1"}, {}, 60s);
    const std::array<TestKey, 2> fill_keys = {TestKey::Generate(), TestKey::Generate()};
    // One coin for A's wallet, one for each filler; a hundred blocks paying nobody mature them.
    ASSERT_EQ(NodeResult(a, "generate", Json::array({1})).size(), 1U);
    for (const TestKey& key : fill_keys) {
        const std::string address = crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                                                           config::CurrentNetworkConfig().hrp);
        ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, address})).size(), 1U);
    }
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const uint64_t funded = Dovs(NodeResult(a, "getwalletinfo")["balance"].get<std::string>());

    RpcNode b({"--allow-generate", "--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())},
              {}, 60s);
    const auto height_of = [](const RpcNode& node) { return NodeResult(node, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of(b) == 103; }, [&] { return height_of(b); }, 30s));
    for (const Json& peer : NodeResult(b, "getpeerinfo")) NodeResult(b, "disconnectnode", {{"id", peer["id"]}});
    ASSERT_TRUE(WaitUntil([&] { return NodeResult(a, "getpeerinfo").empty() && NodeResult(b, "getpeerinfo").empty(); },
                          Scaled(30s)));

    // X1 -> X2 -> X3 at one dov per virtual byte.
    std::vector<Json> payments;
    for (int i = 0; i < 3; ++i) {
        payments.push_back(
            NodeResult(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}, {"fee_rate", 1}}));
        ASSERT_EQ(payments.back().value("accepted_to_mempool", false), true) << payments.back().dump();
    }
    for (std::size_t i = 1; i < payments.size(); ++i)
        ASSERT_EQ(payments[i]["metadata"]["vin"][0]["txid"], payments[i - 1]["txid"]) << "a chain of payments";
    const Json& x1 = payments[0];
    const std::string coin = OutPoint(x1["metadata"]["vin"][0]["txid"], x1["metadata"]["vin"][0]["vout"].get<uint64_t>());
    const Json& x1_change = x1["metadata"]["vout"].back();
    const std::string change = OutPoint(x1["txid"], x1_change["n"].get<uint64_t>());
    const uint64_t change_dovs = Dovs(x1_change["value"].get<std::string>());

    // Two fillers that together leave room for none of the payments: the second pushes all
    // three out in one trim.
    const Json info = NodeResult(a, "getmempoolinfo");
    uint64_t smallest = UINT64_MAX;
    for (const Json& payment : payments)
        smallest = std::min(smallest, NodeResult(a, "getmempoolentry", {{"txid", payment["txid"]}})["size_bytes"].get<uint64_t>());
    const uint64_t fillers_bytes = info["limit_bytes"].get<uint64_t>() - smallest / 2;
    const primitives::CTransaction first = Filler(fill_keys[0], CoinbaseAt(a, 2), fillers_bytes / 2);
    const primitives::CTransaction second =
        Filler(fill_keys[1], CoinbaseAt(a, 3), fillers_bytes - primitives::GetTransactionSizes(first).total);
    for (const primitives::CTransaction* filler : {&first, &second}) {
        const Json sent = CallNode(a, "sendrawtransaction", {{"hex", TxHex(*filler)}});
        ASSERT_TRUE(sent.contains("result")) << sent.dump().substr(0, 400);
    }
    std::set<std::string> pool;
    for (const Json& txid : NodeResult(a, "getrawmempool")) pool.insert(txid.get<std::string>());
    ASSERT_EQ(pool.size(), 2U) << "every payment was evicted";

    const auto held_by_a = [&a] {
        std::map<std::string, bool> held;
        for (const Json& utxo : NodeResult(a, "listutxos"))
            held[OutPoint(utxo["txid"], utxo["vout"].get<uint64_t>())] = utxo["spent"].get<bool>();
        return held;
    };
    const std::map<std::string, bool> only_the_coin{{coin, false}};
    EXPECT_TRUE(WaitUntil([&] { return held_by_a() == only_the_coin; }, Scaled(30s)));
    EXPECT_EQ(held_by_a(), only_the_coin);
    EXPECT_EQ(Dovs(NodeResult(a, "getwalletinfo")["balance"].get<std::string>()), funded);

    // B mines X1 alone and A follows B's block.
    ASSERT_EQ(NodeResult(b, "sendrawtransaction", {{"hex", x1["hex"]}}), x1["txid"]);
    ASSERT_EQ(NodeResult(b, "generatetoaddress", Json::array({1, RegtestAddress(7)})).size(), 1U);
    const Json tip = NodeResult(b, "getbestblockhash");
    NodeResult(b, "addnode", {{"address", "127.0.0.1:" + std::to_string(a.p2p_port())}});
    ASSERT_TRUE(WaitForProgress([&] { return NodeResult(a, "getbestblockhash") == tip; },
                                [&] { return NodeResult(a, "getbestblockhash"); }, 60s))
        << a.process().err();

    const std::map<std::string, bool> after_x1{{coin, true}, {change, false}};
    EXPECT_TRUE(WaitUntil([&] { return held_by_a() == after_x1; }, Scaled(30s)));
    EXPECT_EQ(held_by_a(), after_x1) << "X1's change is not spent by the payments that are nowhere";
    EXPECT_EQ(Dovs(NodeResult(a, "getwalletinfo")["balance"].get<std::string>()), change_dovs);
    const Json all_but_fee =
        CallNode(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", AmountText(change_dovs - 1'000'000)}});
    EXPECT_EQ(all_but_fee.value("result", Json::object()).value("accepted_to_mempool", false), true)
        << all_but_fee.dump();

    EXPECT_EQ(b.Stop(), 0) << b.process().err();
    EXPECT_EQ(a.Stop(), 0) << a.process().err();
}

}  // namespace
}  // namespace brivane::test
