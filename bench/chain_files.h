#ifndef BRIVANE_BENCH_CHAIN_FILES_H
#define BRIVANE_BENCH_CHAIN_FILES_H

#include <filesystem>
#include <string>

namespace brivane::bench {

// Copies a stopped node's chain files (the block store, the coin snapshots and their companions)
// from data directory `from` into `to`, so that another node starts holding the same chain
// without downloading it; everything else of the node (its wallet, peers, pool) stays behind.
inline void CopyChainFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("blocks", 0) != 0 && name.rfind("utxo", 0) != 0 && name.find("snapshot") == std::string::npos) {
            continue;
        }
        std::filesystem::copy(entry.path(), to / name,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_CHAIN_FILES_H
