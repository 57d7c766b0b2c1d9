// The network methods through the dispatcher: a node without any networking component, one with
// idle components (a peer manager that never started, a sync manager, an address book and DNS
// seeds of numeric hosts, so nothing waits on a resolver), and one that reaches a real peer
// over loopback with "addnode". Also the address texts the methods split, mask and match.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/chain_params.h"
#include "net/addrman.h"
#include "net/dns_seed.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "net/time_offsets.h"
#include "node/block_sync.h"
#include "rpc/methods/node_address.h"
#include "rpc/mining_test_util.h"
#include "rpc/rpc_test_util.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// The hash in the byte order the methods print, for comparison with "bestblockhash".
std::string GenesisHash() { return util::HexEncode(Regtest().genesis_hash.span()); }

// Whole seconds since the epoch, the unit of block times and resolve times, so the results can be
// compared directly with both.
uint64_t NowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The server starts without networking, and AttachComponents swaps in one that holds pointers to
// the members below. The address book and the DNS seeds are plain members that survive such a
// swap, while the peer manager and the sync manager are replaced with the server.
class NetworkMethods : public RpcChainTest {
protected:
    // Users go before what they use: the server points to the sync and peer managers, and the sync
    // manager was given the peer manager and the chain. The base comes last because it owns the
    // chain.
    void TearDown() override {
        server.reset();
        sync.reset();
        peers.reset();
        RpcChainTest::TearDown();
    }

    // Replaces the server by one that refers to a fresh set of idle components.
    void AttachComponents(bool seed_node, uint64_t mempool_limit_bytes = uint64_t{300} * 1'048'576) {
        // The old server and sync manager must be gone before the peer manager is replaced further
        // down, since both were given a pointer to it.
        server.reset();
        sync.reset();
        config::NetworkConfig config = net::test::LoopbackConfig(true);
        // These hosts are reported as configuration. Lookups work on the list held by dns_seeds,
        // which a test sets by itself, so the two lists may differ.
        config.dns_seeds = {"seed.example"};
        config.static_seeds = {"10.1.1.1", "10.1.1.2"};
        peers = std::make_unique<net::PeerManager>(config);
        sync = std::make_unique<node::BlockSyncManager>(*chain, peers.get());
        server = std::make_unique<rpc::RpcServer>(nullptr, false, *chain, peers.get(), sync.get(), &addrman,
                                                  &dns_seeds, seed_node, std::string(), false, false,
                                                  mempool_limit_bytes, std::string(), 0, 0, 0);
    }

    // The message of a call that must fail with `code`.
    std::string Failure(const std::string& method, const json& params, int code = -32603) {
        // A missing code reads as 0 and fails the comparison with the request in the message,
        // instead of throwing. The text is returned so that callers can compare it whole or search
        // in it.
        const json error = CallError(method, params);
        EXPECT_EQ(error.value("code", 0), code) << method << " " << params.dump() << " " << error.dump();
        return error.value("message", std::string());
    }

    net::AddrManager addrman;
    // Private answers are dropped, so 127.0.0.1 stands for a seed that answers with nothing usable.
    net::DnsSeedManager dns_seeds{false};
    // Null until AttachComponents runs, which is the state the test without components relies on.
    std::unique_ptr<net::PeerManager> peers;
    std::unique_ptr<node::BlockSyncManager> sync;
};

TEST_F(NetworkMethods, WithoutComponentsReportsZerosAndRefusesActions) {
    // Port, service bits and encryption are expected as the active network configuration has them,
    // so a change of those settings does not break the test.
    const config::NetworkConfig& config = config::CurrentNetworkConfig();
    const json info = Call("getnetworkinfo");
    // The whole object is compared, so fields that need a peer manager, such as "listening" and
    // "outbound_target", must be absent here rather than zero.
    EXPECT_EQ(info, json({{"addrman_entries", 0},
                          {"cached_seed_peers", 0},
                          {"dns_seeds", json::array()},
                          {"dns_seeds_failed", 0},
                          {"dns_seeds_resolved", 0},
                          {"dns_seeds_total", 0},
                          {"encryption_default", config.transport_mode == 0},
                          {"inbound", 0},
                          {"inbound_seen", false},
                          {"network", "regtest"},
                          {"outbound", 0},
                          {"p2p_port", config.p2p_port},
                          {"peer_count", 0},
                          {"pending_blocks", 0},
                          {"reachable", false},
                          {"relayfee", 1.0},
                          {"rpc_port_default", 18445},
                          {"seeds_dns_addresses", 0},
                          {"seeds_dns_failures", 0},
                          {"seeds_dns_lookups", 0},
                          {"seeds_resolved", 0},
                          {"seeds_static", 0},
                          {"service_bits", config.services},
                          {"stalls_detected", 0},
                          {"static_seeds", json::array()},
                          {"time_offset", net::GetMedianTimeOffset()}}));
    // A numeric comparison would accept 1 for 1.0, so the text is searched for the real form.
    EXPECT_NE(info.dump().find("\"relayfee\":1.0,"), std::string::npos) << info.dump();

    EXPECT_EQ(Call("getpeerinfo"), json::array());
    EXPECT_EQ(Call("getaddednodeinfo"), json::array());
    EXPECT_EQ(Call("listdnsseeds"), json::array());
    EXPECT_EQ(Call("getseedhealth"), json({{"is_seed_node", false}}));

    EXPECT_EQ(Failure("addnode", {{"address", "127.0.0.1"}}), "P2P networking is disabled");
    EXPECT_EQ(Failure("disconnectnode", {{"id", 1}}), "P2P networking is disabled");
    EXPECT_EQ(Failure("setnetworklimits", json::object()), "block sync manager unavailable");
    // An absent seed manager answers with -32601, the code for a method that does not exist, while
    // the calls above fail with -32603.
    EXPECT_EQ(Failure("refreshdnsseeds", json::object(), -32601), "DNS seed manager is not available");

    // Without a peer manager "no active peers" is never claimed; the headers are the chain's own.
    const json health = Call("gethealth");
    const uint64_t genesis_time = Regtest().genesis_block.time;
    // The differences below are unsigned and would wrap to huge numbers if the genesis block lay
    // in the future.
    ASSERT_LT(genesis_time, NowSeconds());
    const uint64_t age = health["chain"].value("tip_age_seconds", uint64_t{0});
    // The clock is read again after the answer, so the age may lag by up to five seconds but never
    // lead. If the answer says 1000 and the clock now gives 1003, the bounds are 998 and 1003.
    EXPECT_GE(age, NowSeconds() - genesis_time - 5);
    EXPECT_LE(age, NowSeconds() - genesis_time);
    // The age is copied from the answer, having been bounded above, so that the rest of the object
    // can be compared exactly.
    json expected_chain = {{"bestblockhash", GenesisHash()},
                           {"blocks", 0},
                           {"chain", "regtest"},
                           {"difficulty_bits", Regtest().genesis_bits},
                           {"headers", 0},
                           {"initial_block_download", false},
                           {"telemetry",
                            {{"max_reorg_depth", 0},
                             {"orphan_blocks", 0},
                             {"reorg_events", 0},
                             {"utxo_snapshot_dirty", false},
                             {"utxo_snapshot_failures", 0}}},
                           {"tip_age_seconds", age},
                           {"tip_timestamp", genesis_time}};
    // The one warning present makes "ok" false, and the service bits are 0 because there is no
    // peer manager to supply them.
    EXPECT_EQ(health, json({{"chain", expected_chain},
                            {"mempool",
                             {{"bytes", 0}, {"limit_bytes", uint64_t{300} * 1'048'576}, {"mempoolminfee", 1.0}, {"size", 0}}},
                            {"ok", false},
                            {"peers", {{"inbound", 0}, {"outbound", 0}, {"service_bits", 0}, {"total", 0}}},
                            {"warnings", {"no blocks connected yet"}}}));
}

TEST_F(NetworkMethods, IdleComponentsAreReportedAndTheHealthWarnsOfMissingPeers) {
    AttachComponents(/*seed_node=*/true);
    // Two addresses are added, one with the flag false and one with it true. Both count in
    // "addrman_entries" and "known_addresses".
    addrman.Add("10.0.0.1", 9375, false);
    addrman.Add("10.0.0.2", 9375, true);
    addrman.RecordDnsSeedLookup(4, 1);
    addrman.RecordStaticSeeds(2);
    // Taken before the refresh below, so the later comparison also requires that refreshing the
    // seeds leaves these address book counters alone.
    const net::AddrManager::SeedStats seed_stats = addrman.GetSeedStats();
    dns_seeds.SetSeeds({"127.0.0.1", "192.0.2.1", "198.51.100.7"});

    // Every seed is resolved on the spot: the private one yields nothing usable and counts as a
    // failure, the others are cached.
    const uint64_t before = NowSeconds();
    const json seeds = Call("refreshdnsseeds");
    // An assertion rather than an expectation, because the elements are indexed next.
    ASSERT_EQ(seeds.size(), 3u) << seeds.dump();
    // A failed attempt raises both counters but leaves the resolve time at 0, so that time marks
    // the last success.
    EXPECT_EQ(seeds[0], json({{"addresses", json::array()},
                              {"host", "127.0.0.1"},
                              {"last_resolve_time", 0},
                              {"resolve_attempts", 1},
                              {"resolve_failures", 1}}));
    for (const std::string host : {"192.0.2.1", "198.51.100.7"}) {
        const json& seed = host == "192.0.2.1" ? seeds[1] : seeds[2];
        EXPECT_EQ(seed["addresses"], json::array({host}));
        EXPECT_EQ(seed["host"], host);
        // The clock readings before and after the call bracket the resolve time, which is the
        // closest check possible without a fixed clock.
        EXPECT_GE(seed["last_resolve_time"].get<uint64_t>(), before);
        EXPECT_LE(seed["last_resolve_time"].get<uint64_t>(), NowSeconds());
        EXPECT_EQ(seed["resolve_attempts"], 1);
        EXPECT_EQ(seed["resolve_failures"], 0);
    }
    // Listing reports the stored state. If it resolved again, "resolve_attempts" would be 2 and
    // the comparison would fail.
    EXPECT_EQ(Call("listdnsseeds"), seeds);

    const json info = Call("getnetworkinfo");
    EXPECT_EQ(info["addrman_entries"], 2);
    EXPECT_EQ(info["cached_seed_peers"], 2);
    // This list comes from the configuration and has one host, while the total below counts the
    // three hosts set on the seed manager.
    EXPECT_EQ(info["dns_seeds"], json::array({"seed.example"}));
    EXPECT_EQ(info["dns_seeds_failed"], 1);
    EXPECT_EQ(info["dns_seeds_resolved"], 2);
    EXPECT_EQ(info["dns_seeds_total"], 3);
    EXPECT_EQ(info["seeds_resolved"], 2);
    // The lookup counters come from the address book, not from the seed manager, whose own figures
    // are the "dns_seeds_" fields above.
    EXPECT_EQ(info["seeds_dns_lookups"], seed_stats.dns_lookups);
    EXPECT_EQ(info["seeds_dns_addresses"], seed_stats.dns_addresses);
    EXPECT_EQ(info["seeds_dns_failures"], seed_stats.dns_failures);
    EXPECT_EQ(info["seeds_static"], 2);
    EXPECT_EQ(info["static_seeds"], json::array({"10.1.1.1", "10.1.1.2"}));
    // These two fields exist once a peer manager is attached. This one was never started, so it
    // does not listen.
    EXPECT_EQ(info["listening"], false);
    EXPECT_EQ(info["outbound_target"], 8);
    EXPECT_EQ(info["peer_count"], 0);

    const json seed_health = Call("getseedhealth");
    EXPECT_EQ(seed_health["is_seed_node"], true);
    EXPECT_EQ(seed_health["known_addresses"], 2);
    EXPECT_EQ(seed_health["listening"], false);
    EXPECT_EQ(seed_health["reachable"], false);
    ASSERT_EQ(seed_health["seeds"].size(), 3u);
    // Seed health gives the number of cached addresses where "listdnsseeds" gives the addresses
    // themselves.
    EXPECT_EQ(seed_health["seeds"][0], json({{"address_count", 0},
                                             {"host", "127.0.0.1"},
                                             {"last_resolve_time", 0},
                                             {"resolve_attempts", 1},
                                             {"resolve_failures", 1}}));
    EXPECT_EQ(seed_health["seeds"][1]["address_count"], 1);

    json health = Call("gethealth");
    EXPECT_EQ(health["warnings"], json::array({"no blocks connected yet", "no active peers"}));
    EXPECT_EQ(health["ok"], false);
    // The service bits are now 3, although no peer is connected: they describe this node and need
    // only the peer manager.
    EXPECT_EQ(health["peers"], json({{"inbound", 0}, {"outbound", 0}, {"service_bits", 3}, {"total", 0}}));

    ChainFixture fixture;
    fixture.MineBlocks(2);
    // With blocks above genesis the first warning must disappear while the one about peers stays.
    Feed(fixture);
    health = Call("gethealth");
    EXPECT_EQ(health["warnings"], json::array({"no active peers"}));
    EXPECT_EQ(health["chain"]["blocks"], 2);
    EXPECT_EQ(health["chain"]["bestblockhash"], util::HexEncode(fixture.Tip().GetHash().span()));
    EXPECT_EQ(health["chain"]["tip_timestamp"], fixture.Tip().time);
    EXPECT_EQ(health["chain"]["initial_block_download"], false);
}

TEST_F(NetworkMethods, MempoolWarningFromNinetyPercentOfTheLimit) {
    // With a limit of 1000 bytes the warning is due at 900, which the two entries below approach
    // and then reach.
    AttachComponents(false, /*mempool_limit_bytes=*/1000);
    ChainFixture fixture;
    fixture.MineBlocks(1);
    Feed(fixture);
    const auto add_entry = [&](uint8_t tag, uint64_t size) {
        rpc::RpcServer::MempoolEntry entry;
        // The lock time is what makes the two transactions differ. Without it both would have the
        // same txid and could not stand side by side in the pool.
        entry.tx.lock_time = tag;
        entry.txid = entry.tx.GetTxid();
        entry.size_bytes = size;
        rpc::RpcServerTestAccess::Insert(*server, entry);
    };
    // One byte under the threshold: 899 of 1000 gives no mempool warning.
    add_entry(1, 899);
    json health = Call("gethealth");
    EXPECT_EQ(health["mempool"], json({{"bytes", 899}, {"limit_bytes", 1000}, {"mempoolminfee", 1.0}, {"size", 1}}));
    EXPECT_EQ(health["warnings"], json::array({"no active peers"}));
    // The total becomes 899 + 1 = 900, exactly 90 percent, and the warning appears after the one
    // about peers.
    add_entry(2, 1);
    health = Call("gethealth");
    EXPECT_EQ(health["warnings"], json::array({"no active peers", "mempool usage above 90% of configured limit"}));
}

TEST_F(NetworkMethods, SetNetworkLimitsAppliesEachGivenLimitAndDefaultsTheRest) {
    AttachComponents(false);
    // What each limit becomes when the request does not name it. The expected objects below start
    // from a copy of this one and change a single field.
    const json defaults = {{"block_per_sec", 20},
                           {"getdata_per_sec", 200},
                           {"headers_per_sec", 50},
                           {"inv_per_sec", 1000},
                           {"tx_per_sec", 200}};
    struct Case {
        json params;
        json expected;
    };
    json only_tx = defaults;
    // Zero is a value like any other here and must not be taken for a missing field.
    only_tx["tx_per_sec"] = 0;
    json all = {{"block_per_sec", 1},
                {"getdata_per_sec", 2},
                {"headers_per_sec", 3},
                {"inv_per_sec", 4},
                {"tx_per_sec", 5}};
    json truncated = defaults;
    truncated["block_per_sec"] = 7;
    json wrapped = defaults;
    // A negative integer is converted modulo 2^64, so -1 becomes 18446744073709551615. A negative
    // real is treated differently and is refused as out of range.
    wrapped["inv_per_sec"] = UINT64_MAX;
    const std::vector<Case> cases = {
        {json::object(), defaults},
        {json::array({1, 2, 3}), defaults},
        {all, all},
        {{{"tx_per_sec", 0}}, only_tx},  // the others go back to their defaults, not their last values
        {{{"block_per_sec", 7.9}}, truncated},
        {{{"inv_per_sec", -1}}, wrapped},
    };
    // The cases run in order against one server, so each answer would show a limit left over from
    // the case before it.
    for (const Case& c : cases) EXPECT_EQ(Call("setnetworklimits", c.params), c.expected) << c.params.dump();

    for (const json& bad : {json{{"block_per_sec", "1"}}, json{{"tx_per_sec", true}}, json{{"inv_per_sec", nullptr}}}) {
        // The JSON library raises this error and puts its own prefix before the text, so a part of
        // the message is searched for. A string of digits, a boolean and null all fail to count as
        // numbers.
        EXPECT_NE(Failure("setnetworklimits", bad).find("type must be number"), std::string::npos) << bad.dump();
    }
}

TEST_F(NetworkMethods, AddNodeAndDisconnectNodeRefuseBadParameters) {
    AttachComponents(false);
    struct Case {
        json params;
        int code;
        std::string message;
    };
    // An empty or non-numeric port makes std::stoi throw, and "stoi" is the text of that
    // exception. Eleven digits overflow an int and end as code -32600 instead. 83980 is 65536 +
    // 18444, so cutting it to 16 bits would quietly give a usable port; 65536 would likewise
    // become 0 and -1 would become 65535.
    const std::vector<Case> add_cases = {
        {json::object(), -32603, "addnode expects params.address"},
        {json::array({"127.0.0.1"}), -32603, "addnode expects params.address"},
        {{{"address", "127.0.0.1:"}}, -32603, "stoi"},
        {{{"address", "127.0.0.1:port"}}, -32603, "stoi"},
        {{{"address", "127.0.0.1:99999999999"}}, -32600, "invalid request"},
        {{{"address", "127.0.0.1:83980"}}, -32603, "port out of range"},
        {{{"address", "127.0.0.1:65536"}}, -32603, "port out of range"},
        {{{"address", "127.0.0.1:-1"}}, -32603, "port out of range"},
    };
    for (const Case& c : add_cases) EXPECT_EQ(Failure("addnode", c.params, c.code), c.message) << c.params.dump();
    EXPECT_NE(Failure("addnode", {{"address", 5}}).find("type must be string"), std::string::npos);

    // Zero, an unused number and a negative one are all treated as ids that match no peer, not as
    // malformed parameters.
    const std::vector<Case> disconnect_cases = {
        {json::object(), -32603, "disconnectnode expects params.id"},
        {json::array({1}), -32603, "disconnectnode expects params.id"},
        {{{"id", 0}}, -32603, "peer not found"},
        {{{"id", 999}}, -32603, "peer not found"},
        {{{"id", -1}}, -32603, "peer not found"},
    };
    for (const Case& c : disconnect_cases) {
        EXPECT_EQ(Failure("disconnectnode", c.params, c.code), c.message) << c.params.dump();
    }
    for (const json& id : {json("1"), json(true)}) {
        EXPECT_NE(Failure("disconnectnode", {{"id", id}}).find("type must be number"), std::string::npos) << id;
    }
    // Refused addresses must not be remembered as added nodes.
    EXPECT_EQ(Call("getaddednodeinfo"), json::array());
}

TEST_F(NetworkMethods, AddNodeConnectsRecordsListsAndDisconnectsAPeer) {
    AttachComponents(false);
    // Declared before the remote manager, so the directory is removed after the manager that uses
    // it is gone.
    TempDir remote_dir;
    net::PeerManager remote(net::test::LoopbackConfig(true, remote_dir.path()));
    ASSERT_TRUE(remote.Start());
    // The listening port is known only after Start, so the address has to be put together here.
    const std::string address = "127.0.0.1:" + std::to_string(net::PeerManagerTestAccess::ListenPort(remote));

    // A port nobody listens on: the dial fails and nothing is recorded.
    const net::test::RefusingPort refusing;
    const uint16_t closed_port = refusing.Port();
    ASSERT_NE(closed_port, 0);
    // The failed dial may write to stderr. The output is captured to keep the test log quiet and
    // is thrown away after the call; each capture must be ended before another can begin.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Failure("addnode", {{"address", "127.0.0.1:" + std::to_string(closed_port)}}),
              "failed to connect to peer: tcp connect failed");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Call("getaddednodeinfo"), json::array());

    // A second remote on the same host but another port, needed to show below that connected state
    // is judged by host.
    net::PeerManager second(net::test::LoopbackConfig(true));
    ASSERT_TRUE(second.Start());
    const std::string second_address =
        "127.0.0.1:" + std::to_string(net::PeerManagerTestAccess::ListenPort(second));

    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    EXPECT_EQ(Call("addnode", {{"address", address}}), true);  // connected already: no second link
    EXPECT_EQ(Call("addnode", {{"address", second_address}}), true);
    // The address that was added twice is listed once, and the entries keep the order in which
    // they were added.
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", true}},
                                                     {{"address", second_address}, {"connected", true}}}));
    const json peer_list = Call("getpeerinfo");
    ASSERT_EQ(peer_list.size(), 2u) << peer_list.dump();
    for (uint64_t id = 1; id <= 2; ++id) {
        // Ids start at 1 and follow the order of connection. The peer's address appears with its
        // last part set to 0 and without the port, so both peers look alike apart from the id.
        EXPECT_EQ(peer_list[id - 1], json({{"address", "127.0.0.0"},
                                           {"id", id},
                                           {"in_flight_count", 0},
                                           {"inbound", false},
                                           {"last_response_ms", 0},
                                           {"stall_count", 0}}));
    }
    EXPECT_EQ(Call("getnetworkinfo")["outbound"], 2);

    EXPECT_EQ(Call("disconnectnode", {{"id", 1}}), true);
    // The id is gone at once, so repeating the call fails instead of reporting success.
    EXPECT_EQ(Failure("disconnectnode", {{"id", 1}}), "peer not found");
    // Both entries name a node on this host, and one is still connected.
    EXPECT_EQ(Call("getaddednodeinfo")[0]["connected"], true);
    EXPECT_EQ(Call("disconnectnode", {{"id", 2.7}}), true);  // a real id is truncated
    // Disconnecting does not forget an added node: both entries stay and merely change to not
    // connected.
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", false}},
                                                     {{"address", second_address}, {"connected", false}}}));
    EXPECT_EQ(Call("getpeerinfo"), json::array());
}

TEST(NodeAddress, SplitAtTheLastColon) {
    struct Case {
        std::string address;
        std::string host;
        uint16_t port;
    };
    // The text after the last colon goes through std::stoi, which skips the space, accepts the
    // plus sign and stops at "x", so ": +12x" gives port 12. In "::1" the last colon is the second
    // character, which leaves ":" as host and 1 as port.
    const std::vector<Case> cases = {
        {"10.0.0.5", "10.0.0.5", 18444},
        {"10.0.0.5:9375", "10.0.0.5", 9375},
        {"seed.example: +12x", "seed.example", 12},
        {"[::1]:9375", "[::1]", 9375},
        {"::1", ":", 1},  // an IPv6 literal needs brackets and a port
        {"h:0", "h", 0},
        {"h:65535", "h", 65535},
    };
    for (const Case& c : cases) {
        // The second argument is the port for an address without a colon, as the first row shows.
        const rpc::NodeEndpoint endpoint = rpc::SplitNodeAddress(c.address, 18444);
        EXPECT_EQ(endpoint.host, c.host) << c.address;
        EXPECT_EQ(endpoint.port, c.port) << c.address;
    }
    // Splitting keeps the brackets of an IPv6 host, so they are removed here before dialling. A
    // lone "[" has no closing partner and is returned unchanged.
    EXPECT_EQ(rpc::DialHost("[::1]"), "::1");
    EXPECT_EQ(rpc::DialHost("10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(rpc::DialHost("["), "[");
}

TEST(NodeAddress, MaskedPeerAddresses) {
    // What follows the last dot is replaced by 0, which also masks an IPv4 address embedded in an
    // IPv6 one. A text without a dot, such as a pure IPv6 address or the empty text, stays as it
    // is, and "a." gains the 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"203.0.113.45", "203.0.113.0"}, {"198.51.100.7", "198.51.100.0"}, {"2001:db8::1", "2001:db8::1"},
        {"::ffff:192.0.2.9", "::ffff:192.0.2.0"}, {"", ""}, {"a.", "a.0"},
    };
    for (const auto& [address, shown] : cases) EXPECT_EQ(rpc::MaskPeerAddress(address), shown) << address;
}

TEST(NodeAddress, AnAddedNodeIsConnectedWhenAPeerIsAtAnAddressOfItsHost) {
    std::vector<std::string> resolved;
    // Stands in for real name resolution and records each host it is asked for, so the test can
    // check both the answers and the questions. Numeric hosts resolve to themselves.
    const rpc::HostResolver resolver = [&resolved](const std::string& host) {
        resolved.push_back(host);
        if (host == "node.example") return std::vector<std::string>{"192.0.2.1", "2001:db8::1"};
        if (host == "unknown.example") return std::vector<std::string>{};
        return std::vector<std::string>{host};
    };
    const std::vector<std::string> peers = {"::ffff:192.0.2.1", "2001:db8::2", "198.51.100.7"};
    EXPECT_TRUE(rpc::AddedNodeConnected("node.example:9375", peers, resolver));
    EXPECT_TRUE(rpc::AddedNodeConnected("198.51.100.7", peers, resolver));
    // Port 1 plays no part in the match, as the peer list holds addresses without ports.
    EXPECT_TRUE(rpc::AddedNodeConnected("[2001:db8::2]:1", peers, resolver));
    EXPECT_FALSE(rpc::AddedNodeConnected("198.51.100.8:9375", peers, resolver));
    // A host that resolves to nothing cannot match and counts as not connected.
    EXPECT_FALSE(rpc::AddedNodeConnected("unknown.example", peers, resolver));
    // One question per call, with the port and the brackets already removed from the host.
    EXPECT_EQ(resolved, (std::vector<std::string>{"node.example", "198.51.100.7", "2001:db8::2", "198.51.100.8",
                                                  "unknown.example"}));
    resolved.clear();
    EXPECT_FALSE(rpc::AddedNodeConnected("node.example", {}, resolver));
    EXPECT_TRUE(resolved.empty());  // nothing resolved while no peer is connected
}

}  // namespace
}  // namespace brivane::test
