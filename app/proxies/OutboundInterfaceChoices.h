#pragma once

// The interfaces an outbound can be bound to: this computer's network ports, which of them are
// connected (up, running, and holding an address that is not link-local), and the list a picker offers,
// which always keeps the interface chosen now. The labels the picker shows for them.

#include "platform/net/Interface.h"
#include "platform/net/NetworkPorts.h"
#include "shared/options/OutboundInterface.h"

#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct OutboundInterfaceChoice {
    std::string name;         // the system's name: what is stored
    std::string displayName;  // for people
    bool isConnected = false;
    friend bool operator==(const OutboundInterfaceChoice&, const OutboundInterfaceChoice&) = default;
};

struct OutboundInterfaceChoices {
    struct Port {
        std::string name;
        std::string displayName;
        friend bool operator==(const Port&, const Port&) = default;
    };

    // This computer's Ethernet, Wi-Fi and Bluetooth ports in the kernel's order, each named by its
    // device (or, without one, by its kind in the interface language).
    static std::vector<Port> ports(const std::vector<platform::net::NetworkPort>& systemPorts);
    // The names of entries that are up and running with an IPv4 address outside 169.254.0.0/16 or an
    // IPv6 address outside fe80::/10.
    static std::set<std::string> connectedInterfaceNames(const std::vector<platform::net::InterfaceAddress>& addresses);
    // The system's list read now; a list that cannot be read gives the empty set.
    static std::set<std::string> connectedInterfaceNames();
    // The connected ports in order, then the current interface when they do not list it (marked by
    // whether it is connected).
    static std::vector<OutboundInterfaceChoice> makeChoices(const std::vector<Port>& ports, const std::set<std::string>& connected,
                                                            const std::optional<OutboundInterface>& current);
    // From this computer's interfaces now.
    static std::vector<OutboundInterfaceChoice> current(const std::optional<OutboundInterface>& current);
    // The first choice of the interface's name says it is not connected.
    static bool isKnownDisconnected(const std::optional<OutboundInterface>& interface,
                                    const std::vector<OutboundInterfaceChoice>& choices);
    // A choice's item text: its display name, with its system name in parentheses when another choice
    // shows the same display name; " (not connected)" after it, in `language`, when it is not connected.
    static QString itemText(const OutboundInterfaceChoice& choice, const std::vector<OutboundInterfaceChoice>& choices);
    // Choosing the item of `name` keeps the fall-back setting of the interface chosen before.
    static std::optional<OutboundInterface> chosen(const std::optional<std::string>& name,
                                                   const std::vector<OutboundInterfaceChoice>& choices,
                                                   const std::optional<OutboundInterface>& before);
};

} // namespace muvelo
