#pragma once

// The "## Other network software" section: system extensions, VPN services, the routing tables and the
// packet filter as the extension read it.

#include "app/extension/ExtensionRecords.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

// The packet filter's lines as the extension read them, or why they were not read.
struct PacketFilterReading {
    struct Lines {
        std::vector<std::string> lines;
    };
    struct NotRead {
        std::string reason;
    };
    std::variant<Lines, NotRead> value = NotRead{};
    static PacketFilterReading read(std::vector<std::string> lines) { return {Lines{std::move(lines)}}; }
    static PacketFilterReading notRead(std::string reason) { return {NotRead{std::move(reason)}}; }
};

struct NetworkSoftwareOutputs {
    std::optional<std::string> systemExtensions;
    std::optional<std::string> vpnServices;
    std::optional<std::string> routesV4;
    std::optional<std::string> routesV6;
};

// The extension's records as a system-extension listing: a count line ending in "extension(s)", then one
// line per record with its identifier, versions and states; none without records to read.
std::optional<std::string> systemExtensionsListing(const std::optional<ExtensionSystemReport>& report);
// The tunnel-kind interfaces of this computer (other VPNs, WireGuard, PPP) as a service listing under its
// heading line.
std::string vpnServicesListing(const std::vector<std::string>& tunnelInterfaces);

// Whether a routing-table line describes a network route (the column header included).
bool isNetworkRoute(std::string_view line);
std::string otherNetworkSoftwareSection(const NetworkSoftwareOutputs& outputs, const PacketFilterReading& packetFilter);

} // namespace muvelo
