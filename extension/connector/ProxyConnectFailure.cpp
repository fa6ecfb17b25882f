#include "extension/connector/ProxyConnectFailure.h"

#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/SOCKS5.h"

#include <array>

namespace muvelo {

namespace {

using ClassifiedKind = ProxyConnectFailureKind;
using ClassifiedReason = ConnectionLogDTO::FailureReason;

struct FailureKindRow {
    ClassifiedReason tcp;
    ClassifiedReason udp;
    bool countsAgainstProxy;
};

constexpr std::array<FailureKindRow, 16> failureKindRows = {{
    {ClassifiedReason::proxyAuthenticationFailed, ClassifiedReason::proxyAuthenticationFailed, true},
    {ClassifiedReason::proxyAuthenticationRequired, ClassifiedReason::proxyAuthenticationRequired, true},
    {ClassifiedReason::proxyRefusedDestination, ClassifiedReason::udpRelayFailed, false},
    {ClassifiedReason::proxyConnectFailed, ClassifiedReason::proxyConnectFailed, true},
    {ClassifiedReason::proxyPasswordUnreadable, ClassifiedReason::proxyPasswordUnreadable, false},
    {ClassifiedReason::outboundInterfaceUnavailable, ClassifiedReason::outboundInterfaceUnavailable, false},
    {ClassifiedReason::proxyTimedOut, ClassifiedReason::udpRelayFailed, true},
    {ClassifiedReason::proxyMalformedReply, ClassifiedReason::udpRelayFailed, true},
    {ClassifiedReason::proxyWebSocketRefused, ClassifiedReason::proxyWebSocketRefused, true},
    {ClassifiedReason::proxyRealityNotAuthenticated, ClassifiedReason::proxyRealityNotAuthenticated, true},
    {ClassifiedReason::proxyShadowTLSNotAuthenticated, ClassifiedReason::proxyShadowTLSNotAuthenticated, true},
    {ClassifiedReason::proxySSHHostKeyMismatch, ClassifiedReason::proxySSHHostKeyMismatch, true},
    {ClassifiedReason::proxySSHAlgorithmsUnsupported, ClassifiedReason::proxySSHAlgorithmsUnsupported, true},
    {ClassifiedReason::frontProxyFailed, ClassifiedReason::frontProxyFailed, false},
    {ClassifiedReason::frontProxyUnusable, ClassifiedReason::frontProxyUnusable, false},
    {ClassifiedReason::proxyConnectFailed, ClassifiedReason::udpRelayFailed, true},
}};

const FailureKindRow& failureKindRow(ClassifiedKind kind) { return failureKindRows.at(static_cast<std::size_t>(kind)); }

ClassifiedKind socks5FailureKind(const SOCKS5Error& e) {
    using C = SOCKS5Error::Case;
    switch (e.errorCase()) {
    case C::connectionFailed: return ClassifiedKind::destinationRefused;
    case C::controlConnectionFailed: return ClassifiedKind::connectFailed;
    case C::invalidResponse:
    case C::connectionClosed: return ClassifiedKind::malformedReply;
    case C::authenticationFailed: return ClassifiedKind::authenticationFailed;
    case C::authenticationRequired: return ClassifiedKind::authenticationRequired;
    case C::timeout: return ClassifiedKind::timedOut;
    default: return ClassifiedKind::other;
    }
}

ClassifiedKind httpProxyFailureKind(const HTTPProxyError& e) {
    using C = HTTPProxyError::Case;
    switch (e.errorCase()) {
    case C::connectionFailed: return ClassifiedKind::destinationRefused;
    case C::invalidResponse:
    case C::connectionClosed:
    case C::invalidStatusLine: return ClassifiedKind::malformedReply;
    case C::authenticationRequired: return ClassifiedKind::authenticationRequired;
    case C::authenticationFailed: return ClassifiedKind::authenticationFailed;
    case C::timeout: return ClassifiedKind::timedOut;
    case C::linkFailed: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind frontProxyFailureKind(const FrontProxyError& e) {
    using C = FrontProxyError::Case;
    switch (e.errorCase()) {
    case C::unresolvable:
    case C::unresolved:
    case C::needsConnectionOfItsOwn: return ClassifiedKind::frontProxyUnusable;
    case C::frontFailed: return ClassifiedKind::frontProxyFailed;
    case C::relayFailed: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind vlessFailureKind(const VLESSError& e) {
    switch (e.errorCase()) {
    case VLESSError::Case::badReply:
    case VLESSError::Case::cutShort: return ClassifiedKind::malformedReply;
    case VLESSError::Case::userIDMissing: return ClassifiedKind::authenticationRequired;
    default: return ClassifiedKind::other;
    }
}

ClassifiedKind xudpFailureKind(const XUDPError& e) {
    return e.errorCase() == XUDPError::Case::malformedFrame ? ClassifiedKind::malformedReply : ClassifiedKind::other;
}

ClassifiedKind realityFailureKind(const RealityError& e) {
    using C = RealityError::Case;
    switch (e.errorCase()) {
    case C::notAuthenticated: return ClassifiedKind::realityNotAuthenticated;
    case C::serverChoseUnoffered:
    case C::unexpectedMessage:
    case C::recordOverflow:
    case C::decodeError:
    case C::alert:
    case C::helloRetryRequested:
    case C::downgradeDetected:
    case C::badRecordMAC:
    case C::finishedMismatch: return ClassifiedKind::malformedReply;
    case C::keyUnavailable:
    case C::transportUnsupported:
    case C::invalidPublicKey:
    case C::invalidShortID:
    case C::invalidServerName: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind shadowTLSFailureKind(const ShadowTLSError& e) {
    using C = ShadowTLSError::Case;
    switch (e.errorCase()) {
    case C::notAuthenticated: return ClassifiedKind::shadowTLSNotAuthenticated;
    case C::unexpectedRecord:
    case C::badRecordMAC: return ClassifiedKind::malformedReply;
    case C::keyUnavailable:
    case C::passwordMissing:
    case C::invalidServerName: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind shadowsocksFailureKind(const ShadowsocksError& e) {
    using C = ShadowsocksError::Case;
    switch (e.errorCase()) {
    case C::badReply:
    case C::decryptionFailed:
    case C::clockSkew:
    case C::cutShort: return ClassifiedKind::malformedReply;
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::invalidKey:
    case C::malformedDatagram:
    case C::addressTooLong: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

// The wire values compared are RFC 9113's error codes and gRPC's status codes.
ClassifiedKind http2FailureKind(const HTTP2Error& e) {
    using C = HTTP2Error::Case;
    switch (e.kind()) {
    case C::connectionError:
        return e.code().rawValue == HTTP2ErrorCode::internalError ? ClassifiedKind::other : ClassifiedKind::malformedReply;
    case C::streamReset:
        return e.code().rawValue == HTTP2ErrorCode::connectError ? ClassifiedKind::destinationRefused : ClassifiedKind::other;
    case C::alpnNotH2: return ClassifiedKind::malformedReply;
    case C::settingsTimeout: return ClassifiedKind::timedOut;
    case C::goAway:
    case C::connectionClosed:
    case C::noStreamAvailable:
    case C::connectUDPUnsupported: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind http2ConnectFailureKind(const HTTP2ConnectError& e) {
    using C = HTTP2ConnectError::Case;
    switch (e.kind()) {
    case C::authenticationRequired: return ClassifiedKind::authenticationRequired;
    case C::authenticationFailed: return ClassifiedKind::authenticationFailed;
    case C::refused: return ClassifiedKind::destinationRefused;
    case C::malformedResponse: return ClassifiedKind::malformedReply;
    case C::timedOut: return ClassifiedKind::timedOut;
    }
    return ClassifiedKind::other;
}

ClassifiedKind grpcFailureKind(const GRPCError& e) {
    using C = GRPCError::Case;
    switch (e.kind()) {
    case C::httpStatus:
    case C::notGRPC: return ClassifiedKind::transportRefused;
    case C::status:
        if (e.code() == 5 || e.code() == 12) return ClassifiedKind::transportRefused;  // not found, unimplemented
        return e.code() == 16 ? ClassifiedKind::authenticationFailed : ClassifiedKind::malformedReply;  // unauthenticated
    case C::malformedMessage:
    case C::missingStatus: return ClassifiedKind::malformedReply;
    case C::unanswered: return ClassifiedKind::timedOut;
    }
    return ClassifiedKind::other;
}

} // namespace

ProxyConnectFailureKind classifyConnectError(const std::exception_ptr& error) {
    if (!error) return ClassifiedKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const SOCKS5Error& e) {
        return socks5FailureKind(e);
    } catch (const HTTPProxyError& e) {
        return httpProxyFailureKind(e);
    } catch (const ShadowsocksError& e) {
        return shadowsocksFailureKind(e);
    } catch (const RealityError& e) {
        return realityFailureKind(e);
    } catch (const ShadowTLSError& e) {
        return shadowTLSFailureKind(e);
    } catch (const ProxyCredentialError&) {
        return ClassifiedKind::passwordUnreadable;
    } catch (const OutboundInterfaceError&) {
        return ClassifiedKind::interfaceUnavailable;
    } catch (const FrontProxyError& e) {
        return frontProxyFailureKind(e);
    } catch (const VLESSError& e) {
        return vlessFailureKind(e);
    } catch (const XUDPError& e) {
        return xudpFailureKind(e);
    } catch (const HTTP2Error& e) {
        return http2FailureKind(e);
    } catch (const HTTP2ConnectError& e) {
        return http2ConnectFailureKind(e);
    } catch (const GRPCError& e) {
        return grpcFailureKind(e);
    } catch (const XHTTPError& e) {
        return e.errorCase() == XHTTPError::Case::status ? ClassifiedKind::transportRefused : ClassifiedKind::other;
    } catch (...) {
        return ClassifiedKind::other;
    }
}

ConnectionLogDTO::FailureReason tcpFailureReason(ProxyConnectFailureKind kind) { return failureKindRow(kind).tcp; }

ConnectionLogDTO::FailureReason udpFailureReason(ProxyConnectFailureKind kind, bool withoutFallback) {
    if (kind == ClassifiedKind::passwordUnreadable) return ClassifiedReason::proxyPasswordUnreadable;
    if (withoutFallback) return ClassifiedReason::udpRelayFailedWithoutFallback;
    return failureKindRow(kind).udp;
}

bool countsAgainstProxy(ProxyConnectFailureKind kind) { return failureKindRow(kind).countsAgainstProxy; }

bool rejectsTargetAsUnreachable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const SOCKS5Error& e) {
        if (e.errorCase() != SOCKS5Error::Case::connectionFailed || !e.reply()) return false;
        switch (*e.reply()) {
        case SOCKS5Reply::generalFailure:
        case SOCKS5Reply::networkUnreachable:
        case SOCKS5Reply::hostUnreachable:
        case SOCKS5Reply::ttlExpired:
        case SOCKS5Reply::addressTypeNotSupported: return true;
        default: return false;
        }
    } catch (const HTTPProxyError& e) {
        if (e.errorCase() != HTTPProxyError::Case::connectionFailed) return false;
        return e.statusCode() == 502 || e.statusCode() == 503 || e.statusCode() == 504;
    } catch (...) {
        return false;
    }
}

} // namespace muvelo
