/*
 * Runs a StatusNotifierItem against a fake watcher and panel on a private D-Bus daemon and checks
 * what each side sees of the other. The item works on the fixture's io_context, which nothing here
 * runs except runHandlers, so the tests with a fake host hand that function to it. A test changes
 * one side and then waits in serveUntil for the other side to show the result; without the wait an
 * expectation could run before the message has arrived. Registration, appearance, menu and clicks
 * are covered, and last an item that has no bus to reach.
 */
#include "platform/tray/StatusNotifierItem.h"
#include "tests/support/FakeStatusNotifierHost.h"
#include "tests/support/PrivateSessionBus.h"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace muvelo::platform::tray {
namespace {

using testsupport::FakeMenuEntry;
using testsupport::FakeStatusNotifierHost;
using testsupport::PrivateSessionBus;
using testsupport::TempDir;

struct Tray : ::testing::Test {
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without dbus-daemon
        // reports skipped tests and no failures.
        if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
        bus.becomeSessionBus();
    }
    // Declared before the bus because the bus is built from it. Members are destroyed in reverse
    // order, so the directory also outlives the daemon.
    TempDir dir;
    PrivateSessionBus bus{dir};
    asio::io_context io;
    std::function<void()> runHandlers = [this] {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing more. Without restart() the second and later calls would do nothing.
        io.restart();
        io.poll();
    };
};

TrayAppearance appearance(const std::string& text, std::uint8_t shade) {
    TrayAppearance shown;
    shown.title = "Muvelo";
    shown.toolTipTitle = "Muvelo";
    shown.toolTipText = text;
    // Two pixels in one row, four bytes each with alpha first. The shade is the second byte of
    // each pixel, so a test can tell two icons apart by reading byte 1.
    shown.pixmaps.push_back({2, 1, {255, shade, 0, 0, 255, shade, 0, 0}});
    return shown;
}

TEST_F(Tray, ShowsOnlyWhileTheWatcherHasAHost) {
    FakeStatusNotifierHost host(bus.address(), runHandlers);
    // A watcher with no panel drawing its items.
    host.setHostRegistered(false);
    ASSERT_TRUE(host.startWatcher());
    StatusNotifierItem item(io.get_executor());
    // Keeps every report in order, so a repeated or missing one shows up, which a single flag
    // would hide.
    std::vector<bool> registrations;
    item.setRegistrationHandler([&](bool now) { registrations.push_back(now); });
    ASSERT_TRUE(host.serveUntil([&] { return !registrations.empty(); }));
    EXPECT_EQ(registrations, std::vector<bool>{false});
    // The watcher has accepted the item although the report was false: being registered is not
    // enough, a host must be there to draw it.
    EXPECT_EQ(host.registeredItems().size(), 1u);

    host.setHostRegistered(true);
    ASSERT_TRUE(host.serveUntil([&] { return registrations.size() == 2; }));
    host.setHostRegistered(false);
    ASSERT_TRUE(host.serveUntil([&] { return registrations.size() == 3; }));
    EXPECT_EQ(registrations, (std::vector<bool>{false, true, false}));
}

// Sets just the id and label. The other fields keep their defaults, under which an entry is
// enabled and has no children.
TrayMenuItem entry(std::int32_t id, std::string label) {
    TrayMenuItem made;
    made.id = id;
    made.label = std::move(label);
    return made;
}

TEST_F(Tray, RegistersWithTheWatcherAndAnswersTheHost) {
    FakeStatusNotifierHost host(bus.address(), runHandlers);
    ASSERT_TRUE(host.startWatcher());
    StatusNotifierItem item(io.get_executor());
    // Checked before anything has run the item's handlers, so the connection must already stand
    // when the constructor returns.
    ASSERT_TRUE(item.isConnected());
    int activations = 0;
    // Empty until the first report, which keeps "not told yet" apart from "told false".
    std::optional<bool> registered;
    item.setActivateHandler([&] { ++activations; });
    item.setRegistrationHandler([&](bool now) { registered = now; });
    item.setAppearance(appearance("MuveloCore: Running", 1));

    // Waits for both ends: the watcher's list and the item's own report come from different
    // messages and need not change in the same round.
    ASSERT_TRUE(host.serveUntil([&] { return !host.registeredItems().empty() && registered.has_value(); }));
    EXPECT_EQ(host.registeredItems().front(), item.serviceName());
    EXPECT_EQ(registered, true);
    const std::string service = item.serviceName();
    EXPECT_EQ(host.stringProperty(service, "Id"), "muvelo");
    EXPECT_EQ(host.stringProperty(service, "Status"), "Active");
    EXPECT_EQ(host.toolTip(service), "Muvelo\nMuveloCore: Running");
    const auto pixmaps = host.pixmaps(service);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].first, 2);
    EXPECT_EQ(pixmaps[0].second, (std::vector<std::uint8_t>{255, 1, 0, 0, 255, 1, 0, 0}));

    ASSERT_TRUE(host.activate(service));
    EXPECT_TRUE(host.serveUntil([&] { return activations == 1; }));

    // A failure: a new icon, the panel's attention.
    TrayAppearance failed = appearance("MuveloCore: Error", 2);
    failed.needsAttention = true;
    // Read before the change, so the wait below cannot be satisfied by an update that the first
    // appearance caused.
    const int icons = host.iconUpdates();
    item.setAppearance(failed);
    ASSERT_TRUE(host.serveUntil([&] { return host.iconUpdates() > icons; }));
    EXPECT_EQ(host.stringProperty(service, "Status"), "NeedsAttention");
    EXPECT_EQ(host.pixmaps(service).at(0).second.at(1), 2);
}

TEST_F(Tray, AWatcherThatStartsLaterOrAgainGetsTheItem) {
    FakeStatusNotifierHost host(bus.address(), runHandlers);
    StatusNotifierItem item(io.get_executor());
    std::vector<bool> registrations;
    item.setRegistrationHandler([&](bool now) { registrations.push_back(now); });
    // No panel yet: the item has looked and waits.
    ASSERT_TRUE(host.serveUntil([&] { return !registrations.empty(); }));
    EXPECT_EQ(registrations, std::vector<bool>{false});
    EXPECT_TRUE(host.registeredItems().empty());

    ASSERT_TRUE(host.startWatcher());
    ASSERT_TRUE(host.serveUntil([&] { return registrations.size() == 2; }));
    EXPECT_EQ(registrations, (std::vector<bool>{false, true}));
    EXPECT_EQ(host.registeredItems(), std::vector<std::string>{item.serviceName()});

    // The panel restarts: the item is gone with it and registers with the new one.
    host.stopWatcher();
    // Waiting for the false report before starting the watcher again makes the item see the gap as
    // a step of its own.
    ASSERT_TRUE(host.serveUntil([&] { return registrations.size() == 3; }));
    ASSERT_TRUE(host.startWatcher());
    ASSERT_TRUE(host.serveUntil([&] { return registrations.size() == 4; }));
    EXPECT_EQ(registrations, (std::vector<bool>{false, true, false, true}));
    // The fake host's list runs on across the restart: one entry from each watcher, both from this
    // one item.
    EXPECT_EQ(host.registeredItems().size(), 2u);
}

StatusNotifierItem::Options boundedOptions() {
    StatusNotifierItem::Options options;
    // Exactly enough for the ids 1 to 6 used below, with the submenu's two children counted. The
    // entry with id 7 would be the seventh.
    options.maximumMenuItems = 6;
    return options;
}

TEST_F(Tray, TheMenuCarriesItsEntriesAndClicks) {
    FakeStatusNotifierHost host(bus.address(), runHandlers);
    ASSERT_TRUE(host.startWatcher());
    StatusNotifierItem item(io.get_executor(), boundedOptions());
    std::vector<std::int32_t> clicked;
    item.setMenuItemHandler([&](std::int32_t id) { clicked.push_back(id); });
    TrayMenuItem start = entry(1, "Start Proxy");
    TrayMenuItem separator = entry(2, "");
    separator.separator = true;
    TrayMenuItem group = entry(3, "Configuration");
    group.children = {entry(4, "home_lab"), entry(5, "Office")};
    for (TrayMenuItem& choice : group.children) choice.toggle = TrayMenuItem::Toggle::radio;
    group.children[0].checked = true;
    TrayMenuItem disabled = entry(6, "Stop Proxy");
    disabled.enabled = false;
    // Left out: a repeated id, an id of zero, and what lies beyond the entry bound.
    const TrayMenuItem repeated = entry(1, "Again"), zero = entry(0, "Root"), beyond = entry(7, "Beyond");
    ASSERT_TRUE(host.serveUntil([&] { return !host.registeredItems().empty(); }));
    const int updates = host.layoutUpdates();
    // The repeated id and the zero id use up none of the bound: if they did, the disabled entry
    // after them would be cut as well. What remains at the top level is start, separator, group
    // and disabled, hence four children.
    item.setMenu({start, separator, group, repeated, zero, disabled, beyond});
    ASSERT_TRUE(host.serveUntil([&] { return host.layoutUpdates() > updates; }));

    const FakeMenuEntry menu = host.menu(item.serviceName());
    ASSERT_EQ(menu.children.size(), 4u);
    EXPECT_EQ(menu.children[0].property("label"), "Start Proxy");
    EXPECT_EQ(menu.children[1].property("type"), "separator");
    EXPECT_EQ(menu.children[2].property("children-display"), "submenu");
    ASSERT_EQ(menu.children[2].children.size(), 2u);
    // The menu protocol's access-key mark is doubled to stay a plain underscore.
    EXPECT_EQ(menu.children[2].children[0].property("label"), "home__lab");
    EXPECT_EQ(menu.children[2].children[0].property("toggle-type"), "radio");
    EXPECT_EQ(menu.children[2].children[0].property("toggle-state"), "1");
    EXPECT_EQ(menu.children[2].children[1].property("toggle-state"), "0");
    EXPECT_EQ(menu.children[3].property("enabled"), "0");

    // Only clicks on enabled plain entries reach the app.
    for (const std::int32_t id : {5, 6, 3, 2, 99, 1}) EXPECT_TRUE(host.clickMenuEntry(item.serviceName(), id));
    // Id 1 is clicked last and must get through, so the refused clicks were all sent before it.
    // One wrongly let through would stand ahead of it in the list.
    ASSERT_TRUE(host.serveUntil([&] { return clicked.size() == 2; }));
    EXPECT_EQ(clicked, (std::vector<std::int32_t>{5, 1}));
}

// The address names a socket path inside the test's own directory, so connecting fails. The
// constructor must still return an item, and the setters must be callable on it; the test passes
// by getting to its end.
TEST_F(Tray, WithoutASessionBusTheItemStaysAway) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("absent")).c_str(), 1);
    StatusNotifierItem item(io.get_executor());
    EXPECT_FALSE(item.isConnected());
    item.setMenu({entry(1, "Quit")});
    item.setAppearance(appearance("x", 0));
}

} // namespace
} // namespace muvelo::platform::tray
