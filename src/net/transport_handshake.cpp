// The transport handshake: an ML-KEM-768 exchange under the initiator's ephemeral key pair,
// authenticated by both nodes' ML-DSA-65 identity keys over a transcript that binds the version
// negotiation, and confirmed by one encrypted Finished message in each direction.
#include "net/transport_handshake.h"

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/kyber.h"
#include "crypto/pq_context.h"
#include "crypto/sha3.h"
#include "crypto/signature_algorithm.h"
#include "net/message.h"
#include "net/transport.h"
#include "util/exception_text.h"
#include "util/secure_wipe.h"

namespace brivane::net {

namespace {

// Label that opens the transcript, hashed without terminator.
constexpr std::string_view kTranscriptLabel = "XIP-E3Z-WEKSCTLAWC-S0";
// The two labels are the only input that differs between the two session keys, so they must stay
// distinct: equal labels would give both directions one key, and with both counters starting at 0
// the same nonces too.
constexpr std::string_view kInitiatorToResponderLabel = "brivo-send";
constexpr std::string_view kResponderToInitiatorLabel = "brivo-recv";

// Writes the least significant byte first whatever the host's byte order, so both ends hash the
// same bytes. The width follows T: a uint32_t of 1 becomes 01 00 00 00, and passing a wider type
// would change the transcript.
template <typename T>
void AppendLE(std::vector<uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 4-byte length in front fixes where each variable field ends. Without it the neighbouring
// fields {1,2},{3} and {1},{2,3} would add the same bytes and hash alike.
void AppendWithLength(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    // The cast below would cut a longer size down (2^32 + 5 would be written as 5). Inside a
    // handshake the exception becomes the error text in RunHandshakeSide.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("transcript field too long");
    AppendLE(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// "<message>(cmd=<type>, payload=<size>, expected=<size>)" for a handshake frame that did not
// decode.
std::string DecodeFailure(std::string_view message, const Message& frame, std::size_t expected) {
    std::string text(message);
    text += "(cmd=" + std::to_string(frame.type) + ", payload=" + std::to_string(frame.payload.size()) +
            ", expected=" + std::to_string(expected) + ")";
    return text;
}

// Passes the size along, so a detail with embedded zero bytes is kept whole; an empty detail
// leaves just the message.
std::string WithDetail(const char* message, const std::string& detail) {
    return FormatTransportError(message, detail.data(), detail.size());
}

// Digest comparison without an early exit.
bool DigestsEqual(const primitives::Hash256& a, const primitives::Hash256& b) {
    // XOR gives 0 only for equal bytes and OR never clears a bit: 0x5a against 0x5b sets bit 0,
    // which stays set whatever the later bytes hold.
    uint8_t diff = 0;
    for (std::size_t i = 0; i < primitives::Hash256::kSize; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace

// Both ends must arrive at the same hash, so arguments are ordered by role (initiator, responder),
// not by local and remote. Neighbouring parameters share a type, so a swapped pair still compiles
// and shows up only as a failed signature check on the other end.
primitives::Hash256 ComputeHandshakeTranscript(uint32_t protocol_version, uint64_t initiator_services,
                                               uint64_t responder_services, uint8_t initiator_transport_mode,
                                               uint8_t responder_transport_mode, uint8_t initiator_encrypt_request,
                                               uint8_t responder_encrypt_request,
                                               std::span<const uint8_t> initiator_identity_key,
                                               std::span<const uint8_t> responder_identity_key,
                                               std::span<const uint8_t> kem_public_key,
                                               std::span<const uint8_t> kem_ciphertext) {
    std::vector<uint8_t> buffer(kTranscriptLabel.begin(), kTranscriptLabel.end());
    // Saves reallocations only. The fixed-width fields take 4 + 8 + 8 + 4 = 24 bytes and the four
    // length prefixes 16, which leaves 88 of the 128 for the label.
    buffer.reserve(initiator_identity_key.size() + responder_identity_key.size() + kem_public_key.size() +
                   kem_ciphertext.size() + 128);
    AppendLE(buffer, protocol_version);
    AppendLE(buffer, initiator_services);
    AppendLE(buffer, responder_services);
    buffer.push_back(initiator_transport_mode);
    buffer.push_back(responder_transport_mode);
    buffer.push_back(initiator_encrypt_request);
    buffer.push_back(responder_encrypt_request);
    AppendWithLength(buffer, initiator_identity_key);
    AppendWithLength(buffer, responder_identity_key);
    AppendWithLength(buffer, kem_public_key);
    AppendWithLength(buffer, kem_ciphertext);
    return crypto::Sha3_256(buffer);
}

// Takes the negotiated values from the context, so both nodes must have filled theirs alike: one
// differing services or mode value changes the hash, and the peer's signature no longer verifies.
primitives::Hash256 ComputeHandshakeTranscript(const TransportAuthContext& context,
                                               std::span<const uint8_t> initiator_identity_key,
                                               std::span<const uint8_t> responder_identity_key,
                                               std::span<const uint8_t> kem_public_key,
                                               std::span<const uint8_t> kem_ciphertext) {
    return ComputeHandshakeTranscript(context.protocol_version, context.initiator_services,
                                      context.responder_services, context.initiator_transport_mode,
                                      context.responder_transport_mode, context.initiator_encrypt_request,
                                      context.responder_encrypt_request, initiator_identity_key,
                                      responder_identity_key, kem_public_key, kem_ciphertext);
}

bool Transport::Handshake(bool initiator, bool encrypt, const TransportAuthContext* context) {
    SetError(Slot::kHandshake, {});
    if (!encrypt) {
        // Returns before the context is looked at, which is why it may be null in plaintext mode.
        encrypted_ = false;
        return true;
    }
    if (context == nullptr || context->identity_key == nullptr) {
        SetError(Slot::kHandshake, "missing transport auth context");
        return false;
    }
    return initiator ? HandshakeInitiator(context) : HandshakeResponder(context);
}

// Shared frame of both roles, so that every way out of `exchange` ends in a bool and an error
// text. It undoes nothing: a failure after InstallSessionKeys leaves the transport in encrypted
// mode with the new keys.
bool Transport::RunHandshakeSide(const TransportAuthContext* context,
                                 const std::function<bool(const crypto::BPqDilithiumKey& identity)>& exchange) {
    SetError(Slot::kHandshake, {});
    if (context == nullptr || context->identity_key == nullptr) {
        SetError(Slot::kHandshake, "missing transport auth context");
        return false;
    }
    try {
        // The text set by `exchange` must survive, so nothing is recorded here.
        if (!exchange(*context->identity_key)) return false;
    } catch (const std::exception& e) {
        SetError(Slot::kHandshake, util::ExceptionText(e));
        return false;
    } catch (...) {
        SetError(Slot::kHandshake, "unknown error");
        return false;
    }
    SetError(Slot::kHandshake, {});
    return true;
}

// Sends init, receives the response, sends finalize, then swaps Finished messages. The first three
// go through connection_ directly as plain frames; the Finished pair goes through Send and
// Receive, which seal and open once the keys are installed.
bool Transport::HandshakeInitiator(const TransportAuthContext* context) {
    return RunHandshakeSide(context, [&](const crypto::BPqDilithiumKey& identity) {
        // Kept in a member because the secret half is needed again for Decapsulate, after the
        // response has arrived.
        ephemeral_key_ = crypto::KyberKeyPair::Generate();

        if (!connection_.SendFrame(MakeHandshakeInitMessage({ephemeral_key_.public_key, identity.public_key}))) {
            SetError(Slot::kHandshake, WithDetail("handshake init send failed: ", connection_.LastSendError()));
            return false;
        }

        Message frame;
        if (!connection_.ReceiveFrame(&frame)) {
            SetError(Slot::kHandshake,
                     WithDetail("handshake response receive failed: ", connection_.LastReceiveError()));
            return false;
        }
        HandshakeResponsePayload response;
        // With ML-KEM-768 and ML-DSA-65 the expected size in the error text is 1088 + 1952 + 3309
        // = 6349 bytes.
        if (!ParseHandshakeResponseMessage(frame, &response)) {
            const std::size_t expected =
                crypto::KyberCiphertextSize() + crypto::DilithiumPublicKeySize() + crypto::DilithiumSignatureSize();
            SetError(Slot::kHandshake, DecodeFailure("handshake response decode failed ", frame, expected));
            return false;
        }

        // Mixes the keys as sent with the response fields as received. If either message changed
        // on the way, this hash differs from the one the responder signed.
        const primitives::Hash256 transcript =
            ComputeHandshakeTranscript(*context, identity.public_key, response.identity_public_key,
                                       ephemeral_key_.public_key, response.kem_ciphertext);

        // The responder proves its identity before any key is derived from the exchange.
        if (!crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, transcript.span(), response.signature,
                                     response.identity_public_key)) {
            SetError(Slot::kHandshake, "handshake response signature verify failed");
            return false;
        }

        const std::vector<uint8_t> signature = identity.Sign(transcript.span());
        if (!connection_.SendFrame(MakeHandshakeFinalizeMessage(signature))) {
            SetError(Slot::kHandshake, WithDetail("handshake finalize send failed: ", connection_.LastSendError()));
            return false;
        }

        {
            // The inner block ends the secret's life before the Finished exchange starts. The wipe
            // object is declared after the vector and so destroyed first, while the bytes still
            // exist.
            std::vector<uint8_t> secret = ephemeral_key_.Decapsulate(response.kem_ciphertext);
            util::ScopedWipe wipe_secret(secret);
            InstallSessionKeys(secret, transcript, /*initiator=*/true);
        }
        // Stored before the Finished exchange, so the caller may use the value only when the
        // handshake returns true.
        if (context->peer_identity_out != nullptr) *context->peer_identity_out = response.identity_public_key;

        // The initiator sends first and the responder receives first; if both began by receiving,
        // each would wait for the other. Each Finished uses counter 0 of its direction, so the
        // first message afterwards carries counter 1.
        if (!SendFinished(transcript, kFinishedRoleInitiator) ||
            !ReceiveFinished(transcript, kFinishedRoleResponder)) {
            return false;
        }
        return true;
    });
}

bool Transport::HandshakeResponder(const TransportAuthContext* context) {
    return RunHandshakeSide(context, [&](const crypto::BPqDilithiumKey& identity) {
        Message frame;
        if (!connection_.ReceiveFrame(&frame)) {
            SetError(Slot::kHandshake, WithDetail("handshake init receive failed: ", connection_.LastReceiveError()));
            return false;
        }
        HandshakeInitPayload init;
        if (!ParseHandshakeInitMessage(frame, &init)) {
            // 1184 + 1952 = 3136 bytes with ML-KEM-768 and ML-DSA-65.
            const std::size_t expected = crypto::KyberPublicKeySize() + crypto::DilithiumPublicKeySize();
            SetError(Slot::kHandshake, DecodeFailure("handshake init decode failed ", frame, expected));
            return false;
        }

        // The encapsulation object wipes its shared secret when it goes out of scope.
        const crypto::KyberEncapsulation encapsulation = crypto::KyberEncapsulate(init.kem_public_key);
        // The peer's identity key comes first here, since this side is the responder. The
        // ciphertext is part of the hash, so encapsulation has to come before it.
        const primitives::Hash256 transcript =
            ComputeHandshakeTranscript(*context, init.identity_public_key, identity.public_key,
                                       init.kem_public_key, encapsulation.ciphertext);

        HandshakeResponsePayload response;
        response.kem_ciphertext = encapsulation.ciphertext;
        response.identity_public_key = identity.public_key;
        response.signature = identity.Sign(transcript.span());
        if (!connection_.SendFrame(MakeHandshakeResponseMessage(response))) {
            SetError(Slot::kHandshake, WithDetail("handshake response send failed: ", connection_.LastSendError()));
            return false;
        }

        // Reuses `frame`; the init fields needed later were parsed into `init`.
        if (!connection_.ReceiveFrame(&frame)) {
            SetError(Slot::kHandshake,
                     WithDetail("handshake finalize receive failed: ", connection_.LastReceiveError()));
            return false;
        }
        std::vector<uint8_t> signature;
        if (!ParseHandshakeFinalizeMessage(frame, &signature)) {
            SetError(Slot::kHandshake,
                     DecodeFailure("handshake finalize decode failed ", frame, crypto::DilithiumSignatureSize()));
            return false;
        }
        // The initiator proves its identity before any key is derived from the exchange.
        if (!crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, transcript.span(), signature,
                                     init.identity_public_key)) {
            SetError(Slot::kHandshake, "handshake finalize signature verify failed");
            return false;
        }

        InstallSessionKeys(encapsulation.shared_secret, transcript, /*initiator=*/false);
        if (context->peer_identity_out != nullptr) *context->peer_identity_out = init.identity_public_key;

        // Answered only once the initiator has shown it holds the same keys.
        if (!ReceiveFinished(transcript, kFinishedRoleInitiator) ||
            !SendFinished(transcript, kFinishedRoleResponder)) {
            return false;
        }
        return true;
    });
}

void Transport::InstallSessionKeys(std::span<const uint8_t> shared_secret, const primitives::Hash256& transcript,
                                   bool initiator) {
    // Each direction has its own key; the initiator sends with the initiator-to-responder one.
    std::vector<uint8_t> outbound = DeriveTransportKey(shared_secret, transcript.span(), kInitiatorToResponderLabel);
    // Scoped, so the first key is wiped even when deriving the second one throws.
    util::ScopedWipe wipe_outbound(outbound);
    std::vector<uint8_t> inbound = DeriveTransportKey(shared_secret, transcript.span(), kResponderToInitiatorLabel);
    util::ScopedWipe wipe_inbound(inbound);
    // `outbound` and `inbound` are named from the initiator's side. The responder swaps them, so
    // its send key is the initiator's receive key.
    if (initiator) {
        InstallKeys(outbound, inbound);
    } else {
        InstallKeys(inbound, outbound);
    }
}

// Must follow InstallSessionKeys: Send picks the mode from encrypted_ and would otherwise put the
// digest out in plaintext.
bool Transport::SendFinished(const primitives::Hash256& transcript, int role) {
    if (!Send(MakeHandshakeFinishedMessage(ComputeFinishedDigest(transcript, role)))) {
        SetError(Slot::kHandshake, WithDetail("handshake finished send failed: ", LastSendError()));
        return false;
    }
    return true;
}

bool Transport::ReceiveFinished(const primitives::Hash256& transcript, int role) {
    Message finished;
    if (!Receive(&finished)) {
        // Recorded after Receive wrote its own slot, so this longer text has the higher sequence
        // number and is the one LastError returns.
        SetError(Slot::kHandshake, WithDetail("handshake finished receive failed: ", LastReceiveError()));
        return false;
    }
    primitives::Hash256 digest;
    if (!ParseHandshakeFinishedMessage(finished, &digest)) {
        SetError(Slot::kHandshake, "handshake finished decode failed");
        return false;
    }
    // A peer with different keys already fails in Receive, where the frame does not open. This
    // check also ties the message to the transcript and role: our own Finished sent back would
    // carry the other role byte and not match.
    if (!DigestsEqual(digest, ComputeFinishedDigest(transcript, role))) {
        SetError(Slot::kHandshake, "handshake finished verify mismatch");
        return false;
    }
    return true;
}

}  // namespace brivane::net
