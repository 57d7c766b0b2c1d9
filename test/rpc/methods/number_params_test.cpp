// Numbers a client sends that do not fit the parameter they stand for. Every numeric parameter
// takes a real truncated toward zero only when the result fits the parameter's type; any other
// number gets the parameter's own error ("block not found" for a height that is looked up),
// never a converted value. Converting such a real is undefined behaviour, so this table is also
// meant to run under the undefined-behaviour sanitizer.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "crypto/address.h"
#include "crypto/destination.h"
#include "net/addrman.h"
#include "net/dns_seed.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "rpc/http/rate_limit.h"
#include "rpc/rpc_test_util.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// A fixed commitment gives the same destination on each call, and the prefix comes from the
// current network, so the generate methods accept the result as a payout address.
std::string RegtestAddress() {
    crypto::Destination destination;
    destination.commitment.bytes.fill(9);
    return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
}

// The reals of the table: too large for any 64-bit integer (2e19, 2^64 written out in full,
// which the parser can only keep as a real, and 1e300), negative with a fraction, and a
// fraction that truncates to 1.
const json kTooLarge[] = {json(2e19), json::parse("18446744073709551616"), json(1e300)};
// Truncated toward zero this is -1, so it separates parameters that accept negative values from
// those that do not.
const json kNegative = json(-1.5);
// Truncation gives 1 where rounding would give 2, so the checks for 1 below also settle which of
// the two is used.
const json kFraction = json(1.9);

// One server with a peer manager, a sync manager, a payout address and generation enabled, so that
// a single table can reach the chain, mining, transaction and network methods alike. The server
// holds pointers to the members below, which therefore have to outlive it.
class NumberParams : public RpcChainTest {
protected:
    void SetUp() override {
        RpcChainTest::SetUp();
        // Two blocks make height 1 an ordinary block and height 2 the tip, so a result for 1
        // cannot be confused with one for the tip.
        ChainFixture fixture;
        fixture.MineBlocks(2);
        Feed(fixture);
        // The table makes several calls for each of its rows. The limits are set through a free
        // function rather than on this server, so TearDown has to set them again for the tests
        // that follow.
        rpc::SetRpcRateLimits(0, 0);
        peers = std::make_unique<net::PeerManager>(net::test::LoopbackConfig(true));
        sync = std::make_unique<node::BlockSyncManager>(*chain, peers.get());
        // Replaces the server made by the base SetUp. The payout address and allow_generate are
        // needed by the "generate" rows, which have to mine without a wallet.
        server = std::make_unique<rpc::RpcServer>(nullptr, false, *chain, peers.get(), sync.get(), &addrman,
                                                  &dns_seeds, false, RegtestAddress(), /*allow_generate=*/true,
                                                  false, uint64_t{300} * 1'048'576, std::string(), 0, 0, 0);
    }
    void TearDown() override {
        // The server is released first because it refers to both managers, then the sync manager
        // because it refers to the peers.
        server.reset();
        sync.reset();
        peers.reset();
        rpc::SetRpcRateLimits(5, 10);
        RpcChainTest::TearDown();
    }

    std::string Failure(const std::string& method, const json& params) {
        const json error = CallError(method, params);
        // If the call was answered, there may be no error object to read. The marker text then
        // fails the caller's comparison and says why.
        if (!error.is_object()) return "(answered with a result)";
        EXPECT_EQ(error.value("code", 0), -32603) << method << " " << params.dump();
        return error.value("message", std::string());
    }

    // Creating a transaction returns its hex, so the value that was really stored is read back by
    // decoding it.
    json Decoded(const json& created) { return Call("decoderawtransaction", {{"hex", created["hex"]}}); }

    net::AddrManager addrman;
    net::DnsSeedManager dns_seeds{false};
    std::unique_ptr<net::PeerManager> peers;
    std::unique_ptr<node::BlockSyncManager> sync;
};

TEST_F(NumberParams, EveryNumericParameterRefusesNumbersOutsideItsType) {
    const std::string address = RegtestAddress();
    const std::string txid(64, 'a');
    // Fetched with a plain integer, as the reference for what 1.9 must find after truncation.
    const std::string height_1 = Call("getblockhash", {{"height", 1}});
    const std::string unknown_hash(64, '0');
    // Builds a request with one input. The key either overwrites the default "vout" of 0 or adds
    // "sequence", so the number under test is the one unusual value in the request.
    const auto input = [&](const char* key, const json& n) {
        json in = {{"txid", txid}, {"vout", 0}};
        in[key] = n;
        return json{{"inputs", json::array({in})}, {"outputs", json::array()}};
    };
    // The wait methods answer with the current tip, whether the height was reached or the time ran
    // out.
    const auto tip_is_2 = [](const json& r) { EXPECT_EQ(r["height"], 2); };

    struct Form {
        std::string name;
        std::string method;
        // Places the number by name or by position, so the two spellings of one parameter are
        // separate rows with the same expectations.
        std::function<json(const json&)> params;
        std::string too_large;                // the error for every real of kTooLarge
        std::optional<std::string> negative;  // the error for -1.5; none when -1 is taken
        std::function<void(const json&)> check;  // the result for -1.5 (when taken) and for 1.9
    };
    // The order of rows matters. Those that expect a tip of 2 come before the four generate rows,
    // each of which mines one block when given 1.9 and so moves the tip on, from 2 up to 6. For
    // those rows -1.5 fits the type and becomes -1, which the check for a positive count then
    // refuses, while the large reals fail the conversion itself.
    const std::vector<Form> forms = {
        {"getblockhash height", "getblockhash", [](const json& n) { return json{{"height", n}}; }, "block not found",
         "block not found", [&](const json& r) { EXPECT_EQ(r, height_1); }},
        {"getblock height", "getblock", [](const json& n) { return json{{"height", n}}; }, "block not found",
         "block not found", [](const json& r) { EXPECT_EQ(r["height"], 1); }},
        {"getblock verbosity", "getblock", [](const json& n) { return json{{"height", 0}, {"verbosity", n}}; },
         "verbosity out of range", std::nullopt, [](const json& r) { EXPECT_EQ(r["height"], 0); }},
        {"waitforblockheight height", "waitforblockheight", [](const json& n) { return json{{"height", n}}; },
         "height out of range", "height out of range", tip_is_2},
        {"waitforblockheight [height]", "waitforblockheight", [](const json& n) { return json::array({n}); },
         "height out of range", "height out of range", tip_is_2},
        // An unreachable height, so that the wait ends by its timeout.
        {"waitforblockheight timeout_ms", "waitforblockheight",
         [](const json& n) { return json{{"height", 100}, {"timeout_ms", n}}; }, "timeout out of range",
         "timeout out of range", tip_is_2},
        {"waitforblockheight timeout", "waitforblockheight",
         [](const json& n) { return json{{"height", 100}, {"timeout", n}}; }, "timeout out of range",
         "timeout out of range", tip_is_2},
        {"waitforblockheight [height, timeout]", "waitforblockheight",
         [](const json& n) { return json::array({100, n}); }, "timeout out of range", "timeout out of range",
         tip_is_2},
        {"waitfornewblock timeout_ms", "waitfornewblock", [](const json& n) { return json{{"timeout_ms", n}}; },
         "timeout out of range", "timeout out of range", tip_is_2},
        {"waitfornewblock timeout", "waitfornewblock", [](const json& n) { return json{{"timeout", n}}; },
         "timeout out of range", "timeout out of range", tip_is_2},
        {"waitfornewblock [timeout]", "waitfornewblock", [](const json& n) { return json::array({n}); },
         "timeout out of range", "timeout out of range", tip_is_2},
        {"waitforblock timeout_ms", "waitforblock",
         [&](const json& n) { return json{{"hash", unknown_hash}, {"timeout_ms", n}}; }, "timeout out of range",
         "timeout out of range", [](const json& r) { EXPECT_EQ(r["found"], false); }},
        {"waitforblock [hash, timeout]", "waitforblock",
         [&](const json& n) { return json::array({unknown_hash, n}); }, "timeout out of range",
         "timeout out of range", [](const json& r) { EXPECT_EQ(r["found"], false); }},
        {"generate blocks", "generate", [](const json& n) { return json{{"blocks", n}}; }, "blocks out of range",
         "blocks must be > 0", [](const json& r) { EXPECT_EQ(r.size(), 1U); }},
        {"generate [blocks]", "generate", [](const json& n) { return json::array({n}); }, "blocks out of range",
         "blocks must be > 0", [](const json& r) { EXPECT_EQ(r.size(), 1U); }},
        {"generatetoaddress blocks", "generatetoaddress",
         [&](const json& n) { return json{{"blocks", n}, {"address", address}}; }, "blocks out of range",
         "blocks must be > 0", [](const json& r) { EXPECT_EQ(r.size(), 1U); }},
        {"generatetoaddress [blocks, address]", "generatetoaddress",
         [&](const json& n) { return json::array({n, address}); }, "blocks out of range", "blocks must be > 0",
         [](const json& r) { EXPECT_EQ(r.size(), 1U); }},
        // A long-poll id that differs from the current one: the wait ends at once when taken.
        {"getblocktemplate timeout", "getblocktemplate",
         [](const json& n) { return json{{"longpollid", "stale"}, {"timeout", n}}; }, "timeout out of range",
         std::nullopt, [](const json& r) { EXPECT_TRUE(r.contains("height")); }},
        {"createrawtransaction vout", "createrawtransaction", [&](const json& n) { return input("vout", n); },
         "vout out of range", "vout out of range",
         [this](const json& r) { EXPECT_EQ(Decoded(r)["vin"][0]["vout"], 1); }},
        {"createrawtransaction sequence", "createrawtransaction",
         [&](const json& n) { return input("sequence", n); }, "sequence out of range", "sequence out of range",
         [this](const json& r) { EXPECT_EQ(Decoded(r)["vin"][0]["sequence"], 1); }},
        {"createrawtransaction lock_time", "createrawtransaction",
         [&](const json& n) {
             // The lock time belongs to the request as a whole and not to an input, so an ordinary
             // input is built first and the field is added beside it.
             json params = input("vout", 0);
             params["lock_time"] = n;
             return params;
         },
         "lock_time out of range", "lock_time out of range",
         [this](const json& r) { EXPECT_EQ(Decoded(r)["lock_time"], 1); }},
        // No peer is connected: every id names none, whatever it is.
        {"disconnectnode id", "disconnectnode", [](const json& n) { return json{{"id", n}}; }, "peer not found",
         "peer not found", [](const json&) { ADD_FAILURE() << "no peer to disconnect"; }},
        {"setnetworklimits block_per_sec", "setnetworklimits",
         [](const json& n) { return json{{"block_per_sec", n}}; }, "block_per_sec out of range",
         "block_per_sec out of range", [](const json& r) { EXPECT_EQ(r["block_per_sec"], 1); }},
    };
    for (const Form& form : forms) {
        // Names the row in any failure below, since all rows share the same few expectations.
        SCOPED_TRACE(form.name);
        // Each large real has to give the same error, whether it is just past 2^64 or far beyond
        // it.
        for (const json& large : kTooLarge) {
            EXPECT_EQ(Failure(form.method, form.params(large)), form.too_large) << large.dump();
        }
        // No expected error means that -1 is a legal value, so the call must succeed and pass the
        // row's check.
        if (form.negative) {
            EXPECT_EQ(Failure(form.method, form.params(kNegative)), *form.negative);
        } else {
            form.check(Call(form.method, form.params(kNegative)));
        }
        // Here 1.9 becomes the valid id 1, but no peer has it, so the call still fails. This row
        // has no successful result to check, and its check function reports a failure if it is
        // ever reached.
        if (form.name == "disconnectnode id") {
            EXPECT_EQ(Failure(form.method, form.params(kFraction)), "peer not found");
        } else {
            form.check(Call(form.method, form.params(kFraction)));
        }
    }
}

}  // namespace
}  // namespace brivane::test
