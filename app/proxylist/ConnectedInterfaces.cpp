#include "app/proxylist/ConnectedInterfaces.h"

namespace muvelo {

namespace {

// Linux's interface flags and address families, as getifaddrs reports them.
constexpr std::uint32_t interfaceUp = 0x1;
constexpr std::uint32_t interfaceRunning = 0x40;
constexpr int familyIPv4 = 2;
constexpr int familyIPv6 = 10;

bool isRoutableAddress(const platform::net::InterfaceAddress& entry) {
    if (entry.family == familyIPv4 && entry.address.size() == 4) return !(entry.address[0] == 169 && entry.address[1] == 254);
    if (entry.family == familyIPv6 && entry.address.size() == 16) {
        return !(entry.address[0] == 0xFE && (entry.address[1] & 0xC0) == 0x80);
    }
    return false;
}

} // namespace

std::set<std::string> connectedInterfaceNames(const std::vector<platform::net::InterfaceAddress>& addresses) {
    std::set<std::string> names;
    for (const auto& entry : addresses) {
        if ((entry.flags & interfaceUp) && (entry.flags & interfaceRunning) && isRoutableAddress(entry)) names.insert(entry.name);
    }
    return names;
}

std::set<std::string> connectedInterfaceNames() { return connectedInterfaceNames(platform::net::interfaceAddresses()); }

} // namespace muvelo
