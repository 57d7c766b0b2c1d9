// The port helpers every end-to-end test starts its nodes with. Tests run in parallel processes:
// a port one test has reserved must never be handed to another, and a node counts as up only on
// a port its own process listens on (an answer there may come from another test's node).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_ports.h"
#include "test_support.h"

namespace brivane::test {
namespace {

// A few hundred each way: enough for a collision to show, and few enough open lock files to stay
// far inside a common limit of 1024 open files per process.
constexpr int kPortsPerSide = 300;

TEST(TestPorts, APortReservedByOneProcessIsNeverDrawnByAnother) {
    int to_parent[2];
    int release_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(release_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        ::close(release_child[1]);
        // Reserve, report every port, then hold them until the parent is done drawing.
        std::vector<std::unique_ptr<ReservedPort>> held;
        try {
            for (int i = 0; i < kPortsPerSide; ++i) {
                held.push_back(std::make_unique<ReservedPort>());
                const uint16_t port = held.back()->port();
                if (::write(to_parent[1], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) ::_exit(1);
            }
        } catch (const std::exception&) {
            ::_exit(3);
        }
        char done = 0;
        ::_exit(::read(release_child[0], &done, 1) == 1 ? 0 : 2);
    }
    // With only the child holding the write end, a child that ends early ends the reads below
    // instead of leaving them waiting for ever.
    ::close(to_parent[1]);
    ::close(release_child[0]);
    const auto end_child = [&] {
        ::close(release_child[1]);
        int status = 0;
        const bool reaped = ::waitpid(child, &status, 0) == child;
        ::close(to_parent[0]);
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::set<uint16_t> child_ports;
    for (int i = 0; i < kPortsPerSide; ++i) {
        uint16_t port = 0;
        if (::read(to_parent[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) {
            end_child();
            FAIL() << "the child reported " << i << " ports and ended";
        }
        child_ports.insert(port);
    }
    EXPECT_EQ(child_ports.size(), static_cast<std::size_t>(kPortsPerSide)) << "a process drew one port twice";

    std::vector<std::unique_ptr<ReservedPort>> ours;
    for (int i = 0; i < kPortsPerSide; ++i) {
        ours.push_back(std::make_unique<ReservedPort>());
        const uint16_t port = ours.back()->port();
        EXPECT_EQ(child_ports.count(port), 0U) << "port " << port << " is reserved by the other process";
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, 32768);
        EXPECT_NE(port, 18444);
    }
    ASSERT_EQ(::write(release_child[1], "x", 1), 1);
    EXPECT_TRUE(end_child());

    // Released reservations can be drawn again: the child's ports are free once it has ended.
    ours.clear();
    std::set<uint16_t> drawn;
    for (int i = 0; i < 4 * kPortsPerSide; ++i) drawn.insert(ReservedPort().port());
    std::size_t reused = 0;
    for (const uint16_t port : child_ports) reused += drawn.count(port);
    EXPECT_GT(reused, 0U);
}

// Lock files that cannot be opened (another user's, say; here folders in their place) are
// passed over, and a reservation removes its own lock file once it lets go.
TEST(TestPorts, AReservationPassesOverLockFilesItCannotOpenAndRemovesItsOwn) {
    const TempDir folder;
    constexpr ReservedPort::Range kRange{31000, 31039};
    constexpr int kOpenable = 8;  // the top of the range; every other port's lock file is blocked
    for (int port = kRange.first; port <= kRange.last - kOpenable; ++port) {
        std::filesystem::create_directory(folder.path() / (std::to_string(port) + ".lock"));
    }
    for (int i = 0; i < 20; ++i) {
        std::filesystem::path lock_file;
        {
            const ReservedPort reserved(folder.path(), kRange);
            EXPECT_GT(reserved.port(), kRange.last - kOpenable);
            EXPECT_LE(reserved.port(), kRange.last);
            lock_file = folder.path() / (std::to_string(reserved.port()) + ".lock");
            EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
        }
        EXPECT_FALSE(std::filesystem::exists(lock_file));
    }
}

TEST(TestPorts, OnlyTheProcessThatListensOnAPortIsSeenListening) {
    const ReservedPort reserved;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(reserved.port());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_FALSE(ProcessListensOn(::getpid(), reserved.port())) << "bound is not listening";
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(ProcessListensOn(::getpid(), reserved.port()));

    // Another process on the same machine does not listen there, though the port answers.
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(listener);
        ::close(closed[1]);  // tells the parent that the inherited listener is gone
        ::pause();
        ::_exit(0);
    }
    ::close(closed[1]);
    char none = 0;
    EXPECT_EQ(::read(closed[0], &none, 1), 0);
    ::close(closed[0]);
    EXPECT_FALSE(ProcessListensOn(other, reserved.port()));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    ::close(listener);
    EXPECT_FALSE(ProcessListensOn(::getpid(), reserved.port()));
}

}  // namespace
}  // namespace brivane::test
