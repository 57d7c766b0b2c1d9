#ifndef BRIVANE_NET_TRANSPORT_H
#define BRIVANE_NET_TRANSPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/kyber.h"
#include "net/framed_connection.h"
#include "net/message_type.h"
#include "net/transport_handshake.h"
#include "primitives/hash256.h"

namespace brivane::net {

inline constexpr std::size_t kTransportKeySize = 32;
// Encrypted frame payload: 12-byte nonce, then the sealed inner message (2-byte type, payload,
// 16-byte tag).
inline constexpr std::size_t kEncryptedNonceSize = 12;
inline constexpr std::size_t kEncryptedTagSize = 16;
inline constexpr std::size_t kEncryptedInnerTypeSize = 2;
inline constexpr std::size_t kEncryptedOverhead = kEncryptedNonceSize + kEncryptedInnerTypeSize + kEncryptedTagSize;

// Role bytes of the two Finished digests.
inline constexpr int kFinishedRoleInitiator = 1;
inline constexpr int kFinishedRoleResponder = 2;

// Carries the messages of one peer connection, as plain frames or, once the transport
// handshake has switched it, sealed with ChaCha20-Poly1305 inside frames of type Encrypted.
// Each direction has its own key and nonce counter; a receiver accepts a frame only when it
// carries exactly the next counter, so frames are accepted strictly in sending order.
//
// Threads: the handshake runs alone, before the transport is shared. Afterwards one thread may
// receive while other threads send one at a time (the owner serialises senders): send state
// (send key, send counter) and receive state (receive key, receive counter) are disjoint and
// the keys are only written by the handshake. Close may come from any thread at any time.
// Moving, like the handshake, must not overlap any other call.
class Transport {
public:
    explicit Transport(FramedConnection connection);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Carry the whole state; the source is left plaintext with wiped keys and no connection.
    Transport(Transport&& other) noexcept;
    Transport& operator=(Transport&& other) noexcept;
    // Wipes both session keys; the ephemeral key pair wipes its own secret.
    ~Transport();

    // Shuts the socket down in both directions, so a blocked send or receive returns at once
    // and later ones fail. The descriptor is released when the transport is destroyed.
    void Close();

    // Sends or receives one message in the current mode. False on failure, with the reason in
    // LastError (or LastSendError / LastReceiveError).
    bool Send(const Message& message);
    bool Receive(Message* out);

    // The plaintext steps: one frame whose type and payload are the message's, of any type.
    bool SendPlain(const Message& message);
    bool ReceivePlain(Message* out);
    // Seals one message into a frame of type Encrypted; the send counter is consumed even when
    // the frame then fails to go out.
    bool SendEncrypted(const Message& message);
    // Receives, checks and opens one frame of type Encrypted. The receive counter advances only
    // on success; a refused frame leaves it, and the socket, as they were.
    bool ReceiveEncrypted(Message* out);

    // Runs the transport handshake once, before any other message: with `encrypt` false the
    // transport stays plaintext and nothing is sent (the context may be null); otherwise the
    // initiator or responder role below. On success an encrypted transport has both keys
    // installed and the peer's identity public key stored through context->peer_identity_out.
    // On failure the transport must be discarded.
    bool Handshake(bool initiator, bool encrypt, const TransportAuthContext* context);
    bool HandshakeInitiator(const TransportAuthContext* context);
    bool HandshakeResponder(const TransportAuthContext* context);

    [[nodiscard]] bool IsEncrypted() const { return encrypted_; }

    // Reason text of the latest send, receive or handshake made by the calling thread (empty
    // when it succeeded). Each thread therefore reads the outcome of its own call even while
    // the other direction is in use on another thread.
    [[nodiscard]] std::string LastError() const;
    // The latest text of one direction, whichever thread wrote it.
    [[nodiscard]] std::string LastSendError() const;
    [[nodiscard]] std::string LastReceiveError() const;

    // The frame layer underneath, for socket time-outs and the peer's address.
    FramedConnection& GetConnection() { return connection_; }
    [[nodiscard]] const FramedConnection& GetConnection() const { return connection_; }

private:
    enum class Slot { kSend, kReceive, kHandshake };
    struct ErrorSlot {
        std::string text;
        std::thread::id caller;
        uint64_t sequence = 0;
    };

    // Records `text` (empty: success or cleared) as the calling thread's latest outcome in the
    // slot.
    void SetError(Slot slot, std::string text);
    ErrorSlot& SlotLocked(Slot slot);

    // Derives both directional keys from the shared secret and the transcript and installs them
    // for this side's role.
    void InstallSessionKeys(std::span<const uint8_t> shared_secret, const primitives::Hash256& transcript,
                            bool initiator);
    // The last step of the handshake: a Finished message carrying the digest of the transcript
    // for `role`. ReceiveFinished refuses one that does not match. Both record the reason.
    bool SendFinished(const primitives::Hash256& transcript, int role);
    bool ReceiveFinished(const primitives::Hash256& transcript, int role);
    // One side of the encrypted handshake: clears the handshake error, refuses a context without
    // an identity key, then runs `exchange` with that key. An exception ends the handshake with
    // its text; `exchange` sets the error itself when it returns false.
    bool RunHandshakeSide(const TransportAuthContext* context,
                          const std::function<bool(const crypto::BPqDilithiumKey& identity)>& exchange);

    // Installs the session keys and switches to encrypted mode with both counters at 0.
    void InstallKeys(std::span<const uint8_t> send_key, std::span<const uint8_t> receive_key);
    // Zeroes both session keys.
    void WipeKeys() noexcept;

    FramedConnection connection_;
    bool encrypted_ = false;
    std::array<uint8_t, kTransportKeySize> send_key_{};
    std::array<uint8_t, kTransportKeySize> receive_key_{};
    uint64_t send_counter_ = 0;
    uint64_t receive_counter_ = 0;
    // The initiator's handshake key pair; empty on a responder and in plaintext mode.
    crypto::KyberKeyPair ephemeral_key_;
    // Where encrypted frames are laid out and sealed; belongs to the (serialised) senders like
    // the send counter. Holds nothing secret between calls: the plaintext is sealed in place.
    FrameBytes send_buffer_;

    // Reason texts. A send and a receive may fail at the same moment on different threads, so
    // the texts sit behind their own mutex (an innermost lock, held only to copy a text).
    mutable std::mutex error_mutex_;
    ErrorSlot send_error_;
    ErrorSlot receive_error_;
    ErrorSlot handshake_error_;
    uint64_t error_sequence_ = 0;
};

// Session key: SHA3-256 over the ML-KEM shared secret, the transcript hash and the label's
// bytes. The handshake uses "brivo-send" for the initiator-to-responder direction and
// "brivo-recv" for the other.
std::vector<uint8_t> DeriveTransportKey(std::span<const uint8_t> shared_secret, std::span<const uint8_t> transcript_hash,
                                        std::string_view label);

// Finished digest: SHA3-256 over a fixed 19-byte label, the transcript hash and one role byte
// (kFinishedRoleInitiator or kFinishedRoleResponder).
primitives::Hash256 ComputeFinishedDigest(const primitives::Hash256& transcript_hash, int role);

// The message text followed by `detail_size` bytes of detail (nothing for a null detail).
std::string FormatTransportError(const char* message, const char* detail, std::size_t detail_size);

}  // namespace brivane::net

#endif  // BRIVANE_NET_TRANSPORT_H
