#ifndef BRIVANE_TEST_NET_TRANSPORT_TEST_UTIL_H
#define BRIVANE_TEST_NET_TRANSPORT_TEST_UTIL_H

// Fixtures for the transport tests: loopback connections, identity keys, a runner that
// handshakes two real transports, and a scripted peer that speaks the handshake and the sealed
// frame format by hand (from the published building blocks), so that it knows its session keys
// and can send frames a real transport never would.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "crypto/dilithium_key.h"
#include "crypto/kyber.h"
#include "crypto/signature_algorithm.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/transport.h"

namespace brivane::net::test_support {

// Bounds every blocking call, so a broken test fails instead of hanging.
inline constexpr int kIoTimeoutMs = 10000;

struct LoopbackPair {
    FramedConnection client;
    FramedConnection server;
};

inline LoopbackPair MakeLoopbackPair() {
    FramedConnection listener;
    EXPECT_TRUE(listener.Listen("127.0.0.1", 0, 8));
    LoopbackPair pair;
    EXPECT_TRUE(pair.client.Connect("127.0.0.1", listener.GetSocket().GetLocalPort()));
    pair.server = listener.Accept(5000);
    EXPECT_TRUE(pair.server.IsOpen());
    pair.client.GetSocket().SetTimeouts(kIoTimeoutMs);
    pair.server.GetSocket().SetTimeouts(kIoTimeoutMs);
    return pair;
}

// Three distinct identity key pairs, generated once per process.
inline const crypto::BPqDilithiumKey& TestIdentity(std::size_t which) {
    static const std::array<crypto::BPqDilithiumKey, 3> keys = [] {
        return std::array<crypto::BPqDilithiumKey, 3>{crypto::BPqDilithiumKey::Generate(),
                                                      crypto::BPqDilithiumKey::Generate(),
                                                      crypto::BPqDilithiumKey::Generate()};
    }();
    return keys.at(which);
}

// A context as both sides of one link would fill it (the values are arbitrary but distinct).
inline TransportAuthContext MakeContext(const crypto::BPqDilithiumKey* identity, std::vector<uint8_t>* peer_out) {
    TransportAuthContext context;
    context.protocol_version = 5;
    context.initiator_services = 1;
    context.responder_services = 3;
    context.initiator_transport_mode = 0;
    context.responder_transport_mode = 1;
    context.initiator_encrypt_request = 1;
    context.responder_encrypt_request = 0;
    context.identity_key = identity;
    context.peer_identity_out = peer_out;
    return context;
}

struct HandshakeResult {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> peer_identity;
};

struct HandshakePairResult {
    HandshakeResult initiator;
    HandshakeResult responder;
};

// Handshakes two real transports: the responder on a helper thread, the initiator here.
inline HandshakePairResult RunHandshakePair(Transport& initiator, const crypto::BPqDilithiumKey& initiator_key,
                                            Transport& responder, const crypto::BPqDilithiumKey& responder_key) {
    HandshakePairResult result;
    std::thread responder_thread([&] {
        const TransportAuthContext context = MakeContext(&responder_key, &result.responder.peer_identity);
        result.responder.ok = responder.Handshake(false, true, &context);
        result.responder.error = responder.LastError();
    });
    const TransportAuthContext context = MakeContext(&initiator_key, &result.initiator.peer_identity);
    result.initiator.ok = initiator.Handshake(true, true, &context);
    result.initiator.error = initiator.LastError();
    responder_thread.join();
    return result;
}

// Two transports over loopback with a completed encrypted handshake (initiator = client side).
struct EncryptedPair {
    Transport initiator;
    Transport responder;
};

inline EncryptedPair MakeEncryptedPair() {
    LoopbackPair link = MakeLoopbackPair();
    EncryptedPair pair{Transport(std::move(link.client)), Transport(std::move(link.server))};
    const HandshakePairResult result =
        RunHandshakePair(pair.initiator, TestIdentity(0), pair.responder, TestIdentity(1));
    EXPECT_TRUE(result.initiator.ok) << result.initiator.error;
    EXPECT_TRUE(result.responder.ok) << result.responder.error;
    return pair;
}

inline Message SealedFrame(std::span<const uint8_t> key, uint64_t counter, std::span<const uint8_t> inner_plaintext,
                           std::array<uint8_t, 4> nonce_tail = {}) {
    std::array<uint8_t, 12> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    std::copy(nonce_tail.begin(), nonce_tail.end(), nonce.begin() + 8);
    const std::vector<uint8_t> sealed = crypto::ChaCha20Poly1305Encrypt(key, nonce, {}, inner_plaintext);
    Message frame{static_cast<uint16_t>(MessageType::Encrypted), {nonce.begin(), nonce.end()}};
    frame.payload.insert(frame.payload.end(), sealed.begin(), sealed.end());
    return frame;
}

inline std::vector<uint8_t> InnerPlaintext(uint16_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> inner{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
    inner.insert(inner.end(), payload.begin(), payload.end());
    return inner;
}

// One end of a link driven step by step by the test. Its keys are visible, so it can seal any
// frame under any counter; its steps are written from the message layouts and the published
// transcript, key and digest functions, independently of the Transport class.
class ScriptedPeer {
public:
    explicit ScriptedPeer(FramedConnection connection) : connection_(std::move(connection)) {}

    FramedConnection& connection() { return connection_; }

    // ---- initiator steps ----
    bool SendInit(const crypto::BPqDilithiumKey& identity) {
        ephemeral_ = crypto::KyberKeyPair::Generate();
        initiator_identity_ = identity.public_key;
        return connection_.SendFrame(MakeHandshakeInitMessage({ephemeral_.public_key, identity.public_key}));
    }
    bool ReceiveResponse(HandshakeResponsePayload* response) {
        Message frame;
        if (!connection_.ReceiveFrame(&frame)) return false;
        if (!ParseHandshakeResponseMessage(frame, response)) return false;
        responder_identity_ = response->identity_public_key;
        ciphertext_ = response->kem_ciphertext;
        kem_public_key_ = ephemeral_.public_key;
        return true;
    }
    // Transcript, the response's signature check, the finalize signature and the keys.
    bool FinishAsInitiator(const TransportAuthContext& context, const crypto::BPqDilithiumKey& identity,
                           const HandshakeResponsePayload& response, bool send_finalize = true) {
        transcript_ = ComputeHandshakeTranscript(context, initiator_identity_, responder_identity_, kem_public_key_,
                                                 ciphertext_);
        if (!crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, transcript_.span(), response.signature,
                                     response.identity_public_key))
            return false;
        if (send_finalize && !connection_.SendFrame(MakeHandshakeFinalizeMessage(identity.Sign(transcript_.span()))))
            return false;
        const std::vector<uint8_t> secret = ephemeral_.Decapsulate(ciphertext_);
        send_key_ = DeriveTransportKey(secret, transcript_.span(), "brivo-send");
        receive_key_ = DeriveTransportKey(secret, transcript_.span(), "brivo-recv");
        return true;
    }
    // The whole initiator role up to and including the responder's Finished.
    bool RunInitiator(const TransportAuthContext& context, const crypto::BPqDilithiumKey& identity) {
        HandshakeResponsePayload response;
        if (!SendInit(identity) || !ReceiveResponse(&response) || !FinishAsInitiator(context, identity, response))
            return false;
        if (!SendSealed(MakeHandshakeFinishedMessage(ComputeFinishedDigest(transcript_, 1)))) return false;
        Message finished;
        primitives::Hash256 digest;
        return ReceiveOpened(&finished) && ParseHandshakeFinishedMessage(finished, &digest) &&
               digest == ComputeFinishedDigest(transcript_, 2);
    }

    // ---- responder steps ----
    bool ReceiveInit(HandshakeInitPayload* init) {
        Message frame;
        if (!connection_.ReceiveFrame(&frame) || !ParseHandshakeInitMessage(frame, init)) return false;
        initiator_identity_ = init->identity_public_key;
        kem_public_key_ = init->kem_public_key;
        return true;
    }
    // Encapsulates, signs the transcript with `signer` and sends a response that claims
    // `claimed_identity` (normally the signer's own public key).
    bool SendResponse(const TransportAuthContext& context, const crypto::BPqDilithiumKey& signer,
                      const std::vector<uint8_t>& claimed_identity) {
        crypto::KyberEncapsulation encapsulation = crypto::KyberEncapsulate(kem_public_key_);
        ciphertext_ = encapsulation.ciphertext;
        responder_identity_ = claimed_identity;
        transcript_ = ComputeHandshakeTranscript(context, initiator_identity_, responder_identity_, kem_public_key_,
                                                 ciphertext_);
        send_key_ = DeriveTransportKey(encapsulation.shared_secret, transcript_.span(), "brivo-recv");
        receive_key_ = DeriveTransportKey(encapsulation.shared_secret, transcript_.span(), "brivo-send");
        return connection_.SendFrame(
            MakeHandshakeResponseMessage({ciphertext_, claimed_identity, signer.Sign(transcript_.span())}));
    }

    // ---- sealed frames ----
    bool SendSealed(const Message& message) {
        return connection_.SendFrame(
            SealedFrame(send_key_, send_counter_++, InnerPlaintext(message.type, message.payload)));
    }
    // Opens the next frame as the protocol says; false for anything else.
    bool ReceiveOpened(Message* out) {
        Message frame;
        if (!connection_.ReceiveFrame(&frame) || frame.type != static_cast<uint16_t>(MessageType::Encrypted) ||
            frame.payload.size() < 12)
            return false;
        const std::vector<uint8_t> expected_nonce = NonceBytes(receive_counter_);
        if (!std::equal(expected_nonce.begin(), expected_nonce.end(), frame.payload.begin())) return false;
        std::vector<uint8_t> plain;
        if (!crypto::ChaCha20Poly1305Decrypt(receive_key_, expected_nonce, {},
                                             std::span<const uint8_t>(frame.payload).subspan(12), &plain) ||
            plain.size() < 2)
            return false;
        ++receive_counter_;
        out->type = static_cast<uint16_t>(plain[0] | (plain[1] << 8));
        out->payload.assign(plain.begin() + 2, plain.end());
        return true;
    }

    static std::vector<uint8_t> NonceBytes(uint64_t counter) {
        std::vector<uint8_t> nonce(12, 0);
        for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
        return nonce;
    }

    const std::vector<uint8_t>& send_key() const { return send_key_; }
    const std::vector<uint8_t>& receive_key() const { return receive_key_; }
    uint64_t& send_counter() { return send_counter_; }
    uint64_t& receive_counter() { return receive_counter_; }
    const primitives::Hash256& transcript() const { return transcript_; }

private:
    FramedConnection connection_;
    crypto::KyberKeyPair ephemeral_;
    std::vector<uint8_t> initiator_identity_;
    std::vector<uint8_t> responder_identity_;
    std::vector<uint8_t> kem_public_key_;
    std::vector<uint8_t> ciphertext_;
    primitives::Hash256 transcript_;
    std::vector<uint8_t> send_key_;
    std::vector<uint8_t> receive_key_;
    uint64_t send_counter_ = 0;
    uint64_t receive_counter_ = 0;
};

// A man in the middle: forwards frames between an initiator-side and a responder-side
// connection on two threads and lets a rule rewrite, drop, duplicate or hold them. The rule
// gets the direction, the frame's index in that direction (from 0) and the frame, and returns
// the frames to forward in its place. Rule calls are serialised.
class FrameRelay {
public:
    enum class Direction { kToResponder, kToInitiator };
    using Rule = std::function<std::vector<Message>(Direction, std::size_t, Message)>;

    static Rule PassThrough() {
        return [](Direction, std::size_t, Message frame) { return std::vector<Message>{std::move(frame)}; };
    }

    FrameRelay(FramedConnection initiator_side, FramedConnection responder_side, Rule rule)
        : initiator_side_(std::move(initiator_side)),
          responder_side_(std::move(responder_side)),
          rule_(std::move(rule)) {
        to_responder_ = std::thread([this] { Pump(initiator_side_, responder_side_, Direction::kToResponder); });
        to_initiator_ = std::thread([this] { Pump(responder_side_, initiator_side_, Direction::kToInitiator); });
    }
    FrameRelay(const FrameRelay&) = delete;
    FrameRelay& operator=(const FrameRelay&) = delete;
    ~FrameRelay() {
        initiator_side_.GetSocket().Shutdown();
        responder_side_.GetSocket().Shutdown();
        to_responder_.join();
        to_initiator_.join();
    }

private:
    void Pump(FramedConnection& from, FramedConnection& to, Direction direction) {
        for (std::size_t index = 0;; ++index) {
            Message frame;
            if (!from.ReceiveFrame(&frame)) break;
            std::vector<Message> out;
            {
                std::lock_guard lock(rule_mutex_);
                out = rule_(direction, index, std::move(frame));
            }
            for (const Message& message : out)
                if (!to.SendFrame(message)) return;
        }
        // Pass the end of the stream on.
        to.GetSocket().Shutdown();
    }

    FramedConnection initiator_side_;
    FramedConnection responder_side_;
    std::mutex rule_mutex_;
    Rule rule_;
    std::thread to_responder_;
    std::thread to_initiator_;
};

// Initiator transport <-> relay <-> responder transport, all over loopback.
struct RelayedLink {
    FramedConnection initiator;
    FramedConnection responder;
    std::unique_ptr<FrameRelay> relay;
};

inline RelayedLink MakeRelayedLink(FrameRelay::Rule rule) {
    LoopbackPair first = MakeLoopbackPair();
    LoopbackPair second = MakeLoopbackPair();
    RelayedLink link;
    link.initiator = std::move(first.client);
    link.responder = std::move(second.server);
    link.relay = std::make_unique<FrameRelay>(std::move(first.server), std::move(second.client), std::move(rule));
    return link;
}

}  // namespace brivane::net::test_support

#endif  // BRIVANE_TEST_NET_TRANSPORT_TEST_UTIL_H
