#include "daemon/config_file.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "daemon/option_table.h"
#include "daemon/option_values.h"

namespace brivane::daemon {

std::string NormalizeConfigKey(std::string_view key) {
    std::string normalized;
    normalized.reserve(key.size());
    for (char c : key) {
        if (c == '-' || c == '_') {
            continue;
        }
        normalized.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return normalized;
}

std::optional<std::pair<std::string, std::string>> SplitConfigLine(std::string_view line) {
    line = line.substr(0, line.find('#'));
    const std::string trimmed = TrimWhitespace(line);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const std::size_t split = trimmed.find_first_of("= ");
    if (split == std::string::npos) {
        // A bare key switches a boolean on.
        return std::make_pair(trimmed, std::string("1"));
    }
    std::string key = TrimWhitespace(std::string_view(trimmed).substr(0, split));
    std::string value = TrimWhitespace(std::string_view(trimmed).substr(split + 1));
    // "key = value" was split at the space, leaving "= value".
    if (!value.empty() && value.front() == '=') {
        value = TrimWhitespace(std::string_view(value).substr(1));
    }
    if (value.empty()) {
        // A key with an empty value switches a boolean on. Appended rather than assigned from a
        // literal: GCC 12 at -O3 reports a false -Wrestrict overlap for the literal assignment.
        value.push_back('1');
    }
    return std::make_pair(std::move(key), std::move(value));
}

void ApplyConfigKey(const std::string& key, const std::string& value, Options& options, std::ostream& warnings) {
    const OptionRow* row = FindConfigKey(NormalizeConfigKey(key));
    if (row == nullptr) {
        warnings << "[brivod] warn: unknown config key '" << key << "'\n";
        return;
    }
    ApplyTextValue(*row, key, value, options);
}

void ApplyConfigStream(std::istream& in, const std::string& path_text, Options& options, std::ostream& warnings) {
    std::string line;
    unsigned long line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        const auto entry = SplitConfigLine(line);
        if (!entry) {
            continue;
        }
        try {
            ApplyConfigKey(entry->first, entry->second, options, warnings);
        } catch (const std::exception& e) {
            throw std::runtime_error(path_text + ":" + std::to_string(line_number) + ": " + e.what());
        }
    }
}

void ReadConfigFile(const std::string& path, Options& options, std::ostream& warnings) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // Only a definite absence is skipped; an entry we cannot even inspect must fail loudly rather
    // than start the node without the operator's settings.
    if (status.type() == std::filesystem::file_type::not_found) {
        return;
    }
    // A directory opens as a stream that reads nothing, which would silently start the node
    // without the operator's settings.
    std::ifstream in(path);
    if (status.type() == std::filesystem::file_type::directory || !in.is_open()) {
        throw std::runtime_error("failed to open config file: " + path);
    }
    ApplyConfigStream(in, path, options, warnings);
}

}  // namespace brivane::daemon
