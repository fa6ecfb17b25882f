#include "extension/tcp/TCPConnectionRegistry.h"

#include "platform/runtime/Executor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
namespace net = platform::net;

// A connection that reports when it reaches the cancelled state.
struct RegistryTestConnection {
    std::shared_ptr<net::Connection> connection =
        net::Connection::make(net::Endpoint::hostPort("127.0.0.1", 9), net::Parameters::tcp());
    std::shared_ptr<std::promise<void>> cancelled = std::make_shared<std::promise<void>>();
    std::shared_future<void> cancelledSeen = cancelled->get_future().share();

    RegistryTestConnection() {
        auto promise = cancelled;
        auto once = std::make_shared<std::once_flag>();
        connection->setStateUpdateHandler([promise, once](net::ConnectionState state) {
            if (state.kind == net::ConnectionState::Kind::cancelled) {
                std::call_once(*once, [&] { promise->set_value(); });
            }
        });
    }
    bool wasCancelled(std::chrono::seconds within) const {
        return cancelledSeen.wait_for(within) == std::future_status::ready;
    }
};

TEST(TCPConnectionRegistryTest, TearDownCancelsWhatIsRegisteredAndCountsIt) {
    TCPConnectionRegistry registry;
    EXPECT_EQ(registry.tearDown(), 0u);
    EXPECT_TRUE(registry.isTearingDown());
    registry.clearTearingDown();
    EXPECT_FALSE(registry.isTearingDown());

    RegistryTestConnection kept;
    RegistryTestConnection released;
    registry.registerConnection(kept.connection);
    registry.registerConnection(released.connection);
    registry.unregisterConnection(released.connection);
    registry.unregisterConnection(released.connection); // a second removal does nothing
    EXPECT_EQ(registry.tearDown(), 1u);
    EXPECT_TRUE(kept.wasCancelled(std::chrono::seconds(30)));
    EXPECT_EQ(registry.tearDown(), 0u);

    // Registered after a teardown and before the next start: stays until its owner removes it.
    RegistryTestConnection late;
    registry.registerConnection(late.connection);
    registry.clearTearingDown();
    EXPECT_EQ(registry.tearDown(), 1u);
    EXPECT_TRUE(late.wasCancelled(std::chrono::seconds(30)));
    EXPECT_FALSE(released.wasCancelled(std::chrono::seconds(0)));
    released.connection->cancel();
}

TEST(TCPConnectionRegistryTest, HandshakesAreCutByTeardown) {
    TCPConnectionRegistry registry;
    // A teardown during a running handshake cancels it; the caller gets the cancelled outcome.
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        return blockOn(registry.trackHandshake<int>([&]() -> asio::awaitable<int> {
            started.set_value();
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(600));
            co_return 1;
        }));
    });
    started.get_future().wait();
    // The handshake is entered before it is awaited; a teardown may come any time after.
    std::size_t cut = 0;
    // (A teardown that lands just before the entry cancels the handshake from its start instead.)
    while (cut == 0 && running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        cut = registry.tearDown();
        if (cut == 0) {
            registry.clearTearingDown();
            std::this_thread::yield();
        }
    }
    EXPECT_LE(cut, 1u);
    EXPECT_THROW(running.get(), std::exception);
    registry.tearDown();

    // Begun while tearing down: runs cancelled from its start and is never entered.
    std::atomic<bool> sawCancelled{false};
    EXPECT_THROW(blockOn(registry.trackHandshake<int>([&]() -> asio::awaitable<int> {
                     co_await platform::runtime::sleepFor(platform::runtime::Seconds(600));
                     sawCancelled = true;
                     co_return 2;
                 })),
                 std::exception);
    EXPECT_FALSE(sawCancelled);
    EXPECT_EQ(registry.tearDown(), 0u);

    // A handshake that finishes is taken out again.
    registry.clearTearingDown();
    EXPECT_EQ(blockOn(registry.trackHandshake<int>([]() -> asio::awaitable<int> { co_return 3; })), 3);
    EXPECT_EQ(registry.tearDown(), 0u);
}

TEST(TCPConnectionRegistryTest, ExactlyOneWriterClaimsTheRow) {
    LoggedRowBox box;
    EXPECT_FALSE(box.row());
    std::atomic<int> winners{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&] {
            if (box.claimWrite()) {
                ++winners;
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(box.claimWrite());
}

} // namespace
} // namespace muvelo
