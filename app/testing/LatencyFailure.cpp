#include "app/testing/LatencyFailure.h"

#include "app/reachability/ProbeFailureTexts.h"
#include "app/testing/latency/FailureTexts.h"
#include "app/testing/latency/LatencyError.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/stream/HTTPHeaderError.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/VLESSEncryptionError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TUICError.h"

#include <variant>

namespace muvelo {

namespace {

using Reason = LatencyFailure::Reason;

LatencyFailure failureOf(Reason reason, std::optional<std::string> detail = std::nullopt) {
    LatencyFailure failure;
    failure.reason = reason;
    failure.technicalDetail = std::move(detail);
    return failure;
}

// The error's own one-line text: what its description is built from.
LatencyFailure withCaseText(Reason reason, const Error& error) { return failureOf(reason, error.description()); }

LatencyFailure ofTransport(const ProxyTransportConnectionError& error) {
    using E = ProxyTransportConnectionError;
    const auto& value = error.errorCase();
    if (const auto* c = std::get_if<E::ConnectionFailed>(&value)) return failureOf(Reason::unreachable, c->text);
    if (const auto* c = std::get_if<E::TLSHandshakeFailed>(&value)) return failureOf(Reason::tlsHandshake, c->text);
    if (const auto* c = std::get_if<E::CertificateRejected>(&value)) {
        LatencyFailure failure;
        const auto& rejection = c->rejection.value;
        if (const auto* untrusted = std::get_if<TLSPeerRejection::Untrusted>(&rejection)) {
            failure = failureOf(Reason::tlsHandshake, untrusted->text);
        } else if (std::holds_alternative<TLSPeerRejection::PublicKeyMismatch>(rejection)) {
            failure = failureOf(Reason::certificateMismatch, "the server certificate's public key does not match the pinned fingerprint");
        } else {
            failure = failureOf(Reason::certificateMismatch, "no certificate in the server's chain matches the pinned fingerprint");
        }
        failure.certificateRejection = c->rejection;
        return failure;
    }
    if (const auto* c = std::get_if<E::ClientCertificateRejected>(&value)) return failureOf(Reason::clientCertificateRejected, c->text);
    if (const auto* c = std::get_if<E::LocalNetworkDenied>(&value)) {
        return failureOf(Reason::localNetworkDenied, c->denial == LocalNetworkDenial::nameLookup
                                                         ? "name lookup denied: -65570 PolicyDenied"
                                                         : "path unsatisfied: local network prohibited");
    }
    if (std::holds_alternative<E::InvalidEndpoint>(value)) return failureOf(Reason::invalidProxyAddress);
    if (std::holds_alternative<E::ClientIdentityUnusable>(value))
        return failureOf(Reason::clientCertificateRejected, "the certificate and its private key could not be used on this computer");
    if (std::holds_alternative<E::Cancelled>(value)) return failureOf(Reason::cancelled);
    return failureOf(Reason::timedOut);
}

LatencyFailure ofLatency(const LatencyError& error, const std::string& farEnd) {
    using C = LatencyError::Case;
    switch (error.errorCase()) {
    case C::malformedProxyResponse: return failureOf(Reason::malformedResponse, error.text());
    case C::socks5Rejected: return failureOf(Reason::proxyRejected, socks5ReplyDetail(static_cast<unsigned>(error.code())));
    case C::linkFailed: return failureOf(Reason::unreachable, error.text());
    case C::invalidTestURL:
    case C::invalidTargetPort: return failureOf(Reason::invalidTestURL);
    case C::authenticationRequired: return failureOf(Reason::authenticationRequired);
    case C::authenticationRejected: return failureOf(Reason::authenticationRejected);
    case C::noSupportedAuthMethod: return failureOf(Reason::proxyRejected, "the proxy accepted none of the offered SOCKS5 auth methods");
    case C::noReply: return failureOf(Reason::malformedResponse, farEnd + " closed the connection without replying");
    case C::readTimedOut: return failureOf(Reason::timedOut);
    case C::credentialsTooLong:
        return failureOf(Reason::other, "the username or password is longer than the 255 bytes SOCKS5 can carry");
    }
    return failureOf(Reason::other, error.description());
}

LatencyFailure ofHTTPProxy(const HTTPProxyError& error) {
    using C = HTTPProxyError::Case;
    switch (error.errorCase()) {
    case C::connectionFailed: {
        std::string detail = "HTTP " + std::to_string(error.statusCode());
        if (!error.text().empty()) detail += " " + error.text();
        return failureOf(Reason::proxyRejected, std::move(detail));
    }
    case C::linkFailed: return failureOf(Reason::unreachable, error.text());
    case C::authenticationRequired: return failureOf(Reason::authenticationRequired);
    case C::authenticationFailed: return failureOf(Reason::authenticationRejected);
    case C::connectionClosed: return failureOf(Reason::malformedResponse, "the proxy closed the connection without replying");
    case C::timeout: return failureOf(Reason::timedOut);
    case C::invalidResponse:
    case C::invalidStatusLine: return withCaseText(Reason::malformedResponse, error);
    }
    return withCaseText(Reason::other, error);
}

LatencyFailure ofTrojan(const TrojanError& error) {
    using C = TrojanError::Case;
    switch (error.errorCase()) {
    case C::linkFailed: return failureOf(Reason::unreachable, error.detail());
    case C::malformedPacket: return withCaseText(Reason::malformedResponse, error);
    case C::passwordMissing: return failureOf(Reason::authenticationRequired);
    case C::requestTooLong:
        return failureOf(Reason::other, "the destination name is longer than the 255 bytes a Trojan request can carry");
    case C::timeout: return failureOf(Reason::timedOut);
    case C::datagramTooLarge: break;
    }
    return withCaseText(Reason::other, error);
}

LatencyFailure ofShadowsocks(const ShadowsocksError& error) {
    using C = ShadowsocksError::Case;
    switch (error.errorCase()) {
    case C::badReply:
    case C::malformedDatagram:
    case C::decryptionFailed:
    case C::clockSkew:
    case C::cutShort: return withCaseText(Reason::malformedResponse, error);
    case C::passwordMissing: return failureOf(Reason::authenticationRequired);
    case C::invalidKey:
    case C::addressTooLong: break;
    }
    return withCaseText(Reason::other, error);
}

LatencyFailure ofVMess(const VMessError& error) {
    using C = VMessError::Case;
    switch (error.errorCase()) {
    case C::badReply:
    case C::decryptionFailed:
    case C::cutShort: return withCaseText(Reason::malformedResponse, error);
    case C::userIDMissing: return failureOf(Reason::authenticationRequired);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofVLESS(const VLESSError& error) {
    using C = VLESSError::Case;
    switch (error.errorCase()) {
    case C::badReply:
    case C::cutShort: return withCaseText(Reason::malformedResponse, error);
    case C::userIDMissing: return failureOf(Reason::authenticationRequired);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofVLESSEncryption(const VLESSEncryptionError& error) {
    using C = VLESSEncryptionError::Case;
    switch (error.errorCase()) {
    case C::handshake:
    case C::record: return withCaseText(Reason::malformedResponse, error);
    case C::handshakeTimedOut: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofXUDP(const XUDPError& error) {
    using C = XUDPError::Case;
    const bool malformed = error.errorCase() == C::malformedFrame || error.errorCase() == C::endedByServer;
    return withCaseText(malformed ? Reason::malformedResponse : Reason::other, error);
}

LatencyFailure ofHysteria2(const Hysteria2Error& error) {
    using C = Hysteria2Error::Case;
    switch (error.errorCase()) {
    case C::authenticationFailed: return withCaseText(Reason::authenticationRejected, error);
    case C::connectionClosed: return withCaseText(Reason::unreachable, error);
    case C::destinationRefused: return withCaseText(Reason::proxyRejected, error);
    case C::malformedReply: return withCaseText(Reason::malformedResponse, error);
    case C::passwordMissing: return failureOf(Reason::authenticationRequired);
    case C::handshakeTimedOut: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofTUIC(const TUICError& error) {
    using C = TUICError::Case;
    switch (error.errorCase()) {
    case C::connectionClosed: return withCaseText(Reason::unreachable, error);
    case C::malformedPacket: return withCaseText(Reason::malformedResponse, error);
    case C::userIDInvalid:
    case C::passwordMissing: return failureOf(Reason::authenticationRequired);
    case C::authenticationRejected: return withCaseText(Reason::authenticationRejected, error);
    case C::handshakeTimedOut: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofAnyTLS(const AnyTLSError& error) {
    using C = AnyTLSError::Case;
    switch (error.errorCase()) {
    case C::alert:
    case C::sessionClosed: return withCaseText(Reason::unreachable, error);
    case C::streamRefused: return withCaseText(Reason::proxyRejected, error);
    case C::streamNotConfirmed:
    case C::unanswered: return withCaseText(Reason::timedOut, error);
    case C::malformedFrame: return withCaseText(Reason::malformedResponse, error);
    case C::passwordMissing: return failureOf(Reason::authenticationRequired);
    case C::authenticationRejected: return withCaseText(Reason::authenticationRejected, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofHTTP3(const HTTP3ProxyError& error) {
    using C = HTTP3ProxyError::Case;
    switch (error.errorCase()) {
    case C::connectionClosed: return withCaseText(Reason::unreachable, error);
    case C::malformed: return withCaseText(Reason::malformedResponse, error);
    case C::handshakeTimedOut: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofHTTP2Connect(const HTTP2ConnectError& error) {
    using C = HTTP2ConnectError::Case;
    Reason reason = Reason::other;
    switch (error.kind()) {
    case C::authenticationRequired: reason = Reason::authenticationRequired; break;
    case C::authenticationFailed: reason = Reason::authenticationRejected; break;
    case C::refused: reason = Reason::proxyRejected; break;
    case C::malformedResponse: reason = Reason::malformedResponse; break;
    case C::timedOut: reason = Reason::timedOut; break;
    }
    return failureOf(reason, reachability::http2ConnectFailureText(error));
}

LatencyFailure ofHTTP2(const HTTP2Error& error) {
    using C = HTTP2Error::Case;
    switch (error.kind()) {
    case C::connectionError:
        return withCaseText(error.code().rawValue == HTTP2ErrorCode::internalError ? Reason::unreachable : Reason::malformedResponse, error);
    case C::streamReset:
        return withCaseText(error.code().rawValue == HTTP2ErrorCode::connectError ? Reason::proxyRejected : Reason::unreachable, error);
    case C::goAway:
    case C::connectionClosed: return withCaseText(Reason::unreachable, error);
    case C::alpnNotH2: return withCaseText(Reason::malformedResponse, error);
    case C::settingsTimeout: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofGRPC(const GRPCError& error) {
    using C = GRPCError::Case;
    Reason reason = Reason::malformedResponse;
    switch (error.kind()) {
    case C::httpStatus:
    case C::notGRPC: reason = Reason::webSocketRefused; break;
    case C::status:
        if (error.code() == 16) reason = Reason::authenticationRejected;
        else if (error.code() == 5 || error.code() == 12) reason = Reason::webSocketRefused;
        break;
    case C::unanswered: reason = Reason::timedOut; break;
    case C::malformedMessage:
    case C::missingStatus: break;
    }
    return failureOf(reason, latencyDetail(error));
}

LatencyFailure ofXHTTP(const XHTTPError& error) {
    using C = XHTTPError::Case;
    switch (error.errorCase()) {
    case C::status: return withCaseText(Reason::webSocketRefused, error);
    case C::connectionClosed: return withCaseText(Reason::unreachable, error);
    case C::settings: break;
    }
    return withCaseText(Reason::other, error);
}

LatencyFailure ofWebSocket(const WebSocketError& error) {
    using C = WebSocketError::Case;
    switch (error.errorCase()) {
    case C::upgradeRefused: return withCaseText(Reason::webSocketRefused, error);
    case C::unanswered: return withCaseText(Reason::timedOut, error);
    default: return withCaseText(Reason::malformedResponse, error);
    }
}

LatencyFailure ofSimpleObfs(const SimpleObfsError& error) {
    using C = SimpleObfsError::Case;
    switch (error.errorCase()) {
    case C::malformedResponse:
        return failureOf(Reason::malformedResponse, "the server's answer to the obfuscation did not read: " + error.text());
    case C::withShadowTLS: return failureOf(Reason::other, "a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together");
    case C::hostNotUsable: break;
    }
    return withCaseText(Reason::other, error);
}

LatencyFailure ofReality(const RealityError& error) {
    using C = RealityError::Case;
    switch (error.errorCase()) {
    case C::notAuthenticated: return withCaseText(Reason::realityNotAuthenticated, error);
    case C::keyUnavailable:
    case C::transportUnsupported:
    case C::invalidPublicKey:
    case C::invalidShortID:
    case C::invalidServerName: return withCaseText(Reason::other, error);
    default: return withCaseText(Reason::malformedResponse, error);
    }
}

LatencyFailure ofShadowTLS(const ShadowTLSError& error) {
    using C = ShadowTLSError::Case;
    switch (error.errorCase()) {
    case C::notAuthenticated: return withCaseText(Reason::shadowTLSNotAuthenticated, error);
    case C::unexpectedRecord:
    case C::badRecordMAC: return withCaseText(Reason::malformedResponse, error);
    default: return withCaseText(Reason::other, error);
    }
}

LatencyFailure ofVision(const VisionError& error) {
    return withCaseText(error.errorCase() == VisionError::Case::badCommand ? Reason::malformedResponse : Reason::other, error);
}

} // namespace

LatencyFailure LatencyFailure::forExtensionTestError(const std::exception& error) {
    LatencyFailure failure;
    if (const auto* ipc = dynamic_cast<const IPCError*>(&error)) {
        const auto kind = ipc->errorCase();
        if (kind == IPCError::Case::notConnected || kind == IPCError::Case::extensionNotRunning ||
            (kind == IPCError::Case::extensionError && ipc->code() == 409)) {
            failure.reason = Reason::proxyNotRunning;
            return failure;
        }
    }
    failure.reason = Reason::other;
    failure.technicalDetail = readableErrorText(error);
    return failure;
}

LatencyFailure LatencyFailure::fromSSH(const SSHError& error) {
    Reason reason = Reason::other;
    std::visit(
        [&reason](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            using S = SSHError;
            if constexpr (std::is_same_v<T, S::NotSSH> || std::is_same_v<T, S::UnsupportedProtocolVersion> ||
                          std::is_same_v<T, S::MalformedPacket> || std::is_same_v<T, S::PacketTooLarge> ||
                          std::is_same_v<T, S::MalformedMessage> || std::is_same_v<T, S::ProtocolViolation> ||
                          std::is_same_v<T, S::KeyExchangeFailed> || std::is_same_v<T, S::IntegrityCheckFailed>) {
                reason = Reason::malformedResponse;
            } else if constexpr (std::is_same_v<T, S::Disconnected>) {
                const auto code = value.reason.rawValue;
                if (code == 2 || code == 5) reason = Reason::malformedResponse;
                else if (code == 14 || code == 15) reason = Reason::authenticationRejected;
                else reason = Reason::unreachable;
            } else if constexpr (std::is_same_v<T, S::NoCommonAlgorithm> || std::is_same_v<T, S::HostKeyUnsupported>) {
                reason = Reason::sshAlgorithmsUnsupported;
            } else if constexpr (std::is_same_v<T, S::HostKeyMismatch> || std::is_same_v<T, S::HostKeyNotPinned> ||
                                 std::is_same_v<T, S::HostKeySignatureInvalid>) {
                reason = Reason::sshHostKeyMismatch;
            } else if constexpr (std::is_same_v<T, S::AuthenticationRejected>) {
                reason = Reason::authenticationRejected;
            } else if constexpr (std::is_same_v<T, S::NoAuthenticationMethod>) {
                reason = Reason::authenticationRequired;
            } else if constexpr (std::is_same_v<T, S::ChannelOpenFailed>) {
                reason = Reason::proxyRejected;
            } else if constexpr (std::is_same_v<T, S::ConnectionClosed> || std::is_same_v<T, S::ClosedBeforeIdentification>) {
                reason = Reason::unreachable;
            } else if constexpr (std::is_same_v<T, S::TimedOut>) {
                reason = Reason::timedOut;
            } else {
                reason = Reason::other; // cryptoFailed, userKeyUnusable, bridgeFailed
            }
        },
        error.value());
    return failureOf(reason, error.description());
}

LatencyFailure LatencyFailure::classify(const std::exception_ptr& error, const std::string& farEnd) {
    if (!error) return failureOf(Reason::other);
    try {
        std::rethrow_exception(error);
    } catch (const ServerTLSAlert& alert) {
        return failureOf(Reason::unreachable, readableErrorText(alert));
    } catch (const ProxyTransportConnectionError& e) {
        return ofTransport(e);
    } catch (const LatencyError& e) {
        return ofLatency(e, farEnd);
    } catch (const ProxyCredentialError&) {
        return failureOf(Reason::passwordUnreadable);
    } catch (const OutboundInterfaceError& e) {
        return failureOf(Reason::interfaceUnavailable, "interface " + e.name() + " is not available");
    } catch (const HTTPProxyError& e) {
        return ofHTTPProxy(e);
    } catch (const TrojanError& e) {
        return ofTrojan(e);
    } catch (const ShadowsocksError& e) {
        return ofShadowsocks(e);
    } catch (const VMessError& e) {
        return ofVMess(e);
    } catch (const VLESSError& e) {
        return ofVLESS(e);
    } catch (const VLESSEncryptionError& e) {
        return ofVLESSEncryption(e);
    } catch (const XUDPError& e) {
        return ofXUDP(e);
    } catch (const Hysteria2Error& e) {
        return ofHysteria2(e);
    } catch (const TUICError& e) {
        return ofTUIC(e);
    } catch (const AnyTLSError& e) {
        return ofAnyTLS(e);
    } catch (const HTTP3ProxyError& e) {
        return ofHTTP3(e);
    } catch (const HTTP2ConnectError& e) {
        return ofHTTP2Connect(e);
    } catch (const HTTP2Error& e) {
        return ofHTTP2(e);
    } catch (const GRPCError& e) {
        return ofGRPC(e);
    } catch (const XHTTPError& e) {
        return ofXHTTP(e);
    } catch (const WebSocketError& e) {
        return ofWebSocket(e);
    } catch (const SimpleObfsError& e) {
        return ofSimpleObfs(e);
    } catch (const HTTPHeaderError& e) {
        return withCaseText(e.errorCase() == HTTPHeaderError::Case::refused ? Reason::webSocketRefused : Reason::malformedResponse, e);
    } catch (const RealityError& e) {
        return ofReality(e);
    } catch (const ShadowTLSError& e) {
        return ofShadowTLS(e);
    } catch (const SSHError& e) {
        return fromSSH(e);
    } catch (const VisionError& e) {
        return ofVision(e);
    } catch (const CancellationError&) {
        return failureOf(Reason::cancelled);
    } catch (const std::exception& other) {
        return failureOf(Reason::other, readableErrorText(other));
    } catch (...) {
    }
    return failureOf(Reason::other);
}

std::string_view LatencyFailure::shortLabel(Reason reason) noexcept {
    switch (reason) {
    case Reason::invalidProxyAddress: return "Bad address";
    case Reason::invalidTestURL: return "Bad test URL";
    case Reason::tlsHandshake: return "TLS failed";
    case Reason::certificateMismatch: return "Wrong cert";
    case Reason::clientCertificateRejected: return "Cert refused";
    case Reason::clientCertificateOrCredentialsRejected: return "Cert or auth";
    case Reason::unreachable: return "Unreachable";
    case Reason::timedOut: return "Timed out";
    case Reason::cancelled: return "Cancelled";
    case Reason::authenticationRequired: return "Auth needed";
    case Reason::authenticationRejected:
    case Reason::realityNotAuthenticated:
    case Reason::shadowTLSNotAuthenticated: return "Auth failed";
    case Reason::proxyRejected: return "Rejected";
    case Reason::malformedResponse: return "Bad reply";
    case Reason::passwordUnreadable: return "Secret store";
    case Reason::interfaceUnavailable: return "No interface";
    case Reason::localNetworkDenied: return "LAN denied";
    case Reason::webSocketRefused: return "Path refused";
    case Reason::sshHostKeyMismatch: return "Bad host key";
    case Reason::sshAlgorithmsUnsupported: return "Incompatible";
    case Reason::frontProxyFailed: return "Front failed";
    case Reason::frontProxyUnusable: return "Bad front";
    case Reason::proxyNotRunning: return "Start proxy";
    case Reason::extensionOutdated: return "Outdated";
    case Reason::other: return "Failed";
    }
    return "Failed";
}

std::optional<std::string_view> LatencyFailure::directEntrySentence(Reason reason) noexcept {
    switch (reason) {
    case Reason::unreachable:
        return "Couldn't reach the internet through this entry's network interface. Check that the interface has internet access.";
    case Reason::timedOut: return "No answer from the internet within %1 seconds through this entry's network interface.";
    case Reason::malformedResponse: return "The reply through this entry's network interface wasn't a valid HTTP response.";
    case Reason::interfaceUnavailable:
        return "The network interface this direct entry is set to use isn't connected. Connect it, or turn on Fall Back to "
               "Default Interface in the entry's settings.";
    case Reason::localNetworkDenied:
        return "Muvelo isn't allowed to reach the local network, so the latency test couldn't reach the internet through this "
               "entry's interface; traffic through this entry isn't affected.";
    default: return std::nullopt;
    }
}

std::string_view LatencyFailure::proxySentence(Reason reason) noexcept {
    switch (reason) {
    case Reason::invalidProxyAddress: return "The proxy address or port is invalid.";
    case Reason::invalidTestURL: return "The test URL is invalid.";
    case Reason::tlsHandshake:
        return "Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and that "
               "the server's certificate is valid.";
    case Reason::certificateMismatch: return explanation(ConnectionLogDTO::FailureReason::proxyCertificateMismatch);
    case Reason::clientCertificateRejected:
        return "The proxy server didn't accept this proxy's client certificate. Check that the certificate is the one the server "
               "expects and hasn't expired.";
    case Reason::clientCertificateOrCredentialsRejected:
        return "The proxy server ended the connection without answering: it didn't accept this proxy's client certificate, or its "
               "username or password. Check both.";
    case Reason::unreachable:
        return "Couldn't open a connection to the proxy server. Check that the proxy is running and that the address and port are "
               "correct.";
    case Reason::timedOut: return "The proxy server did not answer within %1 seconds.";
    case Reason::cancelled: return "The latency test was cancelled.";
    case Reason::authenticationRequired: return "This proxy requires a username and password.";
    case Reason::authenticationRejected: return "The proxy rejected the username or password.";
    case Reason::proxyRejected: return "The proxy refused to open the test connection.";
    case Reason::malformedResponse: return "The proxy's reply didn't match its protocol. Check that the proxy type is correct.";
    case Reason::passwordUnreadable:
        return "Muvelo couldn't read this proxy's password from the secret store. Enter the password again in the proxy's settings.";
    case Reason::interfaceUnavailable:
        return "The network interface this proxy is set to use isn't connected. Connect it, or set Network Interface to Automatic "
               "in the proxy's settings.";
    case Reason::localNetworkDenied:
        return "Muvelo isn't allowed to reach the local network, so the latency test couldn't reach this proxy server; traffic "
               "through the proxy isn't affected.";
    case Reason::webSocketRefused:
        return "The proxy server refused the transport's request. Check the path and Host in the proxy's transport settings.";
    case Reason::realityNotAuthenticated:
        return "REALITY authentication failed. Check the public key, short ID and server name, and that this computer's clock is "
               "correct.";
    case Reason::shadowTLSNotAuthenticated:
        return "ShadowTLS authentication failed. Check the ShadowTLS password and version, and that the server runs ShadowTLS.";
    case Reason::sshHostKeyMismatch:
        return "The SSH server's host key doesn't match the host key set for this proxy. If the server's host key was changed, "
               "update it in the proxy's settings.";
    case Reason::sshAlgorithmsUnsupported:
        return "The SSH server offers no key exchange, host key or encryption algorithm that Muvelo supports. Check the server's "
               "algorithm settings.";
    case Reason::frontProxyFailed:
        return "Couldn't connect through this proxy's front proxy. Check that the front proxy works and can reach this proxy's "
               "server.";
    case Reason::frontProxyUnusable:
        return "This proxy's front proxy can't be used: it leads back to this proxy, its policy group uses REJECT or has no "
               "member, or it no longer exists. Check Front Proxy in the proxy's settings.";
    case Reason::proxyNotRunning:
        return "This proxy is reached through its front proxy and is tested by the system extension, which needs the proxy to be "
               "running. Start the proxy, then test again.";
    case Reason::extensionOutdated:
        return "This proxy is reached through its front proxy and is tested by the system extension, which is waiting to be "
               "updated. Test again once the update is complete.";
    case Reason::other: return "The latency test failed.";
    }
    return "The latency test failed.";
}

std::string_view LatencyFailure::sentenceKey() const noexcept {
    if (subject == Subject::directEntry) {
        if (const auto direct = directEntrySentence(reason)) return *direct;
    }
    if (reason == Reason::certificateMismatch && certificateRejection &&
        std::holds_alternative<TLSPeerRejection::Untrusted>(certificateRejection->value))
        return explanation(ConnectionLogDTO::FailureReason::proxyTLSHandshakeFailed);
    return proxySentence(reason);
}

} // namespace muvelo
