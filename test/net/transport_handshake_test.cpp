// Transport handshake: the transcript, both roles against real and scripted peers, and every
// refusal a peer or a man in the middle can provoke.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pq_sizes.h"
#include "crypto/sha3.h"
#include "net/message.h"
#include "net/transport.h"
#include "test_util/hex.h"
#include "transport_test_util.h"

namespace brivane::net {
namespace {

using test_support::FrameRelay;
using test_support::LoopbackPair;
using test_support::MakeContext;
using test_support::MakeLoopbackPair;
using test_support::ScriptedPeer;
using test_support::TestIdentity;

// Message carries its command as a raw number, so the tests convert the enum here both to build
// frames and to compare received ones.
constexpr uint16_t Wire(MessageType type) { return static_cast<uint16_t>(type); }

// True when nothing arrives on the connection within `ms` (the connection is left unusable).
bool NothingArrives(FramedConnection& connection, int ms) {
    // The timeout turns silence into a failed read, so the check ends after about `ms` instead of
    // blocking in ReceiveFrame.
    connection.GetSocket().SetTimeouts(ms);
    Message message;
    // Both halves are needed. A frame that arrives makes the first false, and a far end that has
    // closed reports "peer closed connection" instead, so the check passes only for an open but
    // silent link. Callers must therefore keep the other transport alive while they ask.
    return !connection.ReceiveFrame(&message) && connection.LastError() == "socket read failed";
}

// Builds the expected transcript input byte by byte, without the production serializer, so a
// change in field order, integer width, byte order or length prefixes shows up as a different
// hash.
TEST(HandshakeTranscriptTest, HashesTheDocumentedLayout) {
    // Each byte string gets its own fill value. The two identities have the same length, so with
    // equal fills a swap of initiator and responder would go unnoticed.
    const std::vector<uint8_t> init_id(crypto::kDilithiumPublicKeyBytes, 0x11);
    const std::vector<uint8_t> resp_id(crypto::kDilithiumPublicKeyBytes, 0x22);
    const std::vector<uint8_t> kem_pk(crypto::kKyberPublicKeyBytes, 0x33);
    const std::vector<uint8_t> kem_ct(crypto::kKyberCiphertextBytes, 0x44);

    // The label goes in as its bare 21 characters, with neither a length prefix nor a terminating
    // zero.
    std::vector<uint8_t> expected = brivane::test::Bytes("XIP-E3Z-WEKSCTLAWC-S0");
    const auto append = [&expected](const std::string& hex) {
        const auto bytes = brivane::test::Unhex(hex);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    };
    // Integers are little-endian at their full width: the 32-bit version 5 becomes 05 00 00 00.
    append("05000000");                          // protocol version
    // 0x8000000000000001 has its lowest and highest bits set, so the first byte is 01 and the last
    // is 80. A value cut to 32 bits or written in the other byte order would not match.
    append("0100000000000080");                  // initiator services
    append("0300000000000000");                  // responder services
    // One byte each: modes 0 and 1, then encrypt requests 1 and 0. Because the pairs are mirror
    // images, swapping the roles inside a pair, or swapping the two pairs, changes the bytes.
    append("00010100");                          // modes, then encrypt requests
    // Every key or ciphertext is preceded by its length as four little-endian bytes: a0 07 is
    // 0x07a0, which is 7 * 256 + 160 = 1952.
    append("a0070000");                          // 1952
    expected.insert(expected.end(), init_id.begin(), init_id.end());
    append("a0070000");
    expected.insert(expected.end(), resp_id.begin(), resp_id.end());
    append("a0040000");                          // 1184
    expected.insert(expected.end(), kem_pk.begin(), kem_pk.end());
    append("40040000");                          // 1088
    expected.insert(expected.end(), kem_ct.begin(), kem_ct.end());
    // Checks the hand-built layout before it is hashed: 21 label bytes, 24 of fixed fields, 4 * 4
    // of length prefixes, and 1952 + 1952 + 1184 + 1088 = 6176 of keys and ciphertext make 6237.
    ASSERT_EQ(expected.size(), 6237U);

    // The arguments follow the layout order: version, both service masks, both modes, both encrypt
    // requests, then the four byte strings.
    EXPECT_EQ(ComputeHandshakeTranscript(5, 0x8000000000000001ULL, 3, 0, 1, 1, 0, init_id, resp_id, kem_pk, kem_ct),
              crypto::Sha3_256(expected));
}

// Changes one context field at a time and expects a new hash each time. A field left out of the
// transcript could differ between the two sides without the signature check noticing.
TEST(HandshakeTranscriptTest, EveryContextFieldChangesTheHash) {
    // Eight bytes stand in for all four byte strings, since the transcript function hashes
    // whatever lengths it is given.
    const std::vector<uint8_t> key(8, 1);
    const TransportAuthContext base = MakeContext(nullptr, nullptr);
    const primitives::Hash256 reference = ComputeHandshakeTranscript(base, key, key, key, key);
    // The XOR entries flip a bit, so they differ from the base whatever value MakeContext chose.
    // The version is assigned outright and relies on the base not being 6 already. A new context
    // field that belongs in the transcript needs an entry here.
    const std::vector<std::pair<const char*, std::function<void(TransportAuthContext&)>>> changes = {
        {"protocol_version", [](auto& c) { c.protocol_version = 6; }},
        {"initiator_services", [](auto& c) { c.initiator_services ^= 4; }},
        {"responder_services", [](auto& c) { c.responder_services ^= 4; }},
        {"initiator_transport_mode", [](auto& c) { c.initiator_transport_mode ^= 1; }},
        {"responder_transport_mode", [](auto& c) { c.responder_transport_mode ^= 1; }},
        {"initiator_encrypt_request", [](auto& c) { c.initiator_encrypt_request ^= 1; }},
        {"responder_encrypt_request", [](auto& c) { c.responder_encrypt_request ^= 1; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Starting from a fresh copy keeps the changes from adding up, so a mismatch can be put
        // down to the named field alone.
        TransportAuthContext changed = base;
        change(changed);
        EXPECT_NE(ComputeHandshakeTranscript(changed, key, key, key, key), reference);
    }
    // The length prefixes keep the byte strings apart: moving a byte between them matters.
    const std::vector<uint8_t> longer(9, 1);
    // Together the two strings still hold 9 + 7 = 16 bytes of value 1, the same as 8 + 8 in the
    // reference. Without length prefixes both inputs would be identical and so would the hashes.
    const std::vector<uint8_t> shorter(7, 1);
    EXPECT_NE(ComputeHandshakeTranscript(base, longer, shorter, key, key), reference);
}

// Runs the production code on both ends. Each side must report the other's identity key, not its
// own, and both must end up encrypted.
TEST(TransportHandshakeTest, RealPeersAgreeInBothRoles) {
    LoopbackPair link = MakeLoopbackPair();
    Transport initiator(std::move(link.client));
    Transport responder(std::move(link.server));
    const auto result = test_support::RunHandshakePair(initiator, TestIdentity(0), responder, TestIdentity(1));
    ASSERT_TRUE(result.initiator.ok) << result.initiator.error;
    ASSERT_TRUE(result.responder.ok) << result.responder.error;
    EXPECT_EQ(result.initiator.error, "");
    EXPECT_EQ(result.initiator.peer_identity, TestIdentity(1).public_key);
    EXPECT_EQ(result.responder.peer_identity, TestIdentity(0).public_key);
    EXPECT_TRUE(initiator.IsEncrypted());
    EXPECT_TRUE(responder.IsEncrypted());
}

TEST(TransportHandshakeTest, PlaintextOutcomeSendsNothing) {
    LoopbackPair link = MakeLoopbackPair();
    Transport transport(std::move(link.client));
    // The second argument asks for encryption. With it false the handshake succeeds at once, and
    // the null context does no harm because no identity is needed.
    EXPECT_TRUE(transport.Handshake(true, false, nullptr));
    EXPECT_FALSE(transport.IsEncrypted());
    EXPECT_EQ(transport.LastError(), "");
    EXPECT_TRUE(NothingArrives(link.server, 200));
}

// Covers both roles, each with no context at all and with a context that holds no identity key.
// The four combinations must give the same error, and must give it before the first frame, so the
// peer never sees half a handshake.
TEST(TransportHandshakeTest, EncryptedWithoutIdentityFailsBeforeSendingAnything) {
    for (const bool initiator : {true, false}) {
        for (const bool with_context : {true, false}) {
            SCOPED_TRACE(std::to_string(initiator) + std::to_string(with_context));
            LoopbackPair link = MakeLoopbackPair();
            Transport transport(std::move(link.client));
            const TransportAuthContext context = MakeContext(nullptr, nullptr);
            EXPECT_FALSE(transport.Handshake(initiator, true, with_context ? &context : nullptr));
            EXPECT_EQ(transport.LastError(), "missing transport auth context");
            EXPECT_FALSE(transport.IsEncrypted());
            EXPECT_TRUE(NothingArrives(link.server, 200));
        }
    }
}

// A real responder handed raw frames by the test.
struct ResponderUnderTest {
    // Member order matters: `transport` is initialized by moving one end out of `link`, so `link`
    // has to be declared first. The client end stays behind for the test to use or to move into a
    // ScriptedPeer.
    LoopbackPair link = MakeLoopbackPair();
    Transport transport{std::move(link.server)};
    bool ok = true;
    std::string error;
    std::vector<uint8_t> peer_identity;
    std::thread thread;

    // The key is captured by reference and used on the handshake thread, so it must outlive the
    // call to Finish. The handshake needs its own thread because it blocks on frames that the test
    // sends afterwards.
    void Start(const crypto::BPqDilithiumKey& identity = TestIdentity(1)) {
        thread = std::thread([this, &identity] {
            const TransportAuthContext context = MakeContext(&identity, &peer_identity);
            ok = transport.Handshake(false, true, &context);
            error = transport.LastError();  // the text of this thread's own call
        });
    }
    // Call this once after Start, and before reading `ok`, `error` or `peer_identity`: the join is
    // what makes the thread's writes visible. Destroying a thread that was never joined would
    // terminate the process. The success marker lets one string comparison cover both outcomes.
    std::string Finish() {
        thread.join();
        return ok ? std::string("<succeeded>") : error;
    }
};

// A real initiator whose peer is played by the test.
struct InitiatorUnderTest {
    // The mirror image of ResponderUnderTest: the transport takes the client end and the server
    // end is left for the test. The same rules on member order and on calling Finish apply.
    LoopbackPair link = MakeLoopbackPair();
    Transport transport{std::move(link.client)};
    bool ok = true;
    std::string error;
    std::vector<uint8_t> peer_identity;
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            const TransportAuthContext context = MakeContext(&TestIdentity(0), &peer_identity);
            ok = transport.Handshake(true, true, &context);
            error = transport.LastError();
        });
    }
    std::string Finish() {
        thread.join();
        return ok ? std::string("<succeeded>") : error;
    }
};

// Each block stops the responder at a different point, and the exact error text shows which step
// refused: a short Init, a wrong command, a short Finalize after a good exchange, and a link
// closed before any frame.
TEST(TransportHandshakeTest, ResponderRefusesMalformedInitAndFinalize) {
    {
        ResponderUnderTest responder;
        responder.Start();
        // An Init payload is the ephemeral key followed by the identity key, 1184 + 1952 = 3136
        // bytes. One byte less must already be refused, and the error names both sizes.
        Message init{Wire(MessageType::HandshakeInit), std::vector<uint8_t>(3135, 1)};
        ASSERT_TRUE(responder.link.client.SendFrame(init));
        EXPECT_EQ(responder.Finish(), "handshake init decode failed (cmd=8, payload=3135, expected=3136)");
    }
    {
        ResponderUnderTest responder;
        responder.Start();
        ASSERT_TRUE(responder.link.client.SendFrame(Message{Wire(MessageType::Version), {1, 2, 3}}));
        EXPECT_EQ(responder.Finish(), "handshake init decode failed (cmd=1, payload=3, expected=3136)");
    }
    {
        ResponderUnderTest responder;
        responder.Start();
        ScriptedPeer peer(std::move(responder.link.client));
        HandshakeResponsePayload response;
        // A valid Init and its Response come first, because only then does the responder wait for
        // a Finalize. The malformed frame would otherwise be reported as a bad Init.
        ASSERT_TRUE(peer.SendInit(TestIdentity(0)));
        ASSERT_TRUE(peer.ReceiveResponse(&response));
        ASSERT_TRUE(peer.connection().SendFrame(
            Message{Wire(MessageType::HandshakeFinalize), std::vector<uint8_t>(crypto::kDilithiumSignatureBytes - 1)}));
        EXPECT_EQ(responder.Finish(), "handshake finalize decode failed (cmd=10, payload=3308, expected=3309)");
    }
    {
        ResponderUnderTest responder;
        responder.Start();
        responder.link.client.Close();
        EXPECT_EQ(responder.Finish(), "handshake init receive failed: peer closed connection");
    }
}

TEST(TransportHandshakeTest, InitiatorRefusesMalformedOrMissingResponse) {
    {
        InitiatorUnderTest initiator;
        initiator.Start();
        Message init;
        // The Init is read before anything is answered, which also checks the size the initiator
        // really sends.
        ASSERT_TRUE(initiator.link.server.ReceiveFrame(&init));
        EXPECT_EQ(init.type, Wire(MessageType::HandshakeInit));
        EXPECT_EQ(init.payload.size(), 3136U);
        ASSERT_TRUE(initiator.link.server.SendFrame(Message{Wire(MessageType::Version), std::vector<uint8_t>(40)}));
        // The expected size is ciphertext, identity key and signature: 1088 + 1952 + 3309 = 6349.
        EXPECT_EQ(initiator.Finish(), "handshake response decode failed (cmd=1, payload=40, expected=6349)");
        // A refused handshake must leave the caller's peer identity untouched, so that an unproven
        // key is not taken for the peer's.
        EXPECT_TRUE(initiator.peer_identity.empty());
    }
    {
        InitiatorUnderTest initiator;
        initiator.Start();
        Message init;
        // Taking the Init off the socket first makes the close an orderly one. Closing a TCP
        // socket with unread data can reset the connection, and the initiator could then report a
        // different error.
        ASSERT_TRUE(initiator.link.server.ReceiveFrame(&init));
        initiator.link.server.Close();
        EXPECT_EQ(initiator.Finish(), "handshake response receive failed: peer closed connection");
    }
}

// Plays each role once from the scripted side. Two real transports could share a mistake and still
// agree with each other, whereas the scripted peer exposes the frames, signature and digests for
// checking one by one.
TEST(TransportHandshakeTest, ScriptedPeersInteroperateInBothRoles) {
    // Real responder, scripted initiator.
    {
        ResponderUnderTest responder;
        responder.Start();
        ScriptedPeer peer(std::move(responder.link.client));
        ASSERT_TRUE(peer.RunInitiator(MakeContext(&TestIdentity(0), nullptr), TestIdentity(0)));
        EXPECT_EQ(responder.Finish(), "<succeeded>");
        EXPECT_EQ(responder.peer_identity, TestIdentity(0).public_key);
        // The responder's receive key is the scripted initiator's send key.
        ASSERT_TRUE(peer.SendSealed(Message{6, {9}}));
        Message in;
        ASSERT_TRUE(responder.transport.Receive(&in)) << responder.transport.LastError();
        EXPECT_EQ(in.payload, std::vector<uint8_t>{9});
    }
    // Real initiator, scripted responder.
    {
        InitiatorUnderTest initiator;
        initiator.Start();
        ScriptedPeer peer(std::move(initiator.link.server));
        const TransportAuthContext context = MakeContext(&TestIdentity(1), nullptr);
        HandshakeInitPayload init;
        ASSERT_TRUE(peer.ReceiveInit(&init));
        EXPECT_EQ(init.identity_public_key, TestIdentity(0).public_key);
        ASSERT_TRUE(peer.SendResponse(context, TestIdentity(1), TestIdentity(1).public_key));
        Message finalize;
        ASSERT_TRUE(peer.connection().ReceiveFrame(&finalize));
        std::vector<uint8_t> signature;
        ASSERT_TRUE(ParseHandshakeFinalizeMessage(finalize, &signature));
        // The initiator proves its identity by signing the transcript. The check uses the
        // transcript the scripted side computed itself, so it passes only if both sides hashed the
        // same values.
        EXPECT_TRUE(TestIdentity(0).Verify(peer.transcript().span(), signature));
        Message finished;
        // The initiator sends its sealed Finished straight after Finalize, without waiting for the
        // responder. The digest is bound to the role: 1 marks the initiator's and 2 the
        // responder's.
        ASSERT_TRUE(peer.ReceiveOpened(&finished));
        primitives::Hash256 digest;
        ASSERT_TRUE(ParseHandshakeFinishedMessage(finished, &digest));
        EXPECT_EQ(digest, ComputeFinishedDigest(peer.transcript(), 1));
        // This must be sent before Finish is called, because the initiator's thread is still
        // waiting for it and the join would wait along with it.
        ASSERT_TRUE(peer.SendSealed(MakeHandshakeFinishedMessage(ComputeFinishedDigest(peer.transcript(), 2))));
        EXPECT_EQ(initiator.Finish(), "<succeeded>");
        EXPECT_EQ(initiator.peer_identity, TestIdentity(1).public_key);
    }
}

// A peer that claims an identity whose secret key it does not hold is caught by the
// signature check, on either side.
TEST(TransportHandshakeTest, SwappedIdentityKeyFailsTheSignatureCheck) {
    {
        InitiatorUnderTest initiator;
        initiator.Start();
        ScriptedPeer peer(std::move(initiator.link.server));
        HandshakeInitPayload init;
        ASSERT_TRUE(peer.ReceiveInit(&init));
        // Claims identity 2, signs with identity 1.
        ASSERT_TRUE(peer.SendResponse(MakeContext(nullptr, nullptr), TestIdentity(1), TestIdentity(2).public_key));
        EXPECT_EQ(initiator.Finish(), "handshake response signature verify failed");
        EXPECT_FALSE(initiator.transport.IsEncrypted());
        // The claimed key did arrive in the Response, but it is handed to the caller only when the
        // signature holds.
        EXPECT_TRUE(initiator.peer_identity.empty());
        EXPECT_TRUE(NothingArrives(peer.connection(), 200));  // no Finalize went out
    }
    {
        ResponderUnderTest responder;
        responder.Start();
        ScriptedPeer peer(std::move(responder.link.client));
        HandshakeResponsePayload response;
        ASSERT_TRUE(peer.SendInit(TestIdentity(2)));  // claims identity 2 ...
        ASSERT_TRUE(peer.ReceiveResponse(&response));
        // The Init named identity 2, so the responder checks this signature against key 2 and
        // fails. Sending works normally, and the refusal shows only in the responder's result.
        ASSERT_TRUE(peer.FinishAsInitiator(MakeContext(nullptr, nullptr), TestIdentity(0), response));  // ... signs with 0
        EXPECT_EQ(responder.Finish(), "handshake finalize signature verify failed");
        EXPECT_FALSE(responder.transport.IsEncrypted());
        EXPECT_TRUE(responder.peer_identity.empty());
    }
}

TEST(TransportHandshakeTest, FinishedMessagesAreChecked) {
    // Initiator's Finished carries the responder's digest: the responder refuses and answers
    // nothing.
    {
        ResponderUnderTest responder;
        responder.Start();
        ScriptedPeer peer(std::move(responder.link.client));
        HandshakeResponsePayload response;
        const TransportAuthContext context = MakeContext(nullptr, nullptr);
        ASSERT_TRUE(peer.SendInit(TestIdentity(0)) && peer.ReceiveResponse(&response) &&
                    peer.FinishAsInitiator(context, TestIdentity(0), response));
        // The frame is sealed with the right session keys and opens correctly, so only the digest
        // is wrong. Accepting it would let a side's own Finished be reflected back to it as proof.
        ASSERT_TRUE(peer.SendSealed(MakeHandshakeFinishedMessage(ComputeFinishedDigest(peer.transcript(), 2))));
        EXPECT_EQ(responder.Finish(), "handshake finished verify mismatch");
        EXPECT_TRUE(NothingArrives(peer.connection(), 200));
    }
    // What the scripted responder sends in place of its Finished, and the initiator's verdict.
    struct Case {
        const char* name;
        std::function<bool(ScriptedPeer&)> send;
        const char* error;
    };
    // The cases fail at different depths: a frame that opens and parses but holds the wrong
    // digest, one that opens but is no Finished, one that is not sealed at all, and no frame.
    const std::vector<Case> cases = {
        {"wrong digest",
         [](ScriptedPeer& p) {
             return p.SendSealed(MakeHandshakeFinishedMessage(ComputeFinishedDigest(p.transcript(), 1)));
         },
         "handshake finished verify mismatch"},
        {"sealed ping", [](ScriptedPeer& p) { return p.SendSealed(Message{Wire(MessageType::Ping), {0}}); },
         "handshake finished decode failed"},
        {"plain Finished",
         [](ScriptedPeer& p) {
             return p.connection().SendFrame(
                 MakeHandshakeFinishedMessage(ComputeFinishedDigest(p.transcript(), 2)));
         },
         "handshake finished receive failed: unexpected command (expected encrypted frame)"},
        {"closed", [](ScriptedPeer& p) { p.connection().Close(); return true; },
         "handshake finished receive failed: peer closed connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitiatorUnderTest initiator;
        initiator.Start();
        ScriptedPeer peer(std::move(initiator.link.server));
        HandshakeInitPayload init;
        ASSERT_TRUE(peer.ReceiveInit(&init));
        ASSERT_TRUE(peer.SendResponse(MakeContext(nullptr, nullptr), TestIdentity(1), TestIdentity(1).public_key));
        Message finalize;
        Message finished;
        // Finalize and Finished are both drained before the case runs. The initiator is then
        // certain to be waiting for the responder's Finished, and the "closed" case leaves no
        // unread data behind.
        ASSERT_TRUE(peer.connection().ReceiveFrame(&finalize));
        ASSERT_TRUE(peer.ReceiveOpened(&finished));
        ASSERT_TRUE(c.send(peer));
        EXPECT_EQ(initiator.Finish(), c.error);
    }
}

// Two unmodified transports with a man in the middle who rewrites one handshake field.
TEST(TransportHandshakeTest, ManInTheMiddleRewritesAreCaught) {
    using Direction = FrameRelay::Direction;
    // A real key pair gives replacements of the correct length and form, so the refusal has to
    // come from the signature and not from a size check.
    const crypto::KyberKeyPair attacker_kem = crypto::KyberKeyPair::Generate();
    struct Case {
        const char* name;
        Direction direction;
        std::size_t offset;  // where the rewritten field starts in the payload
        std::vector<uint8_t> replacement;
        const char* initiator_error;
    };
    // All four fail at the same place. The responder signs the transcript as it saw it, the
    // initiator hashes what it sent and received, and one rewritten field makes the two differ.
    // The offsets follow the payload layouts: the identity starts at 1184 in the Init and at 1088
    // in the Response.
    const std::vector<Case> cases = {
        {"ephemeral key replaced", Direction::kToResponder, 0, attacker_kem.public_key,
         "handshake response signature verify failed"},
        {"ciphertext replaced", Direction::kToInitiator, 0,
         crypto::KyberEncapsulate(attacker_kem.public_key).ciphertext, "handshake response signature verify failed"},
        {"initiator identity replaced", Direction::kToResponder, crypto::kKyberPublicKeyBytes,
         TestIdentity(2).public_key, "handshake response signature verify failed"},
        {"responder identity replaced", Direction::kToInitiator, crypto::kKyberCiphertextBytes,
         TestIdentity(2).public_key, "handshake response signature verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = test_support::MakeRelayedLink([&c](Direction direction, std::size_t index, Message frame) {
            // Index 0 is the first frame in its direction, the Init or the Response. The bytes are
            // overwritten in place, so the payload keeps its length and still decodes.
            if (direction == c.direction && index == 0)
                std::copy(c.replacement.begin(), c.replacement.end(), frame.payload.begin() + static_cast<std::ptrdiff_t>(c.offset));
            // The relay passes on whatever frames are returned, here always exactly one for each
            // that came in.
            return std::vector<Message>{std::move(frame)};
        });
        Transport initiator(std::move(link.initiator));
        Transport responder(std::move(link.responder));
        std::string responder_error;
        std::thread thread([&] {
            const TransportAuthContext context = MakeContext(&TestIdentity(1), nullptr);
            if (!responder.Handshake(false, true, &context)) responder_error = responder.LastError();
        });
        const TransportAuthContext context = MakeContext(&TestIdentity(0), nullptr);
        EXPECT_FALSE(initiator.Handshake(true, true, &context));
        EXPECT_EQ(initiator.LastError(), c.initiator_error);
        // The session discards a failed transport; the responder then sees the link end.
        initiator.Close();
        // The join has to come before the read of `responder_error`, which the other thread
        // writes.
        thread.join();
        // The responder has no way to notice the rewrite itself: it accepted the Init, answered,
        // and was waiting for Finalize when the link ended.
        EXPECT_EQ(responder_error, "handshake finalize receive failed: peer closed connection");
    }
}

// The Init and Response payloads are filled by keys, ciphertext and signature, so the service
// masks never travel in them. A disagreement surfaces only through the transcript, and the
// initiator, who verifies first, is the one to find it.
TEST(TransportHandshakeTest, DifferingContextsFailTheFirstSignatureCheck) {
    LoopbackPair link = MakeLoopbackPair();
    Transport initiator(std::move(link.client));
    Transport responder(std::move(link.server));
    std::string responder_error;
    std::thread thread([&] {
        TransportAuthContext context = MakeContext(&TestIdentity(1), nullptr);
        context.responder_services = 7;  // the two sides disagree on one value
        if (!responder.Handshake(false, true, &context)) responder_error = responder.LastError();
    });
    const TransportAuthContext context = MakeContext(&TestIdentity(0), nullptr);
    EXPECT_FALSE(initiator.Handshake(true, true, &context));
    EXPECT_EQ(initiator.LastError(), "handshake response signature verify failed");
    // Closing must come before the join, since the responder is still waiting for a Finalize that
    // will not be sent.
    initiator.Close();
    thread.join();
    EXPECT_EQ(responder_error, "handshake finalize receive failed: peer closed connection");
}

}  // namespace
}  // namespace brivane::net
