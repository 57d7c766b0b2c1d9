#include "daemon/seeds_file.h"

#include <exception>
#include <fstream>
#include <system_error>

namespace brivane::daemon {

std::vector<std::string> SeedHostsFromJson(const nlohmann::json& document) {
    const nlohmann::json* list = &document;
    if (document.is_object()) {
        const auto member = document.find("static_seeds");
        if (member == document.end()) {
            return {};
        }
        list = &*member;
    }
    std::vector<std::string> hosts;
    if (!list->is_array()) {
        return hosts;
    }
    for (const nlohmann::json& element : *list) {
        if (element.is_string()) {
            hosts.push_back(element.get<std::string>());
        }
    }
    return hosts;
}

void LoadExtraSeeds(const std::filesystem::path& data_dir, std::vector<std::string>& seeds,
                    std::ostream& warnings) {
    const std::filesystem::path file = data_dir / kSeedsFileName;
    std::error_code status_error;
    const std::filesystem::file_status status = std::filesystem::status(file, status_error);
    if (status_error || status.type() == std::filesystem::file_type::not_found) {
        return;  // missing, or not even reachable: as a file that cannot be opened
    }
    // Only a regular file is read: a directory fails on its first read, and opening a FIFO
    // would wait for a writer and hold up the start.
    if (status.type() != std::filesystem::file_type::regular) {
        warnings << "[brivod] warn: failed to load seeds.json: not a regular file: " << file.string() << '\n';
        return;
    }
    std::ifstream in(file);
    if (!in.is_open()) {
        return;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        // A syntax error, or a read error of the file raised by the stream under the parser.
        warnings << "[brivod] warn: failed to load seeds.json: " << e.what() << '\n';
        return;
    }
    for (std::string& host : SeedHostsFromJson(document)) {
        seeds.push_back(std::move(host));
    }
}

}  // namespace brivane::daemon
