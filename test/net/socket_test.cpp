// Socket tests over real loopback connections. Listeners bind port 0 so that parallel runs never
// collide; nothing here contacts a non-loopback address.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using brivane::test::Scaled;

// A name the resolver refuses without asking any server: a label longer than 63 bytes cannot be
// put into a DNS query.
const std::string kUnresolvableName = std::string(64, 'a') + ".invalid";

// Two ends of one established connection: `client` dialled and `server` was accepted.
struct Pair {
    Socket client;
    Socket server;
};

// Port 0 lets the kernel choose, and GetLocalPort then tells which port it was. EXPECT is used
// because the ASSERT macros return without a value and do not compile in a function that returns
// one.
Socket ListenLoopback() {
    Socket listener;
    EXPECT_TRUE(listener.Listen("127.0.0.1", 0, 16));
    EXPECT_NE(listener.GetLocalPort(), 0);
    return listener;
}

Pair ConnectedPair() {
    Socket listener = ListenLoopback();
    Pair pair;
    // Connecting before accepting works on a single thread, because the kernel completes the
    // handshake and keeps the connection in the listener's backlog until Accept takes it.
    EXPECT_TRUE(pair.client.Connect("127.0.0.1", listener.GetLocalPort(), false));
    pair.server = listener.Accept(2000);
    EXPECT_TRUE(pair.server.IsValid());
    return pair;
}

// A loopback port on which nobody listens (a listener that was bound and closed again).
uint16_t ClosedPort() {
    Socket listener = ListenLoopback();
    // The port must be read before closing, since an invalid socket reports port 0.
    const uint16_t port = listener.GetLocalPort();
    listener.Close();
    return port;
}

// Succeeds only if one Send took the whole text; a partial count and the error value -1 both give
// false.
bool SendText(Socket& socket, const std::string& text) {
    return socket.Send(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

// TCP keeps no message boundaries, so one text may arrive in several pieces. The loop collects
// them and stops early on end of stream or error, in which case the shorter string makes the
// caller's comparison fail.
std::string RecvText(Socket& socket, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const int64_t n = socket.Recv(out.data() + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// The peer sees end of stream once `socket` has been closed.
bool PeerSeesEof(Socket& peer) {
    // The time limit keeps a connection that is still open from hanging the test: Recv then gives
    // -1, not the 0 that marks end of stream.
    EXPECT_TRUE(peer.SetTimeouts(2000));
    char byte = 0;
    return peer.Recv(&byte, 1) == 0;
}

// Used mainly for lower bounds, which are set a little under the nominal wait to allow for timer
// rounding. A slow machine only lengthens a wait, so those bounds need no scaling, unlike upper
// ones.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

TEST(SocketTest, DefaultAndHandleConstructedSockets) {
    Socket none;
    EXPECT_FALSE(none.IsValid());
    // A handle with all bits set is the value that stands for no socket.
    Socket from_invalid(~uint64_t{0});
    EXPECT_FALSE(from_invalid.IsValid());
    EXPECT_TRUE(InitSocketLayer());
    ShutdownSocketLayer();
}

// A socket without a descriptor answers each call with its failure value: -1, false, an empty
// address or port 0. Close and Shutdown may be called on it as well.
TEST(SocketTest, OperationsOnInvalidSocketFailQuietly) {
    Socket none;
    char buffer[4] = {};
    EXPECT_EQ(none.Send(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(none.Recv(buffer, sizeof(buffer)), -1);
    EXPECT_FALSE(none.SetTimeouts(100));
    EXPECT_FALSE(none.LimitUnsentBytes(128 * 1024));
    EXPECT_EQ(none.GetPeerAddress(), "");
    EXPECT_EQ(none.GetLocalPort(), 0);
    // Each would wait a minute (or for ever) on a real listener; on no socket they return at once.
    const auto start = Clock::now();
    EXPECT_FALSE(none.Accept(60'000).IsValid());
    EXPECT_FALSE(none.Accept(-1).IsValid());
    EXPECT_FALSE(none.AcceptBlocking().IsValid());
    EXPECT_LT(Clock::now() - start, Scaled(milliseconds(500)));
    none.Close();
    none.Shutdown();
    EXPECT_FALSE(none.IsValid());
}

TEST(SocketTest, ConnectAcceptAndExchangeBytes) {
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.server.IsValid());
    EXPECT_EQ(pair.server.GetPeerAddress(), "127.0.0.1");
    EXPECT_EQ(pair.client.GetPeerAddress(), "127.0.0.1");

    ASSERT_TRUE(SendText(pair.client, "ping"));
    EXPECT_EQ(RecvText(pair.server, 4), "ping");
    ASSERT_TRUE(SendText(pair.server, "pong!"));
    EXPECT_EQ(RecvText(pair.client, 5), "pong!");

    pair.client.Close();
    EXPECT_FALSE(pair.client.IsValid());
    EXPECT_TRUE(PeerSeesEof(pair.server));
}

TEST(SocketTest, ConnectedSocketIsBackInBlockingMode) {
    Pair pair = ConnectedPair();
    // A non-blocking socket would fail the receive at once; a blocking one waits for its
    // time-out.
    ASSERT_TRUE(pair.client.SetTimeouts(300));
    char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(pair.client.Recv(&byte, 1), -1);
    // A receive in non-blocking mode would return after almost no time, so 250 of the 300 ms is
    // enough to tell the two modes apart.
    EXPECT_GE(ElapsedMs(start), 250);
}

TEST(SocketTest, RefusedConnectionWritesOneLine) {
    const uint16_t port = ClosedPort();
    Socket socket;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(socket.Connect("127.0.0.1", port, false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(socket.IsValid());

    const std::string prefix = "[socket] connect(127.0.0.1:" + std::to_string(port) + ") ";
    ASSERT_EQ(err.rfind(prefix, 0), 0U) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The refusal arrives either from connect itself or during the wait.
    const bool immediate = err == prefix + "failed, errno 111\n";
    const bool waited = err == prefix + "timed out or failed, errno 111\n";
    EXPECT_TRUE(immediate || waited) << err;

    // The last argument of Connect silences the diagnostic; the result stays the same.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(socket.Connect("127.0.0.1", port, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SocketTest, UnresolvableHostWritesResolveLine) {
    Socket socket;
    // The empty name and the over-long label both fail in the resolver, so port 9375 is never
    // dialled. The message repeats the host as given, which for the empty one yields
    // "Resolve(:9375)".
    for (const std::string& host : {std::string(), kUnresolvableName}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket.Connect(host, 9375, false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[socket] Resolve(" + host + ":9375) failed\n");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket.Connect(host, 9375, true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(SocketTest, FirstAddressRefusedSecondAccepted) {
    // Needs a name with both an IPv6 and an IPv4 loopback address, IPv6 first.
    const std::vector<std::string> addresses = ResolveHost("localhost");
    if (addresses.size() < 2 || addresses[0] != "::1" || addresses[1] != "127.0.0.1") {
        GTEST_SKIP() << "localhost does not resolve to ::1 then 127.0.0.1 here";
    }
    Socket listener = ListenLoopback();  // IPv4 only, so ::1 refuses
    const uint16_t port = listener.GetLocalPort();
    Socket socket;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(socket.Connect("localhost", port, false));
    const std::string err = testing::internal::GetCapturedStderr();
    // One line for the refused ::1 attempt and none for the one that succeeded. It names the host
    // the caller passed, not the address that was tried.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("[socket] connect(localhost:" + std::to_string(port) + ") ", 0), 0U) << err;
    EXPECT_NE(err.find("errno 111\n"), std::string::npos) << err;
    EXPECT_TRUE(listener.Accept(2000).IsValid());
}

TEST(SocketTest, UnansweredConnectTimesOutAfterFiveSeconds) {
    // A listener with backlog 0 takes one connection into its queue; further handshakes are
    // dropped by the kernel, so the next connect never completes.
    Socket listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 0));
    const uint16_t port = listener.GetLocalPort();
    Socket first;
    ASSERT_TRUE(first.Connect("127.0.0.1", port, true));
    // Gives the first connection time to settle in the queue, so that the second one finds it
    // full.
    std::this_thread::sleep_for(milliseconds(100));

    Socket second;
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const bool connected = second.Connect("127.0.0.1", port, false);
    const long elapsed = ElapsedMs(start);
    // The capture has to be ended before the possible skip below, because googletest allows one
    // stderr capturer at a time and a later test would trip over one left open.
    const std::string err = testing::internal::GetCapturedStderr();
    if (connected) GTEST_SKIP() << "the kernel completed a connection beyond the backlog";
    // The limit is the socket's own; only the time around it depends on the machine.
    EXPECT_GE(elapsed, 4500);
    EXPECT_LT(milliseconds(elapsed), milliseconds(5000) + Scaled(milliseconds(3000)));
    EXPECT_EQ(err, "[socket] connect(127.0.0.1:" + std::to_string(port) + ") timed out or failed, errno 115\n");
}

// Connect replaces the held connection only once the new one stands. After a failure the old one
// must still carry data, not merely count as valid.
TEST(SocketTest, FailedConnectKeepsExistingConnection) {
    Pair pair = ConnectedPair();
    EXPECT_FALSE(pair.client.Connect("127.0.0.1", ClosedPort(), true));
    ASSERT_TRUE(pair.client.IsValid());
    ASSERT_TRUE(SendText(pair.client, "still here"));
    EXPECT_EQ(RecvText(pair.server, 10), "still here");
}

TEST(SocketTest, SuccessfulConnectClosesPreviousConnection) {
    Pair pair = ConnectedPair();
    Socket other = ListenLoopback();
    // The counterpart of a failed connect: success swaps in the new connection and closes the old
    // one, which the former peer notices as end of stream.
    ASSERT_TRUE(pair.client.Connect("127.0.0.1", other.GetLocalPort(), false));
    EXPECT_TRUE(PeerSeesEof(pair.server));
    Socket accepted = other.Accept(2000);
    ASSERT_TRUE(accepted.IsValid());
    ASSERT_TRUE(SendText(pair.client, "new"));
    EXPECT_EQ(RecvText(accepted, 3), "new");
}

TEST(SocketTest, WildcardIpv4ListenersAcceptLoopback) {
    for (const std::string address : {"", "0.0.0.0"}) {
        Socket listener;
        ASSERT_TRUE(listener.Listen(address, 0, 4)) << address;
        Socket client;
        ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort(), false));
        Socket accepted = listener.Accept(2000);
        ASSERT_TRUE(accepted.IsValid());
        EXPECT_EQ(accepted.GetPeerAddress(), "127.0.0.1");
    }
}

TEST(SocketTest, DualStackListenerAcceptsBothFamilies) {
    Socket listener;
    if (!listener.Listen("::", 0, 4)) GTEST_SKIP() << "no IPv6 on this host";
    const uint16_t port = listener.GetLocalPort();

    Socket v4;
    ASSERT_TRUE(v4.Connect("127.0.0.1", port, false));
    Socket from_v4 = listener.Accept(2000);
    ASSERT_TRUE(from_v4.IsValid());
    // An IPv4 peer on a dual-stack listener appears in its IPv4-mapped IPv6 form. Code that
    // compares peer addresses therefore sees two spellings of one host, depending on the listener.
    EXPECT_EQ(from_v4.GetPeerAddress(), "::ffff:127.0.0.1");

    Socket v6;
    ASSERT_TRUE(v6.Connect("::1", port, false));
    Socket from_v6 = listener.Accept(2000);
    ASSERT_TRUE(from_v6.IsValid());
    EXPECT_EQ(from_v6.GetPeerAddress(), "::1");
}

// Unlike Connect, a failing Listen writes nothing to stderr, so its return value is the only sign.
TEST(SocketTest, PortInUseFailsSilently) {
    Socket first = ListenLoopback();
    Socket second;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Listen("127.0.0.1", first.GetLocalPort(), 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(second.IsValid());
}

TEST(SocketTest, FailedListenKeepsPreviousListener) {
    Socket first = ListenLoopback();
    Socket second = ListenLoopback();
    const uint16_t port = second.GetLocalPort();
    EXPECT_FALSE(second.Listen("127.0.0.1", first.GetLocalPort(), 4));
    // The unchanged port shows that the old listener is still held: a failed Listen must not give
    // it up.
    EXPECT_EQ(second.GetLocalPort(), port);
}

TEST(SocketTest, AcceptTimeLimits) {
    Socket listener = ListenLoopback();
    auto start = Clock::now();
    // A limit of 0 looks once for a waiting connection and returns without one.
    EXPECT_FALSE(listener.Accept(0).IsValid());
    EXPECT_LT(Clock::now() - start, Scaled(milliseconds(500)));

    start = Clock::now();
    EXPECT_FALSE(listener.Accept(200).IsValid());
    EXPECT_GE(ElapsedMs(start), 180);

    // A negative limit waits for as long as it takes.
    const uint16_t port = listener.GetLocalPort();
    // Dials after 300 ms, when the main thread should already be waiting in Accept. The clock
    // below starts after this thread does, so the measured wait can fall somewhat short of 300 ms;
    // hence the bound of 250.
    std::thread dialer([port] {
        std::this_thread::sleep_for(milliseconds(300));
        Socket client;
        EXPECT_TRUE(client.Connect("127.0.0.1", port, false));
        std::this_thread::sleep_for(milliseconds(200));
    });
    start = Clock::now();
    Socket accepted = listener.Accept(-1);
    EXPECT_TRUE(accepted.IsValid());
    EXPECT_GE(ElapsedMs(start), 250);
    dialer.join();
}

TEST(SocketTest, ShutdownWakesBlockedAccept) {
    // Covers the unlimited wait and the timed one. With the 10-second limit, an Accept that merely
    // ran out would also return no socket, but only long after the Shutdown.
    for (const int limit : {-1, 10000}) {
        Socket listener = ListenLoopback();
        // Atomic because it is read while the acceptor runs. `valid` can be a plain bool, as it is
        // read only after the join, and it starts as true so that the acceptor must have changed
        // it.
        std::atomic<bool> returned{false};
        bool valid = true;
        std::thread acceptor([&] {
            valid = listener.Accept(limit).IsValid();
            returned = true;
        });
        // Lets the acceptor reach its wait first; otherwise Shutdown would be tested on a listener
        // nobody is blocked on.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(returned.load());
        listener.Shutdown();
        acceptor.join();
        EXPECT_FALSE(valid);
        listener.Close();
    }
}

TEST(SocketTest, Timeouts) {
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.server.SetTimeouts(150));
    char byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(pair.server.Recv(&byte, 1), -1);
    EXPECT_GE(ElapsedMs(start), 120);

    // 0 removes the limit: the receive now waits for the byte sent 400 ms later.
    ASSERT_TRUE(pair.server.SetTimeouts(0));
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(400));
        SendText(pair.client, "x");
    });
    start = Clock::now();
    EXPECT_EQ(pair.server.Recv(&byte, 1), 1);
    // The earlier 150 ms limit would have ended this receive long before the byte came, so a wait
    // of at least 350 ms shows that the limit is gone.
    EXPECT_GE(ElapsedMs(start), 350);
    sender.join();
    EXPECT_FALSE(pair.server.SetTimeouts(-5));
}

// Writing to a connection the peer has reset raises SIGPIPE by default, which would end the whole
// test process. Send must report -1 instead.
TEST(SocketTest, SendToClosedPeerFailsWithoutSignal) {
    Pair pair = ConnectedPair();
    pair.server.Close();
    const std::vector<char> chunk(64 * 1024, 'z');
    int64_t last = 0;
    // The first sends may still be buffered; the reset then makes a later one fail.
    for (int i = 0; i < 200 && last >= 0; ++i) {
        last = pair.client.Send(chunk.data(), chunk.size());
        if (last >= 0) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(last, -1);
}

TEST(SocketTest, CloseOrShutdownFromAnotherThreadWakesReceiver) {
    for (const bool use_close : {true, false}) {
        Pair pair = ConnectedPair();
        std::atomic<bool> returned{false};
        // Starts as 1 so that the later check for 0 or less passes only if the receiver stored its
        // result. That check allows both end of stream and an error.
        int64_t result = 1;
        std::thread receiver([&] {
            char byte = 0;
            result = pair.client.Recv(&byte, 1);
            returned = true;
        });
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(returned.load());
        // Both calls wake the receiver and end the connection for the peer. They differ in what
        // remains: Close gives up the descriptor, while Shutdown leaves the socket valid until it
        // is closed.
        if (use_close) {
            pair.client.Close();
            EXPECT_FALSE(pair.client.IsValid());
        } else {
            pair.client.Shutdown();
            EXPECT_TRUE(pair.client.IsValid());
        }
        receiver.join();
        EXPECT_LE(result, 0);
        // Either way every later send and receive fails.
        char byte = 0;
        EXPECT_LE(pair.client.Recv(&byte, 1), 0);
        EXPECT_EQ(pair.client.Send("x", 1), -1);
        EXPECT_TRUE(PeerSeesEof(pair.server));
    }
}

TEST(SocketTest, ConcurrentSendReceiveAndClose) {
    // One receiver, one sender and a closer on the same socket; run under ThreadSanitizer this
    // checks that the descriptor bookkeeping has no data race.
    for (int round = 0; round < 20; ++round) {
        Pair pair = ConnectedPair();
        // Sends back what it receives and ends when the client side is gone, by end of stream or
        // by a failing Send.
        std::thread echo([&] {
            std::array<char, 256> buffer{};
            for (;;) {
                const int64_t n = pair.server.Recv(buffer.data(), buffer.size());
                if (n <= 0 || pair.server.Send(buffer.data(), static_cast<std::size_t>(n)) < 0) break;
            }
        });
        std::thread receiver([&] {
            std::array<char, 256> buffer{};
            // Draining the echoes matters: unread data would fill the buffers, and echo and sender
            // could then both block in Send.
            while (pair.client.Recv(buffer.data(), buffer.size()) > 0) {
            }
        });
        std::thread sender([&] {
            while (pair.client.Send("data", 4) > 0) std::this_thread::yield();
        });
        std::this_thread::sleep_for(milliseconds(5));
        // Closes while the other two threads may be inside Send and Recv on this socket. Both must
        // return with a failure, or the joins below would hang.
        pair.client.Close();
        sender.join();
        receiver.join();
        // Wakes the echo thread should it still be blocked. All three threads refer to `pair`, so
        // each must be joined before the round ends and destroys it.
        pair.server.Close();
        echo.join();
    }
}

TEST(SocketTest, MoveSemantics) {
    Pair pair = ConnectedPair();
    Socket& alias = pair.client;
    // A self-move must leave the socket as it was. An assignment that closed the target before
    // taking over the source would lose the connection here.
    pair.client = std::move(alias);
    EXPECT_TRUE(pair.client.IsValid());
    ASSERT_TRUE(SendText(pair.client, "ok"));
    EXPECT_EQ(RecvText(pair.server, 2), "ok");

    Socket moved(std::move(pair.client));
    EXPECT_FALSE(pair.client.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.IsValid());

    // Moving onto a valid socket closes the socket that was there.
    Pair other = ConnectedPair();
    // `moved` is joined to pair.server, so after the assignment text sent on other.client arrives
    // there, and other.server loses its partner.
    other.client = std::move(moved);
    EXPECT_TRUE(PeerSeesEof(other.server));
    ASSERT_TRUE(SendText(other.client, "mv"));
    EXPECT_EQ(RecvText(pair.server, 2), "mv");
}

TEST(SocketTest, ResolveHost) {
    EXPECT_EQ(ResolveHost("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(ResolveHost("::1"), std::vector<std::string>{"::1"});
    EXPECT_TRUE(ResolveHost("").empty());
    EXPECT_TRUE(ResolveHost(kUnresolvableName).empty());

    // Several records can give the same address, but the list must hold it once. Sorting a copy
    // brings equal entries together for adjacent_find.
    const std::vector<std::string> local = ResolveHost("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    std::vector<std::string> sorted = local;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
}

// ---- SOCKS5 -------------------------------------------------------------------------------

// A scripted proxy on a loopback listener: reads what the client sends and answers with the
// bytes the test gives. `after` runs on the accepted connection once the exchange is done.
class FakeProxy {
public:
    // Each field may be left empty. Without a method reply the proxy does not answer the greeting,
    // and without a connect reply it only waits for the client to leave, in which case `after` is
    // not run.
    struct Script {
        std::vector<uint8_t> method_reply;
        std::vector<uint8_t> connect_reply;  // empty: do not read the request, say nothing more
        std::function<void(Socket&)> after;
    };

    // The thread starts in the body, when all members are built. The listener is already bound, so
    // port() is usable at once and a client may connect before Run reaches Accept.
    explicit FakeProxy(Script script) : listener_(ListenLoopback()), script_(std::move(script)) {
        thread_ = std::thread([this] { Run(); });
    }
    // Shutdown wakes an Accept that no client ever answered. The join must come before the members
    // are destroyed, because Run works on them.
    ~FakeProxy() {
        listener_.Shutdown();
        if (thread_.joinable()) thread_.join();
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    [[nodiscard]] uint16_t port() const { return listener_.GetLocalPort(); }
    // What the client sent, greeting and request; complete once the client's call returned.
    std::vector<uint8_t> received() {
        // The join waits for Run to finish and makes its writes visible here, so received_ needs
        // no lock. Calling again is fine: the thread is then no longer joinable.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    // Bytes are recorded only once all `n` have arrived, so a request that was cut off does not
    // appear in part in received_.
    bool ReadExactly(Socket& socket, std::size_t n) {
        std::vector<uint8_t> bytes(n);
        std::size_t done = 0;
        while (done < n) {
            const int64_t got = socket.Recv(bytes.data() + done, n - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        received_.insert(received_.end(), bytes.begin(), bytes.end());
        return true;
    }

    void Run() {
        Socket client = listener_.Accept(10000);
        if (!client.IsValid()) return;
        client.SetTimeouts(10000);
        // The greeting has three bytes: version, number of methods and the one method offered.
        if (!ReadExactly(client, 3)) return;
        if (!script_.method_reply.empty()) {
            client.Send(script_.method_reply.data(), script_.method_reply.size());
        }
        if (script_.connect_reply.empty()) {
            // Stay silent until the client gives up.
            char byte = 0;
            // Ends when the client closes its side or when the 10-second limit set above expires.
            while (client.Recv(&byte, 1) > 0) {
            }
            return;
        }
        // Request: 5 fixed bytes (the last is the name length), the name, the port.
        if (!ReadExactly(client, 5)) return;
        // The last recorded byte is the name length, and the port adds two. For "peer.example"
        // that is 12 + 2 = 14 bytes, which makes 3 + 5 + 14 = 22 in all.
        if (!ReadExactly(client, static_cast<std::size_t>(received_.back()) + 2)) return;
        client.Send(script_.connect_reply.data(), script_.connect_reply.size());
        if (script_.after) script_.after(client);
    }

    Socket listener_;
    Script script_;
    std::vector<uint8_t> received_;
    std::thread thread_;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(SocketSocks5Test, SuccessfulExchangesForEveryBoundAddressType) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bound;  // type byte and what follows
    };
    // The bytes after the reply's three-byte head depend on the address type: IPv4 has 4 address
    // and 2 port bytes, IPv6 has 16 and 2, which explains the 18 filler bytes.
    const std::vector<Case> cases = {
        {"ipv4", {0x01, 10, 0, 0, 1, 0x1F, 0x90}},
        {"ipv6", Concat({0x04}, std::vector<uint8_t>(18, 0xAB))},
        // Type 3 with N = 10: 4 + 1 + 10 + 2 bytes after the head are consumed, no more.
        {"domain", Concat({0x03, 10}, std::vector<uint8_t>(12, 'd'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent right behind the reply, so both may reach the client in one segment. A client that
        // read too much would swallow part of the greeting text, and one that read too little
        // would see address bytes first.
        FakeProxy proxy({{0x05, 0x00}, Concat({0x05, 0x00, 0x00}, c.bound), [](Socket& s) {
                             s.Send("HELLO", 5);
                             std::this_thread::sleep_for(milliseconds(100));
                         }});
        Socket socket;
        ASSERT_TRUE(socket.ConnectSocks5("127.0.0.1", proxy.port(), "peer.example", 0x1234));
        // The next bytes are the target's, so nothing of the reply was left unread or over-read.
        EXPECT_EQ(RecvText(socket, 5), "HELLO");
        // The greeting 5, 1, 0, then the request: version, connect command, reserved byte, address
        // type 3 for a name, its length 12, the name, and the port 0x1234 with the high byte
        // first.
        const std::vector<uint8_t> expected = Concat({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 12},
                                                     Concat(std::vector<uint8_t>{'p', 'e', 'e', 'r', '.', 'e', 'x',
                                                                                 'a', 'm', 'p', 'l', 'e'},
                                                            {0x12, 0x34}));
        EXPECT_EQ(proxy.received(), expected);
    }
}

TEST(SocketSocks5Test, RefusedReplies) {
    struct Case {
        const char* name;
        std::vector<uint8_t> method_reply;
        std::vector<uint8_t> connect_reply;
    };
    const std::vector<Case> cases = {
        {"method 2 selected", {0x05, 0x02}, {}},
        {"no acceptable method", {0x05, 0xFF}, {}},
        {"wrong version in method reply", {0x04, 0x00}, {}},
        {"reply code 1", {0x05, 0x00}, {0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}},
        {"reply code 5", {0x05, 0x00}, {0x05, 0x05, 0x00, 0x01, 1, 2, 3, 4, 0, 80}},
        {"wrong version in reply", {0x05, 0x00}, {0x04, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80}},
        {"address type 2", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x02, 1, 2, 3, 4, 0, 80}},
        {"address type 5", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x05, 1, 2, 3, 4, 0, 80}},
        {"truncated bound address", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x01, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing right after the reply matters for the truncated address: the client meets end of
        // stream after 2 of the 6 expected bytes instead of waiting for its time limit. Where no
        // connect reply is given, the hook is not reached.
        FakeProxy proxy({c.method_reply, c.connect_reply, [](Socket& s) { s.Close(); }});
        Socket socket;
        EXPECT_FALSE(socket.ConnectSocks5("127.0.0.1", proxy.port(), "peer.example", 9375));
    }
}

TEST(SocketSocks5Test, LongTargetNameIsCutTo255Bytes) {
    const std::string name(300, 'n');
    FakeProxy proxy({{0x05, 0x00}, {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, nullptr});
    Socket socket;
    ASSERT_TRUE(socket.ConnectSocks5("127.0.0.1", proxy.port(), name, 80));
    const std::vector<uint8_t> got = proxy.received();
    // The length field is a single byte, so 255 is the longest name it can announce. Length and
    // name must be cut together, or the port would be read from the middle of the name.
    ASSERT_EQ(got.size(), 3U + 5U + 255U + 2U);
    // Index 7 is the length byte: 3 greeting bytes and 4 request bytes precede it. The name fills
    // 8 to 262, and port 80 follows at 263 and 264 as 0 and 80.
    EXPECT_EQ(got[7], 255);
    EXPECT_TRUE(std::all_of(got.begin() + 8, got.begin() + 8 + 255, [](uint8_t b) { return b == 'n'; }));
    EXPECT_EQ(got[263], 0);
    EXPECT_EQ(got[264], 80);
}

TEST(SocketSocks5Test, UnreachableProxyFails) {
    Socket socket;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(socket.ConnectSocks5("127.0.0.1", ClosedPort(), "peer.example", 9375));
    // The message names the proxy's address, since that is the connection that failed, and not the
    // target.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[socket] connect(127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(socket.IsValid());
}

TEST(SocketSocks5Test, SilentProxyDoesNotHoldTheCallerForever) {
    // Both replies are empty: the proxy takes the connection and the greeting, then says nothing.
    FakeProxy proxy({{}, {}, nullptr});
    Socket socket;
    const auto start = Clock::now();
    EXPECT_FALSE(socket.ConnectSocks5("127.0.0.1", proxy.port(), "peer.example", 9375));
    // The proxy's exchange has a limit of five seconds; the rest is the machine's time.
    EXPECT_LT(Clock::now() - start, milliseconds(5000) + Scaled(milliseconds(3000)));
    // The connection to the proxy stays open; its owner releases it.
    EXPECT_TRUE(socket.IsValid());
    // Ends the proxy thread's receive loop, so the proxy's destructor can join it without waiting
    // for the 10-second limit.
    socket.Close();
}

}  // namespace
}  // namespace brivane::net
