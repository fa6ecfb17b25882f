#include "extension/connector/ProxyConnectFailure.h"

#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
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
    case VLESSError::Case::badReply: return ClassifiedKind::malformedReply;
    case VLESSError::Case::userIDMissing: return ClassifiedKind::authenticationRequired;
    default: return ClassifiedKind::other;
    }
}

ClassifiedKind xudpFailureKind(const XUDPError& e) {
    return e.errorCase() == XUDPError::Case::malformedFrame ? ClassifiedKind::malformedReply : ClassifiedKind::other;
}

ClassifiedKind shadowsocksFailureKind(const ShadowsocksError& e) {
    using C = ShadowsocksError::Case;
    switch (e.errorCase()) {
    case C::badReply:
    case C::decryptionFailed:
    case C::clockSkew: return ClassifiedKind::malformedReply;
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::invalidKey:
    case C::malformedDatagram:
    case C::addressTooLong: return ClassifiedKind::other;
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
