#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace muvelo::platform::net {

enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };
// "wifi", "wiredEthernet", "cellular", "loopback", "other".
std::string_view interfaceTypeName(InterfaceType type);

// A network interface as the system names it (Linux name, kernel index).
struct Interface {
    std::string name;
    uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
    friend bool operator==(const Interface&, const Interface&) = default;
};

// The interface of that name when the kernel knows it (the scoped parse "192.0.2.1%name" succeeds).
std::optional<Interface> interfaceNamed(const std::string& name);
// The interface scoping an IPv4 text "address%name"; none without a zone or for an unknown name.
std::optional<Interface> scopedIPv4Interface(const std::string& text);

// One entry of getifaddrs, with the address length taken from the family.
struct InterfaceAddress {
    std::string name;
    uint32_t flags = 0;  // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, IFF_POINTOPOINT, ...
    int family = 0;      // AF_INET, AF_INET6, or another family with no address bytes
    Bytes address;       // 4 or 16 bytes; empty when the entry has none
    Bytes netmask;       // same length as address, or empty
    uint8_t addressLength = 0;  // socket-address length for the family (16 or 28), 0 without one
    uint8_t netmaskLength = 0;
};
// Empty when getifaddrs fails.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace muvelo::platform::net
