// How a relay lets its TCP upstream go: after a clean end the upstream goes to the departure watch,
// which keeps it until the app's last bytes are gone; an aborted relay cancels it at once, and so
// does a spliced relay whose server had ended its stream too (the kernel sends the rest).

#include "extension/tcp/BidirectionalPump.h"

#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/udp/UpstreamDepartureWatch.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::blockOn;
using testsupport::eventually;

enum class PumpDepartureAppEnd { finishes, resets };

TEST(BidirectionalPumpDeparture, ACleanEndHandsTheUpstreamToTheWatchAndAnAbortCancelsIt) {
    struct Case {
        const char* name;
        PumpDepartureAppEnd end;
        bool handedOver;
    };
    const std::vector<Case> cases{
        {"the app ends its stream", PumpDepartureAppEnd::finishes, true},
        {"the app resets", PumpDepartureAppEnd::resets, false},
    };
    const std::size_t payload = 128 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::provider::testing::TestFlowDriver driver;
        auto tcp = driver.tcp();
        tcp.flow->open(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
        ASSERT_TRUE(tcp.app->waitForOpen());

        auto [connecting, server] = testsupport::connectedLoopbackSockets();
        // The server's window is small and ours to send is large: most of what the app sends stays
        // queued on our side, with the send already complete for the pump.
        const int small = 16 * 1024, large = 1024 * 1024;
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(connecting, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        auto upstream = net::adoptConnectedStream(connecting);
        upstream->start(platform::runtime::SerialQueue("com.ravik.Muvelo.tests.pump-departure"));
        ASSERT_TRUE(eventually([&] { return upstream->state().kind == net::ConnectionState::Kind::ready; }));
        // The server has nothing to say: the relay's upstream half ends at once.
        ::shutdown(server, SHUT_WR);

        platform::runtime::testing::ManualClock clock;
        TCPConnectionRegistry registry;
        std::mutex lock;
        std::optional<UpstreamDepartureEnding> watched;
        UpstreamDepartureWatchSettings settings;
        settings.clock = &clock;
        std::size_t looks = 0;
        settings.onLook = [&](const UpstreamDeparture::Reading&) {
            std::lock_guard guard(lock);
            ++looks;
        };
        settings.onFinished = [&](const UpstreamDepartureEnding& ending, const UpstreamDeparture&) {
            std::lock_guard guard(lock);
            watched = ending;
        };
        auto pump = BidirectionalPump::create(tcp.flow, upstream, "com.example.departure");
        pump->setTransferMeter(UpstreamTransferMeter::make(upstream));
        pump->setDepartureWatch([settings, &registry](std::shared_ptr<net::Connection> connection, std::function<bool()> layers,
                                                      std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID) {
            UpstreamDepartureWatch::begin(std::move(connection), std::move(layers), std::move(meter), std::move(bundleID),
                                          registry, settings);
        });
        auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });

        tcp.app->send(std::string(payload, 'a'));
        if (c.end == PumpDepartureAppEnd::finishes) {
            tcp.app->finish();
        } else {
            ASSERT_TRUE(eventually([&] { return upstream->tcpMetadata() && upstream->tcpMetadata()->unsentBytes > 0; }));
            tcp.app->reset();
        }
        ASSERT_EQ(ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto relayEnding = ending.get();
        EXPECT_EQ(relayEnding.cleanEnd(), c.handedOver);

        if (!c.handedOver) {
            // Cancelled by the pump itself: the watch's clock never moved.
            EXPECT_TRUE(eventually([&] { return upstream->state().kind == net::ConnectionState::Kind::cancelled; }));
            std::lock_guard guard(lock);
            EXPECT_FALSE(watched);
            ::close(server);
            continue;
        }
        // The watch cannot let it go before its clock moves, and the bytes are still queued.
        EXPECT_EQ(upstream->state().kind, net::ConnectionState::Kind::ready);
        std::string received;
        EXPECT_TRUE(testsupport::receiveUntilEnd(server, received)) << "the server's stream was reset";
        EXPECT_EQ(received, std::string(payload, 'a'));
        // One look per step of the clock, so that the watch's limits see only the time it looked.
        auto lookedOrDone = [&](std::size_t before) {
            std::lock_guard guard(lock);
            return looks > before || watched.has_value();
        };
        for (int i = 0; i < 100; ++i) {
            std::size_t before = 0;
            {
                std::lock_guard guard(lock);
                if (watched) break;
                before = looks;
            }
            clock.advance(platform::runtime::Seconds(0.02));
            ASSERT_TRUE(eventually([&] { return lookedOrDone(before); }));
        }
        std::optional<UpstreamDepartureEnding> outcome;
        {
            std::lock_guard guard(lock);
            outcome = watched;
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, UpstreamDepartureEnding::Kind::cleared);
        EXPECT_TRUE(eventually([&] { return upstream->state().kind == net::ConnectionState::Kind::cancelled; }));
        ::close(server);
    }
}

// Spliced, the upstream is a plain socket: once the server's stream has ended too, nothing is left
// to read that would turn its close into a reset, and the kernel sends what it still queues. The
// watch is not begun; the server gets every byte and a clean end all the same.
TEST(BidirectionalPumpDeparture, ASplicedUpstreamWhoseServerEndedFirstIsLeftToTheKernel) {
    auto [app, accepted] = testsupport::connectedLoopbackSockets();
    const timeval patience{10, 0};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto flow = platform::provider::AppProxyTCPFlow::create(
        {}, {}, {"127.0.0.1", "80"}, platform::capture::makeSocketTCPFlowIO(accepted, platform::capture::InboundReply::none));
    std::promise<std::optional<platform::provider::ProviderError>> opened;
    flow->open(std::nullopt, [&opened](std::optional<platform::provider::ProviderError> e) { opened.set_value(e); });
    ASSERT_FALSE(opened.get_future().get());

    auto [connecting, server] = testsupport::connectedLoopbackSockets();
    // As above: most of what the app sends is still queued on our side when the relay ends.
    const int small = 16 * 1024, large = 1024 * 1024;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(connecting, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto upstream = net::adoptConnectedStream(connecting);
    upstream->start(platform::runtime::SerialQueue("com.ravik.Muvelo.tests.pump-departure-spliced"));
    ASSERT_TRUE(eventually([&] { return upstream->state().kind == net::ConnectionState::Kind::ready; }));
    ::shutdown(server, SHUT_WR);

    std::atomic<bool> watched{false};
    auto pump = BidirectionalPump::create(flow, upstream, "com.example.departure");
    pump->setTransferMeter(UpstreamTransferMeter::make(upstream));
    pump->setDepartureWatch([&watched](std::shared_ptr<net::Connection> connection, std::function<bool()>,
                                       std::shared_ptr<UpstreamTransferMeter>, std::string) {
        watched = true;
        connection->cancel();
    });
    auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });

    const std::size_t payload = 128 * 1024;
    const std::string sent(payload, 'a');
    char end = 0;
    // The server's end reaches the app first; then the app's bytes and its own end.
    ASSERT_EQ(::recv(app, &end, 1, 0), 0);
    ASSERT_EQ(::send(app, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ::shutdown(app, SHUT_WR);
    ASSERT_EQ(ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto relayEnding = ending.get();
    EXPECT_TRUE(relayEnding.cleanEnd());
    EXPECT_TRUE(relayEnding.spliced);
    EXPECT_FALSE(watched);
    EXPECT_TRUE(eventually([&] { return upstream->state().kind == net::ConnectionState::Kind::cancelled; }));

    std::string received;
    EXPECT_TRUE(testsupport::receiveUntilEnd(server, received)) << "the server's stream was reset";
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    ::close(server);
    ::close(app);
}

} // namespace
} // namespace muvelo
