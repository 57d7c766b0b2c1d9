/*
 * Checks what ends the three blocking wait methods: a timeout, a new block or a stop request.
 * Calls that must overlap with such an event run through CallAsync while the test thread pauses,
 * causes the event and only then collects the futures. That order matters, because a wait without
 * a timeout would keep get() blocked for good. The replies report the tip's height at the end of
 * the wait, even when the awaited thing did not come.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "rpc/rpc_test_util.h"
#include "test_util/time_scale.h"

namespace brivane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class WaitMethods : public RpcChainTest {
protected:
    // Runs a call on its own thread, as the HTTP server thread would.
    std::future<json> CallAsync(const std::string& method, const json& params) {
        // The method and params are copied into the task, since the arguments may be temporaries
        // that are gone before the thread reads them.
        return std::async(std::launch::async, [this, method, params] { return Call(method, params); });
    }

    // Connects the fixture's blocks after a pause, on another thread.
    std::future<void> FeedLater(const ChainFixture& fixture, milliseconds delay) {
        return std::async(std::launch::async, [this, &fixture, delay] {
            std::this_thread::sleep_for(delay);
            Feed(fixture);
        });
    }

    std::string TipHash() { return Call("getbestblockhash").get<std::string>(); }
};

TEST_F(WaitMethods, TimeoutsEndTheWaitWithTheUnchangedTip) {
    const json tip = {{"hash", TipHash()}, {"height", 0}};
    struct Case {
        const char* method;
        json params;
    };
    // Both timeout names and the positional form mean milliseconds; for a height the array is
    // height first, then timeout. No block arrives, so height 5 stays out of reach.
    const Case cases[] = {
        {"waitfornewblock", {{"timeout_ms", 1}}},
        {"waitfornewblock", {{"timeout", 1}}},
        {"waitfornewblock", json::array({1})},
        {"waitforblockheight", {{"height", 5}, {"timeout_ms", 1}}},
        {"waitforblockheight", json::array({5, 1})},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(Call(c.method, c.params), tip) << c.method << " " << c.params.dump();
        const auto elapsed = Clock::now() - start;
        // One test, one poll interval's sleep, then the timeout has passed.
        EXPECT_GE(elapsed, rpc::RpcServer::kWaitPollInterval) << c.params.dump();
        EXPECT_LT(elapsed, brivane::test::Scaled(milliseconds(2000))) << c.params.dump();
    }
    const auto start = Clock::now();
    EXPECT_EQ(Call("waitforblockheight", json::object()), tip);  // height 0 is always reached
    EXPECT_EQ(Call("waitforblockheight", json::array()), tip);
    EXPECT_LT(Clock::now() - start, brivane::test::Scaled(rpc::RpcServer::kWaitPollInterval));

    // A failed wait for a block echoes the requested hash with the tip's height, not a height for
    // that hash.
    const json missing = Call("waitforblock", {{"hash", std::string(64, 'f')}, {"timeout", 1}});
    EXPECT_EQ(missing, json({{"found", false}, {"hash", std::string(64, 'f')}, {"height", 0}}));
    EXPECT_EQ(Call("waitforblock", json::array({TipHash()})), json({{"found", true}, {"hash", TipHash()}, {"height", 0}}));
}

TEST_F(WaitMethods, NewBlocksEndTheWaits) {
    ChainFixture fixture;
    fixture.MineBlocks(2);
    auto new_block = CallAsync("waitfornewblock", json::object());
    auto height = CallAsync("waitforblockheight", {{"height", 2}});
    auto block = CallAsync("waitforblock", json::array({HexOf(fixture.Tip())}));
    // The waits must be running before the blocks arrive: a waitfornewblock that started
    // afterwards would take the final tip as its starting point and, having no timeout, not
    // return.
    std::this_thread::sleep_for(milliseconds(300));
    Feed(fixture);

    const json first = new_block.get();
    // Blocks are connected one after another, so the wait may see the tip at height 1 or already
    // at 2.
    EXPECT_EQ(first.at("height").get<uint64_t>() >= 1, true) << first.dump();
    const json tip = {{"hash", HexOf(fixture.Tip())}, {"height", 2}};
    EXPECT_EQ(height.get(), tip);
    EXPECT_EQ(block.get(), json({{"found", true}, {"hash", HexOf(fixture.Tip())}, {"height", 2}}));
}

TEST_F(WaitMethods, ASideBranchBlockIsNotFound) {
    ChainFixture main_chain;
    // Copied before either chain mines, so both blocks have the same parent and compete for height
    // 1.
    ChainFixture side = main_chain;
    main_chain.MineBlocks(1);
    side.MineBlocks(1, {std::vector<uint8_t>(34, 9)});
    Feed(main_chain);
    std::string error;
    // The block is valid and accepted, but with no more work than the tip it stays off the active
    // chain; hence found is false, and height 1 is the tip's.
    ASSERT_TRUE(chain->ProcessBlock(side.Tip(), &error)) << error;
    EXPECT_EQ(Call("waitforblock", {{"hash", HexOf(side.Tip())}, {"timeout_ms", 1}}),
              json({{"found", false}, {"hash", HexOf(side.Tip())}, {"height", 1}}));
}

// Nothing here can satisfy the waits and none has a timeout, so the stop alone ends them.
TEST_F(WaitMethods, StopEndsWaitsWithoutTimeoutPromptly) {
    auto new_block = CallAsync("waitfornewblock", json::object());
    auto height = CallAsync("waitforblockheight", json::array({1000}));
    auto block = CallAsync("waitforblock", {{"hash", std::string(64, 'e')}});
    std::this_thread::sleep_for(milliseconds(300));
    const auto stop = Clock::now();
    server->RequestStop();
    const json tip = {{"hash", TipHash()}, {"height", 0}};
    EXPECT_EQ(new_block.get(), tip);
    EXPECT_EQ(height.get(), tip);
    EXPECT_EQ(block.get(), json({{"found", false}, {"hash", std::string(64, 'e')}, {"height", 0}}));
    EXPECT_LT(Clock::now() - stop, brivane::test::Scaled(milliseconds(1000)));
    EXPECT_TRUE(server->StopRequested());

    // Once stopped, a later wait answers at once; other methods are unaffected.
    const auto later = Clock::now();
    EXPECT_EQ(Call("waitfornewblock", json::object()), tip);
    EXPECT_LT(Clock::now() - later, brivane::test::Scaled(milliseconds(1000)));
    EXPECT_EQ(Call("getblockcount"), 0);
}

}  // namespace
}  // namespace brivane::test
