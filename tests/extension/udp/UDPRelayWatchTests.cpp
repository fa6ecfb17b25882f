// What a built relay's own events do to the flow, before and after a relay of the flow answered: its
// connection failing or cancelled, its TCP control connection closing, failing or sending bytes, a move
// to another network, and send completions with errors; and relays that cannot be built again once one
// had answered, timed on a manual clock.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "platform/foundation/Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace muvelo {
namespace {

using namespace pumptest;
using testsupport::eventually;

enum class RelayEvent {
    relayFailed,
    relayCancelled,
    controlClosed,
    controlFailed,
    controlBytes,
    movedToABetterNetwork,
    sendNotConnected,
    sendAddressGone,
    sendRefused,
    sendTooLarge,
};

bool isSendError(RelayEvent event) {
    return event == RelayEvent::sendNotConnected || event == RelayEvent::sendAddressGone ||
           event == RelayEvent::sendRefused || event == RelayEvent::sendTooLarge;
}

net::NWError sendErrorOf(RelayEvent event) {
    switch (event) {
    case RelayEvent::sendNotConnected: return net::NWError::posix(ENOTCONN);
    case RelayEvent::sendAddressGone: return net::NWError::posix(EADDRNOTAVAIL);
    case RelayEvent::sendRefused: return net::NWError::posix(ECONNREFUSED);
    default: return net::NWError::posix(EMSGSIZE);
    }
}

std::string replacedLine(const std::string& reason) {
    return "[" + std::string(PumpWorld::app) + "] " + std::string(displayName(ProxyType::socks5)) +
           " UDP relay via Edge " + reason + " \u2014 replaced: the flow stays open, and the next datagram builds a new relay";
}

// Each way a watched relay can go, with no answer yet and after one. A relay that ends before any answer
// ends the flow; after one it is replaced and the next datagram builds another. A move and a send that
// found its address gone replace the relay either way; a refused first datagram marks the proxy for 60 s
// and ends the flow; other send errors lose the datagram and keep the relay.
TEST(PumpRelayWatch, EachEventOfARelayEndsReplacesOrKeepsIt) {
    const std::string reset = net::NWError::posix(ECONNRESET).readableText();
    const std::string tag = "[" + std::string(PumpWorld::app) + "] ";
    enum class Then { endsFlow, replaced, kept };
    struct Case {
        const char* name;
        RelayEvent event;
        bool answeredFirst;
        std::string line;
        Then then;
        bool marks = false;
        std::string eventTitle = {};
    };
    const std::string writeError = tag + "Relay write error: ";
    const std::vector<Case> cases = {
        {"relay fails, unanswered", RelayEvent::relayFailed, false, tag + "UDP relay connection failed: " + reset,
         Then::endsFlow, false, "UDP Session Error"},
        {"relay fails, answered", RelayEvent::relayFailed, true, replacedLine("failed: " + reset), Then::replaced},
        {"relay cancelled, unanswered", RelayEvent::relayCancelled, false,
         tag + "UDP relay connection cancelled, stopping pump", Then::endsFlow},
        {"relay cancelled, answered", RelayEvent::relayCancelled, true, replacedLine("was cancelled"), Then::replaced},
        {"control closed, unanswered", RelayEvent::controlClosed, false, tag + "TCP control connection closed, stopping UDP pump",
         Then::endsFlow},
        {"control closed, answered", RelayEvent::controlClosed, true,
         replacedLine("lost its TCP control connection (closed by the proxy)"), Then::replaced},
        {"control fails, unanswered", RelayEvent::controlFailed, false,
         tag + "TCP control connection failed (" + reset + "), stopping UDP pump", Then::endsFlow},
        {"control fails, answered", RelayEvent::controlFailed, true,
         replacedLine("lost its TCP control connection (" + reset + ")"), Then::replaced},
        {"control sends bytes", RelayEvent::controlBytes, false, "", Then::kept},
        {"moved, unanswered", RelayEvent::movedToABetterNetwork, false,
         replacedLine("was left behind: a better network is up"), Then::replaced},
        {"moved, answered", RelayEvent::movedToABetterNetwork, true, replacedLine("was left behind: a better network is up"),
         Then::replaced},
        {"send not connected, unanswered", RelayEvent::sendNotConnected, false,
         replacedLine("was left behind: the address it sent from is gone"), Then::replaced},
        {"send address gone, answered", RelayEvent::sendAddressGone, true,
         replacedLine("was left behind: the address it sent from is gone"), Then::replaced},
        {"send refused, unanswered", RelayEvent::sendRefused, false,
         tag + "Relay refused the first datagram \u2014 marking proxy UDP-unhealthy for 60 s; DNS falls back to "
               "DNS-over-TCP, other UDP fails fast",
         Then::endsFlow, true, "UDP Relay Write Failed"},
        {"send refused, answered", RelayEvent::sendRefused, true,
         writeError + net::NWError::posix(ECONNREFUSED).readableText(), Then::kept, false, "UDP Relay Write Failed"},
        {"send too large, unanswered", RelayEvent::sendTooLarge, false,
         writeError + net::NWError::posix(EMSGSIZE).readableText(), Then::kept, false, "UDP Relay Write Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        world.clock = &world.manual;
        auto relay = std::make_shared<WatchedRelayConnection>(world.peer.port());
        auto control = std::make_shared<net::testing::FakeConnection>();
        ScriptedRelays::Step step;
        step.kind = ScriptedRelays::Step::Kind::watched;
        step.watched = relay;
        step.control = control;
        world.relays.then(step);
        world.start();
        const pp::HostEndpoint to{"203.0.113.7", "4000"};
        const bool firstFails = isSendError(c.event) && !c.answeredFirst;
        if (firstFails) relay->failSends({sendErrorOf(c.event)});
        world.udp.app->send(testsupport::ascii("first"), to);
        if (!firstFails) {
            ASSERT_TRUE(world.peer.waitForReceived(1)) << world.transcript();
        }
        if (c.answeredFirst) {
            world.peer.reply("203.0.113.7", 4000, testsupport::ascii("answer"));
            ASSERT_TRUE(world.udp.app->waitForReceived(1, std::chrono::seconds(60)));
        }
        switch (c.event) {
        case RelayEvent::relayFailed: relay->emitState(net::ConnectionState::failed(net::NWError::posix(ECONNRESET))); break;
        case RelayEvent::relayCancelled: relay->emitState(net::ConnectionState::cancelled()); break;
        case RelayEvent::controlClosed: control->deliverEndOfStream(); break;
        case RelayEvent::controlFailed: control->emitState(net::ConnectionState::failed(net::NWError::posix(ECONNRESET))); break;
        case RelayEvent::controlBytes: control->deliver(Bytes(1200, 'c')); break;
        case RelayEvent::movedToABetterNetwork: relay->emitBetterPath(); break;
        default:
            if (c.answeredFirst) {
                relay->failSends({sendErrorOf(c.event)});
                world.udp.app->send(testsupport::ascii("second"), to);
            }
        }
        if (!c.line.empty()) {
            ASSERT_TRUE(world.waitForLine(c.line)) << world.transcript();
            EXPECT_EQ(world.linesWith(c.line), 1u);
        } else {
            // Read in pieces of at most 512 bytes and let go of.
            ASSERT_TRUE(eventually([&] { return control->unreadBytes() == 0; }));
        }
        if (!c.eventTitle.empty()) {
            const auto recorded = world.eventsUntil(c.eventTitle);
            EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [&](const auto& e) { return e.title == c.eventTitle; }));
        }
        const bool moved = c.event == RelayEvent::movedToABetterNetwork || c.event == RelayEvent::sendNotConnected ||
                           c.event == RelayEvent::sendAddressGone;
        if (moved) {
            // A move is no failure of the proxy: nothing is told as an error.
            EXPECT_EQ(world.linesWith("Relay write error"), 0u);
        }
        if (c.marks) {
            // A date is placed on the tracker's boot clock by reading the system's wall and boot clocks one
            // after the other, so the mark and each question here may be apart by a preemption between two
            // reads: a second either side of the 60 s tells it from the 1800 s mark without that race.
            const Date at = world.manual.wallNow();
            EXPECT_TRUE(eventually([&] { return world.udpHealth.isUnhealthy(world.proxy.id, at); }));
            EXPECT_TRUE(world.udpHealth.isUnhealthy(world.proxy.id, at.addingTimeInterval(59)));
            EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, at.addingTimeInterval(61)));
        } else {
            EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, world.manual.wallNow()));
        }
        if (c.then == Then::endsFlow) {
            ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60))) << world.transcript();
            EXPECT_EQ(world.udp.app->writeClosing().error, std::nullopt);
            continue;
        }
        EXPECT_FALSE(world.udp.app->writeClosing().closed);
        if (c.then == Then::replaced) {
            EXPECT_TRUE(eventually([&] { return relay->cancelCount() > 0; }));
            EXPECT_TRUE(eventually([&] { return control->cancelCount() > 0; }));
        }
        // The flow goes on: through a new relay once this one was replaced, else through the same one.
        world.udp.app->send(testsupport::ascii("after"), to);
        EXPECT_TRUE(eventually([&] {
            const auto received = world.peer.received();
            return std::any_of(received.begin(), received.end(),
                               [](const RelayedDatagram& d) { return d.payload == testsupport::ascii("after"); });
        })) << world.transcript();
        EXPECT_EQ(world.relays.builds(), c.then == Then::replaced ? 2 : 1);
        EXPECT_FALSE(world.udp.app->writeClosing().closed);
    }
}

// A send that completes with an error after its relay was replaced concerns no relay of the flow any
// more: nothing is told, recorded or marked, and the flow goes on.
TEST(PumpRelayWatch, ASendErrorOfAReplacedRelayIsNotTold) {
    PumpWorld world;
    auto relay = std::make_shared<WatchedRelayConnection>(world.peer.port());
    ScriptedRelays::Step step;
    step.kind = ScriptedRelays::Step::Kind::watched;
    step.watched = relay;
    world.relays.then(step);
    world.start();
    const pp::HostEndpoint to{"203.0.113.7", "4000"};
    world.udp.app->send(testsupport::ascii("first"), to);
    ASSERT_TRUE(world.peer.waitForReceived(1));
    relay->holdNextSend();
    world.udp.app->send(testsupport::ascii("second"), to);
    ASSERT_TRUE(eventually([&] { return relay->holdsASend(); }));
    relay->emitBetterPath();
    ASSERT_TRUE(world.waitForLine(replacedLine("was left behind: a better network is up")));
    relay->releaseHeldSend(net::NWError::posix(ECONNREFUSED));
    world.udp.app->send(testsupport::ascii("after"), to);
    ASSERT_TRUE(world.peer.waitForReceived(2)) << world.transcript();
    EXPECT_EQ(world.peer.received().back().payload, testsupport::ascii("after"));
    EXPECT_EQ(world.relays.builds(), 2);
    EXPECT_EQ(world.linesWith("Relay write error"), 0u) << world.transcript();
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
    EXPECT_FALSE(world.udp.app->writeClosing().closed);
}

// A datagram its session relay refuses is lost and told, with an event; the flow and the relay go on and
// nothing is marked.
TEST(PumpRelayWatch, ADatagramTheSessionRefusesIsLostAndTold) {
    PumpWorld world;
    auto session = std::make_shared<ScriptedSession>();
    ScriptedRelays::Step step;
    step.kind = ScriptedRelays::Step::Kind::session;
    step.session = session;
    world.relays.then(step);
    world.start();
    const pp::HostEndpoint to{"203.0.113.7", "4000"};
    world.udp.app->send(testsupport::ascii("first"), to);
    ASSERT_TRUE(eventually([&] { return session->sentCount() == 1; }));
    const auto tooLarge = std::make_exception_ptr(HTTP3ProxyError::datagramTooLarge(70000));
    session->refuseSends(tooLarge);
    world.udp.app->send(testsupport::ascii("second"), to);
    const std::string line = "[" + std::string(PumpWorld::app) + "] Encapsulate error: " + exceptionText(tooLarge);
    ASSERT_TRUE(world.waitForLine(line)) << world.transcript();
    const auto recorded = world.eventsUntil("UDP Encapsulation Error");
    const auto event = std::find_if(recorded.begin(), recorded.end(),
                                    [](const auto& e) { return e.title == "UDP Encapsulation Error"; });
    ASSERT_NE(event, recorded.end());
    EXPECT_EQ(event->details, exceptionText(tooLarge));
    EXPECT_EQ(event->proxyName, "Edge");
    session->refuseSends(nullptr);
    world.udp.app->send(testsupport::ascii("third"), to);
    EXPECT_TRUE(eventually([&] { return session->sentCount() == 2; }));
    EXPECT_EQ(world.relays.builds(), 1);
    EXPECT_FALSE(world.udp.app->writeClosing().closed);
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
}

// Once a relay answered, a relay that cannot be built again keeps the flow open: the first failure is
// told as an error with one "UDP Proxy Failed" event, later ones only at debug level, each tried again
// 2 s after the last; after a relay answers again, the next failure is told again.
TEST(PumpRelayWatch, ARelayThatCannotBeBuiltAgainIsToldOnceUntilARelayAnswers) {
    PumpWorld world;
    world.clock = &world.manual;
    auto first = std::make_shared<WatchedRelayConnection>(world.peer.port());
    auto second = std::make_shared<WatchedRelayConnection>(world.peer.port());
    const auto refused = std::make_exception_ptr(SOCKS5Error::controlConnectionFailed("refused"));
    ScriptedRelays::Step failing;
    failing.kind = ScriptedRelays::Step::Kind::fail;
    failing.error = refused;
    for (const auto& relay : {first, second}) {
        ScriptedRelays::Step watched;
        watched.kind = ScriptedRelays::Step::Kind::watched;
        watched.watched = relay;
        world.relays.then(watched);
        world.relays.then(failing);
        if (relay == first) world.relays.then(failing);
    }
    world.start();
    const pp::HostEndpoint to{"203.0.113.7", "4000"};
    const std::string app = "[" + std::string(PumpWorld::app) + "] ";
    const std::string again = app + "UDP relay via Edge could not be built again: " + exceptionText(refused) +
                              " \u2014 the flow stays open; datagrams are dropped and it is tried again every 2 s until "
                              "a relay answers";
    const std::string still = app + "UDP relay via Edge still cannot be built: " + exceptionText(refused);
    std::size_t answers = 0;
    std::size_t carried = 0;
    std::size_t proxyFailed = 0;
    auto proxyFailedEvents = [&] {
        auto batch = platform::runtime::testsupport::blockOn(
            world.events.drainEvents([](const std::vector<ExtensionEventDTO>& all) { return all; }));
        proxyFailed += static_cast<std::size_t>(
            std::count_if(batch.begin(), batch.end(), [](const auto& e) { return e.title == "UDP Proxy Failed"; }));
        return proxyFailed;
    };
    // A relay carries the datagram and answers it, then is cancelled and replaced.
    auto answeredThenLost = [&](WatchedRelayConnection& relay, std::size_t replacedSoFar) {
        ASSERT_TRUE(world.peer.waitForReceived(++carried)) << world.transcript();
        world.peer.reply("203.0.113.7", 4000, testsupport::ascii("answer"));
        ASSERT_TRUE(world.udp.app->waitForReceived(++answers, std::chrono::seconds(60)));
        relay.emitState(net::ConnectionState::cancelled());
        ASSERT_TRUE(eventually([&] { return world.linesWith(replacedLine("was cancelled")) == replacedSoFar; }));
    };
    auto sendAfter = [&](double seconds, int builds) {
        if (seconds > 0) world.manual.advance(platform::runtime::Seconds(seconds));
        world.udp.app->send(testsupport::ascii("datagram"), to);
        ASSERT_TRUE(eventually([&] { return world.relays.builds() == builds; })) << world.relays.builds();
    };

    sendAfter(0, 1);
    answeredThenLost(*first, 1);
    sendAfter(0, 2);  // fails: told
    ASSERT_TRUE(world.waitForLine(again)) << world.transcript();
    EXPECT_TRUE(eventually([&] { return proxyFailedEvents() == 1; }));
    sendAfter(1.5, 2);  // within the retry delay: dropped, no build
    sendAfter(0.5, 3);  // fails again: told quietly
    ASSERT_TRUE(world.waitForLine(still)) << world.transcript();
    EXPECT_EQ(world.linesWith(again), 1u);
    sendAfter(2, 4);  // built, and it answers
    answeredThenLost(*second, 2);
    sendAfter(0, 5);  // fails: told again
    ASSERT_TRUE(eventually([&] { return world.linesWith(again) == 2; })) << world.transcript();
    EXPECT_EQ(world.linesWith(still), 1u);
    EXPECT_TRUE(eventually([&] { return proxyFailedEvents() == 2; }));
    EXPECT_FALSE(world.udp.app->writeClosing().closed);
    // Failed rebuilds do not end the flow, and no relay that answered marks the proxy.
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, world.manual.wallNow()));
}

} // namespace
} // namespace muvelo
