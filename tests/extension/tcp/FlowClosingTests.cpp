/*
 * Checks how the end of a TCP flow is told to the client that opened it. A close reason maps to a
 * POSIX error and, when the client came with a SOCKS5 or HTTP proxy request, to the refusal bytes
 * of that protocol. Closing a flow with such a request pending sends the refusal and then ends
 * cleanly, while a flow without one, or with its client gone, is closed with the error. The last
 * test covers the step before, where a caught exception is sorted into a peer's close or a kind of
 * connect failure.
 */
#include "extension/tcp/FlowClose.h"

#include "extension/connector/ProxyConnector.h"
#include "platform/net/NWError.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/OutboundInterfaceError.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace muvelo {
namespace {

using platform::provider::ProviderError;
using Reason = FlowCloseReason;

// The tests compare the refusal byte for byte, so a header added, dropped or reordered in the
// reply has to be changed here too.
std::string closingHTTP(std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The host and port are the same for every request made here; the kind is what picks the form of
// the refusal.
InboundProxyRequest closingRequest(InboundProxyRequest::Kind kind) {
    InboundProxyRequest request;
    request.kind = kind;
    request.host = "example.com";
    request.port = 443;
    return request;
}

// The refusal bytes and the error a flow without handshake gets, for every reason.
TEST(FlowClosing, RefusalsAndErrorsByReason) {
    // The POSIX error is empty for a flow that simply finished, as that is no failure.
    struct Case {
        const char* name;
        Reason reason;
        std::optional<int> posix;
        const char* socks5;  // the whole 10-byte reply
        const char* http;
    };
    // The SOCKS5 replies differ in their second byte alone. Reasons may share a reply and still
    // differ in their error: finished, upstream broke and aborted all give 01 and HTTP 502, but no
    // error, ECONNRESET and ECONNABORTED. The other way round, a refused connect and a refusal by
    // policy share ECONNREFUSED but answer 502 and 403.
    const std::vector<Case> cases = {
        {"timed out", Reason::couldNotConnect(Reason::ConnectFailure::timedOut), ETIMEDOUT, "05060001000000000000",
         "504 Gateway Timeout"},
        {"interface unavailable", Reason::couldNotConnect(Reason::ConnectFailure::interfaceUnavailable), ENETUNREACH,
         "05040001000000000000", "502 Bad Gateway"},
        {"connect refused", Reason::couldNotConnect(Reason::ConnectFailure::refused), ECONNREFUSED,
         "05050001000000000000", "502 Bad Gateway"},
        {"finished", Reason::finished(), std::nullopt, "05010001000000000000", "502 Bad Gateway"},
        {"upstream broke", Reason::upstreamBroke(), ECONNRESET, "05010001000000000000", "502 Bad Gateway"},
        {"aborted", Reason::aborted(), ECONNABORTED, "05010001000000000000", "502 Bad Gateway"},
        {"refused by policy", Reason::refused(), ECONNREFUSED, "05020001000000000000", "403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reason.posixError(), c.posix);
        EXPECT_EQ(inboundRefusal(closingRequest(InboundProxyRequest::Kind::socks5Connect), c.reason),
                  testsupport::hex(c.socks5));
        const Bytes expected = testsupport::ascii(closingHTTP(c.http));
        // Both HTTP kinds must get the same bytes; the reason alone sets the status.
        EXPECT_EQ(inboundRefusal(closingRequest(InboundProxyRequest::Kind::httpConnect), c.reason), expected);
        EXPECT_EQ(inboundRefusal(closingRequest(InboundProxyRequest::Kind::httpForward), c.reason), expected);
    }
}

// Opens the flow and blocks until its completion has run. The callback refers to the promise on
// this stack, so the function must not return before the wait is over.
void closingOpen(platform::provider::AppProxyFlow& flow) {
    std::promise<void> opened;
    flow.open(std::nullopt, [&opened](std::optional<ProviderError>) { opened.set_value(); });
    opened.get_future().wait();
}

// A blocked CONNECT client reads its refusal and then a clean end; a client that is gone is closed
// with the reason's error.
TEST(FlowClosing, AnsweringTheHandshake) {
    platform::provider::testing::TestFlowDriver driver;
    auto [flow, app] = driver.tcp();
    closingOpen(*flow);
    platform::runtime::testsupport::blockOn(
        closeAnsweringHandshake(flow, Reason::refused(), closingRequest(InboundProxyRequest::Kind::httpConnect)));
    EXPECT_EQ(app->receivedText(), closingHTTP("403 Forbidden"));
    // Waits for the close to reach the app's side before the closing is read, as do the two cases
    // below.
    ASSERT_TRUE(app->waitForWriteClosed());
    // The reason maps to ECONNREFUSED, yet no error may show here: the client has already been
    // told through the 403, and an error might cost it that reply.
    EXPECT_EQ(app->writeClosing().error, std::nullopt);
    EXPECT_EQ(app->readClosing().error, std::nullopt);

    auto [gone, goneApp] = driver.tcp();
    closingOpen(*gone);
    // The client goes away before the refusal is written, so the reply cannot be delivered and
    // ETIMEDOUT is what the close carries.
    goneApp->reset();
    platform::runtime::testsupport::blockOn(closeAnsweringHandshake(
        gone, Reason::couldNotConnect(Reason::ConnectFailure::timedOut), closingRequest(InboundProxyRequest::Kind::socks5Connect)));
    ASSERT_TRUE(goneApp->waitForWriteClosed());
    EXPECT_EQ(goneApp->writeClosing().posixCode(), ETIMEDOUT);

    // This flow is not opened and has no proxy request. No bytes may reach the app, and both
    // directions close with the reason's error.
    auto [plain, plainApp] = driver.tcp();
    platform::runtime::testsupport::blockOn(
        closeAnsweringHandshake(plain, Reason::couldNotConnect(Reason::ConnectFailure::timedOut), std::nullopt));
    ASSERT_TRUE(plainApp->waitForWriteClosed());
    EXPECT_EQ(plainApp->writeClosing().posixCode(), ETIMEDOUT);
    EXPECT_EQ(plainApp->readClosing().posixCode(), ETIMEDOUT);
    EXPECT_TRUE(plainApp->receivedText().empty());
}

TEST(FlowClosing, ErrorClassification) {
    namespace provider = platform::provider;
    // Just the flow's own errors for a reset or an abort count as the peer closing. An ECONNRESET
    // from the upstream connection does not, since it tells of the other side of the relay.
    struct PeerCase {
        const char* name;
        std::exception_ptr error;
        bool peerClosed;
    };
    const std::vector<PeerCase> peer = {
        {"flow peer reset", std::make_exception_ptr(provider::flowError(provider::FlowErrorCode::peerReset)), true},
        {"flow aborted", std::make_exception_ptr(provider::flowError(provider::FlowErrorCode::aborted)), true},
        {"flow not connected", std::make_exception_ptr(provider::flowError(provider::FlowErrorCode::notConnected)), false},
        // Only the domain and code count, never the words of the text.
        {"other domain saying peer closed",
         std::make_exception_ptr(ProviderError(provider::errorDomain::posix, ECONNRESET, "The peer closed the flow")), false},
        {"not connected saying peer closed",
         std::make_exception_ptr(ProviderError(provider::errorDomain::appProxyFlow, 1, "Peer Closed")), false},
        {"plain error saying peer closed", std::make_exception_ptr(Error("peer closed")), false},
        {"upstream reset", std::make_exception_ptr(platform::net::NWErrorException(platform::net::NWError::posix(ECONNRESET))),
         false},
    };
    for (const auto& c : peer) {
        SCOPED_TRACE(c.name);
        try {
            // The check takes a `std::exception`, so the stored error is thrown again to get at
            // the object with its real type.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(isPeerClosedError(e), c.peerClosed);
        }
    }

    struct ConnectCase {
        const char* name;
        std::exception_ptr error;
        Reason::ConnectFailure failure;
    };
    // The connector's own timeout is the one error here that counts as timed out. An ETIMEDOUT
    // from the network layer falls to refused like a cancelled connect, so by the table of the
    // first test it is answered with 502 and not 504. A null pointer is valid input and gives
    // refused as well.
    const std::vector<ConnectCase> connect = {
        {"connector timeout", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)),
         Reason::ConnectFailure::timedOut},
        {"connector failed", std::make_exception_ptr(ProxyConnectorError::connectionFailed("no route")),
         Reason::ConnectFailure::refused},
        {"connector cancelled", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::connectionCancelled)),
         Reason::ConnectFailure::refused},
        {"interface gone", std::make_exception_ptr(OutboundInterfaceError::unavailable("wg0")),
         Reason::ConnectFailure::interfaceUnavailable},
        {"network error", std::make_exception_ptr(platform::net::NWErrorException(platform::net::NWError::posix(ETIMEDOUT))),
         Reason::ConnectFailure::refused},
        {"none", nullptr, Reason::ConnectFailure::refused},
    };
    for (const auto& c : connect) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectFailureOf(c.error), c.failure);
    }
}

} // namespace
} // namespace muvelo
