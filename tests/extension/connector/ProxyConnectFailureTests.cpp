// Sorting opening failures into kinds, and the log reasons and health weight of each kind.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using FailureKind = ProxyConnectFailureKind;
using Reason = ConnectionLogDTO::FailureReason;

TEST(ProxyConnectFailure, ClassifiesEveryKnownError) {
    using S = SOCKS5Error::Case;
    using H = HTTPProxyError::Case;
    using PTE = ProxyTransportConnectionError;
    struct Row {
        const char* name;
        std::exception_ptr error;
        FailureKind expected;
    };
    auto e = [](auto error) { return std::make_exception_ptr(error); };
    const Row rows[] = {
        {"socks5 refused reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), FailureKind::destinationRefused},
        {"socks5 general failure reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::generalFailure)), FailureKind::destinationRefused},
        {"socks5 control connection", e(SOCKS5Error::controlConnectionFailed("x")), FailureKind::connectFailed},
        {"socks5 invalid response", e(SOCKS5Error(S::invalidResponse)), FailureKind::malformedReply},
        {"socks5 closed", e(SOCKS5Error(S::connectionClosed)), FailureKind::malformedReply},
        {"socks5 auth failed", e(SOCKS5Error(S::authenticationFailed)), FailureKind::authenticationFailed},
        {"socks5 auth required", e(SOCKS5Error(S::authenticationRequired)), FailureKind::authenticationRequired},
        {"socks5 timeout", e(SOCKS5Error(S::timeout)), FailureKind::timedOut},
        {"socks5 no acceptable method", e(SOCKS5Error(S::noAcceptableAuthMethod)), FailureKind::other},
        {"socks5 link failed", e(SOCKS5Error::linkFailed("reset")), FailureKind::other},
        {"socks5 name too long", e(SOCKS5Error::domainNameTooLong(300)), FailureKind::other},
        {"socks5 credentials too long", e(SOCKS5Error(S::credentialsTooLong)), FailureKind::other},
        {"socks5 udp associate", e(SOCKS5Error::udpAssociateFailed(SOCKS5Reply::commandNotSupported)), FailureKind::other},
        {"http 403", e(HTTPProxyError::connectionFailed(403, "Forbidden")), FailureKind::destinationRefused},
        {"http 502", e(HTTPProxyError::connectionFailed(502, "Bad Gateway")), FailureKind::destinationRefused},
        {"http invalid response", e(HTTPProxyError(H::invalidResponse)), FailureKind::malformedReply},
        {"http closed", e(HTTPProxyError(H::connectionClosed)), FailureKind::malformedReply},
        {"http status line", e(HTTPProxyError(H::invalidStatusLine)), FailureKind::malformedReply},
        {"http 407 without credentials", e(HTTPProxyError(H::authenticationRequired)), FailureKind::authenticationRequired},
        {"http 407 with credentials", e(HTTPProxyError(H::authenticationFailed)), FailureKind::authenticationFailed},
        {"http timeout", e(HTTPProxyError(H::timeout)), FailureKind::timedOut},
        {"http link failed", e(HTTPProxyError::linkFailed("reset")), FailureKind::other},
        {"unreadable password", e(ProxyCredentialError::storedPasswordUnreadable()), FailureKind::passwordUnreadable},
        {"missing interface", e(OutboundInterfaceError::unavailable("wg0")), FailureKind::interfaceUnavailable},
        {"front unresolvable", e(FrontProxyError::unresolvable("loop")), FailureKind::frontProxyUnusable},
        {"front unresolved", e(FrontProxyError::unresolved()), FailureKind::frontProxyUnusable},
        {"front needs own connection", e(FrontProxyError::needsConnectionOfItsOwn()), FailureKind::frontProxyUnusable},
        {"front failed", e(FrontProxyError::frontFailed("hop", "refused")), FailureKind::frontProxyFailed},
        {"front relay failed", e(FrontProxyError::relayFailed("x")), FailureKind::other},
        // The connector's own readiness errors stay other; callers that care look at them themselves.
        {"readiness timeout", e(ProxyConnectorError(ProxyConnectorError::Case::timeout)), FailureKind::other},
        {"readiness failed", e(ProxyConnectorError::connectionFailed("refused")), FailureKind::other},
        {"kind unavailable", e(ProxyConnectorError::kindUnavailable(ProxyType::ssh)), FailureKind::other},
        {"transport timeout", e(PTE(PTE::Timeout{})), FailureKind::other},
        {"transport refused", e(PTE(PTE::ConnectionFailed{"refused"})), FailureKind::other},
        {"cancellation", e(CancellationError()), FailureKind::other},
        {"foreign exception", e(std::runtime_error("x")), FailureKind::other},
        {"not an exception at all", e(42), FailureKind::other},
        {"no error", nullptr, FailureKind::other},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(classifyConnectError(r.error), r.expected);
    }
}

TEST(ProxyConnectFailure, ReasonsAndHealthWeightOfEveryKind) {
    struct Row {
        FailureKind kind;
        Reason tcp;
        Reason udp;
        bool counts;
    };
    const Row rows[] = {
        {FailureKind::authenticationFailed, Reason::proxyAuthenticationFailed, Reason::proxyAuthenticationFailed, true},
        {FailureKind::authenticationRequired, Reason::proxyAuthenticationRequired, Reason::proxyAuthenticationRequired, true},
        {FailureKind::destinationRefused, Reason::proxyRefusedDestination, Reason::udpRelayFailed, false},
        {FailureKind::connectFailed, Reason::proxyConnectFailed, Reason::proxyConnectFailed, true},
        {FailureKind::passwordUnreadable, Reason::proxyPasswordUnreadable, Reason::proxyPasswordUnreadable, false},
        {FailureKind::interfaceUnavailable, Reason::outboundInterfaceUnavailable, Reason::outboundInterfaceUnavailable, false},
        {FailureKind::timedOut, Reason::proxyTimedOut, Reason::udpRelayFailed, true},
        {FailureKind::malformedReply, Reason::proxyMalformedReply, Reason::udpRelayFailed, true},
        {FailureKind::transportRefused, Reason::proxyWebSocketRefused, Reason::proxyWebSocketRefused, true},
        {FailureKind::realityNotAuthenticated, Reason::proxyRealityNotAuthenticated, Reason::proxyRealityNotAuthenticated, true},
        {FailureKind::shadowTLSNotAuthenticated, Reason::proxyShadowTLSNotAuthenticated, Reason::proxyShadowTLSNotAuthenticated,
         true},
        {FailureKind::sshHostKeyMismatch, Reason::proxySSHHostKeyMismatch, Reason::proxySSHHostKeyMismatch, true},
        {FailureKind::sshAlgorithmsUnsupported, Reason::proxySSHAlgorithmsUnsupported, Reason::proxySSHAlgorithmsUnsupported,
         true},
        {FailureKind::frontProxyFailed, Reason::frontProxyFailed, Reason::frontProxyFailed, false},
        {FailureKind::frontProxyUnusable, Reason::frontProxyUnusable, Reason::frontProxyUnusable, false},
        {FailureKind::other, Reason::proxyConnectFailed, Reason::udpRelayFailed, true},
    };
    ASSERT_EQ(std::size(rows), 16u);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind));
        EXPECT_EQ(tcpFailureReason(r.kind), r.tcp);
        EXPECT_EQ(udpFailureReason(r.kind, false), r.udp);
        EXPECT_EQ(udpFailureReason(r.kind, true), r.kind == FailureKind::passwordUnreadable
                                                      ? Reason::proxyPasswordUnreadable
                                                      : Reason::udpRelayFailedWithoutFallback);
        EXPECT_EQ(countsAgainstProxy(r.kind), r.counts);
    }
}

} // namespace
} // namespace muvelo
