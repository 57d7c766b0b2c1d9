#ifndef BRIVANE_TEST_NET_IDENTITY_TEST_UTIL_H
#define BRIVANE_TEST_NET_IDENTITY_TEST_UTIL_H

// A directory listing for the identity and pin tests. Each test takes a fresh TempDir, so that
// it has its own cache entries (they are keyed by the directory's path text).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::net::test_support {

// Names of the entries in a directory.
inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace brivane::net::test_support

#endif  // BRIVANE_TEST_NET_IDENTITY_TEST_UTIL_H
