// The template skeleton: header fields from the active chain, the coinbase and its descriptor
// layout, the extra-nonce field and payout addresses.
#include "rpc/mining/block_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "config/current_network.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "primitives/merkle.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_test_util.h"

namespace brivane::rpc {
namespace {

// The tests build block templates and bare coinbases and compare them with values worked out by
// hand or from the chain parameters. Payout supplies a recognisable destination, which must
// reappear in the output script. The descriptor tests depend on one layout: the height, then eight
// bytes of extra nonce, then a fixed tail. FindExtraNonceOffset locates the nonce and
// SetExtraNonce writes at that offset. The last test turns to payout addresses and how bad ones
// are refused.
crypto::Destination Payout(uint8_t fill) {
    crypto::Destination destination;
    destination.commitment.bytes.fill(fill);
    return destination;
}

class BlockTemplateTest : public test::RpcChainTest {};

TEST_F(BlockTemplateTest, OnGenesisTheTemplateExtendsItWithTheFreshLayout) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    // Read before the template is made, so the clock used for the block cannot be earlier unless
    // it is set back. The time can only be checked against a lower bound.
    const uint64_t before = test::NowSeconds();
    BlockTemplate tmpl;
    ASSERT_TRUE(CreateBlockTemplate(*chain, Payout(7), &tmpl, nullptr));
    EXPECT_EQ(tmpl.height, 1U);
    EXPECT_EQ(tmpl.block.prev_block_hash, params.genesis_block.GetHash());
    EXPECT_EQ(tmpl.block.version, 1U);
    EXPECT_EQ(tmpl.block.nonce, 0U);
    EXPECT_EQ(tmpl.block.bits, params.pow_limit_bits);
    EXPECT_EQ(tmpl.target, consensus::CompactToTarget(params.pow_limit_bits));
    EXPECT_GE(tmpl.block.time, std::max(before, params.genesis_block.time + 1));
    ASSERT_EQ(tmpl.block.vtx.size(), 1U);
    EXPECT_EQ(tmpl.block.merkle_root, primitives::ComputeMerkleRoot(tmpl.block.vtx));

    const primitives::CTransaction& coinbase = tmpl.block.vtx[0];
    ASSERT_EQ(coinbase.vin.size(), 1U);
    EXPECT_TRUE(coinbase.vin[0].prevout.IsNull());
    EXPECT_EQ(coinbase.vin[0].sequence, 0xFFFFFFFFU);
    EXPECT_TRUE(coinbase.vin[0].witness.empty());
    // One byte of height, eight zero bytes of extra nonce, four letters and 0x01, then 32 zero
    // bytes added below: 46 bytes in total.
    std::vector<uint8_t> expected = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 'B', 'R', 'V', 'W', 0x01};
    expected.resize(expected.size() + 32, 0);
    EXPECT_EQ(coinbase.vin[0].unlocking_descriptor, expected);
    ASSERT_EQ(coinbase.vout.size(), 1U);
    EXPECT_EQ(coinbase.vout[0].value, consensus::BlockSubsidy(1));
    std::vector<uint8_t> script = {0x51, 0x20};
    script.resize(34, 7);
    EXPECT_EQ(coinbase.vout[0].script_pubkey, script);
    // Without an output to fill, the call must return false and not write through the null
    // pointer.
    EXPECT_FALSE(CreateBlockTemplate(*chain, Payout(7), nullptr, nullptr));
}

TEST_F(BlockTemplateTest, TimeFloorIsTheMedianOfTheLastElevenPlusOne) {
    test::ChainFixture fixture;
    fixture.MineBlocks(14);
    Feed(fixture);
    std::vector<uint64_t> last;
    // Heights 4 to 14 are eleven blocks. Once sorted, index 5 has five times on either side and is
    // the median.
    for (uint32_t h = 4; h <= 14; ++h) last.push_back(fixture.Blocks()[h].time);
    std::sort(last.begin(), last.end());
    EXPECT_EQ(MedianTimePast(*chain), last[5]);
    BlockTemplate tmpl;
    ASSERT_TRUE(CreateBlockTemplate(*chain, Payout(1), &tmpl, nullptr));
    EXPECT_EQ(tmpl.height, 15U);
    // The fixture's times run ahead of the clock, so the floor decides.
    EXPECT_GE(tmpl.block.time, std::max(test::NowSeconds(), last[5] + 1));
    EXPECT_EQ(tmpl.block.prev_block_hash, fixture.Tip().GetHash());
}

TEST_F(BlockTemplateTest, HeightEncodingAndExtraNonceOffset) {
    struct Case {
        uint32_t height;
        std::vector<uint8_t> prefix;
    };
    // The heights sit at the edges of the encoding: 252 still fits one byte, 253 needs the marker
    // 0xFD and two bytes, and 65536 needs 0xFE and four, lowest byte first.
    for (const Case& c : {Case{0, {0x00}}, Case{252, {0xFC}}, Case{253, {0xFD, 0xFD, 0x00}},
                          Case{65536, {0xFE, 0x00, 0x00, 0x01, 0x00}}}) {
        primitives::CBlock block;
        block.vtx.push_back(CreateCoinbaseTransaction(c.height, 5, Payout(2)));
        // A reference, so the bytes written by SetExtraNonce below are visible through it.
        const auto& descriptor = block.vtx[0].vin[0].unlocking_descriptor;
        // After the height come 8 + 4 + 1 + 32 = 45 bytes, whatever the length of the prefix.
        ASSERT_EQ(descriptor.size(), c.prefix.size() + 45) << c.height;
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), descriptor.begin())) << c.height;
        EXPECT_EQ(FindExtraNonceOffset(block), c.prefix.size()) << c.height;

        SetExtraNonce(&block, c.prefix.size(), 0x0102030405060708ULL);
        const std::vector<uint8_t> nonce(descriptor.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()),
                                         descriptor.begin() + static_cast<std::ptrdiff_t>(c.prefix.size() + 8));
        EXPECT_EQ(nonce, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1})) << c.height;
    }
    // At this height the subsidy is down to zero, yet the coinbase still has its output, with a
    // value of 0.
    EXPECT_EQ(CreateCoinbaseTransaction(13'440'000, consensus::BlockSubsidy(13'440'000), Payout(2)).vout[0].value,
              0U);
}

TEST_F(BlockTemplateTest, NoExtraNonceOffsetForMalformedCoinbases) {
    primitives::CBlock two_inputs;
    two_inputs.vtx.push_back(CreateCoinbaseTransaction(5, 5, Payout(2)));
    two_inputs.vtx[0].vin.push_back(two_inputs.vtx[0].vin[0]);
    EXPECT_FALSE(FindExtraNonceOffset(two_inputs));

    primitives::CBlock non_minimal;
    non_minimal.vtx.push_back(CreateCoinbaseTransaction(5, 5, Payout(2)));
    // Height 16 is written in three bytes where the single byte 0x10 would do. Eight nonce bytes
    // do follow, so the longer encoding is the only reason to refuse it.
    non_minimal.vtx[0].vin[0].unlocking_descriptor = {0xFD, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(FindExtraNonceOffset(non_minimal));

    primitives::CBlock short_nonce;
    short_nonce.vtx.push_back(CreateCoinbaseTransaction(5, 5, Payout(2)));
    // One height byte and seven more, one short of a full extra nonce.
    short_nonce.vtx[0].vin[0].unlocking_descriptor.resize(1 + 7);
    EXPECT_FALSE(FindExtraNonceOffset(short_nonce));
    SetExtraNonce(&short_nonce, 1, 0xFFFFFFFFFFFFFFFFULL);  // does not fit: unchanged
    EXPECT_EQ(short_nonce.vtx[0].vin[0].unlocking_descriptor, std::vector<uint8_t>({5, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_FALSE(FindExtraNonceOffset(primitives::CBlock{}));
    SetExtraNonce(nullptr, 0, 1);
}

TEST_F(BlockTemplateTest, PayoutAddressesOfThisNetworkOnly) {
    const crypto::Destination destination = Payout(9);
    const std::string address = crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
    EXPECT_EQ(RpcServer::ParseP2BHAddress(address).commitment, destination.commitment);
    const std::string other_network = crypto::EncodeAddress(destination, "zzz");
    std::string broken = address;
    // Choosing between 'p' and 'q' guarantees a changed character even when the address already
    // ends in 'q'.
    broken.back() = broken.back() == 'q' ? 'p' : 'q';
    for (const std::string& bad : {std::string(), other_network, broken, std::string("not an address")}) {
        try {
            RpcServer::ParseP2BHAddress(bad);
            // Reached only if nothing was thrown; without it a bad address that is accepted would
            // pass unnoticed.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid P2BH address");
        }
    }
}

}  // namespace
}  // namespace brivane::rpc
