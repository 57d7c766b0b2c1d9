// "getmininginfo" and "getmininginfo_brv" through the dispatcher: on the genesis chain and a
// longer one, with a mining address, with a wallet and with a wallet that may not be used.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "crypto/signature_algorithm.h"
#include "rpc/mining_test_util.h"
#include "rpc/rpc_test_util.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// The base fixture starts a server on the genesis chain. Tests that need a wallet, a mining
// address or generation swap in another server through Rebuild, while the chain stays the same
// object.
class MiningInfoMethods : public RpcChainTest {
protected:
    // A server with wallet support as given, owning `held` (may be null), paying `mining_address`.
    void Rebuild(std::unique_ptr<wallet::HDWallet> held, bool wallet_enabled, const std::string& mining_address,
                 bool allow_generate) {
        // The new server is fully built before the assignment destroys the old one, together with
        // any wallet that one owned. The null pointers leave out the networking components, which
        // is why peer_count is 0 in this setup.
        server = std::make_unique<rpc::RpcServer>(std::move(held), wallet_enabled, *chain, nullptr, nullptr, nullptr,
                                                  nullptr, false, mining_address, allow_generate, false,
                                                  uint64_t{300} * 1'048'576, std::string(), 0, 0, 0);
    }

    static std::unique_ptr<wallet::HDWallet> InMemoryWallet() {
        // A fixed seed gives each wallet built here the same starting point, and nothing is read
        // from or written to disk.
        wallet::Seed seed{};
        seed.fill(0x42);
        return wallet::HDWallet::CreateInMemory(seed, static_cast<int>(crypto::SignatureAlgorithm::MlDsa65));
    }
};

TEST_F(MiningInfoMethods, GenesisChainWithoutWalletOrPeers) {
    const uint32_t bits = Regtest().genesis_bits;
    // The parameter is a plain string, which the method must accept and disregard. Comparing the
    // whole object also catches a field that is added or lost.
    EXPECT_EQ(Call("getmininginfo", "ignored"), json({{"blocks", 0},
                                                      {"default_address", ""},
                                                      {"difficulty_bits", bits},
                                                      {"generate_enabled", false},
                                                      {"peer_count", 0}}));
    const json brv = Call("getmininginfo_brv");
    EXPECT_EQ(brv, json({{"best_block_hash", util::HexEncode(Regtest().genesis_hash.span())},
                         {"difficulty_bits", bits},
                         {"height", 0},
                         {"mempool_tx_count", 0},
                         {"min_relay_feerate_dovs_per_vb", 1.0},
                         {"network", "regtest"},
                         {"rpc_version", 1},
                         {"target", util::HexEncode(consensus::CompactToTarget(bits))}}));
    // 64 hex digits are the full 32 bytes, so leading zeros of the target must not be dropped.
    EXPECT_EQ(brv["target"].get<std::string>().size(), 64u);
    // The JSON library treats 1 and 1.0 as equal, so the comparison above cannot see the
    // difference. The dumped text proves that the rate is written as a real. The comma belongs to
    // the pattern because keys are sorted and "network" follows.
    EXPECT_NE(brv.dump().find("\"min_relay_feerate_dovs_per_vb\":1.0,"), std::string::npos) << brv.dump();
}

TEST_F(MiningInfoMethods, FollowsTheTipAndThePoolButNotThePoolsMinimumFee) {
    Rebuild(nullptr, false, "brvrt1configured", /*allow_generate=*/true);
    // The blocks are mined on a separate fixture chain and then fed to the chain under test, so
    // the fixture's tip gives the expected values below.
    ChainFixture fixture;
    fixture.MineBlocks(3);
    Feed(fixture);
    rpc::RpcServer::MempoolEntry entry;
    entry.txid = entry.tx.GetTxid();
    entry.size_bytes = 100;
    // The entry goes straight into the pool without validation, as its default transaction spends
    // nothing.
    rpc::RpcServerTestAccess::Insert(*server, entry);
    // The pool's minimum is raised to 5.0 so that the 1.0 expected below shows the reported relay
    // rate does not follow it.
    rpc::RpcServerTestAccess::SetMinFee(*server, 5.0);

    const json info = Call("getmininginfo");
    EXPECT_EQ(info["blocks"], 3);
    EXPECT_EQ(info["default_address"], "brvrt1configured");
    EXPECT_EQ(info["difficulty_bits"], fixture.Tip().bits);
    EXPECT_EQ(info["generate_enabled"], true);
    const json brv = Call("getmininginfo_brv");
    EXPECT_EQ(brv["best_block_hash"], util::HexEncode(fixture.Tip().GetHash().span()));
    EXPECT_EQ(brv["height"], 3);
    EXPECT_EQ(brv["mempool_tx_count"], 1);
    EXPECT_EQ(brv["min_relay_feerate_dovs_per_vb"], 1.0);
}

TEST_F(MiningInfoMethods, DefaultAddressComesFromTheWalletWithoutDrawingOne) {
    std::unique_ptr<wallet::HDWallet> made = InMemoryWallet();
    // Ownership moves to the server below, but the wallet object stays where it is, so this
    // pointer is usable until the next Rebuild destroys that server.
    const wallet::HDWallet* held = made.get();
    const std::vector<std::string> addresses = held->ListAddresses();
    Rebuild(std::move(made), true, "", false);
    // The expected value is the first address listed before the call, or an empty text when the
    // wallet has none.
    EXPECT_EQ(Call("getmininginfo")["default_address"], addresses.empty() ? std::string() : addresses.front());
    // An unchanged list shows that asking for mining info did not derive a new address.
    EXPECT_EQ(held->ListAddresses(), addresses);

    // A configured address wins over the wallet.
    Rebuild(InMemoryWallet(), true, "brvrt1configured", false);
    EXPECT_EQ(Call("getmininginfo")["default_address"], "brvrt1configured");

    // A wallet that exists but may not be used fails with the wallet gate's error, unless an
    // address is configured.
    Rebuild(InMemoryWallet(), false, "", false);
    EXPECT_EQ(CallError("getmininginfo"), json({{"code", -32601}, {"message", "wallet disabled"}}));
    // The second method reports no address, so it answers even where the first is stopped by the
    // wallet gate.
    EXPECT_EQ(Call("getmininginfo_brv")["height"], 0);
    Rebuild(InMemoryWallet(), false, "brvrt1configured", false);
    EXPECT_EQ(Call("getmininginfo")["default_address"], "brvrt1configured");
}

}  // namespace
}  // namespace brivane::test
