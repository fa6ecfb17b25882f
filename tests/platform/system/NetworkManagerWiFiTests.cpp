// The Wi-Fi name read from a NetworkManager of the test's own on a private D-Bus bus.
#include "platform/system/NetworkManagerWiFi.h"

#include "tests/support/FakeNetworkManager.h"
#include "tests/support/PrivateSessionBus.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>


namespace muvelo::platform::system {
namespace {

using testsupport::FakeNetworkManager;
using testsupport::PrivateSessionBus;
using testsupport::TempDir;

TEST(NetworkManagerWiFi, FollowsTheJoinedNetworkAndSaysNoneWithoutOne) {
    TempDir dir;
    PrivateSessionBus bus(dir);
    // An empty address means that no private bus could be started. The test is then skipped, as
    // nothing could be learned about the reader.
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    FakeNetworkManager manager(bus.address());
    NetworkManagerWiFi wifi(bus.address());
    // `type` and `ssid` are what the fake manager is set to; `expected` and `wifiDevice` are what
    // the reader must then answer.
    struct Case {
        const char* name;
        std::uint32_t type;
        std::optional<std::string> ssid;
        std::optional<std::string> expected;
        bool wifiDevice;
    };
    // An empty name is a name and differs from none. Bytes that are not UTF-8 give none, and so do
    // 33 bytes, one more than the 32 a Wi-Fi name can have. In the last case a name is set, but
    // the device type is not Wi-Fi, so it is ignored.
    const std::vector<Case> cases = {
        {"joined", 2, "Home", "Home", true},
        {"another network", 2, "Caf\u00e9 \u203a 2", "Caf\u00e9 \u203a 2", true},
        {"an empty name", 2, "", "", true},
        {"not joined", 2, std::nullopt, std::nullopt, true},
        {"not UTF-8", 2, std::string("\xff\xfe", 2), std::nullopt, true},
        {"too long for a name", 2, std::string(33, 'a'), std::nullopt, true},
        {"no Wi-Fi device", 1, "Home", std::nullopt, false},
    };
    // One reader serves all cases, so an answer kept from the case before would show up here.
    // hadWiFiDevice tells about the latest read and is asked after it.
    for (const Case& c : cases) {
        manager.set(c.type, c.ssid);
        EXPECT_EQ(wifi.readSSID(), c.expected) << c.name;
        EXPECT_EQ(wifi.hadWiFiDevice(), c.wifiDevice) << c.name;
    }
}

TEST(NetworkManagerWiFi, HearsNetworkManagersPropertyChanges) {
    TempDir dir;
    PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    FakeNetworkManager manager(bus.address());
    NetworkManagerWiFi wifi(bus.address());
    manager.set(2, "Home");
    EXPECT_EQ(wifi.readSSID(), "Home");
    // Setting the fake's state does not count as a change by itself; the reader hears one when the
    // signal is sent below.
    EXPECT_FALSE(wifi.waitForChange(std::chrono::milliseconds(50))) << "nothing told yet";
    manager.set(2, "Office");
    manager.tellActiveAccessPointChanged();
    // The limit is long so that a slow machine does not fail the test. The waits that expect
    // silence are short, because they have to run out.
    EXPECT_TRUE(wifi.waitForChange(std::chrono::seconds(20)));
    EXPECT_EQ(wifi.readSSID(), "Office");
    // Another sender's change of properties is not NetworkManager's.
    sd_bus* other = nullptr;
    sd_bus_new(&other);
    sd_bus_set_address(other, bus.address().c_str());
    // Makes the connection greet the bus on start and get a unique name of its own. It has to be
    // set before sd_bus_start.
    sd_bus_set_bus_client(other, 1);
    ASSERT_GE(sd_bus_start(other), 0);
    // The signal has the shape of a real property change: an interface name, then an empty
    // dictionary and an empty list, which are the two zeros. The sender is what sets it apart.
    sd_bus_emit_signal(other, "/org/freedesktop/NetworkManager/Devices/3", "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", "sa{sv}as", "org.freedesktop.NetworkManager.Device.Wireless", 0, 0);
    // Sending only queues the message. Without the flush the wait below could pass simply because
    // nothing had reached the bus.
    sd_bus_flush(other);
    EXPECT_FALSE(wifi.waitForChange(std::chrono::milliseconds(200)));
    sd_bus_flush_close_unref(other);
}

TEST(NetworkManagerWiFi, NoNetworkManagerOnTheBusIsNone) {
    TempDir dir;
    PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    // The bus works but nobody on it answers as NetworkManager. That is reported as no name and no
    // device, not as an error.
    NetworkManagerWiFi wifi(bus.address(), std::chrono::milliseconds(5000));
    EXPECT_EQ(wifi.readSSID(), std::nullopt);
    EXPECT_FALSE(wifi.hadWiFiDevice());
    // No socket exists at this address. Constructing the reader is still allowed, and the read
    // answers none.
    NetworkManagerWiFi nowhere(std::string("unix:path=") + dir.file("no-bus"));
    EXPECT_EQ(nowhere.readSSID(), std::nullopt);
}

} // namespace
} // namespace muvelo::platform::system
