/*
 * Declares the settings as plain values whose in-class initialisers are the default preset, so a
 * default-constructed ProxySettings is complete and usable. Each enum comes with free functions
 * that separate its stored raw value from the labels shown to people. Old data flows one way, from
 * DNSConfig through toProxySettings into ProxySettings. Assigning a field checks nothing, so code
 * that takes timeouts from outside calls sanitized() to get a bounded copy.
 */
#pragma once

// The extension-wide settings: DNS of proxied apps, failure behaviour, private networks and timeouts;
// and the older DNS record they replace.

#include "shared/model/TimeoutSettings.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// Reading is lenient: every text but "off" reads as proxyAppsOnly.
enum class DNSRedirectMode { off, proxyAppsOnly };
// Chooses where the names of proxied apps are looked up: at the proxy, or on this computer.
enum class DNSResolutionMode { remote, local };
// With direct, traffic leaves without the proxy while the proxy is failing; with block,
// connections stay refused until it recovers.
enum class ProxyFailureBehavior { block, direct };
// The mode of the older DNSConfig record.
enum class DNSProxyMode { system, proxy };
// Not coded as JSON; its raw value is the server's address.
enum class PresetDNSServer { google, cloudflare };

std::string_view rawValue(DNSRedirectMode value);
// The lenient reading applies to JSON only; this lookup yields nothing for an unknown text.
std::optional<DNSRedirectMode> dnsRedirectModeFromRawValue(std::string_view text);
// The reference is to a list built once and kept for the life of the program, so it may be held.
const std::vector<DNSRedirectMode>& dnsRedirectModeAllCases();
std::string_view displayName(DNSRedirectMode value);
std::string_view shortDescription(DNSRedirectMode value);
std::string localizedName(DNSRedirectMode value);
std::string localizedDescription(DNSRedirectMode value);

std::string_view rawValue(DNSResolutionMode value);
std::optional<DNSResolutionMode> dnsResolutionModeFromRawValue(std::string_view text);
const std::vector<DNSResolutionMode>& dnsResolutionModeAllCases();
std::string_view displayName(DNSResolutionMode value);
std::string_view shortDescription(DNSResolutionMode value);
std::string localizedName(DNSResolutionMode value);
std::string localizedDescription(DNSResolutionMode value);

std::string_view rawValue(ProxyFailureBehavior value);
std::optional<ProxyFailureBehavior> proxyFailureBehaviorFromRawValue(std::string_view text);
const std::vector<ProxyFailureBehavior>& proxyFailureBehaviorAllCases();
std::string_view displayName(ProxyFailureBehavior value);
std::string_view shortDescription(ProxyFailureBehavior value);
std::string localizedName(ProxyFailureBehavior value);
// True exactly for direct.
bool allowsDirectFallback(ProxyFailureBehavior value);
// true makes the value direct, false block.
void setAllowsDirectFallback(ProxyFailureBehavior& value, bool allows);

std::string_view rawValue(DNSProxyMode value);
std::optional<DNSProxyMode> dnsProxyModeFromRawValue(std::string_view text);
const std::vector<DNSProxyMode>& dnsProxyModeAllCases();

std::string_view rawValue(PresetDNSServer value);
std::optional<PresetDNSServer> presetDNSServerFromRawValue(std::string_view text);
const std::vector<PresetDNSServer>& presetDNSServerAllCases();
std::string_view displayName(PresetDNSServer value);
std::string_view ip(PresetDNSServer value);

// Needed because fromLegacy names the type before it is defined. The two structs cannot swap
// places: the inline toProxySettings below needs ProxySettings complete.
struct DNSConfig;

struct ProxySettings {
    DNSRedirectMode dnsRedirectMode = DNSRedirectMode::proxyAppsOnly;
    std::string remoteDNSServer = "8.8.8.8";
    // The type limits this to 0 through 65535; zero is not refused here.
    uint16_t remoteDNSPort = 53;
    std::string virtualDNSIP = "198.18.0.1";
    DNSResolutionMode dnsResolutionMode = DNSResolutionMode::remote;
    ProxyFailureBehavior proxyFailureBehavior = ProxyFailureBehavior::block;
    bool bypassPrivateNetworks = true;
    // Absent and empty are different values, and operator== tells them apart.
    std::optional<std::string> alwaysRealIPDomains;
    bool interruptsConnectionsOnGroupSwitch = true;
    TimeoutSettings timeouts;

    // The presets, each built anew.
    static ProxySettings defaultSettings();
    // Currently equal to defaultSettings(), so comparing settings cannot tell which of the two
    // presets was picked.
    static ProxySettings maxPrivacy();
    static ProxySettings maxCompatibility();

    static ProxySettings fromLegacy(const DNSConfig& legacy);

    // A copy with sanitized timeouts; nothing else is bounded.
    ProxySettings sanitized() const;
    bool isDNSRedirectEnabled() const { return dnsRedirectMode != DNSRedirectMode::off; }

    // Compares every field, the timeouts included, so a not-a-number timeout makes the settings
    // unequal even to themselves.
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct DNSConfig {
    bool enabled = true;
    DNSProxyMode mode = DNSProxyMode::proxy;
    std::string remoteDNSServer = "8.8.8.8";
    uint16_t remoteDNSPort = 53;
    std::string virtualDNSIP = "198.18.0.1";

    static DNSConfig defaultConfig();
    static DNSConfig disabled();

    ProxySettings toProxySettings() const { return ProxySettings::fromLegacy(*this); }

    friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json(nlohmann::json& json, const DNSRedirectMode& value);
void from_json(const nlohmann::json& json, DNSRedirectMode& value);
void to_json(nlohmann::json& json, const DNSResolutionMode& value);
void from_json(const nlohmann::json& json, DNSResolutionMode& value);
void to_json(nlohmann::json& json, const ProxyFailureBehavior& value);
void from_json(const nlohmann::json& json, ProxyFailureBehavior& value);
void to_json(nlohmann::json& json, const DNSProxyMode& value);
void from_json(const nlohmann::json& json, DNSProxyMode& value);
void to_json(nlohmann::json& json, const ProxySettings& value);
void from_json(const nlohmann::json& json, ProxySettings& value);
void to_json(nlohmann::json& json, const DNSConfig& value);
void from_json(const nlohmann::json& json, DNSConfig& value);

} // namespace muvelo
