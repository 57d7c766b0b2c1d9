/*
 * Checks how createwallet treats a recovery phrase, above all that a bad one has no side effects.
 * Phrases are built with Words, sent through FailureText or Call, and the outcome is read from the
 * disk and from the loaded wallet. Refusals are tried first without a wallet and then with one, so
 * the successful create between the two rounds must stay where it is.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/wallet_rpc_test_util.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// Joins `times` copies of `word` with single spaces and none at the ends; zero or fewer gives an
// empty string.
std::string Words(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + word;
    return out;
}

class WalletMnemonicMethods : public WalletRpcTest {};

TEST_F(WalletMnemonicMethods, AWrongParameterTypeChangesNothing) {
    const std::string path = files.File("w/wallet.dat");
    // The phrase itself is valid, so the refusal can come only from the numeric
    // mnemonic_passphrase.
    EXPECT_EQ(FailureText("createwallet", {{"wallet_path", path},
                                           {"passphrase", "pw"},
                                           {"mnemonic", Words("abandon", 23) + " art"},
                                           {"mnemonic_passphrase", 7}}),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_FALSE(std::filesystem::exists(files.path() / "w"));
    EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");
}

// A refused phrase is refused before anything is written: no file at the path, no wallet
// installed, the loaded one as it was, and the same path takes a good phrase afterwards.
TEST_F(WalletMnemonicMethods, ARefusedPhraseChangesNothing) {
    const std::string prefix = "failed to create wallet from mnemonic: invalid 24-word mnemonic: ";
    // Each phrase breaks one rule: 23 words is one short, 24 times "abandon" has the right count
    // but a wrong checksum, and "brivane" is an unlisted last word.
    const struct {
        std::string phrase;
        std::string message;
    } refused[] = {
        {Words("abandon", 23), prefix + "mnemonic must contain exactly 24 words"},
        {Words("abandon", 24), prefix + "mnemonic checksum mismatch"},
        {Words("abandon", 23) + " brivane", prefix + "mnemonic contains a word not in the English wordlist"},
    };
    const std::string path = files.File("w/wallet.dat");
    const std::string good = Words("abandon", 23) + " art";

    // No wallet loaded.
    for (const auto& c : refused) {
        EXPECT_EQ(FailureText("createwallet", {{"wallet_path", path}, {"passphrase", "pw"}, {"mnemonic", c.phrase}}),
                  c.message);
        EXPECT_FALSE(std::filesystem::exists(files.path() / "w")) << c.phrase;
        EXPECT_EQ(FailureText("getwalletinfo", json::object(), -32601), "wallet not loaded");
    }
    // Succeeds at the very path used by the refusals, which would fail if one of them had left a
    // file there.
    Call("createwallet", {{"wallet_path", path}, {"passphrase", "pw"}, {"mnemonic", good}});
    const json restored = Call("listaddresses");
    EXPECT_EQ(restored.size(), 20U);

    // A wallet loaded: it stays as it is.
    const std::string second = files.File("v/wallet.dat");
    for (const auto& c : refused) {
        EXPECT_EQ(
            FailureText("createwallet", {{"wallet_path", second}, {"passphrase", "pw2"}, {"mnemonic", c.phrase}}),
            c.message);
        EXPECT_FALSE(std::filesystem::exists(files.path() / "v")) << c.phrase;
        EXPECT_EQ(Call("listaddresses"), restored);
    }
}

}  // namespace
}  // namespace brivane::test
