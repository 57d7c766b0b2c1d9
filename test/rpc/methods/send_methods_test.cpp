// "sendtoaddress" against a real regtest chain state and pool: the wallet records a payment
// only when the pool accepted it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/script.h"
#include "primitives/transaction_serialize.h"
#include "rpc/amount.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mempool/persist_journal.h"
#include "rpc/mining_test_util.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;

constexpr primitives::Amount kCoin = 100'000'000;

wallet::Seed SendSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
    return seed;
}

class SendToAddressTest : public RpcChainTest {
protected:
    // A chain whose coinbase at height 1 (mature) or at the tip (immature) pays the wallet's
    // first address; the wallet has scanned that output. The server owns the wallet; `held`
    // stays valid while it does (the tests use it on the one thread that calls the server).
    // With `persist_path`, the pool persists there (the periodic save an hour away).
    void Start(std::unique_ptr<wallet::HDWallet> owned, bool immature = false,
               uint64_t mempool_limit_bytes = uint64_t{300} * 1'048'576, const std::string& persist_path = {}) {
        held = owned.get();
        const std::vector<uint8_t> script = consensus::MakeP2BHScript(held->addresses.at(0).destination);
        const uint32_t funded = immature ? 101 : 1;
        if (!immature) fixture.MineBlocks(1, {script});
        fixture.MineBlocks(100);
        if (immature) fixture.MineBlocks(1, {script});
        Feed(fixture);
        const primitives::CTransaction& coinbase = fixture.Blocks()[funded].vtx[0];
        ASSERT_TRUE(held->ScanOutput(coinbase.GetTxid(), 0, coinbase.vout[0], true));
        funded_value = coinbase.vout[0].value;
        held->history.clear();
        server.reset();
        server = std::make_unique<rpc::RpcServer>(std::move(owned), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                                  false, std::string(), false, false, mempool_limit_bytes,
                                                  persist_path, 0, 0, persist_path.empty() ? 0 : 3600);
    }

    std::string Payee() const { return held->addresses.at(7).address; }

    // Nothing in the wallet records a payment: the output unspent, no key burned, no history.
    void ExpectWalletUntouched() const {
        ASSERT_EQ(held->utxos.size(), 1U);
        EXPECT_FALSE(held->utxos[0].spent);
        EXPECT_TRUE(held->burned_key_indices.empty());
        EXPECT_TRUE(held->history.empty());
    }

    TempDir files;  // outlives the server (reset in TearDown), whose last save lands here
    ChainFixture fixture;
    wallet::HDWallet* held = nullptr;
    primitives::Amount funded_value = 0;
};

TEST_F(SendToAddressTest, AcceptedPaymentIsRecordedInTheWallet) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0));
    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}});
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result["accepted_to_mempool"], true);
    EXPECT_FALSE(result.contains("rejection_reason"));
    const std::string txid = result["txid"].get<std::string>();
    EXPECT_EQ(result["metadata"]["txid"], txid);

    // The hex is the transaction the pool holds.
    primitives::CTransaction decoded;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(util::HexDecode(result["hex"].get<std::string>(), &bytes));
    std::size_t offset = 0;
    ASSERT_TRUE(primitives::DeserializeTransaction(bytes, offset, &decoded, true, false, false));
    EXPECT_EQ(util::HexEncode(decoded.GetTxid().span()), txid);
    EXPECT_TRUE(rpc::RpcServerTestAccess::Contains(*server, decoded.GetTxid()));
    ASSERT_EQ(decoded.vout.size(), 2U);
    EXPECT_EQ(decoded.vout[0].value, 150'000'000U);

    // No samples yet: the pool's minimum rate, 1 dov per virtual byte, for one input.
    ASSERT_EQ(held->history.size(), 1U);
    EXPECT_EQ(held->history[0].label, "Send");
    EXPECT_EQ(held->history[0].fee, 2'816U);
    EXPECT_EQ(held->history[0].txid, txid);
    EXPECT_TRUE(held->utxos[0].spent);
    EXPECT_EQ(held->burned_key_indices, (std::vector<uint32_t>{held->utxos[0].key_index}));
    ASSERT_EQ(held->utxos.size(), 2U);
    EXPECT_TRUE(held->utxos[1].is_change);
    EXPECT_EQ(held->utxos[1].value, funded_value - 150'000'000U - 2'816U);

    // The next payment spends the unconfirmed change, which the pool counts as a coin.
    const Json next = Call("sendtoaddress", {{"address", Payee()}, {"amount", 1}});
    EXPECT_EQ(next["accepted_to_mempool"], true) << next.dump();
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 2U);
}

// The reply comes only once the pool's journal holds the payment on disk: the wallet has already
// recorded its inputs as spent, so a crash right after the reply must not lose the transaction.
// A payment the pool refused writes nothing.
TEST_F(SendToAddressTest, AnAcceptedPaymentIsInTheJournalWhenTheReplyComes) {
    const std::string pool_file = files.File("mempool.json");
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0), false, uint64_t{300} * 1'048'576, pool_file);
    const Json refused = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}, {"fee_rate", 0}});
    ASSERT_EQ(refused["accepted_to_mempool"], false) << refused.dump();
    EXPECT_FALSE(std::filesystem::exists(pool_file + ".journal"));

    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}});
    ASSERT_EQ(result["accepted_to_mempool"], true) << result.dump();
    rpc::MempoolJournal reader(pool_file + ".journal");
    rpc::JournalContents contents;
    std::string error;
    ASSERT_TRUE(reader.Replay(&contents, &error)) << error;
    ASSERT_EQ(contents.records.size(), 1U);
    EXPECT_EQ(util::HexEncode(contents.records[0].tx.GetTxid().span()), result["txid"]);
}

// A payment that cannot be made durable is not made: an error naming the OS reason, nothing in
// the pool, and the wallet as before (a later payment may use the same coin).
TEST_F(SendToAddressTest, APaymentTheJournalCannotHoldIsAnErrorAndTheWalletUntouched) {
    const std::string pool_file = files.File("mempool.json");
    std::filesystem::create_symlink("/dev/full", pool_file + ".journal");
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0), false, uint64_t{300} * 1'048'576, pool_file);
    const Json reply = server->Dispatch(Request("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}}));
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["message"],
              "failed to persist transaction: " + pool_file + ".journal: No space left on device");
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();
}

TEST_F(SendToAddressTest, EstimatedRateIsRoundedUp) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0));
    rpc::RpcServerTestAccess::SetMinFee(*server, 1.5);
    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", 2}});
    EXPECT_EQ(result["accepted_to_mempool"], true) << result.dump();
    ASSERT_EQ(held->history.size(), 1U);
    EXPECT_EQ(held->history[0].fee, 2U * 2'816U);
}

// Every refusal by the pool is an answer: the transaction comes back, the wallet is untouched.
TEST_F(SendToAddressTest, RefusedByThePoolLeavesTheWalletUntouched) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0));
    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}, {"fee_rate", 0}});
    EXPECT_EQ(result["accepted_to_mempool"], false);
    EXPECT_EQ(result["rejection_reason"].get<std::string>().rfind("min relay fee not met (fee=", 0), 0U)
        << result.dump();
    EXPECT_TRUE(result.contains("hex"));
    EXPECT_TRUE(result.contains("txid"));
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();
}

TEST_F(SendToAddressTest, ImmatureCoinbaseIsNotSpent) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0), /*immature=*/true);
    EXPECT_EQ(CallError("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}})["message"],
              "tx creation failed: insufficient funds");
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();
}

// After "generate 101" the balance counts every coinbase, but only those the next block may
// spend (heights 1 and 2 of 101) pay: asking for more is "insufficient funds", not a payment
// built from young coinbases that the pool then refuses.
TEST_F(SendToAddressTest, AfterGenerateOnlyCoinbasesTheNextBlockMaySpendPay) {
    rpc::SetRpcRateLimits(0, 0);
    auto owned = wallet::HDWallet::CreateInMemory(SendSeed(), 0);
    held = owned.get();
    server = std::make_unique<rpc::RpcServer>(std::move(owned), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                              false, std::string(), /*allow_generate=*/true, false,
                                              uint64_t{300} * 1'048'576, std::string(), 0, 0, 0);
    ASSERT_EQ(Call("generate", Json::array({101})).size(), 101U);
    rpc::SetRpcRateLimits(5, 10);
    ASSERT_EQ(held->utxos.size(), 101U);
    const primitives::Amount spendable = held->utxos[0].value + held->utxos[1].value;
    ASSERT_GT(held->GetBalance(), spendable + kCoin);

    EXPECT_EQ(CallError("sendtoaddress", {{"address", Payee()}, {"amount", rpc::FormatAmount(spendable + kCoin)}})
                  ["message"],
              "tx creation failed: insufficient funds");
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    for (const wallet::WalletUtxo& utxo : held->utxos) EXPECT_FALSE(utxo.spent);

    const Json paid = Call("sendtoaddress", {{"address", Payee()}, {"amount", rpc::FormatAmount(spendable - kCoin)}});
    EXPECT_EQ(paid["accepted_to_mempool"], true) << paid.dump();
    EXPECT_TRUE(held->utxos[0].spent && held->utxos[1].spent);
}

TEST_F(SendToAddressTest, EvictedAtOnceByTheTrimIsNotAccepted) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0), false, /*mempool_limit_bytes=*/1);
    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}});
    EXPECT_EQ(result["accepted_to_mempool"], false);
    EXPECT_EQ(result["rejection_reason"], "mempool full") << result.dump();
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();
}

// A payment that leaves the pool between its admission and the wallet's record of it (a peer's
// transaction evicting it; here the test, at that moment) is answered as the pool holds it: not
// accepted, and the wallet's coin spendable with no change of a payment that exists nowhere. The
// same coin then pays.
TEST_F(SendToAddressTest, APaymentThePoolLetGoBeforeTheWalletRecordedItIsNotAccepted) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0));
    rpc::RpcServerTestAccess::SetPaymentAdmittedProbe(*server, [this](const primitives::Hash256& txid) {
        rpc::RpcServerTestAccess::RemoveWithDescendants(*server, txid);
    });
    const Json result = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}});
    EXPECT_EQ(result["accepted_to_mempool"], false) << result.dump();
    EXPECT_EQ(result["rejection_reason"], "removed from mempool") << result.dump();
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();

    rpc::RpcServerTestAccess::SetPaymentAdmittedProbe(*server, nullptr);
    const Json paid = Call("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}});
    EXPECT_EQ(paid["accepted_to_mempool"], true) << paid.dump();
    EXPECT_TRUE(held->utxos[0].spent);
}

TEST_F(SendToAddressTest, ParameterAndCreationFailures) {
    Start(wallet::HDWallet::CreateInMemory(SendSeed(), 0));
    struct Row {
        Json params;
        std::string message;
    };
    const Row rows[] = {
        {Json::array({Payee(), 1}), "address and amount are required"},
        {{{"address", Payee()}}, "address and amount are required"},
        {{{"address", Payee()}, {"amount", "1.5x"}}, "invalid amount"},
        {{{"address", Payee()}, {"amount", 1}, {"fee_rate", 2.0}}, "fee_rate must be an integer"},
        {{{"address", Payee()}, {"amount", 1}, {"fee_rate", "2"}}, "fee_rate must be an integer"},
        {{{"address", Payee()}, {"amount", 1}, {"fee_rate", -1}}, "fee_rate out of range"},
        {{{"address", Payee()}, {"amount", 1}, {"fee_rate", 2'100'000'000'000'001ULL}}, "fee_rate out of range"},
        {{{"address", "brv1notanaddress"}, {"amount", 1}}, "tx creation failed: invalid recipient address"},
        {{{"address", Payee()}, {"amount", 60}}, "tx creation failed: insufficient funds"},
    };
    for (const Row& row : rows) {
        const Json error = CallError("sendtoaddress", row.params);
        EXPECT_EQ(error["code"], -32603) << row.params.dump();
        EXPECT_EQ(error["message"], row.message) << row.params.dump();
    }
    held->Lock();
    EXPECT_EQ(CallError("sendtoaddress", {{"address", Payee()}, {"amount", 1}})["message"],
              "tx creation failed: wallet is locked");
    ExpectWalletUntouched();
}

TEST_F(SendToAddressTest, ChangeAddressThatCannotBeAllocatedFailsThePayment) {
    // Neither a file nor the in-memory mark: the change address cannot be kept.
    auto owned = std::make_unique<wallet::HDWallet>(std::string(), std::string(), 0, SendSeed());
    owned->TopUpAddressPool();
    Start(std::move(owned));
    const std::size_t addresses = held->addresses.size();
    EXPECT_EQ(CallError("sendtoaddress", {{"address", Payee()}, {"amount", "1.5"}})["message"],
              "tx creation failed: wallet path is empty");
    EXPECT_EQ(held->addresses.size(), addresses);
    EXPECT_EQ(rpc::RpcServerTestAccess::Size(*server), 0U);
    ExpectWalletUntouched();
}

}  // namespace
}  // namespace brivane::test
