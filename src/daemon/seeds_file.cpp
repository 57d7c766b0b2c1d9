#include "daemon/seeds_file.h"

#include <fstream>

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
    std::ifstream in(data_dir / kSeedsFileName);
    if (!in.is_open()) {
        return;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        warnings << "[brivod] warn: failed to load seeds.json: " << e.what() << '\n';
        return;
    }
    for (std::string& host : SeedHostsFromJson(document)) {
        seeds.push_back(std::move(host));
    }
}

}  // namespace brivane::daemon
