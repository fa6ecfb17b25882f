#pragma once

// The configuration snapshot of the diagnostics report: the active configuration, the settings in force,
// every outbound entry and the active configuration's rules, as plain text without any secret. The
// records are plain values the snapshot provider fills from the store.

#include "shared/model/ProxySettings.h"
#include "shared/options/AnyTLSOptions.h"
#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/MASQUEOptions.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyKeyMaterial.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct SnapshotSSH {
    std::optional<ProxyKeyMaterial::Kind> privateKeyKind;
    std::int64_t pinnedHostKeys = 0;
    bool acceptsAnyHostKey = false;
    friend bool operator==(const SnapshotSSH&, const SnapshotSSH&) = default;
};

struct SnapshotConfiguration {
    std::string name;
    std::string icon;
    std::string defaultMode; // "proxy", "direct" or "block"
    std::optional<std::string> defaultProxyName;
    std::vector<std::string> triggerSSIDs;
    ProxySettings settings;
};

struct SnapshotProxy {
    std::string name;
    std::string type;
    std::string host;
    bool supportsUDP = false;
    bool isEnabled = false;
    std::string failureBehavior = "block";
    bool canReachPrivateNetwork = false;
    std::optional<std::string> privateNetworkRoutes;
    std::optional<OutboundInterface> outboundInterface;
    bool isDirectEntry = false;
    bool dnsFollowsInterface = true;
    ProxyTLSOptions tls;
    std::optional<ShadowsocksOptions> shadowsocks;
    std::optional<VMessOptions> vmess;
    std::optional<ProxyStreamOptions> stream;
    std::optional<V2RayPacketEncoding> packetEncoding;
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<VLESSOptions> vless;
    std::optional<AnyTLSOptions> anytls;
    std::optional<HTTP2ProxyOptions> http2;
    std::optional<MASQUEOptions> masque;
    std::optional<SnapshotSSH> ssh;
    std::optional<std::string> groupDescription;
    std::optional<std::string> subscriptionDescription;
    std::optional<std::string> frontProxyName;
};

struct SnapshotRule {
    std::string displayName;
    std::string bundleID;
    bool isEnabled = false;
    std::string proxyMode; // "proxy", "direct" or "block"
    std::optional<std::string> targetProxyName;
    std::optional<std::string> appPath;
    std::optional<std::string> parentDisplayName;
    std::optional<std::string> targetHosts;
    std::optional<std::string> targetPorts;
    std::int64_t matchCount = 0;
    bool spawnedProcessesInherit = false;
    bool killSwitch = false;
};

// The whole section, lines joined with line feeds and one final line feed.
std::string renderConfigurationSnapshot(const std::optional<SnapshotConfiguration>& configuration,
                                        const std::optional<std::string>& otherWiFiConfigurationName,
                                        const std::vector<SnapshotProxy>& proxies,
                                        const std::vector<SnapshotRule>& rules);
std::vector<std::string> renderEffectiveSettings(const ProxySettings& settings);
std::string renderDirectEntryLine(const SnapshotProxy& entry);
std::vector<std::string> renderRuleLines(const SnapshotRule& rule);

// The path with the account's folder name under /home (or /root, or a macOS-style /Users) hidden;
// "—" when absent or empty.
std::string anonymizedUserPath(const std::optional<std::string>& path);

} // namespace muvelo
