/*
 * Checks what RpcServer does around the methods themselves: the reply envelope, the mapping of
 * exceptions to error objects, the conversion of parameters, and the gates that refuse a call
 * before its method runs. Most tests are tables of requests with the expected code and text, sent
 * through Dispatch directly or through Call and CallError. Servers with other wallet and read-only
 * settings come from MakeServer, and the order of the gates is shown by calls that more than one
 * gate would refuse. Rate limits are set by a free function and not per server, so the fixture
 * puts them back after each test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/http/rate_limit.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_test_util.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// Fixture for the server tests. TearDown resets the rate limits because SetRpcRateLimits takes no
// server: a limit of 1 set by one test would otherwise still hold for later tests in the same
// process.
class Dispatch : public RpcChainTest {
protected:
    void TearDown() override {
        rpc::SetRpcRateLimits(5, 10);
        RpcChainTest::TearDown();
    }

    // The code and message of a call's error, or {0, ""} when it succeeded.
    static std::pair<int, std::string> Outcome(rpc::RpcServer& on, const json& request) {
        // Goes to Dispatch of the given server, not the fixture's own, so the gate tests can send
        // the same kind of request to servers with different settings.
        const json reply = on.Dispatch(request);
        if (!reply.contains("error")) return {0, ""};
        return {reply["error"]["code"].get<int>(), reply["error"]["message"].get<std::string>()};
    }
};

TEST_F(Dispatch, EnvelopeEchoesTheIdAndMapsLibraryFailures) {
    struct Case {
        const char* request;
        const char* reply;
    };
    // The id comes back unchanged whatever its JSON type, and is null when it is absent or the
    // request is not an object. Method names are case-sensitive, and an unknown one gives -32601.
    // Exceptions from nlohmann become -32603 with the library's own text, so these rows also pin
    // its wording and may need new text when the library changes.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})", R"({"id":1,"jsonrpc":"2.0","result":0})"},
        {R"({"method":"getblockcount"})", R"({"id":null,"jsonrpc":"2.0","result":0})"},
        {R"({"id":null,"method":"getblockcount","jsonrpc":"1.0"})", R"({"id":null,"jsonrpc":"2.0","result":0})"},
        {R"({"id":"abc","method":"nosuch"})",
         R"({"error":{"code":-32601,"message":"unknown method"},"id":"abc","jsonrpc":"2.0"})"},
        {R"({"id":[1,{"a":2}],"method":"GetBlockCount"})",
         R"({"error":{"code":-32601,"message":"unknown method"},"id":[1,{"a":2}],"jsonrpc":"2.0"})"},
        {R"({"id":{"k":true},"method":""})",
         R"({"error":{"code":-32601,"message":"unknown method"},"id":{"k":true},"jsonrpc":"2.0"})"},
        {R"({})",
         R"({"error":{"code":-32603,"message":"[json.exception.out_of_range.403] key 'method' not found"},)"
         R"("id":null,"jsonrpc":"2.0"})"},
        {R"({"id":7})",
         R"({"error":{"code":-32603,"message":"[json.exception.out_of_range.403] key 'method' not found"},)"
         R"("id":7,"jsonrpc":"2.0"})"},
        {R"([{"id":1,"method":"getblockcount"}])",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.304] cannot use at() with array"},)"
         R"("id":null,"jsonrpc":"2.0"})"},
        {R"("getblockcount")",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.304] cannot use at() with string"},)"
         R"("id":null,"jsonrpc":"2.0"})"},
        {R"(null)",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.304] cannot use at() with null"},)"
         R"("id":null,"jsonrpc":"2.0"})"},
        {R"({"id":2,"method":7})",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.302] type must be string, but is number"},)"
         R"("id":2,"jsonrpc":"2.0"})"},
        // No params: the handler gets an empty object.
        {R"({"id":3,"method":"getblock"})",
         R"({"error":{"code":-32603,"message":"block not found"},"id":3,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        // Replies can be compared as text because dump() writes the members of an object in sorted
        // order and without spaces.
        EXPECT_EQ(server->Dispatch(json::parse(c.request)).dump(), c.reply) << c.request;
    }
}

TEST_F(Dispatch, ParametersOfTheWrongJsonTypeGiveTheLibraryText) {
    // Both prefixes end where the library appends the name of the actual JSON type, so each row
    // adds only that name.
    const std::string number = "[json.exception.type_error.302] type must be number, but is ";
    const std::string string = "[json.exception.type_error.302] type must be string, but is ";
    struct Case {
        const char* method;
        json params;
        // Owns its text, unlike the method name: the messages are joined at run time, and a plain
        // pointer to such a temporary would dangle.
        std::string message;
    };
    // The waitfor methods also take their parameters by position: in json::array({0, "5"}) the
    // height 0 is fine and the error comes from the timeout "5". getblockhash and getblock don't
    // read arrays, so json::array({0}) counts as no parameter at all. An empty hash is treated
    // like a missing one. In the row with both timeouts, the string in "timeout_ms" is still read
    // although "timeout" is present and convertible.
    const Case cases[] = {
        {"getblockhash", {{"height", "0"}}, number + "string"},
        {"getblockhash", {{"height", nullptr}}, number + "null"},
        {"getblockhash", {{"height", json::array()}}, number + "array"},
        {"getblockhash", json::array({0}), "getblockhash expects params.height"},
        {"getblockhash", "0", "getblockhash expects params.height"},
        {"getblock", {{"height", "0"}}, number + "string"},
        {"getblock", {{"hash", 5}}, string + "number"},
        {"getblock", {{"hash", nullptr}}, string + "null"},
        {"getblock", {{"height", 0}, {"verbosity", "1"}}, number + "string"},
        {"getblock", {{"height", 0}, {"verbosity", json::object()}}, number + "object"},
        {"getblock", json::array({0}), "block not found"},
        {"waitfornewblock", {{"timeout_ms", "1"}}, number + "string"},
        {"waitfornewblock", {{"timeout", json::array({1})}}, number + "array"},
        {"waitfornewblock", json::array({"1"}), number + "string"},
        {"waitforblockheight", {{"height", "0"}}, number + "string"},
        {"waitforblockheight", {{"height", 0}, {"timeout_ms", "5"}}, number + "string"},
        {"waitforblockheight", json::array({0, "5"}), number + "string"},
        {"waitforblockheight", json::array({nullptr}), number + "null"},
        {"waitforblockheight", "x", "waitforblockheight expects params.height"},
        {"waitforblockheight", 3, "waitforblockheight expects params.height"},
        {"waitforblock", {{"hash", 1}}, string + "number"},
        {"waitforblock", json::array({1}), string + "number"},
        {"waitforblock", json::array({"ab", "1"}), number + "string"},
        {"waitforblock", {{"hash", "ab"}, {"timeout", true}, {"timeout_ms", "1"}}, number + "string"},
        {"waitforblock", {{"hash", ""}}, "waitforblock expects params.hash"},
        {"waitforblock", json::object(), "waitforblock expects params.hash"},
        {"waitforblock", json::array(), "waitforblock expects params.hash"},
        {"waitforblock", 5, "waitforblock expects params.hash"},
    };
    for (const Case& c : cases) {
        const json error = CallError(c.method, c.params);
        // A missing parameter and one of the wrong type share the code -32603; only the message
        // tells them apart.
        EXPECT_EQ(error, json({{"code", -32603}, {"message", c.message}})) << c.method << " " << c.params.dump();
    }
}

TEST_F(Dispatch, NumbersConvertLikeTheLibrary) {
    const std::string genesis = Call("getbestblockhash").get<std::string>();
    // Fractions are cut off, not rounded: 0.9 becomes height 0. Booleans count as 0 and 1, so
    // false also finds genesis while true asks for height 1, which this chain lacks.
    EXPECT_EQ(Call("getblockhash", {{"height", 0.9}}), genesis);
    EXPECT_EQ(Call("getblockhash", {{"height", false}}), genesis);
    EXPECT_EQ(CallError("getblockhash", {{"height", true}})["message"], "block not found");
    EXPECT_EQ(CallError("getblockhash", {{"height", -1}})["message"], "block not found");
    EXPECT_FALSE(Call("getblock", {{"height", false}, {"verbosity", false}}).contains("tx"));
    // Verbosity 0.9 becomes 0 and leaves out "tx", while true in the next check becomes 1 and
    // keeps it.
    EXPECT_FALSE(Call("getblock", {{"height", 0}, {"verbosity", 0.9}}).contains("tx"));
    EXPECT_TRUE(Call("getblock", {{"height", 0}, {"verbosity", true}}).contains("tx"));
    // Height 0 is already reached, so the call has nothing to wait for; the timeout of true is
    // there to show that it converts like any other number.
    EXPECT_EQ(Call("waitforblockheight", {{"height", false}, {"timeout", true}})["height"], 0);
    EXPECT_EQ(CallError("getblockhash", {{"height", 1}})["message"], "block not found");
    // Parameters sent to a method that takes none are ignored.
    EXPECT_EQ(Call("getblockcount", json::array({"junk"})), 0);
}

TEST_F(Dispatch, GatesRunInOrderRateLimitWalletReadOnly) {
    // A marker for the table, not an RPC code. It must differ from 0, which Outcome returns for
    // success, and from the negative error codes.
    constexpr int kPasses = 1;  // the call gets past every gate
    // Both refusals apply to this server, so the text of the reply tells which gate ran first.
    const auto disabled = MakeServer({.wallet_enabled = false, .read_only = true});
    const auto no_wallet = MakeServer({.wallet_enabled = true, .read_only = false});
    const auto read_only = MakeServer({.wallet_enabled = true, .read_only = true});
    struct Case {
        rpc::RpcServer* on;
        const char* method;
        int code;
        const char* message;
    };
    // On the read-only server "getwalletinfo" fails with "wallet not loaded", as the wallet gate
    // sees it first, while "createwallet" passes that gate and is stopped by the next. "nosuch"
    // gets -32001 there and not "unknown method", so the allow-list is checked before the method
    // is looked up.
    const Case cases[] = {
        // The wallet gate comes before the read-only gate.
        {disabled.get(), "getwalletinfo", -32601, "wallet disabled"},
        {disabled.get(), "createwallet", -32601, "wallet disabled"},
        {disabled.get(), "sendtoaddress", -32601, "wallet disabled"},
        {no_wallet.get(), "getnewaddress", -32601, "wallet not loaded"},
        {no_wallet.get(), "walletlock", -32601, "wallet not loaded"},
        // These two pass the wallet gate.
        {no_wallet.get(), "createwallet", kPasses, nullptr},
        {no_wallet.get(), "loadwallet", kPasses, nullptr},
        // Read-only: only the allow-list passes, unknown names included.
        {read_only.get(), "getblockcount", 0, ""},
        {read_only.get(), "getchaintips", 0, ""},
        {read_only.get(), "nosuch", -32001, "RPC method disabled in read-only mode"},
        {read_only.get(), "generate", -32001, "RPC method disabled in read-only mode"},
        {read_only.get(), "getrawtransaction", kPasses, nullptr},
        {read_only.get(), "getblocktemplate", kPasses, nullptr},
        {read_only.get(), "createwallet", -32001, "RPC method disabled in read-only mode"},
        {read_only.get(), "getwalletinfo", -32601, "wallet not loaded"},
    };
    for (const Case& c : cases) {
        const auto [code, message] = Outcome(*c.on, Request(c.method, json::object()));
        if (c.code == kPasses) {
            // Whatever the method answers, it is none of the gates' refusals.
            for (const char* gate : {"wallet disabled", "wallet not loaded", "RPC method disabled in read-only mode"}) {
                // The message is a std::string, so this compares the text and not the pointers.
                EXPECT_NE(message, gate) << c.method;
            }
            // Needed, not just a shortcut: these rows have a null message, and comparing a
            // std::string with a null pointer is undefined.
            continue;
        }
        EXPECT_EQ(code, c.code) << c.method;
        EXPECT_EQ(message, c.message) << c.method;
    }
}

TEST_F(Dispatch, RateLimitsComeFirstAndZeroIsUnlimited) {
    rpc::SetRpcRateLimits(0, 0);
    const auto read_only = MakeServer({.wallet_enabled = true, .read_only = true});
    // Twelve rounds are more than either limit that TearDown restores (5 and 10), so a zero taken
    // as "keep the old limit" would show up here.
    for (int i = 0; i < 12; ++i) {
        EXPECT_NE(Outcome(*server, Request("getblocktemplate_brv", json::object())).first, -32005);
        // The refusal must come from the read-only gate each time; a limiter that still counted
        // would answer -32006 instead.
        EXPECT_EQ(Outcome(*read_only, Request("submitblock_brv", json::object())).first, -32001);
    }

    // With a limit of one call per window, three calls in a row cross at most one window
    // boundary, so at least one of them is refused.
    rpc::SetRpcRateLimits(1, 1);
    // Read-only mode refuses the submissions that get past the limiter, so no block is sent.
    struct Case {
        const char* method;
        rpc::RpcServer* on;
        int refused_code;
        // Names the plain method even for the "_brv" spelling, since both spellings report the
        // same text.
        const char* refused_message;
    };
    // For the two submit rows the server would refuse with -32001 anyway. Seeing -32006 there
    // proves that the limiter runs before the read-only gate.
    const Case cases[] = {
        {"getblocktemplate", server.get(), -32005, "getblocktemplate rate limit exceeded"},
        {"getblocktemplate_brv", server.get(), -32005, "getblocktemplate rate limit exceeded"},
        {"submitblock", read_only.get(), -32006, "submitblock rate limit exceeded"},
        {"submitblock_brv", read_only.get(), -32006, "submitblock rate limit exceeded"},
    };
    for (const Case& c : cases) {
        // A set, because which of the three calls is refused depends on where the window boundary
        // falls. If it falls after the first call, the second is let through and the third
        // refused; without a boundary, the second is refused already.
        std::set<int> codes;
        for (int i = 0; i < 3; ++i) {
            const auto [code, message] = Outcome(*c.on, Request(c.method, json::object()));
            codes.insert(code);
            if (code == c.refused_code) {
                EXPECT_EQ(message, c.refused_message);
            }
        }
        EXPECT_TRUE(codes.contains(c.refused_code)) << c.method;
        // Each group has its own code: a template call must not be refused with the submit code,
        // nor the other way round.
        EXPECT_FALSE(codes.contains(c.refused_code == -32005 ? -32006 : -32005)) << c.method;
    }
    // Methods without a limiter are never counted.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Outcome(*server, Request("getblockcount", json::object())).first, 0);
}

TEST_F(Dispatch, RequireWalletChecksEnabledThenLoaded) {
    const auto disabled = MakeServer({.wallet_enabled = false});
    // Runs the same check on both overloads of RequireWallet, the plain one and the const one, as
    // a change to one could miss the other.
    const auto check = [](rpc::RpcServer& on, const char* message) {
        try {
            // The result is dropped on purpose: the call is expected to throw, and the line after
            // it is reached only if it didn't.
            static_cast<void>(on.RequireWallet());
            ADD_FAILURE() << "no exception";
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.code, -32601);
            EXPECT_STREQ(e.what(), message);
        }
        try {
            // The cast to a const reference is what selects the const overload; without it this
            // would repeat the first half.
            static_cast<void>(static_cast<const rpc::RpcServer&>(on).RequireWallet());
            ADD_FAILURE() << "no exception";
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.code, -32601);
            EXPECT_STREQ(e.what(), message);
        }
    };
    check(*disabled, "wallet disabled");
    // The fixture's own server has the wallet enabled but none loaded, so it gets past the first
    // check and fails the second.
    check(*server, "wallet not loaded");
}

// Callers may catch the error as std::runtime_error and still reach its code, because RpcError
// derives from it and the exception is caught by reference, which keeps its full type.
TEST(RpcError, CarriesItsCodeAndMessage) {
    try {
        rpc::ThrowRpcError(-42002, "wallet locked");
    } catch (const std::runtime_error& e) {
        // The pointer form of dynamic_cast gives null for another type instead of throwing, so the
        // assertion below can report it before the code is read.
        const auto* rpc_error = dynamic_cast<const rpc::RpcError*>(&e);
        ASSERT_NE(rpc_error, nullptr);
        EXPECT_EQ(rpc_error->code, -42002);
        EXPECT_STREQ(e.what(), "wallet locked");
    }
}

}  // namespace
}  // namespace brivane::test
