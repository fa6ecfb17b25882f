// Where the app in picture mode sends its probes: every target on loopback, at a listener that takes
// each connection and ends it, so that a picture run reaches no public host.
#include "app/screenshots/PictureProbeFixture.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace muvelo {
namespace {

TEST(PictureProbeFixture, EveryTargetIsALoopbackListenerThatTakesAndEndsEachConnection) {
    PictureProbeFixture fixture;
    const DataPlaneHeartbeatTargets targets = fixture.targets();
    ASSERT_FALSE(targets.burst.empty());
    for (const ProbeTarget& target : targets.burst) EXPECT_EQ(target.host, "127.0.0.1") << target.label;
    for (const std::string& host : targets.pings) EXPECT_EQ(host, "127.0.0.1");
    for (int round = 0; round < 3; ++round) {
        const int fd = testsupport::connectedToLoopback(targets.burst.front().port);
        ASSERT_GE(fd, 0) << "round " << round << ": the listener took no connection";
        // Its end comes as the stream's end; the deadline only bounds a fixture that never ends it.
        pollfd watched{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&watched, 1, 30'000), 1) << "round " << round;
        char byte = 0;
        EXPECT_LE(::read(fd, &byte, 1), 0) << "round " << round;
        ::close(fd);
    }
}

} // namespace
} // namespace muvelo
