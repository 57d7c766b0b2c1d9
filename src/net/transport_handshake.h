#ifndef BRIVANE_NET_TRANSPORT_HANDSHAKE_H
#define BRIVANE_NET_TRANSPORT_HANDSHAKE_H

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/dilithium_key.h"
#include "primitives/hash256.h"

namespace brivane::net {

// What a peer session hands to the transport handshake. Fields are named by role, not by side:
// both nodes fill the initiator fields with the initiator's values, so both hash the same
// transcript. Only read by the handshake, except the vector behind peer_identity_out.
struct TransportAuthContext {
    // The smaller of the two version messages' versions.
    uint32_t protocol_version = 0;
    uint64_t initiator_services = 0;
    uint64_t responder_services = 0;
    uint8_t initiator_transport_mode = 0;
    uint8_t responder_transport_mode = 0;
    uint8_t initiator_encrypt_request = 0;
    uint8_t responder_encrypt_request = 0;
    // This node's identity key pair; required for an encrypted handshake.
    const crypto::BPqDilithiumKey* identity_key = nullptr;
    // Receives the peer's identity public key; may be null.
    std::vector<uint8_t>* peer_identity_out = nullptr;
};

// SHA3-256 of the handshake transcript: a fixed 21-byte label, the version, both service
// words, the four flag bytes, then the initiator's identity public key, the responder's
// identity public key, the initiator's ephemeral ML-KEM public key and the ML-KEM ciphertext,
// each preceded by its length as u32 (all integers little-endian). Both handshake signatures
// sign this hash, and the session keys and Finished digests derive from it.
// Throws std::invalid_argument for a byte string longer than a u32 can count.
primitives::Hash256 ComputeHandshakeTranscript(uint32_t protocol_version, uint64_t initiator_services,
                                               uint64_t responder_services, uint8_t initiator_transport_mode,
                                               uint8_t responder_transport_mode, uint8_t initiator_encrypt_request,
                                               uint8_t responder_encrypt_request,
                                               std::span<const uint8_t> initiator_identity_key,
                                               std::span<const uint8_t> responder_identity_key,
                                               std::span<const uint8_t> kem_public_key,
                                               std::span<const uint8_t> kem_ciphertext);

// The same from a context and the four byte strings.
primitives::Hash256 ComputeHandshakeTranscript(const TransportAuthContext& context,
                                               std::span<const uint8_t> initiator_identity_key,
                                               std::span<const uint8_t> responder_identity_key,
                                               std::span<const uint8_t> kem_public_key,
                                               std::span<const uint8_t> kem_ciphertext);

}  // namespace brivane::net

#endif  // BRIVANE_NET_TRANSPORT_HANDSHAKE_H
