// The failed row and the app's refusal when the proxy connect fails under the block behaviour: the
// transport's error speaks first, the connector's sorting of the error after it.

#include "extension/tcp/TCPFlowHandler.h"

#include "extension/connector/ProxyConnector.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
using FailureReasonRow = ConnectionLogDTO::FailureReason;

// The shared trackers and the group tester stay out of it.
TCPFlowHandler::Seams failureReasonEnvironment(std::exception_ptr error) {
    TCPFlowHandler::Seams env = tcptest::bareHandlerEnvironment(tcptest::failingConnect(std::move(error)));
    env.liveFailures = nullptr;
    env.deliveryHealth = nullptr;
    return env;
}

TEST(TCPFlowFailureReason, AFailedConnectIsLoggedAndRefusedForWhatItsErrorSays) {
    using E = ProxyTransportConnectionError;
    struct Case {
        std::string name;
        std::exception_ptr error;
        ProxyType type;
        bool identity;
        FailureReasonRow reason;
        int errnoValue;
    };
    const std::vector<Case> cases{
        {"server alert, certificate shown", std::make_exception_ptr(ServerTLSAlert(-9831)), ProxyType::https, true,
         FailureReasonRow::proxyClientCertificateRejected, ECONNREFUSED},
        {"server alert, no certificate", std::make_exception_ptr(ServerTLSAlert(-9831)), ProxyType::https, false,
         FailureReasonRow::proxyConnectFailed, ECONNREFUSED},
        {"TLS handshake, https", std::make_exception_ptr(E(E::TLSHandshakeFailed{"x"})), ProxyType::https, false,
         FailureReasonRow::httpsProxyTLSHandshakeFailed, ECONNREFUSED},
        {"pinned key mismatch", std::make_exception_ptr(E(E::CertificateRejected{TLSPeerRejection::publicKeyMismatch()})),
         ProxyType::socks5TLS, false, FailureReasonRow::proxyCertificateMismatch, ECONNREFUSED},
        {"transport time-out", std::make_exception_ptr(E(E::Timeout{})), ProxyType::socks5, false,
         FailureReasonRow::proxyTimedOut, ETIMEDOUT},
        {"transport connection failed", std::make_exception_ptr(E(E::ConnectionFailed{"refused"})), ProxyType::socks5,
         false, FailureReasonRow::proxyConnectFailed, ECONNREFUSED},
        {"SOCKS5 credentials refused", std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::authenticationFailed)),
         ProxyType::socks5, false, FailureReasonRow::proxyAuthenticationFailed, ECONNREFUSED},
        {"SOCKS5 destination refused", std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)),
         ProxyType::socks5, false, FailureReasonRow::proxyRefusedDestination, ECONNREFUSED},
        {"connector time-out", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)),
         ProxyType::http, false, FailureReasonRow::proxyTimedOut, ETIMEDOUT},
        {"interface gone", std::make_exception_ptr(OutboundInterfaceError::unavailable("wg0")), ProxyType::socks5, false,
         FailureReasonRow::outboundInterfaceUnavailable, ENETUNREACH},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        TestFlowDriver driver;
        platform::provider::testing::TestFlowOptions options;
        options.remoteEndpoint = {"192.0.2.10", "443"};
        auto tcp = driver.tcp(options);
        FlowDecision decision;
        decision.route = FlowRoute::direct();
        const std::string bundleID = "com.example.failure-reason." + std::to_string(i);
        decision.bundleID = bundleID;
        ProxyProfileDTO proxy;
        proxy.name = "Office";
        proxy.type = c.type;
        if (c.identity) proxy.tls.clientIdentity = ProxyKeyMaterial{};
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = SharedProxyProfile(proxy),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              failureReasonEnvironment(c.error));
        blockOn(handler->start());
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), c.errnoValue);
        // An app still waiting for its proxy's answer learns which proxy failed, and how.
        const auto refusal = tcp.flow->refusal();
        ASSERT_TRUE(refusal);
        EXPECT_FALSE(refusal->blocked);
        EXPECT_NE(refusal->reason.find("through the proxy \"Office\""), std::string::npos) << refusal->reason;
        const auto rows = tcptest::connectionLogRows(1, bundleID);
        ASSERT_FALSE(rows.empty());
        const auto* row = &rows.front();
        EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::failed);
        EXPECT_EQ(row->failureReason, c.reason);
    }
}

} // namespace
} // namespace muvelo
