// The wallet's outputs stay findable by outpoint through every change of the list, and the
// Argon2id working memory kept between saves changes no key.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wallet/kdf_scratch.h"
#include "wallet/wallet_file.h"
#include "wallet/wallet_output_list.h"

namespace brivane::wallet {
namespace {

// Every txid byte equals the tag, so bytes[0] gives the tag back. The value differs per output
// too: tag 9 with vout 1 is worth 9001.
WalletUtxo ListedOutput(uint8_t tag, uint32_t vout) {
    WalletUtxo utxo;
    utxo.txid.bytes.fill(tag);
    utxo.vout = vout;
    utxo.value = 1000 * tag + vout;
    return utxo;
}

// Must fill the txid just as ListedOutput does, or lookups would miss outputs that are present.
primitives::COutPoint At(uint8_t tag, uint32_t vout) {
    primitives::COutPoint outpoint;
    outpoint.txid.bytes.fill(tag);
    outpoint.index = vout;
    return outpoint;
}

// Every outpoint of the list is found at its position, and `absent` is not found.
void ExpectIndexed(const WalletOutputList& list, const std::vector<primitives::COutPoint>& absent) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::optional<std::size_t> found = list.Find(primitives::COutPoint{list[i].txid, list[i].vout});
        ASSERT_TRUE(found.has_value()) << i;
        EXPECT_EQ(*found, i);
    }
    for (const primitives::COutPoint& outpoint : absent) EXPECT_FALSE(list.Find(outpoint).has_value());
}

TEST(WalletOutputListTest, FindsEveryOutputThroughEachChangeOfTheList) {
    WalletOutputList list;
    // Odd tags get vout 1 and even tags vout 0. At(1, 0) is therefore absent although its txid is
    // listed, which shows that a lookup compares the output number as well.
    for (uint8_t tag = 1; tag <= 5; ++tag) list.push_back(ListedOutput(tag, tag % 2));
    ExpectIndexed(list, {At(1, 0), At(6, 0)});

    // Removal shifts the outputs after the removed ones.
    EXPECT_EQ(list.RemoveIf([](const WalletUtxo& utxo) { return utxo.txid.bytes[0] % 2 == 0; }), 2U);
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[1].txid.bytes[0], 3);
    // Tags 1, 3 and 5 now stand at 0, 1 and 2, so positions recorded before the removal would be
    // wrong for 3 and 5.
    ExpectIndexed(list, {At(2, 0), At(4, 0)});
    EXPECT_EQ(list.RemoveIf([](const WalletUtxo&) { return false; }), 0U);

    // Replaced as a whole, as a load does.
    list = std::vector<WalletUtxo>{ListedOutput(9, 0), ListedOutput(9, 1)};
    ExpectIndexed(list, {At(1, 1), At(3, 1), At(9, 2)});

    // A copy has its own index.
    WalletOutputList copy = list;
    copy.push_back(ListedOutput(7, 0));
    ExpectIndexed(copy, {});
    EXPECT_FALSE(list.Find(At(7, 0)).has_value());

    list.clear();
    ExpectIndexed(list, {At(9, 0)});
}

TEST(WalletOutputListTest, ARepeatedOutpointIsFoundWhereItFirstStands) {
    WalletOutputList list;
    list = std::vector<WalletUtxo>{ListedOutput(1, 0), ListedOutput(2, 0), ListedOutput(1, 0)};
    // Positions 0 and 2 hold the same outpoint and the earlier one wins. Removing tag 2 moves the
    // repeat to position 1, and the answer must still be 0.
    EXPECT_EQ(list.Find(At(1, 0)), std::optional<std::size_t>(0));
    EXPECT_EQ(list.RemoveIf([](const WalletUtxo& utxo) { return utxo.txid.bytes[0] == 2; }), 1U);
    EXPECT_EQ(list.Find(At(1, 0)), std::optional<std::size_t>(0));
}

TEST(KdfScratchTest, KeysAreTheSameWithAndWithoutKeptMemory) {
    const std::vector<uint8_t> salt(kSaltBytes, 0x42);
    const Argon2Params params{1, 256, 1};  // small: the equality is what counts, not the cost
    std::vector<uint8_t> fresh;
    ASSERT_TRUE(DeriveFileKey("pw", salt.data(), salt.size(), params, &fresh));

    KdfScratch scratch;
    // The second round works in memory still holding the first round's data, which must not
    // influence the key.
    for (int use = 0; use < 2; ++use) {
        std::vector<uint8_t> kept;
        ASSERT_TRUE(DeriveFileKey("pw", salt.data(), salt.size(), params, &kept, &scratch));
        EXPECT_EQ(kept, fresh) << "use " << use;
        // The memory cost is in KiB, so 256 means 262144 bytes kept.
        EXPECT_EQ(scratch.KeptBytes(), std::size_t{256} * 1024);
    }
    // A different passphrase in the same memory must give a different key, ruling out a result
    // left over from before.
    std::vector<uint8_t> other;
    ASSERT_TRUE(DeriveFileKey("other", salt.data(), salt.size(), params, &other, &scratch));
    EXPECT_NE(other, fresh);
}

TEST(KdfScratchTest, KeepsAtMostTheDefaultMemoryAndGrowsToALargerRequestWithinIt) {
    KdfScratch scratch;
    uint8_t* small = scratch.Take(4096);
    ASSERT_NE(small, nullptr);
    scratch.Release(small);
    EXPECT_EQ(scratch.Take(1024), small) << "a smaller request reuses what is kept";
    scratch.Release(small);

    // The 4096 bytes kept so far are too few, so the kept block grows to 8192.
    uint8_t* larger = scratch.Take(8192);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(scratch.KeptBytes(), 8192U);
    scratch.Release(larger);

    // A request 1024 bytes over the limit is still served, but apart from the kept block, which
    // stays at 8192. Release must therefore accept both kinds of pointer.
    uint8_t* huge = scratch.Take(KdfScratch::kMaxKeptBytes + 1024);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(scratch.KeptBytes(), 8192U) << "a request above the default is not kept";
    scratch.Release(huge);
}

}  // namespace
}  // namespace brivane::wallet
