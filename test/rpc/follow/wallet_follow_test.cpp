// The wallet and the pool following the chain: a switch of branches takes back what only the
// left branch made and returns its payments to the pool, a loaded wallet catches up from its
// scan record (from the fork point when its last block left the chain), spends that exist
// nowhere are undone by a rescan, and a failed save is never silent.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <mutex>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/script.h"
#include "crypto/address.h"
#include "primitives/block_serialize.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mining_test_util.h"
#include "test_util/regtest_text.h"
#include "test_util/time_scale.h"
#include "util/hex.h"
#include "rpc/follow/wallet_coins.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using Access = rpc::RpcServerTestAccess;

constexpr primitives::Amount kCoin = 100'000'000;

wallet::Seed FollowSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x5A ^ i);
    return seed;
}

std::string Hex(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

using brivane::test::BlockHex;

std::string TxHex(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return util::HexEncode(bytes);
}

std::vector<uint8_t> ForeignScript() { return std::vector<uint8_t>(34, 0x51); }

struct PoolSettings {
    uint64_t limit_bytes = uint64_t{300} * 1'048'576;
    std::string persist_path;  // empty: no mempool.json
    uint64_t expiry_seconds = 0;
};

PoolSettings PoolWith(std::string persist_path, uint64_t expiry_seconds) {
    PoolSettings pool;
    pool.persist_path = std::move(persist_path);
    pool.expiry_seconds = expiry_seconds;
    return pool;
}

class WalletFollowTest : public RpcChainTest {
protected:
    void SetUp() override {
        RpcChainTest::SetUp();
        rpc::SetRpcRateLimits(0, 0);
    }
    void TearDown() override {
        rpc::SetRpcRateLimits(5, 10);
        RpcChainTest::TearDown();
    }

    // A server that may mine ("generate") and owns `owned`.
    void Serve(std::unique_ptr<wallet::HDWallet> owned) { Serve(std::move(owned), PoolSettings()); }
    void Serve(std::unique_ptr<wallet::HDWallet> owned, const PoolSettings& pool) {
        held = owned.get();
        server.reset();
        server = std::make_unique<rpc::RpcServer>(std::move(owned), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                                  false, std::string(), true, false, pool.limit_bytes,
                                                  pool.persist_path, pool.expiry_seconds, 0, 0);
    }

    // Block 1 pays the wallet's first address, 100 more make that coinbase spendable, and the
    // wallet has scanned them all.
    void FundWithOneMatureCoinbase(ChainFixture& fixture) {
        fixture.MineBlocks(1, {Script(0)});
        fixture.MineBlocks(100);
        Feed(fixture);
        server->RescanWallet(0, true);
    }

    std::vector<uint8_t> Script(std::size_t address) const {
        return consensus::MakeP2BHScript(held->addresses.at(address).destination);
    }
    std::string ForeignAddress() const {
        crypto::Destination destination;
        destination.commitment.bytes.fill(0x77);
        return crypto::EncodeAddress(destination, config::CurrentNetworkConfig().hrp);
    }

    // A payment through "sendtoaddress" that the pool must accept.
    primitives::CTransaction Pay(const std::string& amount) {
        const Json result = Call("sendtoaddress", {{"address", ForeignAddress()}, {"amount", amount}});
        EXPECT_EQ(result.value("accepted_to_mempool", false), true) << result.dump();
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(util::HexDecode(result.value("hex", std::string()), &bytes));
        primitives::CTransaction tx;
        std::size_t offset = 0;
        EXPECT_TRUE(primitives::DeserializeTransaction(bytes, offset, &tx, true, false, false));
        return tx;
    }

    std::set<std::string> Pool() {
        std::set<std::string> txids;
        for (const Json& id : Call("getrawmempool")) txids.insert(id.get<std::string>());
        return txids;
    }

    // The wallet's unspent own outputs: outpoint text -> value.
    std::map<std::string, primitives::Amount> Unspent() const {
        std::map<std::string, primitives::Amount> out;
        for (const wallet::WalletUtxo& utxo : held->utxos)
            if (!utxo.spent && !utxo.watch_only) out[Hex(utxo.txid) + ":" + std::to_string(utxo.vout)] = utxo.value;
        return out;
    }
    bool Owns(const std::vector<uint8_t>& script) const {
        primitives::Hash256 program;
        return consensus::MatchP2BHScript(script, &program) && held->commitment_index.contains(program);
    }
    std::set<std::string> OutputTxids() const {
        std::set<std::string> out;
        for (const wallet::WalletUtxo& utxo : held->utxos) out.insert(Hex(utxo.txid));
        return out;
    }

    wallet::HDWallet* held = nullptr;
};

std::string OutPointText(const primitives::CTransaction& tx, uint32_t index) {
    return Hex(tx.GetTxid()) + ":" + std::to_string(index);
}

std::string OutPointText(const primitives::COutPoint& outpoint) {
    return Hex(outpoint.txid) + ":" + std::to_string(outpoint.index);
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(WalletFollowTest, ASwitchOfBranchesTakesBackWhatOnlyTheLeftBranchMadeAndReturnsItsPayments) {
    // Shared chain: two coinbases paying the wallet (Ca, Cb) and one paying an outside key (D),
    // all mature.
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0));
    const TestKey outsider = TestKey::Generate();
    ChainFixture fixture;
    fixture.MineBlocks(1, {Script(0)});
    fixture.MineBlocks(1, {Script(1)});
    fixture.MineBlocks(1, {outsider.script});
    fixture.MineBlocks(100);
    Feed(fixture);
    server->RescanWallet(0, true);
    ASSERT_EQ(held->GetBalance(), fixture.CoinbaseValue(1) + fixture.CoinbaseValue(2));
    const primitives::COutPoint d = fixture.CoinbaseOutPoint(3);
    const primitives::Amount d_value = fixture.CoinbaseValue(3);

    // The left branch. X pays the wallet 7 coins from D; T1 pays 10 from one coinbase; both
    // are mined. T4 then needs the other coinbase and X's output; it is mined with a coinbase
    // paying the wallet. T5 spends T4's change and T6 T1's change; both stay in the pool.
    const primitives::CTransaction x =
        MakeSpend({{d, &outsider}}, fixture.Coins(), {{7 * kCoin, Script(2)}, {d_value - 7 * kCoin - 20'000, outsider.script}});
    EXPECT_EQ(Call("sendrawtransaction", {{"hex", TxHex(x)}}), Hex(x.GetTxid()));
    const primitives::CTransaction t1 = Pay("10");
    Call("generatetoaddress", {{"blocks", 1}, {"address", ForeignAddress()}});
    const primitives::CTransaction t4 = Pay("55");
    ASSERT_EQ(t4.vin.size(), 2U);
    Call("generate", {{"blocks", 1}});
    const primitives::CTransaction t5 = Pay("1");
    const primitives::CTransaction t6 = Pay("30");
    ASSERT_EQ(t5.vin.at(0).prevout.txid, t4.GetTxid());
    ASSERT_EQ(t6.vin.at(0).prevout.txid, t1.GetTxid());
    const primitives::COutPoint ca = t1.vin.at(0).prevout;
    const primitives::COutPoint cb = t4.vin.at(0).prevout == primitives::COutPoint{x.GetTxid(), 0}
                                         ? t4.vin.at(1).prevout
                                         : t4.vin.at(0).prevout;
    ASSERT_NE(ca, cb);
    ASSERT_EQ(chain->GetHeight(), 105U);

    // The branch that wins: it spends D elsewhere and is one block longer.
    const primitives::CTransaction y =
        MakeSpend({{d, &outsider}}, fixture.Coins(), {{d_value - 20'000, ForeignScript()}});
    fixture.Mine({y});
    fixture.MineBlocks(2);
    for (uint32_t h = 104; h <= 106; ++h) Call("submitblock", Json::array({BlockHex(fixture.Blocks()[h])}));
    ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());

    // T1 is valid on the new chain and back in the pool, and T6 on it stays. X lost D to Y,
    // T4 lost X's output, and T5 lost T4's change: none of them is anywhere.
    EXPECT_EQ(Pool(), (std::set<std::string>{Hex(t1.GetTxid()), Hex(t6.GetTxid())}));
    EXPECT_EQ(Access::Inconsistency(*server), "");

    // The wallet holds what the new chain and the pool give it: Cb, which only T4 had spent,
    // is spendable again, and T6's change. Nothing of X, T4, T5 or the left coinbase remains.
    std::map<std::string, primitives::Amount> expected;
    expected[Hex(cb.txid) + ":" + std::to_string(cb.index)] = fixture.CoinbaseValue(1);
    for (uint32_t i = 0; i < t6.vout.size(); ++i)
        if (Owns(t6.vout[i].script_pubkey)) expected[OutPointText(t6, i)] = t6.vout[i].value;
    ASSERT_EQ(expected.size(), 2U);
    EXPECT_EQ(Unspent(), expected);
    primitives::Amount total = 0;
    for (const auto& [outpoint, value] : expected) total += value;
    EXPECT_EQ(held->GetBalance(), total) << "Cb's key may sign again";
    const std::set<std::string> txids = OutputTxids();
    for (const primitives::CTransaction* gone : {&x, &t4, &t5})
        EXPECT_FALSE(txids.contains(Hex(gone->GetTxid())));
    for (const wallet::WalletUtxo& utxo : held->utxos) {
        if (utxo.coinbase) {
            EXPECT_TRUE(utxo.txid == fixture.Blocks()[1].vtx[0].GetTxid() || utxo.txid == fixture.Blocks()[2].vtx[0].GetTxid())
                << "a coinbase of the left branch";
        }
        if (primitives::COutPoint{utxo.txid, utxo.vout} == ca) {
            EXPECT_TRUE(utxo.spent) << "T1 spends it in the pool";
        }
    }
}

TEST_F(WalletFollowTest, LoadingCatchesUpFromTheRecordAndFromTheForkWhenItsLastBlockLeftTheChain) {
    const std::string path = dir.dir.File("wallet.dat");
    Serve(wallet::HDWallet::Create(path, "pw", 0));
    ChainFixture left;
    left.MineBlocks(1, {Script(0)});
    ChainFixture right = left;  // both branches share block 1
    left.MineBlocks(1, {Script(1)});
    left.MineBlocks(1, {Script(2)});
    for (uint32_t h = 1; h <= 3; ++h) Call("submitblock", Json::array({BlockHex(left.Blocks()[h])}));
    ASSERT_EQ(held->utxos.size(), 3U);

    // The node stops, and on its next run the chain switches to a longer branch from block 1
    // before the wallet is loaded: nothing reports the switch to it.
    right.MineBlocks(1, {Script(3)});
    right.MineBlocks(1, {Script(4)});
    right.MineBlocks(1, {Script(5)});
    Serve(nullptr);
    for (uint32_t h = 2; h <= 4; ++h) {
        std::string error;
        ASSERT_TRUE(chain->ProcessBlock(right.Blocks()[h], &error)) << error;
    }
    ASSERT_EQ(chain->GetTipInfo()->hash, right.Tip().GetHash());

    Call("loadwallet", {{"path", path}, {"passphrase", "pw"}});
    held = Access::Wallet(*server);
    std::set<std::string> coinbases;
    for (const primitives::CBlock* block : {&left.Blocks()[1], &right.Blocks()[2], &right.Blocks()[3], &right.Blocks()[4]})
        coinbases.insert(Hex(block->vtx[0].GetTxid()));
    EXPECT_EQ(OutputTxids(), coinbases) << "the left branch's blocks 2 and 3 were taken back";
    // Only the blocks from the fork point up were scanned: one history line each.
    EXPECT_EQ(held->history.size(), 3U);
    EXPECT_EQ(held->GetBalance(), 4 * left.CoinbaseValue(1));
}

TEST_F(WalletFollowTest, ARescanUndoesASpendThatIsNeitherInTheChainNorInThePool) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::Amount funded = held->GetBalance();
    ASSERT_EQ(funded, fixture.CoinbaseValue(1));

    const primitives::CTransaction payment = Pay("3");
    ASSERT_EQ(held->utxos.size(), 2U);
    ASSERT_LT(held->GetBalance(), funded - 3 * kCoin + 1);

    // The pool loses the payment (a restart before the pool was written): the rescan that a
    // load runs makes the coin spendable again and forgets the change of a send that is gone.
    Access::RemoveWithDescendants(*server, payment.GetTxid());
    server->RescanWallet(0, false);
    ASSERT_EQ(held->utxos.size(), 1U);
    EXPECT_FALSE(held->utxos[0].spent);
    EXPECT_TRUE(held->burned_key_indices.empty());
    EXPECT_EQ(held->GetBalance(), funded);
    EXPECT_EQ(Call("sendtoaddress", {{"address", ForeignAddress()}, {"amount", "3"}})["accepted_to_mempool"], true);
}

// A wallet payment that the pool holds but the wallet file never recorded: the state a SIGKILL
// leaves between "sendtoaddress" writing mempool.json and the wallet's commit and save. The
// payment is built by a second copy of the wallet (its change address saved with the file, as
// the real payment does before the pool sees it) and handed to the pool, which writes it out.
TEST_F(WalletFollowTest, APaymentInThePoolThatTheWalletFileNeverRecordedIsLearntAtLoad) {
    const std::string path = dir.dir.File("wallet.dat");
    const PoolSettings pool = PoolWith(dir.dir.File("mempool.json"), 0);
    Serve(wallet::HDWallet::Create(path, "pw", 0), pool);
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    ASSERT_EQ(held->GetBalance(), fixture.CoinbaseValue(1));

    std::unique_ptr<wallet::HDWallet> killed = wallet::HDWallet::Load(path, "pw");
    ASSERT_NE(killed, nullptr);
    std::string error;
    const std::optional<wallet::CreatedTransaction> payment =
        killed->CreateTransaction({wallet::Recipient{ForeignAddress(), 3 * kCoin}}, 10, &error);
    ASSERT_TRUE(payment && payment->change) << error;
    killed.reset();
    ASSERT_EQ(Call("sendrawtransaction", {{"hex", TxHex(payment->tx)}}), Hex(payment->tx.GetTxid()));

    // The restart: the pool file is read back, then the wallet file as it was left.
    Serve(nullptr, pool);
    Serve(wallet::HDWallet::Load(path, "pw"), pool);
    server->CatchUpWallet();

    EXPECT_EQ(Pool(), std::set<std::string>{Hex(payment->tx.GetTxid())});
    const std::map<std::string, primitives::Amount> expected = {
        {OutPointText(primitives::COutPoint{payment->change->txid, payment->change->vout}), payment->change->value}};
    EXPECT_EQ(Unspent(), expected) << "the input is spent and the change is listed";
    EXPECT_TRUE(held->IsKeyIndexBurned(0));
    EXPECT_EQ(held->GetBalance(), payment->change->value);
    const Json next = Call("sendtoaddress", {{"address", ForeignAddress()}, {"amount", "1"}});
    EXPECT_EQ(next.value("accepted_to_mempool", false), true) << next.dump();
    EXPECT_EQ(Pool().size(), 2U);
}

// Ways a wallet payment leaves the pool without a block of its own. Each must release its input
// and drop its change at once, or, for a block that spends the input elsewhere, keep the input
// spent and count what the chain gives.
enum class Departure { kExpiry, kEviction, kConflictingBlock };

class WalletPoolDepartureTest : public WalletFollowTest, public testing::WithParamInterface<Departure> {};

TEST_P(WalletPoolDepartureTest, TheWalletFollowsAPaymentLeavingThePoolAtOnce) {
    const Departure departure = GetParam();
    PoolSettings pool;
    if (departure == Departure::kExpiry) pool.expiry_seconds = 600;
    // Room for one payment, not for two.
    if (departure == Departure::kEviction) pool.limit_bytes = 8'000;
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), pool);
    const TestKey outsider = TestKey::Generate();
    ChainFixture fixture;
    fixture.MineBlocks(1, {Script(0)});
    fixture.MineBlocks(1, {outsider.script});
    fixture.MineBlocks(100);
    Feed(fixture);
    server->RescanWallet(0, true);
    const primitives::Amount funded = fixture.CoinbaseValue(1);
    const std::string coin = OutPointText(fixture.CoinbaseOutPoint(1));
    ASSERT_EQ(held->GetBalance(), funded);

    // A copy of the same seed that knows the coin, for a spend made elsewhere.
    std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::CreateInMemory(FollowSeed(), 0);
    elsewhere->utxos = held->utxos;

    const primitives::CTransaction payment = Pay("3");
    ASSERT_EQ(held->utxos.size(), 2U);
    ASSERT_LT(held->GetBalance(), funded - 3 * kCoin);

    switch (departure) {
        case Departure::kExpiry:
            server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600);
            break;
        case Departure::kEviction: {
            // A better-paying transaction pushes the payment out.
            const primitives::Amount value = fixture.CoinbaseValue(2);
            const primitives::CTransaction rich = MakeSpend({{fixture.CoinbaseOutPoint(2), &outsider}}, fixture.Coins(),
                                                            {{value - 2'000'000, outsider.script}});
            ASSERT_EQ(Call("sendrawtransaction", {{"hex", TxHex(rich)}}), Hex(rich.GetTxid()));
            break;
        }
        case Departure::kConflictingBlock: {
            std::string error;
            const std::optional<wallet::CreatedTransaction> other =
                elsewhere->CreateTransaction({wallet::Recipient{ForeignAddress(), 5 * kCoin}}, 10, &error);
            ASSERT_TRUE(other && other->change) << error;
            fixture.Mine({other->tx});
            Call("submitblock", Json::array({BlockHex(fixture.Tip())}));
            ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());
            // The chain's truth: the coin is gone, the other payment's change is the wallet's.
            EXPECT_FALSE(Pool().contains(Hex(payment.GetTxid())));
            const primitives::COutPoint other_change{other->change->txid, other->change->vout};
            EXPECT_EQ(Unspent(), (std::map<std::string, primitives::Amount>{
                                     {OutPointText(other_change), other->change->value}}));
            EXPECT_EQ(held->GetBalance(), other->change->value);
            return;
        }
    }
    EXPECT_FALSE(Pool().contains(Hex(payment.GetTxid())));
    EXPECT_EQ(Unspent(), (std::map<std::string, primitives::Amount>{{coin, funded}}))
        << "the input is released and the change dropped";
    EXPECT_TRUE(held->burned_key_indices.empty());
    EXPECT_EQ(held->GetBalance(), funded);
}

INSTANTIATE_TEST_SUITE_P(Departures, WalletPoolDepartureTest,
                         testing::Values(Departure::kExpiry, Departure::kEviction, Departure::kConflictingBlock));

// A spend released because this node's pool lost the payment is marked again when a block from
// another node confirms it: the balance is the chain's.
TEST_F(WalletFollowTest, AReleasedSpendThatABlockConfirmsIsSpentAgain) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), PoolWith(std::string(), 600));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::Amount funded = fixture.CoinbaseValue(1);
    const primitives::CTransaction payment = Pay("3");
    server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600);
    ASSERT_EQ(held->GetBalance(), funded);

    fixture.Mine({payment});
    Call("submitblock", Json::array({BlockHex(fixture.Tip())}));
    ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());
    const primitives::CTxOut& change = payment.vout.back();
    ASSERT_TRUE(Owns(change.script_pubkey));
    EXPECT_EQ(Unspent(), (std::map<std::string, primitives::Amount>{
                             {OutPointText(payment, static_cast<uint32_t>(payment.vout.size() - 1)), change.value}}));
    EXPECT_EQ(held->GetBalance(), change.value);
    // A restart's catch-up agrees.
    server->RescanWallet(0, true);
    EXPECT_EQ(held->GetBalance(), change.value);
}

// A spend the wallet learnt from the pool (a payment by another copy of its seed) is a change the
// file must hold: the block that confirms it brings nothing new, yet it saves the wallet, so that
// the scan record never names a block past a spend the file lacks.
TEST_F(WalletFollowTest, ASpendLearntFromThePoolReachesTheFileWithTheBlockThatConfirmsIt) {
    const std::string path = dir.dir.File("wallet.dat");
    Serve(wallet::HDWallet::Create(path, "pw", 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const std::string coin = OutPointText(fixture.CoinbaseOutPoint(1));

    const std::string copy = dir.dir.File("elsewhere.dat");
    std::filesystem::copy_file(path, copy);
    const std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::Load(copy, "pw");
    ASSERT_NE(elsewhere, nullptr);
    std::string error;
    const std::optional<wallet::CreatedTransaction> payment =
        elsewhere->CreateTransaction({wallet::Recipient{ForeignAddress(), 3 * kCoin}}, 10, &error);
    ASSERT_TRUE(payment) << error;
    ASSERT_EQ(Call("sendrawtransaction", {{"hex", TxHex(payment->tx)}}), Hex(payment->tx.GetTxid()));
    EXPECT_TRUE(Unspent().empty()) << "the pool's spend is learnt at once";

    fixture.Mine({payment->tx});
    Call("submitblock", Json::array({BlockHex(fixture.Tip())}));
    ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());
    const std::unique_ptr<wallet::HDWallet> on_disk = wallet::HDWallet::Load(path, "pw");
    ASSERT_NE(on_disk, nullptr);
    bool spent_on_disk = false;
    for (const wallet::WalletUtxo& utxo : on_disk->utxos)
        if (OutPointText(primitives::COutPoint{utxo.txid, utxo.vout}) == coin) spent_on_disk = utxo.spent;
    EXPECT_TRUE(spent_on_disk);
    EXPECT_TRUE(on_disk->IsKeyIndexBurned(0));
    EXPECT_FALSE(held->scan_unsaved);
}

// A peer's transaction never waits for the wallet (a payment holds it through a journal sync and
// an Argon2id save): it is handed over, and the wallet follows it before its next use.
TEST_F(WalletFollowTest, APeerTransactionDoesNotWaitForABusyWalletWhichLearnsItBeforeItsNextUse) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    ASSERT_EQ(held->GetBalance(), fixture.CoinbaseValue(1));

    std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::CreateInMemory(FollowSeed(), 0);
    elsewhere->utxos = held->utxos;
    std::string error;
    const std::optional<wallet::CreatedTransaction> payment =
        elsewhere->CreateTransaction({wallet::Recipient{ForeignAddress(), 3 * kCoin}}, 10, &error);
    ASSERT_TRUE(payment) << error;

    std::unique_lock<std::mutex> busy(Access::WalletMutex(*server));
    std::future<bool> accepted = std::async(std::launch::async, [this, &payment] {
        std::string reason;
        return server->AcceptTxFromPeer(payment->tx, &reason);
    });
    const bool answered = accepted.wait_for(Scaled(std::chrono::seconds(10))) == std::future_status::ready;
    busy.unlock();
    ASSERT_TRUE(answered) << "the peer's transaction waited for the wallet";
    ASSERT_TRUE(accepted.get());
    EXPECT_EQ(Call("getwalletinfo")["balance"], "0.00000000") << "learnt before the wallet answers";
    EXPECT_TRUE(Unspent().empty());
    EXPECT_TRUE(held->IsKeyIndexBurned(0));
}

// Runs `work` on its own thread while the test holds the wallet, as a payment does through its
// Argon2id save; true when `work` finished without waiting for the wallet.
template <typename Work>
bool FinishesWhileTheWalletIsBusy(rpc::RpcServer& server, Work work) {
    std::unique_lock<std::mutex> busy(Access::WalletMutex(server));
    std::future<void> done = std::async(std::launch::async, std::move(work));
    const bool finished = done.wait_for(Scaled(std::chrono::seconds(10))) == std::future_status::ready;
    busy.unlock();
    done.get();
    return finished;
}

// Waits, without any call that would make the wallet follow first, until `holds` is true of the
// wallet read under its lock: the wallet follows on its own once it is free.
template <typename Condition>
bool WalletComesToHold(rpc::RpcServer& server, Condition holds) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(Access::WalletMutex(server));
            if (holds()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A block from a peer neither waits for a busy wallet nor leaves the pool holding what it
// confirmed; the wallet follows every such block once it is free, also when more of them came
// than it keeps waiting (it then catches up from the chain).
TEST_F(WalletFollowTest, ABlockFromAPeerDoesNotWaitForABusyWalletWhichFollowsItOnceFree) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::CTransaction payment = Pay("3");
    const std::size_t coins_before = held->utxos.size();
    // First one block, then more than the wallet keeps waiting.
    const uint32_t rounds[] = {1U, static_cast<uint32_t>(rpc::PendingWalletBlocks::kLimit) + 3};
    uint32_t credited = 0;
    for (const uint32_t blocks : rounds) {
        SCOPED_TRACE(blocks);
        const uint32_t first = fixture.Height() + 1;
        fixture.Mine(credited == 0 ? std::vector<primitives::CTransaction>{payment} : std::vector<primitives::CTransaction>{},
                     {Script(1)});
        fixture.MineBlocks(blocks - 1, {Script(1)});
        credited += blocks;

        ASSERT_TRUE(FinishesWhileTheWalletIsBusy(*server, [&] {
            for (uint32_t height = first; height <= fixture.Height(); ++height) {
                std::string error;
                bool connected = false;
                ASSERT_TRUE(chain->ProcessBlock(fixture.Blocks()[height], &error, &connected)) << error;
                server->OnBlockConnected(fixture.Blocks()[height], height);
            }
        })) << "the block thread waited for the wallet";
        EXPECT_FALSE(server->HasMempoolTx(payment.GetTxid())) << "the pool forgot the confirmed payment at once";

        const primitives::Hash256 tip = fixture.Tip().GetHash();
        EXPECT_TRUE(WalletComesToHold(*server, [&] { return held->scan_tip && held->scan_tip->hash == tip; }));
        std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
        EXPECT_EQ(held->utxos.size(), coins_before + credited) << "each coinbase paying the wallet is credited once";
        EXPECT_EQ(held->last_scan_height, fixture.Height() + 1);
    }
}

// The maintenance thread's expiry does not wait for a busy wallet (its periodic save comes
// after it); the wallet releases the expired payment's coin once it is free.
TEST_F(WalletFollowTest, ExpiryDoesNotWaitForABusyWalletWhichReleasesTheCoinOnceFree) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), PoolWith(std::string(), 600));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::Amount funded = fixture.CoinbaseValue(1);
    const primitives::CTransaction payment = Pay("3");
    ASSERT_NE(held->GetBalance(), funded);

    ASSERT_TRUE(FinishesWhileTheWalletIsBusy(
        *server, [&] { server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600); }))
        << "expiry waited for the wallet";
    EXPECT_FALSE(server->HasMempoolTx(payment.GetTxid()));
    EXPECT_TRUE(WalletComesToHold(*server, [&] { return held->GetBalance() == funded; }));
}

// While the wallet is busy the pool's hand-over keeps a bounded number of changes; past it the
// wallet relearns the whole pool, and learns the same as from the changes one by one.
TEST_F(WalletFollowTest, TheHandOverToABusyWalletIsBoundedAndFallsBackToTheWholePool) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::CreateInMemory(FollowSeed(), 0);
    elsewhere->utxos = held->utxos;
    std::string error;
    const std::optional<wallet::CreatedTransaction> payment =
        elsewhere->CreateTransaction({wallet::Recipient{ForeignAddress(), 3 * kCoin}}, 10, &error);
    ASSERT_TRUE(payment) << error;

    {
        std::unique_lock<std::mutex> busy(Access::WalletMutex(*server));
        std::string reason;
        ASSERT_TRUE(server->AcceptTxFromPeer(payment->tx, &reason)) << reason;
        for (uint32_t tag = 0; tag < 2 * rpc::PoolHandOver::kLimit; ++tag)
            Access::Insert(*server, MakeEntry(FakeTx({primitives::COutPoint{primitives::Hash256{}, tag}}, 1, tag), 1000));
        EXPECT_LE(Access::HandOverSize(*server), rpc::PoolHandOver::kLimit);
    }
    EXPECT_EQ(Call("getwalletinfo")["balance"], "0.00000000") << "the payment is learnt from the whole pool";
    EXPECT_TRUE(held->IsKeyIndexBurned(0));
    EXPECT_EQ(Access::HandOverSize(*server), 0U);
}

// A chain of the wallet's payments, each spending the change of the one before, leaves the pool
// in one go and the first of them is mined later by another node. Whatever took the chain out,
// the wallet holds what a rescan of the chain and the pool would: nothing of a payment that is
// nowhere (neither its change nor the spends it marked), and, once the first payment is mined,
// that payment's change unspent, counted and payable.
enum class ChainExit { kExpiry, kEviction, kRemovedChildFirst, kConflictingBlock, kMinedTogether };

struct ChainExitCase {
    const char* name;
    ChainExit exit;
};

class WalletChainExitTest : public WalletFollowTest, public testing::WithParamInterface<ChainExitCase> {
protected:
    // Every own output the wallet holds: outpoint text -> spent.
    std::map<std::string, bool> Held() const {
        std::map<std::string, bool> out;
        for (const wallet::WalletUtxo& utxo : held->utxos)
            if (!utxo.watch_only) out[Hex(utxo.txid) + ":" + std::to_string(utxo.vout)] = utxo.spent;
        return out;
    }
    // A block built on the fixture's tip, connected as a peer's block is: the wallet follows it
    // on its own thread.
    void ConnectFromPeer(ChainFixture& fixture, std::vector<primitives::CTransaction> txs) {
        fixture.Mine(std::move(txs));
        std::string error;
        bool connected = false;
        ASSERT_TRUE(chain->ProcessBlock(fixture.Tip(), &error, &connected)) << error;
        ASSERT_TRUE(connected);
        server->OnBlockConnected(fixture.Tip(), fixture.Height());
        const primitives::Hash256 tip = fixture.Tip().GetHash();
        ASSERT_TRUE(WalletComesToHold(*server, [&] { return held->scan_tip && held->scan_tip->hash == tip; }));
    }
};

TEST_P(WalletChainExitTest, AChainOfPaymentsThatLeftThePoolHidesNoCoin) {
    const ChainExit exit = GetParam().exit;
    PoolSettings pool;
    if (exit == ChainExit::kExpiry) pool.expiry_seconds = 600;
    // Room for the three payments, not for them and a transaction with three inputs.
    if (exit == ChainExit::kEviction) pool.limit_bytes = 20'000;
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), pool);
    const std::array<TestKey, 3> outsiders = {TestKey::Generate(), TestKey::Generate(), TestKey::Generate()};
    ChainFixture fixture;
    fixture.MineBlocks(1, {Script(0)});
    for (const TestKey& outsider : outsiders) fixture.MineBlocks(1, {outsider.script});
    fixture.MineBlocks(100);
    Feed(fixture);
    server->RescanWallet(0, true);
    const primitives::Amount funded = fixture.CoinbaseValue(1);
    const std::string coin = OutPointText(fixture.CoinbaseOutPoint(1));
    std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::CreateInMemory(FollowSeed(), 0);
    elsewhere->utxos = held->utxos;

    const primitives::CTransaction x1 = Pay("1");
    const primitives::CTransaction x2 = Pay("2");
    const primitives::CTransaction x3 = Pay("3");
    ASSERT_EQ(x2.vin.at(0).prevout.txid, x1.GetTxid());
    ASSERT_EQ(x3.vin.at(0).prevout.txid, x2.GetTxid());
    const auto change_of = [](const primitives::CTransaction& tx) {
        return OutPointText(tx, static_cast<uint32_t>(tx.vout.size() - 1));
    };
    ASSERT_EQ(Held(), (std::map<std::string, bool>{
                          {coin, true}, {change_of(x1), true}, {change_of(x2), true}, {change_of(x3), false}}));

    switch (exit) {
        case ChainExit::kExpiry:
            server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600);
            break;
        case ChainExit::kEviction: {
            // One better-paying transaction too large to stay beside any of the payments.
            std::vector<SpendInput> inputs;
            primitives::Amount value = 0;
            for (uint32_t i = 0; i < static_cast<uint32_t>(outsiders.size()); ++i) {
                inputs.push_back({fixture.CoinbaseOutPoint(2 + i), &outsiders[i]});
                value += fixture.CoinbaseValue(2 + i);
            }
            const primitives::CTransaction rich =
                MakeSpend(inputs, fixture.Coins(), {{value - 10'000'000, outsiders[0].script}});
            ASSERT_EQ(Call("sendrawtransaction", {{"hex", TxHex(rich)}}), Hex(rich.GetTxid()));
            break;
        }
        case ChainExit::kRemovedChildFirst:
            // The wallet looks between the two removals.
            Access::RemoveWithDescendants(*server, x2.GetTxid());
            Call("getwalletinfo");
            Access::RemoveWithDescendants(*server, x1.GetTxid());
            break;
        case ChainExit::kConflictingBlock: {
            std::string error;
            const std::optional<wallet::CreatedTransaction> other =
                elsewhere->CreateTransaction({wallet::Recipient{ForeignAddress(), 5 * kCoin}}, 10, &error);
            ASSERT_TRUE(other && other->change) << error;
            ConnectFromPeer(fixture, {other->tx});
            Call("getwalletinfo");
            EXPECT_TRUE(Pool().empty());
            EXPECT_EQ(Held(), (std::map<std::string, bool>{
                                  {coin, true}, {OutPointText({other->change->txid, other->change->vout}), false}}));
            EXPECT_EQ(held->GetBalance(), other->change->value);
            return;
        }
        case ChainExit::kMinedTogether:
            // The same block holds every payment: each change but the last is spent on the chain.
            fixture.Mine({x1, x2, x3});
            Call("submitblock", Json::array({BlockHex(fixture.Tip())}));
            ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());
            Call("getwalletinfo");
            EXPECT_TRUE(Pool().empty());
            EXPECT_EQ(Held(), (std::map<std::string, bool>{
                                  {coin, true}, {change_of(x1), true}, {change_of(x2), true}, {change_of(x3), false}}));
            EXPECT_EQ(held->GetBalance(), x3.vout.back().value);
            return;
    }
    Call("getwalletinfo");
    for (const primitives::CTransaction* payment : {&x1, &x2, &x3}) ASSERT_FALSE(Pool().contains(Hex(payment->GetTxid())));
    EXPECT_EQ(Held(), (std::map<std::string, bool>{{coin, false}})) << "only the coin is left, spendable";
    EXPECT_TRUE(held->burned_key_indices.empty());
    EXPECT_EQ(held->GetBalance(), funded);

    // Another node mines the first payment alone.
    ConnectFromPeer(fixture, {x1});
    const primitives::Amount change = x1.vout.back().value;
    EXPECT_EQ(Held(), (std::map<std::string, bool>{{coin, true}, {change_of(x1), false}}))
        << "the first payment's change is not spent by the payments that are nowhere";
    EXPECT_EQ(held->GetBalance(), change);
    const std::string nearly_all = std::to_string(change / kCoin - 1);
    EXPECT_EQ(Call("sendtoaddress", {{"address", ForeignAddress()}, {"amount", nearly_all}})["accepted_to_mempool"],
              true);
}

INSTANTIATE_TEST_SUITE_P(Exits, WalletChainExitTest,
                         testing::Values(ChainExitCase{"Expiry", ChainExit::kExpiry},
                                         ChainExitCase{"Eviction", ChainExit::kEviction},
                                         ChainExitCase{"RemovedChildFirst", ChainExit::kRemovedChildFirst},
                                         ChainExitCase{"ConflictingBlock", ChainExit::kConflictingBlock},
                                         ChainExitCase{"MinedTogether", ChainExit::kMinedTogether}),
                         [](const testing::TestParamInfo<ChainExitCase>& exit_case) { return exit_case.param.name; });

// When the wallet was too busy to follow the pool's changes one by one it relearns the whole pool
// and finds the payments that vanished meanwhile from what it holds: the first payment's change,
// marked spent by the second, goes with them. The block that mines the first brings it back unspent.
TEST_F(WalletChainExitTest, AfterAnOverflowABlockBringsBackUnspentTheChangeOfAVanishedPayment) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), PoolWith(std::string(), 600));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const std::string coin = OutPointText(fixture.CoinbaseOutPoint(1));
    const primitives::CTransaction x1 = Pay("1");
    const primitives::CTransaction x2 = Pay("2");
    ASSERT_EQ(x2.vin.at(0).prevout.txid, x1.GetTxid());
    const std::string change = OutPointText(x1, static_cast<uint32_t>(x1.vout.size() - 1));
    {
        std::unique_lock<std::mutex> busy(Access::WalletMutex(*server));
        server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600);
        for (uint32_t tag = 0; tag <= rpc::PoolHandOver::kLimit; ++tag)
            Access::Insert(*server, MakeEntry(FakeTx({primitives::COutPoint{primitives::Hash256{}, tag}}, 1, tag), 1000));
    }
    Call("getwalletinfo");
    ASSERT_EQ(Held(), (std::map<std::string, bool>{{coin, false}})) << "the whole pool was relearnt";

    ConnectFromPeer(fixture, {x1});
    EXPECT_EQ(Held(), (std::map<std::string, bool>{{coin, true}, {change, false}}));
    EXPECT_EQ(held->GetBalance(), x1.vout.back().value);
}

// An amount text of exactly `value` dovs, as "sendtoaddress" reads it.
std::string AmountText(primitives::Amount value) {
    std::string fraction = std::to_string(value % kCoin);
    fraction.insert(0, 8 - fraction.size(), '0');
    return std::to_string(value / kCoin) + "." + fraction;
}

class WalletOverflowTest : public WalletChainExitTest {
protected:
    // What a wallet of the same seed that knows the same addresses holds after the node's own
    // rescan of the chain and of a pool that holds `pool`: a second node over the same chain,
    // which first takes the transactions and then rescans from the first block.
    WalletCoins Rescanned(const std::vector<primitives::CTransaction>& pool) {
        std::unique_ptr<wallet::HDWallet> fresh = wallet::HDWallet::CreateInMemory(FollowSeed(), 0);
        {
            std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
            fresh->TopUpAddressPool(held->next_key_index);
        }
        rpc::RpcServer other(std::move(fresh), true, *chain, nullptr, nullptr, nullptr, nullptr, false, std::string(),
                             false, false, uint64_t{300} * 1'048'576);
        for (const primitives::CTransaction& tx : pool) {
            std::string reason;
            EXPECT_TRUE(other.AcceptTxFromPeer(tx, &reason)) << reason;
        }
        std::lock_guard<std::mutex> lock(Access::WalletMutex(other));
        other.RescanWallet(0, true);
        return CoinsOf(*Access::Wallet(other));
    }
    WalletCoins Followed() {
        Call("getwalletinfo");  // follows what waits for the wallet
        std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
        return CoinsOf(*held);
    }
};

// The pool's hand-over to a busy wallet overflows while a chain of the wallet's payments, each
// spending the change of the one before, leaves the pool: the wallet relearns the whole pool and
// never sees the removals one by one. It must still hold exactly what a rescan of the chain and
// the pool gives, at once, after another node mines the first payment, and after a payment of
// nearly the whole balance.
TEST_F(WalletOverflowTest, AfterAnOverflowTheWalletHoldsWhatARescanOfTheChainAndThePoolGives) {
    Serve(wallet::HDWallet::CreateInMemory(FollowSeed(), 0), PoolWith(std::string(), 600));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::CTransaction x1 = Pay("1");
    const primitives::CTransaction x2 = Pay("2");
    const primitives::CTransaction x3 = Pay("3");
    ASSERT_EQ(x2.vin.at(0).prevout.txid, x1.GetTxid());
    ASSERT_EQ(x3.vin.at(0).prevout.txid, x2.GetTxid());
    {
        std::unique_lock<std::mutex> busy(Access::WalletMutex(*server));
        server->ExpireMempool(static_cast<uint64_t>(NowSeconds()) + 3600);
        for (uint32_t tag = 0; tag <= rpc::PoolHandOver::kLimit; ++tag)
            Access::Insert(*server, MakeEntry(FakeTx({primitives::COutPoint{primitives::Hash256{}, tag}}, 1, tag), 1000));
    }
    for (const primitives::CTransaction* payment : {&x1, &x2, &x3}) ASSERT_FALSE(server->HasMempoolTx(payment->GetTxid()));
    const WalletCoins relearnt = Followed();
    EXPECT_EQ(relearnt, Rescanned({})) << "after the overflow";
    EXPECT_EQ(relearnt.balance, fixture.CoinbaseValue(1));

    ConnectFromPeer(fixture, {x1});
    const WalletCoins mined = Followed();
    EXPECT_EQ(mined, Rescanned({})) << "after the first payment was mined";
    EXPECT_EQ(mined.balance, x1.vout.back().value);

    // All but what the fee of one input and one output needs.
    const primitives::CTransaction all = Pay(AmountText(mined.balance - 100'000));
    EXPECT_EQ(Followed(), Rescanned({all})) << "after a payment of nearly the whole balance";
}

// The node restarts without its pool (no pool file kept, or the file lost) after two payments
// of the wallet, the second spending the change of the first: neither is in the pool any more,
// and the wallet file alone says what they spent and made. The wallet must hold what a rescan of
// the chain and the pool gives as soon as it has caught up, without waiting for a block, and pay
// from that; when a peer brings the first payment back, the wallet follows it as any arrival.
TEST_F(WalletOverflowTest, AfterARestartThatLostThePoolTheWalletHoldsWhatARescanGivesAtOnce) {
    const std::string path = dir.dir.File("wallet.dat");
    // A wallet file of the seed the rescans below use.
    Serve(wallet::HDWallet::CreateFromSeedHex(path, "pw", util::HexEncode(FollowSeed()), 0));
    ChainFixture fixture;
    FundWithOneMatureCoinbase(fixture);
    const primitives::CTransaction x1 = Pay("1");
    const primitives::CTransaction x2 = Pay("2");
    ASSERT_EQ(x2.vin.at(0).prevout.txid, x1.GetTxid());

    // The restart: an empty pool, then the wallet file as the payments left it.
    Serve(nullptr);
    Serve(wallet::HDWallet::Load(path, "pw"));
    server->CatchUpWallet();
    ASSERT_TRUE(Pool().empty());
    const WalletCoins restarted = Followed();
    EXPECT_EQ(restarted, Rescanned({})) << "after the restart";
    EXPECT_EQ(restarted.balance, fixture.CoinbaseValue(1));

    std::string reason;
    ASSERT_TRUE(server->AcceptTxFromPeer(x1, &reason)) << reason;
    const WalletCoins returned = Followed();
    EXPECT_EQ(returned, Rescanned({x1})) << "after a peer brought the first payment back";
    EXPECT_EQ(returned.balance, x1.vout.back().value);

    const primitives::CTransaction all = Pay(AmountText(returned.balance - 100'000));
    EXPECT_EQ(Followed(), Rescanned({x1, all})) << "after a payment of nearly the whole balance";

    // The next start finds the same: the file holds what the wallet followed.
    Serve(nullptr);
    Serve(wallet::HDWallet::Load(path, "pw"));
    server->CatchUpWallet();
    EXPECT_EQ(Followed(), Rescanned({})) << "after a second restart that lost the pool";

    // A mined payment whose change a lost payment spent: the change is a coin again, and the
    // mined payment is not counted as unmined any more.
    const primitives::CTransaction mined = Pay("1");
    fixture.Mine({mined});
    Call("submitblock", Json::array({BlockHex(fixture.Tip())}));
    ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());
    const primitives::CTransaction lost = Pay("2");
    ASSERT_EQ(lost.vin.at(0).prevout.txid, mined.GetTxid());
    Serve(nullptr);
    Serve(wallet::HDWallet::Load(path, "pw"));
    server->CatchUpWallet();
    const WalletCoins third = Followed();
    EXPECT_EQ(third, Rescanned({})) << "after a restart that lost a payment spending mined change";
    EXPECT_EQ(third.balance, mined.vout.back().value);
    std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
    EXPECT_TRUE(held->unmined_payments.empty());
}

TEST_F(WalletFollowTest, EveryFailedSaveIsWarnedWithThePathAndTheReason) {
    const std::string path = dir.dir.File("wallet.dat");
    Serve(wallet::HDWallet::Create(path, "pw", 0));
    std::vector<std::string> logged;
    server->SetWalletWarningLog([&logged](const std::string& line) { logged.push_back(line); });
    // The file cannot be replaced: a directory that is not empty stands at its path.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/kept");

    primitives::CBlock paying;
    paying.vtx.push_back(MakeCoinbase(1, {primitives::CTxOut{kCoin, Script(0)}}));
    testing::internal::CaptureStderr();
    server->ScanBlockIntoWallet(paying, true);  // the save of a block that paid the wallet
    server->SaveWallet();                       // the shutdown save
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string prefix = "[wallet] warn: failed to save wallet " + path + ": rename failed: ";
    std::vector<std::string> lines;
    for (std::size_t at = 0, next = 0; (next = err.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(err.substr(at, next - at));
    ASSERT_EQ(lines.size(), 2U) << err;
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(prefix, 0), 0U) << line;
    EXPECT_EQ(logged, lines) << "the same lines reach the debug log";
}

}  // namespace
}  // namespace brivane::test
