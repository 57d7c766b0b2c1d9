#ifndef BRIVANE_TEST_DAEMON_COINBASE_OF_H
#define BRIVANE_TEST_DAEMON_COINBASE_OF_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "consensus/subsidy.h"
#include "daemon/brivod_process.h"
#include "daemon/node_rpc.h"
#include "test_util/chain_fixture.h"
#include "util/hex.h"

namespace brivane::test {

// The coinbase output of block `height` of a running node (a block that pays `key`), entered in
// *coins with its value and height, ready for a test to spend.
inline primitives::COutPoint CoinbaseOf(const RpcNode& node, const TestKey& key, uint32_t height,
                                        consensus::UTXOSet* coins) {
    const nlohmann::json block = NodeResult(node, "getblock", {{"height", height}});
    std::vector<uint8_t> txid_bytes;
    EXPECT_TRUE(util::HexDecode(block["tx"][0]["txid"].get<std::string>(), &txid_bytes));
    if (txid_bytes.size() != primitives::Hash256::kSize) return {};
    const primitives::COutPoint coin{primitives::Hash256::FromSpan(std::span<const uint8_t, primitives::Hash256::kSize>(
                                         txid_bytes.data(), txid_bytes.size())),
                                     0};
    coins->InsertOrAssign(coin, consensus::Coin{consensus::BlockSubsidy(height), key.script, height, true});
    return coin;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_COINBASE_OF_H
