#ifndef BRIVANE_TEST_TEST_UTIL_TEMP_DIR_H
#define BRIVANE_TEST_TEST_UTIL_TEMP_DIR_H

// A fresh, empty directory under the system's temporary directory for one test, removed with
// everything in it when the object goes.
//
// Every directory has a path text no other one had in this run: the identity and pin caches of
// the code under test are keyed by a directory's path, so two tests must never share one. The
// path stays short (well under the 108 bytes of a Unix socket address), because some tests bind
// a socket inside it.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace brivane::test {

class TempDir {
public:
    TempDir() {
        std::random_device device;
        const auto base = std::filesystem::temp_directory_path();
        const std::string prefix = "brivo-test-" + std::to_string(::getpid()) + "-";
        // create_directory fails on an existing name, so the directory is always a new one.
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / (prefix + std::to_string(device()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = std::move(candidate);
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory in " + base.string());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // A test may have taken away the write permission to check a refused write: give it
        // back, or the entries could not be removed.
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The path text of the entry `name` in the directory.
    [[nodiscard]] std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_TEMP_DIR_H
