/*
 * Drives a DesktopNotifier against a fake notification server on a private session bus, from
 * posting and clicks to closing, escaping and asking whether a server is there. Two sides have to
 * be pumped by the test itself: serveUntil lets the fake server take and answer calls, and
 * runUntil runs what the notifier handed to the io_context. The usual order is therefore post,
 * serve, run, then look at the results. The fixture comes first in each test, so the private bus
 * is in place before a notifier connects and the io_context outlives it.
 */
#include "platform/notifications/DesktopNotifier.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/PrivateSessionBus.h"

#include <asio/io_context.hpp>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

namespace muvelo::platform::notifications {
namespace {

using testsupport::eventually;
using testsupport::FakeNotificationServer;
using testsupport::PrivateSessionBus;
using testsupport::TempDir;

// Member order matters: the bus is built on the directory, and destruction runs the other way, so
// the io_context goes first and the directory last.
struct NotifierFixture {
    TempDir dir;
    PrivateSessionBus bus{dir};
    asio::io_context io;

    NotifierFixture() { bus.becomeSessionBus(); }
    // Runs what the notifier handed to its executor until `condition` holds.
    bool runUntil(const std::function<bool()>& condition) {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing more. Without restart() a handler queued after the first empty round would never
        // run. Handlers run on the calling thread, so the vectors they fill need no lock.
        return eventually([&] {
            io.restart();
            io.poll();
            return condition();
        });
    }
};

TEST(DesktopNotifierTest, PostsWithActionsAndRoutesClicksBackByTheAppsIdentifier) {
    NotifierFixture f;
    ASSERT_FALSE(f.bus.address().empty());
    FakeNotificationServer server(f.bus.address());
    DesktopNotifier::Options options;
    // With room for two, the third identifier posted below pushes out the oldest.
    options.maximumRemembered = 2;
    DesktopNotifier notifier(f.io.get_executor(), options);
    ASSERT_TRUE(notifier.isConnected());
    std::vector<std::pair<std::string, std::string>> responses;
    notifier.setResponseHandler([&](const NotificationResponse& r) { responses.emplace_back(r.identifier, r.actionKey); });

    std::vector<PostResult> results;
    notifier.post({"proxyDown#A", "Proxy stopped", "The proxy stopped unexpectedly.",
                   {{"RESTART_PROXY", "Restart"}, {defaultActionKey, ""}}},
                  [&](PostResult r) { results.push_back(r); });
    ASSERT_TRUE(server.serveUntil([&] { return server.received.size() == 1; }));
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 1; }));
    ASSERT_TRUE(results[0].serverID) << results[0].error;
    // Taken as a copy, so it stays usable while later posts lengthen the server's list.
    const auto first = server.received[0];
    EXPECT_EQ(first.appName, "Muvelo");
    EXPECT_EQ(first.replacesID, 0u);
    EXPECT_EQ(first.summary, "Proxy stopped");
    EXPECT_EQ(first.body, "The proxy stopped unexpectedly.");
    // Actions travel as one flat list of key and label in turn, so two actions make four strings;
    // an empty label keeps its place.
    EXPECT_EQ(first.actions, (std::vector<std::string>{"RESTART_PROXY", "Restart", "default", ""}));
    EXPECT_EQ(*results[0].serverID, first.id);
    EXPECT_EQ(first.urgency, std::nullopt) << "no hint unless asked for";

    // Another program on the bus sends the same signal first: only the server's own signals count.
    FakeNotificationServer::emitActionAs(f.bus.address(), first.id, "OPEN_APP");
    // The foreign signal and the unknown id 999 are both sent before the last genuine click. Had
    // either been accepted, it would appear among the two responses compared below or push the
    // count past two.
    server.invokeAction(first.id, "RESTART_PROXY");
    server.invokeAction(999, "OPEN_APP");  // not ours: ignored
    server.invokeAction(first.id, defaultActionKey);
    ASSERT_TRUE(f.runUntil([&] { return responses.size() == 2; }));
    EXPECT_EQ(responses, (std::vector<std::pair<std::string, std::string>>{{"proxyDown#A", "RESTART_PROXY"},
                                                                           {"proxyDown#A", "default"}}));

    // The same identifier replaces what is shown; beyond the bound the oldest is forgotten.
    notifier.post({"proxyDown#A", "Proxy stopped again", "", {}}, [&](PostResult r) { results.push_back(r); });
    notifier.post({"update#1", "One", "", {}}, [&](PostResult r) { results.push_back(r); });
    notifier.post({"update#2", "Two", "", {}}, [&](PostResult r) { results.push_back(r); });
    ASSERT_TRUE(server.serveUntil([&] { return server.received.size() == 4; }));
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 4; }));
    // The second post under proxyDown#A carries the id the server gave the first, which is how the
    // server knows what to replace.
    EXPECT_EQ(server.received[1].replacesID, first.id);
    EXPECT_EQ(notifier.shownIdentifiers(), (std::vector<std::string>{"update#1", "update#2"}));
    // The click on the forgotten notification goes out first and must yield nothing, so the third
    // response can only be the one for update#2, the fourth call the server received.
    server.invokeAction(first.id, "OPEN_APP");
    server.invokeAction(server.received[3].id, "OPEN_APP");
    ASSERT_TRUE(f.runUntil([&] { return responses.size() == 3; }));
    EXPECT_EQ(responses.back(), (std::pair<std::string, std::string>{"update#2", "OPEN_APP"}));
}

// A notice that must not wait (an app the kill switch holds) carries the critical urgency, which
// servers keep on screen and show through do-not-disturb.
TEST(DesktopNotifierTest, AnUrgentPostCarriesItsUrgencyHint) {
    NotifierFixture f;
    ASSERT_FALSE(f.bus.address().empty());
    FakeNotificationServer server(f.bus.address());
    DesktopNotifier notifier(f.io.get_executor());
    ASSERT_TRUE(notifier.isConnected());
    int done = 0;
    NotificationRequest urgent{"killSwitchHolding#A", "Muvelo Proxy Not Running", "Held.", {}};
    urgent.urgency = 2;
    notifier.post(urgent, [&](PostResult) { ++done; });
    NotificationRequest low{"update#B", "Update", "", {}};
    // Zero is a real urgency and has to be sent as a hint; only an unset value leaves the hint
    // out, as the first test checks.
    low.urgency = 0;
    notifier.post(low, [&](PostResult) { ++done; });
    ASSERT_TRUE(server.serveUntil([&] { return server.received.size() == 2; }));
    ASSERT_TRUE(f.runUntil([&] { return done == 2; }));
    EXPECT_EQ(server.received[0].urgency, std::optional<std::uint8_t>(2));
    EXPECT_EQ(server.received[1].urgency, std::optional<std::uint8_t>(0));
}

// Servers read the body as markup; a proxy's name or a server's reason phrase must reach the user as
// the text it is, never as a link or formatting.
TEST(DesktopNotifierTest, TheBodyReachesTheServerEscapedAndTheSummaryAsItIs) {
    NotifierFixture f;
    ASSERT_FALSE(f.bus.address().empty());
    FakeNotificationServer server(f.bus.address());
    DesktopNotifier notifier(f.io.get_executor());
    ASSERT_TRUE(notifier.isConnected());
    bool done = false;
    notifier.post({"proxyDelivery#A", "<b>A & B</b>", "<a href=\"http://x\">x</a> & 'y' \"z\"", {}}, [&](PostResult) { done = true; });
    ASSERT_TRUE(server.serveUntil([&] { return server.received.size() == 1; }));
    ASSERT_TRUE(f.runUntil([&] { return done; }));
    EXPECT_EQ(server.received[0].summary, "<b>A & B</b>");
    // Each special character is escaped exactly once. Replacing & after < would turn the first
    // character into &amp;lt; instead of &lt;.
    EXPECT_EQ(server.received[0].body, "&lt;a href=&quot;http://x&quot;&gt;x&lt;/a&gt; &amp; &apos;y&apos; &quot;z&quot;");
    EXPECT_EQ(markupEscaped("plain text"), "plain text");
}

TEST(DesktopNotifierTest, WithdrawingClosesByTheServersIdAndTheCloseComesBack) {
    NotifierFixture f;
    FakeNotificationServer server(f.bus.address());
    DesktopNotifier notifier(f.io.get_executor());
    std::vector<std::string> closed;
    notifier.setCloseHandler([&](const std::string& identifier) { closed.push_back(identifier); });
    bool posted = false;
    notifier.post({"welcome#1", "Hello", "", {}}, [&](PostResult) { posted = true; });
    ASSERT_TRUE(server.serveUntil([&] { return !server.received.empty(); }));
    ASSERT_TRUE(f.runUntil([&] { return posted; }));
    // An identifier that was never posted must send no close. It is tried first, so a stray close
    // would show up in the server's list, which has to hold exactly one id.
    notifier.remove("unknown#1");
    notifier.remove("welcome#1");
    ASSERT_TRUE(server.serveUntil([&] { return !server.closed.empty(); }));
    EXPECT_EQ(server.closed, std::vector<std::uint32_t>{server.received[0].id});
    ASSERT_TRUE(f.runUntil([&] { return !closed.empty(); }));
    // The handler receives the app's own identifier, translated back from the server's number.
    EXPECT_EQ(closed, std::vector<std::string>{"welcome#1"});
    EXPECT_TRUE(notifier.shownIdentifiers().empty());
}

TEST(DesktopNotifierTest, EveryPostCompletesOnceWithoutAServerAndWhenTheNotifierGoesFirst) {
    NotifierFixture f;
    std::vector<PostResult> results;
    {
        // The bus is reachable here but nobody owns the notification service's name, so the bus
        // itself answers the call with a ServiceUnknown error.
        DesktopNotifier notifier(f.io.get_executor());
        notifier.post({"a#1", "No server", "", {}}, [&](PostResult r) { results.push_back(r); });
        ASSERT_TRUE(f.runUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].serverID);
        EXPECT_NE(results[0].error.find("ServiceUnknown"), std::string::npos) << results[0].error;
    }
    {
        FakeNotificationServer silent(f.bus.address());  // never served: the call stays unanswered
        // Declared after the server and so destroyed before it, while the call is still open. The
        // completion runs only later, from the io_context, so whatever it captures has to outlive
        // this block, as `results` does.
        DesktopNotifier notifier(f.io.get_executor());
        notifier.post({"b#1", "Unanswered", "", {}}, [&](PostResult r) { results.push_back(r); });
    }
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[1].serverID);
    EXPECT_FALSE(results[1].error.empty());

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + f.dir.file("no-bus")).c_str(), 1);
    // The session bus address now names a socket path with no bus behind it. A notifier that
    // cannot connect still takes the post and reports the failure through the completion.
    DesktopNotifier unreachable(f.io.get_executor());
    unreachable.post({"c#1", "No bus", "", {}}, [&](PostResult r) { results.push_back(r); });
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 3; }));
    EXPECT_FALSE(results[2].serverID);
    EXPECT_FALSE(results[2].error.empty());
}

// Whether a server answers: no with none on the bus, yes once one serves, no when the notifier goes
// before an unserved server answers, and no without a bus; each question answered once.
TEST(DesktopNotifierTest, AskingForTheServerAnswersOnceWhetherOneAnswers) {
    NotifierFixture f;
    std::vector<bool> answers;
    // One recorder serves all four questions, so an answer's position tells which question it
    // belongs to.
    const auto record = [&](bool answered) { answers.push_back(answered); };
    {
        DesktopNotifier notifier(f.io.get_executor());
        notifier.askServer(record);
        ASSERT_TRUE(f.runUntil([&] { return answers.size() == 1; }));
        EXPECT_FALSE(answers[0]) << "no server on the bus";
        FakeNotificationServer server(f.bus.address());
        notifier.askServer(record);
        // Asking leaves no entry in server.received to wait for, so the condition pumps the
        // io_context itself and both sides advance in one loop.
        ASSERT_TRUE(server.serveUntil([&] {
            f.io.restart();
            f.io.poll();
            return answers.size() == 2;
        }));
        EXPECT_TRUE(answers[1]);
        EXPECT_TRUE(server.received.empty()) << "asking shows nothing";
    }
    {
        FakeNotificationServer silent(f.bus.address());
        DesktopNotifier notifier(f.io.get_executor());
        // The question is left open when the block ends; the notifier's going has to settle it
        // with a no.
        notifier.askServer(record);
    }
    ASSERT_TRUE(f.runUntil([&] { return answers.size() == 3; }));
    EXPECT_FALSE(answers[2]) << "the notifier went first";

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + f.dir.file("no-bus")).c_str(), 1);
    DesktopNotifier unreachable(f.io.get_executor());
    unreachable.askServer(record);
    ASSERT_TRUE(f.runUntil([&] { return answers.size() == 4; }));
    EXPECT_FALSE(answers[3]);
    // One more round after the last answer gives a duplicate the chance to run before the total is
    // checked.
    f.io.restart();
    f.io.poll();
    EXPECT_EQ(answers.size(), 4u);
}

} // namespace
} // namespace muvelo::platform::notifications
