#ifndef BRIVANE_TEST_DAEMON_TEST_SUPPORT_H
#define BRIVANE_TEST_DAEMON_TEST_SUPPORT_H

// Fixtures shared by the daemon tests: a BRV_*-free environment and a temporary working
// directory (the configuration file is looked up there by default).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "test_util/files.h"
#include "test_util/temp_dir.h"

extern char** environ;

namespace brivane::test {

// Removes every BRV_* variable for the fixture's lifetime and restores the previous values (and
// removes whatever the test set) afterwards.
class CleanEnvironment {
public:
    CleanEnvironment() {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (text.rfind("BRV_", 0) == 0 && equals != std::string::npos) {
                saved_[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        for (const auto& [name, value] : saved_) {
            ::unsetenv(name.c_str());
        }
    }
    CleanEnvironment(const CleanEnvironment&) = delete;
    CleanEnvironment& operator=(const CleanEnvironment&) = delete;
    ~CleanEnvironment() {
        for (const auto& name : touched_) {
            ::unsetenv(name.c_str());
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    void Set(const std::string& name, const std::string& value) {
        touched_.insert(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
    std::set<std::string> touched_;
};

class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    ~ScopedWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

private:
    std::filesystem::path previous_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_TEST_SUPPORT_H
