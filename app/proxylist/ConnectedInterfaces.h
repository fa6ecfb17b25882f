#pragma once

// The interfaces that are connected now: up and running, with an IPv4 address outside 169.254.0.0/16 or
// an IPv6 address outside fe80::/10. An interface list that cannot be read gives the empty set.

#include "platform/net/Interface.h"

#include <set>
#include <string>
#include <vector>

namespace muvelo {

std::set<std::string> connectedInterfaceNames(const std::vector<platform::net::InterfaceAddress>& addresses);
// Reads the system's list now.
std::set<std::string> connectedInterfaceNames();

} // namespace muvelo
