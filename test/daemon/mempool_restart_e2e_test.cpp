// The pool of a real brivod across a kill and a restart: a payment is in the pool's journal on
// disk when its reply arrives, a payment that left the pool stays gone (also when a peer's
// transaction replaced it), a chain of unconfirmed payments comes back whole (also on a parent
// that a chain switch returned to the pool), and a directory where mempool.json or seeds.json
// should be is only a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/coinbase_of.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "test_util/time_scale.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/persist_journal.h"
#include "rpc/http_test_util.h"
#include "test_util/chain_fixture.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string AddressOf(const TestKey& key) {
    return crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                                 config::NetworkConfigFor(config::NetworkId::regtest).hrp);
}

// The pool's txids, sorted.

std::string Hex(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return util::HexEncode(bytes);
}

// `length` signed payments in a row, the first spending the coinbase of block `height` (which
// pays `key`), each later one spending the output of the one before; as hex, in that order.
std::vector<std::string> PaymentChain(const RpcNode& node, const TestKey& key, uint32_t height, std::size_t length) {
    consensus::UTXOSet coins;
    primitives::COutPoint spent = CoinbaseOf(node, key, height, &coins);
    primitives::Amount value = consensus::BlockSubsidy(height);
    std::vector<TestKey> payees(length);
    const TestKey* owner = &key;
    std::vector<std::string> chain;
    for (TestKey& payee : payees) {
        payee = TestKey::Generate();
        value -= 100'000;
        const primitives::CTransaction tx = MakeSpend({{spent, owner}}, coins, {{value, payee.script}});
        chain.push_back(Hex(tx));
        spent = primitives::COutPoint{tx.GetTxid(), 0};
        coins.InsertOrAssign(spent, consensus::Coin{value, payee.script, 0, false});
        owner = &payee;
    }
    return chain;
}

// A payment by "sendtoaddress" and one by "sendrawtransaction", then SIGKILL the moment the second
// reply is in: both are in the journal then (mempool.json is not rewritten per payment) and in the
// pool after the restart; the clean stop's full save empties the journal. With persistence off
// nothing is written.
TEST(MempoolRestartEndToEnd, APaymentIsOnDiskWhenItsReplyArrives) {
    const TestKey key = TestKey::Generate();
    RpcNode node({"--allow-generate"});
    const std::string wallet_address = NodeResult(node, "getnewaddress").value("address", "");
    ASSERT_FALSE(wallet_address.empty());
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, wallet_address})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, AddressOf(key)})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);

    const Json paid = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1.5"}});
    ASSERT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    const std::string raw = PaymentChain(node, key, 2, 1).at(0);
    const Json raw_txid = NodeResult(node, "sendrawtransaction", {{"hex", raw}});
    ASSERT_TRUE(raw_txid.is_string());
    node.process().Signal(SIGKILL);
    ASSERT_TRUE(node.process().WaitForExit(10s));
    const std::filesystem::path pool_file = node.data_dir() / "mempool.json";
    const std::filesystem::path journal_file = node.data_dir() / "mempool.json.journal";
    std::vector<std::string> expected = {paid.value("txid", ""), raw_txid.get<std::string>()};
    std::sort(expected.begin(), expected.end());
    {
        rpc::MempoolJournal reader(journal_file);
        rpc::JournalContents contents;
        std::string error;
        ASSERT_TRUE(reader.Replay(&contents, &error)) << error;
        std::vector<std::string> journaled;
        for (const rpc::JournalRecord& record : contents.records)
            journaled.push_back(util::HexEncode(record.tx.GetTxid().span()));
        std::sort(journaled.begin(), journaled.end());
        EXPECT_EQ(journaled, expected);
    }

    node.Restart();
    EXPECT_NE(node.process().err().find("[mempool] replayed journal entries accepted=2 rejected=0"),
              std::string::npos)
        << node.process().err();
    EXPECT_EQ(PoolIds(node), expected);
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    EXPECT_EQ(std::filesystem::file_size(journal_file), 0U) << "the shutdown save holds both";

    std::filesystem::remove(pool_file);
    std::filesystem::remove(journal_file);
    node.Restart({"--no-mempool-persist"});
    EXPECT_TRUE(NodeResult(node, "sendrawtransaction", {{"hex", raw}}).is_string());
    EXPECT_FALSE(std::filesystem::exists(pool_file));
    EXPECT_FALSE(std::filesystem::exists(journal_file));
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    EXPECT_FALSE(std::filesystem::exists(pool_file));
    EXPECT_FALSE(std::filesystem::exists(journal_file));
}

// A payment expires, the wallet pays again with the coin it released, and the node is killed
// before any full save: the restart brings back the second payment, the one the caller was told
// about, not the expired one ahead of it.
TEST(MempoolRestartEndToEnd, AnExpiredPaymentDoesNotComeBackAheadOfTheOneThatTookItsCoin) {
    // The second payment must not expire before the kill: between its admission and the kill lie
    // its journal write, the wallet's save and the reply, 3 to 6 s under ThreadSanitizer on a
    // busy machine. The expiry pass runs every 5 s, so the first payment leaves 40 to 45 s after
    // its admission.
    RpcNode node({"--allow-generate", "--mempool-expiry-seconds", "40", "--mempool-persist-interval-seconds", "3600"});
    const std::string wallet_address = NodeResult(node, "getnewaddress").value("address", "");
    ASSERT_FALSE(wallet_address.empty());
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, wallet_address})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const Json expired = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
    ASSERT_EQ(expired.value("accepted_to_mempool", false), true) << expired.dump();
    const auto pool_size = [&] { return PoolIds(node).size(); };
    ASSERT_TRUE(WaitForProgress([&] { return PoolIds(node).empty(); }, pool_size, Scaled(90s)));
    const Json paid = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "2.5"}});
    ASSERT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    node.process().Signal(SIGKILL);
    ASSERT_TRUE(node.process().WaitForExit(10s));

    node.Restart({"--mempool-expiry-seconds", "3600"});
    EXPECT_EQ(PoolIds(node), std::vector<std::string>{paid.value("txid", "")}) << node.process().err();
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
}

// A payment that cannot be made durable (the journal's path leads to a full device) is answered
// with an error naming the OS reason, and is nowhere: not in the pool, not in the wallet, not
// announced to the peer. Once the journal can be written again, the next payment takes the same
// coin and is relayed.
TEST(MempoolRestartEndToEnd, APaymentThatCannotBeMadeDurableIsAnErrorAndGoesNowhere) {
    RpcNode a({"--allow-generate"});
    RpcNode b({"--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});
    const std::string wallet_address = NodeResult(a, "getnewaddress").value("address", "");
    ASSERT_FALSE(wallet_address.empty());
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, wallet_address})).size(), 1U);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const auto height_of_b = [&] { return NodeResult(b, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of_b() == 101; }, height_of_b, Scaled(60s)));
    const Json before = NodeResult(a, "getwalletinfo");

    const std::filesystem::path journal_file = a.data_dir() / "mempool.json.journal";
    std::filesystem::create_symlink("/dev/full", journal_file);
    const Json refused = CallNode(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1.5"}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"].value("message", ""),
              "failed to persist transaction: " + journal_file.string() + ": No space left on device");
    EXPECT_EQ(PoolIds(a), std::vector<std::string>{});
    EXPECT_EQ(NodeResult(a, "getwalletinfo"), before);

    std::filesystem::remove(journal_file);
    const Json paid = NodeResult(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1.5"}});
    ASSERT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    const std::vector<std::string> expected = {paid.value("txid", "")};
    const auto pool_of_b = [&] { return PoolIds(b); };
    EXPECT_TRUE(WaitForProgress([&] { return PoolIds(b) == expected; }, pool_of_b, Scaled(60s)))
        << "the refused payment would conflict with this one";
    EXPECT_EQ(PoolIds(a), expected);
    const std::string err = a.process().err();
    std::size_t announcements = 0;
    for (std::size_t at = err.find("[relay] tx announced "); at != std::string::npos;
         at = err.find("[relay] tx announced ", at + 1))
        ++announcements;
    EXPECT_EQ(announcements, 1U) << err;
    ASSERT_EQ(b.Stop(), 0) << b.process().err();
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
}

// A replaceable payment answered by "sendrawtransaction" is replaced by a transaction relayed
// from a peer (which the journal has no record of); the node is killed at once: after the
// restart the payment is not back in the pool to be mined.
TEST(MempoolRestartEndToEnd, APaymentAPeersReplacementTookOutStaysGoneAfterAKill) {
    const TestKey key = TestKey::Generate();
    RpcNode a({"--disable-wallet", "--allow-generate"});
    RpcNode b({"--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, AddressOf(key)})).size(), 1U);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const auto height_of_b = [&] { return NodeResult(b, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of_b() == 101; }, height_of_b, Scaled(60s)));

    consensus::UTXOSet coins;
    const primitives::COutPoint coin = CoinbaseOf(a, key, 1, &coins);
    const TestKey payee = TestKey::Generate();
    const auto spend = [&](primitives::Amount fee) {
        return MakeSpend({{coin, &key, 0xFFFFFFFD}}, coins, {{consensus::BlockSubsidy(1) - fee, payee.script}});
    };
    const primitives::CTransaction paid = spend(100'000);
    const primitives::CTransaction replacement = spend(400'000);
    ASSERT_TRUE(NodeResult(a, "sendrawtransaction", {{"hex", Hex(paid)}}).is_string());
    ASSERT_TRUE(NodeResult(b, "sendrawtransaction", {{"hex", Hex(replacement)}}).is_string());
    const std::vector<std::string> replaced = {util::HexEncode(replacement.GetTxid().span())};
    const auto pool_of_a = [&] { return PoolIds(a); };
    ASSERT_TRUE(WaitForProgress([&] { return PoolIds(a) == replaced; }, pool_of_a, Scaled(60s)));
    a.process().Signal(SIGKILL);
    ASSERT_TRUE(a.process().WaitForExit(10s));
    ASSERT_EQ(b.Stop(), 0) << b.process().err();

    a.Restart();
    const std::vector<std::string> after = PoolIds(a);
    EXPECT_EQ(std::count(after.begin(), after.end(), util::HexEncode(paid.GetTxid().span())), 0)
        << a.process().err();
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
}

// mempool.json lists the pool by txid, so most payments of a chain come before the payment they
// spend; a clean restart still brings back every one of them.
TEST(MempoolRestartEndToEnd, AChainOfPaymentsComesBackWholeAfterARestart) {
    constexpr std::size_t kLength = 120;
    const TestKey key = TestKey::Generate();
    RpcNode node({"--disable-wallet", "--allow-generate"});
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, AddressOf(key)})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    for (const std::string& hex : PaymentChain(node, key, 1, kLength))
        ASSERT_TRUE(NodeResult(node, "sendrawtransaction", {{"hex", hex}}).is_string());
    const std::vector<std::string> before = PoolIds(node);
    ASSERT_EQ(before.size(), kLength);
    const Json info = NodeResult(node, "getmempoolinfo");

    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    node.Restart();
    EXPECT_NE(node.process().err().find("[mempool] loaded persisted entries accepted=120 rejected=0"),
              std::string::npos)
        << node.process().err();
    EXPECT_EQ(PoolIds(node), before);
    EXPECT_EQ(NodeResult(node, "getmempoolinfo").value("bytes", uint64_t{0}), info.value("bytes", uint64_t{1}));
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
}

// A chain switch returns a mined payment P to the pool under payments that spend its change: C1
// kept in mempool.json by a clean stop, C2 in the journal, both written before P's record. After a
// SIGKILL the restart brings back all three, each after its parent, and counts each once.
TEST(MempoolRestartEndToEnd, PaymentsOnAParentAChainSwitchReturnedComeBackAfterACrash) {
    // No periodic save: only the clean stop writes mempool.json.
    RpcNode a({"--allow-generate", "--mempool-persist-interval-seconds", "3600"});
    const std::string wallet_address = NodeResult(a, "getnewaddress").value("address", "");
    ASSERT_FALSE(wallet_address.empty());
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, wallet_address})).size(), 1U);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    RpcNode b({"--allow-generate", "--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});
    const auto height_of_b = [&] { return NodeResult(b, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of_b() == 101; }, height_of_b, Scaled(60s)));
    // Apart from here on: a peer the operator disconnected is not dialled again until "addnode".
    for (const Json& peer : NodeResult(b, "getpeerinfo")) NodeResult(b, "disconnectnode", {{"id", peer["id"]}});
    ASSERT_TRUE(WaitUntil([&] { return NodeResult(a, "getpeerinfo").empty() && NodeResult(b, "getpeerinfo").empty(); },
                          Scaled(30s)));

    const auto pay = [&a] {
        const Json paid = NodeResult(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
        EXPECT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
        return paid;
    };
    const auto spent_txid = [](const Json& paid) { return paid["metadata"]["vin"].at(0)["txid"].get<std::string>(); };
    const Json p = pay();
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, RegtestAddress(7)})).size(), 1U);
    const Json c1 = pay();
    ASSERT_EQ(spent_txid(c1), p["txid"]);
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    a.Restart();
    const Json c2 = pay();
    ASSERT_EQ(spent_txid(c2), c1["txid"]);

    // B's branch, one block longer, takes P's block away.
    ASSERT_EQ(NodeResult(b, "generatetoaddress", Json::array({2, RegtestAddress(8)})).size(), 2U);
    const std::string winning_tip = NodeResult(b, "getbestblockhash").get<std::string>();
    NodeResult(b, "addnode", {{"address", "127.0.0.1:" + std::to_string(a.p2p_port())}});
    std::vector<std::string> expected = {p.value("txid", ""), c1.value("txid", ""), c2.value("txid", "")};
    std::sort(expected.begin(), expected.end());
    const auto state_of_a = [&] { return std::make_pair(NodeResult(a, "getbestblockhash"), PoolIds(a)); };
    ASSERT_TRUE(WaitForProgress([&] { return state_of_a() == std::make_pair(Json(winning_tip), expected); },
                                state_of_a, Scaled(60s)))
        << a.process().err();

    a.process().Signal(SIGKILL);
    ASSERT_TRUE(a.process().WaitForExit(10s));
    a.Restart();
    const std::string err = a.process().err();
    EXPECT_NE(err.find("[mempool] loaded persisted entries accepted=1 rejected=0"), std::string::npos) << err;
    EXPECT_NE(err.find("[mempool] replayed journal entries accepted=2 rejected=0"), std::string::npos) << err;
    EXPECT_EQ(PoolIds(a), expected);
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    ASSERT_EQ(b.Stop(), 0) << b.process().err();
}

// Only regular files are read: a directory at either name is a warning, and the node starts with
// an empty pool and without seeds from the file.
TEST(MempoolRestartEndToEnd, ADirectoryAtThePoolOrSeedsFileIsOnlyAWarning) {
    RpcNode node({"--disable-wallet"});
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    const std::filesystem::path pool_file = node.data_dir() / "mempool.json";
    const std::filesystem::path seeds_file = node.data_dir() / "seeds.json";
    std::filesystem::remove(pool_file);
    std::filesystem::create_directories(pool_file / "inner");
    std::filesystem::create_directories(seeds_file / "inner");

    node.Restart();
    const std::string err = node.process().err();
    EXPECT_NE(err.find("[mempool] warn: failed to load persisted mempool: failed to open " + pool_file.string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[brivod] warn: failed to load seeds.json: not a regular file: " + seeds_file.string()),
              std::string::npos)
        << err;
    EXPECT_EQ(PoolIds(node), std::vector<std::string>{});
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    EXPECT_TRUE(std::filesystem::is_directory(pool_file / "inner"));
}

}  // namespace
}  // namespace brivane::test
