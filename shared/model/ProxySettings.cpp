/*
 * Turns the settings enums into stored texts and back, builds the presets, and reads and writes
 * the two settings records as JSON. One text table per enum serves its raw value, its parse and
 * its case list, so the three cannot drift apart; the wording shown to people is chosen separately
 * and can change without touching stored data. An older DNSConfig enters through fromLegacy and is
 * an ordinary ProxySettings from then on. Reading a record does not clamp its timeouts here; that
 * is the separate step sanitized().
 */
#include "shared/model/ProxySettings.h"

#include "shared/json/Coding.h"

namespace muvelo {

// These three enums get their table through the macro, and the muveloJSONEnumTexts calls below
// fetch it. The quoted texts are the stored form: renaming one stops records already written with
// the old text from matching.
MUVELO_JSON_ENUM(DNSResolutionMode, {DNSResolutionMode::remote, "remote"}, {DNSResolutionMode::local, "local"})
MUVELO_JSON_ENUM(ProxyFailureBehavior, {ProxyFailureBehavior::block, "block"},
                 {ProxyFailureBehavior::direct, "direct"})
MUVELO_JSON_ENUM(DNSProxyMode, {DNSProxyMode::system, "system"}, {DNSProxyMode::proxy, "proxy"})

namespace {

// Built by hand instead of through the macro, because from_json below pairs this table with its
// own fallback. The static is constructed once, on the first call, so callers share one table.
const json::EnumTexts<DNSRedirectMode>& redirectTexts() {
    static const json::EnumTexts<DNSRedirectMode> texts(
        "DNSRedirectMode", {{DNSRedirectMode::off, "off"}, {DNSRedirectMode::proxyAppsOnly, "proxyAppsOnly"}});
    return texts;
}
// The null pointer is never dereferenced; its type alone selects the overload that returns this
// enum's table. The two functions after this one work the same way.
const json::EnumTexts<DNSResolutionMode>& resolutionTexts() {
    return muveloJSONEnumTexts(static_cast<const DNSResolutionMode*>(nullptr));
}
const json::EnumTexts<ProxyFailureBehavior>& failureTexts() {
    return muveloJSONEnumTexts(static_cast<const ProxyFailureBehavior*>(nullptr));
}
const json::EnumTexts<DNSProxyMode>& proxyModeTexts() {
    return muveloJSONEnumTexts(static_cast<const DNSProxyMode*>(nullptr));
}
// The text of each preset is its address, which is what lets ip() simply return the raw value.
// Replacing a text with a friendly name would break ip().
const json::EnumTexts<PresetDNSServer>& presetTexts() {
    static const json::EnumTexts<PresetDNSServer> texts(
        "PresetDNSServer", {{PresetDNSServer::google, "8.8.8.8"}, {PresetDNSServer::cloudflare, "1.1.1.1"}});
    return texts;
}

// There is one cached list per enum type, not per table: the first table passed for a type fills
// it for good. Each enum must therefore keep to a single table.
template <class E>
const std::vector<E>& casesOf(const json::EnumTexts<E>& texts) {
    static const std::vector<E> cases = texts.allCases();
    return cases;
}

} // namespace

// The lookup result is dereferenced unchecked, here and in the other rawValue functions, so a new
// enumerator must get a table row in the same change.
std::string_view rawValue(DNSRedirectMode value) { return *redirectTexts().text(value); }
std::optional<DNSRedirectMode> dnsRedirectModeFromRawValue(std::string_view text) { return redirectTexts().value(text); }
const std::vector<DNSRedirectMode>& dnsRedirectModeAllCases() { return casesOf(redirectTexts()); }
// A two-way choice, like the other label functions here: a third enumerator would silently take
// the second label, so extend these whenever an enum grows.
std::string_view displayName(DNSRedirectMode value) {
    return value == DNSRedirectMode::off ? "Off" : "Apps using proxy";
}
std::string_view shortDescription(DNSRedirectMode value) {
    return value == DNSRedirectMode::off ? "Use system DNS" : "Protect DNS for proxied apps";
}
// No string tables ship with this build, so the English key is also the text.
std::string localizedName(DNSRedirectMode value) { return std::string(displayName(value)); }
std::string localizedDescription(DNSRedirectMode value) { return std::string(shortDescription(value)); }

std::string_view rawValue(DNSResolutionMode value) { return *resolutionTexts().text(value); }
std::optional<DNSResolutionMode> dnsResolutionModeFromRawValue(std::string_view text) {
    return resolutionTexts().value(text);
}
const std::vector<DNSResolutionMode>& dnsResolutionModeAllCases() { return casesOf(resolutionTexts()); }
std::string_view displayName(DNSResolutionMode value) {
    return value == DNSResolutionMode::remote ? "Proxy" : "This computer";
}
std::string_view shortDescription(DNSResolutionMode value) {
    return value == DNSResolutionMode::remote ? "Proxy resolves domains (better CDN)"
                                              : "Resolve locally (better compatibility)";
}
std::string localizedName(DNSResolutionMode value) { return std::string(displayName(value)); }
std::string localizedDescription(DNSResolutionMode value) { return std::string(shortDescription(value)); }

std::string_view rawValue(ProxyFailureBehavior value) { return *failureTexts().text(value); }
std::optional<ProxyFailureBehavior> proxyFailureBehaviorFromRawValue(std::string_view text) {
    return failureTexts().value(text);
}
const std::vector<ProxyFailureBehavior>& proxyFailureBehaviorAllCases() { return casesOf(failureTexts()); }
std::string_view displayName(ProxyFailureBehavior value) {
    return value == ProxyFailureBehavior::block ? "Block" : "Direct";
}
std::string_view shortDescription(ProxyFailureBehavior value) {
    return value == ProxyFailureBehavior::block ? "Block all connections until proxy recovers"
                                                : "Connect directly, bypassing the proxy";
}
std::string localizedName(ProxyFailureBehavior value) { return std::string(displayName(value)); }
bool allowsDirectFallback(ProxyFailureBehavior value) { return value == ProxyFailureBehavior::direct; }
void setAllowsDirectFallback(ProxyFailureBehavior& value, bool allows) {
    value = allows ? ProxyFailureBehavior::direct : ProxyFailureBehavior::block;
}

std::string_view rawValue(DNSProxyMode value) { return *proxyModeTexts().text(value); }
std::optional<DNSProxyMode> dnsProxyModeFromRawValue(std::string_view text) { return proxyModeTexts().value(text); }
const std::vector<DNSProxyMode>& dnsProxyModeAllCases() { return casesOf(proxyModeTexts()); }

std::string_view rawValue(PresetDNSServer value) { return *presetTexts().text(value); }
std::optional<PresetDNSServer> presetDNSServerFromRawValue(std::string_view text) { return presetTexts().value(text); }
const std::vector<PresetDNSServer>& presetDNSServerAllCases() { return casesOf(presetTexts()); }
std::string_view displayName(PresetDNSServer value) {
    return value == PresetDNSServer::google ? "Google" : "Cloudflare";
}
std::string_view ip(PresetDNSServer value) { return rawValue(value); }

ProxySettings ProxySettings::defaultSettings() { return ProxySettings{}; }
// The defaults are already the strict choice: DNS of proxied apps is redirected, names are
// resolved remotely, and a failed proxy blocks. Loosening a default in the header would loosen
// this preset too.
ProxySettings ProxySettings::maxPrivacy() { return defaultSettings(); }

ProxySettings ProxySettings::maxCompatibility() {
    ProxySettings settings;
    settings.dnsRedirectMode = DNSRedirectMode::off;
    settings.dnsResolutionMode = DNSResolutionMode::local;
    settings.proxyFailureBehavior = ProxyFailureBehavior::direct;
    return settings;
}

ProxySettings ProxySettings::fromLegacy(const DNSConfig& legacy) {
    ProxySettings settings = defaultSettings();
    // Both conditions must hold. An enabled record in system mode gives off, and so does a
    // disabled record in proxy mode.
    settings.dnsRedirectMode = legacy.enabled && legacy.mode == DNSProxyMode::proxy ? DNSRedirectMode::proxyAppsOnly
                                                                                    : DNSRedirectMode::off;
    // Server, port and virtual address are carried over even when the redirect ends up off, so
    // turning it on later uses the old values. What the older record has no field for stays at its
    // default, such as block on failure.
    settings.remoteDNSServer = legacy.remoteDNSServer;
    settings.remoteDNSPort = legacy.remoteDNSPort;
    settings.virtualDNSIP = legacy.virtualDNSIP;
    return settings;
}

// Works on a copy, so the caller must use the result; the object itself keeps its unbounded
// timeouts.
ProxySettings ProxySettings::sanitized() const {
    ProxySettings copy = *this;
    copy.timeouts = timeouts.sanitized();
    return copy;
}

DNSConfig DNSConfig::defaultConfig() { return DNSConfig{}; }

// Sets both fields although either alone would make fromLegacy produce off. The server, port and
// virtual address keep their defaults.
DNSConfig DNSConfig::disabled() {
    DNSConfig config;
    config.enabled = false;
    config.mode = DNSProxyMode::system;
    return config;
}

void to_json(nlohmann::json& j, const DNSRedirectMode& v) { redirectTexts().encode(j, v); }
// The fallback keeps the DNS redirect on when a text is unknown, rather than quietly turning it
// off. dnsRedirectModeFromRawValue passes no such fallback, so its caller has to handle an empty
// result.
void from_json(const nlohmann::json& j, DNSRedirectMode& v) {
    v = redirectTexts().decode(j, [](std::string_view) { return DNSRedirectMode::proxyAppsOnly; });
}

// The keys must stay identical to those in from_json below, or a written record will not read
// back.
void to_json(nlohmann::json& j, const ProxySettings& v) {
    json::Writer w(j);
    w.set("dnsRedirectMode", v.dnsRedirectMode);
    w.set("remoteDNSServer", v.remoteDNSServer);
    w.set("remoteDNSPort", v.remoteDNSPort);
    w.set("virtualDNSIP", v.virtualDNSIP);
    w.set("dnsResolutionMode", v.dnsResolutionMode);
    w.set("proxyFailureBehavior", v.proxyFailureBehavior);
    w.set("bypassPrivateNetworks", v.bypassPrivateNetworks);
    w.set("alwaysRealIPDomains", v.alwaysRealIPDomains);
    w.set("interruptsConnectionsOnGroupSwitch", v.interruptsConnectionsOnGroupSwitch);
    w.set("timeouts", v.timeouts);
}

// Most keys are required. The two read with a fallback of true, and the optional domain text, may
// be missing, so records without them still load; keep those fallbacks equal to the defaults in
// the header. Fields are assigned one by one, so an exception part-way leaves v partly
// overwritten.
void from_json(const nlohmann::json& j, ProxySettings& v) {
    json::Reader r(j);
    v.dnsRedirectMode = r.required<DNSRedirectMode>("dnsRedirectMode");
    v.remoteDNSServer = r.required<std::string>("remoteDNSServer");
    v.remoteDNSPort = r.required<uint16_t>("remoteDNSPort");
    v.virtualDNSIP = r.required<std::string>("virtualDNSIP");
    v.dnsResolutionMode = r.required<DNSResolutionMode>("dnsResolutionMode");
    v.proxyFailureBehavior = r.required<ProxyFailureBehavior>("proxyFailureBehavior");
    v.bypassPrivateNetworks = r.value("bypassPrivateNetworks", true);
    v.alwaysRealIPDomains = r.optional<std::string>("alwaysRealIPDomains");
    v.interruptsConnectionsOnGroupSwitch = r.value("interruptsConnectionsOnGroupSwitch", true);
    v.timeouts = r.required<TimeoutSettings>("timeouts");
}

void to_json(nlohmann::json& j, const DNSConfig& v) {
    json::Writer w(j);
    w.set("enabled", v.enabled);
    w.set("mode", v.mode);
    w.set("remoteDNSServer", v.remoteDNSServer);
    w.set("remoteDNSPort", v.remoteDNSPort);
    w.set("virtualDNSIP", v.virtualDNSIP);
}

// All five keys are required: the defaults declared in the struct do not fill in for a missing
// one.
void from_json(const nlohmann::json& j, DNSConfig& v) {
    json::Reader r(j);
    v.enabled = r.required<bool>("enabled");
    v.mode = r.required<DNSProxyMode>("mode");
    v.remoteDNSServer = r.required<std::string>("remoteDNSServer");
    v.remoteDNSPort = r.required<uint16_t>("remoteDNSPort");
    v.virtualDNSIP = r.required<std::string>("virtualDNSIP");
}

} // namespace muvelo
