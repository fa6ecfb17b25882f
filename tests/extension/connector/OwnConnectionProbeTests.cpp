/*
 * Checks the probe in two ways: with a scripted prober that needs no network, to see that results
 * keep the order and times of their targets, and with the real network prober against a listening
 * peer, a closed port and an address given no time. The scripted prober is handed in where the
 * real one would go, and blockOn holds the test until each coroutine has its result.
 */
#include "extension/connector/OwnConnectionProbe.h"

#include "platform/runtime/Task.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using rt::testsupport::blockOn;

// Answers by host after a delay of its own, so that a later target can finish first.
class ScriptedProber final : public DataPlaneProber {
public:
    std::map<std::string, std::pair<double, bool>> answers;  // host -> (seconds, reachable)
    asio::awaitable<bool> probe(std::string host, std::uint16_t, double) override {
        // A host missing from the script makes at() throw, so each target needs an entry before
        // probing starts.
        const auto [delay, reachable] = answers.at(host);
        co_await rt::sleepFor(rt::Seconds(delay));
        co_return reachable;
    }
};

TEST(OwnConnectionProbe, ResultsFollowTheTargetsOrderWithTheirTimes) {
    auto prober = std::make_shared<ScriptedProber>();
    // b.test can answer 0.3 s before a.test, so results stored by completion would come out
    // reversed.
    prober->answers = {{"a.test", {0.3, true}}, {"b.test", {0, false}}};
    const auto results = blockOn(OwnConnectionProbe::probeAll({{"a.test", 443, "a"}, {"b.test", 80, "b"}}, prober, 3));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].label, "a");
    EXPECT_EQ(results[0].port, 443);
    EXPECT_TRUE(results[0].reachable);
    // Only a lower bound: 0.3 s is 300 ms, and a busy machine may take longer.
    EXPECT_GE(results[0].milliseconds, 300);
    EXPECT_EQ(results[1].label, "b");
    EXPECT_FALSE(results[1].reachable);

    const auto& fixed = OwnConnectionProbe::targets();
    ASSERT_EQ(fixed.size(), 3u);
    EXPECT_EQ(fixed[0].label, "cloudflare");
    EXPECT_EQ(fixed[1].label, "alidns");
    EXPECT_EQ(fixed[2].label, "apple-captive");
    EXPECT_EQ(fixed[2].port, 80);
}

TEST(OwnConnectionProbe, PlainConnectionsAreReadyOrNot) {
    platform::net::test::TcpPeer server([](int fd) { platform::net::test::TcpPeer::readAll(fd); });
    NWConnectionProber prober;
    EXPECT_TRUE(blockOn(prober.probe("127.0.0.1", server.port(), 10)));
    // A refusal only makes the connection wait: the deadline ends it.
    EXPECT_FALSE(blockOn(prober.probe("127.0.0.1", platform::net::test::closedPort(), 1)));
    EXPECT_FALSE(blockOn(prober.probe("192.0.2.1", 9, 0))) << "no time at all for an address that never answers";
}

} // namespace
} // namespace muvelo
