#include "extension/connector/ProxyConnectFailure.h"

#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/SOCKS5.h"

#include <array>

namespace muvelo {

namespace {

using FailureKind = ProxyConnectFailureKind;
using Reason = ConnectionLogDTO::FailureReason;

struct FailureKindRow {
    Reason tcp;
    Reason udp;
    bool countsAgainstProxy;
};

constexpr std::array<FailureKindRow, 16> failureKindRows = {{
    {Reason::proxyAuthenticationFailed, Reason::proxyAuthenticationFailed, true},
    {Reason::proxyAuthenticationRequired, Reason::proxyAuthenticationRequired, true},
    {Reason::proxyRefusedDestination, Reason::udpRelayFailed, false},
    {Reason::proxyConnectFailed, Reason::proxyConnectFailed, true},
    {Reason::proxyPasswordUnreadable, Reason::proxyPasswordUnreadable, false},
    {Reason::outboundInterfaceUnavailable, Reason::outboundInterfaceUnavailable, false},
    {Reason::proxyTimedOut, Reason::udpRelayFailed, true},
    {Reason::proxyMalformedReply, Reason::udpRelayFailed, true},
    {Reason::proxyWebSocketRefused, Reason::proxyWebSocketRefused, true},
    {Reason::proxyRealityNotAuthenticated, Reason::proxyRealityNotAuthenticated, true},
    {Reason::proxyShadowTLSNotAuthenticated, Reason::proxyShadowTLSNotAuthenticated, true},
    {Reason::proxySSHHostKeyMismatch, Reason::proxySSHHostKeyMismatch, true},
    {Reason::proxySSHAlgorithmsUnsupported, Reason::proxySSHAlgorithmsUnsupported, true},
    {Reason::frontProxyFailed, Reason::frontProxyFailed, false},
    {Reason::frontProxyUnusable, Reason::frontProxyUnusable, false},
    {Reason::proxyConnectFailed, Reason::udpRelayFailed, true},
}};

const FailureKindRow& failureKindRow(FailureKind kind) { return failureKindRows.at(static_cast<std::size_t>(kind)); }

FailureKind socks5FailureKind(const SOCKS5Error& e) {
    using C = SOCKS5Error::Case;
    switch (e.errorCase()) {
    case C::connectionFailed: return FailureKind::destinationRefused;
    case C::controlConnectionFailed: return FailureKind::connectFailed;
    case C::invalidResponse:
    case C::connectionClosed: return FailureKind::malformedReply;
    case C::authenticationFailed: return FailureKind::authenticationFailed;
    case C::authenticationRequired: return FailureKind::authenticationRequired;
    case C::timeout: return FailureKind::timedOut;
    default: return FailureKind::other;
    }
}

FailureKind httpProxyFailureKind(const HTTPProxyError& e) {
    using C = HTTPProxyError::Case;
    switch (e.errorCase()) {
    case C::connectionFailed: return FailureKind::destinationRefused;
    case C::invalidResponse:
    case C::connectionClosed:
    case C::invalidStatusLine: return FailureKind::malformedReply;
    case C::authenticationRequired: return FailureKind::authenticationRequired;
    case C::authenticationFailed: return FailureKind::authenticationFailed;
    case C::timeout: return FailureKind::timedOut;
    case C::linkFailed: return FailureKind::other;
    }
    return FailureKind::other;
}

FailureKind frontProxyFailureKind(const FrontProxyError& e) {
    using C = FrontProxyError::Case;
    switch (e.errorCase()) {
    case C::unresolvable:
    case C::unresolved:
    case C::needsConnectionOfItsOwn: return FailureKind::frontProxyUnusable;
    case C::frontFailed: return FailureKind::frontProxyFailed;
    case C::relayFailed: return FailureKind::other;
    }
    return FailureKind::other;
}

} // namespace

ProxyConnectFailureKind classifyConnectError(const std::exception_ptr& error) {
    if (!error) return FailureKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const SOCKS5Error& e) {
        return socks5FailureKind(e);
    } catch (const HTTPProxyError& e) {
        return httpProxyFailureKind(e);
    } catch (const ProxyCredentialError&) {
        return FailureKind::passwordUnreadable;
    } catch (const OutboundInterfaceError&) {
        return FailureKind::interfaceUnavailable;
    } catch (const FrontProxyError& e) {
        return frontProxyFailureKind(e);
    } catch (...) {
        return FailureKind::other;
    }
}

ConnectionLogDTO::FailureReason tcpFailureReason(ProxyConnectFailureKind kind) { return failureKindRow(kind).tcp; }

ConnectionLogDTO::FailureReason udpFailureReason(ProxyConnectFailureKind kind, bool withoutFallback) {
    if (kind == FailureKind::passwordUnreadable) return Reason::proxyPasswordUnreadable;
    if (withoutFallback) return Reason::udpRelayFailedWithoutFallback;
    return failureKindRow(kind).udp;
}

bool countsAgainstProxy(ProxyConnectFailureKind kind) { return failureKindRow(kind).countsAgainstProxy; }

} // namespace muvelo
