#pragma once

// The "## Environment" block of the diagnostics report: the desktop's proxy settings, the default routes
// and tunnel interfaces, the resolvers, the local link networks, the extension's records, the saved
// proxy configurations and the last failed start. The readers hand the parsers text in the form the
// parsers were written for, so the parsers stay independent of where it came from.

#include "app/extension/ExtensionRecords.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct SystemProxyInfo {
    bool httpEnabled = false;
    std::optional<std::string> httpHost;
    std::optional<std::int64_t> httpPort;
    bool httpsEnabled = false;
    std::optional<std::string> httpsHost;
    std::optional<std::int64_t> httpsPort;
    bool socksEnabled = false;
    std::optional<std::string> socksHost;
    std::optional<std::int64_t> socksPort;
    bool pacEnabled = false;
    friend bool operator==(const SystemProxyInfo&, const SystemProxyInfo&) = default;
};

struct TUNInfo {
    std::optional<std::string> defaultInterfaceV4;
    std::optional<std::string> defaultInterfaceV6;
    std::vector<std::string> utunInterfaces;
    bool defaultIsTunnel = false;
    friend bool operator==(const TUNInfo&, const TUNInfo&) = default;
};

struct ProxyConfigurationInfo {
    bool isEnabled = false;
    std::string status;
    friend bool operator==(const ProxyConfigurationInfo&, const ProxyConfigurationInfo&) = default;
};

// The words of a tunnel configuration's connection status 0 to 5, "unknown (n)" otherwise.
std::string tunnelStatusText(std::int64_t status);

struct EnvironmentReadings {
    std::optional<SystemProxyInfo> systemProxy;
    std::optional<TUNInfo> tun;
    std::optional<std::vector<std::string>> dns;
    std::vector<std::string> localLinkNetworks;
};

// The readings' raw texts as the readers gave them; none where a reader gave nothing.
struct EnvironmentTexts {
    std::optional<std::string> proxy;
    std::optional<std::string> dns;
    std::optional<std::string> routeV4;
    std::optional<std::string> routeV6;
    std::optional<std::string> interfaces;
    // Interfaces of a tunnel kind whatever their name (tun, WireGuard, PPP): here a tunnel is told by
    // its kind, where the listing's own test can only go by the "utun" prefix.
    std::vector<std::string> tunnelInterfaces;
    std::vector<std::string> localLinkNetworks;
};

namespace environment {

// Each link network as "address/prefix" in the snapshot's order; one whose address is not 4 or 16
// bytes, or cannot be written, is skipped.
std::vector<std::string> linkNetworkTexts(const LocalInterfaceAddressSnapshot& snapshot);

SystemProxyInfo parseSystemProxy(std::string_view text);
std::optional<std::string> parseDefaultInterface(std::string_view text);
std::vector<std::string> parseTunnelInterfaces(std::string_view text);
std::string proxyStateText(bool enabled, const std::optional<std::string>& host);
std::string defaultRouteText(const std::optional<std::string>& interfaceName);
// As above, with whether the interface is known to be a tunnel by its kind.
std::string defaultRouteText(const std::optional<std::string>& interfaceName, bool isTunnelKind);

EnvironmentReadings readingsFromTexts(const EnvironmentTexts& texts);
std::string render(const EnvironmentReadings& readings, const std::optional<ExtensionSystemReport>& report,
                   const std::optional<std::vector<ProxyConfigurationInfo>>& configurations,
                   const std::optional<std::string>& lastStartFailure);

} // namespace environment

} // namespace muvelo
