#pragma once

// The network ports of this computer a connection can be bound to: its Ethernet, Wi-Fi and Bluetooth
// links (USB tethering counts as Ethernet), as the kernel lists them under /sys/class/net. Virtual
// links (loopback, bridges, tunnels, another program's veth) are no ports.

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::platform::net {

enum class NetworkPortKind { ethernet, wifi, bluetooth };

struct NetworkPort {
    std::string name;   // the kernel's name: what a binding names
    NetworkPortKind kind = NetworkPortKind::ethernet;
    std::string model;  // the device's name from the hardware database; empty when unknown
    std::uint32_t index = 0;
    friend bool operator==(const NetworkPort&, const NetworkPort&) = default;
};

// Where the kernel and udev describe the links; the system's unless a test hands its own tree.
struct NetworkPortFolders {
    std::string classNet = "/sys/class/net";
    std::string udevData = "/run/udev/data";
};

// The ports in the kernel's order (by index); empty when the list cannot be read.
std::vector<NetworkPort> networkPorts(const NetworkPortFolders& folders = {});

} // namespace muvelo::platform::net
