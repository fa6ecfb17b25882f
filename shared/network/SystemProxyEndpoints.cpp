#include "shared/network/SystemProxyEndpoints.h"

#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "platform/provider/SessionProxyEnvironment.h"
#include "platform/provider/SystemProxySettings.h"

#include <algorithm>
#include <set>

namespace muvelo {

using platform::provider::PlistDictionary;

namespace {

namespace proxykey {
constexpr const char* httpEnable = "HTTPEnable";
constexpr const char* httpProxy = "HTTPProxy";
constexpr const char* httpPort = "HTTPPort";
constexpr const char* httpsEnable = "HTTPSEnable";
constexpr const char* httpsProxy = "HTTPSProxy";
constexpr const char* httpsPort = "HTTPSPort";
constexpr const char* socksEnable = "SOCKSEnable";
constexpr const char* socksProxy = "SOCKSProxy";
constexpr const char* socksPort = "SOCKSPort";
constexpr const char* autoConfigEnable = "ProxyAutoConfigEnable";
constexpr const char* autoConfigURL = "ProxyAutoConfigURLString";
} // namespace proxykey

// A number of the property list: an integer, a real (truncated) or a Boolean.
std::optional<std::int64_t> systemProxyNumber(const PlistDictionary& proxies, const char* key) {
    auto found = proxies.find(key);
    if (found == proxies.end()) return std::nullopt;
    const auto& value = found->second;
    if (const auto* integer = value.asInteger()) return *integer;
    if (const auto* flag = value.asBool()) return *flag ? 1 : 0;
    if (const auto* real = value.asDouble(); real && *real > -9.2e18 && *real < 9.2e18) return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

const std::string* systemProxyText(const PlistDictionary& proxies, const char* key) {
    auto found = proxies.find(key);
    return found == proxies.end() ? nullptr : found->second.asString();
}

} // namespace

const char* SystemProxySnapshot::sourceName(Source source) {
    switch (source) {
    case Source::desktopSession: return "desktop session";
    case Source::environment: return "environment";
    case Source::none: break;
    }
    return "none";
}

SystemProxySnapshot SystemProxySnapshot::current(Source* source) {
    PlistDictionary proxies = platform::provider::copySystemProxySettings();
    Source from = Source::desktopSession;
    if (proxies.empty()) {
        proxies = platform::provider::proxiesFromProcessEnvironment();
        from = proxies.empty() ? Source::none : Source::environment;
    }
    if (source) *source = from;
    return fromProxies(proxies).excludingListeners(platform::provider::localInboundEndpoints());
}

SystemProxySnapshot SystemProxySnapshot::excludingListeners(
    const std::vector<platform::provider::HostEndpoint>& listeners) const {
    auto isListener = [&listeners](const Endpoint& proxy) {
        const bool named = SystemProxyEndpoints::isLocalhostName(proxy.host);
        const auto address = canonicalIPAddressText(proxy.host);
        for (const auto& listener : listeners) {
            if (listener.port != std::to_string(proxy.port)) continue;
            const auto bound = canonicalIPAddressText(listener.hostname);
            if (!bound) continue;
            if (named ? NonProxyableNetworks::isLocalhostName(*bound) : address == bound) return true;
        }
        return false;
    };
    SystemProxySnapshot kept = *this;
    for (auto* proxy : {&kept.http, &kept.https, &kept.socks})
        if (*proxy && isListener(**proxy)) proxy->reset();
    return kept;
}

std::optional<SystemProxySnapshot::Endpoint> SystemProxySnapshot::endpoint(const PlistDictionary& proxies,
                                                                           const char* enableKey, const char* hostKey,
                                                                           const char* portKey) {
    std::optional<std::int64_t> enabled = systemProxyNumber(proxies, enableKey);
    const std::string* host = systemProxyText(proxies, hostKey);
    std::optional<std::int64_t> port = systemProxyNumber(proxies, portKey);
    if (!enabled || *enabled == 0 || !host || host->empty() || !port) return std::nullopt;
    return Endpoint{*host, *port};
}

SystemProxySnapshot SystemProxySnapshot::fromProxies(const PlistDictionary& proxies) {
    SystemProxySnapshot snapshot;
    snapshot.http = endpoint(proxies, proxykey::httpEnable, proxykey::httpProxy, proxykey::httpPort);
    snapshot.https = endpoint(proxies, proxykey::httpsEnable, proxykey::httpsProxy, proxykey::httpsPort);
    snapshot.socks = endpoint(proxies, proxykey::socksEnable, proxykey::socksProxy, proxykey::socksPort);
    std::optional<std::int64_t> pac = systemProxyNumber(proxies, proxykey::autoConfigEnable);
    snapshot.pacEnabled = pac && *pac != 0;
    if (const std::string* url = systemProxyText(proxies, proxykey::autoConfigURL)) snapshot.pacURL = *url;
    return snapshot;
}

std::string SystemProxyEndpoints::Endpoint::description() const {
    std::string port = std::to_string(this->port);
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
    return address + ":" + port;
}

const SystemProxyEndpoints& SystemProxyEndpoints::none() {
    static const SystemProxyEndpoints* value = new SystemProxyEndpoints();
    return *value;
}

bool SystemProxyEndpoints::isLocalhostName(std::string_view host) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!host.empty() && space(host.front())) host.remove_prefix(1);
    while (!host.empty() && space(host.back())) host.remove_suffix(1);
    std::string text(host);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text == "localhost" || text.ends_with(".localhost");
}

SystemProxyEndpoints SystemProxyEndpoints::fromSnapshot(const SystemProxySnapshot& snapshot) {
    std::set<Endpoint> loopback;
    std::set<Endpoint> addressed;
    for (const auto* candidate : {&snapshot.http, &snapshot.https, &snapshot.socks}) {
        if (!*candidate) continue;
        const SystemProxySnapshot::Endpoint& proxy = **candidate;
        if (proxy.port < 1 || proxy.port > 65535) continue;
        auto port = static_cast<std::uint16_t>(proxy.port);
        if (isLocalhostName(proxy.host)) {
            loopback.insert({"127.0.0.1", port});
            loopback.insert({"::1", port});
            continue;
        }
        auto address = canonicalIPAddressText(proxy.host);
        if (!address || *address == "0.0.0.0" || *address == "::") continue;
        (NonProxyableNetworks::isLocalhostName(*address) ? loopback : addressed).insert({*address, port});
    }
    return {std::vector<Endpoint>(loopback.begin(), loopback.end()), std::vector<Endpoint>(addressed.begin(), addressed.end())};
}

bool SystemProxyEndpoints::matches(std::string_view host, std::int64_t port, const std::vector<Endpoint>& loopback,
                                   const std::vector<Endpoint>& addressed) {
    if (port < 1 || port > 65535) return false;
    auto port16 = static_cast<std::uint16_t>(port);
    if (isLocalhostName(host))
        return std::any_of(loopback.begin(), loopback.end(), [&](const Endpoint& e) { return e.port == port16; });
    auto address = canonicalIPAddressText(host);
    if (!address) return false;
    Endpoint wanted{*address, port16};
    return std::find(loopback.begin(), loopback.end(), wanted) != loopback.end() ||
           std::find(addressed.begin(), addressed.end(), wanted) != addressed.end();
}

} // namespace muvelo
