// The re-check of a filled template's transactions: when the chain moves between the fill and
// the check (a block spent an input of a pool transaction meanwhile), that transaction and the
// one built on it come out invalid with their reason, no fee, weight or dependencies, and only
// the entries still valid count toward the fees.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/transaction_serialize.h"
#include "rpc/mining/block_template.h"
#include "rpc/mining/template_recheck.h"
#include "rpc/mining_test_util.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class TemplateRecheckTest : public brivane::test::FundedChainTest {
protected:
    // The entries of the filled block's transactions after the coinbase, by txid.
    std::map<primitives::Hash256, Json> Recheck(const BlockTemplate& tmpl, uint64_t* total_fees) {
        TemplateRecheck recheck(*chain, tmpl.height);
        std::map<primitives::Hash256, Json> entries;
        for (std::size_t i = 1; i < tmpl.block.vtx.size(); ++i) {
            entries[tmpl.block.vtx[i].GetTxid()] = recheck.Check(tmpl.block.vtx[i], i - 1);
        }
        *total_fees = recheck.TotalFees();
        return entries;
    }
};

TEST_F(TemplateRecheckTest, EntriesTheChainSpentAfterTheFillAreReportedInvalid) {
    // The pool: `parent` spends the first funded coinbase, `child` spends `parent`, and
    // `other` spends the second funded coinbase.
    const primitives::CTransaction parent = SpendCoinbase(1, {&keys[4]}, 1000);
    consensus::UTXOSet view = fixture.Coins();
    view.InsertOrAssign(brivane::test::OutPointOf(parent, 0),
                        consensus::Coin{parent.vout[0].value, parent.vout[0].script_pubkey, 0, false});
    const primitives::CTransaction child =
        brivane::test::MakeSpend({{brivane::test::OutPointOf(parent, 0), &keys[4]}}, view,
                        {primitives::CTxOut{parent.vout[0].value - 2000, keys[5].script}});
    const primitives::CTransaction other = SpendCoinbase(2, {&keys[6]}, 3000);
    RpcServerTestAccess::Insert(*server, brivane::test::MakeEntry(parent, 1000));
    RpcServerTestAccess::Insert(*server, brivane::test::MakeEntry(child, 2000));
    RpcServerTestAccess::Insert(*server, brivane::test::MakeEntry(other, 3000));

    crypto::Destination payout;
    payout.commitment.bytes.fill(0x5a);
    BlockTemplate tmpl;
    ASSERT_TRUE(CreateBlockTemplate(*chain, payout, &tmpl, nullptr));
    server->FillBlockFromMempool(&tmpl.block, tmpl.height);
    ASSERT_EQ(tmpl.block.vtx.size(), 4U);

    // Checked on the chain the fill saw, every entry is valid and the child depends on its parent.
    uint64_t total = 0;
    std::map<primitives::Hash256, Json> entries = Recheck(tmpl, &total);
    for (const auto& [txid, entry] : entries) EXPECT_TRUE(entry["valid"].get<bool>()) << entry.dump();
    EXPECT_EQ(entries[child.GetTxid()]["depends"].size(), 1U);
    EXPECT_EQ(total, 6000U);

    // A block spending the parent's coin another way connects before the check.
    fixture.Mine({SpendCoinbase(1, {&keys[7]}, 500)});
    Feed(fixture);

    entries = Recheck(tmpl, &total);
    ASSERT_EQ(entries.size(), 3U);
    const std::vector<std::string> invalid_keys{"data", "depends", "error", "fee", "hash", "txid", "valid"};
    for (const primitives::CTransaction* tx : {&parent, &child}) {
        const Json& entry = entries[tx->GetTxid()];
        EXPECT_EQ(Keys(entry), invalid_keys) << entry.dump();
        EXPECT_FALSE(entry["valid"].get<bool>()) << entry.dump();
        // The child's input was the parent's output, which the check never applied.
        EXPECT_EQ(entry["error"], "missing UTXO") << entry.dump();
        EXPECT_EQ(entry["fee"], 0) << entry.dump();
        EXPECT_EQ(entry["depends"], Json::array()) << entry.dump();
        EXPECT_EQ(entry["hash"], util::HexEncode(tx->GetWtxid().span()));
    }
    const Json& still = entries[other.GetTxid()];
    EXPECT_EQ(Keys(still), (std::vector<std::string>{"data", "depends", "fee", "hash", "txid", "valid", "weight"}));
    EXPECT_TRUE(still["valid"].get<bool>());
    EXPECT_EQ(still["fee"], 3000);
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(other);
    EXPECT_EQ(still["weight"], 4 * sizes.base + sizes.witness);
    EXPECT_EQ(total, 3000U);
}

}  // namespace
}  // namespace brivane::rpc
