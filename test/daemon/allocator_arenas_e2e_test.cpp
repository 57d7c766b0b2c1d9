// The real brivod's threads share one allocator heap, unless its environment sets the limit.
// The allocator's per-thread heaps are told apart in /proc/<pid>/maps by their shape: each is a
// reservation of kThreadHeapBytes aligned to its own size, its start read-write and the rest not
// yet usable. (The main heap grows by brk and is never of that shape; thread stacks put their
// guard page first.)

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/brivod_process.h"
#include "test_util/sanitized.h"

namespace brivane::test {
namespace {

constexpr uint64_t kThreadHeapBytes = uint64_t{64} << 20;

// The allocator heaps of threads in process `pid`: read-write anonymous mappings at a multiple
// of kThreadHeapBytes followed at once by an inaccessible one ending kThreadHeapBytes later.
int ThreadHeapsOf(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    struct Mapping {
        uint64_t begin = 0;
        uint64_t end = 0;
        std::string perms;
    };
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        Mapping mapping;
        fields >> range >> mapping.perms;
        const std::size_t dash = range.find('-');
        mapping.begin = std::stoull(range.substr(0, dash), nullptr, 16);
        mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        mappings.push_back(mapping);
    }
    int heaps = 0;
    for (std::size_t i = 0; i + 1 < mappings.size(); ++i) {
        const Mapping& head = mappings[i];
        const Mapping& tail = mappings[i + 1];
        if (head.begin % kThreadHeapBytes == 0 && head.perms == "rw-p" && tail.begin == head.end &&
            tail.perms == "---p" && tail.end == head.begin + kThreadHeapBytes) {
            ++heaps;
        }
    }
    return heaps;
}

TEST(AllocatorArenasEndToEndTest, TheNodesThreadsShareOneHeapUnlessTheEnvironmentSetsTheLimit) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
        GTEST_SKIP() << "this test's environment sets the allocator's limits";
    }
    // Started nodes have answered RPC: their server threads have allocated.
    RpcNode shared({"--disable-wallet"});
    EXPECT_EQ(ThreadHeapsOf(shared.process().pid()), 0);
    RpcNode chosen({"--disable-wallet"}, {"MALLOC_ARENA_MAX=4"});
    EXPECT_GT(ThreadHeapsOf(chosen.process().pid()), 0) << "the shape test finds no heap where one must be";
}

}  // namespace
}  // namespace brivane::test
