#pragma once

// Every way an opening fails, sorted into the few kinds the rest of the extension acts on: the log reason
// of a TCP or UDP flow, and whether the failure counts against the proxy's health.

#include "shared/model/ConnectionLogDTO.h"

#include <cstdint>
#include <exception>

namespace muvelo {

// The order is fixed: the reason tables are indexed by it.
enum class ProxyConnectFailureKind : uint8_t {
    authenticationFailed,
    authenticationRequired,
    destinationRefused,
    connectFailed,
    passwordUnreadable,
    interfaceUnavailable,
    timedOut,
    malformedReply,
    transportRefused,
    realityNotAuthenticated,
    shadowTLSNotAuthenticated,
    sshHostKeyMismatch,
    sshAlgorithmsUnsupported,
    frontProxyFailed,
    frontProxyUnusable,
    other,
};

// Pure: inspects the error only. Anything not recognised (the connector's own errors among them) is other.
ProxyConnectFailureKind classifyConnectError(const std::exception_ptr& error);

ConnectionLogDTO::FailureReason tcpFailureReason(ProxyConnectFailureKind kind);
// A flow without a fallback path gets udpRelayFailedWithoutFallback, unless its password was unreadable.
ConnectionLogDTO::FailureReason udpFailureReason(ProxyConnectFailureKind kind, bool withoutFallback);
// Refused destinations, local credential or interface problems and failing front proxies do not.
bool countsAgainstProxy(ProxyConnectFailureKind kind);
// The proxy turned the destination down as unreachable: SOCKS5 replies 1, 3, 4, 6 and 8, HTTP CONNECT
// statuses 502, 503 and 504.
bool rejectsTargetAsUnreachable(const std::exception_ptr& error);

} // namespace muvelo
