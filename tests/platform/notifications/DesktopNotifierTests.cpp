#include "platform/notifications/DesktopNotifier.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"

#include <asio/io_context.hpp>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

namespace muvelo::platform::notifications {
namespace {

using testsupport::eventually;
using testsupport::PrivateSessionBus;
using testsupport::TempDir;

// The desktop's side: org.freedesktop.Notifications on the private bus, served on the test's thread
// only while the test asks it to.
class FakeNotificationServer {
public:
    struct Received {
        std::string appName;
        std::uint32_t replacesID = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::uint32_t id = 0;
    };

    explicit FakeNotificationServer(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("CloseNotification", "u", "", &FakeNotificationServer::closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, this), 0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), 0);
    }
    ~FakeNotificationServer() { sd_bus_flush_close_unref(bus_); }

    // Serves the bus until `condition` holds.
    bool serveUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            if (condition()) return true;
            sd_bus_wait(bus_, 10000);
            return false;
        });
    }

    void invokeAction(std::uint32_t id, const std::string& key) {
        sd_bus_emit_signal(bus_, path, interface, "ActionInvoked", "us", id, key.c_str());
        sd_bus_flush(bus_);
    }

    // The signal sent by a connection of its own that does not own the server's name.
    static void emitActionAs(const std::string& address, std::uint32_t id, const std::string& key) {
        sd_bus* other = nullptr;
        sd_bus_new(&other);
        sd_bus_set_address(other, address.c_str());
        sd_bus_set_bus_client(other, 1);
        EXPECT_GE(sd_bus_start(other), 0);
        EXPECT_GE(sd_bus_emit_signal(other, path, interface, "ActionInvoked", "us", id, key.c_str()), 0);
        sd_bus_flush_close_unref(other);
    }

    std::vector<Received> received;
    std::vector<std::uint32_t> closed;

private:
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(userdata);
        Received r;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        sd_bus_message_read(m, "susss", &app, &r.replacesID, &icon, &summary, &body);
        char** actions = nullptr;
        sd_bus_message_read_strv(m, &actions);
        for (char** a = actions; a && *a; ++a) {
            r.actions.push_back(*a);
            free(*a);
        }
        free(actions);
        r.appName = app;
        r.summary = summary;
        r.body = body;
        r.id = r.replacesID ? r.replacesID : ++server->nextID_;
        server->received.push_back(r);
        return sd_bus_reply_method_return(m, "u", r.id);
    }

    static int closeNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(userdata);
        std::uint32_t id = 0;
        sd_bus_message_read(m, "u", &id);
        server->closed.push_back(id);
        sd_bus_emit_signal(server->bus_, path, interface, "NotificationClosed", "uu", id, std::uint32_t{3});
        return sd_bus_reply_method_return(m, "");
    }

    sd_bus* bus_ = nullptr;
    std::uint32_t nextID_ = 0;
};

struct NotifierFixture {
    TempDir dir;
    PrivateSessionBus bus{dir};
    asio::io_context io;

    NotifierFixture() { bus.becomeSessionBus(); }
    // Runs what the notifier handed to its executor until `condition` holds.
    bool runUntil(const std::function<bool()>& condition) {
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
    const auto first = server.received[0];
    EXPECT_EQ(first.appName, "Muvelo");
    EXPECT_EQ(first.replacesID, 0u);
    EXPECT_EQ(first.summary, "Proxy stopped");
    EXPECT_EQ(first.body, "The proxy stopped unexpectedly.");
    EXPECT_EQ(first.actions, (std::vector<std::string>{"RESTART_PROXY", "Restart", "default", ""}));
    EXPECT_EQ(*results[0].serverID, first.id);

    // Another program on the bus sends the same signal first: only the server's own signals count.
    FakeNotificationServer::emitActionAs(f.bus.address(), first.id, "OPEN_APP");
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
    EXPECT_EQ(server.received[1].replacesID, first.id);
    EXPECT_EQ(notifier.shownIdentifiers(), (std::vector<std::string>{"update#1", "update#2"}));
    server.invokeAction(first.id, "OPEN_APP");
    server.invokeAction(server.received[3].id, "OPEN_APP");
    ASSERT_TRUE(f.runUntil([&] { return responses.size() == 3; }));
    EXPECT_EQ(responses.back(), (std::pair<std::string, std::string>{"update#2", "OPEN_APP"}));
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
    notifier.remove("unknown#1");
    notifier.remove("welcome#1");
    ASSERT_TRUE(server.serveUntil([&] { return !server.closed.empty(); }));
    EXPECT_EQ(server.closed, std::vector<std::uint32_t>{server.received[0].id});
    ASSERT_TRUE(f.runUntil([&] { return !closed.empty(); }));
    EXPECT_EQ(closed, std::vector<std::string>{"welcome#1"});
    EXPECT_TRUE(notifier.shownIdentifiers().empty());
}

TEST(DesktopNotifierTest, EveryPostCompletesOnceWithoutAServerAndWhenTheNotifierGoesFirst) {
    NotifierFixture f;
    std::vector<PostResult> results;
    {
        DesktopNotifier notifier(f.io.get_executor());
        notifier.post({"a#1", "No server", "", {}}, [&](PostResult r) { results.push_back(r); });
        ASSERT_TRUE(f.runUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].serverID);
        EXPECT_NE(results[0].error.find("ServiceUnknown"), std::string::npos) << results[0].error;
    }
    {
        FakeNotificationServer silent(f.bus.address());  // never served: the call stays unanswered
        DesktopNotifier notifier(f.io.get_executor());
        notifier.post({"b#1", "Unanswered", "", {}}, [&](PostResult r) { results.push_back(r); });
    }
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[1].serverID);
    EXPECT_FALSE(results[1].error.empty());

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + f.dir.file("no-bus")).c_str(), 1);
    DesktopNotifier unreachable(f.io.get_executor());
    unreachable.post({"c#1", "No bus", "", {}}, [&](PostResult r) { results.push_back(r); });
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 3; }));
    EXPECT_FALSE(results[2].serverID);
    EXPECT_FALSE(results[2].error.empty());
}

} // namespace
} // namespace muvelo::platform::notifications
