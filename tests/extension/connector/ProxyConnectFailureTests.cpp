// Sorting opening failures into kinds, and the log reasons and health weight of each kind.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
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

// Every case of every error type: its kind, the log reason of its flow and whether it weighs on the proxy.
TEST(ProxyConnectFailure, ClassifiesEveryKnownError) {
    using S = SOCKS5Error::Case;
    using H = HTTPProxyError::Case;
    using PTE = ProxyTransportConnectionError;
    // An aggregate filled by position, so each row gives its values in the order of these fields.
    // The row "http 403" reads: this error must be sorted as destinationRefused, a TCP flow that
    // fails this way is logged as proxyRefusedDestination, and the failure isn't held against the
    // proxy.
    struct Row {
        // Tells the rows apart in a failure message. They all run through the same three checks,
        // so the line of a failed check says nothing about which error was being sorted; a new row
        // needs a name of its own.
        const char* name;
        // Type-erased, so that errors of unrelated classes, a bare int and no error at all fit in
        // one column. The pointer keeps the type that was thrown, and standard C++ gets it back by
        // rethrowing and catching. The row with nullptr holds an empty pointer; rethrowing one is
        // undefined behaviour, so that case has to be settled before any rethrow.
        std::exception_ptr error;
        // Chosen by what went wrong and not by the protocol that raised it: a SOCKS5 refused
        // reply, an HTTP 403 and a failed SSH channel opening all become destinationRefused.
        // Errors with no more telling kind end up as other, among them local limits such as a name
        // or datagram that is too long.
        ConnectFailureKind kind;
        // The reason for a TCP flow, which follows from the kind alone. One reason is wider than
        // its name: proxyWebSocketRefused is expected for every transportRefused row, whether the
        // refusal came over WebSocket, XHTTP, gRPC or a plain HTTP header exchange.
        ConnectFailureReason tcpReason;
        // False where the failure doesn't speak against this proxy: it turned the destination
        // down, its stored password couldn't be read, the outbound interface is missing, or the
        // proxy in front of it failed or can't be used. The remaining kinds count, other included,
        // so an error the classifier doesn't recognise weighs on the proxy.
        bool countsAgainstProxy;
    };
    using K = ConnectFailureKind;
    using R = ConnectFailureReason;
    using SSH = SSHError;
    // Takes the error by value with its concrete type deduced, so the exception pointer holds
    // exactly that type and nothing is sliced to a base. This is why the SSH and transport rows
    // wrap their nested case structs first: a bare SSH::NotSSH would be thrown as that inner
    // struct and not as an SSHError, and the row would then test a different type.
    auto e = [](auto error) { return std::make_exception_ptr(error); };
    // Neighbouring rows pin where one error type splits by its code. HTTP/2 connection error 1 is
    // malformedReply but 2 is other; stream reset 10 is destinationRefused but 8 is other. gRPC
    // status 5 and 12 give transportRefused, 16 authenticationFailed, 14 malformedReply. SSH
    // disconnect codes 14 and 15 give authenticationFailed, 2 and 5 malformedReply, 3 and 11
    // other. A handshake timeout is connectFailed for Hysteria2, TUIC and HTTP/3 but timedOut for
    // VLESS encryption. An error type that gains a case needs a row here.
    const Row rows[] = {
        {"socks5 refused reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), K::destinationRefused, R::proxyRefusedDestination, false},
        {"socks5 general failure reply", e(SOCKS5Error::connectionFailed(SOCKS5Reply::generalFailure)), K::destinationRefused, R::proxyRefusedDestination, false},
        {"socks5 control connection", e(SOCKS5Error::controlConnectionFailed("x")), K::connectFailed, R::proxyConnectFailed, true},
        {"socks5 invalid response", e(SOCKS5Error(S::invalidResponse)), K::malformedReply, R::proxyMalformedReply, true},
        {"socks5 closed", e(SOCKS5Error(S::connectionClosed)), K::malformedReply, R::proxyMalformedReply, true},
        {"socks5 auth failed", e(SOCKS5Error(S::authenticationFailed)), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"socks5 auth required", e(SOCKS5Error(S::authenticationRequired)), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"socks5 timeout", e(SOCKS5Error(S::timeout)), K::timedOut, R::proxyTimedOut, true},
        {"socks5 no acceptable method", e(SOCKS5Error(S::noAcceptableAuthMethod)), K::other, R::proxyConnectFailed, true},
        {"socks5 link failed", e(SOCKS5Error::linkFailed("reset")), K::other, R::proxyConnectFailed, true},
        {"socks5 name too long", e(SOCKS5Error::domainNameTooLong(300)), K::other, R::proxyConnectFailed, true},
        {"socks5 credentials too long", e(SOCKS5Error(S::credentialsTooLong)), K::other, R::proxyConnectFailed, true},
        {"socks5 udp associate", e(SOCKS5Error::udpAssociateFailed(SOCKS5Reply::commandNotSupported)), K::other, R::proxyConnectFailed, true},
        {"socks5 datagram too large", e(SOCKS5Error::datagramTooLarge(70'000)), K::other, R::proxyConnectFailed, true},
        {"socks5 unexpected state", e(SOCKS5Error(S::unexpectedState)), K::other, R::proxyConnectFailed, true},
        {"socks5 relay address invalid", e(SOCKS5Error(S::udpRelayAddressInvalid)), K::other, R::proxyConnectFailed, true},
        {"socks5 invalid datagram", e(SOCKS5Error(S::invalidDatagram)), K::other, R::proxyConnectFailed, true},
        {"http 403", e(HTTPProxyError::connectionFailed(403, "Forbidden")), K::destinationRefused, R::proxyRefusedDestination, false},
        {"http 502", e(HTTPProxyError::connectionFailed(502, "Bad Gateway")), K::destinationRefused, R::proxyRefusedDestination, false},
        {"http invalid response", e(HTTPProxyError(H::invalidResponse)), K::malformedReply, R::proxyMalformedReply, true},
        {"http closed", e(HTTPProxyError(H::connectionClosed)), K::malformedReply, R::proxyMalformedReply, true},
        {"http status line", e(HTTPProxyError(H::invalidStatusLine)), K::malformedReply, R::proxyMalformedReply, true},
        {"http 407 without credentials", e(HTTPProxyError(H::authenticationRequired)), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"http 407 with credentials", e(HTTPProxyError(H::authenticationFailed)), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"http timeout", e(HTTPProxyError(H::timeout)), K::timedOut, R::proxyTimedOut, true},
        {"http link failed", e(HTTPProxyError::linkFailed("reset")), K::other, R::proxyConnectFailed, true},
        {"shadowsocks bad reply", e(ShadowsocksError::badReply("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"shadowsocks decryption", e(ShadowsocksError::decryptionFailed()), K::malformedReply, R::proxyMalformedReply, true},
        {"shadowsocks clock skew", e(ShadowsocksError::clockSkew()), K::malformedReply, R::proxyMalformedReply, true},
        {"shadowsocks no password", e(ShadowsocksError::passwordMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"shadowsocks key", e(ShadowsocksError::invalidKey("x")), K::other, R::proxyConnectFailed, true},
        {"shadowsocks datagram", e(ShadowsocksError::malformedDatagram("x")), K::other, R::proxyConnectFailed, true},
        {"shadowsocks name too long", e(ShadowsocksError::addressTooLong()), K::other, R::proxyConnectFailed, true},
        {"unreadable password", e(ProxyCredentialError::storedPasswordUnreadable()), K::passwordUnreadable, R::proxyPasswordUnreadable, false},
        {"missing interface", e(OutboundInterfaceError::unavailable("wg0")), K::interfaceUnavailable, R::outboundInterfaceUnavailable, false},
        {"front unresolvable", e(FrontProxyError::unresolvable("loop")), K::frontProxyUnusable, R::frontProxyUnusable, false},
        {"front unresolved", e(FrontProxyError::unresolved()), K::frontProxyUnusable, R::frontProxyUnusable, false},
        {"front needs own connection", e(FrontProxyError::needsConnectionOfItsOwn()), K::frontProxyUnusable, R::frontProxyUnusable, false},
        {"front failed", e(FrontProxyError::frontFailed("hop", "refused")), K::frontProxyFailed, R::frontProxyFailed, false},
        {"front relay failed", e(FrontProxyError::relayFailed("x")), K::other, R::proxyConnectFailed, true},
        {"vless bad reply", e(VLESSError::badReply("version 1")), K::malformedReply, R::proxyMalformedReply, true},
        {"vless no user ID", e(VLESSError::userIDMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"vless invalid user ID", e(VLESSError::invalidUserID()), K::other, R::proxyConnectFailed, true},
        {"vless datagram too large", e(VLESSError::datagramTooLarge(8193)), K::other, R::proxyConnectFailed, true},
        {"vless name too long", e(VLESSError::addressTooLong()), K::other, R::proxyConnectFailed, true},
        {"xudp malformed frame", e(XUDPError::malformedFrame("status 9")), K::malformedReply, R::proxyMalformedReply, true},
        {"xudp ended by server", e(XUDPError::endedByServer()), K::other, R::proxyConnectFailed, true},
        {"xudp datagram too large", e(XUDPError::datagramTooLarge(8193)), K::other, R::proxyConnectFailed, true},
        {"xudp name too long", e(XUDPError::addressTooLong()), K::other, R::proxyConnectFailed, true},
        {"reality not authenticated", e(RealityError::notAuthenticated("a chain of 2 certificates")), K::realityNotAuthenticated, R::proxyRealityNotAuthenticated, true},
        {"reality alert", e(RealityError::alert(40)), K::malformedReply, R::proxyMalformedReply, true},
        {"reality finished mismatch", e(RealityError::finishedMismatch()), K::malformedReply, R::proxyMalformedReply, true},
        {"reality server chose unoffered", e(RealityError::serverChoseUnoffered("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"reality unexpected message", e(RealityError::unexpectedMessage("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"reality record overflow", e(RealityError::recordOverflow(20'000)), K::malformedReply, R::proxyMalformedReply, true},
        {"reality decode error", e(RealityError::decodeError("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"reality hello retry", e(RealityError::helloRetryRequested()), K::malformedReply, R::proxyMalformedReply, true},
        {"reality downgrade", e(RealityError::downgradeDetected()), K::malformedReply, R::proxyMalformedReply, true},
        {"reality record mac", e(RealityError::badRecordMAC()), K::malformedReply, R::proxyMalformedReply, true},
        {"reality transport", e(RealityError::transportUnsupported("grpc")), K::other, R::proxyConnectFailed, true},
        {"reality public key", e(RealityError::invalidPublicKey()), K::other, R::proxyConnectFailed, true},
        {"reality server name", e(RealityError::invalidServerName()), K::other, R::proxyConnectFailed, true},
        {"reality short id", e(RealityError::invalidShortID()), K::other, R::proxyConnectFailed, true},
        {"reality key", e(RealityError::keyUnavailable("x")), K::other, R::proxyConnectFailed, true},
        {"shadowtls not authenticated", e(ShadowTLSError::notAuthenticated()), K::shadowTLSNotAuthenticated, R::proxyShadowTLSNotAuthenticated, true},
        {"shadowtls record", e(ShadowTLSError::unexpectedRecord(22)), K::malformedReply, R::proxyMalformedReply, true},
        {"shadowtls mac", e(ShadowTLSError::badRecordMAC()), K::malformedReply, R::proxyMalformedReply, true},
        {"shadowtls password", e(ShadowTLSError::passwordMissing()), K::other, R::proxyConnectFailed, true},
        {"shadowtls key", e(ShadowTLSError::keyUnavailable("x")), K::other, R::proxyConnectFailed, true},
        {"shadowtls server name", e(ShadowTLSError::invalidServerName()), K::other, R::proxyConnectFailed, true},
        {"http2 protocol error", e(HTTP2Error::connectionError(1, "x")), K::malformedReply, R::proxyMalformedReply, true},
        {"http2 internal error", e(HTTP2Error::connectionError(2, "x")), K::other, R::proxyConnectFailed, true},
        {"http2 connect error reset", e(HTTP2Error::streamReset(10)), K::destinationRefused, R::proxyRefusedDestination, false},
        {"http2 cancel reset", e(HTTP2Error::streamReset(8)), K::other, R::proxyConnectFailed, true},
        {"http2 not h2", e(HTTP2Error::alpnNotH2("http/1.1")), K::malformedReply, R::proxyMalformedReply, true},
        {"http2 settings timeout", e(HTTP2Error::settingsTimeout()), K::timedOut, R::proxyTimedOut, true},
        {"http2 goaway", e(HTTP2Error::goAway(0, "")), K::other, R::proxyConnectFailed, true},
        {"http2 no stream", e(HTTP2Error::noStreamAvailable()), K::other, R::proxyConnectFailed, true},
        {"http2 closed", e(HTTP2Error::connectionClosed()), K::other, R::proxyConnectFailed, true},
        {"http2 no connect-udp", e(HTTP2Error::connectUDPUnsupported()), K::other, R::proxyConnectFailed, true},
        {"connect 407", e(HTTP2ConnectError::authenticationRequired(407)), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"connect 401 with credentials", e(HTTP2ConnectError::authenticationFailed(401)), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"connect 403", e(HTTP2ConnectError::refused(403)), K::destinationRefused, R::proxyRefusedDestination, false},
        {"connect malformed", e(HTTP2ConnectError::malformedResponse()), K::malformedReply, R::proxyMalformedReply, true},
        {"connect timed out", e(HTTP2ConnectError::timedOut()), K::timedOut, R::proxyTimedOut, true},
        {"xhttp status", e(XHTTPError::status(404, "download")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"xhttp settings", e(XHTTPError::settings("notJSON")), K::other, R::proxyConnectFailed, true},
        {"xhttp closed", e(XHTTPError::connectionClosed("reset")), K::other, R::proxyConnectFailed, true},
        {"grpc http status", e(GRPCError::httpStatus(404)), K::transportRefused, R::proxyWebSocketRefused, true},
        {"grpc not grpc", e(GRPCError::notGRPC("text/html")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"grpc not found", e(GRPCError::status(5, "")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"grpc unimplemented", e(GRPCError::status(12, "")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"grpc unauthenticated", e(GRPCError::status(16, "")), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"grpc unavailable", e(GRPCError::status(14, "")), K::malformedReply, R::proxyMalformedReply, true},
        {"grpc malformed", e(GRPCError::malformedMessage("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"grpc no status", e(GRPCError::missingStatus()), K::malformedReply, R::proxyMalformedReply, true},
        {"grpc unanswered", e(GRPCError::unanswered(30)), K::timedOut, R::proxyTimedOut, true},
        {"shadowsocks cut short", e(ShadowsocksError::cutShort("a chunk")), K::malformedReply, R::proxyMalformedReply, true},
        {"vless cut short", e(VLESSError::cutShort("its head")), K::malformedReply, R::proxyMalformedReply, true},
        {"trojan malformed packet", e(TrojanError::malformedPacket("cut short")), K::malformedReply, R::proxyMalformedReply, true},
        {"trojan no password", e(TrojanError::passwordMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"trojan timeout", e(TrojanError::timeout()), K::timedOut, R::proxyTimedOut, true},
        {"trojan datagram too large", e(TrojanError::datagramTooLarge(70000)), K::other, R::proxyConnectFailed, true},
        {"trojan link failed", e(TrojanError::linkFailed("reset")), K::other, R::proxyConnectFailed, true},
        {"trojan request too long", e(TrojanError::requestTooLong()), K::other, R::proxyConnectFailed, true},
        {"vmess bad reply", e(VMessError::badReply("wrong response header")), K::malformedReply, R::proxyMalformedReply, true},
        {"vmess decryption", e(VMessError::decryptionFailed()), K::malformedReply, R::proxyMalformedReply, true},
        {"vmess cut short", e(VMessError::cutShort("a chunk")), K::malformedReply, R::proxyMalformedReply, true},
        {"vmess no user ID", e(VMessError::userIDMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"vmess datagram too large", e(VMessError::datagramTooLarge(20000)), K::other, R::proxyConnectFailed, true},
        {"vmess invalid user ID", e(VMessError::invalidUserID()), K::other, R::proxyConnectFailed, true},
        {"vmess name too long", e(VMessError::addressTooLong()), K::other, R::proxyConnectFailed, true},
        {"vmess sealing", e(VMessError::sealingFailed()), K::other, R::proxyConnectFailed, true},
        {"vmess udp needs chunks", e(VMessError::udpNeedsChunks()), K::other, R::proxyConnectFailed, true},
        {"vless encryption handshake", e(VLESSEncryptionError::handshake("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"vless encryption record", e(VLESSEncryptionError::record("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"vless encryption handshake timeout", e(VLESSEncryptionError::handshakeTimedOut(10)), K::timedOut, R::proxyTimedOut, true},
        {"vless encryption config", e(VLESSEncryptionError::invalidConfig("x")), K::other, R::proxyConnectFailed, true},
        {"vless encryption ticket", e(VLESSEncryptionError::ticketRejected()), K::other, R::proxyConnectFailed, true},
        {"websocket refused", e(WebSocketError::upgradeRefused(403, "Forbidden")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"websocket malformed upgrade", e(WebSocketError::malformedUpgradeResponse("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"websocket malformed frame", e(WebSocketError::malformedFrame("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"websocket unanswered", e(WebSocketError::unanswered(10)), K::timedOut, R::proxyTimedOut, true},
        {"websocket closed by server", e(WebSocketError::closedByServer(1000)), K::other, R::proxyConnectFailed, true},
        {"http header refused", e(HTTPHeaderError::refused(404, "Not Found")), K::transportRefused, R::proxyWebSocketRefused, true},
        {"http header malformed", e(HTTPHeaderError::malformedResponse("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"simple-obfs malformed", e(SimpleObfsError::malformedResponse("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"simple-obfs with shadowtls", e(SimpleObfsError::withShadowTLS()), K::other, R::proxyConnectFailed, true},
        {"simple-obfs host", e(SimpleObfsError::hostNotUsable("x")), K::other, R::proxyConnectFailed, true},
        {"vision bad command", e(VisionError::badCommand(7)), K::malformedReply, R::proxyMalformedReply, true},
        {"vision direct refused", e(VisionError::directRefused(VisionError::Direction::input)), K::other, R::proxyConnectFailed, true},
        {"vision own tls", e(VisionError::ownTLSRequired()), K::other, R::proxyConnectFailed, true},
        {"hysteria2 auth failed", e(Hysteria2Error::authenticationFailed(404)), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"hysteria2 no password", e(Hysteria2Error::passwordMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"hysteria2 refused", e(Hysteria2Error::destinationRefused("x")), K::destinationRefused, R::proxyRefusedDestination, false},
        {"hysteria2 malformed", e(Hysteria2Error::malformedReply("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"hysteria2 handshake timeout", e(Hysteria2Error::handshakeTimedOut()), K::connectFailed, R::proxyConnectFailed, true},
        {"hysteria2 closed", e(Hysteria2Error::connectionClosed("x")), K::other, R::proxyConnectFailed, true},
        {"hysteria2 datagram too large", e(Hysteria2Error::datagramTooLarge(2000)), K::other, R::proxyConnectFailed, true},
        {"hysteria2 no udp", e(Hysteria2Error::udpUnavailable()), K::other, R::proxyConnectFailed, true},
        {"tuic rejected", e(TUICError::authenticationRejected()), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"tuic user ID", e(TUICError::userIDInvalid()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"tuic no password", e(TUICError::passwordMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"tuic malformed", e(TUICError::malformedPacket("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"tuic handshake timeout", e(TUICError::handshakeTimedOut()), K::connectFailed, R::proxyConnectFailed, true},
        {"tuic closed", e(TUICError::connectionClosed("x")), K::other, R::proxyConnectFailed, true},
        {"tuic datagram too large", e(TUICError::datagramTooLarge(2000)), K::other, R::proxyConnectFailed, true},
        {"tuic name too long", e(TUICError::destinationNameTooLong()), K::other, R::proxyConnectFailed, true},
        {"anytls rejected", e(AnyTLSError::authenticationRejected()), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"anytls no password", e(AnyTLSError::passwordMissing()), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"anytls stream refused", e(AnyTLSError::streamRefused("x")), K::destinationRefused, R::proxyRefusedDestination, false},
        {"anytls not confirmed", e(AnyTLSError::streamNotConfirmed(10)), K::timedOut, R::proxyTimedOut, true},
        {"anytls unanswered", e(AnyTLSError::unanswered(10)), K::timedOut, R::proxyTimedOut, true},
        {"anytls malformed", e(AnyTLSError::malformedFrame("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"anytls alert", e(AnyTLSError::alert("x")), K::other, R::proxyConnectFailed, true},
        {"anytls session closed", e(AnyTLSError::sessionClosed("x")), K::other, R::proxyConnectFailed, true},
        {"anytls datagram too large", e(AnyTLSError::datagramTooLarge(70000)), K::other, R::proxyConnectFailed, true},
        {"anytls bridge", e(AnyTLSError::bridgeFailed("x")), K::other, R::proxyConnectFailed, true},
        {"anytls name too long", e(AnyTLSError::destinationNameTooLong()), K::other, R::proxyConnectFailed, true},
        {"http3 malformed", e(HTTP3ProxyError::malformed("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"http3 handshake timeout", e(HTTP3ProxyError::handshakeTimedOut()), K::connectFailed, R::proxyConnectFailed, true},
        {"http3 closed", e(HTTP3ProxyError::connectionClosed("x")), K::other, R::proxyConnectFailed, true},
        {"http3 datagram too large", e(HTTP3ProxyError::datagramTooLarge(2000)), K::other, R::proxyConnectFailed, true},
        {"http3 no udp", e(HTTP3ProxyError::udpNotSupported()), K::other, R::proxyConnectFailed, true},
        {"ssh not ssh", e(SSH(SSH::NotSSH{"HTTP/1.1"})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh version", e(SSH(SSH::UnsupportedProtocolVersion{"1.5"})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh malformed packet", e(SSH::malformedPacket("x")), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh packet too large", e(SSH(SSH::PacketTooLarge{1u << 20})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh malformed message", e(SSH(SSH::MalformedMessage{98})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh protocol violation", e(SSH(SSH::ProtocolViolation{"x"})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh key exchange", e(SSH(SSH::KeyExchangeFailed{"x"})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh integrity", e(SSH::integrityCheckFailed()), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh disconnect no more auth methods", e(SSH(SSH::Disconnected{{14}, ""})), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"ssh disconnect illegal user name", e(SSH(SSH::Disconnected{{15}, ""})), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"ssh disconnect protocol error", e(SSH(SSH::Disconnected{{2}, ""})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh disconnect mac error", e(SSH(SSH::Disconnected{{5}, ""})), K::malformedReply, R::proxyMalformedReply, true},
        {"ssh disconnect by application", e(SSH(SSH::Disconnected{{11}, "bye"})), K::other, R::proxyConnectFailed, true},
        {"ssh disconnect key exchange", e(SSH(SSH::Disconnected{{3}, ""})), K::other, R::proxyConnectFailed, true},
        {"ssh no common algorithm", e(SSH(SSH::NoCommonAlgorithm{SSHAlgorithmCategory::cipher, {"3des-cbc"}})), K::sshAlgorithmsUnsupported, R::proxySSHAlgorithmsUnsupported, true},
        {"ssh host key unsupported", e(SSH(SSH::HostKeyUnsupported{"ssh-dss"})), K::sshAlgorithmsUnsupported, R::proxySSHAlgorithmsUnsupported, true},
        {"ssh host key mismatch", e(SSH(SSH::HostKeyMismatch{"ssh-ed25519", "SHA256:x"})), K::sshHostKeyMismatch, R::proxySSHHostKeyMismatch, true},
        {"ssh host key not pinned", e(SSH(SSH::HostKeyNotPinned{"ssh-ed25519", "SHA256:x", "l"})), K::sshHostKeyMismatch, R::proxySSHHostKeyMismatch, true},
        {"ssh host key signature", e(SSH(SSH::HostKeySignatureInvalid{})), K::sshHostKeyMismatch, R::proxySSHHostKeyMismatch, true},
        {"ssh auth rejected", e(SSH::authenticationRejected({"publickey"})), K::authenticationFailed, R::proxyAuthenticationFailed, true},
        {"ssh no auth method", e(SSH::noAuthenticationMethod({"keyboard-interactive"})), K::authenticationRequired, R::proxyAuthenticationRequired, true},
        {"ssh channel open failed", e(SSH(SSH::ChannelOpenFailed{{2}, "connect failed"})), K::destinationRefused, R::proxyRefusedDestination, false},
        {"ssh channel resource shortage", e(SSH(SSH::ChannelOpenFailed{{4}, ""})), K::destinationRefused, R::proxyRefusedDestination, false},
        {"ssh timed out", e(SSH(SSH::TimedOut{"the key exchange", 10})), K::timedOut, R::proxyTimedOut, true},
        {"ssh closed before identification", e(SSH(SSH::ClosedBeforeIdentification{})), K::connectFailed, R::proxyConnectFailed, true},
        {"ssh crypto", e(SSH::cryptoFailed("x")), K::other, R::proxyConnectFailed, true},
        {"ssh user key", e(SSH(SSH::UserKeyUnusable{"x"})), K::other, R::proxyConnectFailed, true},
        {"ssh closed", e(SSH::connectionClosed("x")), K::other, R::proxyConnectFailed, true},
        {"ssh bridge", e(SSH(SSH::BridgeFailed{"x"})), K::other, R::proxyConnectFailed, true},
        // The connector's own readiness errors stay other; callers that care look at them themselves.
        {"readiness timeout", e(ProxyConnectorError(ProxyConnectorError::Case::timeout)), K::other, R::proxyConnectFailed, true},
        {"readiness failed", e(ProxyConnectorError::connectionFailed("refused")), K::other, R::proxyConnectFailed, true},
        {"kind unavailable", e(ProxyConnectorError::kindUnavailable(ProxyType::ssh)), K::other, R::proxyConnectFailed, true},
        {"transport timeout", e(PTE(PTE::Timeout{})), K::other, R::proxyConnectFailed, true},
        {"transport refused", e(PTE(PTE::ConnectionFailed{"refused"})), K::other, R::proxyConnectFailed, true},
        {"cancellation", e(CancellationError()), K::other, R::proxyConnectFailed, true},
        {"foreign exception", e(std::runtime_error("x")), K::other, R::proxyConnectFailed, true},
        {"not an exception at all", e(42), K::other, R::proxyConnectFailed, true},
        {"no error", nullptr, K::other, R::proxyConnectFailed, true},
    };
    // The checks in the body are EXPECTs, so a wrong row is reported and the loop goes on: a
    // single run shows all the errors that are sorted wrongly. Rows don't depend on each other and
    // may stand in any order.
    for (const Row& r : rows) {
        // Stands before the call and the checks, because it only labels failures reported while it
        // is in scope. It ends with each pass, so the names of earlier rows don't pile up in later
        // messages.
        SCOPED_TRACE(r.name);
        // Called once and the result reused, as the two lookups below take the kind and never see
        // the error. It must return a kind for whatever it is handed and let nothing escape: the
        // last three rows give it a foreign std::runtime_error, a thrown int that a handler for
        // std::exception would miss, and an empty pointer, and each expects other.
        const ConnectFailureKind kind = classifyConnectError(r.error);
        // Missing and rejected credentials are kept apart here: an HTTP 407 is
        // authenticationRequired when none were sent and authenticationFailed when they were. A
        // missing password or user ID is authenticationRequired too, except for ShadowTLS, where
        // it is other. A mismatch doesn't end the pass, so failures of the next two checks may
        // only follow from this one; read it first.
        EXPECT_EQ(kind, r.kind);
        // Uses the computed kind and not the row's, so it tests the two functions chained from
        // error to reason. It can pass with a wrong kind: an error taken for other instead of
        // connectFailed gives proxyConnectFailed either way, which is why the kind is also
        // compared by itself.
        EXPECT_EQ(tcpFailureReason(kind), r.tcpReason);
        // Also taken from the computed kind, so moving an error to another kind can flip its
        // weight. "front failed" becomes frontProxyFailed and doesn't count, while "front relay
        // failed" becomes other and does, although both are a FrontProxyError.
        EXPECT_EQ(countsAgainstProxy(kind), r.countsAgainstProxy);
    }
}

// Tests the mappings from a kind straight to its reasons and weight, without an error in between.
// The test above reaches the TCP reason and the weight as well, but the UDP reasons are checked
// only here, for both values of the flag that udpFailureReason takes.
TEST(ProxyConnectFailure, ReasonsAndHealthWeightOfEveryKind) {
    // Filled by position like the other table. The two reasons have the same type, so swapping
    // them still compiles, and the swap would show only in rows where they differ, such as
    // timedOut with proxyTimedOut for TCP and udpRelayFailed for UDP.
    struct Row {
        // The key of the row, and the only input of the three functions apart from the UDP flag.
        // Details held in the exception, such as an HTTP status or the text of a reply, don't
        // reach them, so two errors that need different reasons must first be given different
        // kinds.
        ConnectFailureKind kind;
        // Sixteen kinds share fifteen reasons, because connectFailed and other both give
        // proxyConnectFailed. A logged TCP reason therefore can't be turned back into a kind with
        // certainty.
        ConnectFailureReason tcp;
        // The reason expected with the flag false. It equals the TCP reason for twelve kinds and
        // becomes udpRelayFailed for the other four: destinationRefused, timedOut, malformedReply
        // and other. So connectFailed and other, which look alike in a TCP flow's log, differ for
        // UDP.
        ConnectFailureReason udp;
        // One weight per kind, the same for TCP and UDP. It can't be derived from the logged
        // reason: destinationRefused and other both give udpRelayFailed for UDP, yet the first
        // doesn't count against the proxy and the second does.
        bool counts;
    };
    // The expected values are written out and not computed, so they stay independent of the
    // functions under test, and a changed mapping has to be changed here by hand as well. For
    // instance, transportRefused keeps proxyWebSocketRefused for both sorts of flow, while
    // malformedReply keeps its own reason for TCP only.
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
    // Guards against a row being lost or added unnoticed. It counts rows and not the enumerators
    // of the kind, so a new kind needs both its row above and a higher number here. Being an
    // ASSERT, it ends the test before the loop when the table doesn't have the expected size.
    ASSERT_EQ(std::size(rows), 16u);
    // Four checks for each of the 16 rows, 64 in all: the TCP reason, the UDP reason with the flag
    // false and then true, and the weight. A failed check doesn't stop the ones after it.
    for (const Row& r : rows) {
        // These rows have no name, so a failure is labelled with the numeric value of the kind. To
        // find the row, look that number up among the enumerators and not by position in the
        // table, whose order need not be the same.
        SCOPED_TRACE(static_cast<int>(r.kind));
        // Here the kind comes from the table, so a failure points at the mapping itself. If this
        // passes while the same comparison fails in the test above, it is the sorting of the error
        // that went wrong.
        EXPECT_EQ(tcpFailureReason(r.kind), r.tcp);
        // With the flag false most kinds keep their precise reason: authenticationFailed still
        // gives proxyAuthenticationFailed. A kind that is given a precise TCP reason doesn't get
        // it for UDP as a matter of course, as timedOut shows, so both columns have to be decided
        // for a new one.
        EXPECT_EQ(udpFailureReason(r.kind, false), r.udp);
        // With the flag true the table's UDP column no longer applies. Fifteen kinds collapse into
        // udpRelayFailedWithoutFallback, authenticationFailed among them, and also connectFailed
        // and other, which the false case keeps apart. Only passwordUnreadable keeps its own
        // reason. The rule is spelled out here and not in a column, so a second exception would
        // have to be added to this condition.
        EXPECT_EQ(udpFailureReason(r.kind, true), r.kind == ConnectFailureKind::passwordUnreadable
                                                      ? ConnectFailureReason::proxyPasswordUnreadable
                                                      : ConnectFailureReason::udpRelayFailedWithoutFallback);
        // The weight is expected in both tables, so changing it for a kind means changing both.
        // Making destinationRefused count, for example, would fail its one row here and also the
        // SOCKS5, HTTP, HTTP/2, Hysteria2, AnyTLS and SSH rows of that kind in the test above.
        EXPECT_EQ(countsAgainstProxy(r.kind), r.counts);
    }
}

} // namespace
} // namespace muvelo
