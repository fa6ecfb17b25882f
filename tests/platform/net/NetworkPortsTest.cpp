// The ports an outbound can be bound to, read from a /sys/class/net tree of the test's own: the
// hardware links by kind and named from the udev record, the virtual ones (veth, bridge, loopback,
// tunnel) and other link types left out, in index order; and this machine's own list read without
// failing.
#include "platform/net/NetworkPorts.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace muvelo::platform::net {
namespace {

namespace fs = std::filesystem;

struct Link {
    const char* name;
    bool isVirtual;
    int type;
    const char* devtype; // empty: none in its uevent
    bool wireless;
    int index;
    const char* model; // empty: no udev record
};

TEST(NetworkPorts, HardwareLinksByKindAndDeviceNameInIndexOrder) {
    testsupport::TempDir root;
    const fs::path classNet = fs::path(root.path()) / "class" / "net";
    const fs::path udev = fs::path(root.path()) / "udev";
    fs::create_directories(classNet);
    fs::create_directories(udev);
    const Link links[] = {
        {"wlp2s0", false, 1, "wlan", true, 3, "Wi-Fi 6 AX200"},
        {"enp3s0", false, 1, "", false, 2, "RTL8111/8168/8411 PCI Express Gigabit Ethernet Controller"},
        {"lo", true, 772, "", false, 1, ""},
        {"veth1a2b", true, 1, "", false, 7, ""},
        {"br-1a2b", true, 1, "bridge", false, 8, ""},
        {"wg0", true, 65534, "wireguard", false, 9, ""},
        {"usb0", false, 1, "gadget", false, 5, ""},
        {"bnep0", false, 1, "bluetooth", false, 6, ""},
        {"wwan0", false, 1, "wwan", false, 10, ""},
        {"ib0", false, 32, "", false, 11, ""},
        {"enx00e04c", false, 1, "", false, 4, "Line\nbreak"},
    };
    for (const Link& link : links) {
        const fs::path device = fs::path(root.path()) / "devices" / (link.isVirtual ? "virtual/net" : "pci0000:00/net") / link.name;
        fs::create_directories(device);
        std::ofstream(device / "type") << link.type << "\n";
        std::ofstream(device / "ifindex") << link.index << "\n";
        std::ofstream(device / "uevent") << "INTERFACE=" << link.name << "\n"
                                         << (*link.devtype ? std::string("DEVTYPE=") + link.devtype + "\n" : std::string())
                                         << "IFINDEX=" << link.index << "\n";
        if (link.wireless) fs::create_directories(device / "wireless");
        fs::create_directory_symlink(device, classNet / link.name);
        if (*link.model)
            std::ofstream(udev / ("n" + std::to_string(link.index))) << "I:1234\nE:ID_MODEL_FROM_DATABASE=" << link.model
                                                                     << "\nE:ID_VENDOR_FROM_DATABASE=Vendor\n";
    }
    // A record of a link the kernel has not listed is not read.
    std::ofstream(udev / "n99") << "E:ID_MODEL_FROM_DATABASE=Ghost\n";

    const auto ports = networkPorts({classNet.string(), udev.string()});
    const std::vector<NetworkPort> expected{
        {"enp3s0", NetworkPortKind::ethernet, "RTL8111/8168/8411 PCI Express Gigabit Ethernet Controller", 2},
        {"wlp2s0", NetworkPortKind::wifi, "Wi-Fi 6 AX200", 3},
        {"enx00e04c", NetworkPortKind::ethernet, "Line", 4},
        {"usb0", NetworkPortKind::ethernet, "", 5},
        {"bnep0", NetworkPortKind::bluetooth, "", 6},
    };
    EXPECT_EQ(ports, expected);
}

TEST(NetworkPorts, AMissingTreeIsNoPortsAndThisMachinesListReadsWithoutFailing) {
    EXPECT_TRUE(networkPorts({"/nonexistent/class/net", "/nonexistent/udev"}).empty());
    for (const NetworkPort& port : networkPorts()) {
        EXPECT_FALSE(port.name.empty());
        EXPECT_NE(port.name, "lo");
    }
}

} // namespace
} // namespace muvelo::platform::net
