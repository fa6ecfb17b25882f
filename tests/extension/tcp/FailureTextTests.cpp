// What a failed proxy connection says to the user: the text of each error, as the log line and the
// body of the app's HTTP refusal carry it, says what happened in words and names no case of the code.

#include "extension/tcp/FlowClose.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/net/NWError.h"
#include "platform/tls/TLS13Error.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>

namespace muvelo {
namespace {

struct FailureTextRow {
    std::exception_ptr error;
    std::string text;
};

// A word of lower-case letters with a capitalised part inside ("timedOut"; not "gRPC"), or a word
// directly followed by "(" ("refused(403)"): how a case name of the code reads.
bool failureTextNamesACase(const std::string& text) {
    static const std::regex caseName("\\b[a-z]+[A-Z][a-z]+[A-Za-z]*\\b|\\b[A-Za-z]+\\(");
    return std::regex_search(text, caseName);
}

TEST(FailureText, EachErrorSaysWhatHappenedInWordsInTheLogLineAndTheReplyBody) {
    const FailureTextRow rows[] = {
        {std::make_exception_ptr(HTTP2ConnectError::authenticationRequired(407)),
         "the proxy asks for a user name and password (HTTP 407)"},
        {std::make_exception_ptr(HTTP2ConnectError::authenticationFailed(407)),
         "the proxy did not accept the user name and password (HTTP 407)"},
        {std::make_exception_ptr(HTTP2ConnectError::refused(403)),
         "the proxy refused the request (HTTP 403)"},
        {std::make_exception_ptr(HTTP2ConnectError::malformedResponse()),
         "the proxy's answer to the connect request did not read"},
        {std::make_exception_ptr(HTTP2ConnectError::timedOut()),
         "the proxy did not answer the connect request in time"},
        {std::make_exception_ptr(GRPCError::httpStatus(404)),
         "gRPC: the server answered with HTTP status 404, not a gRPC call"},
        {std::make_exception_ptr(GRPCError::notGRPC("text/html")),
         "gRPC: the server's answer is not gRPC (content type \"text/html\")"},
        {std::make_exception_ptr(GRPCError::notGRPC(std::nullopt)),
         "gRPC: the server's answer is not gRPC (no content type)"},
        {std::make_exception_ptr(GRPCError::status(14, "unavailable")),
         "gRPC: the server ended the call with status 14: unavailable"},
        {std::make_exception_ptr(GRPCError::malformedMessage("the call ended inside a message")),
         "gRPC: the call ended inside a message"},
        {std::make_exception_ptr(GRPCError::missingStatus()), "gRPC: the call ended without a status from the server"},
        {std::make_exception_ptr(ShadowsocksError::clockSkew()),
         "Shadowsocks: the server's clock and this computer's differ by more than 30 seconds"},
        {std::make_exception_ptr(ProxyTransportConnectionError(
             ProxyTransportConnectionError::LocalNetworkDenied{LocalNetworkDenial::path})),
         "The system does not allow this app to reach the local network the proxy is on."},
        // A platform error reads as its words, not its code's debugging form.
        {std::make_exception_ptr(platform::net::NWErrorException(platform::net::NWError::posix(ECONNREFUSED))),
         "connection refused"},
        {std::make_exception_ptr(platform::net::NWErrorException(platform::net::NWError::tls(-9800))),
         "TLS error -9800 (the TLS exchange with the server broke down)"},
        {std::make_exception_ptr(ServerTLSAlert(-9825)),
         "the server ended the connection with TLS alert -9825 (the client certificate was refused)"},
        // The cut replies a relay is reset for.
        {std::make_exception_ptr(VMessError::cutShort("a chunk")),
         "VMess: the server closed the connection in the middle of its reply (inside a chunk)"},
        {std::make_exception_ptr(VLESSError::cutShort("its head")),
         "VLESS: the server closed the connection in the middle of its reply (inside its head)"},
        {std::make_exception_ptr(WebSocketError::malformedFrame("the connection ended in the middle of it")),
         "WebSocket: a WebSocket frame from the server did not read: the connection ended in the middle of it"},
        {std::make_exception_ptr(TLS13Error::cutShort()),
         "the server's TLS stream ended without its close_notify"},
    };
    for (const FailureTextRow& row : rows) {
        const std::string text = flowErrorText(row.error);
        EXPECT_EQ(text, row.text);
        EXPECT_FALSE(failureTextNamesACase(text)) << text;
        // The log line and the reply body carry the text as it is.
        const std::string why = "Muvelo could not reach example.com:443 through the proxy \"p\": " + text;
        const Bytes reply = platform::capture::inboundFailureReply(
            platform::capture::InboundReply::httpConnect, std::nullopt, platform::provider::FlowRefusal{false, why});
        const std::string replyText(reply.begin(), reply.end());
        EXPECT_TRUE(replyText.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << replyText;
        EXPECT_TRUE(replyText.ends_with("\r\n\r\n" + why + "\n")) << replyText;
    }
}

// The case-name check itself: it finds the shapes the texts used to have, and lets words, protocol
// names and numbers pass.
TEST(FailureText, TheCaseNameCheckTellsCaseNamesFromWords) {
    for (const char* named : {"timedOut", "malformedMessage(\"a varint cut short\")", "refused(403)", "missingStatus"})
        EXPECT_TRUE(failureTextNamesACase(named)) << named;
    for (const char* words : {"the proxy did not answer (HTTP 504)", "gRPC: the call ended inside a message",
                              "a TLS close_notify", "gRPC: the server ended the call with status 14",
                              "HTTP/2 PROTOCOL_ERROR: a frame of 20 bytes"})
        EXPECT_FALSE(failureTextNamesACase(words)) << words;
}

} // namespace
} // namespace muvelo
