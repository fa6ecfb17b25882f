#include "extension/connector/ProxyConnectFailure.h"

#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/stream/HTTPHeaderError.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/VLESSEncryptionError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/transport/TUICError.h"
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
#include <variant>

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

ClassifiedKind trojanFailureKind(const TrojanError& e) {
    using C = TrojanError::Case;
    switch (e.errorCase()) {
    case C::malformedPacket: return ClassifiedKind::malformedReply;
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::timeout: return ClassifiedKind::timedOut;
    case C::datagramTooLarge:
    case C::linkFailed:
    case C::requestTooLong: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind vmessFailureKind(const VMessError& e) {
    using C = VMessError::Case;
    switch (e.errorCase()) {
    case C::badReply:
    case C::decryptionFailed:
    case C::cutShort: return ClassifiedKind::malformedReply;
    case C::userIDMissing: return ClassifiedKind::authenticationRequired;
    case C::datagramTooLarge:
    case C::invalidUserID:
    case C::addressTooLong:
    case C::sealingFailed:
    case C::udpNeedsChunks: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind vlessEncryptionFailureKind(const VLESSEncryptionError& e) {
    using C = VLESSEncryptionError::Case;
    switch (e.errorCase()) {
    case C::handshake:
    case C::record: return ClassifiedKind::malformedReply;
    case C::handshakeTimedOut: return ClassifiedKind::timedOut;
    case C::invalidConfig:
    case C::ticketRejected: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind webSocketFailureKind(const WebSocketError& e) {
    using C = WebSocketError::Case;
    switch (e.errorCase()) {
    case C::upgradeRefused: return ClassifiedKind::transportRefused;
    case C::malformedUpgradeResponse:
    case C::malformedFrame: return ClassifiedKind::malformedReply;
    // No answer to the upgrade in time is the proxy's own time-out.
    case C::unanswered: return ClassifiedKind::timedOut;
    case C::closedByServer: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind httpHeaderFailureKind(const HTTPHeaderError& e) {
    switch (e.errorCase()) {
    case HTTPHeaderError::Case::refused: return ClassifiedKind::transportRefused;
    case HTTPHeaderError::Case::malformedResponse: return ClassifiedKind::malformedReply;
    }
    return ClassifiedKind::other;
}

ClassifiedKind simpleObfsFailureKind(const SimpleObfsError& e) {
    using C = SimpleObfsError::Case;
    switch (e.errorCase()) {
    case C::malformedResponse: return ClassifiedKind::malformedReply;
    case C::withShadowTLS:
    case C::hostNotUsable: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind visionFailureKind(const VisionError& e) {
    using C = VisionError::Case;
    switch (e.errorCase()) {
    case C::badCommand: return ClassifiedKind::malformedReply;
    case C::directRefused:
    case C::ownTLSRequired: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

// A handshake of the QUIC protocols that never finishes means the proxy could not be reached.
ClassifiedKind hysteria2FailureKind(const Hysteria2Error& e) {
    using C = Hysteria2Error::Case;
    switch (e.errorCase()) {
    case C::authenticationFailed: return ClassifiedKind::authenticationFailed;
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::destinationRefused: return ClassifiedKind::destinationRefused;
    case C::malformedReply: return ClassifiedKind::malformedReply;
    case C::handshakeTimedOut: return ClassifiedKind::connectFailed;
    case C::connectionClosed:
    case C::datagramTooLarge:
    case C::udpUnavailable: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind tuicFailureKind(const TUICError& e) {
    using C = TUICError::Case;
    switch (e.errorCase()) {
    case C::authenticationRejected: return ClassifiedKind::authenticationFailed;
    case C::userIDInvalid:
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::malformedPacket: return ClassifiedKind::malformedReply;
    case C::handshakeTimedOut: return ClassifiedKind::connectFailed;
    case C::connectionClosed:
    case C::datagramTooLarge:
    case C::destinationNameTooLong: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind anyTLSFailureKind(const AnyTLSError& e) {
    using C = AnyTLSError::Case;
    switch (e.errorCase()) {
    case C::authenticationRejected: return ClassifiedKind::authenticationFailed;
    case C::passwordMissing: return ClassifiedKind::authenticationRequired;
    case C::streamRefused: return ClassifiedKind::destinationRefused;
    case C::streamNotConfirmed:
    case C::unanswered: return ClassifiedKind::timedOut;
    case C::malformedFrame: return ClassifiedKind::malformedReply;
    case C::alert:
    case C::sessionClosed:
    case C::datagramTooLarge:
    case C::bridgeFailed:
    case C::destinationNameTooLong: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

ClassifiedKind http3ProxyFailureKind(const HTTP3ProxyError& e) {
    using C = HTTP3ProxyError::Case;
    switch (e.errorCase()) {
    case C::malformed: return ClassifiedKind::malformedReply;
    case C::handshakeTimedOut: return ClassifiedKind::connectFailed;
    case C::connectionClosed:
    case C::datagramTooLarge:
    case C::udpNotSupported: return ClassifiedKind::other;
    }
    return ClassifiedKind::other;
}

// The disconnect reasons compared are RFC 4253's, as the server sent them.
struct SSHFailureKind {
    ClassifiedKind operator()(const SSHError::NotSSH&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::UnsupportedProtocolVersion&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::MalformedPacket&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::PacketTooLarge&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::MalformedMessage&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::ProtocolViolation&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::KeyExchangeFailed&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::IntegrityCheckFailed&) const { return ClassifiedKind::malformedReply; }
    ClassifiedKind operator()(const SSHError::Disconnected& d) const {
        switch (d.reason.rawValue) {
        case SSHDisconnectReason::noMoreAuthMethodsAvailable:
        case 15: return ClassifiedKind::authenticationFailed;  // illegal user name
        case SSHDisconnectReason::protocolError:
        case SSHDisconnectReason::macError: return ClassifiedKind::malformedReply;
        default: return ClassifiedKind::other;
        }
    }
    ClassifiedKind operator()(const SSHError::NoCommonAlgorithm&) const { return ClassifiedKind::sshAlgorithmsUnsupported; }
    ClassifiedKind operator()(const SSHError::HostKeyUnsupported&) const { return ClassifiedKind::sshAlgorithmsUnsupported; }
    ClassifiedKind operator()(const SSHError::HostKeyMismatch&) const { return ClassifiedKind::sshHostKeyMismatch; }
    ClassifiedKind operator()(const SSHError::HostKeyNotPinned&) const { return ClassifiedKind::sshHostKeyMismatch; }
    ClassifiedKind operator()(const SSHError::HostKeySignatureInvalid&) const { return ClassifiedKind::sshHostKeyMismatch; }
    ClassifiedKind operator()(const SSHError::AuthenticationRejected&) const { return ClassifiedKind::authenticationFailed; }
    ClassifiedKind operator()(const SSHError::NoAuthenticationMethod&) const { return ClassifiedKind::authenticationRequired; }
    ClassifiedKind operator()(const SSHError::ChannelOpenFailed&) const { return ClassifiedKind::destinationRefused; }
    ClassifiedKind operator()(const SSHError::TimedOut&) const { return ClassifiedKind::timedOut; }
    ClassifiedKind operator()(const SSHError::ClosedBeforeIdentification&) const { return ClassifiedKind::connectFailed; }
    ClassifiedKind operator()(const SSHError::CryptoFailed&) const { return ClassifiedKind::other; }
    ClassifiedKind operator()(const SSHError::UserKeyUnusable&) const { return ClassifiedKind::other; }
    ClassifiedKind operator()(const SSHError::ConnectionClosed&) const { return ClassifiedKind::other; }
    ClassifiedKind operator()(const SSHError::BridgeFailed&) const { return ClassifiedKind::other; }
};

} // namespace

ProxyConnectFailureKind classifyConnectError(const std::exception_ptr& error) {
    if (!error) return ClassifiedKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const SOCKS5Error& e) {
        return socks5FailureKind(e);
    } catch (const HTTPProxyError& e) {
        return httpProxyFailureKind(e);
    } catch (const TrojanError& e) {
        return trojanFailureKind(e);
    } catch (const ShadowsocksError& e) {
        return shadowsocksFailureKind(e);
    } catch (const VMessError& e) {
        return vmessFailureKind(e);
    } catch (const VLESSError& e) {
        return vlessFailureKind(e);
    } catch (const VLESSEncryptionError& e) {
        return vlessEncryptionFailureKind(e);
    } catch (const WebSocketError& e) {
        return webSocketFailureKind(e);
    } catch (const HTTPHeaderError& e) {
        return httpHeaderFailureKind(e);
    } catch (const SimpleObfsError& e) {
        return simpleObfsFailureKind(e);
    } catch (const RealityError& e) {
        return realityFailureKind(e);
    } catch (const VisionError& e) {
        return visionFailureKind(e);
    } catch (const XUDPError& e) {
        return xudpFailureKind(e);
    } catch (const Hysteria2Error& e) {
        return hysteria2FailureKind(e);
    } catch (const TUICError& e) {
        return tuicFailureKind(e);
    } catch (const AnyTLSError& e) {
        return anyTLSFailureKind(e);
    } catch (const HTTP2Error& e) {
        return http2FailureKind(e);
    } catch (const HTTP2ConnectError& e) {
        return http2ConnectFailureKind(e);
    } catch (const HTTP3ProxyError& e) {
        return http3ProxyFailureKind(e);
    } catch (const GRPCError& e) {
        return grpcFailureKind(e);
    } catch (const XHTTPError& e) {
        return e.errorCase() == XHTTPError::Case::status ? ClassifiedKind::transportRefused : ClassifiedKind::other;
    } catch (const ShadowTLSError& e) {
        return shadowTLSFailureKind(e);
    } catch (const SSHError& e) {
        return std::visit(SSHFailureKind{}, e.value());
    } catch (const ProxyCredentialError&) {
        return ClassifiedKind::passwordUnreadable;
    } catch (const OutboundInterfaceError&) {
        return ClassifiedKind::interfaceUnavailable;
    } catch (const FrontProxyError& e) {
        return frontProxyFailureKind(e);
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
