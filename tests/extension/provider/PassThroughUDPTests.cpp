#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/testing/QuietProviderSeams.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/runtime/RoutingGeneration.h"
#include "tests/support/Bytes.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace ppt = platform::provider::testing;

// A UDP peer on 127.0.0.1 that answers each datagram once with "echo:" before it.
class PassThroughEchoPeer {
public:
    PassThroughEchoPeer() {
        std::tie(fd_, port_) = testsupport::boundLoopbackSocket(SOCK_DGRAM);
        timeval wait{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] {
            char buffer[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return;
            const std::string reply = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        });
    }
    ~PassThroughEchoPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct PassThroughRig {
    std::shared_ptr<ProxyServingGate> gateOwner = std::make_shared<ProxyServingGate>();
    ProxyServingGate& gate = *gateOwner;
    ProviderRecords records;
    RoutedConnections routed;
    std::shared_ptr<RoutingGeneration> generation = std::make_shared<RoutingGeneration>();
    UDPCarriers carriers;
    std::shared_ptr<TransparentProxyProvider> provider;

    PassThroughRig() {
        ProviderServices services;
        services.gate = gateOwner;
        services.records = &records;
        services.routedConnections = &routed;
        services.routingGeneration = generation;
        services.udpCarriers = &carriers;
        // Work runs at once, in the caller.
        providertesting::QuietProviderSeams::give(services, std::make_shared<providertesting::QuietProviderSeams>());
        provider = std::make_shared<TransparentProxyProvider>(services);
    }
    bool waitForSessions(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (provider->activeUDPSessionCount() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

TEST(PassThroughUDP, RelaysBothWaysAndTheStopEndsEverySession) {
    PassThroughEchoPeer peer;
    PassThroughRig rig;
    ppt::TestFlowDriver driver;
    rig.generation->advance();
    const auto generation = rig.generation->current();

    std::vector<ppt::TestFlowDriver::UDP> flows;
    std::vector<std::shared_ptr<UDPFlowSession>> sessions;
    const char* labels[] = {"Exited sender UDP pass-through", "IPv6 socket to IPv4 pass-through", "Wake-window UDP pass-through"};
    for (const char* label : labels) {
        flows.push_back(driver.udp());
        sessions.push_back(rig.provider->startPassThroughUDPSession(flows.back().flow, "com.example.app", label));
    }
    EXPECT_EQ(rig.provider->activeUDPSessionCount(), 3u);
    EXPECT_EQ(sessions[2]->label(), "Wake-window UDP pass-through");
    EXPECT_EQ(sessions[0]->route().generation, static_cast<std::uint64_t>(generation));
    EXPECT_TRUE(std::holds_alternative<UDPCarriage::PassThrough>(sessions[0]->route().carriage.value));

    const pp::HostEndpoint destination{"127.0.0.1", peer.port()};
    flows[0].app->send(testsupport::ascii("ping"), destination);
    ASSERT_TRUE(flows[0].app->waitForReceived(1, ppt::Seconds(60)));
    const auto received = flows[0].app->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, testsupport::ascii("echo:ping"));
    EXPECT_EQ(received[0].endpoint, destination);  // the reply comes as from the destination

    bool stopped = false;
    rig.provider->stopProxy(pp::stopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rig.provider->activeUDPSessionCount(), 0u);
    for (std::size_t i = 0; i < flows.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(sessions[i]->phase(), UDPFlowSession::Phase::ended);
        ASSERT_TRUE(flows[i].app->waitForWriteClosed(ppt::Seconds(60)));
        EXPECT_EQ(flows[i].app->writeClosing().posixCode(), ECONNABORTED);
    }
}

TEST(PassThroughUDP, TheAppClosingEndsTheSessionAndRemovesIt) {
    PassThroughRig rig;
    ppt::TestFlowDriver driver;
    auto kept = driver.udp();
    auto closing = driver.udp();
    rig.provider->startPassThroughUDPSession(kept.flow, "com.example.kept", "Exited sender UDP pass-through");
    auto session = rig.provider->startPassThroughUDPSession(closing.flow, "com.example.gone", "Exited sender UDP pass-through");
    closing.app->send(testsupport::ascii("x"), pp::HostEndpoint{"127.0.0.1", "x"});  // no port: dropped
    closing.app->close();
    ASSERT_TRUE(rig.waitForSessions(1));
    EXPECT_EQ(session->phase(), UDPFlowSession::Phase::ended);
    EXPECT_TRUE(closing.app->writeClosing().closed);
    // The kept one ends the same way here, not in the provider's destructor at the test's end, whose
    // last read completion could still be queued when the process exits.
    kept.app->close();
    ASSERT_TRUE(rig.waitForSessions(0));
}

} // namespace
} // namespace muvelo
