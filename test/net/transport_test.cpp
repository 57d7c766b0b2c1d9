// Encrypted transport: key and digest derivation, sealed frames between real transports, and
// every refusal of a received frame, driven by a scripted peer that knows the session keys.
#include "net/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha3.h"
#include "net/frame.h"
#include "test_util/hex.h"
#include "transport_test_util.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using test_support::EncryptedPair;
using test_support::FrameRelay;
using test_support::InnerPlaintext;
using test_support::MakeContext;
using test_support::MakeEncryptedPair;
using test_support::MakeLoopbackPair;
using test_support::ScriptedPeer;
using test_support::SealedFrame;
using test_support::TestIdentity;

constexpr uint16_t kEncrypted = static_cast<uint16_t>(MessageType::Encrypted);
constexpr uint16_t kPing = static_cast<uint16_t>(MessageType::Ping);

// Values wrap at 256: StepPattern(3, 250) gives 250, 1, 8. Since 7 is odd, the bytes repeat only
// after 256 positions, so a shifted or truncated payload shows up in a comparison.
std::vector<uint8_t> StepPattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The expected values are rebuilt from plain SHA3-256 over the joined inputs, which pins both the
// order of the parts and the exact labels. Changing either would break agreement with a peer that
// still uses the old form.
TEST(TransportKeyTest, SessionKeysAndFinishedDigestsHashTheirInputs) {
    const std::vector<uint8_t> secret = StepPattern(32, 1);
    const std::vector<uint8_t> transcript = StepPattern(32, 101);
    const std::vector<uint8_t> send = DeriveTransportKey(secret, transcript, "brivo-send");
    const std::vector<uint8_t> recv = DeriveTransportKey(secret, transcript, "brivo-recv");
    ASSERT_EQ(send.size(), 32U);
    EXPECT_NE(send, recv);
    // The key is the hash of secret, transcript and label, in that order. Only the label differs
    // between the two directions, and that alone gives them separate keys.
    EXPECT_EQ(send, crypto::Sha3_256Bytes(Concat({secret, transcript, test::Bytes("brivo-send")})));
    EXPECT_EQ(recv, crypto::Sha3_256Bytes(Concat({secret, transcript, test::Bytes("brivo-recv")})));

    const auto hash = primitives::Hash256::FromSpan(std::span<const uint8_t, 32>(transcript.data(), 32));
    const primitives::Hash256 initiator = ComputeFinishedDigest(hash, kFinishedRoleInitiator);
    const primitives::Hash256 responder = ComputeFinishedDigest(hash, kFinishedRoleResponder);
    EXPECT_NE(initiator, responder);
    // The digest input is a 19-byte label, the 32-byte transcript hash and one role byte, 52 bytes
    // in all. The initiator's role byte is 1.
    std::vector<uint8_t> input = Concat({test::Bytes("ZNG-V3N-YWECUGNI-K3"), transcript});
    input.push_back(1);
    ASSERT_EQ(input.size(), 52U);
    EXPECT_EQ(initiator, crypto::Sha3_256(input));
}

// The detail is given as pointer and length, and the length decides. "peer closed connection" is
// 22 characters, so the trailing XYZ must not appear.
TEST(TransportKeyTest, ErrorTextTakesExactlyTheDetailLength) {
    const std::string detail = "peer closed connectionXYZ";
    EXPECT_EQ(FormatTransportError("handshake init send failed: ", detail.data(), 22),
              "handshake init send failed: peer closed connection");
    // A null detail adds nothing even though the length says 5, so the pointer has to be checked
    // before the length is used.
    EXPECT_EQ(FormatTransportError("text", nullptr, 5), "text");
    const char with_nul[] = {'a', '\0', 'b'};
    // The expected string is built with an explicit length of 5, because a plain literal would end
    // at the embedded zero byte.
    EXPECT_EQ(FormatTransportError("x:", with_nul, 3), std::string("x:a\0b", 5));
}

// Sends and receives concurrently (a large frame does not fit the socket buffers).
bool Exchange(Transport& from, Transport& to, const Message& message, Message* received) {
    bool sent = false;
    std::thread sender([&] { sent = from.Send(message); });
    const bool ok = to.Receive(received);
    // The join has to come before `sent` is read: it is a plain bool written by the other thread,
    // and the join is what makes that write visible here.
    sender.join();
    return sent && ok;
}

TEST(EncryptedTransportTest, BothRolesExchangeMessagesOfEverySize) {
    EncryptedPair pair = MakeEncryptedPair();
    ASSERT_TRUE(pair.initiator.IsEncrypted());
    ASSERT_TRUE(pair.responder.IsEncrypted());

    // 1,048,610 is the largest inner payload: the frame payload is then exactly the frame
    // layer's 1,048,640-byte limit.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65536},
                                   std::size_t{kMaxFramePayload - kEncryptedOverhead}}) {
        SCOPED_TRACE(size);
        const Message out{static_cast<uint16_t>(MessageType::Block), StepPattern(size, 3)};
        Message in;
        ASSERT_TRUE(Exchange(pair.initiator, pair.responder, out, &in)) << pair.responder.LastReceiveError();
        EXPECT_EQ(in.type, out.type);
        EXPECT_EQ(in.payload, out.payload);
        // The reply uses another type and another seed than the first message, so a responder that
        // merely echoed would fail.
        const Message back{static_cast<uint16_t>(MessageType::Inv), StepPattern(size, 9)};
        ASSERT_TRUE(Exchange(pair.responder, pair.initiator, back, &in)) << pair.initiator.LastReceiveError();
        EXPECT_EQ(in.type, back.type);
        EXPECT_EQ(in.payload, back.payload);
    }
    EXPECT_EQ(pair.initiator.LastError(), "");
}

// With 30 bytes of overhead, an inner payload of 1,048,611 bytes would need a frame payload of
// 1,048,641, one more than the limit. The sender has to refuse it itself and record the reason in
// both error accessors.
TEST(EncryptedTransportTest, OneByteOverTheLargestPayloadIsRefusedBySender) {
    EncryptedPair pair = MakeEncryptedPair();
    const Message too_big{static_cast<uint16_t>(MessageType::Block),
                          std::vector<uint8_t>(kMaxFramePayload - kEncryptedOverhead + 1, 0)};
    EXPECT_FALSE(pair.initiator.Send(too_big));
    EXPECT_EQ(pair.initiator.LastError(), "payload too large");
    EXPECT_EQ(pair.initiator.LastSendError(), "payload too large");
}

// The receiving end is a scripted peer, not a Transport, so the test sees the raw frames. It can
// check the nonce on the wire and decrypt each frame with the session key itself.
TEST(EncryptedTransportTest, SealedFramesCarryCountersFromOneAfterTheHandshake) {
    test_support::LoopbackPair link = MakeLoopbackPair();
    ScriptedPeer peer(std::move(link.client));
    Transport responder(std::move(link.server));
    std::vector<uint8_t> seen_identity;
    bool responder_ok = false;
    // Each side of the handshake waits for messages from the other, so the two have to run at the
    // same time. `responder_ok` and `seen_identity` are read only after the join.
    std::thread thread([&] {
        const TransportAuthContext context = MakeContext(&TestIdentity(1), &seen_identity);
        responder_ok = responder.Handshake(false, true, &context);
    });
    const TransportAuthContext context = MakeContext(&TestIdentity(0), nullptr);
    ASSERT_TRUE(peer.RunInitiator(context, TestIdentity(0)));
    thread.join();
    ASSERT_TRUE(responder_ok) << responder.LastError();
    EXPECT_EQ(seen_identity, TestIdentity(0).public_key);

    // The Finished messages used counter 0 in each direction.
    for (uint64_t counter = 1; counter <= 3; ++counter) {
        ASSERT_TRUE(responder.Send(Message{kPing, {}}));
        Message frame;
        ASSERT_TRUE(peer.connection().ReceiveFrame(&frame));
        EXPECT_EQ(frame.type, kEncrypted);
        ASSERT_EQ(frame.payload.size(), 30U);  // nonce 12, inner type 2, tag 16
        // The nonce travels in clear at the front of the payload and carries the frame counter.
        // The same bytes are then needed as the nonce for decryption, and subspan(12) skips them
        // to leave ciphertext and tag.
        EXPECT_EQ(std::vector<uint8_t>(frame.payload.begin(), frame.payload.begin() + 12),
                  ScriptedPeer::NonceBytes(counter));
        std::vector<uint8_t> inner;
        ASSERT_TRUE(crypto::ChaCha20Poly1305Decrypt(peer.receive_key(), ScriptedPeer::NonceBytes(counter), {},
                                                    std::span<const uint8_t>(frame.payload).subspan(12), &inner));
        EXPECT_EQ(inner, InnerPlaintext(kPing, {}));
    }
}

// A real responder after the handshake, fed hand-made frames by a scripted initiator.
class ReceiveRefusalTest : public ::testing::Test {
protected:
    // Runs a full handshake before every test, with the real responder on a second thread.
    // Afterwards both sides have used counter 0 for their Finished message, so the next frame in
    // either direction carries counter 1.
    void SetUp() override {
        test_support::LoopbackPair link = MakeLoopbackPair();
        peer_ = std::make_unique<ScriptedPeer>(std::move(link.client));
        responder_ = std::make_unique<Transport>(std::move(link.server));
        bool ok = false;
        std::thread thread([&] {
            const TransportAuthContext context = MakeContext(&TestIdentity(1), nullptr);
            ok = responder_->Handshake(false, true, &context);
        });
        const bool peer_ok = peer_->RunInitiator(MakeContext(&TestIdentity(0), nullptr), TestIdentity(0));
        thread.join();
        // Both results are checked after the join, because an assertion returns from SetUp at once
        // and destroying a thread that is still joinable ends the program.
        ASSERT_TRUE(peer_ok);
        ASSERT_TRUE(ok) << responder_->LastError();
    }

    // Sends one raw frame and returns the responder's refusal text ("" if it was accepted).
    std::string Deliver(const Message& frame) {
        // The frame goes straight to the connection and not through SendSealed, so the peer's send
        // counter does not move. That keeps the peer in step with a responder that refused the
        // frame.
        EXPECT_TRUE(peer_->connection().SendFrame(frame));
        Message out;
        if (responder_->Receive(&out)) return "";
        return responder_->LastError();
    }

    // The next frame the responder expects, carrying `payload`; accepted and delivered intact.
    void ExpectNextFrameAccepted(const std::vector<uint8_t>& payload) {
        ASSERT_TRUE(peer_->SendSealed(Message{kPing, payload}));
        Message out;
        ASSERT_TRUE(responder_->Receive(&out)) << responder_->LastError();
        EXPECT_EQ(out.type, kPing);
        EXPECT_EQ(out.payload, payload);
        // A successful Receive has to clear the refusal text that an earlier Deliver left behind.
        EXPECT_EQ(responder_->LastError(), "");
    }

    std::unique_ptr<ScriptedPeer> peer_;
    std::unique_ptr<Transport> responder_;
};

// Every bad frame is followed by a good one that carries the counter the bad one was built around.
// If a refusal advanced the counter, consumed too few bytes or closed the socket, that good frame
// would fail.
TEST_F(ReceiveRefusalTest, RefusedFramesLeaveCounterAndSocketAsTheyWere) {
    ScriptedPeer& peer = *peer_;
    const std::vector<uint8_t> ping = InnerPlaintext(kPing, StepPattern(40, 5));
    // Each case builds its frame from the counter the responder expects at that moment.
    struct Case {
        const char* name;
        // Called just before delivery with the peer's current send key and counter. `next` is at
        // least 1, because Finished used 0, so the replay case can take next - 1 without wrapping.
        std::function<Message(const std::vector<uint8_t>& key, uint64_t next)> frame;
        const char* error;
    };
    // A sealed frame needs at least 28 bytes, 12 for the nonce and 16 for the tag. Up to 12 bytes
    // count as truncated, while 13 and 27 get past that check and fail in decryption. The last
    // argument of SealedFrame fills nonce bytes 8 to 11. Those frames are sealed correctly under
    // the altered nonce, so only a comparison of all 12 bytes can refuse them.
    const std::vector<Case> cases = {
        {"plaintext frame", [](auto&, uint64_t) { return Message{kPing, StepPattern(8, 1)}; },
         "unexpected command (expected encrypted frame)"},
        {"empty payload", [](auto&, uint64_t) { return Message{kEncrypted, {}}; }, "encrypted frame truncated"},
        {"nonce only", [](auto&, uint64_t next) { return Message{kEncrypted, ScriptedPeer::NonceBytes(next)}; },
         "encrypted frame truncated"},
        {"13 bytes",
         [](auto&, uint64_t next) { return Message{kEncrypted, Concat({ScriptedPeer::NonceBytes(next), {0}})}; },
         "encrypted frame AEAD decrypt failed"},
        {"27 bytes",
         [](auto&, uint64_t next) {
             // 12 nonce bytes plus 15 more make 27, one byte short of an empty message with its
             // tag.
             return Message{kEncrypted, Concat({ScriptedPeer::NonceBytes(next), StepPattern(15, 2)})};
         },
         "encrypted frame AEAD decrypt failed"},
        {"flipped ciphertext bit",
         [&](auto& key, uint64_t next) {
             // The inner plaintext is 2 type bytes plus 40 payload bytes, so the ciphertext fills
             // offsets 12 to 53 and the tag 54 to 69. Offset 20 is therefore inside the
             // ciphertext.
             Message frame = SealedFrame(key, next, ping);
             frame.payload[20] ^= 0x01;
             return frame;
         },
         "encrypted frame AEAD decrypt failed"},
        {"flipped tag bit",
         [&](auto& key, uint64_t next) {
             Message frame = SealedFrame(key, next, ping);
             // The last byte of the frame belongs to the tag, so here the ciphertext is intact and
             // only its authentication fails.
             frame.payload.back() ^= 0x80;
             return frame;
         },
         "encrypted frame AEAD decrypt failed"},
        {"other direction's key", [&](auto&, uint64_t next) { return SealedFrame(peer.receive_key(), next, ping); },
         "encrypted frame AEAD decrypt failed"},
        {"replayed counter", [&](auto& key, uint64_t next) { return SealedFrame(key, next - 1, ping); },
         "encrypted frame nonce mismatch"},
        {"skipped counter", [&](auto& key, uint64_t next) { return SealedFrame(key, next + 1, ping); },
         "encrypted frame nonce mismatch"},
        {"nonce byte 8 set", [&](auto& key, uint64_t next) { return SealedFrame(key, next, ping, {1, 0, 0, 0}); },
         "encrypted frame nonce mismatch"},
        {"nonce byte 11 set",
         [&](auto& key, uint64_t next) { return SealedFrame(key, next, ping, {0, 0, 0, 0x80}); },
         "encrypted frame nonce mismatch"},
        {"empty inner plaintext (28 bytes)", [](auto& key, uint64_t next) { return SealedFrame(key, next, {}); },
         "encrypted frame inner payload truncated"},
        {"one inner byte (29 bytes)",
         [](auto& key, uint64_t next) { return SealedFrame(key, next, std::vector<uint8_t>{6}); },
         "encrypted frame inner payload truncated"},
        {"nested encrypted type",
         [](auto& key, uint64_t next) { return SealedFrame(key, next, InnerPlaintext(kEncrypted, StepPattern(4, 1))); },
         "nested encrypted frame not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first round the counter is 1: a bad frame is refused, then the good frame with
        // counter 1 is taken. The second round works with 2, and so on. The counter moves by one
        // per case, through the good frame alone.
        EXPECT_EQ(Deliver(c.frame(peer.send_key(), peer.send_counter())), c.error);
        // Nothing moved: the frame the responder expected before is still the one it takes.
        ExpectNextFrameAccepted(StepPattern(3, static_cast<uint8_t>(peer.send_counter())));
    }
}

// Both frames are sealed in advance with fixed counters and delivered as raw bytes, so the same
// frame can be sent repeatedly and in either order.
TEST_F(ReceiveRefusalTest, ReplayedAndReorderedDataFramesAreRefused) {
    ScriptedPeer& peer = *peer_;
    const uint64_t first = peer.send_counter();
    const Message a = SealedFrame(peer.send_key(), first, InnerPlaintext(kPing, test::Bytes("a")));
    const Message b = SealedFrame(peer.send_key(), first + 1, InnerPlaintext(kPing, test::Bytes("b")));

    EXPECT_EQ(Deliver(b), "encrypted frame nonce mismatch");  // b overtook a
    EXPECT_EQ(Deliver(a), "");
    EXPECT_EQ(Deliver(a), "encrypted frame nonce mismatch");  // a again
    // The very bytes refused two steps earlier are now accepted, because `a` has moved the
    // expected counter to first + 1. A refusal depends only on the counter at that moment and
    // leaves no mark against the frame.
    EXPECT_EQ(Deliver(b), "");
    EXPECT_EQ(Deliver(b), "encrypted frame nonce mismatch");
}

TEST(PlaintextTransportTest, NoHandshakeAndEveryFrameTypePasses) {
    test_support::LoopbackPair link = MakeLoopbackPair();
    Transport a(std::move(link.client));
    Transport b(std::move(link.server));
    // With the second argument false the handshake exchanges nothing and needs no context, which
    // is why both sides can run one after the other on a single thread.
    ASSERT_TRUE(a.Handshake(true, false, nullptr));
    ASSERT_TRUE(b.Handshake(false, false, nullptr));
    EXPECT_FALSE(a.IsEncrypted());
    EXPECT_EQ(a.LastError(), "");

    // Nothing was sent by either handshake: the first frame b sees is a's first message.
    for (const uint16_t type : {kPing, kEncrypted, uint16_t{999}}) {
        // The cast keeps only the low byte of the type, so type 999 uses seed 231. The type values
        // cover a known one, the one reserved for sealed frames and an unknown one; without
        // encryption none of them gets special treatment.
        const Message out{type, StepPattern(17, static_cast<uint8_t>(type))};
        ASSERT_TRUE(a.Send(out));
        Message in;
        ASSERT_TRUE(b.Receive(&in)) << b.LastError();
        EXPECT_EQ(in.type, type);
        EXPECT_EQ(in.payload, out.payload);
    }
    // Plaintext frames travel as they are: 10 header bytes plus the payload.
    ASSERT_TRUE(a.Send(Message{kPing, StepPattern(5, 0)}));
    // Reads 10 + 5 = 15 bytes from the connection, below the frame parser, and compares the last
    // five with what was sent.
    std::array<uint8_t, kFrameHeaderSize + 5> raw{};
    ASSERT_TRUE(b.GetConnection().ReadExact(raw.data(), raw.size()));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + kFrameHeaderSize, raw.end()), StepPattern(5, 0));
}

TEST(EncryptedTransportTest, CloseFromAnotherThreadWakesABlockedReceive) {
    EncryptedPair pair = MakeEncryptedPair();
    // Atomic because it is read while the reader thread may still be running. `received` can be a
    // plain bool, as it is read only after the join. It starts out true so that the later check
    // proves Receive wrote false.
    std::atomic<bool> returned{false};
    bool received = true;
    std::thread reader([&] {
        Message message;
        received = pair.responder.Receive(&message);
        returned = true;
    });
    // Gives the reader time to enter Receive. The check that follows shows that it is still
    // waiting, so the wake-up below can be credited to Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    const auto start = std::chrono::steady_clock::now();
    pair.responder.Close();
    reader.join();
    // The measured span covers Close and the join, which is the time the blocked Receive needed to
    // notice the close and return.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              brivane::test::ScaledBelow(std::chrono::seconds(2), std::chrono::seconds(4)));
    EXPECT_FALSE(received);
    EXPECT_FALSE(pair.responder.Send(Message{kPing, {}}));
    pair.responder.Close();  // a second close does nothing more
}

// Each transport is used by two threads at once, one sending and one receiving, and both sides do
// so together. A counter or buffer shared between the two directions would show up as a refused or
// mixed-up message.
TEST(EncryptedTransportTest, SendAndReceiveRunConcurrentlyOnOneTransport) {
    EncryptedPair pair = MakeEncryptedPair();
    constexpr int kMessages = 300;  // below the frame layer's 512 frames per second
    const auto run_side = [](Transport& transport, uint8_t tag, bool* ok) {
        std::thread sender([&transport, tag] {
            // The payload carries the sender's tag and the index as low and high byte, so message
            // 299 ends in 43, 1. The high byte is needed because 300 messages do not fit in one
            // byte.
            for (int i = 0; i < kMessages; ++i)
                if (!transport.Send(Message{kPing, {tag, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}}))
                    return;
        });
        bool all = true;
        // Stops at the first failure, since waiting for the remaining messages could block on a
        // stream that is already out of step.
        for (int i = 0; i < kMessages && all; ++i) {
            Message in;
            // Requires the exact index at each step, which rules out lost, repeated and reordered
            // messages. A tag different from the side's own shows that the message came from the
            // other end.
            all = transport.Receive(&in) && in.payload.size() == 3 && in.payload[1] == static_cast<uint8_t>(i) &&
                  in.payload[2] == static_cast<uint8_t>(i >> 8) && in.payload[0] != tag;
        }
        sender.join();
        *ok = all;
    };
    bool initiator_ok = false;
    bool responder_ok = false;
    std::thread other([&] { run_side(pair.responder, 2, &responder_ok); });
    run_side(pair.initiator, 1, &initiator_ok);
    other.join();
    EXPECT_TRUE(initiator_ok);
    EXPECT_TRUE(responder_ok);
}

// Both directions are tried after the move because each has its own key and counter. Finished
// already used counter 0, so a moved transport that restarted its counters would be refused by the
// peer.
TEST(EncryptedTransportTest, MovedTransportKeepsItsSession) {
    EncryptedPair pair = MakeEncryptedPair();
    Transport moved(std::move(pair.initiator));
    EXPECT_TRUE(moved.IsEncrypted());
    EXPECT_FALSE(pair.initiator.IsEncrypted());
    Message in;
    ASSERT_TRUE(Exchange(moved, pair.responder, Message{kPing, {1, 2, 3}}, &in));
    EXPECT_EQ(in.payload, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(Exchange(pair.responder, moved, Message{kPing, {4}}, &in));
    EXPECT_EQ(in.payload, (std::vector<uint8_t>{4}));
}

// Two unmodified transports with a man in the middle who tampers with, replays or reorders
// the sealed frames of the data phase.
struct RelayCase {
    const char* name;
    // Index of the first data frame towards the responder: Init, Finalize and Finished precede it.
    FrameRelay::Rule rule;
    std::vector<std::string> expected;  // outcome of each Receive on the responder
};

TEST(EncryptedTransportTest, TamperingReplayAndReorderingThroughAManInTheMiddle) {
    // Indices 0, 1 and 2 towards the responder are handshake frames, so the first data frame is 3.
    // A change in the number of handshake messages has to be followed here.
    constexpr std::size_t kFirstData = 3;
    using Direction = FrameRelay::Direction;
    // Wraps a case's action into a relay rule. Handshake frames and all traffic to the initiator
    // pass unchanged, and data frames are renumbered from 0. The returned vector is what the relay
    // forwards: an empty one drops the frame, two entries send two frames.
    const auto on_data = [](std::function<std::vector<Message>(std::size_t, Message)> act) -> FrameRelay::Rule {
        return [act](Direction direction, std::size_t index, Message frame) {
            if (direction != Direction::kToResponder || index < kFirstData)
                return std::vector<Message>{std::move(frame)};
            return act(index - kFirstData, std::move(frame));
        };
    };
    std::vector<RelayCase> cases;
    cases.push_back({"untouched", FrameRelay::PassThrough(), {"", "", ""}});
    cases.push_back({"bit flipped in the second frame", on_data([](std::size_t i, Message f) {
                         // Offset 14 lies after the 12 nonce bytes and the 2 encrypted type bytes,
                         // so it hits the message's single payload byte. The refused frame had
                         // counter 2 and the responder keeps waiting for 2, so the third frame,
                         // with counter 3, is refused as well.
                         if (i == 1) f.payload[14] ^= 0x04;
                         return std::vector<Message>{std::move(f)};
                     }),
                     {"", "encrypted frame AEAD decrypt failed", "encrypted frame nonce mismatch"}});
    cases.push_back({"first frame replayed", on_data([](std::size_t i, Message f) {
                         // The responder gets counters 1, 1, 2. The copy is refused without moving
                         // the expected counter, so the second message still arrives as the third
                         // Receive.
                         if (i == 0) return std::vector<Message>{f, f};
                         return std::vector<Message>{std::move(f)};
                     }),
                     {"", "encrypted frame nonce mismatch", ""}});
    // Shared ownership lets the lambda, and any copy std::function makes of it, use the same slot,
    // so the frame stored at index 0 is there when index 1 arrives.
    auto held = std::make_shared<Message>();
    cases.push_back({"first two frames swapped", on_data([held](std::size_t i, Message f) {
                         if (i == 0) {
                             *held = std::move(f);
                             return std::vector<Message>{};
                         }
                         // The responder now sees counters 2, 1, 3. It refuses 2, accepts 1 and
                         // then expects 2, so 3 is refused too.
                         if (i == 1) return std::vector<Message>{std::move(f), *held};
                         return std::vector<Message>{std::move(f)};
                     }),
                     {"encrypted frame nonce mismatch", "", "encrypted frame nonce mismatch"}});
    cases.push_back({"second frame dropped", on_data([](std::size_t i, Message f) {
                         // Counters 1 and 3 arrive. Just two outcomes are listed because a third
                         // Receive would find no frame to read.
                         if (i == 1) return std::vector<Message>{};
                         return std::vector<Message>{std::move(f)};
                     }),
                     {"", "encrypted frame nonce mismatch"}});

    for (RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the rule out of the case, which is why the loop variable is not const. Only the
        // name and the expected outcomes are used afterwards.
        test_support::RelayedLink link = test_support::MakeRelayedLink(std::move(c.rule));
        Transport initiator(std::move(link.initiator));
        Transport responder(std::move(link.responder));
        const auto result = test_support::RunHandshakePair(initiator, TestIdentity(0), responder, TestIdentity(1));
        ASSERT_TRUE(result.initiator.ok) << result.initiator.error;
        ASSERT_TRUE(result.responder.ok) << result.responder.error;
        // All three messages are sent before the first Receive. At 31 payload bytes each they fit
        // in the socket buffers, so no second thread is needed.
        for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(initiator.Send(Message{kPing, {i}}));
        for (const std::string& expected : c.expected) {
            Message in;
            const bool ok = responder.Receive(&in);
            // The text is compared after successes too, so an error left over from the previous
            // refusal would be caught. An empty expected text stands for an accepted frame.
            EXPECT_EQ(responder.LastError(), expected);
            EXPECT_EQ(ok, expected.empty());
        }
    }
}

}  // namespace
}  // namespace brivane::net
