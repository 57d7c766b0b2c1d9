// Frames laid out by the caller (SendFrameInPlace) and the sealed frames built on them: the
// same bytes and outcomes as the copying path, with one buffer reused across frame sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "config/current_network.h"
#include "net/frame.h"
#include "net/framed_connection.h"
#include "net/transport.h"
#include "transport_test_util.h"

namespace brivane::net {
namespace {

using test_support::MakeEncryptedPair;
using test_support::MakeLoopbackPair;

std::vector<uint8_t> SeededPattern(std::size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 167 + seed);
    return out;
}

void ExpectSameMessage(const Message& actual, const Message& expected) {
    EXPECT_EQ(actual.type, expected.type);
    EXPECT_EQ(actual.payload, expected.payload) << "size " << expected.payload.size();
}

// Header room, then the payload.
std::vector<uint8_t> LaidOut(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(kFrameHeaderSize + payload.size(), 0xee);
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize));
    return frame;
}

// Each frame goes out once by each path; the receiver must see the same frame twice, and the
// caller's header room must hold exactly the header the copying path writes.
TEST(FrameInPlace, SameFramesAsTheCopyingPath) {
    auto link = MakeLoopbackPair();
    const struct {
        uint16_t type;
        std::size_t size;
    } kCases[] = {{0, 0}, {7, 1}, {11, 30}, {0xffff, 16 * 1024 + 3}, {2, kMaxFramePayload}};
    for (const auto& c : kCases) {
        const Message message{c.type, SeededPattern(c.size, c.type)};
        std::vector<uint8_t> frame = LaidOut(message.payload);
        std::thread sender([&] {
            EXPECT_TRUE(link.client.SendFrame(message));
            EXPECT_TRUE(link.client.SendFrameInPlace(c.type, frame));
        });
        Message first;
        Message second;
        const bool received = link.server.ReceiveFrame(&first) && link.server.ReceiveFrame(&second);
        sender.join();
        ASSERT_TRUE(received) << link.server.LastReceiveError();
        ExpectSameMessage(first, message);
        ExpectSameMessage(second, message);
        const auto header = SerializeFrameHeader(
            {config::CurrentNetworkConfig().magic, c.type, static_cast<uint32_t>(c.size)});
        EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin())) << "size " << c.size;
    }
}

TEST(FrameInPlace, RefusalsMatchTheCopyingPath) {
    // Oversized: counted as a drop, reason text, socket closed, nothing written.
    {
        auto link = MakeLoopbackPair();
        const uint64_t drops = GetFramePayloadDrops();
        std::vector<uint8_t> frame = LaidOut(std::vector<uint8_t>(kMaxFramePayload + 1));
        EXPECT_FALSE(link.client.SendFrameInPlace(1, frame));
        EXPECT_EQ(link.client.LastSendError(), "payload too large");
        EXPECT_FALSE(link.client.IsOpen());
        EXPECT_EQ(GetFramePayloadDrops(), drops + 1);
        Message in;
        EXPECT_FALSE(link.server.ReceiveFrame(&in));
        EXPECT_EQ(link.server.LastReceiveError(), "peer closed connection");
    }
    // Closed before: false with no text. Too small to hold a header: false, nothing sent.
    {
        auto link = MakeLoopbackPair();
        std::vector<uint8_t> tiny(kFrameHeaderSize - 1);
        EXPECT_FALSE(link.client.SendFrameInPlace(1, tiny));
        EXPECT_TRUE(link.client.IsOpen());
        link.client.Close();
        std::vector<uint8_t> frame = LaidOut({1, 2, 3});
        EXPECT_FALSE(link.client.SendFrameInPlace(1, frame));
        EXPECT_EQ(link.client.LastSendError(), "");
    }
}

// The send buffer is reused, grown and given back between frames of very different sizes;
// every message must still arrive intact and in order, into one reused receive message.
TEST(FrameInPlace, SealedFramesOfChangingSizes) {
    auto pair = MakeEncryptedPair();
    const std::size_t kLargest = kMaxFramePayload - kEncryptedOverhead;
    const std::size_t kSizes[] = {0, 1, 300'000, 5, 16 * 1024 + 3, kLargest, 64, 0};
    std::vector<Message> messages;
    for (std::size_t i = 0; i < std::size(kSizes); ++i)
        messages.push_back({static_cast<uint16_t>(i + 1), SeededPattern(kSizes[i], static_cast<unsigned>(i))});

    std::thread sender([&] {
        for (const auto& message : messages) EXPECT_TRUE(pair.initiator.Send(message)) << pair.initiator.LastError();
    });
    Message in;
    for (const auto& expected : messages) {
        ASSERT_TRUE(pair.responder.Receive(&in)) << pair.responder.LastError();
        ExpectSameMessage(in, expected);
    }
    sender.join();

    // One byte over the largest sealed payload no longer fits a frame: the send fails with the
    // frame layer's text and the link ends.
    EXPECT_FALSE(pair.initiator.Send({1, std::vector<uint8_t>(kLargest + 1)}));
    EXPECT_EQ(pair.initiator.LastSendError(), "payload too large");
    EXPECT_FALSE(pair.responder.Receive(&in));
}

}  // namespace
}  // namespace brivane::net
