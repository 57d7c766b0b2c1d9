// The port helpers every end-to-end test starts its nodes with. Tests run in parallel processes:
// a port one test has reserved must never be handed to another, and a node counts as up only on
// a port its own process listens on (an answer there may come from another test's node).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "brivod_process.h"

namespace brivane::test {
namespace {

constexpr int kPortsPerSide = 3000;

TEST(TestPorts, APortReservedByOneProcessIsNeverDrawnByAnother) {
    int to_parent[2];
    int release_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(release_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Reserve, report every port, then hold them until the parent is done drawing.
        std::vector<std::unique_ptr<ReservedPort>> held;
        for (int i = 0; i < kPortsPerSide; ++i) {
            held.push_back(std::make_unique<ReservedPort>());
            const uint16_t port = held.back()->port();
            if (::write(to_parent[1], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) ::_exit(1);
        }
        char done = 0;
        ::_exit(::read(release_child[0], &done, 1) == 1 ? 0 : 2);
    }
    std::set<uint16_t> child_ports;
    for (int i = 0; i < kPortsPerSide; ++i) {
        uint16_t port = 0;
        ASSERT_EQ(::read(to_parent[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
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
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Released reservations can be drawn again: the child's ports are free once it has ended.
    ours.clear();
    std::set<uint16_t> drawn;
    for (int i = 0; i < 4 * kPortsPerSide; ++i) drawn.insert(ReservedPort().port());
    std::size_t reused = 0;
    for (const uint16_t port : child_ports) reused += drawn.count(port);
    EXPECT_GT(reused, 0U);
    for (int end : {to_parent[0], to_parent[1], release_child[0], release_child[1]}) ::close(end);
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
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(listener);
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(ProcessListensOn(other, reserved.port()));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    ::close(listener);
    EXPECT_FALSE(ProcessListensOn(::getpid(), reserved.port()));
}

}  // namespace
}  // namespace brivane::test
