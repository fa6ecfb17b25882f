// Sorting opening failures into kinds, and the log reasons and health weight of each kind.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using ConnectFailureKind = ProxyConnectFailureKind;
using ConnectFailureReason = ConnectionLogDTO::FailureReason;

TEST(ProxyConnectFailure, ClassifiesEveryKnownError) {
    using S = SOCKS5Error::Case;
    using H = HTTPProxyError::Case;
    using PTE = ProxyTransportConnectionError;
    struct Row {
        const char* name;
        std::exception_ptr error;
        ConnectFailureKind expected;
    };
    auto e = [](auto error) { return std::make_exception_ptr(error); };
    const Row rows[] = {
        {"socks5 refused reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), ConnectFailureKind::destinationRefused},
        {"socks5 general failure reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::generalFailure)), ConnectFailureKind::destinationRefused},
        {"socks5 control connection", e(SOCKS5Error::controlConnectionFailed("x")), ConnectFailureKind::connectFailed},
        {"socks5 invalid response", e(SOCKS5Error(S::invalidResponse)), ConnectFailureKind::malformedReply},
        {"socks5 closed", e(SOCKS5Error(S::connectionClosed)), ConnectFailureKind::malformedReply},
        {"socks5 auth failed", e(SOCKS5Error(S::authenticationFailed)), ConnectFailureKind::authenticationFailed},
        {"socks5 auth required", e(SOCKS5Error(S::authenticationRequired)), ConnectFailureKind::authenticationRequired},
        {"socks5 timeout", e(SOCKS5Error(S::timeout)), ConnectFailureKind::timedOut},
        {"socks5 no acceptable method", e(SOCKS5Error(S::noAcceptableAuthMethod)), ConnectFailureKind::other},
        {"socks5 link failed", e(SOCKS5Error::linkFailed("reset")), ConnectFailureKind::other},
        {"socks5 name too long", e(SOCKS5Error::domainNameTooLong(300)), ConnectFailureKind::other},
        {"socks5 credentials too long", e(SOCKS5Error(S::credentialsTooLong)), ConnectFailureKind::other},
        {"socks5 udp associate", e(SOCKS5Error::udpAssociateFailed(SOCKS5Reply::commandNotSupported)), ConnectFailureKind::other},
        {"http 403", e(HTTPProxyError::connectionFailed(403, "Forbidden")), ConnectFailureKind::destinationRefused},
        {"http 502", e(HTTPProxyError::connectionFailed(502, "Bad Gateway")), ConnectFailureKind::destinationRefused},
        {"http invalid response", e(HTTPProxyError(H::invalidResponse)), ConnectFailureKind::malformedReply},
        {"http closed", e(HTTPProxyError(H::connectionClosed)), ConnectFailureKind::malformedReply},
        {"http status line", e(HTTPProxyError(H::invalidStatusLine)), ConnectFailureKind::malformedReply},
        {"http 407 without credentials", e(HTTPProxyError(H::authenticationRequired)), ConnectFailureKind::authenticationRequired},
        {"http 407 with credentials", e(HTTPProxyError(H::authenticationFailed)), ConnectFailureKind::authenticationFailed},
        {"http timeout", e(HTTPProxyError(H::timeout)), ConnectFailureKind::timedOut},
        {"http link failed", e(HTTPProxyError::linkFailed("reset")), ConnectFailureKind::other},
        {"shadowsocks bad reply", e(ShadowsocksError::badReply("x")), ConnectFailureKind::malformedReply},
        {"shadowsocks decryption", e(ShadowsocksError::decryptionFailed()), ConnectFailureKind::malformedReply},
        {"shadowsocks clock skew", e(ShadowsocksError::clockSkew()), ConnectFailureKind::malformedReply},
        {"shadowsocks no password", e(ShadowsocksError::passwordMissing()), ConnectFailureKind::authenticationRequired},
        {"shadowsocks key", e(ShadowsocksError::invalidKey("x")), ConnectFailureKind::other},
        {"shadowsocks datagram", e(ShadowsocksError::malformedDatagram("x")), ConnectFailureKind::other},
        {"shadowsocks name too long", e(ShadowsocksError::addressTooLong()), ConnectFailureKind::other},
        {"unreadable password", e(ProxyCredentialError::storedPasswordUnreadable()), ConnectFailureKind::passwordUnreadable},
        {"missing interface", e(OutboundInterfaceError::unavailable("wg0")), ConnectFailureKind::interfaceUnavailable},
        {"front unresolvable", e(FrontProxyError::unresolvable("loop")), ConnectFailureKind::frontProxyUnusable},
        {"front unresolved", e(FrontProxyError::unresolved()), ConnectFailureKind::frontProxyUnusable},
        {"front needs own connection", e(FrontProxyError::needsConnectionOfItsOwn()), ConnectFailureKind::frontProxyUnusable},
        {"front failed", e(FrontProxyError::frontFailed("hop", "refused")), ConnectFailureKind::frontProxyFailed},
        {"front relay failed", e(FrontProxyError::relayFailed("x")), ConnectFailureKind::other},
        {"vless bad reply", e(VLESSError::badReply("version 1")), ConnectFailureKind::malformedReply},
        {"vless no user ID", e(VLESSError::userIDMissing()), ConnectFailureKind::authenticationRequired},
        {"vless invalid user ID", e(VLESSError::invalidUserID()), ConnectFailureKind::other},
        {"vless datagram too large", e(VLESSError::datagramTooLarge(8193)), ConnectFailureKind::other},
        {"vless name too long", e(VLESSError::addressTooLong()), ConnectFailureKind::other},
        {"xudp malformed frame", e(XUDPError::malformedFrame("status 9")), ConnectFailureKind::malformedReply},
        {"xudp ended by server", e(XUDPError::endedByServer()), ConnectFailureKind::other},
        {"xudp datagram too large", e(XUDPError::datagramTooLarge(8193)), ConnectFailureKind::other},
        {"xudp name too long", e(XUDPError::addressTooLong()), ConnectFailureKind::other},
        {"reality not authenticated", e(RealityError::notAuthenticated("a chain of 2 certificates")),
         ConnectFailureKind::realityNotAuthenticated},
        {"reality alert", e(RealityError::alert(40)), ConnectFailureKind::malformedReply},
        {"reality finished mismatch", e(RealityError::finishedMismatch()), ConnectFailureKind::malformedReply},
        {"reality short id", e(RealityError::invalidShortID()), ConnectFailureKind::other},
        {"reality key", e(RealityError::keyUnavailable("x")), ConnectFailureKind::other},
        {"shadowtls not authenticated", e(ShadowTLSError::notAuthenticated()), ConnectFailureKind::shadowTLSNotAuthenticated},
        {"shadowtls record", e(ShadowTLSError::unexpectedRecord(22)), ConnectFailureKind::malformedReply},
        {"shadowtls mac", e(ShadowTLSError::badRecordMAC()), ConnectFailureKind::malformedReply},
        {"shadowtls password", e(ShadowTLSError::passwordMissing()), ConnectFailureKind::other},
        {"http2 protocol error", e(HTTP2Error::connectionError(1, "x")), ConnectFailureKind::malformedReply},
        {"http2 internal error", e(HTTP2Error::connectionError(2, "x")), ConnectFailureKind::other},
        {"http2 connect error reset", e(HTTP2Error::streamReset(10)), ConnectFailureKind::destinationRefused},
        {"http2 cancel reset", e(HTTP2Error::streamReset(8)), ConnectFailureKind::other},
        {"http2 not h2", e(HTTP2Error::alpnNotH2("http/1.1")), ConnectFailureKind::malformedReply},
        {"http2 settings timeout", e(HTTP2Error::settingsTimeout()), ConnectFailureKind::timedOut},
        {"http2 goaway", e(HTTP2Error::goAway(0, "")), ConnectFailureKind::other},
        {"http2 no stream", e(HTTP2Error::noStreamAvailable()), ConnectFailureKind::other},
        {"connect 407", e(HTTP2ConnectError::authenticationRequired(407)), ConnectFailureKind::authenticationRequired},
        {"connect 401 with credentials", e(HTTP2ConnectError::authenticationFailed(401)),
         ConnectFailureKind::authenticationFailed},
        {"connect 403", e(HTTP2ConnectError::refused(403)), ConnectFailureKind::destinationRefused},
        {"connect malformed", e(HTTP2ConnectError::malformedResponse()), ConnectFailureKind::malformedReply},
        {"connect timed out", e(HTTP2ConnectError::timedOut()), ConnectFailureKind::timedOut},
        {"xhttp status", e(XHTTPError::status(404, "download")), ConnectFailureKind::transportRefused},
        {"xhttp settings", e(XHTTPError::settings("notJSON")), ConnectFailureKind::other},
        {"xhttp closed", e(XHTTPError::connectionClosed("reset")), ConnectFailureKind::other},
        {"grpc http status", e(GRPCError::httpStatus(404)), ConnectFailureKind::transportRefused},
        {"grpc not grpc", e(GRPCError::notGRPC("text/html")), ConnectFailureKind::transportRefused},
        {"grpc not found", e(GRPCError::status(5, "")), ConnectFailureKind::transportRefused},
        {"grpc unimplemented", e(GRPCError::status(12, "")), ConnectFailureKind::transportRefused},
        {"grpc unauthenticated", e(GRPCError::status(16, "")), ConnectFailureKind::authenticationFailed},
        {"grpc unavailable", e(GRPCError::status(14, "")), ConnectFailureKind::malformedReply},
        {"grpc malformed", e(GRPCError::malformedMessage("x")), ConnectFailureKind::malformedReply},
        {"grpc no status", e(GRPCError::missingStatus()), ConnectFailureKind::malformedReply},
        {"grpc unanswered", e(GRPCError::unanswered(30)), ConnectFailureKind::timedOut},
        // The connector's own readiness errors stay other; callers that care look at them themselves.
        {"readiness timeout", e(ProxyConnectorError(ProxyConnectorError::Case::timeout)), ConnectFailureKind::other},
        {"readiness failed", e(ProxyConnectorError::connectionFailed("refused")), ConnectFailureKind::other},
        {"kind unavailable", e(ProxyConnectorError::kindUnavailable(ProxyType::ssh)), ConnectFailureKind::other},
        {"transport timeout", e(PTE(PTE::Timeout{})), ConnectFailureKind::other},
        {"transport refused", e(PTE(PTE::ConnectionFailed{"refused"})), ConnectFailureKind::other},
        {"cancellation", e(CancellationError()), ConnectFailureKind::other},
        {"foreign exception", e(std::runtime_error("x")), ConnectFailureKind::other},
        {"not an exception at all", e(42), ConnectFailureKind::other},
        {"no error", nullptr, ConnectFailureKind::other},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(classifyConnectError(r.error), r.expected);
    }
}

TEST(ProxyConnectFailure, ReasonsAndHealthWeightOfEveryKind) {
    struct Row {
        ConnectFailureKind kind;
        ConnectFailureReason tcp;
        ConnectFailureReason udp;
        bool counts;
    };
    const Row rows[] = {
        {ConnectFailureKind::authenticationFailed, ConnectFailureReason::proxyAuthenticationFailed, ConnectFailureReason::proxyAuthenticationFailed, true},
        {ConnectFailureKind::authenticationRequired, ConnectFailureReason::proxyAuthenticationRequired, ConnectFailureReason::proxyAuthenticationRequired, true},
        {ConnectFailureKind::destinationRefused, ConnectFailureReason::proxyRefusedDestination, ConnectFailureReason::udpRelayFailed, false},
        {ConnectFailureKind::connectFailed, ConnectFailureReason::proxyConnectFailed, ConnectFailureReason::proxyConnectFailed, true},
        {ConnectFailureKind::passwordUnreadable, ConnectFailureReason::proxyPasswordUnreadable, ConnectFailureReason::proxyPasswordUnreadable, false},
        {ConnectFailureKind::interfaceUnavailable, ConnectFailureReason::outboundInterfaceUnavailable, ConnectFailureReason::outboundInterfaceUnavailable, false},
        {ConnectFailureKind::timedOut, ConnectFailureReason::proxyTimedOut, ConnectFailureReason::udpRelayFailed, true},
        {ConnectFailureKind::malformedReply, ConnectFailureReason::proxyMalformedReply, ConnectFailureReason::udpRelayFailed, true},
        {ConnectFailureKind::transportRefused, ConnectFailureReason::proxyWebSocketRefused, ConnectFailureReason::proxyWebSocketRefused, true},
        {ConnectFailureKind::realityNotAuthenticated, ConnectFailureReason::proxyRealityNotAuthenticated, ConnectFailureReason::proxyRealityNotAuthenticated, true},
        {ConnectFailureKind::shadowTLSNotAuthenticated, ConnectFailureReason::proxyShadowTLSNotAuthenticated, ConnectFailureReason::proxyShadowTLSNotAuthenticated,
         true},
        {ConnectFailureKind::sshHostKeyMismatch, ConnectFailureReason::proxySSHHostKeyMismatch, ConnectFailureReason::proxySSHHostKeyMismatch, true},
        {ConnectFailureKind::sshAlgorithmsUnsupported, ConnectFailureReason::proxySSHAlgorithmsUnsupported, ConnectFailureReason::proxySSHAlgorithmsUnsupported,
         true},
        {ConnectFailureKind::frontProxyFailed, ConnectFailureReason::frontProxyFailed, ConnectFailureReason::frontProxyFailed, false},
        {ConnectFailureKind::frontProxyUnusable, ConnectFailureReason::frontProxyUnusable, ConnectFailureReason::frontProxyUnusable, false},
        {ConnectFailureKind::other, ConnectFailureReason::proxyConnectFailed, ConnectFailureReason::udpRelayFailed, true},
    };
    ASSERT_EQ(std::size(rows), 16u);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind));
        EXPECT_EQ(tcpFailureReason(r.kind), r.tcp);
        EXPECT_EQ(udpFailureReason(r.kind, false), r.udp);
        EXPECT_EQ(udpFailureReason(r.kind, true), r.kind == ConnectFailureKind::passwordUnreadable
                                                      ? ConnectFailureReason::proxyPasswordUnreadable
                                                      : ConnectFailureReason::udpRelayFailedWithoutFallback);
        EXPECT_EQ(countsAgainstProxy(r.kind), r.counts);
    }
}

} // namespace
} // namespace muvelo
