/*
 * Checks the RPC methods that report on a wallet and edit its address lists: balances, unspent
 * outputs, history, own addresses and watched ones. A test installs an in-memory wallet and keeps
 * the pointer Install returns, then changes the wallet through it and reads the effect back
 * through Call. The server and the test therefore share one wallet object, and direct edits show
 * up in the next reply. Where maturity matters, a ChainFixture is fed to the server again after it
 * grows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "rpc/wallet_rpc_test_util.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// Helpers that build the records and the JSON the tests compare with, so that the expected form of
// an address is defined in one place.
class WalletQueryMethods : public WalletRpcTest {
protected:
    // An unspent record as the scan would add it, paying `script`.
    static wallet::WalletUtxo Record(const primitives::COutPoint& outpoint, primitives::Amount value,
                                     std::vector<uint8_t> script, bool watch_only = false) {
        // Fields not set here, such as key_index, keep their defaults; a caller that needs them
        // sets them afterwards.
        wallet::WalletUtxo utxo;
        utxo.txid = outpoint.txid;
        utxo.vout = outpoint.index;
        utxo.value = value;
        utxo.script_pubkey = std::move(script);
        utxo.watch_only = watch_only;
        return utxo;
    }

    static std::string DescriptorHex(const crypto::Destination& destination) {
        return util::HexEncode(crypto::SerializeDestination(destination));
    }

    // The "address", "descriptor_hex" and "pq" object of an own or watched address.
    static json AddressObject(const std::string& address, const crypto::Destination& destination) {
        // The program is the destination's commitment in hex, while descriptor_hex encodes the
        // whole serialized destination.
        return {{"address", address},
                {"descriptor_hex", DescriptorHex(destination)},
                {"pq", {{"algo", "DIL"}, {"program", util::HexEncode(destination.commitment.span())}}}};
    }
};

TEST_F(WalletQueryMethods, WalletInfoShowsBothBalancesAndTheirTotal) {
    wallet::HDWallet* held = Install(InMemoryWallet(1));
    // Comparing the dumped text also pins the key order, which nlohmann::json sorts by name, and
    // the amounts being strings with eight decimals.
    EXPECT_EQ(Call("getwalletinfo").dump(),
              R"({"balance":"0.00000000","locked":false,"pending":"0.00000000","total":"0.00000000",)"
              R"("wallet_default_policy":"DIL","watch_only_balance":"0.00000000"})");

    const std::vector<uint8_t> own = consensus::MakeP2BHScript(held->addresses.at(0).destination);
    primitives::Hash256 txid;
    txid.data()[0] = 7;
    wallet::WalletUtxo mine = Record({txid, 0}, 5 * primitives::kCoin, own);
    mine.key_index = held->addresses.at(0).key_index;
    ASSERT_TRUE(held->AddUtxo(mine, false));
    // A watched output counts towards watch_only_balance and the total, not towards the balance:
    // 150,000,000 units are 1.5 coins, and 5 + 1.5 gives 6.5.
    ASSERT_TRUE(held->AddUtxo(Record({txid, 1}, 150'000'000, std::vector<uint8_t>(34, 0), /*watch_only=*/true), false));
    // Locking must not hide the balances, so the figures are read while the wallet is locked.
    held->Lock();
    EXPECT_EQ(Call("getwalletinfo").dump(),
              R"({"balance":"5.00000000","locked":true,"pending":"0.00000000","total":"6.50000000",)"
              R"("wallet_default_policy":"DIL","watch_only_balance":"1.50000000"})");
}

TEST_F(WalletQueryMethods, ListUtxosShowsEveryRecordAndCoinbaseMaturityFromTheChain) {
    wallet::HDWallet* held = Install(InMemoryWallet(2));
    ChainFixture fixture;
    // The tip is at 109, so the coinbase of block 10 has 99 blocks above it, one short of
    // maturity.
    fixture.MineBlocks(109);
    Feed(fixture);

    const wallet::AddressEntry& first = held->addresses.at(0);
    wallet::WalletUtxo mined = Record(fixture.CoinbaseOutPoint(10), fixture.CoinbaseValue(10),
                                      consensus::MakeP2BHScript(first.destination));
    // The second argument of AddUtxo marks the output as coming from a coinbase, and it is what
    // the "coinbase" member reports.
    ASSERT_TRUE(held->AddUtxo(mined, true));
    primitives::Hash256 unknown;
    unknown.data()[31] = 9;
    // These two records share a transaction the chain does not have and differ in the coinbase
    // flag, which isolates its effect on "mature".
    ASSERT_TRUE(held->AddUtxo(Record({unknown, 3}, 1, std::vector<uint8_t>(35, 0)), true));
    ASSERT_TRUE(held->AddUtxo(Record({unknown, 4}, 2, std::vector<uint8_t>(35, 0)), false));

    const json at_109 = Call("listutxos");
    ASSERT_EQ(at_109.size(), 3U);
    EXPECT_EQ(at_109[0], json({{"address", first.address},
                               {"algo", "DIL"},
                               {"amount", "50.00000000"},
                               {"amount_dovs", fixture.CoinbaseValue(10)},
                               {"coinbase", true},
                               {"is_change", false},
                               {"mature", false},
                               {"spent", false},
                               {"txid", util::HexEncode(mined.txid.span())},
                               {"vout", 0},
                               {"watch_only", false},
                               {"witness_est_bytes", 5276}}));
    // Not a P2BH script: no address. A coinbase output the chain does not hold is not mature;
    // an output that is not a coinbase always is.
    EXPECT_EQ(at_109[1]["address"], "");
    EXPECT_EQ(at_109[1]["mature"], false);
    EXPECT_EQ(at_109[2]["mature"], true);

    fixture.MineBlocks(1);
    Feed(fixture);
    // Block 110 is the hundredth above block 10, which makes the output mature. No wallet record
    // changed, so maturity is worked out from the chain at each call.
    EXPECT_EQ(Call("listutxos")[0]["mature"], true);
}

TEST_F(WalletQueryMethods, ListTransactionsShowsTheNewestEntriesOldestFirst) {
    wallet::HDWallet* held = Install(InMemoryWallet(3));
    EXPECT_EQ(Call("listtransactions", {{"count", 5}}), json::array());
    // Twelve entries whose txid is their own number, so the first txid in a reply tells where the
    // list starts.
    for (int i = 0; i < 12; ++i) {
        wallet::HistoryEntry entry;
        entry.txid = std::to_string(i);
        entry.amount = static_cast<primitives::Amount>(i);
        entry.incoming = true;
        entry.label = "Incoming";
        entry.timestamp = 1'700'000'000 + i;
        held->AppendHistory(entry);
    }
    const auto first_shown = [&](const json& params) {
        const json list = Call("listtransactions", params);
        // The empty check comes first because element 0 of an empty list must not be read; the
        // pair then holds an empty string.
        return std::make_pair(list.size(), list.empty() ? std::string() : list[0]["txid"].get<std::string>());
    };
    struct Case {
        json params;
        std::size_t shown;
        const char* first;
    };
    // The first entry shown is 12 minus the count: 5 starts at "7". Counts below 1 act as 1, large
    // ones show all twelve, 2.9 is cut to 2 and true reads as 1. 4,294,967,298 is 2^32 + 2, so its
    // low 32 bits give 2. An array is ignored and the default applies.
    const Case cases[] = {
        {json::object(), 12, "0"},           {json::array({3}), 12, "0"},      {{{"count", 5}}, 5, "7"},
        {{{"count", 0}}, 1, "11"},           {{{"count", -3}}, 1, "11"},      {{{"count", 10'000}}, 12, "0"},
        {{{"count", 2.9}}, 2, "10"},         {{{"count", true}}, 1, "11"},    {{{"count", 1e300}}, 12, "0"},
        {{{"count", 4'294'967'298LL}}, 2, "10"},  // read as a 32-bit number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_shown(c.params), std::make_pair(c.shown, std::string(c.first))) << c.params.dump();
    }
    // The newest entry has the amount 11 in the smallest unit, which prints as 0.00000011.
    EXPECT_EQ(Call("listtransactions", {{"count", 1}}).dump(),
              R"([{"amount":"0.00000011","coinbase":false,"confirmations":0,"fee":"0.00000000","incoming":true,)"
              R"("label":"Incoming","timestamp":1700000011,"txid":"11"}])");
    EXPECT_EQ(FailureText("listtransactions", {{"count", "5"}}),
              "[json.exception.type_error.302] type must be number, but is string");
}

TEST_F(WalletQueryMethods, OwnAddressesAreListedAndForgotten) {
    wallet::HDWallet* held = Install(InMemoryWallet(4));
    // Copies, not references, because forgetaddresses removes the first entry from the container
    // and the values are still needed afterwards.
    const wallet::AddressEntry zero = held->addresses.at(0);
    const wallet::AddressEntry one = held->addresses.at(1);

    const json listed = Call("listaddresses");
    ASSERT_EQ(listed.size(), 20U);
    EXPECT_EQ(listed[0], AddressObject(zero.address, zero.destination));
    const json info = Call("getpqinfo");
    EXPECT_EQ(info["account_count"], 20U);
    EXPECT_EQ(info["addresses"][1], one.address);
    EXPECT_EQ(info["descriptors"][1], DescriptorHex(one.destination));

    // The number 1 is skipped without a result, while an unknown string is reported as not
    // removed. Results can thus be fewer than the inputs and must be matched by address, not by
    // position.
    EXPECT_EQ(Call("forgetaddresses", {{"addresses", json::array({zero.address, 1, "nope"})}}),
              json({{"results", json::array({{{"address", zero.address}, {"removed", true}},
                                             {{"address", "nope"}, {"removed", false}}})}}));
    EXPECT_EQ(Call("listaddresses")[0]["address"], one.address);
    EXPECT_EQ(Call("getpqinfo")["account_count"], 19U);
    EXPECT_EQ(FailureText("forgetaddresses", json::array({zero.address})), "addresses array required");
    EXPECT_EQ(FailureText("forgetaddresses", {{"addresses", zero.address}}), "addresses array required");

    // A fresh address comes after the pool, at the next key index.
    const json fresh = Call("getnewaddress", json::array());
    // The pool used key indexes 0 to 19. Forgetting index 0 leaves 19 entries, yet the new address
    // gets index 20, so a forgotten index is not handed out again.
    ASSERT_EQ(held->addresses.back().key_index, 20U);
    EXPECT_EQ(fresh, AddressObject(held->GetAddressForIndex(20), held->addresses.back().destination));
    for (const char* member : {"policy", "hybrid_policy"}) {
        EXPECT_EQ(FailureText("getnewaddress", {{member, 1}}),
                  "address policy selection has been removed; Dilithium3 is mandatory");
    }
}

TEST_F(WalletQueryMethods, WatchedAddressesAreImportedListedAndRemoved) {
    wallet::HDWallet* held = Install(InMemoryWallet(5));
    crypto::Destination watched;
    watched.commitment.data()[0] = 0xAB;
    const std::string address = crypto::EncodeAddress(watched, config::CurrentNetworkConfig().hrp);
    // The same destination encoded with another network's prefix: a well-formed address that does
    // not belong here.
    const std::string other_network = crypto::EncodeAddress(watched, "brv");
    // If the current network used this prefix, both texts would be equal and the refusal below
    // would test nothing.
    ASSERT_NE(config::CurrentNetworkConfig().hrp, "brv");

    EXPECT_EQ(FailureText("importaddress", json::array({address})), "address parameter required");
    EXPECT_EQ(FailureText("importaddress", {{"address", 5}}), "address parameter required");
    EXPECT_EQ(FailureText("importaddress", {{"address", address}, {"rescan", "yes"}}),
              "[json.exception.type_error.302] type must be boolean, but is string");
    // The last request had a good address and a bad rescan value; the empty list shows that rescan
    // is checked before the address is added.
    EXPECT_EQ(Call("listwatchonly"), json::array());

    // An address of another network is no error: the call succeeds with added set to false. It
    // also shows that rescan is true when left out.
    EXPECT_EQ(Call("importaddress", {{"address", other_network}}),
              json({{"added", false}, {"address", other_network}, {"rescan", true}}));
    EXPECT_EQ(Call("importaddress", {{"address", address}, {"rescan", false}}),
              json({{"added", true}, {"address", address}, {"rescan", false}}));
    // Importing the same address again succeeds too, but reports that nothing was added.
    EXPECT_EQ(Call("importaddress", {{"address", address}, {"rescan", false}})["added"], false);
    EXPECT_EQ(Call("listwatchonly"), json::array({AddressObject(address, watched)}));

    // A watched text that does not decode under this network shows no descriptor. (Only a
    // wallet file can hold one; the entry's text is replaced here to stand for it.)
    crypto::Destination second;
    second.commitment.data()[0] = 0xCD;
    // Imported under a valid text first, since importing the foreign text would be turned down as
    // above.
    ASSERT_TRUE(held->ImportWatchOnly(crypto::EncodeAddress(second, config::CurrentNetworkConfig().hrp)));
    held->watch_only.back().address = other_network;
    const json listed = Call("listwatchonly");
    ASSERT_EQ(listed.size(), 2U);
    // descriptor_hex is left out altogether, and the program falls back to 64 zeros, the hex
    // length of 32 bytes.
    EXPECT_EQ(listed[1], json({{"address", other_network}, {"pq", {{"algo", "unknown"}, {"program", std::string(64, '0')}}}}));

    EXPECT_EQ(Call("removewatchonly", {{"addresses", json::array({1, "nope", address})}}),
              json({{"results", json::array({{{"address", "nope"}, {"removed", false}},
                                             {{"address", address}, {"removed", true}}})}}));
    // An empty list is a valid request with no results, unlike the next call, where the parameters
    // themselves are an array and the "addresses" member is missing.
    EXPECT_EQ(Call("removewatchonly", {{"addresses", json::array()}}), json({{"results", json::array()}}));
    EXPECT_EQ(FailureText("removewatchonly", json::array()), "addresses array required");
}

}  // namespace
}  // namespace brivane::test
