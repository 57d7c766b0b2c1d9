#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "wallet/hd_wallet.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

// Opens a file written by the wallet with an independent Python script (Argon2id from
// libargon2's Python binding, its own ChaCha20 and Poly1305) and compares the payload fields.
// Skips when python3 or its argon2 module is missing.
TEST(WalletIndependentDecryptTest, ScriptOpensTheFileAndReadsThePayloadFields) {
    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    auto wallet = HDWallet::CreateFromSeedHex(path, "pass phrase", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0);
    ASSERT_NE(wallet, nullptr);

    // The script sits beside this source file; the build gives its absolute folder, which holds
    // whatever directory the test runs in.
    const std::string script = (std::filesystem::path(BRIVO_WALLET_TEST_DIR) / "decrypt_wallet.py").string();
    // The first interpreter that has the argon2 module (Debian's binding lives in the system's
    // own python3, which need not be the first one on PATH).
    std::string output;
    int exit_code = 77;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string command = std::string(python) + " '" + script + "' '" + path + "' 'pass phrase' 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        output.clear();
        std::array<char, 4096> chunk{};
        while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) output += chunk.data();
        const int status = ::pclose(pipe);
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (exit_code != 77 && exit_code != 127) break;
    }
    if (exit_code == 77 || exit_code == 127) GTEST_SKIP() << "no python3 with the argon2 module";
    ASSERT_EQ(exit_code, 0) << output;

    std::string expected = "version 7\nseed " + wallet->GetSeedHex() + "\nnext_key_index 20\ndefault_policy 1\n";
    for (const AddressEntry& entry : wallet->addresses)
        expected += "address " + std::to_string(entry.key_index) + " " + entry.address + "\n";
    EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace brivane::wallet
