// A proxy server that turns the shown client certificate down after the TLS 1.3 handshake: its alert
// ends the relay, and the handler tells it as the stream refused for the certificate, but only when the
// proxy's connection shows a client certificate at all.

#include "extension/tcp/TCPFlowHandler.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/tls/Identity.h"
#include "platform/tls/Options.h"
#include "shared/runtime/ConnectionLogger.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TestPKI.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;

// The failed row of `bundleID` in the bare seams' connection log, until it has come.
std::optional<ConnectionLogDTO> serverAlertFailedRow(const std::string& bundleID) {
    // The 60-second limit only bounds a failing run: a matching row ends the wait at once, and
    // otherwise the log is asked again after a 5 ms pause.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
        auto batch = blockOn(tcptest::bareRows().drainLogs(
            [](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
        // Rows of other bundle IDs or other actions are passed over, and the first match returns
        // at once, dropping whatever else was in the batch.
        for (auto& row : batch)
            if (row.bundleID == bundleID && row.action == ConnectionLogDTO::ConnectionAction::failed) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// A TLS connection to the server that is ready, from our side, once our Finished is out.
std::shared_ptr<net::Connection> serverAlertConnection(std::uint16_t port) {
    auto options = std::make_shared<platform::tls::Options>();
    options->serverName = "localhost";
    // A certificate the server's client CA did not issue.
    options->localIdentity =
        platform::tls::Identity::make(test::pkiBytes("server.key.der"), {test::pkiBytes("server.der")});
    // The function returns a value, so a fatal ASSERT cannot be used here; a missing identity is
    // recorded as a failure and the run goes on.
    EXPECT_TRUE(options->localIdentity);
    auto connection = net::Connection::make(net::Endpoint::hostPort("127.0.0.1", port), net::Parameters::tls(options));
    connection->start(platform::runtime::SerialQueue("com.ravik.Muvelo.tests.server-alert"));
    // In TLS 1.3 the client finishes its side before it hears what the server made of its
    // certificate, so ready does not mean accepted. The alert may also have landed already, which
    // is why failed ends the wait too.
    EXPECT_TRUE(testsupport::eventually([&] {
        const auto kind = connection->state().kind;
        return kind == net::ConnectionState::Kind::ready || kind == net::ConnectionState::Kind::failed;
    }));
    return connection;
}

TEST(TCPFlowServerAlert, AnAlertAfterTheHandshakeIsTheStreamRefusedForTheCertificate) {
    test::pkiDirectory();
    struct Case {
        const char* name;
        bool profileShowsIdentity;
        bool refused;
    };
    // Both cases meet the same server and show it the same certificate; only the profile differs.
    // The second case therefore proves that the alert alone is not enough for the refusal to be
    // reported.
    const std::vector<Case> cases{
        {"client certificate shown", true, true},
        {"no client certificate in the profile", false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps the first case's refusal text out of the second case's
        // check for none.
        auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
        platform::log::testing::ScopedLogSink scopedSink(sink);
        // It asks for a client certificate from its client CA and refuses any other with an alert.
        test::OpenSSLServer server({"-cert", test::pkiPath("server.pem"), "-key", test::pkiPath("server.key"),
                                    "-cert_chain", test::pkiPath("inter-ca.pem"), "-Verify", "1",
                                    "-verify_return_error", "-CAfile", test::pkiPath("client-ca.pem")});
        auto connection = serverAlertConnection(server.port());

        TestFlowDriver driver;
        platform::provider::testing::TestFlowOptions options;
        options.remoteEndpoint = {"192.0.2.20", "443"};
        auto tcp = driver.tcp(options);
        FlowDecision decision;
        decision.route = FlowRoute::direct();
        // The index gives the cases the IDs ending in .0 and .1, so a row or message can be
        // matched to one case.
        const std::string bundleID = "com.example.server-alert." + std::to_string(i);
        decision.bundleID = bundleID;
        ProxyProfileDTO proxy;
        proxy.name = "Guarded";
        proxy.type = ProxyType::https;
        // Only the presence of the key material varies here. It stays empty because the handshake
        // has already used the identity set in serverAlertConnection.
        if (c.profileShowsIdentity) proxy.tls.clientIdentity = ProxyKeyMaterial{};

        // The dial seam ignores the profile, host and port it is given and hands over the
        // connection made above, so the documentation address of the flow is never dialled here.
        // Capturing the shared pointer by value keeps the connection alive for the handler.
        TCPFlowHandler::Seams env = tcptest::bareHandlerEnvironment(
            [connection](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
                co_return ProxiedTCPConnection{{connection, {}}, nullptr};
            });
        env.liveFailures = nullptr;
        env.deliveryHealth = nullptr;
        env.ipv6Health = nullptr;
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = SharedProxyProfile(proxy),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              std::move(env));
        blockOn(handler->start());
        // The messages are read only after the app's write side has closed. Read earlier, the case
        // that expects no refusal could pass before the relay had ended.
        ASSERT_TRUE(tcp.app->waitForWriteClosed());

        std::vector<std::string> refusals;
        for (const auto& text : sink->texts())
            if (text.find("Guarded refused the stream to") != std::string::npos) refusals.push_back(text);
        if (!c.refused) {
            EXPECT_TRUE(refusals.empty());
            continue;
        }
        // Exactly one message must match, and the check is fatal because the next line indexes the
        // first element.
        ASSERT_EQ(refusals.size(), 1u) << server.output();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the reason after the colon is left open.
        EXPECT_EQ(refusals[0].rfind("[" + bundleID + "] Guarded refused the stream to 192.0.2.20:443: ", 0), 0u)
            << refusals[0];
        auto row = serverAlertFailedRow(bundleID);
        // Stops the test on an empty result, before the row is dereferenced.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->failureReason, ConnectionLogDTO::FailureReason::proxyClientCertificateRejected);
        EXPECT_EQ(row->proxyName, "Guarded");
    }
}

} // namespace
} // namespace muvelo
