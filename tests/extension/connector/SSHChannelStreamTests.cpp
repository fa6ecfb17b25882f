// The hand-over of one SSH channel to a local connection, against the in-memory server.

#include "extension/connector/SSHChannelStream.h"

#include "shared/protocols/ssh/SSHError.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/SSHInMemoryPeer.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace muvelo
