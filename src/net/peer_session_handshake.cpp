// The version handshake of a peer session and the transport handshake it leads into.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "consensus/chain_params.h"
#include "net/encrypted_peers.h"
#include "net/identity.h"
#include "net/peer_session.h"
#include "net/pins.h"
#include "net/time_offsets.h"
#include "net/transport_handshake.h"

namespace brivane::net {

namespace {

// Wall-clock time, since two nodes compare these stamps and a steady clock has no epoch they
// share. The division drops the fraction: 1,999,999,999 ns gives 1.
int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1'000'000'000;
}

// Requiring authentication also asks for encryption, because the peer's identity key comes only
// from the encrypted handshake. The request outweighs a configured plaintext mode in
// ChooseTransportMode.
bool OwnEncryptRequest(const config::NetworkConfig& config) {
    return config.require_encryption || config.require_authenticated_transport;
}

// Plaintext only when neither side asks for encryption and both accept plaintext.
uint32_t ChooseTransportMode(bool own_request, bool peer_request, int32_t own_mode, uint32_t peer_mode) {
    // One request is enough, whatever the modes say: modes 1 and 1 with only the peer asking still
    // give encrypted.
    if (own_request || peer_request) return PeerSession::kTransportModeEncrypted;
    // Any value other than 1, including one this node does not know, falls through to encrypted:
    // own 1 and peer 0, or peer 7, both encrypt. Swapping the two sides never changes the result,
    // so both ends settle on the same mode without another message.
    if (own_mode == 1 && peer_mode == 1) return PeerSession::kTransportModePlaintext;
    return PeerSession::kTransportModeEncrypted;
}

// Keeps LastError from being blank when a helper fails without giving a reason.
std::string OrDefault(std::string text, const char* fallback) { return text.empty() ? std::string(fallback) : text; }

}  // namespace

bool PeerSession::PerformHandshake(const config::NetworkConfig& config, int local_version) {
    last_error_.clear();
    connection_.SetMagic(config.magic);
    // Bounds each blocking step, not the handshake as a whole. RunTransportHandshake lifts the
    // limit on success; a failed handshake leaves it in place.
    connection_.GetSocket().SetTimeouts(kHandshakeIoTimeoutMs);

    // Refused before anything is sent, so the payload below can use the constant in place of the
    // argument.
    if (local_version != kProtocolVersion) {
        last_error_ = "unsupported local protocol version";
        return false;
    }

    VersionPayload local;
    local.version = static_cast<uint32_t>(kProtocolVersion);
    local.services = config.services;
    local.timestamp = UnixSecondsNow();
    local.transport_mode = static_cast<uint32_t>(config.transport_mode);
    local.encrypt_request = OwnEncryptRequest(config);
    local.network_id = config.network_name;
    // The chain is looked up by config.network_id, while the payload's own network_id field
    // carries the network name. ExchangeVersions compares both the name and this hash.
    local.genesis_hash = consensus::GetChainParameters(config.network_id).genesis_hash;

    // Must come first: the clock sample, the mode choice and the transport handshake all read the
    // peer_version_ it fills. A peer refused here contributes no clock sample, while one that
    // fails later has already done so.
    if (!ExchangeVersions(local)) return false;

    // The peer's timestamp is untrusted: ClockOffset saturates instead of overflowing, and 0
    // means the peer chose not to say.
    if (peer_version_.timestamp != 0) AddTimeOffset(ClockOffset(peer_version_.timestamp, UnixSecondsNow()));

    negotiated_mode_ = ChooseTransportMode(local.encrypt_request, peer_version_.encrypt_request,
                                           config.transport_mode, peer_version_.transport_mode);
    return RunTransportHandshake(config, local);
}

// Version and verack in plain frames on the session's own connection. The outbound side
// speaks first; each side checks the peer's version before it answers.
bool PeerSession::ExchangeVersions(const VersionPayload& local) {
    const Message own_version = MakeVersionMessage(local);

    // Each step sets last_error_ itself, so the && chains below stop at the first failure with its
    // reason already stored.
    const auto send_version = [&] {
        if (connection_.SendFrame(own_version)) return true;
        last_error_ = "failed to send version";
        return false;
    };
    const auto receive_version = [&] {
        Message frame;
        if (!connection_.ReceiveFrame(&frame)) {
            last_error_ = "failed to receive peer version message";
            return false;
        }
        if (!ParseVersionMessage(frame, &peer_version_)) {
            last_error_ = "failed to decode peer version";
            return false;
        }
        // Equality is required, so a newer peer is refused as well as an older one. peer_version_
        // is already filled by now and keeps the refused peer's values.
        if (peer_version_.version != local.version) {
            last_error_ = "peer protocol version unsupported";
            return false;
        }
        if (peer_version_.network_id != local.network_id || peer_version_.genesis_hash != local.genesis_hash) {
            last_error_ = "peer advertised wrong network id or genesis hash";
            return false;
        }
        return true;
    };
    const auto send_verack = [&] {
        if (connection_.SendFrame(MakeVerackMessage())) return true;
        last_error_ = "failed to send verack";
        return false;
    };
    const auto receive_verack = [&] {
        Message frame;
        if (!connection_.ReceiveFrame(&frame)) {
            last_error_ = "failed to receive verack message";
            return false;
        }
        if (!IsVerackMessage(frame)) {
            last_error_ = "received unexpected message instead of verack";
            return false;
        }
        return true;
    };

    // The two orders mirror each other, so one end reads while the other writes. If both began
    // with a receive, each would wait until the socket timeout.
    if (outbound_) return send_version() && receive_version() && send_verack() && receive_verack();
    return receive_version() && send_version() && receive_verack() && send_verack();
}

bool PeerSession::RunTransportHandshake(const config::NetworkConfig& config, const VersionPayload& local) {
    const bool encrypted = negotiated_mode_ == kTransportModeEncrypted;
    const std::filesystem::path data_dir(config.data_dir);

    std::shared_ptr<const crypto::BPqDilithiumKey> identity;
    // A plaintext link must report an empty key.
    peer_identity_key_.clear();
    if (encrypted) {
        if (config.require_authenticated_transport && config.data_dir.empty()) {
            last_error_ = "authenticated transport requires data_dir";
            return false;
        }
        std::string error;
        // A null identity counts as a failure even on a true return, because its public key is
        // dereferenced after the handshake.
        if (!LoadOrCreateTransportIdentity(data_dir, &identity, &error) || identity == nullptr) {
            last_error_ = OrDefault(std::move(error), "failed to load transport identity");
            return false;
        }
    }

    // Read before the hand-over below, which leaves connection_ empty.
    const std::string peer_address = connection_.GetSocket().GetPeerAddress();
    // Only outbound encrypted links are ever recorded, so only outbound ones have a record to
    // check.
    if (outbound_ && !encrypted) {
        // A link that was encrypted before must not be talked down to plaintext.
        std::string error;
        if (!CheckEncryptedPeer(data_dir, peer_address, kEncryptedPeerCheck, &error)) {
            last_error_ = OrDefault(std::move(error), "encrypted transport downgrade rejected");
            return false;
        }
    }

    {
        // The lock ends with this block, before the blocking handshake, so a concurrent Close can
        // still take it and shut the socket down.
        std::lock_guard lock(connection_mutex_);
        transport_ = Transport(std::move(connection_));
    }

    bool handshake_ok = false;
    if (encrypted) {
        const uint8_t own_mode = static_cast<uint8_t>(local.transport_mode);
        const uint8_t peer_mode = static_cast<uint8_t>(peer_version_.transport_mode);
        const uint8_t own_request = local.encrypt_request ? 1 : 0;
        const uint8_t peer_request = peer_version_.encrypt_request ? 1 : 0;
        TransportAuthContext context;
        context.protocol_version = std::min(local.version, peer_version_.version);
        // Fields are ordered by role, not by own and peer, so both ends fill in the same values.
        // If the dialler offers services 5 and the listener 1, both write initiator 5 and
        // responder 1.
        context.initiator_services = outbound_ ? local.services : peer_version_.services;
        context.responder_services = outbound_ ? peer_version_.services : local.services;
        context.initiator_transport_mode = outbound_ ? own_mode : peer_mode;
        context.responder_transport_mode = outbound_ ? peer_mode : own_mode;
        context.initiator_encrypt_request = outbound_ ? own_request : peer_request;
        context.responder_encrypt_request = outbound_ ? peer_request : own_request;
        // Borrowed pointer: `identity` holds the key until this function returns, which outlasts
        // the handshake call.
        context.identity_key = identity.get();
        context.peer_identity_out = &peer_identity_key_;
        handshake_ok = transport_.Handshake(outbound_, true, &context);
    } else {
        handshake_ok = transport_.Handshake(outbound_, false, nullptr);
    }
    if (!handshake_ok) {
        last_error_ = encrypted ? "encrypted transport handshake failed" : "plaintext transport handshake failed";
        const std::string detail = transport_.LastError();
        if (!detail.empty()) last_error_ += ": " + detail;
        return false;
    }

    // This node reached itself (through its own seed entry or listening address) or a peer
    // reflects this node's identity back at it: both ends fail here, before anything about the
    // link is pinned or recorded.
    if (encrypted && peer_identity_key_ == identity->public_key) {
        last_error_ = kSelfConnectionError;
        return false;
    }

    // Runs only once the handshake has succeeded, so no key from a failed one reaches the pin
    // checks.
    if (encrypted && outbound_ && !CheckOutboundIdentity(config)) return false;

    // Lifts the handshake limit, as Receive may wait on a quiet peer for longer than that. It goes
    // through transport_ because the socket moved there.
    transport_.GetConnection().GetSocket().SetTimeouts(0);
    return true;
}

// Pins and the encrypted-peer record of an outbound encrypted link. Inbound peers are never
// pinned or recorded.
bool PeerSession::CheckOutboundIdentity(const config::NetworkConfig& config) {
    const std::filesystem::path data_dir(config.data_dir);
    const std::string peer_address = transport_.GetConnection().GetSocket().GetPeerAddress();

    if (config.require_authenticated_transport) {
        // Seeds are matched by the host as dialled, without its port: "host-a:9000" is looked up
        // as "host-a", by exact text.
        const std::string host = ExtractHost(remote_address_);
        const bool is_seed = !remote_address_.empty() &&
                             std::find(config.static_seeds.begin(), config.static_seeds.end(), host) !=
                                 config.static_seeds.end();
        if (is_seed) {
            bool found = false;
            std::string error;
            // Passing the seed pin does not replace the peer pin check below; a seed can be
            // subject to both.
            if (!CheckSeedPin(data_dir, peer_address, host, peer_identity_key_, &found, &error)) {
                last_error_ = OrDefault(std::move(error), "seed identity key mismatch");
                return false;
            }
        }
        // With new pins allowed, a caller that does not ask for pinning skips the check; with
        // new pins forbidden every outbound authenticated link must match a pin.
        if (!config.allow_new_pins || pin_identity_) {
            bool pinned = false;
            std::string error;
            if (!CheckPeerPin(data_dir, peer_address, peer_identity_key_, config.allow_new_pins, &pinned, &error)) {
                last_error_ = OrDefault(std::move(error), "peer identity key mismatch");
                return false;
            }
        }
    }

    std::string error;
    // Reached without required authentication too. This record is what the downgrade check in
    // RunTransportHandshake consults on a later plaintext dial, so failing to write it fails the
    // handshake. It comes last so that a link refused by a pin is not recorded.
    if (!CheckEncryptedPeer(data_dir, peer_address, kEncryptedPeerRecord, &error)) {
        last_error_ = OrDefault(std::move(error), "failed to persist encrypted transport pin");
        return false;
    }
    return true;
}

}  // namespace brivane::net
