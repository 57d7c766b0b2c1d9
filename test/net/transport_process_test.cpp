// The transport and the identity file between separate processes. The test program starts
// itself again (through /proc/self/exe, filtered to one child test) with environment
// variables that name the child's role, the parent's port and the directories to use.
// Without those variables the child tests skip.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pq_sizes.h"
#include "identity_test_util.h"
#include "net/identity.h"
#include "net/transport.h"
#include "transport_test_util.h"
#include "util/hex.h"

// SpawnSelf copies this array and adds the child's variables to the copy only. The parent's own
// environment therefore never gains a role variable, which keeps both ChildSide tests skipping in
// the parent.
extern char** environ;

namespace brivane::net {
namespace {

namespace fs = std::filesystem;
using brivane::test::ReadFileBytes;
using brivane::test::TempDir;

// This variable and kIdentityDirVar double as switches: the ChildSide tests check only these two
// for null and read the rest of their group unchecked, so a spawn has to set the whole group.
constexpr const char* kRoleVar = "BRIVO_TRANSPORT_CHILD_ROLE";
constexpr const char* kPortVar = "BRIVO_TRANSPORT_CHILD_PORT";
constexpr const char* kDirVar = "BRIVO_TRANSPORT_CHILD_DIR";
constexpr const char* kPeerDirVar = "BRIVO_TRANSPORT_PEER_DIR";
constexpr const char* kIdentityDirVar = "BRIVO_IDENTITY_CHILD_DIR";
constexpr const char* kIdentityOutVar = "BRIVO_IDENTITY_CHILD_OUT";
constexpr const char* kIdentityStartVar = "BRIVO_IDENTITY_CHILD_START_MS";

// Generous: sanitizer builds start and run slowly.
constexpr int kProcessIoTimeoutMs = 60000;
// Twice the socket timeout, so a child stuck in one socket call has room to time out and exit with
// its own failure before WaitForExit kills it.
constexpr auto kChildDeadline = std::chrono::seconds(120);

constexpr uint16_t kPingType = static_cast<uint16_t>(MessageType::Ping);
constexpr uint16_t kPong = static_cast<uint16_t>(MessageType::Pong);
constexpr uint16_t kBlock = static_cast<uint16_t>(MessageType::Block);
constexpr uint16_t kInv = static_cast<uint16_t>(MessageType::Inv);

const char* Env(const char* name) { return std::getenv(name); }

// Starts this test program again, running only `filter`, with `extra_env` added.
pid_t SpawnSelf(const std::string& filter, const std::vector<std::string>& extra_env) {
    // readlink adds no terminator, so the buffer is zero-filled and one byte longer than readlink
    // may write.
    std::vector<char> exe(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), PATH_MAX);
    if (length <= 0) return -1;
    std::vector<std::string> args = {std::string(exe.data()), "--gtest_filter=" + filter};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only now that args and env have stopped growing, because growth could
    // move the strings. Both vectors must also stay alive until posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. Any nonzero result means there
    // is no child to wait for, and the callers catch the -1 with ASSERT_GT(child, 0).
    if (::posix_spawn(&pid, exe.data(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// The child's exit status, or -1 when it did not end in time (it is then killed).
int WaitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can check the
        // deadline between polls.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives 128 plus the signal number, so a crash with signal 11 is
        // reported as 139 and cannot pass for a clean exit with 0.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        // SIGKILL cannot be caught, so the blocking waitpid after it ends soon and reaps the child
        // instead of leaving a zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The public key stored in an identity file.
std::vector<uint8_t> StoredPublicKey(const fs::path& data_dir) {
    const std::vector<uint8_t> bytes = ReadFileBytes(data_dir / kIdentityFileName);
    // The size check makes the fixed offset below valid. A file of any other size gives an empty
    // vector, which then fails the comparison with a real key.
    if (bytes.size() != kIdentityFileSize) return {};
    // The public key is the tail of the file, from byte 4052 to the end.
    return {bytes.begin() + 4052, bytes.end()};
}

// Only the low byte of i * 13 survives the cast, so the pattern repeats every 256 bytes. Seed 5
// starts 5, 8, 31. Each process computes it for itself, which lets the parent check 300,000 bytes
// without a shared copy.
std::vector<uint8_t> XorPattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return bytes;
}

// The message script both processes follow once the handshake is done.
const std::vector<uint8_t> kPingPayload = {'f', 'r', 'o', 'm', ' ', 'p', 'a', 'r', 'e', 'n', 't'};
std::vector<uint8_t> Reversed(std::vector<uint8_t> bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The parent is the listening side in both rounds and only the handshake role changes, so the
// handshake role is shown to be independent of who opened the connection.
TEST(TransportProcessTest, HandshakeAndMessagesBetweenTwoProcessesInBothRoles) {
    for (const bool parent_initiates : {true, false}) {
        SCOPED_TRACE(parent_initiates ? "parent initiates" : "child initiates");
        TempDir parent_dir;
        TempDir child_dir;
        std::shared_ptr<const crypto::BPqDilithiumKey> identity;
        std::string error;
        ASSERT_TRUE(LoadOrCreateTransportIdentity(parent_dir.path(), &identity, &error)) << error;

        FramedConnection listener;
        // Port 0 lets the system pick a free port, which GetLocalPort then passes to the child.
        // Listening has to come before the spawn, since the child tries to connect just once.
        ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 4));
        const pid_t child = SpawnSelf("TransportProcessTest.ChildSide",
                                      {std::string(kRoleVar) + "=" + (parent_initiates ? "responder" : "initiator"),
                                       std::string(kPortVar) + "=" + std::to_string(listener.GetSocket().GetLocalPort()),
                                       std::string(kDirVar) + "=" + child_dir.path().string(),
                                       std::string(kPeerDirVar) + "=" + parent_dir.path().string()});
        ASSERT_GT(child, 0);
        FramedConnection accepted = listener.Accept(kProcessIoTimeoutMs);
        // A child that failed before connecting is still reaped here and its exit status goes into
        // the failure text. The loop then goes on to the other role.
        if (!accepted.IsOpen()) {
            ADD_FAILURE() << "child never connected; exit status " << WaitForExit(child);
            continue;
        }
        accepted.GetSocket().SetTimeouts(kProcessIoTimeoutMs);
        Transport transport(std::move(accepted));

        std::vector<uint8_t> peer_identity;
        const TransportAuthContext context = test_support::MakeContext(identity.get(), &peer_identity);
        const bool handshake_ok = transport.Handshake(parent_initiates, true, &context);
        EXPECT_TRUE(handshake_ok) << transport.LastError();
        if (handshake_ok) {
            // The child created its identity file before the handshake and proved it holds it.
            EXPECT_EQ(peer_identity, StoredPublicKey(child_dir.path()));
            EXPECT_TRUE(transport.Send(Message{kPingType, kPingPayload}));
            Message in;
            ASSERT_TRUE(transport.Receive(&in)) << transport.LastError();
            EXPECT_EQ(in.type, kPong);
            EXPECT_EQ(in.payload, Reversed(kPingPayload));
            ASSERT_TRUE(transport.Receive(&in)) << transport.LastError();
            EXPECT_EQ(in.type, kBlock);
            EXPECT_EQ(in.payload, XorPattern(300000, 5));
            EXPECT_TRUE(transport.Send(Message{kInv, {'b', 'y', 'e'}}));
        }
        // The child is a gtest run of its own, so exit status 0 also says that its assertions
        // held. This is how a failure on the child's side reaches this test.
        EXPECT_EQ(WaitForExit(child), 0);
    }
}

// Runs only inside a child started by the test above.
TEST(TransportProcessTest, ChildSide) {
    const char* role = Env(kRoleVar);
    if (role == nullptr) GTEST_SKIP() << "runs only as a child process";
    // Any value other than "initiator" means responder. The parent always passes the role opposite
    // to its own.
    const bool initiator = std::string(role) == "initiator";
    const fs::path dir = Env(kDirVar);
    const fs::path peer_dir = Env(kPeerDirVar);
    const auto port = static_cast<uint16_t>(std::stoi(Env(kPortVar)));

    std::shared_ptr<const crypto::BPqDilithiumKey> identity;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir, &identity, &error)) << error;

    FramedConnection connection;
    ASSERT_TRUE(connection.Connect("127.0.0.1", port));
    connection.GetSocket().SetTimeouts(kProcessIoTimeoutMs);
    Transport transport(std::move(connection));
    std::vector<uint8_t> peer_identity;
    const TransportAuthContext context = test_support::MakeContext(identity.get(), &peer_identity);
    ASSERT_TRUE(transport.Handshake(initiator, true, &context)) << transport.LastError();
    EXPECT_EQ(peer_identity, StoredPublicKey(peer_dir));

    Message in;
    ASSERT_TRUE(transport.Receive(&in)) << transport.LastError();
    ASSERT_EQ(in.type, kPingType);
    // The answer is built from the bytes that arrived, not from kPingPayload, so the parent's
    // comparison shows that the ping crossed intact.
    ASSERT_TRUE(transport.Send(Message{kPong, Reversed(in.payload)}));
    ASSERT_TRUE(transport.Send(Message{kBlock, XorPattern(300000, 5)}));
    ASSERT_TRUE(transport.Receive(&in)) << transport.LastError();
    EXPECT_EQ(in.type, kInv);
    EXPECT_EQ(in.payload, (std::vector<uint8_t>{'b', 'y', 'e'}));
}

// The children race to create one identity in a shared directory. Each reports the key it ended up
// holding, so a child that kept a key of its own after losing the race would differ from the
// stored file.
TEST(IdentityProcessTest, ConcurrentFirstStartsInSeveralProcessesShareOneKey) {
    TempDir data_dir;
    TempDir out_dir;
    constexpr int kChildren = 4;
    // Every child waits for the same moment, so their first starts overlap.
    const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(2))
                              .count();
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = SpawnSelf(
            "IdentityProcessTest.ChildSide",
            {std::string(kIdentityDirVar) + "=" + data_dir.path().string(),
             std::string(kIdentityOutVar) + "=" + (out_dir.path() / std::to_string(i)).string(),
             std::string(kIdentityStartVar) + "=" + std::to_string(start_ms)});
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    // Waiting starts only after every child has been spawned; waiting inside the spawn loop would
    // run them one after another and remove the race.
    for (const pid_t child : children) EXPECT_EQ(WaitForExit(child), 0);

    const std::string stored = util::HexEncode(StoredPublicKey(data_dir.path()));
    // Hex takes two characters per byte. This also stops the test on the empty string that a file
    // of the wrong size would give.
    ASSERT_EQ(stored.size(), 2 * crypto::kDilithiumPublicKeyBytes);
    for (int i = 0; i < kChildren; ++i)
        EXPECT_EQ(brivane::test::ReadFileText(out_dir.path() / std::to_string(i)), stored) << "child " << i;
    // The listing must hold exactly this one name, so a temporary or lock file left behind by any
    // child fails the test.
    EXPECT_EQ(test_support::ListDir(data_dir.path()), std::vector<std::string>{"p2p_identity.dilithium"});
}

TEST(IdentityProcessTest, ChildSide) {
    const char* dir = Env(kIdentityDirVar);
    if (dir == nullptr) GTEST_SKIP() << "runs only as a child process";
    // The start moment travels as system_clock milliseconds, which all processes on the machine
    // share. A child that gets here after that moment does not sleep and simply joins late.
    const std::chrono::system_clock::time_point start{std::chrono::milliseconds(std::stoll(Env(kIdentityStartVar)))};
    std::this_thread::sleep_until(start);
    std::shared_ptr<const crypto::BPqDilithiumKey> identity;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir, &identity, &error)) << error;
    // This writes the key held in memory, not one read back from the file, and each child has its
    // own output file so that no result overwrites another.
    brivane::test::WriteFileText(Env(kIdentityOutVar), util::HexEncode(identity->public_key));
}

}  // namespace
}  // namespace brivane::net
