// The pool's journal across a SIGKILL of a real brivod: a transaction that expired (its removal
// written to the journal) and that a peer's rebroadcast then brought back is in the pool after
// the restart, as it was at the crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "daemon/text_shape.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http_test_util.h"
#include "test_util/chain_fixture.h"
#include "test_util/time_scale.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A's expiry turn comes every 5 s and takes what is 10 s old: T expires 10 to 15 s after it was
// sent. B's rebroadcast (every second) brings it back within about a second of that turn, when
// the turn 10 s later finds it 9 s old at most: the test has about 14 s to kill A before T could
// expire again (a slow sanitizer run included).
TEST(JournalCrashEndToEnd, ATransactionAPeerBroughtBackAfterItsWrittenRemovalSurvivesAKill) {
    const TestKey key = TestKey::Generate();
    RpcNode a({"--disable-wallet", "--allow-generate", "--mempool-expiry-seconds", "10",
               "--mempool-persist-interval-seconds", "3600"});
    RpcNode b({"--disable-wallet", "--mempool-rebroadcast-seconds", "1", "--connect-peer",
               "127.0.0.1:" + std::to_string(a.p2p_port())});
    const std::string key_address = crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                                                          config::NetworkConfigFor(config::NetworkId::regtest).hrp);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, key_address})).size(), 1U);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const auto height_of_b = [&] { return NodeResult(b, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of_b() == 101; }, height_of_b, Scaled(60s)));

    const Json block = NodeResult(a, "getblock", {{"height", 1}});
    std::vector<uint8_t> txid_bytes;
    ASSERT_TRUE(util::HexDecode(block["tx"][0]["txid"].get<std::string>(), &txid_bytes));
    ASSERT_EQ(txid_bytes.size(), primitives::Hash256::kSize);
    const primitives::COutPoint coin{primitives::Hash256::FromSpan(std::span<const uint8_t, primitives::Hash256::kSize>(
                                         txid_bytes.data(), txid_bytes.size())),
                                     0};
    consensus::UTXOSet coins;
    coins.InsertOrAssign(coin, consensus::Coin{consensus::BlockSubsidy(1), key.script, 1, true});
    const TestKey payee = TestKey::Generate();
    const primitives::CTransaction paid =
        MakeSpend({{coin, &key}}, coins, {{consensus::BlockSubsidy(1) - 100'000, payee.script}});
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(paid, bytes, true);
    const std::vector<std::string> expected = {util::HexEncode(paid.GetTxid().span())};
    // Journaled by A as it is answered; B has it from A's announcement.
    ASSERT_TRUE(NodeResult(a, "sendrawtransaction", {{"hex", util::HexEncode(bytes)}}).is_string());
    const auto pool_of_b = [&] { return PoolIds(b); };
    ASSERT_TRUE(WaitForProgress([&] { return PoolIds(b) == expected; }, pool_of_b, Scaled(60s)));

    // Expired (its removal written), then back from B.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(a.process().err(), "[mempool] expired 1 transactions") == 1; },
                          Scaled(60s)))
        << a.process().err();
    ASSERT_TRUE(WaitUntil([&] { return PoolIds(a) == expected; }, Scaled(30s))) << a.process().err();
    a.process().Signal(SIGKILL);
    ASSERT_TRUE(a.process().WaitForExit(10s));
    ASSERT_EQ(Occurrences(a.process().err(), "[mempool] expired "), 1U) << "T left again before the kill";
    // B would bring it back again.
    ASSERT_EQ(b.Stop(), 0) << b.process().err();

    a.Restart({"--mempool-expiry-seconds", "3600"});
    EXPECT_EQ(PoolIds(a), expected) << a.process().err();
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
}

}  // namespace
}  // namespace brivane::test
