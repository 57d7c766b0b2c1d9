#include "cli/secret_input.h"

#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <iostream>
#include <stdexcept>

#include "cli/cli_options.h"
#include "cli/terminal_echo.h"
#include "util/secure_wipe.h"

namespace brivane::cli {
namespace {

// Room for a long passphrase or a 24-word phrase, reserved before reading so the line does not
// grow (and leave copies of its first part in released memory) while it is read.
constexpr std::size_t kSecretLineReserve = 1024;

// Wipes every candidate value of a secret on every way out of ResolveSecretInput.
class WipedCandidates {
public:
    explicit WipedCandidates(std::initializer_list<std::optional<std::string>*> candidates)
        : candidates_(candidates) {}
    WipedCandidates(const WipedCandidates&) = delete;
    WipedCandidates& operator=(const WipedCandidates&) = delete;
    ~WipedCandidates() {
        for (std::optional<std::string>* candidate : candidates_) {
            if (candidate->has_value()) {
                util::SecureWipe(**candidate);
            }
        }
    }

private:
    std::vector<std::optional<std::string>*> candidates_;
};

// Reads one line into a string whose buffer does not move while it fills; no error on end of
// input (the line is then empty or partial).
bool ReadSecretLine(std::istream& in, std::string& line) {
    line.reserve(kSecretLineReserve);
    return static_cast<bool>(std::getline(in, line));
}

// Removes trailing CR/LF in place, so no shortened copy of the secret is made.
void StripInPlace(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.back() = '\0';
        text.pop_back();
    }
}

std::string ReadSecretFile(const std::string& path, std::string_view label) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("unable to read " + std::string(label) + " file: " + path);
    }
    std::string line;
    ReadSecretLine(file, line);  // an empty file gives an empty line
    StripInPlace(line);
    return line;
}

std::string PromptHidden(std::string_view label) {
    if (::isatty(STDIN_FILENO) == 0) {
        throw std::runtime_error("stdin is not interactive; use -stdin or -file options");
    }
    std::cerr << "Enter " << label << ": " << std::flush;
    std::string line;
    {
        const ScopedEchoOff echo_off;
        // End of input gives an empty value, which the caller refuses as empty.
        ReadSecretLine(std::cin, line);
    }
    StripInPlace(line);
    return line;
}

}  // namespace

std::string StripTrailingNewlines(std::string text) {
    StripInPlace(text);
    return text;
}

std::string ReadStdinLine(std::string_view label, std::istream& in) {
    std::string line;
    if (!ReadSecretLine(in, line)) {
        util::SecureWipe(line);
        throw std::runtime_error("failed to read " + std::string(label) + " from stdin");
    }
    StripInPlace(line);
    return line;
}

std::string ReadStdinLine(std::string_view label) { return ReadStdinLine(label, std::cin); }

std::optional<std::string> ResolveSecretInput(const std::vector<std::string>& args, std::string_view inline_prefix,
                                              std::string_view stdin_flag, std::string_view file_prefix,
                                              std::string_view label, bool required, bool prompt) {
    std::optional<std::string> from_inline;
    std::optional<std::string> from_stdin;
    std::optional<std::string> from_file;
    std::optional<std::string> unasked;
    const WipedCandidates wiped{&from_inline, &from_stdin, &from_file, &unasked};

    from_inline = FindPrefixedArg(args, inline_prefix);
    if (from_inline) {
        std::cerr << "warning: " << inline_prefix << "... exposes secrets via process listings/shell history; prefer "
                  << stdin_flag << " or " << file_prefix << "<path>\n";
    }
    if (HasExactArg(args, stdin_flag)) {
        from_stdin = ReadStdinLine(label);
    }
    if (const std::optional<std::string> path = FindPrefixedArg(args, file_prefix)) {
        from_file = ReadSecretFile(*path, label);
    }
    const int given = int{from_inline.has_value()} + int{from_stdin.has_value()} + int{from_file.has_value()};
    if (given > 1) {
        throw std::runtime_error("specify only one of " + std::string(inline_prefix) + "... , " +
                                 std::string(stdin_flag) + ", or " + std::string(file_prefix) + "<path>");
    }

    const std::optional<std::string>* chosen = from_inline ? &from_inline : from_stdin ? &from_stdin : &from_file;
    if (!chosen->has_value()) {
        if (!required) {
            return std::nullopt;
        }
        unasked = prompt ? PromptHidden(label) : ReadStdinLine(label);
        chosen = &unasked;
    }
    if (required && (*chosen)->empty()) {
        throw std::runtime_error(std::string(label) + " must not be empty");
    }
    // A copy: the candidates themselves are wiped on the way out.
    return **chosen;
}

}  // namespace brivane::cli
