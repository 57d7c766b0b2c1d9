#include "net/transport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "crypto/chacha20poly1305.h"
#include "crypto/sha3.h"
#include "util/exception_text.h"
#include "util/secure_wipe.h"

namespace brivane::net {

namespace {

constexpr uint16_t kEncryptedType = static_cast<uint16_t>(MessageType::Encrypted);

// Label of the Finished digest, hashed without terminator.
constexpr std::string_view kFinishedLabel = "ZNG-V3N-YWECUGNI-K3";

using Nonce = std::array<uint8_t, kEncryptedNonceSize>;

static_assert(kEncryptedTagSize == crypto::kChaCha20Poly1305TagSize);
// Where the sealed inner message starts in an encrypted frame, header included.
constexpr std::size_t kSealedOffset = kFrameHeaderSize + kEncryptedNonceSize;
// Room the send buffer keeps between frames: enough for the usual messages, far below the
// largest frame.
constexpr std::size_t kKeptSendBufferBytes = 256 * 1024;

// Counter as u64 little-endian in bytes 0-7, bytes 8-11 zero.
Nonce MakeNonce(uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

// True when the first 12 payload bytes are exactly the nonce of `counter`.
bool NonceMatches(std::span<const uint8_t> payload, uint64_t counter) {
    const Nonce expected = MakeNonce(counter);
    return std::equal(expected.begin(), expected.end(), payload.begin());
}

}  // namespace

Transport::Transport(FramedConnection connection) : connection_(std::move(connection)) {}

Transport::Transport(Transport&& other) noexcept
    : connection_(std::move(other.connection_)),
      encrypted_(std::exchange(other.encrypted_, false)),
      send_key_(other.send_key_),
      receive_key_(other.receive_key_),
      send_counter_(std::exchange(other.send_counter_, 0)),
      receive_counter_(std::exchange(other.receive_counter_, 0)),
      ephemeral_key_(std::move(other.ephemeral_key_)),
      send_buffer_(std::move(other.send_buffer_)) {
    other.WipeKeys();
    std::lock_guard lock(other.error_mutex_);
    send_error_ = std::exchange(other.send_error_, ErrorSlot{});
    receive_error_ = std::exchange(other.receive_error_, ErrorSlot{});
    handshake_error_ = std::exchange(other.handshake_error_, ErrorSlot{});
    error_sequence_ = other.error_sequence_;
}

Transport& Transport::operator=(Transport&& other) noexcept {
    if (this == &other) return *this;
    connection_ = std::move(other.connection_);  // closes this transport's own socket first
    encrypted_ = std::exchange(other.encrypted_, false);
    send_key_ = other.send_key_;
    receive_key_ = other.receive_key_;
    other.WipeKeys();
    send_counter_ = std::exchange(other.send_counter_, 0);
    receive_counter_ = std::exchange(other.receive_counter_, 0);
    ephemeral_key_ = std::move(other.ephemeral_key_);  // wipes the secret it replaces
    send_buffer_ = std::move(other.send_buffer_);
    std::scoped_lock lock(error_mutex_, other.error_mutex_);
    send_error_ = std::exchange(other.send_error_, ErrorSlot{});
    receive_error_ = std::exchange(other.receive_error_, ErrorSlot{});
    handshake_error_ = std::exchange(other.handshake_error_, ErrorSlot{});
    error_sequence_ = std::max(error_sequence_, other.error_sequence_);
    return *this;
}

Transport::~Transport() { WipeKeys(); }

void Transport::WipeKeys() noexcept {
    util::SecureWipe(send_key_);
    util::SecureWipe(receive_key_);
}

void Transport::InstallKeys(std::span<const uint8_t> send_key, std::span<const uint8_t> receive_key) {
    std::copy_n(send_key.begin(), kTransportKeySize, send_key_.begin());
    std::copy_n(receive_key.begin(), kTransportKeySize, receive_key_.begin());
    send_counter_ = 0;
    receive_counter_ = 0;
    encrypted_ = true;
}

void Transport::Close() { connection_.GetSocket().Shutdown(); }

Transport::ErrorSlot& Transport::SlotLocked(Slot slot) {
    switch (slot) {
        case Slot::kSend:
            return send_error_;
        case Slot::kReceive:
            return receive_error_;
        case Slot::kHandshake:
            break;
    }
    return handshake_error_;
}

void Transport::SetError(Slot slot, std::string text) {
    std::lock_guard lock(error_mutex_);
    ErrorSlot& target = SlotLocked(slot);
    target.text = std::move(text);
    target.caller = std::this_thread::get_id();
    target.sequence = ++error_sequence_;
}

std::string Transport::LastError() const {
    std::lock_guard lock(error_mutex_);
    const std::thread::id self = std::this_thread::get_id();
    const ErrorSlot* latest = nullptr;
    for (const ErrorSlot* slot : {&send_error_, &receive_error_, &handshake_error_}) {
        if (slot->caller != self) continue;
        if (latest == nullptr || slot->sequence > latest->sequence) latest = slot;
    }
    return latest == nullptr ? std::string() : latest->text;
}

std::string Transport::LastSendError() const {
    std::lock_guard lock(error_mutex_);
    return send_error_.text;
}

std::string Transport::LastReceiveError() const {
    std::lock_guard lock(error_mutex_);
    return receive_error_.text;
}

bool Transport::Send(const Message& message) { return encrypted_ ? SendEncrypted(message) : SendPlain(message); }

bool Transport::Receive(Message* out) { return encrypted_ ? ReceiveEncrypted(out) : ReceivePlain(out); }

bool Transport::SendPlain(const Message& message) {
    SetError(Slot::kSend, {});
    if (connection_.SendFrame(message)) return true;
    SetError(Slot::kSend, connection_.LastSendError());
    return false;
}

bool Transport::ReceivePlain(Message* out) {
    SetError(Slot::kReceive, {});
    if (connection_.ReceiveFrame(out)) return true;
    SetError(Slot::kReceive, connection_.LastReceiveError());
    return false;
}

bool Transport::SendEncrypted(const Message& message) {
    SetError(Slot::kSend, {});
    // Consumed before anything can fail: a counter value is never sealed twice.
    const uint64_t counter = send_counter_++;
    const std::size_t inner_size = kEncryptedInnerTypeSize + message.payload.size();
    try {
        // The whole frame is laid out once in the reused send buffer: frame header (filled in
        // by the frame layer), nonce, sealed inner type and payload, tag. The cipher reads the
        // inner type and the caller's payload where they lie and writes the ciphertext into
        // the frame, and the frame leaves in one write: the payload is never copied as
        // plaintext.
        const Nonce nonce = MakeNonce(counter);
        const std::array<uint8_t, kEncryptedInnerTypeSize> inner_type{static_cast<uint8_t>(message.type),
                                                                      static_cast<uint8_t>(message.type >> 8)};
        send_buffer_.resize(kSealedOffset + inner_size + kEncryptedTagSize);
        const auto frame = std::span(send_buffer_);
        std::copy(nonce.begin(), nonce.end(), frame.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize));
        crypto::ChaCha20Poly1305SealPieces(send_key_, nonce, {}, inner_type, message.payload,
                                           frame.subspan(kSealedOffset, inner_size), frame.last<kEncryptedTagSize>());
    } catch (const std::exception& e) {
        // The counter is gone, so the peer would refuse every later frame: end the link here.
        SetError(Slot::kSend, util::ExceptionText(e));
        Close();
        return false;
    }
    const bool sent = connection_.SendFrameInPlace(kEncryptedType, send_buffer_);
    // The buffer holds ciphertext only. It keeps its room for the next frame unless an unusually
    // large one grew it, so an idle session does not hold on to a megabyte per direction.
    if (send_buffer_.capacity() > kKeptSendBufferBytes) send_buffer_ = {};
    if (sent) return true;
    SetError(Slot::kSend, connection_.LastSendError());
    return false;
}

bool Transport::ReceiveEncrypted(Message* out) {
    SetError(Slot::kReceive, {});
    if (out == nullptr) return false;
    uint16_t type = 0;
    std::span<const uint8_t> payload;
    if (!connection_.ReceiveFrameView(&type, &payload)) {
        SetError(Slot::kReceive, connection_.LastReceiveError());
        return false;
    }
    if (type != kEncryptedType) {
        SetError(Slot::kReceive, "unexpected command (expected encrypted frame)");
        return false;
    }
    if (payload.size() <= kEncryptedNonceSize) {
        SetError(Slot::kReceive, "encrypted frame truncated");
        return false;
    }
    if (!NonceMatches(payload, receive_counter_)) {
        SetError(Slot::kReceive, "encrypted frame nonce mismatch");
        return false;
    }
    const Nonce nonce = MakeNonce(receive_counter_);
    const auto sealed = payload.subspan(kEncryptedNonceSize);
    // A sealed part shorter than the tag cannot open. The ciphertext is opened straight from
    // the connection's receive buffer: the inner type into a local, the payload into *out.
    if (sealed.size() < kEncryptedTagSize) {
        SetError(Slot::kReceive, "encrypted frame AEAD decrypt failed");
        return false;
    }
    const auto ciphertext = sealed.first(sealed.size() - kEncryptedTagSize);
    std::array<uint8_t, kEncryptedInnerTypeSize> inner_type_bytes{};
    const std::size_t head = std::min(ciphertext.size(), inner_type_bytes.size());
    out->payload.resize(ciphertext.size() - head);
    if (!crypto::ChaCha20Poly1305OpenPieces(receive_key_, nonce, {}, ciphertext, sealed.last<kEncryptedTagSize>(),
                                            std::span(inner_type_bytes).first(head), out->payload)) {
        SetError(Slot::kReceive, "encrypted frame AEAD decrypt failed");
        return false;
    }
    if (ciphertext.size() < kEncryptedInnerTypeSize) {
        SetError(Slot::kReceive, "encrypted frame inner payload truncated");
        return false;
    }
    const auto inner_type = static_cast<uint16_t>(inner_type_bytes[0] | (inner_type_bytes[1] << 8));
    if (inner_type == kEncryptedType) {
        SetError(Slot::kReceive, "nested encrypted frame not allowed");
        return false;
    }
    out->type = inner_type;
    ++receive_counter_;
    return true;
}

std::vector<uint8_t> DeriveTransportKey(std::span<const uint8_t> shared_secret, std::span<const uint8_t> transcript_hash,
                                        std::string_view label) {
    std::vector<uint8_t> input;
    input.reserve(shared_secret.size() + transcript_hash.size() + label.size());
    input.insert(input.end(), shared_secret.begin(), shared_secret.end());
    input.insert(input.end(), transcript_hash.begin(), transcript_hash.end());
    input.insert(input.end(), label.begin(), label.end());
    primitives::Hash256 digest = crypto::Sha3_256(input);
    std::vector<uint8_t> key(digest.begin(), digest.end());
    util::SecureWipe(input);
    util::SecureWipe(digest.bytes);
    return key;
}

primitives::Hash256 ComputeFinishedDigest(const primitives::Hash256& transcript_hash, int role) {
    std::array<uint8_t, kFinishedLabel.size() + primitives::Hash256::kSize + 1> input{};
    auto it = std::copy(kFinishedLabel.begin(), kFinishedLabel.end(), input.begin());
    it = std::copy(transcript_hash.begin(), transcript_hash.end(), it);
    *it = static_cast<uint8_t>(role);
    return crypto::Sha3_256(input);
}

std::string FormatTransportError(const char* message, const char* detail, std::size_t detail_size) {
    std::string text = message == nullptr ? std::string() : std::string(message);
    if (detail != nullptr) text.append(detail, detail_size);
    return text;
}

}  // namespace brivane::net
