// The hand-over of one SSH channel to a local connection, against the in-memory server.

#include "shared/transport/SSHChannelStream.h"

#include "shared/protocols/ssh/SSHError.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/SSHInMemoryPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using ssh_test::InMemoryPeer;
using testsupport::eventually;

TEST(SSHChannelStream, AConfirmationAfterTheDeadlineClosesTheChannelAndThenGivesTheReservationBack) {
    InMemoryPeer peer(SSHConnection::Tuning{}, false);
    ASSERT_EQ(peer.logIn(), nullptr) << peer.log.all();
    ASSERT_TRUE(peer.connection->reserveChannel());

    std::optional<SSHError> failure;
    try {
        blockOn(openSSHStream(peer.connection, "127.0.0.1", 8080, nullptr, 0.3));
    } catch (const SSHError& error) {
        failure = error;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, SSHError(SSHError::TimedOut{"the channel to 127.0.0.1:8080", 0}));
    EXPECT_EQ(peer.count(90), 1);
    // The channel reached the table: its end, not the timeout, gives the reservation back.
    EXPECT_EQ(peer.connection->reservations(), 1);

    peer.send(SSHMessage{SSHChannelOpenConfirmation{0, 9, 1'000'000, 32'768, {}}});
    ASSERT_TRUE(eventually([&] { return peer.count(97) == 1; })) << peer.log.all();
    EXPECT_EQ(peer.connection->reservations(), 1);
    EXPECT_EQ(peer.count(94), 0);
    peer.send(SSHMessage{SSHMessage::ChannelClose{0}});
    EXPECT_TRUE(eventually([&] { return peer.connection->reservations() == 0; })) << peer.log.all();
    // Only the channel ended; the connection carries the next one.
    EXPECT_FALSE(peer.connection->isClosed());
    EXPECT_EQ(peer.count(97), 1);
    peer.connection->close();
}

// A server that gives no window: the relay writes far more than a packet into each channel, and what the
// connection holds for each stays at one packet, for the connection at its channels times that. Once
// the window opens, every byte arrives.
TEST(SSHChannelStream, HoldsOnePacketPerChannelWhileTheServerGivesNoWindow) {
    constexpr int channels = 3;
    constexpr std::size_t written = 512 * 1024;
    const std::size_t packet = SSHConnection::Tuning{}.channels.maximumPacket;
    InMemoryPeer peer(SSHConnection::Tuning{}, true);
    ASSERT_EQ(peer.logIn(), nullptr) << peer.log.all();

    std::vector<std::shared_ptr<platform::net::Connection>> clients;
    for (int i = 0; i < channels; ++i) {
        ASSERT_TRUE(peer.connection->reserveChannel());
        auto opened = std::async(std::launch::async, [&] {
            return blockOn(openSSHStream(peer.connection, "127.0.0.1", 8080, nullptr, 30));
        });
        ASSERT_TRUE(eventually([&] { return peer.count(90) == i + 1; })) << peer.log.all();
        peer.send(SSHMessage{SSHChannelOpenConfirmation{static_cast<uint32_t>(i), static_cast<uint32_t>(100 + i), 0,
                                                         static_cast<uint32_t>(packet), {}}});
        clients.push_back(opened.get());
    }
    for (const auto& client : clients)
        client->send(Bytes(written, 0x5a), platform::net::ContentContext::defaultMessage, true, {});

    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < channels; ++i)
            if (peer.connection->queuedBytes(static_cast<uint32_t>(i)) == 0) return false;
        return true;
    })) << peer.log.all();
    std::size_t most = 0, mostInAll = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < channels; ++i) most = std::max(most, peer.connection->queuedBytes(static_cast<uint32_t>(i)));
        mostInAll = std::max(mostInAll, peer.connection->queuedBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(most, packet);
    EXPECT_LE(mostInAll, channels * packet);
    EXPECT_EQ(peer.count(94), 0);

    for (int i = 0; i < channels; ++i)
        peer.send(SSHMessage{SSHMessage::ChannelWindowAdjust{static_cast<uint32_t>(i), 4 * written}});
    auto arrived = [&] {
        std::size_t total = 0;
        for (const Bytes& payload : peer.received())
            if (!payload.empty() && payload.front() == 94) total += payload.size() - 9;
        return total;
    };
    EXPECT_TRUE(eventually([&] { return arrived() == channels * written; })) << arrived();
    EXPECT_EQ(peer.connection->queuedBytes(), 0u);
    for (const auto& client : clients) client->cancel();
    peer.connection->close();
}

} // namespace
} // namespace muvelo
