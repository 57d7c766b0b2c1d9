// Frame layer tests over real loopback connections. The far end is either another
// FramedConnection or a raw Socket that writes hand-made bytes.
#include "net/framed_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/current_network.h"
#include "net/frame.h"
#include "net/socket.h"
#include "test_util/hex.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using std::chrono::milliseconds;

// The low byte goes out first, so 0x52565242 travels as 42 52 56 52; the two test magics differ in
// the last of those bytes alone.
constexpr uint32_t kTestMagic = 0x52565242;   // "BRVR" on the wire
constexpr uint32_t kOtherMagic = 0x54565242;  // "BRVT" on the wire

// Builds a frame without the connection class, so a test can choose a foreign magic or cut the
// result short. The length field comes from the payload size and is not checked against the frame
// limit.
std::vector<uint8_t> RawFrame(uint32_t magic, uint16_t type, const std::vector<uint8_t>& payload) {
    const auto header = SerializeFrameHeader({magic, type, static_cast<uint32_t>(payload.size())});
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Send may take part of the data, so the loop continues from the first unsent byte until the
// vector is out. An empty vector returns true without a call, which the case of a peer that closes
// before sending relies on.
bool SendRaw(Socket& socket, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int64_t n = socket.Send(bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the raw socket receives until end of stream or a quiet period of `quiet_ms`.
std::vector<uint8_t> DrainRaw(Socket& socket, int quiet_ms = 300) {
    // The timeout is what ends the loop when the peer stays open: Recv then yields no bytes, just
    // as at end of stream, so the caller cannot tell the two endings apart. It stays set on the
    // socket afterwards.
    EXPECT_TRUE(socket.SetTimeouts(quiet_ms));
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        const int64_t n = socket.Recv(buffer.data(), buffer.size());
        if (n <= 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// A listening FramedConnection with the test magic on a kernel-chosen loopback port.
FramedConnection MakeListener(uint32_t magic = kTestMagic) {
    FramedConnection listener;
    listener.SetMagic(magic);
    EXPECT_TRUE(listener.Listen("127.0.0.1", 0, 16));
    return listener;
}

uint16_t PortOf(FramedConnection& listener) { return listener.GetSocket().GetLocalPort(); }

struct FramedPair {
    FramedConnection client;
    FramedConnection server;
};

// Connect and Accept run one after the other on the same thread, which works because the kernel
// completes a loopback connection into the listen queue before Accept is called. The listener goes
// away on return; the accepted connection lives on and already carries the listener's magic.
FramedPair MakeFramedPair() {
    FramedConnection listener = MakeListener();
    FramedPair pair;
    pair.client.SetMagic(kTestMagic);
    EXPECT_TRUE(pair.client.Connect("127.0.0.1", PortOf(listener)));
    pair.server = listener.Accept(2000);
    EXPECT_TRUE(pair.server.IsOpen());
    return pair;
}

// A raw client socket talking to an accepted FramedConnection.
struct RawPair {
    Socket raw;
    FramedConnection framed;
};

// The raw side has no magic, limits or checks of its own, so a test decides exactly which bytes
// arrive. The magic given here reaches the framed side through the listener.
RawPair MakeRawPair(uint32_t magic = kTestMagic) {
    FramedConnection listener = MakeListener(magic);
    RawPair pair;
    EXPECT_TRUE(pair.raw.Connect("127.0.0.1", PortOf(listener), false));
    pair.framed = listener.Accept(2000);
    EXPECT_TRUE(pair.framed.IsOpen());
    return pair;
}

// Call this after checking the failure reason, not before: a send or receive on a closed
// connection returns false and leaves LastError() empty, so the earlier text is gone.
void ExpectClosedQuietly(FramedConnection& connection) {
    EXPECT_FALSE(connection.IsOpen());
    Message message;
    EXPECT_FALSE(connection.SendFrame(Message{1, {1, 2}}));
    EXPECT_EQ(connection.LastError(), "");
    EXPECT_FALSE(connection.ReceiveFrame(&message));
    EXPECT_EQ(connection.LastError(), "");
}

TEST(FrameHeaderTest, LayoutIsLittleEndian) {
    // Distinct byte values expose a swapped or misplaced field: 0x04030201 must come out as 01 02
    // 03 04, then two bytes of type and four of length, 10 in all.
    const auto bytes = SerializeFrameHeader({0x04030201, 0x0605, 0x0A090807});
    EXPECT_EQ(brivane::test::Hex(bytes), "0102030405060708090a");
    const FrameHeader back = ParseFrameHeader(bytes);
    EXPECT_EQ(back.magic, 0x04030201U);
    EXPECT_EQ(back.type, 0x0605);
    EXPECT_EQ(back.length, 0x0A090807U);
}

TEST(FrameHeaderTest, DecodeChecksMagicBeforeWritingOutputs) {
    const FrameHeader header{kTestMagic, 13, 800};
    EXPECT_TRUE(DecodeFrameHeader(header, kTestMagic, nullptr, nullptr));

    // Sentinel values: if the outputs were written before the magic was compared, 77 and 88 would
    // be lost on the refused call.
    uint32_t type = 77;
    uint32_t length = 88;
    EXPECT_FALSE(DecodeFrameHeader(header, kOtherMagic, &type, &length));
    EXPECT_EQ(type, 77U);
    EXPECT_EQ(length, 88U);

    EXPECT_TRUE(DecodeFrameHeader(header, kTestMagic, &type, nullptr));
    EXPECT_EQ(type, 13U);
    EXPECT_TRUE(DecodeFrameHeader(header, kTestMagic, nullptr, &length));
    EXPECT_EQ(length, 800U);
}

TEST(FrameHeaderTest, PayloadSizeLimitCountsDrops) {
    // The drop counter is not tied to one connection, so tests compare it with an earlier reading
    // instead of a fixed number.
    const uint64_t before = GetFramePayloadDrops();
    EXPECT_TRUE(CheckFramePayloadSize(0));
    EXPECT_TRUE(CheckFramePayloadSize(kMaxFramePayload));
    EXPECT_EQ(GetFramePayloadDrops(), before);
    EXPECT_FALSE(CheckFramePayloadSize(kMaxFramePayload + 1));
    EXPECT_FALSE(CheckFramePayloadSize(0xFFFFFFFF));
    EXPECT_EQ(GetFramePayloadDrops(), before + 2);
}

TEST(FrameRateWindowTest, FixedOneSecondWindows) {
    uint64_t count = 0;
    int64_t start = 1'000;
    // 512 frames pass inside the window, the 513th does not.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(FramedConnection::CheckRateWindow(count, start, 2'000 + i));
    // 5,000 ns is far inside the window that began at 1,000, so the count alone refuses this
    // frame. The refused frame is counted as well, which takes the count from 512 to 513.
    EXPECT_FALSE(FramedConnection::CheckRateWindow(count, start, 5'000));
    EXPECT_EQ(count, 513U);
    // Exactly 999,999,999 ns after the start is still the same window.
    EXPECT_FALSE(FramedConnection::CheckRateWindow(count, start, 1'000 + 999'999'999));
    // A refusal leaves the window start alone; if it moved, a sender that keeps trying would push
    // the reopening ahead of itself.
    EXPECT_EQ(start, 1'000);
    // One nanosecond later a new window opens with this frame as its first.
    EXPECT_TRUE(FramedConnection::CheckRateWindow(count, start, 1'000 + 1'000'000'000));
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(start, 1'000 + 1'000'000'000);
}

// The wait a pacing sender is told is exactly what the window rule needs: a frame at the end of
// the wait passes, one a nanosecond earlier would not.
TEST(FrameRateWindowTest, RoomIsAnnouncedExactlyWhenTheRuleLetsAFramePass) {
    constexpr int64_t kStart = 1'000;
    const struct {
        uint64_t count;
        int64_t now;
        int64_t wait;
    } cases[] = {
        {0, kStart, 0},
        {511, kStart + 5'000, 0},                         // room for the 512th
        {512, kStart + 5'000, 1'000'000'000 - 5'000},     // full: until the window is over
        {512, kStart + 999'999'999, 1},                   // the last nanosecond of the window
        {512, kStart + 1'000'000'000, 0},                 // over
        {600, kStart + 2'000'000'000, 0},                 // long over
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " at +" << c.now - kStart);
        // For a count of 512 at +5,000 ns the wait is 999,995,000 ns, which ends exactly one
        // second after the start.
        EXPECT_EQ(FramedConnection::NanosUntilWindowRoom(c.count, kStart, c.now), c.wait);
        uint64_t count = c.count;
        int64_t start = kStart;
        // CheckRateWindow changes both arguments, so it works on copies; they are reset before the
        // second check one nanosecond earlier.
        EXPECT_TRUE(FramedConnection::CheckRateWindow(count, start, c.now + c.wait));
        if (c.wait > 0) {
            count = c.count;
            start = kStart;
            EXPECT_FALSE(FramedConnection::CheckRateWindow(count, start, c.now + c.wait - 1));
        }
    }
}

TEST(FramedConnectionTest, RoundTripsMessagesOfEverySize) {
    FramedPair pair = MakeFramedPair();
    std::vector<uint8_t> largest(kMaxFramePayload);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
    const std::vector<Message> messages = {
        {2, {}},
        {6, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xFFFF, {0xAA}},  // the frame layer passes any type
        {5, largest},
    };
    // Sending needs its own thread: a payload of kMaxFramePayload bytes may not fit in the socket
    // buffers, and the send would then block until someone reads.
    std::thread sender([&] {
        for (const Message& m : messages) EXPECT_TRUE(pair.client.SendFrame(m));
    });
    for (const Message& expected : messages) {
        // Starts with stale contents, so a receive that failed to replace them would show, above
        // all for the frame with an empty payload.
        Message got{99, {9, 9, 9}};
        ASSERT_TRUE(pair.server.ReceiveFrame(&got)) << pair.server.LastError();
        EXPECT_EQ(got.type, expected.type);
        EXPECT_EQ(got.payload, expected.payload);
        EXPECT_EQ(pair.server.LastError(), "");
    }
    sender.join();
}

TEST(FramedConnectionTest, EmptyPayloadTravelsAsExactlyTenBytes) {
    RawPair pair = MakeRawPair();
    ASSERT_TRUE(pair.framed.SendFrame(Message{2, {}}));
    // Closing ends the stream, so the drain stops at once instead of waiting for its quiet period.
    pair.framed.Close();
    EXPECT_EQ(brivane::test::Hex(DrainRaw(pair.raw)), "42525652" "0200" "00000000");
}

TEST(FramedConnectionTest, HeaderArrivingInPiecesIsAssembled) {
    RawPair pair = MakeRawPair();
    const std::vector<uint8_t> frame = RawFrame(kTestMagic, 7, {1, 2, 3, 4, 5, 6, 7, 8});
    std::thread writer([&] {
        // The cuts fall after byte 3, inside the magic, and after byte 10, between header and
        // payload. The pauses give the receiver time to run into a short read at each cut.
        ASSERT_TRUE(SendRaw(pair.raw, {frame.begin(), frame.begin() + 3}));
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(SendRaw(pair.raw, {frame.begin() + 3, frame.begin() + 10}));
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(SendRaw(pair.raw, {frame.begin() + 10, frame.end()}));
    });
    Message got;
    ASSERT_TRUE(pair.framed.ReceiveFrame(&got)) << pair.framed.LastError();
    writer.join();
    EXPECT_EQ(got.type, 7);
    EXPECT_EQ(got.payload, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Frames the peer wrote in one stream arrive one by one whatever their sizes, whichever receive
// call takes them, and bytes already read ahead stay with the connection when it moves. The
// sizes cross the read-ahead room, grow the buffer past what it keeps, and put frame headers
// at every offset of the buffer's edge; a bad frame behind good ones fails only when reached.
TEST(FramedConnectionTest, FramesWrittenTogetherArriveInOrderAcrossMoves) {
    RawPair pair = MakeRawPair();
    std::vector<std::vector<uint8_t>> payloads = {{5, 5, 5}, std::vector<uint8_t>(300'000), {}, {1}};
    // Payloads of 997 to 1009 bytes make frames of 1007 to 1019, so their headers drift across the
    // buffer instead of falling at a fixed spacing.
    for (std::size_t i = 0; i < 150; ++i) payloads.emplace_back(997 + i % 13);
    payloads.emplace_back(70'000);
    payloads.emplace_back(kMaxFramePayload);
    payloads.push_back({3, 2, 1});
    std::vector<uint8_t> stream;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Mixes the frame number with the byte position, so the same position holds different
        // bytes in neighbouring frames and a mix-up is noticed.
        for (std::size_t j = 0; j < payloads[i].size(); ++j) payloads[i][j] = static_cast<uint8_t>(i * 31 + j);
        const auto frame = RawFrame(kTestMagic, static_cast<uint16_t>(i), payloads[i]);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const auto bad = RawFrame(kOtherMagic, 1, {9});
    stream.insert(stream.end(), bad.begin(), bad.end());
    // The stream is over 1.5 million bytes, more than the socket buffers can be counted on to
    // hold, so it is written while the main thread reads.
    std::thread writer([&] { EXPECT_TRUE(SendRaw(pair.raw, stream)); });

    FramedConnection connection = std::move(pair.framed);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        // Receives take turns by remainder: an owned message, a view, then raw bytes. The
        // 300,000-byte frame is number 1 and arrives as a view; the kMaxFramePayload one is number
        // 155 and is read raw.
        if (i % 3 == 0) {
            Message got;
            ASSERT_TRUE(connection.ReceiveFrame(&got)) << connection.LastError();
            EXPECT_EQ(got.type, i);
            EXPECT_EQ(got.payload, payloads[i]);
        } else if (i % 3 == 1) {
            uint16_t type = 0;
            // The span does not own its bytes, so it is compared before the connection is used
            // again.
            std::span<const uint8_t> view;
            ASSERT_TRUE(connection.ReceiveFrameView(&type, &view)) << connection.LastError();
            EXPECT_EQ(type, i);
            EXPECT_TRUE(std::equal(view.begin(), view.end(), payloads[i].begin(), payloads[i].end()));
        } else {
            // Raw reads take the bytes read ahead first.
            std::vector<uint8_t> raw(kFrameHeaderSize + payloads[i].size());
            ASSERT_TRUE(connection.ReadExact(raw.data(), raw.size()));
            EXPECT_EQ(raw, RawFrame(kTestMagic, static_cast<uint16_t>(i), payloads[i]));
        }
        // Moves follow frames 0, 7, 14 and so on. As 3 and 7 share no factor, they come after each
        // of the three ways to receive: 0 leaves remainder 0, 7 leaves 1 and 14 leaves 2.
        if (i % 7 == 0) {
            FramedConnection moved(std::move(connection));
            connection = std::move(moved);
        }
    }
    writer.join();
    Message got;
    EXPECT_FALSE(connection.ReceiveFrame(&got));
    EXPECT_EQ(connection.LastError(), "invalid frame header (bad magic)");
}

TEST(FramedConnectionTest, ReceiveFailuresCloseWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // what the raw peer sends before closing
        bool keep_open;              // peer stays connected (the failure must come from the bytes)
        const char* reason;
    };
    std::vector<uint8_t> half_payload = RawFrame(kTestMagic, 5, std::vector<uint8_t>(100, 1));
    // The header still announces 100 bytes, but 50 follow it, so the stream ends halfway through
    // the payload.
    half_payload.resize(10 + 50);
    std::vector<uint8_t> half_header = RawFrame(kTestMagic, 5, {});
    half_header.resize(6);
    const std::vector<Case> cases = {
        {"other network's magic", RawFrame(kOtherMagic, 2, {}), true, "invalid frame header (bad magic)"},
        {"peer closes mid-payload", half_payload, false, "peer closed connection"},
        {"peer closes mid-header", half_header, false, "peer closed connection"},
        {"peer closes before anything", {}, false, "peer closed connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPair pair = MakeRawPair();
        ASSERT_TRUE(SendRaw(pair.raw, c.bytes));
        // Bytes already sent are still delivered ahead of the end of stream, so the receiver gets
        // through the partial frame before it sees the close.
        if (!c.keep_open) pair.raw.Close();
        Message got;
        EXPECT_FALSE(pair.framed.ReceiveFrame(&got));
        EXPECT_EQ(pair.framed.LastError(), c.reason);
        EXPECT_EQ(pair.framed.LastReceiveError(), c.reason);
        ExpectClosedQuietly(pair.framed);
    }
}

TEST(FramedConnectionTest, ExpiredReceiveTimeoutIsAReadFailure) {
    RawPair pair = MakeRawPair();
    // Nothing is sent and the peer stays connected, so the 100 ms timeout is what ends the read.
    // It is reported as a read failure, distinct from a peer that closed.
    ASSERT_TRUE(pair.framed.GetSocket().SetTimeouts(100));
    Message got;
    EXPECT_FALSE(pair.framed.ReceiveFrame(&got));
    EXPECT_EQ(pair.framed.LastError(), "socket read failed");
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, LargestPayloadPassesAndOneMoreIsRefusedBeforeReading) {
    RawPair pair = MakeRawPair();
    ASSERT_TRUE(SendRaw(pair.raw, RawFrame(kTestMagic, 5, std::vector<uint8_t>(kMaxFramePayload, 3))));
    Message got;
    ASSERT_TRUE(pair.framed.ReceiveFrame(&got)) << pair.framed.LastError();
    EXPECT_EQ(got.payload.size(), kMaxFramePayload);

    const uint64_t drops = GetFramePayloadDrops();
    // Only the header announcing 1,048,641 bytes is sent: the refusal must not wait for payload.
    const auto header = SerializeFrameHeader({kTestMagic, 5, kMaxFramePayload + 1});
    // The peer stays open after these 10 bytes, so a receive that went on to wait for the payload
    // would hang here.
    ASSERT_TRUE(SendRaw(pair.raw, {header.begin(), header.end()}));
    EXPECT_FALSE(pair.framed.ReceiveFrame(&got));
    EXPECT_EQ(pair.framed.LastError(), "payload too large");
    EXPECT_EQ(GetFramePayloadDrops(), drops + 1);
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, OversizedSendWritesNothing) {
    RawPair pair = MakeRawPair();
    const uint64_t drops = GetFramePayloadDrops();
    EXPECT_FALSE(pair.framed.SendFrame(Message{5, std::vector<uint8_t>(kMaxFramePayload + 1)}));
    EXPECT_EQ(pair.framed.LastError(), "payload too large");
    EXPECT_EQ(pair.framed.LastSendError(), "payload too large");
    EXPECT_EQ(GetFramePayloadDrops(), drops + 1);
    // The raw side gets no header either: the size is checked before the first byte goes out.
    EXPECT_TRUE(DrainRaw(pair.raw).empty());
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, ReceiveRateLimit) {
    RawPair pair = MakeRawPair();
    std::vector<uint8_t> burst;
    for (int i = 0; i < 513; ++i) {
        const auto frame = RawFrame(kTestMagic, 6, {static_cast<uint8_t>(i)});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(SendRaw(pair.raw, burst));
    Message got;
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(pair.framed.ReceiveFrame(&got)) << i << ": " << pair.framed.LastError();
        ASSERT_EQ(got.payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    // The 513th frame is read completely and then refused.
    EXPECT_FALSE(pair.framed.ReceiveFrame(&got));
    EXPECT_EQ(pair.framed.LastError(), "receive rate limit exceeded");
    // The payload byte wraps at 256: frame 511 carries 255 and frame 512 carries 0. Finding 0 here
    // proves that the refused frame had already replaced the previous payload.
    EXPECT_EQ(got.payload, std::vector<uint8_t>{static_cast<uint8_t>(513 - 1)});
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, ReceiveWindowReopensAfterOneSecond) {
    RawPair pair = MakeRawPair();
    std::vector<uint8_t> burst;
    for (int i = 0; i < 512; ++i) {
        const auto frame = RawFrame(kTestMagic, 6, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(SendRaw(pair.raw, burst));
    Message got;
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(pair.framed.ReceiveFrame(&got));
    // 100 ms more than the window, so the next frame starts a new count; without the pause it
    // would be the 513th and be refused.
    std::this_thread::sleep_for(milliseconds(1100));
    // A new window: another full burst passes.
    ASSERT_TRUE(SendRaw(pair.raw, burst));
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(pair.framed.ReceiveFrame(&got)) << i;
}

TEST(FramedConnectionTest, SendRoomTellsAPacingSenderToWaitWhileTheRuleStaysForOneThatDoesNot) {
    RawPair pair = MakeRawPair();
    EXPECT_EQ(pair.framed.NanosUntilSendRoom(), 0);
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(pair.framed.SendFrame(Message{6, {}})) << i;
    const int64_t wait = pair.framed.NanosUntilSendRoom();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 1'000'000'000);
    // Told, not enforced: a sender that goes on regardless still breaks the connection.
    EXPECT_FALSE(pair.framed.SendFrame(Message{6, {}}));
    EXPECT_EQ(pair.framed.LastError(), "send rate limit exceeded");
}

TEST(FramedConnectionTest, SendRateLimitRefusesBeforeWriting) {
    RawPair pair = MakeRawPair();
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(pair.framed.SendFrame(Message{6, {}})) << i;
    EXPECT_FALSE(pair.framed.SendFrame(Message{6, {}}));
    EXPECT_EQ(pair.framed.LastError(), "send rate limit exceeded");
    EXPECT_EQ(DrainRaw(pair.raw).size(), 512U * kFrameHeaderSize);
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, WriteToClosedPeerFails) {
    RawPair pair = MakeRawPair();
    pair.raw.Close();
    const Message big{5, std::vector<uint8_t>(256 * 1024, 1)};
    bool sent = true;
    // A write can succeed after the peer has closed, because the kernel accepts the bytes before
    // the reset comes back. The loop retries with a short pause; at most 100 sends keeps it below
    // the 512-frame limit, so the failure cannot be the rate limit.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = pair.framed.SendFrame(big);
        if (sent) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(pair.framed.LastError(), "socket write failed");
    ExpectClosedQuietly(pair.framed);
}

TEST(FramedConnectionTest, AcceptedConnectionCarriesListenerMagic) {
    // The listener's magic differs from the process-wide one; accepted connections take it.
    const uint32_t process_magic = config::CurrentNetworkConfig().magic;
    // Flipping one bit in each byte guarantees a value different from the process-wide magic,
    // whatever network that is.
    const uint32_t listener_magic = process_magic ^ 0x01010101;
    FramedConnection listener = MakeListener(listener_magic);
    for (const auto& [magic, accepted_ok] : {std::pair{listener_magic, true}, std::pair{process_magic, false}}) {
        Socket raw;
        ASSERT_TRUE(raw.Connect("127.0.0.1", PortOf(listener), false));
        FramedConnection framed = listener.Accept(2000);
        ASSERT_TRUE(framed.IsOpen());
        ASSERT_TRUE(SendRaw(raw, RawFrame(magic, 1, {4, 2})));
        Message got;
        EXPECT_EQ(framed.ReceiveFrame(&got), accepted_ok) << framed.LastError();
    }
}

TEST(FramedConnectionTest, DefaultMagicIsTheProcessNetworks) {
    Socket listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 4));
    // The far end is a plain Socket and SetMagic is not called, so the header bytes show the
    // default the connection picked up itself.
    FramedConnection client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort()));
    Socket raw = listener.Accept(2000);
    ASSERT_TRUE(raw.IsValid());
    ASSERT_TRUE(client.SendFrame(Message{2, {}}));
    client.Close();
    const auto header = SerializeFrameHeader({config::CurrentNetworkConfig().magic, 2, 0});
    EXPECT_EQ(DrainRaw(raw), std::vector<uint8_t>(header.begin(), header.end()));
}

TEST(FramedConnectionTest, AcceptTimesOutWithClosedConnection) {
    FramedConnection listener = MakeListener();
    EXPECT_FALSE(listener.Accept(0).IsOpen());
    EXPECT_FALSE(listener.Accept(50).IsOpen());
    FramedConnection none;
    EXPECT_FALSE(none.Accept(0).IsOpen());
    // Without a listening socket even the blocking form returns instead of waiting.
    EXPECT_FALSE(none.AcceptBlocking().IsOpen());
}

TEST(FramedConnectionTest, MovesCarryTheConnection) {
    FramedPair pair = MakeFramedPair();
    // Leave a failure text on a third connection, then move it: the source is emptied.
    RawPair failed = MakeRawPair();
    failed.raw.Close();
    Message got;
    ASSERT_FALSE(failed.framed.ReceiveFrame(&got));
    FramedConnection moved_failure(std::move(failed.framed));
    EXPECT_EQ(moved_failure.LastError(), "peer closed connection");
    EXPECT_EQ(failed.framed.LastError(), "");  // NOLINT(bugprone-use-after-move)

    FramedConnection moved(std::move(pair.client));
    EXPECT_FALSE(pair.client.IsOpen());  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(moved.SendFrame(Message{6, {1}}));
    ASSERT_TRUE(pair.server.ReceiveFrame(&got));
    EXPECT_EQ(got.payload, std::vector<uint8_t>{1});

    // Move assignment closes the target's own socket first and keeps the source's magic.
    FramedPair other = MakeFramedPair();
    // Two links meet here: other.client drops its own peer, so other.server sees the end of
    // stream, and takes over the link to pair.server, which receives type 7 below.
    other.client = std::move(moved);
    ASSERT_FALSE(other.server.ReceiveFrame(&got));
    EXPECT_EQ(other.server.LastError(), "peer closed connection");
    ASSERT_TRUE(other.client.SendFrame(Message{7, {2}}));
    ASSERT_TRUE(pair.server.ReceiveFrame(&got));
    EXPECT_EQ(got.type, 7);

    FramedConnection& alias = other.client;
    // Self-assignment must leave the connection open: closing the target first, as for another
    // object, would close the very socket being moved.
    other.client = std::move(alias);
    EXPECT_TRUE(other.client.IsOpen());
}

TEST(FramedConnectionTest, FailedSendWakesBlockedReceiverAndEachSideKeepsItsReason) {
    FramedPair pair = MakeFramedPair();
    std::string receive_reason;
    bool received = true;
    std::atomic<bool> receiving{false};
    std::thread receiver([&] {
        Message got;
        receiving = true;
        received = pair.client.ReceiveFrame(&got);
        // Read here on the receiving thread, straight after the receive; the same call on the
        // sending thread below gives "payload too large" for the same object.
        receive_reason = pair.client.LastError();
    });
    // The receiver must be blocked in its read when the send fails: a receive that starts after
    // the failed send closed the connection finds no socket, and that is not what is tested here.
    while (!receiving) std::this_thread::yield();
    std::this_thread::sleep_for(brivane::test::Scaled(milliseconds(100)));
    EXPECT_FALSE(pair.client.SendFrame(Message{5, std::vector<uint8_t>(kMaxFramePayload + 1)}));
    receiver.join();
    EXPECT_EQ(pair.client.LastError(), "payload too large");
    EXPECT_FALSE(received);
    // Which text appears depends on whether the woken read sees an end of stream or an error; both
    // are accepted.
    EXPECT_TRUE(receive_reason == "peer closed connection" || receive_reason == "socket read failed")
        << receive_reason;
}

TEST(FramedConnectionTest, ConcurrentSendAndReceiveOnOneConnection) {
    // One receiving thread and one sending thread on each end; under ThreadSanitizer this
    // checks that the two directions share no unprotected state.
    FramedPair pair = MakeFramedPair();
    // Stays below 512, so the rate limit cannot stop either direction even if the frames pass
    // within a second.
    constexpr int kFrames = 300;
    auto run_side = [](FramedConnection& connection, uint16_t type) {
        std::thread sender([&connection, type] {
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_TRUE(connection.SendFrame(Message{type, {static_cast<uint8_t>(i)}}));
            }
            EXPECT_EQ(connection.LastError(), "");
        });
        for (int i = 0; i < kFrames; ++i) {
            Message got;
            ASSERT_TRUE(connection.ReceiveFrame(&got)) << connection.LastError();
            ASSERT_EQ(got.payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
        }
        sender.join();
    };
    std::thread a([&] { run_side(pair.client, 6); });
    std::thread b([&] { run_side(pair.server, 7); });
    a.join();
    b.join();
}

TEST(FramedConnectionTest, CloseFromAnotherThreadWakesReceiver) {
    FramedPair pair = MakeFramedPair();
    std::atomic<bool> returned{false};
    std::thread receiver([&] {
        Message got;
        EXPECT_FALSE(pair.server.ReceiveFrame(&got));
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(returned.load());
    // Shutdown wakes the blocked read while the socket object stays in place; Close() waits until
    // after join(), when the receiver has left ReceiveFrame().
    pair.server.GetSocket().Shutdown();
    receiver.join();
    pair.server.Close();
    EXPECT_FALSE(pair.server.IsOpen());
}

}  // namespace
}  // namespace brivane::net
