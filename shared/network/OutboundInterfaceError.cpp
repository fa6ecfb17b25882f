#include "shared/network/OutboundInterfaceError.h"

#include <net/if.h>

namespace muvelo {

OutboundInterfaceError::OutboundInterfaceError(std::string name)
    : Error("The network interface " + name + " is not available."), name_(std::move(name)) {}

OutboundInterfaceError OutboundInterfaceError::unavailable(std::string name) {
    return OutboundInterfaceError(std::move(name));
}

OutboundInterfaceLookup OutboundInterfaceLookup::lookup(const std::string& name) {
    std::optional<platform::net::Interface> known = platform::net::interfaceNamed(name);
    if (!known) return {Absent{}};
    for (const auto& entry : platform::net::interfaceAddresses()) {
        if (entry.name == name && (entry.flags & IFF_UP) && entry.addressLength > 0) return {OnPath{*known}};
    }
    return {OffPath{*known}};
}

} // namespace muvelo
