#ifndef BRIVANE_CLI_SECRET_INPUT_H
#define BRIVANE_CLI_SECRET_INPUT_H

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::cli {

// The three ways of handing over one kind of secret, and its name in messages.
struct SecretSource {
    std::string_view label;          // "wallet passphrase"
    std::string_view inline_prefix;  // "--passphrase="
    std::string_view stdin_flag;     // "--passphrase-stdin"
    std::string_view file_prefix;    // "--passphrase-file="
};

inline constexpr SecretSource kWalletPassphrase{"wallet passphrase", "--passphrase=", "--passphrase-stdin",
                                                "--passphrase-file="};
inline constexpr SecretSource kMnemonic{"mnemonic", "--mnemonic=", "--mnemonic-stdin", "--mnemonic-file="};
inline constexpr SecretSource kMnemonicPassphrase{"mnemonic passphrase", "--mnemonic-passphrase=",
                                                  "--mnemonic-passphrase-stdin", "--mnemonic-passphrase-file="};

// The text without its trailing carriage returns and line feeds; inner ones stay.
std::string StripTrailingNewlines(std::string text);

// One line of `in` (a final line without line feed counts), trailing CR/LF removed. Throws
// "failed to read <label> from stdin" when nothing could be read.
std::string ReadStdinLine(std::string_view label, std::istream& in);
std::string ReadStdinLine(std::string_view label);

// The secret from the command line (with a warning), standard input, a file, or, when required
// and allowed, a hidden prompt on the terminal. Empty result: not given and not required.
// Throws std::runtime_error with the user-facing message on conflicts, unreadable files, a
// non-interactive standard input where a prompt is needed, and an empty required secret.
// Every intermediate copy of the secret is wiped.
std::optional<std::string> ResolveSecretInput(const std::vector<std::string>& args, std::string_view inline_prefix,
                                              std::string_view stdin_flag, std::string_view file_prefix,
                                              std::string_view label, bool required, bool prompt);

inline std::optional<std::string> ResolveSecretInput(const std::vector<std::string>& args,
                                                     const SecretSource& source, bool required, bool prompt) {
    return ResolveSecretInput(args, source.inline_prefix, source.stdin_flag, source.file_prefix, source.label,
                              required, prompt);
}

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_SECRET_INPUT_H
