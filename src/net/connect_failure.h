#ifndef BRIVANE_NET_CONNECT_FAILURE_H
#define BRIVANE_NET_CONNECT_FAILURE_H

namespace brivane::net {

// Why an outbound connection did not come about, as far as the dialling side can tell.
enum class ConnectFailure {
    kNone,              // it connected, or nothing was tried yet
    kAlreadyConnected,  // a session to that endpoint or identity key exists
    kBanned,            // the target's address is banned here
    kPeerLimit,         // the outbound side (or the target's group) is full
    kRefused,           // the remote refused the connection or closed it during the handshake
    kTimedOut,          // the dial or the handshake ran out of time
    kUnresolved,        // the host name did not resolve: nothing was dialled
    kNetworkUnreachable,  // no route to the target's network
    kHostUnreachable,     // no route to the target host
    kOther,             // anything else: the error text says what
};

// The words for a failure in a log line, or nullptr for kNone and kOther (where the caller has
// the error text).
inline const char* DescribeConnectFailure(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::kAlreadyConnected:
            return "already connected to that endpoint or identity key";
        case ConnectFailure::kBanned:
            return "banned";
        case ConnectFailure::kPeerLimit:
            return "outbound peer limit reached";
        case ConnectFailure::kRefused:
            return "refused by the remote";
        case ConnectFailure::kTimedOut:
            return "timed out";
        case ConnectFailure::kUnresolved:
            return "host name does not resolve (no connection was tried)";
        case ConnectFailure::kNetworkUnreachable:
            return "network unreachable";
        case ConnectFailure::kHostUnreachable:
            return "host unreachable";
        case ConnectFailure::kNone:
        case ConnectFailure::kOther:
            break;
    }
    return nullptr;
}

}  // namespace brivane::net

#endif  // BRIVANE_NET_CONNECT_FAILURE_H
