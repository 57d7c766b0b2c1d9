/*
 * Checks what createwallet leaves behind when a restore from a mnemonic fails: nothing after a
 * parameter of the wrong type, a loaded wallet after a refused phrase. Each test starts with the
 * fixture's server, which holds no wallet.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/wallet_rpc_test_util.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// Words("abandon", 3) gives three words with single spaces between them; 0 gives an empty string.
std::string Words(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + word;
    return out;
}

class WalletMnemonicMethods : public WalletRpcTest {};

TEST_F(WalletMnemonicMethods, AWrongParameterTypeChangesNothing) {
    const std::string path = files.File("w/wallet.dat");
    // The phrase itself has a valid checksum, so the number 7 is the only fault in the call.
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", path},
                                           {"passphrase", "pw"},
                                           {"mnemonic", Words("abandon", 23) + " art"},
                                           {"mnemonic_passphrase", 7}}),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_FALSE(std::filesystem::exists(files.path() / "w"));
    EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");
}

TEST_F(WalletMnemonicMethods, AFailedRestoreKeepsTheWalletItsFirstStepInstalled) {
    // Without a loaded wallet, a new one is created at the path before the phrase is judged;
    // it stays loaded (and on disk) when the phrase is refused.
    const std::string path = files.File("w/wallet.dat");
    // After 23 times "abandon" the checksum needs "art", so a 24th "abandon" fails it.
    const json bad_checksum = {{"wallet_path", path}, {"passphrase", "pw"}, {"mnemonic", Words("abandon", 24)}};
    EXPECT_EQ(FailureText("createwallet", bad_checksum),
              "failed to create wallet from mnemonic: invalid 24-word mnemonic: mnemonic checksum mismatch");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Call("listaddresses").size(), 20U);
}

}  // namespace
}  // namespace brivane::test
