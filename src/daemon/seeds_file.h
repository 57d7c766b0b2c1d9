#ifndef BRIVANE_DAEMON_SEEDS_FILE_H
#define BRIVANE_DAEMON_SEEDS_FILE_H

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane::daemon {

inline constexpr const char* kSeedsFileName = "seeds.json";

// The seed hosts of a parsed "seeds.json": the strings of a top-level array, or of the
// "static_seeds" array of an object, in order; other elements and any other shape give nothing.
std::vector<std::string> SeedHostsFromJson(const nlohmann::json& document);

// Appends the hosts of "<data_dir>/seeds.json" to `seeds`. A file that is missing or cannot be
// opened adds nothing silently; something else than a regular file there writes "[brivod] warn:
// failed to load seeds.json: not a regular file: <path>", and a parse or read error "[brivod]
// warn: failed to load seeds.json: <error>", to `warnings`, and adds nothing.
void LoadExtraSeeds(const std::filesystem::path& data_dir, std::vector<std::string>& seeds,
                    std::ostream& warnings);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_SEEDS_FILE_H
