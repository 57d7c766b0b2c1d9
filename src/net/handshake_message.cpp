// Encoders and parsers of the four transport handshake messages (declared in net/message.h).
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "crypto/pq_context.h"
#include "net/message.h"

namespace brivane::net {

namespace {

constexpr uint16_t Wire(MessageType type) { return static_cast<uint16_t>(type); }

// Adds no length or separator, so the order of the calls is the wire layout.
void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A destination and the number of payload bytes it takes.
using Field = std::pair<std::vector<uint8_t>*, std::size_t>;

// Cuts `payload` into consecutive fields of the given sizes; false, with no field written,
// unless they fill it exactly.
bool Split(std::span<const uint8_t> payload, std::initializer_list<Field> fields) {
    std::size_t total = 0;
    for (const auto& field : fields) total += field.second;
    // Checked before the loop, so each subspan below stays in range. With sizes 3 and 2, five
    // bytes split at offsets 0 and 3, while four or six are refused.
    if (payload.size() != total) return false;
    std::size_t offset = 0;
    for (const auto& [target, size] : fields) {
        const auto part = payload.subspan(offset, size);
        // Copies and replaces what the target held, so the parsed fields do not depend on the
        // message staying alive.
        target->assign(part.begin(), part.end());
        offset += size;
    }
    return true;
}

}  // namespace

// Field sizes are not checked here. A key of any other length than the parser expects makes the
// whole message fail to parse.
Message MakeHandshakeInitMessage(const HandshakeInitPayload& payload) {
    Message message{Wire(MessageType::HandshakeInit), {}};
    message.payload.reserve(payload.kem_public_key.size() + payload.identity_public_key.size());
    Append(message.payload, payload.kem_public_key);
    Append(message.payload, payload.identity_public_key);
    return message;
}

bool ParseHandshakeInitMessage(const Message& message, HandshakeInitPayload* out) {
    // The null test has to come before the field addresses are formed from `out`.
    if (message.type != Wire(MessageType::HandshakeInit) || out == nullptr) return false;
    // Same order as the encoder's appends. Two swapped fields would still add up to the right
    // total, so the size check would not notice.
    return Split(message.payload, {{&out->kem_public_key, crypto::KyberPublicKeySize()},
                                   {&out->identity_public_key, crypto::DilithiumPublicKeySize()}});
}

Message MakeHandshakeResponseMessage(const HandshakeResponsePayload& payload) {
    Message message{Wire(MessageType::HandshakeResponse), {}};
    message.payload.reserve(payload.kem_ciphertext.size() + payload.identity_public_key.size() +
                            payload.signature.size());
    // Ciphertext, identity key, signature: the parser cuts in this order.
    Append(message.payload, payload.kem_ciphertext);
    Append(message.payload, payload.identity_public_key);
    Append(message.payload, payload.signature);
    return message;
}

// Checks type and layout only; whether the signature holds is left to the caller.
bool ParseHandshakeResponseMessage(const Message& message, HandshakeResponsePayload* out) {
    if (message.type != Wire(MessageType::HandshakeResponse) || out == nullptr) return false;
    return Split(message.payload, {{&out->kem_ciphertext, crypto::KyberCiphertextSize()},
                                   {&out->identity_public_key, crypto::DilithiumPublicKeySize()},
                                   {&out->signature, crypto::DilithiumSignatureSize()}});
}

Message MakeHandshakeFinalizeMessage(std::span<const uint8_t> signature) {
    // The inner braces build the payload from an iterator range, copying the bytes.
    return Message{Wire(MessageType::HandshakeFinalize), {signature.begin(), signature.end()}};
}

bool ParseHandshakeFinalizeMessage(const Message& message, std::vector<uint8_t>* signature) {
    if (message.type != Wire(MessageType::HandshakeFinalize) || signature == nullptr) return false;
    // With one field, the split amounts to an exact length check followed by a copy.
    return Split(message.payload, {{signature, crypto::DilithiumSignatureSize()}});
}

Message MakeHandshakeFinishedMessage(const primitives::Hash256& digest) {
    return Message{Wire(MessageType::HandshakeFinished), {digest.begin(), digest.end()}};
}

// On false the digest is left untouched.
bool ParseHandshakeFinishedMessage(const Message& message, primitives::Hash256* digest) {
    if (message.type != Wire(MessageType::HandshakeFinished) || digest == nullptr) return false;
    // Must precede the fixed-size `first` below, which is undefined on a shorter span; a longer
    // payload is refused too rather than cut.
    if (message.payload.size() != primitives::Hash256::kSize) return false;
    const std::span<const uint8_t> payload(message.payload);
    *digest = primitives::Hash256::FromSpan(payload.first<primitives::Hash256::kSize>());
    return true;
}

}  // namespace brivane::net
