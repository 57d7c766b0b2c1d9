// A damaged pool journal in a folder that refuses the journal's rewrite (read-only): brivod
// copies the damage aside at its first start, never again at the starts after it, and each start
// says that the bytes are still in the journal and where their copy is. Damage to the first block
// of a journal of payments costs the payments it covers, not all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/coinbase_of.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "daemon/text_shape.h"
#include "primitives/transaction.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/persist_journal_records.h"
#include "test_util/chain_fixture.h"
#include "test_util/read_only_folder.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The record of a transaction whose input is nowhere: read back, then refused by the pool.
std::string Record(uint32_t tag) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout = primitives::COutPoint{primitives::Hash256{}, tag};
    tx.vin.push_back(in);
    tx.vout.push_back(primitives::CTxOut{1000, std::vector<uint8_t>(34, 1)});
    tx.lock_time = tag;
    std::vector<uint8_t> bytes;
    rpc::EncodeJournalRecord(&bytes, 1000, &tx, nullptr);
    return {bytes.begin(), bytes.end()};
}

TEST(JournalDamageEndToEnd, AReadOnlyFolderKeepsOneCopyOfTheDamageOverStarts) {
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "pool";
    std::filesystem::create_directories(folder);
    const std::filesystem::path pool_file = folder / "pool.json";
    const std::filesystem::path journal = folder / "pool.json.journal";
    const std::filesystem::path aside = folder / "pool.json.journal.damaged";
    std::string damaged = Record(2);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    const std::string journal_bytes = Record(1) + damaged + Record(3);
    WriteFileText(journal, journal_bytes);
    WriteFileText(aside, "earlier damage");
    ReadOnlyFolder read_only(folder);
    if (!read_only.Made()) GTEST_SKIP() << "no way to make a folder read-only here";

    const std::string line = "[mempool] warn: dropped 1 damaged records in " + journal.string() +
                             ", their bytes left in place: " + journal.string() +
                             ": failed to open temp file for write (a copy of them is in " + aside.string() + ")\n";
    RpcNode node({"--disable-wallet", "--mempool-persist-path", pool_file.string()});
    for (int start = 1; start <= 3; ++start) {
        if (start > 1) node.Restart();
        const std::string err = node.process().err();
        EXPECT_EQ(Occurrences(err, line), 1U) << "start " << start << ": " << err;
        EXPECT_EQ(ReadFileText(aside), "earlier damage" + damaged) << "start " << start;
        EXPECT_EQ(ReadFileText(journal), journal_bytes) << "start " << start;
        node.Stop();
    }
}

// A payment of the coinbase of block `height` (which pays `key`), signed, as hex.
std::string SignedSpendOfCoinbase(RpcNode& node, const TestKey& key, uint32_t height) {
    consensus::UTXOSet coins;
    const primitives::COutPoint coin = CoinbaseOf(node, key, height, &coins);
    if (coin.txid.IsNull()) return {};
    const TestKey payee = TestKey::Generate();
    const primitives::CTransaction tx =
        MakeSpend({{coin, &key}}, coins, {{consensus::BlockSubsidy(height) - 100'000, payee.script}});
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return util::HexEncode(bytes);
}

// Five payments in the journal of a killed brivod, and then its first block damaged (zeroed, or
// garbled over its first 4 KiB): the copy of the salt beside the journal still checks the
// records past the damage, so the restart loses the first payment only, says so, and rewrites
// the header it found damaged.
TEST(JournalDamageEndToEnd, DamageToTheFirstBlockCostsTheFirstPaymentOnly) {
    const struct {
        const char* label;
        std::size_t damaged;
        bool garbled;
    } cases[] = {{"first 512 bytes zeroed", 512, false}, {"first 4 KiB garbled", 4096, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RpcNode node({"--disable-wallet", "--allow-generate", "--mempool-persist-interval-seconds", "3600"});
        // Five payments that do not depend on each other: each spends a coinbase of its own key's.
        std::vector<TestKey> keys(5);
        for (TestKey& key : keys) {
            key = TestKey::Generate();
            const std::string address = crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                                                              config::NetworkConfigFor(config::NetworkId::regtest).hrp);
            ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, address})).size(), 1U);
        }
        ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
        std::vector<std::string> paid;
        for (uint32_t height = 1; height <= 5; ++height) {
            const Json reply =
                NodeResult(node, "sendrawtransaction", {{"hex", SignedSpendOfCoinbase(node, keys[height - 1], height)}});
            ASSERT_TRUE(reply.is_string()) << reply.dump();
            paid.push_back(reply.get<std::string>());
        }
        node.process().Signal(SIGKILL);
        ASSERT_TRUE(node.process().WaitForExit(10s));

        const std::filesystem::path journal = node.data_dir() / "mempool.json.journal";
        std::string bytes = ReadFileText(journal);
        ASSERT_GT(bytes.size(), 5 * c.damaged);
        uint32_t state = 12345;
        for (std::size_t at = 0; at < c.damaged; ++at) {
            state = state * 1664525U + 1013904223U;
            bytes[at] = c.garbled ? static_cast<char>(state >> 24) : '\0';
        }
        WriteFileText(journal, bytes);

        node.Restart();
        std::vector<std::string> expected(paid.begin() + 1, paid.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(PoolIds(node), expected) << node.process().err();
        const std::string err = node.process().err();
        EXPECT_EQ(Occurrences(err, "[mempool] warn: dropped 1 damaged records in " + journal.string()), 1U) << err;
        EXPECT_EQ(Occurrences(err, "[mempool] warn: rewrote 2 damaged copies of the salt of " + journal.string()), 1U)
            << err;
        EXPECT_EQ(node.Stop(), 0) << node.process().err();
    }
}

}  // namespace
}  // namespace brivane::test
