#pragma once

// The "## Other network software" section: system extensions, VPN services, the routing tables and the
// packet filter as the extension read it.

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

// Whether a routing-table line describes a network route (the column header included).
bool isNetworkRoute(std::string_view line);
std::string otherNetworkSoftwareSection(const NetworkSoftwareOutputs& outputs, const PacketFilterReading& packetFilter);

} // namespace muvelo
