// mempool.json: the saved form, the reload through admission, and damaged files, none of which
// may throw or stop the node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using Json = nlohmann::json;

// Round trips of the saved pool go through real servers: the constructor loads the file at `path`
// and logs the outcome to stderr, and destruction writes the pool back. The file is thus all that
// passes from one server to the next, while the funded chain under them stays the same. A test
// that swaps the file by hand must first destroy the server that could still save over it. Stderr
// capture has to surround the construction, because the load and its log line happen there. Other
// tests call the load directly, or leave the save to the maintenance thread.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own temporary folder, so no file carries over between tests. Servers are
// locals of the test body and are destroyed before the folder goes, which leaves their closing
// save a place to write.
class MempoolPersistTest : public test::FundedChainTest {
protected:
    // A server that persists to `path`; nothing timed runs but the save check.
    std::unique_ptr<RpcServer> PersistingServer() {
        // The last argument is the save interval in seconds. At 3600 it does not come round during
        // a test, so what is on disk comes from destruction or from the test itself.
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::string(), false, false, uint64_t{300} * 1'048'576, path, 0, 0, 3600);
    }

    // The payee key is new at every call, so two calls with the same `funded` give different
    // transactions that spend the same coinbase.
    primitives::CTransaction Payment(uint32_t funded) {
        const test::TestKey payee = test::TestKey::Generate();
        return SpendCoinbase(funded, {&payee}, 20'000);
    }

    // `length` payments in a row from the coinbase of block `funded`, each spending the output
    // of the one before (every link pays a key of its own: no key is revealed twice).
    std::vector<primitives::CTransaction> PaymentChain(uint32_t funded, std::size_t length) {
        // Sized once and never resized afterwards: `owner` points into this vector from one link
        // to the next, and a reallocation would leave it dangling.
        std::vector<test::TestKey> payees(length);
        for (auto& payee : payees) payee = test::TestKey::Generate();
        // A local set that grows with the chain. Each link's output is entered here so that the
        // next call to MakeSpend finds the coin it spends.
        consensus::UTXOSet coins = fixture.Coins();
        primitives::COutPoint spent = fixture.CoinbaseOutPoint(funded);
        // Blocks are counted from 1 and keys from 0, so the coinbase of block 1 belongs to
        // keys[0].
        const test::TestKey* owner = &keys[funded - 1];
        primitives::Amount value = fixture.CoinbaseValue(funded);
        std::vector<primitives::CTransaction> links;
        for (const test::TestKey& payee : payees) {
            // Each link pays out 20,000 less than it takes in, and the difference is its fee. The
            // twelfth link of a chain therefore pays the coinbase value less 240,000.
            value -= 20'000;
            links.push_back(test::MakeSpend({{spent, owner}}, coins, {{value, payee.script}}));
            spent = primitives::COutPoint{links.back().GetTxid(), 0};
            coins.InsertOrAssign(spent, consensus::Coin{value, payee.script, 0, false});
            owner = &payee;
        }
        return links;
    }

    // Asks through the RPC dispatch rather than the pool itself. On an error the whole reply comes
    // back, so a failed comparison prints the error instead of a missing field.
    Json FirstSeen(RpcServer& target, const primitives::CTransaction& tx) {
        const Json reply = target.Dispatch(Request("getmempoolentry", {{"txid", util::HexEncode(tx.GetTxid().span())}}));
        return reply.contains("result") ? reply["result"]["time_first_seen"] : reply;
    }

    // Must stay declared before `path`, whose initializer uses it: members are initialized in
    // order of declaration.
    test::TempDir files;
    std::string path = files.File("mempool.json");
};

TEST_F(MempoolPersistTest, SavedAsOneSortedLineAndReloadedWithTheStoredTimes) {
    const primitives::CTransaction a = Payment(1);
    const primitives::CTransaction b = Payment(2);
    {
        auto first = PersistingServer();
        // A time far in the past, so that after the reload a kept time cannot be mistaken for the
        // time of loading.
        ASSERT_TRUE(first->AcceptToMempool(a, nullptr, int64_t{1000}));
        ASSERT_TRUE(first->AcceptToMempool(b, nullptr, std::nullopt));
    }  // destruction saves
    const std::string text = test::ReadFileText(path);
    // A search anchored at position 0 is a prefix test. The JSON library sorts object keys, which
    // puts "entry_height" first in an element and "mempool" before "version".
    ASSERT_EQ(text.rfind("{\"mempool\":[{\"entry_height\":", 0), 0U) << text;
    // The first line break is also the last character. Empty text would pass this comparison too,
    // since size() - 1 wraps to npos, but the prefix check above has already ruled that out.
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    const Json document = Json::parse(text);
    EXPECT_EQ(text, document.dump() + "\n") << "exactly as the JSON library writes the document";
    EXPECT_EQ(document["version"], 1);
    ASSERT_EQ(document["mempool"].size(), 2U);
    const std::string id_a = util::HexEncode(a.GetTxid().span());
    const std::string id_b = util::HexEncode(b.GetTxid().span());
    // The payee keys are random, so which txid sorts first changes from run to run. The smaller
    // one is worked out here rather than assumed to be that of `a`.
    EXPECT_EQ(document["mempool"][0]["txid"], std::min(id_a, id_b));
    EXPECT_EQ(document["mempool"][1]["txid"], std::max(id_a, id_b));
    for (const Json& element : document["mempool"]) {
        EXPECT_EQ(element["entry_height"], chain->GetHeight());
        EXPECT_EQ(element["tx_hex"], EncodeTransactionHex(element["txid"] == id_a ? a : b));
    }

    testing::internal::CaptureStderr();
    auto second = PersistingServer();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=2 rejected=0\n"), std::string::npos) << log;
    EXPECT_EQ(Access::Size(*second), 2U);
    EXPECT_EQ(FirstSeen(*second, a), 1000);
    EXPECT_FALSE(Access::Dirty(*second)) << "a file that came back whole is not rewritten";
}

// The file lists the pool by txid, so a payment often comes before the one whose output it
// spends; the reload still admits every payment whose parents are in the file.
TEST_F(MempoolPersistTest, AChainOfPaymentsReloadsWholeWhateverItsOrderInTheFile) {
    // Long enough that file order practically never matches spending order: with random txids,
    // twelve links come out sorted about once in 12! = 479,001,600 runs.
    constexpr std::size_t kLength = 12;
    const std::vector<primitives::CTransaction> links = PaymentChain(1, kLength);
    {
        auto first = PersistingServer();
        // Offered in spending order, parent before child, so each link finds the output it spends
        // already in the pool.
        for (const auto& tx : links) {
            std::string reason;
            ASSERT_TRUE(first->AcceptToMempool(tx, &reason, std::nullopt)) << reason;
        }
    }  // destruction saves
    const Json saved = Json::parse(test::ReadFileText(path));
    ASSERT_EQ(saved["mempool"].size(), kLength);
    std::vector<std::size_t> place;  // each link's position in the file
    for (const auto& tx : links) {
        const std::string txid = util::HexEncode(tx.GetTxid().span());
        const auto& list = saved["mempool"];
        place.push_back(static_cast<std::size_t>(
            std::find_if(list.begin(), list.end(), [&](const Json& e) { return e["txid"] == txid; }) - list.begin()));
    }
    ASSERT_FALSE(std::is_sorted(place.begin(), place.end())) << "some payment is listed before its parent";

    testing::internal::CaptureStderr();
    auto second = PersistingServer();
    std::string log = testing::internal::GetCapturedStderr();
    // The 12 is kLength written out, and the 5 and 6 further down follow from it too. Changing the
    // length means changing these texts.
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=12 rejected=0\n"), std::string::npos) << log;
    for (const auto& tx : links) EXPECT_TRUE(Access::Contains(*second, tx.GetTxid()));
    EXPECT_FALSE(Access::Dirty(*second));
    // Destroyed before the file is replaced below, otherwise its closing save could overwrite the
    // broken version.
    second.reset();

    // Without its sixth link the chain breaks there: the five before come back, the six after
    // have nothing to spend.
    Json broken = saved;
    // `place` turns a link's number into its position in the file. Erasing index 5 directly would
    // remove whichever payment happens to sort sixth.
    broken["mempool"].erase(place[5]);
    test::WriteFileText(path, broken.dump());
    testing::internal::CaptureStderr();
    auto third = PersistingServer();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=5 rejected=6\n"), std::string::npos) << log;
    // Index 5 is the erased link and is in neither count: 5 accepted and 6 rejected make the 11
    // elements left in the file.
    for (std::size_t i = 0; i < kLength; ++i) EXPECT_EQ(Access::Contains(*third, links[i].GetTxid()), i < 5) << i;
    EXPECT_EQ(Access::Inconsistency(*third), "");
}

TEST_F(MempoolPersistTest, DamagedFilesNeverThrowAndAreRefusedAsAWholeWithTheirReason) {
    struct Row {
        const char* content;
        std::string error;  // "" for a load that succeeds; a trailing '*' compares the prefix
    };
    // An empty file counts as a successful load. The version must be the integer 1: the string "1"
    // and 1.0 are refused, and so is 18446744073709551617, which is 2^64 + 1 and would become 1 if
    // cut to 64 bits. 1e999 does not fit a double, so the parser itself rejects it and the error
    // is about the JSON, not the version.
    const std::vector<Row> rows = {
        {"", ""},
        {"{\"mempool\":[{\"tx_hex\":\"00", "invalid json: *"},
        {"[]", "unexpected file schema"},
        {"{\"mempool\":[]}", "unexpected file schema"},
        {"{\"version\":1}", "unexpected file schema"},
        {"{\"mempool\":[],\"version\":\"1\"}", "unsupported version"},
        {"{\"mempool\":[],\"version\":null}", "unsupported version"},
        {"{\"mempool\":[],\"version\":1.0}", "unsupported version"},
        {"{\"mempool\":[],\"version\":2}", "unsupported version"},
        {"{\"mempool\":[],\"version\":18446744073709551617}", "unsupported version"},
        {"{\"mempool\":[],\"version\":1e999}", "invalid json: *"},
        {"{\"mempool\":{},\"version\":1}", "mempool field must be an array"},
        {"{\"mempool\":\"x\",\"version\":1}", "mempool field must be an array"},
        {"{\"mempool\":[],\"version\":1}", ""},
    };
    auto persisting = PersistingServer();
    for (const Row& row : rows) {
        test::WriteFileText(path, row.content);
        // Filled beforehand so that a successful load has to clear it: rows with an empty error
        // compare against "" below.
        std::string error = "stale";
        bool loaded = false;
        ASSERT_NO_THROW(loaded = persisting->LoadMempool(&error)) << row.content;
        EXPECT_EQ(loaded, row.error.empty()) << row.content;
        // The parser's own wording follows the prefix and is not pinned down. "invalid json: *"
        // loses its star, and the remaining 14 characters must open the message.
        if (!row.error.empty() && row.error.back() == '*') {
            EXPECT_EQ(error.rfind(row.error.substr(0, row.error.size() - 1), 0), 0U) << row.content << " -> " << error;
        } else {
            EXPECT_EQ(error, row.error) << row.content;
        }
    }
    EXPECT_EQ(Access::Size(*persisting), 0U);

    Json too_many = {{"version", 1}, {"mempool", Json::array()}};
    // Resizing the underlying array fills it in one step. The load has to fail as a whole here,
    // rather than succeed with 200,001 rejected elements.
    too_many["mempool"].get_ref<Json::array_t&>().resize(200'001, Json::object());
    test::WriteFileText(path, too_many.dump());
    std::string error;
    EXPECT_FALSE(persisting->LoadMempool(&error));
    EXPECT_EQ(error, "mempool file too large");
}

TEST_F(MempoolPersistTest, UnusableElementsCountAsRejectedAndOddTimesAreClamped) {
    const primitives::CTransaction early = Payment(1);
    const primitives::CTransaction future = Payment(2);
    const primitives::CTransaction negative = Payment(3);
    const primitives::CTransaction timeless = Payment(4);
    // Spends the same coinbase as `early` but pays another key. If one of the elements built on it
    // were admitted, it would compete with `early` and upset the counts below.
    const std::string valid = EncodeTransactionHex(Payment(1));
    // The first eight are refused: two are not objects, four have an unusable tx_hex, and two hold
    // a sound transaction with a time that is not a number. The last four are admitted. 1e300 and
    // 2^64 - 1 do not fit a signed 64-bit time, and the latter would turn into -1 in a plain cast.
    Json elements = Json::array({
        1,
        Json::array(),
        {{"tx_hex", 5}},
        {{"tx_hex", "zz"}},
        {{"tx_hex", "00"}},
        {{"tx_hex", valid + "00"}},
        {{"tx_hex", valid}, {"time_first_seen", "soon"}},
        {{"tx_hex", valid}, {"time_first_seen", true}},
        {{"tx_hex", EncodeTransactionHex(early)}, {"time_first_seen", 1e300}},
        {{"tx_hex", EncodeTransactionHex(future)}, {"time_first_seen", 18446744073709551615ULL}},
        {{"tx_hex", EncodeTransactionHex(negative)}, {"time_first_seen", -5}},
        {{"tx_hex", EncodeTransactionHex(timeless)}, {"txid", "ignored"}},
    });
    test::WriteFileText(path, Json{{"mempool", elements}, {"version", 1}}.dump());

    testing::internal::CaptureStderr();
    auto persisting = PersistingServer();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=4 rejected=8\n"), std::string::npos) << log;
    // Read after the load, so a time clamped to the moment of loading cannot lie above it, even if
    // the second changed in between.
    const int64_t now = Now();
    for (const auto* tx : {&early, &future, &negative}) {
        const Json seen = FirstSeen(*persisting, *tx);
        // FirstSeen returns the whole reply on an error, and reading an integer from that would
        // throw instead of failing with the reply shown.
        ASSERT_TRUE(seen.is_number()) << seen.dump();
        EXPECT_LE(seen.get<int64_t>(), now);
        // The minute allows for a slow run while still telling a clamped time from 0 or from the
        // stored -5.
        EXPECT_GE(seen.get<int64_t>(), now - 60);
    }
    // A missing time becomes 0, unlike an out-of-range one, which becomes the time of loading. The
    // element's false "txid" does not keep it out.
    EXPECT_EQ(FirstSeen(*persisting, timeless), 0);
    EXPECT_TRUE(Access::Dirty(*persisting)) << "a file with refused elements is due for rewriting";
}

TEST_F(MempoolPersistTest, TheMaintenanceThreadSavesAChangedPoolAtItsInterval) {
    // Built by hand because PersistingServer fixes the interval at an hour. The server stays alive
    // through the checks, so the save cannot come from its destruction.
    auto persisting = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                                  std::string(), false, false, uint64_t{300} * 1'048'576, path, 0, 0,
                                                  /*persist interval=*/1);
    const primitives::CTransaction tx = Payment(1);
    ASSERT_TRUE(persisting->AcceptToMempool(tx, nullptr, std::nullopt));
    const std::string txid = util::HexEncode(tx.GetTxid().span());
    // The steady clock keeps the limit at ten seconds even if the system time is changed. The loop
    // normally ends much sooner, once the txid shows up in the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::ReadFileText(path).find(txid) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(test::ReadFileText(path).find(txid), std::string::npos) << "saved while the server runs";
    EXPECT_FALSE(Access::Dirty(*persisting));
}

// Only a regular file is read: a directory or a FIFO at the path is a warning and an empty pool
// (a FIFO must not block the start either).
TEST_F(MempoolPersistTest, SomethingElseThanAFileAtThePathIsAWarningAndAnEmptyPool) {
    const struct {
        const char* label;
        // A plain function pointer is enough, as the lambdas capture nothing. They return void,
        // which ASSERT_EQ requires, and a failure there leaves only the lambda, not the test.
        void (*plant)(const std::string& at);
    } cases[] = {
        {"directory", [](const std::string& at) { std::filesystem::create_directories(at + "/inner"); }},
        {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        // The directory case has a folder inside, which a plain remove would refuse to delete.
        std::filesystem::remove_all(path);
        c.plant(path);
        testing::internal::CaptureStderr();
        // Declared outside the macro, whose statement has a scope of its own, so that the server
        // outlives it.
        std::unique_ptr<RpcServer> persisting;
        ASSERT_NO_THROW(persisting = PersistingServer()) << c.label;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[mempool] warn: failed to load persisted mempool: failed to open " + path + "\n"),
                  std::string::npos)
            << c.label << ": " << log;
        EXPECT_EQ(Access::Size(*persisting), 0U) << c.label;
        // The closing save meets the same obstacle at the path. What it prints is captured and
        // dropped, and its result is not checked. Only one stderr capture may be open at a time,
        // so the earlier one had to be collected first.
        testing::internal::CaptureStderr();
        persisting.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(MempoolPersistTest, AnUnusableFileIsAWarningAndTheNodeStartsWithAnEmptyPool) {
    test::WriteFileText(path, "{\"mempool\":[],\"version\":\"1\"}");
    testing::internal::CaptureStderr();
    std::unique_ptr<RpcServer> persisting;
    ASSERT_NO_THROW(persisting = PersistingServer());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] warn: failed to load persisted mempool: unsupported version\n"), std::string::npos)
        << log;
    EXPECT_EQ(Access::Size(*persisting), 0U);
    // The file is read only after this, since destruction is what replaces the refused content
    // with a well-formed empty pool.
    persisting.reset();
    // The shutdown save writes the pool even when it is empty.
    EXPECT_EQ(test::ReadFileText(path), "{\"mempool\":[],\"version\":1}\n");
}

}  // namespace
}  // namespace brivane::rpc
