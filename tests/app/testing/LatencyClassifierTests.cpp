// Every error kind a latency exchange can raise, by the reason, detail and words it gives.
#include "app/testing/LatencyFailure.h"
#include "app/testing/latency/LatencyError.h"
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

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <system_error>

namespace muvelo {
namespace {

using Reason = LatencyFailure::Reason;

// One error and what classify must make of it. Besides the markers described at the detail field,
// "*" accepts any detail that is present and not empty, for rows that leave the wording open.
struct Row {
    const char* name;
    // Holding the error as an exception_ptr lets unrelated error classes share one array, and it
    // is also the form in which classify takes its argument.
    std::exception_ptr error;
    Reason reason;
    // Empty: the detail is the error's own text; "-": no detail; anything else: exactly this.
    std::string detail;
};

// Throws nothing, despite its name: it wraps a value so that a row can be written as one
// expression. The type captured is the deduced static type E, so an error passed through a
// reference to its base would be sliced to that base and classified as such. Pass the concrete
// type, as the rows do.
template <class E>
std::exception_ptr raise(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Gives the text that rows with an empty detail are compared with. An exception_ptr can't be
// inspected directly, so the error is thrown again and caught by its standard base, where the
// virtual what() answers for the concrete class. An error not derived from std::exception would
// pass this handler and leave the function, so such a row needs its detail spelled out.
std::string ownText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs each row through classify and checks the reason, the detail, and that nothing beyond the
// error itself has been filled in. A new error kind needs a row here. Where one class gives
// several reasons depending on a code, it needs a row for each outcome, as SSH disconnects have
// for codes 5, 11, 14 and 15.
TEST(LatencyClassifier, EveryErrorKindOfTheStackGivesItsReasonAndDetail) {
    using T = ProxyTransportConnectionError;
    using L = LatencyError;
    using S = SSHError;
    // The reason follows what the error says, not its class. HTTP2Error shows it:
    // connectionError(2) is unreachable but connectionError(1) a malformed response, and
    // streamReset(10) is the proxy's refusal while streamReset(8) is unreachable again. Likewise
    // GRPCError status 16 is a rejected login, 5 and 12 share the refused-upgrade reason with
    // WebSocket, and 13 is malformed. Details may be rebuilt from parts: connectionFailed(403,
    // "Forbidden") reads "HTTP 403 Forbidden", while 502 with an empty phrase reads "HTTP 502"
    // with no trailing space.
    const Row rows[] = {
        {"TLS alert", raise(ServerTLSAlert(-9824)), Reason::unreachable, ""},
        {"connect failed", raise(T(T::ConnectionFailed{"refused"})), Reason::unreachable, "refused"},
        {"tls failed", raise(T(T::TLSHandshakeFailed{"bad record"})), Reason::tlsHandshake, "bad record"},
        {"untrusted", raise(T(T::CertificateRejected{TLSPeerRejection::untrusted("self-signed")})), Reason::tlsHandshake, "self-signed"},
        {"pin key", raise(T(T::CertificateRejected{TLSPeerRejection{TLSPeerRejection::PublicKeyMismatch{}}})), Reason::certificateMismatch,
         "the server certificate's public key does not match the pinned fingerprint"},
        {"pin cert", raise(T(T::CertificateRejected{TLSPeerRejection{TLSPeerRejection::CertificateMismatch{}}})), Reason::certificateMismatch,
         "no certificate in the server's chain matches the pinned fingerprint"},
        {"client cert", raise(T(T::ClientCertificateRejected{"alert 42"})), Reason::clientCertificateRejected, "alert 42"},
        {"lan lookup", raise(T(T::LocalNetworkDenied{LocalNetworkDenial::nameLookup})), Reason::localNetworkDenied,
         "name lookup denied: -65570 PolicyDenied"},
        {"lan path", raise(T(T::LocalNetworkDenied{LocalNetworkDenial::path})), Reason::localNetworkDenied,
         "path unsatisfied: local network prohibited"},
        {"bad endpoint", raise(T(T::InvalidEndpoint{})), Reason::invalidProxyAddress, "-"},
        {"identity", raise(T(T::ClientIdentityUnusable{})), Reason::clientCertificateRejected,
         "the certificate and its private key could not be used on this computer"},
        {"transport cancelled", raise(T(T::Cancelled{})), Reason::cancelled, "-"},
        {"transport timeout", raise(T(T::Timeout{})), Reason::timedOut, "-"},
        {"malformed", raise(L::malformedProxyResponse("HTTP/1.0 junk")), Reason::malformedResponse, "HTTP/1.0 junk"},
        {"socks5 code", raise(L::socks5Rejected(5)), Reason::proxyRejected, "Connection refused (SOCKS5 reply code 5)"},
        {"socks5 unassigned code", raise(L::socks5Rejected(9)), Reason::proxyRejected, "Unassigned reply (SOCKS5 reply code 9)"},
        {"link", raise(L::linkFailed("reset by peer")), Reason::unreachable, "reset by peer"},
        {"test url", raise(L::of(L::Case::invalidTestURL)), Reason::invalidTestURL, "-"},
        {"target port", raise(L::of(L::Case::invalidTargetPort)), Reason::invalidTestURL, "-"},
        {"auth required", raise(L::of(L::Case::authenticationRequired)), Reason::authenticationRequired, "-"},
        {"auth rejected", raise(L::of(L::Case::authenticationRejected)), Reason::authenticationRejected, "-"},
        {"no method", raise(L::of(L::Case::noSupportedAuthMethod)), Reason::proxyRejected,
         "the proxy accepted none of the offered SOCKS5 auth methods"},
        {"no reply", raise(L::of(L::Case::noReply)), Reason::malformedResponse, "the proxy closed the connection without replying"},
        {"read timeout", raise(L::of(L::Case::readTimedOut)), Reason::timedOut, "-"},
        {"too long", raise(L::of(L::Case::credentialsTooLong)), Reason::other,
         "the username or password is longer than the 255 bytes SOCKS5 can carry"},
        {"password", raise(ProxyCredentialError::storedPasswordUnreadable()), Reason::passwordUnreadable, "-"},
        {"interface", raise(OutboundInterfaceError::unavailable("wlan0")), Reason::interfaceUnavailable, "interface wlan0 is not available"},
        {"http 403", raise(HTTPProxyError::connectionFailed(403, "Forbidden")), Reason::proxyRejected, "HTTP 403 Forbidden"},
        {"http 502 bare", raise(HTTPProxyError::connectionFailed(502, "")), Reason::proxyRejected, "HTTP 502"},
        {"http link", raise(HTTPProxyError::linkFailed("broken pipe")), Reason::unreachable, "broken pipe"},
        {"http 407", raise(HTTPProxyError(HTTPProxyError::Case::authenticationRequired)), Reason::authenticationRequired, "-"},
        {"http auth", raise(HTTPProxyError(HTTPProxyError::Case::authenticationFailed)), Reason::authenticationRejected, "-"},
        {"http closed", raise(HTTPProxyError(HTTPProxyError::Case::connectionClosed)), Reason::malformedResponse,
         "the proxy closed the connection without replying"},
        {"http timeout", raise(HTTPProxyError(HTTPProxyError::Case::timeout)), Reason::timedOut, "-"},
        {"http invalid", raise(HTTPProxyError(HTTPProxyError::Case::invalidResponse)), Reason::malformedResponse, ""},
        {"http status line", raise(HTTPProxyError(HTTPProxyError::Case::invalidStatusLine)), Reason::malformedResponse, ""},
        {"trojan link", raise(TrojanError::linkFailed("reset")), Reason::unreachable, "reset"},
        {"trojan packet", raise(TrojanError::malformedPacket("cut short")), Reason::malformedResponse, ""},
        {"trojan password", raise(TrojanError::passwordMissing()), Reason::authenticationRequired, "-"},
        {"trojan long", raise(TrojanError::requestTooLong()), Reason::other,
         "the destination name is longer than the 255 bytes a Trojan request can carry"},
        {"trojan timeout", raise(TrojanError::timeout()), Reason::timedOut, "-"},
        {"trojan datagram", raise(TrojanError::datagramTooLarge(70000)), Reason::other, ""},
        {"ss reply", raise(ShadowsocksError::badReply("x")), Reason::malformedResponse, ""},
        {"ss datagram", raise(ShadowsocksError::malformedDatagram("x")), Reason::malformedResponse, ""},
        {"ss decrypt", raise(ShadowsocksError::decryptionFailed()), Reason::malformedResponse, ""},
        {"ss skew", raise(ShadowsocksError::clockSkew()), Reason::malformedResponse, ""},
        {"ss cut", raise(ShadowsocksError::cutShort("its salt")), Reason::malformedResponse, ""},
        {"ss password", raise(ShadowsocksError::passwordMissing()), Reason::authenticationRequired, "-"},
        {"ss key", raise(ShadowsocksError::invalidKey("short")), Reason::other, ""},
        {"ss address", raise(ShadowsocksError::addressTooLong()), Reason::other, ""},
        {"vmess reply", raise(VMessError::badReply("x")), Reason::malformedResponse, ""},
        {"vmess decrypt", raise(VMessError::decryptionFailed()), Reason::malformedResponse, ""},
        {"vmess id", raise(VMessError::userIDMissing()), Reason::authenticationRequired, "-"},
        {"vmess invalid id", raise(VMessError::invalidUserID()), Reason::other, ""},
        {"vmess sealing", raise(VMessError::sealingFailed()), Reason::other, ""},
        {"vmess udp", raise(VMessError::udpNeedsChunks()), Reason::other, ""},
        {"vless reply", raise(VLESSError::badReply("version 1")), Reason::malformedResponse, ""},
        {"vless id", raise(VLESSError::userIDMissing()), Reason::authenticationRequired, "-"},
        {"vless address", raise(VLESSError::addressTooLong()), Reason::other, ""},
        {"vless enc handshake", raise(VLESSEncryptionError::handshake("x")), Reason::malformedResponse, ""},
        {"vless enc record", raise(VLESSEncryptionError::record("x")), Reason::malformedResponse, ""},
        {"vless enc timeout", raise(VLESSEncryptionError::handshakeTimedOut(10)), Reason::timedOut, ""},
        {"vless enc config", raise(VLESSEncryptionError::invalidConfig("x")), Reason::other, ""},
        {"vless enc ticket", raise(VLESSEncryptionError::ticketRejected()), Reason::other, ""},
        {"xudp frame", raise(XUDPError::malformedFrame("status 9")), Reason::malformedResponse, ""},
        {"xudp ended", raise(XUDPError::endedByServer()), Reason::malformedResponse, ""},
        {"xudp address", raise(XUDPError::addressTooLong()), Reason::other, ""},
        {"hy2 auth", raise(Hysteria2Error::authenticationFailed(404)), Reason::authenticationRejected, ""},
        {"hy2 closed", raise(Hysteria2Error::connectionClosed("gone")), Reason::unreachable, ""},
        {"hy2 refused", raise(Hysteria2Error::destinationRefused("blocked")), Reason::proxyRejected, ""},
        {"hy2 malformed", raise(Hysteria2Error::malformedReply("x")), Reason::malformedResponse, ""},
        {"hy2 password", raise(Hysteria2Error::passwordMissing()), Reason::authenticationRequired, "-"},
        {"hy2 timeout", raise(Hysteria2Error::handshakeTimedOut()), Reason::timedOut, ""},
        {"hy2 udp", raise(Hysteria2Error::udpUnavailable()), Reason::other, ""},
        {"tuic closed", raise(TUICError::connectionClosed("x")), Reason::unreachable, ""},
        {"tuic packet", raise(TUICError::malformedPacket("x")), Reason::malformedResponse, ""},
        {"tuic id", raise(TUICError::userIDInvalid()), Reason::authenticationRequired, "-"},
        {"tuic password", raise(TUICError::passwordMissing()), Reason::authenticationRequired, "-"},
        {"tuic auth", raise(TUICError::authenticationRejected()), Reason::authenticationRejected, ""},
        {"tuic timeout", raise(TUICError::handshakeTimedOut()), Reason::timedOut, ""},
        {"tuic name", raise(TUICError::destinationNameTooLong()), Reason::other, ""},
        {"anytls alert", raise(AnyTLSError::alert("x")), Reason::unreachable, ""},
        {"anytls closed", raise(AnyTLSError::sessionClosed("x")), Reason::unreachable, ""},
        {"anytls refused", raise(AnyTLSError::streamRefused("x")), Reason::proxyRejected, ""},
        {"anytls unconfirmed", raise(AnyTLSError::streamNotConfirmed(10)), Reason::timedOut, ""},
        {"anytls unanswered", raise(AnyTLSError::unanswered(10)), Reason::timedOut, ""},
        {"anytls frame", raise(AnyTLSError::malformedFrame("x")), Reason::malformedResponse, ""},
        {"anytls password", raise(AnyTLSError::passwordMissing()), Reason::authenticationRequired, "-"},
        {"anytls auth", raise(AnyTLSError::authenticationRejected()), Reason::authenticationRejected, ""},
        {"anytls bridge", raise(AnyTLSError::bridgeFailed("x")), Reason::other, ""},
        {"h3 closed", raise(HTTP3ProxyError::connectionClosed("x")), Reason::unreachable, ""},
        {"h3 malformed", raise(HTTP3ProxyError::malformed("x")), Reason::malformedResponse, ""},
        {"h3 timeout", raise(HTTP3ProxyError::handshakeTimedOut()), Reason::timedOut, ""},
        {"h3 udp", raise(HTTP3ProxyError::udpNotSupported()), Reason::other, ""},
        {"h2c 407", raise(HTTP2ConnectError::authenticationRequired(407)), Reason::authenticationRequired, "*"},
        {"h2c 403 auth", raise(HTTP2ConnectError::authenticationFailed(403)), Reason::authenticationRejected, "*"},
        {"h2c refused", raise(HTTP2ConnectError::refused(502)), Reason::proxyRejected, "*"},
        {"h2c malformed", raise(HTTP2ConnectError::malformedResponse()), Reason::malformedResponse, "*"},
        {"h2 internal", raise(HTTP2Error::connectionError(2, "x")), Reason::unreachable, ""},
        {"h2 protocol", raise(HTTP2Error::connectionError(1, "x")), Reason::malformedResponse, ""},
        {"h2 connect error", raise(HTTP2Error::streamReset(10)), Reason::proxyRejected, ""},
        {"h2 reset", raise(HTTP2Error::streamReset(8)), Reason::unreachable, ""},
        {"h2 goaway", raise(HTTP2Error::goAway(0, "bye")), Reason::unreachable, ""},
        {"h2 closed", raise(HTTP2Error::connectionClosed()), Reason::unreachable, ""},
        {"h2 alpn", raise(HTTP2Error::alpnNotH2(std::string("http/1.1"))), Reason::malformedResponse, ""},
        {"h2 settings", raise(HTTP2Error::settingsTimeout()), Reason::timedOut, ""},
        {"h2 streams", raise(HTTP2Error::noStreamAvailable()), Reason::other, ""},
        {"grpc http", raise(GRPCError::httpStatus(404)), Reason::webSocketRefused, "*"},
        {"grpc not", raise(GRPCError::notGRPC(std::string("text/html"))), Reason::webSocketRefused, "*"},
        {"grpc 16", raise(GRPCError::status(16, "who")), Reason::authenticationRejected, "*"},
        {"grpc 5", raise(GRPCError::status(5, "x")), Reason::webSocketRefused, "*"},
        {"grpc 12", raise(GRPCError::status(12, "x")), Reason::webSocketRefused, "*"},
        {"grpc 13", raise(GRPCError::status(13, "x")), Reason::malformedResponse, "*"},
        {"grpc message", raise(GRPCError::malformedMessage("x")), Reason::malformedResponse, "*"},
        {"grpc missing", raise(GRPCError::missingStatus()), Reason::malformedResponse, "*"},
        {"xhttp status", raise(XHTTPError::status(403, "download")), Reason::webSocketRefused, ""},
        {"xhttp closed", raise(XHTTPError::connectionClosed("x")), Reason::unreachable, ""},
        {"xhttp settings", raise(XHTTPError::settings("x")), Reason::other, ""},
        {"ws refused", raise(WebSocketError::upgradeRefused(403, "Forbidden")), Reason::webSocketRefused, ""},
        {"ws upgrade", raise(WebSocketError::malformedUpgradeResponse("x")), Reason::malformedResponse, ""},
        {"ws frame", raise(WebSocketError::malformedFrame("x")), Reason::malformedResponse, ""},
        {"ws closed", raise(WebSocketError::closedByServer(1000)), Reason::malformedResponse, ""},
        {"obfs answer", raise(SimpleObfsError::malformedResponse("no status line")), Reason::malformedResponse,
         "the server's answer to the obfuscation did not read: no status line"},
        {"obfs shadowtls", raise(SimpleObfsError::withShadowTLS()), Reason::other,
         "a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together"},
        {"header refused", raise(HTTPHeaderError::refused(403, "Forbidden")), Reason::webSocketRefused, ""},
        {"header malformed", raise(HTTPHeaderError::malformedResponse("x")), Reason::malformedResponse, ""},
        {"reality auth", raise(RealityError::notAuthenticated("x")), Reason::realityNotAuthenticated, ""},
        {"reality unexpected", raise(RealityError::unexpectedMessage("x")), Reason::malformedResponse, ""},
        {"shadowtls auth", raise(ShadowTLSError::notAuthenticated()), Reason::shadowTLSNotAuthenticated, ""},
        {"shadowtls record", raise(ShadowTLSError::unexpectedRecord(21)), Reason::malformedResponse, ""},
        {"shadowtls mac", raise(ShadowTLSError::badRecordMAC()), Reason::malformedResponse, ""},
        {"shadowtls password", raise(ShadowTLSError::passwordMissing()), Reason::other, ""},
        {"shadowtls name", raise(ShadowTLSError::invalidServerName()), Reason::other, ""},
        {"vision command", raise(VisionError::badCommand(9)), Reason::malformedResponse, ""},
        {"vision tls", raise(VisionError::ownTLSRequired()), Reason::other, ""},
        {"ssh not ssh", raise(S(S::NotSSH{"HTTP/1.1"})), Reason::malformedResponse, ""},
        {"ssh mac", raise(S(S::Disconnected{SSHDisconnectReason{5}, "bad mac"})), Reason::malformedResponse, ""},
        {"ssh 14", raise(S(S::Disconnected{SSHDisconnectReason{14}, "no more"})), Reason::authenticationRejected, ""},
        {"ssh 15", raise(S(S::Disconnected{SSHDisconnectReason{15}, "who"})), Reason::authenticationRejected, ""},
        {"ssh 11", raise(S(S::Disconnected{SSHDisconnectReason{11}, "bye"})), Reason::unreachable, ""},
        {"ssh algorithms", raise(S(S::NoCommonAlgorithm{})), Reason::sshAlgorithmsUnsupported, ""},
        {"ssh rejected", raise(S(S::AuthenticationRejected{{"publickey"}})), Reason::authenticationRejected, ""},
        {"ssh no method", raise(S(S::NoAuthenticationMethod{{"keyboard-interactive"}})), Reason::authenticationRequired, ""},
        {"ssh channel", raise(S(S::ChannelOpenFailed{SSHChannelOpenFailureReason{1}, "prohibited"})), Reason::proxyRejected, ""},
        {"ssh closed", raise(S(S::ConnectionClosed{"eof"})), Reason::unreachable, ""},
        {"ssh timeout", raise(S(S::TimedOut{"the SSH handshake", 10})), Reason::timedOut, ""},
        {"cancelled", raise(CancellationError()), Reason::cancelled, "-"},
        // A plain network time-out is none of the listed time-outs.
        {"posix timeout", raise(std::system_error(std::make_error_code(std::errc::timed_out))), Reason::other, "*"},
        {"anything", raise(std::runtime_error("odd")), Reason::other, "odd"},
    };
    for (const Row& row : rows) {
        // Names the row in the output of any expectation that fails below. The loop uses
        // expectations that don't stop the test, so one run reports every row that is off and not
        // just the first.
        SCOPED_TRACE(row.name);
        // The second argument names the far end and is worked into some details: the rows "no
        // reply" and "http closed" expect "the proxy closed the connection without replying",
        // which begins with these very words. Changing it here means changing those rows as well.
        const LatencyFailure failure = LatencyFailure::classify(row.error, "the proxy");
        EXPECT_EQ(failure.reason, row.reason);
        // Compares with nullopt and not with an empty string, so a detail that is present but
        // blank fails the row. Rows marked "-" are those whose reason says it all, such as a
        // cancelled test or a missing password. The markers must be tested before the last branch,
        // which would take "-" and "*" as literal text.
        if (row.detail == "-") EXPECT_EQ(failure.technicalDetail, std::nullopt);
        else if (row.detail == "*") EXPECT_TRUE(failure.technicalDetail && !failure.technicalDetail->empty());
        else if (row.detail.empty()) EXPECT_EQ(failure.technicalDetail, ownText(row.error));
        else EXPECT_EQ(failure.technicalDetail, row.detail);
        // classify is given only the error and a name for the far end, so it can't know that a
        // direct entry was tested or which proxy type was in use. Its result therefore speaks of a
        // proxy and leaves the type empty; a direct entry's result, as DirectEntryLatencyTests
        // expects it, carries the other subject.
        EXPECT_EQ(failure.subject, LatencyFailure::Subject::proxy);
        EXPECT_EQ(failure.proxyType, std::nullopt);
    }
}

// The same error as the table's "no reply" row, classified with another far end. Only the name at
// the start of the detail changes; the reason stays a malformed response. This keeps the proxy
// from being blamed in the text when it was the test server that hung up.
TEST(LatencyClassifier, TheFarEndNamesWhoClosedWithoutReplying) {
    const auto failure = LatencyFailure::classify(std::make_exception_ptr(LatencyError::of(LatencyError::Case::noReply)), "the test server");
    EXPECT_EQ(failure.reason, Reason::malformedResponse);
    EXPECT_EQ(failure.technicalDetail, "the test server closed the connection without replying");
}

// The rejection is kept beside the reason because the wording shown to the user depends on it, as
// the last expectations of the next test show. Both errors here come from the same transport
// class, so the class alone can't decide whether a rejection is present.
TEST(LatencyClassifier, OnlyAPinRejectionKeepsItsRejection) {
    using T = ProxyTransportConnectionError;
    const TLSPeerRejection pin{TLSPeerRejection::PublicKeyMismatch{}};
    // The optional is compared with the pin itself, so the expectation fails both when no
    // rejection was kept and when a different one was.
    EXPECT_EQ(LatencyFailure::classify(std::make_exception_ptr(T(T::CertificateRejected{pin})), "the proxy").certificateRejection, pin);
    // A failed handshake holds just a message and no rejection, so the field must stay empty and
    // not hold some default rejection.
    EXPECT_EQ(LatencyFailure::classify(std::make_exception_ptr(T(T::TLSHandshakeFailed{"x"})), "the proxy").certificateRejection,
              std::nullopt);
}

// Guards the texts in three steps: each listed reason has a label and a sentence of its own, a
// direct entry's wording is used where there is one and the proxy's otherwise, and the kept
// certificate rejection changes the sentence.
TEST(LatencyClassifier, EveryReasonHasALabelAndASentenceAndDirectEntriesTheirOwnWhereTheyHaveOne) {
    // A set drops duplicates, which makes its final size a test of uniqueness. It stores views and
    // not copies, so the sentences must be text that outlives each call, such as string literals.
    std::set<std::string_view> sentences;
    for (const Reason reason : LatencyFailure::allReasons) {
        // Only emptiness is checked for labels, since several reasons may share one; the sentences
        // are held to the stricter rule below.
        EXPECT_FALSE(LatencyFailure::shortLabel(reason).empty());
        sentences.insert(LatencyFailure::proxySentence(reason));
    }
    // Fails when a reason is added to or removed from allReasons, as a reminder to give it its
    // texts; both numbers then change together.
    EXPECT_EQ(std::size(LatencyFailure::allReasons), 26u);
    // Equal to the number of reasons only if no two share a sentence: with 26 reasons and one
    // sentence used twice, the set would hold 25. An empty sentence would count as one entry here,
    // so uniqueness is what this proves.
    EXPECT_EQ(sentences.size(), 26u);
    // A short label may be coarser than the sentence: a REALITY server that failed to authenticate
    // and a rejected login read the same in brief, though their sentences differ.
    EXPECT_EQ(LatencyFailure::shortLabel(Reason::realityNotAuthenticated), LatencyFailure::shortLabel(Reason::authenticationRejected));
    EXPECT_EQ(LatencyFailure::shortLabel(Reason::other), "Failed");

    // Built by hand and reused to the end of the test. Each step changes one or two fields and the
    // others carry over, so the order of the assignments matters: moving a block changes what the
    // later expectations see.
    LatencyFailure failure;
    failure.subject = LatencyFailure::Subject::directEntry;
    failure.reason = Reason::authenticationRejected; // no direct wording: the proxy's
    EXPECT_EQ(failure.sentenceKey(), "The proxy rejected the username or password.");
    failure.reason = Reason::timedOut;
    // The key still holds the placeholder %1, because the number of seconds is put in after the
    // lookup. The literal must match the key character for character, placeholder included.
    EXPECT_EQ(failure.sentenceKey(), "No answer from the internet within %1 seconds through this entry's network interface.");
    // Only the subject changes and the reason is still timedOut, so the different sentence below
    // is due to the subject alone.
    failure.subject = LatencyFailure::Subject::proxy;
    EXPECT_EQ(failure.sentenceKey(), "The proxy server did not answer within %1 seconds.");

    // The subject is still proxy and no rejection has been set, so this yields the plain sentence
    // for a certificate mismatch.
    failure.reason = Reason::certificateMismatch;
    const std::string_view pinned = failure.sentenceKey();
    // The reason stays certificateMismatch while the rejection becomes an untrusted certificate.
    // The sentence must then differ from the one kept above, which shows that sentenceKey looks at
    // the rejection as well as the reason.
    failure.certificateRejection = TLSPeerRejection::untrusted("x");
    EXPECT_NE(failure.sentenceKey(), pinned);
}

} // namespace
} // namespace muvelo
