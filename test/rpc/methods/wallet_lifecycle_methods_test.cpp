/*
 * Drives the RPC methods that create, load, lock, encrypt and back up a wallet, and checks three
 * things side by side: the JSON reply, the file on disk and the wallet the server holds. A test
 * puts a wallet in place through Install or createwallet, feeds the server a ChainFixture where
 * block heights matter, then uses Call for successes and FailureText for errors. Paths lie under
 * the fixture's temporary `files` directory, so a directory that is still absent after a refusal
 * shows that nothing was written. Steps within a test depend on their order, because later calls
 * act on the wallet and file left by earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/script.h"
#include "rpc/wallet_rpc_test_util.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using nlohmann::json;

class WalletLifecycleMethods : public WalletRpcTest {};

TEST_F(WalletLifecycleMethods, ParameterFailuresChangeNothing) {
    // Neither w nor w/a exists yet, so the check for w after the loop also catches a createwallet
    // that makes directories before refusing.
    const std::string target = files.File("w/a/wallet.dat");
    // This is nlohmann::json's own exception text, passed through to the RPC error unchanged. A
    // library release that rewords it would break the comparison.
    const std::string type_error = "[json.exception.type_error.302] type must be string, but is number";
    struct Case {
        const char* method;
        json params;
        std::string message;
    };
    // Parameters given as an array get the same message as missing members, because these methods
    // read named members. The two policy cases show that the member's presence is enough for a
    // refusal: 1 and even null are turned down alike.
    const Case cases[] = {
        {"createwallet", json::array({target, "pw"}), "wallet_path and passphrase are required"},
        {"createwallet", {{"wallet_path", target}}, "wallet_path and passphrase are required"},
        {"createwallet", {{"passphrase", "pw"}}, "wallet_path and passphrase are required"},
        {"createwallet", {{"wallet_path", target}, {"passphrase", ""}}, "passphrase cannot be empty"},
        {"createwallet", {{"wallet_path", target}, {"passphrase", "pw"}, {"policy", 1}},
         "wallet policy selection has been removed; Dilithium3 is mandatory"},
        {"createwallet", {{"wallet_path", target}, {"passphrase", "pw"}, {"hybrid_policy", nullptr}},
         "wallet policy selection has been removed; Dilithium3 is mandatory"},
        {"createwallet", {{"wallet_path", 5}, {"passphrase", "pw"}}, type_error},
        {"loadwallet", json::array({target}), "path parameter required"},
        {"loadwallet", {{"path", target}}, "passphrase parameter required"},
        {"loadwallet", {{"path", 5}, {"passphrase", "pw"}}, type_error},
    };
    // One shared target path serves all the cases, which works because none of them may create it;
    // the dumped parameters identify a failing case.
    for (const Case& c : cases) EXPECT_EQ(FailureText(c.method, c.params), c.message) << c.params.dump();
    EXPECT_FALSE(std::filesystem::exists(files.path() / "w"));
    // The last argument is the expected error code. With no wallet loaded, getwalletinfo answers
    // with JSON-RPC's "method not found" code instead of the one FailureText expects by default.
    EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");
}

TEST_F(WalletLifecycleMethods, CreateInstallsAWalletAndNeverWritesOverAnythingAtThePath) {
    ChainFixture fixture;
    // Mining before createwallet gives the new wallet a nonzero height to record; on a bare chain
    // the height checks below would prove less.
    fixture.MineBlocks(3);
    Feed(fixture);
    const std::string path = files.File("w/a/wallet.dat");

    const json created = Call("createwallet", {{"wallet_path", path}, {"passphrase", "pw1"}});
    // No wallet_name was sent, so the reply takes the name from the directory that holds the file:
    // w/a/wallet.dat gives "a".
    EXPECT_EQ(created, json({{"default_policy", "DIL"}, {"path", path}, {"status", "created"}, {"wallet_name", "a"}}));
    const json addresses = Call("getpqinfo")["addresses"];
    EXPECT_EQ(addresses.size(), 20U);
    // Snapshot of the file, compared again after the refused creates and after the second wallet
    // is made.
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 means read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    {
        std::string error;
        // Loading from disk, apart from the server's copy, proves that the heights were saved and
        // that "pw1" opens the file.
        const auto saved = wallet::HDWallet::Load(path, "pw1", &error);
        ASSERT_NE(saved, nullptr) << error;
        EXPECT_EQ(saved->birth_height, 4U);  // the block count: tip height 3, plus one
        EXPECT_EQ(saved->last_scan_height, 4U);
    }

    // The same path again, in either branch, or a path holding a directory: refused before
    // anything changes, in the file and in the loaded wallet.
    std::filesystem::create_directories(files.path() / "dir");
    const std::string exists = "failed to create wallet: wallet file already exists";
    const std::string exists_mnemonic = "failed to create wallet from mnemonic: wallet file already exists";
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", path}, {"passphrase", "other"}}), exists);
    // "x" is no valid phrase, yet the reply is about the existing file, so the path is checked
    // before the mnemonic.
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", path}, {"passphrase", "other"}, {"mnemonic", "x"}}),
              exists_mnemonic);
    // Existence alone counts: a directory at the path is refused with the same message as a wallet
    // file.
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", files.File("dir")}, {"passphrase", "other"}}), exists);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    // The loaded wallet still shows its addresses, so a refused create does not clear it on the
    // way to failing.
    EXPECT_EQ(Call("getpqinfo")["addresses"], addresses);

    // On a loaded wallet a new path turns the same wallet into a new one, without addresses.
    const std::string second = files.File("w/b/wallet.dat");
    const json recreated = Call("createwallet", {{"wallet_path", second}, {"passphrase", "pw2"}, {"wallet_name", "main"}});
    // A given wallet_name wins over the directory name, which would have been "b" here.
    EXPECT_EQ(recreated["wallet_name"], "main");
    // A first create filled 20 addresses, while a create over a loaded wallet starts with none.
    // Code that expects addresses after createwallet must allow for both.
    EXPECT_EQ(Call("getpqinfo")["account_count"], 0U);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_TRUE(std::filesystem::exists(second));
}

// A createwallet that fails leaves the server as it was: a "wallet_name" of the wrong type is
// refused before anything is written, and a wallet that cannot be saved at its path (a plain
// file stands where its directory would be) is never installed in place of the loaded one.
TEST_F(WalletLifecycleMethods, AFailedCreateLeavesTheLoadedWalletAsItWas) {
    const std::string type_error = "[json.exception.type_error.302] type must be string, but is number";
    const std::string target = files.File("w/wallet.dat");
    // First with no wallet loaded: the bad wallet_name must leave neither a file nor an installed
    // wallet. The table below repeats it with one loaded.
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", target}, {"passphrase", "pw"}, {"wallet_name", 7}}),
              type_error);
    EXPECT_FALSE(std::filesystem::exists(files.path() / "w"));
    EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");

    const std::string path = files.File("loaded/wallet.dat");
    Install(wallet::HDWallet::Create(path, "pw", kPolicy));
    // Addresses and file bytes are both recorded, since a failed create could damage the wallet in
    // memory, the file, or both.
    const json addresses = Call("listaddresses");
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    WriteFileBytes(files.File("blocker"), {0x78});
    const std::string unwritable = files.File("blocker/wallet.dat");
    // Twenty-three times "abandon" and then "art" has a valid checksum. The phrase has to be good,
    // or the mnemonic cases would stop at the phrase check and never reach the wallet_name or
    // saving step they are about.
    const std::string valid_phrase = "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                     "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                     "abandon abandon abandon abandon abandon art";
    const struct {
        json params;
        std::string message_start;
    } cases[] = {
        {{{"wallet_path", target}, {"passphrase", "pw2"}, {"wallet_name", 7}}, type_error},
        {{{"wallet_path", target}, {"passphrase", "pw2"}, {"mnemonic", valid_phrase}, {"wallet_name", 7}},
         type_error},
        {{{"wallet_path", unwritable}, {"passphrase", "pw2"}}, "failed to create wallet"},
        {{{"wallet_path", unwritable}, {"passphrase", "pw2"}, {"mnemonic", valid_phrase}},
         "failed to create wallet from mnemonic"},
    };
    for (const auto& c : cases) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with the expected text.
        EXPECT_EQ(FailureText("createwallet", c.params).rfind(c.message_start, 0), 0U) << c.params.dump();
        EXPECT_EQ(Call("listaddresses"), addresses) << c.params.dump();
        // The failed create must not leave the loaded wallet locked either; it was never locked in
        // this test.
        EXPECT_EQ(Call("getwalletinfo")["locked"], false);
        EXPECT_FALSE(std::filesystem::exists(files.path() / "w"));
    }
    EXPECT_EQ(ReadFileBytes(path), bytes);
    // The loaded wallet still saves to its own file.
    Call("getnewaddress");
    // getnewaddress saves the wallet, so changed bytes at this path show that the wallet did not
    // keep the path of a failed create.
    EXPECT_NE(ReadFileBytes(path), bytes);
}

TEST_F(WalletLifecycleMethods, LockUnlockAndEncrypt) {
    const std::string path = files.File("wallet.dat");
    Install(wallet::HDWallet::Create(path, "pw", kPolicy));
    const json locked = {{"locked", true}, {"status", "locked"}};
    // The same reply is expected from both calls below, so a client can send walletlock without
    // asking for the state first.
    EXPECT_EQ(Call("walletlock"), locked);
    EXPECT_EQ(Call("walletlock", json::array()), locked);  // locking a locked wallet succeeds
    EXPECT_EQ(Call("getwalletinfo")["locked"], true);

    EXPECT_EQ(FailureText("walletpassphrase", {{"passphrase", "wrong"}}), "invalid passphrase");
    EXPECT_EQ(FailureText("walletpassphrase", {{"passphrase", ""}}), "passphrase cannot be empty");
    // A passphrase sent by position counts as missing, although "pw" is the right one.
    EXPECT_EQ(FailureText("walletpassphrase", json::array({"pw"})), "passphrase parameter required");
    // Three refused attempts, one wrong, one empty and one unnamed, must leave the wallet locked.
    EXPECT_EQ(Call("getwalletinfo")["locked"], true);

    // A locked wallet refuses a new passphrase and its file stays as it was.
    const std::vector<uint8_t> before = ReadFileBytes(path);
    // The wallet is still locked from above. Unlocking it before this line would make the call
    // succeed and spoil the byte comparison below.
    EXPECT_EQ(FailureText("encryptwallet", {{"passphrase", "pw2"}}), "failed to encrypt wallet");
    EXPECT_EQ(FailureText("encryptwallet", {{"passphrase", ""}}), "passphrase cannot be empty");
    EXPECT_EQ(FailureText("encryptwallet", json::object()), "passphrase parameter required");
    EXPECT_EQ(ReadFileBytes(path), before);

    EXPECT_EQ(Call("walletpassphrase", {{"passphrase", "pw"}}), json({{"locked", false}, {"status", "unlocked"}}));
    // Changing the passphrase locks the wallet again, which is why the reply says locked and why
    // the next calls have to unlock it with the new one.
    EXPECT_EQ(Call("encryptwallet", {{"passphrase", "pw2"}}), json({{"locked", true}, {"status", "encrypted"}}));
    EXPECT_EQ(FailureText("walletpassphrase", {{"passphrase", "pw"}}), "invalid passphrase");
    EXPECT_EQ(Call("walletpassphrase", {{"passphrase", "pw2"}})["locked"], false);
    // Reading the file directly shows that it was rewritten under "pw2" and that the old
    // passphrase no longer opens it.
    EXPECT_EQ(wallet::HDWallet::Load(path, "pw"), nullptr);
    EXPECT_NE(wallet::HDWallet::Load(path, "pw2"), nullptr);
}

TEST_F(WalletLifecycleMethods, AWalletWithoutPassphraseLockedStaysLockedUntilRecreated) {
    // What start-up creates when no passphrase is configured.
    Install(wallet::HDWallet::Create(files.File("wallet.dat"), "", kPolicy));
    Call("walletlock");
    // There is no way to unlock this wallet by RPC: an empty passphrase is refused as a parameter,
    // and a nonempty one does not match.
    EXPECT_EQ(FailureText("walletpassphrase", {{"passphrase", "anything"}}), "invalid passphrase");
    EXPECT_EQ(FailureText("encryptwallet", {{"passphrase", "anything"}}), "failed to encrypt wallet");
    // With a wallet loaded, a missing passphrase falls back to that wallet's own. Here that is
    // empty, so the failure comes from loading and not from the "passphrase parameter required"
    // check.
    EXPECT_EQ(FailureText("loadwallet", {{"path", files.File("wallet.dat")}}),
              "failed to load wallet: passphrase cannot be empty");
    EXPECT_EQ(Call("getwalletinfo")["locked"], true);
    // Recreating needs a new path, as the old file still exists and would be refused.
    Call("createwallet", {{"wallet_path", files.File("new/wallet.dat")}, {"passphrase", "pw"}});
    EXPECT_EQ(Call("getwalletinfo")["locked"], false);
}

TEST_F(WalletLifecycleMethods, LoadWalletRescansFromTheStoredHeightsOrTheRequestedStart) {
    // A wallet file without heights, and a chain whose block 1 pays its first address.
    const std::string path = files.File("w/alice/wallet.dat");
    {
        // Made outside the server and dropped at the end of this block, so the loads below depend
        // on what the file holds.
        const auto made = wallet::HDWallet::Create(path, "pw", kPolicy);
        ASSERT_NE(made, nullptr);
        ChainFixture fixture;
        fixture.MineBlocks(1, {consensus::MakeP2BHScript(made->addresses.at(0).destination)});
        // Two more blocks put the tip at height 3 and the block count at 4, the height a finished
        // rescan stores.
        fixture.MineBlocks(2);
        Feed(fixture);
    }
    // Takes the wallet out of the server, so the failed load that follows can be seen to install
    // nothing.
    Install(nullptr);

    EXPECT_EQ(FailureText("loadwallet", {{"path", path}, {"passphrase", "wrong"}}),
              "failed to load wallet: wallet decryption failed (wrong passphrase or corrupted file)");
    EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");

    // Only a JSON false skips the rescan.
    const json loaded = Call("loadwallet", {{"path", path}, {"passphrase", "pw"}, {"rescan", false}});
    EXPECT_EQ(loaded, json({{"path", path}, {"status", "loaded"}, {"wallet_name", "alice"}}));
    // Block 1 pays this wallet, so the empty lists prove that the scan was skipped and not that
    // there was nothing to find.
    EXPECT_EQ(Call("listutxos"), json::array());
    EXPECT_EQ(Call("listtransactions"), json::array());

    // A start above the paying block counts while the file has no heights.
    Call("loadwallet", {{"path", path}, {"passphrase", "pw"}, {"rescan", 0}, {"rescan_start", 2}});
    // The number 0 is not false, so this load did rescan, but from block 2, and the payment in
    // block 1 stayed unseen.
    EXPECT_EQ(Call("listutxos"), json::array());

    // That rescan stored the block count: a reload without passphrase (the loaded wallet's is
    // used) starts there, whatever start is asked for.
    Call("loadwallet", {{"path", path}, {"rescan_start", 0}});
    // Had the requested start of 0 been used, block 1 would have shown up here. The stored height
    // 4 takes precedence.
    EXPECT_EQ(Call("listutxos"), json::array());

    // A file without heights scanned from the first block finds the coinbase output.
    Install(nullptr);
    const auto fresh = wallet::HDWallet::Load(path, "pw");
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->last_scan_height, 4U);
    // Clearing the height and saving turns the file back into one that was never scanned;
    // otherwise the next load would start at 4 and find nothing.
    fresh->last_scan_height.reset();
    ASSERT_TRUE(fresh->Save());
    Call("loadwallet", {{"path", path}, {"passphrase", "pw"}, {"rescan_start", "not a number"}});
    const json utxos = Call("listutxos");
    // A rescan_start that is not a number raises no error. The scan reaches block 1 and finds the
    // one output that pays the wallet.
    ASSERT_EQ(utxos.size(), 1U);
    EXPECT_EQ(utxos[0]["coinbase"], true);
    EXPECT_EQ(Call("listtransactions")[0]["label"], "Mined");
}

TEST_F(WalletLifecycleMethods, BackupWritesAnOwnerOnlyCopyIntoNewDirectories) {
    const std::string path = files.File("wallet.dat");
    Install(wallet::HDWallet::Create(path, "pw", kPolicy));
    EXPECT_EQ(FailureText("backupwallet", json::object()), "destination parameter required");

    // Neither backups nor backups/new exists, so the method has to create both levels.
    const std::string destination = files.File("backups/new/copy.dat");
    EXPECT_EQ(Call("backupwallet", {{"destination", destination}}),
              json({{"destination", destination}, {"status", "ok"}}));
    // The copy is byte for byte the wallet file, so it opens with the same passphrase.
    EXPECT_EQ(ReadFileBytes(destination), ReadFileBytes(path));
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);

    // A destination whose parent is a file cannot be made.
    EXPECT_EQ(FailureText("backupwallet", {{"destination", path + "/copy.dat"}}), "failed to backup wallet");
}

}  // namespace
}  // namespace brivane::test
