// The wallet's view of the chain and the pool while a block moves transactions from the pool to
// the chain: whatever question the block lands before, the wallet's reconciliation decides as it
// would with the block not yet there or fully there. Nothing of a mined payment is dropped,
// nothing a mined spend spent is released, and no key a mined spend revealed may sign again.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha3.h"
#include "rpc/follow/chain_pool_view.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::rpc {
namespace {

primitives::Hash256 Txid(uint8_t tag) {
    primitives::Hash256 id;
    id.bytes.fill(tag);
    return id;
}

wallet::Seed ViewSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    return seed;
}

using Outpoint = std::pair<uint8_t, uint32_t>;  // txid tag, output index

Outpoint Of(const primitives::COutPoint& outpoint) { return {outpoint.txid.bytes[0], outpoint.index}; }

// One state of the chain or of the pool.
struct Side {
    std::set<Outpoint> outputs;  // chain: unspent coins; pool: outputs of pool transactions
    std::set<Outpoint> spent;    // pool only: outpoints a pool transaction spends
    std::set<primitives::Hash256> keys;  // revealed key hashes
};

// A chain and a pool, and one block that moves transactions from the pool into the chain as
// the node does: the chain takes them first, the pool lets them go after. The block lands just
// before the question numbered `land_before` (counted from 0 over both sides), or never.
class MovingWorld {
public:
    MovingWorld(Side chain, Side pool, Side chain_after, Side pool_after, std::optional<std::size_t> land_before)
        : chain_(std::move(chain)),
          pool_(std::move(pool)),
          chain_after_(std::move(chain_after)),
          pool_after_(std::move(pool_after)),
          land_before_(land_before) {}

    wallet::ChainAndPoolView View(ChainKeysCopy* keys) {
        ChainSide chain{
            .has_coin = [this](const primitives::COutPoint& o) { return Ask([&] { return chain_.outputs.contains(Of(o)); }); },
            .tip = [this] { return Ask([&] { return std::optional<primitives::Hash256>(Txid(landed_ ? 0xB2 : 0xB1)); }); },
            .copy_revealed =
                [this] {
                    consensus::RevealedPubkeySet copy;
                    Ask([&] {
                        for (const primitives::Hash256& key : chain_.keys) copy.Insert(key);
                        return true;
                    });
                    return copy;
                },
        };
        PoolSide pool{
            .has_output = [this](const primitives::COutPoint& o) { return Ask([&] { return pool_.outputs.contains(Of(o)); }); },
            .spends = [this](const primitives::COutPoint& o) { return Ask([&] { return pool_.spent.contains(Of(o)); }); },
            .key_revealed = [this](const primitives::Hash256& key) { return Ask([&] { return pool_.keys.contains(key); }); },
        };
        return ComposeChainAndPoolView(std::move(chain), std::move(pool), keys);
    }
    std::size_t questions() const { return asked_; }

private:
    template <typename Answer>
    auto Ask(const Answer& answer) -> decltype(answer()) {
        if (land_before_ && asked_ == *land_before_) {
            chain_ = chain_after_;  // connected ...
            pool_ = pool_after_;    // ... then removed from the pool
            landed_ = true;
        }
        ++asked_;
        return answer();
    }

    Side chain_, pool_, chain_after_, pool_after_;
    std::optional<std::size_t> land_before_;
    std::size_t asked_ = 0;
    bool landed_ = false;
};

// What the wallet holds afterwards.
struct Held {
    std::vector<std::pair<Outpoint, bool>> outputs;  // outpoint -> spent
    std::vector<uint32_t> burned;
    friend bool operator==(const Held&, const Held&) = default;
};

std::string Describe(const Held& held) {
    std::string text = "outputs:";
    for (const auto& [outpoint, spent] : held.outputs)
        text += " " + std::to_string(outpoint.first) + ":" + std::to_string(outpoint.second) + (spent ? "(spent)" : "");
    text += " burned:";
    for (const uint32_t key : held.burned) text += " " + std::to_string(key);
    return text;
}

void PrintTo(const Held& held, std::ostream* out) { *out << Describe(held); }

struct Output {
    uint8_t tag;
    uint32_t vout;
    uint32_t key_index;
    bool spent;
    bool change;
};

using Reconcile = std::function<void(wallet::HDWallet&, const wallet::ChainAndPoolView&)>;

struct Situation {
    const char* name;
    std::vector<Output> outputs;
    std::vector<uint8_t> unmined;  // payments the wallet counts as unmined
    Reconcile reconcile;
    // Built with the key hashes of the wallet's keys.
    std::function<void(const std::function<primitives::Hash256(uint32_t)>& key, Side* chain, Side* pool,
                       Side* chain_after, Side* pool_after)>
        world;
    Held expected;
};

Held RunSituation(const Situation& situation, std::optional<std::size_t> land_before, std::size_t* questions) {
    std::unique_ptr<wallet::HDWallet> held = wallet::HDWallet::CreateInMemory(ViewSeed(), 0);
    for (const Output& output : situation.outputs) {
        wallet::WalletUtxo utxo;
        utxo.txid = Txid(output.tag);
        utxo.vout = output.vout;
        utxo.key_index = output.key_index;
        utxo.value = 1000;
        utxo.spent = output.spent;
        utxo.is_change = output.change;
        held->utxos.push_back(utxo);
        if (output.spent) held->BurnKeyIndex(output.key_index);
    }
    for (const uint8_t tag : situation.unmined) held->unmined_payments.insert(Txid(tag));
    const auto key = [&held](uint32_t index) { return crypto::Sha3_256(held->DeriveKey(index).key->public_key); };
    Side chain, pool, chain_after, pool_after;
    situation.world(key, &chain, &pool, &chain_after, &pool_after);
    MovingWorld world(chain, pool, chain_after, pool_after, land_before);
    ChainKeysCopy keys;
    situation.reconcile(*held, world.View(&keys));
    if (questions != nullptr) *questions = world.questions();
    Held result{.outputs = {}, .burned = held->burned_key_indices};
    for (const wallet::WalletUtxo& utxo : held->utxos) result.outputs.push_back({{utxo.txid.bytes[0], utxo.vout}, utxo.spent});
    return result;
}

// Payment P (tag 1) pays a stranger at output 0 and its change C to key 5 at output 1; Q (tag 2)
// spends C; R (tag 3) is the stranger spending P's output 0. The block mines P, Q and R together,
// so that none of P's outputs is a coin afterwards: only the key Q revealed tells that P is mined.
void PaymentChainMinedTogether(const std::function<primitives::Hash256(uint32_t)>& key, Side* chain, Side* pool,
                               Side* chain_after, Side* pool_after) {
    *pool = Side{.outputs = {{1, 0}, {1, 1}, {2, 0}, {3, 0}}, .spent = {{1, 0}, {1, 1}}, .keys = {key(5), Txid(0x33)}};
    chain->keys = {Txid(0x44)};
    *chain_after = Side{.outputs = {{2, 0}, {3, 0}}, .spent = {}, .keys = {Txid(0x44), key(5), Txid(0x33)}};
    *pool_after = Side{};
}

// A chain coin of key 7 (tag 4) that the wallet marked spent by Q (tag 2), which the block mines.
void SpendOfACoinMined(const std::function<primitives::Hash256(uint32_t)>& key, Side* chain, Side* pool,
                       Side* chain_after, Side* pool_after) {
    *chain = Side{.outputs = {{4, 0}}, .spent = {}, .keys = {}};
    *pool = Side{.outputs = {{2, 0}}, .spent = {{4, 0}}, .keys = {key(7)}};
    *chain_after = Side{.outputs = {{2, 0}}, .spent = {}, .keys = {key(7)}};
    *pool_after = Side{};
}

const Reconcile kDropVanished = [](wallet::HDWallet& w, const wallet::ChainAndPoolView& v) {
    wallet::DropVanishedPayments(w, v);
    wallet::RestoreSpendable(w, v);
};
const Reconcile kRestore = [](wallet::HDWallet& w, const wallet::ChainAndPoolView& v) { wallet::RestoreSpendable(w, v); };
std::vector<Situation> Situations() {
    return {
        {.name = "a payment and the spend of its change, mined together",
         .outputs = {{.tag = 1, .vout = 1, .key_index = 5, .spent = true, .change = true}},
         .unmined = {1},
         .reconcile = kDropVanished,
         .world = PaymentChainMinedTogether,
         .expected = Held{.outputs = {{{1, 1}, true}}, .burned = {5}}},
        {.name = "the spend of a chain coin, mined",
         .outputs = {{.tag = 4, .vout = 0, .key_index = 7, .spent = true, .change = false}},
         .unmined = {},
         .reconcile = kRestore,
         .world = SpendOfACoinMined,
         .expected = Held{.outputs = {{{4, 0}, true}}, .burned = {7}}},
    };
}

TEST(ChainPoolViewTest, WhereverABlockLandsAmongTheQuestionsTheWalletDecidesAsBeforeOrAfterIt) {
    for (const Situation& situation : Situations()) {
        std::size_t questions = 0;
        ASSERT_EQ(RunSituation(situation, std::nullopt, &questions), situation.expected) << situation.name << ", no block";
        // One more than asked without the block: it may land after every question.
        for (std::size_t land = 0; land <= questions; ++land) {
            const Held held = RunSituation(situation, land, nullptr);
            EXPECT_EQ(held, situation.expected)
                << situation.name << ": the block landed before question " << land << " of " << questions << "; "
                << Describe(held) << " instead of " << Describe(situation.expected);
        }
    }
}

// The view still finds what is truly gone: a payment that no block mines, and a spend that left
// the pool unmined, are let go however the questions fall (the "block" here changes nothing).
TEST(ChainPoolViewTest, WhatIsNowhereStillGoes) {
    const auto gone_payment = [](const std::function<primitives::Hash256(uint32_t)>&, Side* chain, Side*, Side* chain_after,
                                 Side*) {
        chain->keys = {Txid(0x44)};
        *chain_after = *chain;
    };
    const auto gone_spend = [](const std::function<primitives::Hash256(uint32_t)>&, Side* chain, Side*, Side* chain_after,
                               Side*) {
        *chain = Side{.outputs = {{4, 0}}, .spent = {}, .keys = {}};
        *chain_after = *chain;
    };
    const std::vector<Situation> situations = {
        {.name = "a vanished payment",
         .outputs = {{.tag = 1, .vout = 1, .key_index = 5, .spent = true, .change = true}},
         .unmined = {1},
         .reconcile = kDropVanished,
         .world = gone_payment,
         .expected = Held{.outputs = {}, .burned = {}}},
        {.name = "a vanished spend",
         .outputs = {{.tag = 4, .vout = 0, .key_index = 7, .spent = true, .change = false}},
         .unmined = {},
         .reconcile = kRestore,
         .world = gone_spend,
         .expected = Held{.outputs = {{{4, 0}, false}}, .burned = {}}},
    };
    for (const Situation& situation : situations) {
        std::size_t questions = 0;
        EXPECT_EQ(RunSituation(situation, std::nullopt, &questions), situation.expected) << situation.name;
        for (std::size_t land = 0; land <= questions; ++land)
            EXPECT_EQ(RunSituation(situation, land, nullptr), situation.expected) << situation.name << ", landing " << land;
    }
}

}  // namespace
}  // namespace brivane::rpc
