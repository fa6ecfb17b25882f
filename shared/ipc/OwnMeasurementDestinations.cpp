#include "shared/ipc/OwnMeasurementDestinations.h"

#include "shared/json/Coding.h"

#include <arpa/inet.h>

#include <utility>

namespace muvelo {

namespace {

constexpr const char* ownMeasurementCheckURL = "http://nmcheck.gnome.org/check_network_status.txt";

std::string ownMeasurementLowered(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Host and port of a plain URL "scheme://host[:port]/..."; none when it has no host, or neither a
// port nor a known scheme.
std::optional<OwnMeasurementDestinations::Endpoint> ownMeasurementURLEndpoint(std::string_view url) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string_view scheme = url.substr(0, schemeEnd);
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::optional<std::int64_t> port;
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        std::int64_t value = 0;
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9' || value > 65535) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        port = value;
    }
    if (host.empty()) return std::nullopt;
    if (!port) port = defaultPortForScheme(scheme);
    if (!port) return std::nullopt;
    return OwnMeasurementDestinations::Endpoint{normalizedHostForMatching(host), *port};
}

// The fake addresses handed to apps all lie in 198.19.0.0/16.
bool ownMeasurementIsFakeAddress(std::string_view host) {
    std::string text(host.substr(0, 64));
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    std::uint32_t value = ntohl(address.s_addr);
    return (value >> 16) == ((198u << 8) | 19u);
}

} // namespace

std::string normalizedHostForMatching(std::string_view host) {
    std::string text = ownMeasurementLowered(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::optional<std::int64_t> defaultPortForScheme(std::optional<std::string_view> scheme) {
    if (!scheme) return std::nullopt;
    std::string lowered = ownMeasurementLowered(*scheme);
    if (lowered == "http") return 80;
    if (lowered == "https") return 443;
    return std::nullopt;
}

const char* OwnMeasurementDestinations::captivePortalCheckURL() { return ownMeasurementCheckURL; }

const std::vector<OwnMeasurementDestinations::Endpoint>& OwnMeasurementDestinations::builtIn() {
    static const std::vector<Endpoint>* list = [] {
        auto* endpoints = new std::vector<Endpoint>{
            {normalizedHostForMatching("1.1.1.1"), 443},
            {normalizedHostForMatching("8.8.8.8"), 443},
            {normalizedHostForMatching("nmcheck.gnome.org"), 80},
        };
        if (auto fromURL = ownMeasurementURLEndpoint(ownMeasurementCheckURL)) endpoints->push_back(*fromURL);
        return endpoints;
    }();
    return *list;
}

namespace {

// Each probe target with the address that stands in for it on the captured path; none of them is
// among the built-in destinations, which are handed back.
const std::vector<std::pair<OwnMeasurementDestinations::Endpoint, OwnMeasurementDestinations::Endpoint>>&
capturedPathStandIns() {
    using Endpoint = OwnMeasurementDestinations::Endpoint;
    static const auto* pairs = new std::vector<std::pair<Endpoint, Endpoint>>{
        {{"1.1.1.1", 443}, {"1.0.0.1", 443}},
        {{"223.5.5.5", 443}, {"223.6.6.6", 443}},
    };
    return *pairs;
}

} // namespace

const std::vector<OwnMeasurementDestinations::Endpoint>& OwnMeasurementDestinations::capturedPathProbes() {
    static const std::vector<Endpoint>* list = [] {
        auto* endpoints = new std::vector<Endpoint>;
        for (const auto& [target, standIn] : capturedPathStandIns()) endpoints->push_back(standIn);
        return endpoints;
    }();
    return *list;
}

std::optional<OwnMeasurementDestinations::Endpoint> OwnMeasurementDestinations::capturedPathProbeFor(std::string_view host,
                                                                                                     std::int64_t port) {
    const Endpoint target{normalizedHostForMatching(host), port};
    for (const auto& [probed, standIn] : capturedPathStandIns())
        if (probed == target) return standIn;
    return std::nullopt;
}

bool OwnMeasurementDestinations::isCapturedPathProbe(MeasurementFlowSource source,
                                                     std::optional<std::string_view> destinationHost,
                                                     std::optional<std::int64_t> destinationPort) {
    if (source != MeasurementFlowSource::installedApp || !destinationHost || !destinationPort) return false;
    const Endpoint flow{normalizedHostForMatching(*destinationHost), *destinationPort};
    for (const Endpoint& probe : capturedPathProbes())
        if (probe == flow) return true;
    return false;
}

OwnMeasurementDestinations::OwnMeasurementDestinations(const std::vector<Endpoint>& proxyEndpoints,
                                                       const std::vector<std::pair<std::string, HopPortSet>>& hopPortList,
                                                       const std::vector<Endpoint>& subscriptionEndpoints) {
    for (const auto& endpoint : builtIn()) endpoints.insert(endpoint);
    for (const auto& endpoint : proxyEndpoints) endpoints.insert(endpoint);
    for (const auto& endpoint : subscriptionEndpoints) endpoints.insert(endpoint);
    for (const auto& [host, ports] : hopPortList) {
        auto [it, inserted] = hopPorts.try_emplace(normalizedHostForMatching(host), ports);
        if (!inserted) {
            std::vector<PortRange> ranges = it->second.ranges;
            ranges.insert(ranges.end(), ports.ranges.begin(), ports.ranges.end());
            it->second.ranges = mergePortRanges(std::move(ranges));
        }
    }
    for (const auto& endpoint : endpoints) names.insert(endpoint.host);
    for (const auto& [host, ports] : hopPorts) names.insert(host);
}

OwnMeasurementMatch OwnMeasurementDestinations::tcpMatch(MeasurementFlowSource source,
                                                         std::optional<std::string_view> remoteHostName,
                                                         std::optional<std::string_view> destinationHost,
                                                         std::optional<std::int64_t> destinationPort) const {
    if (source != MeasurementFlowSource::installedApp || !destinationPort) return OwnMeasurementMatch::none;
    auto listed = [&](std::string_view host) {
        return endpoints.contains(Endpoint{normalizedHostForMatching(host), *destinationPort});
    };
    if (destinationHost && ownMeasurementIsFakeAddress(normalizedHostForMatching(*destinationHost))) {
        return remoteHostName && listed(*remoteHostName) ? OwnMeasurementMatch::measurementViaFakeAddress
                                                         : OwnMeasurementMatch::none;
    }
    for (const auto& host : {remoteHostName, destinationHost})
        if (host && listed(*host)) return OwnMeasurementMatch::measurement;
    return OwnMeasurementMatch::none;
}

bool OwnMeasurementDestinations::matchesUDPFlow(MeasurementFlowSource source, std::optional<std::string_view> remoteHostName,
                                                std::optional<std::string_view> destinationHost,
                                                std::optional<std::int64_t> destinationPort) const {
    if (source != MeasurementFlowSource::installedApp || !destinationPort) return false;
    std::int64_t port = *destinationPort;
    for (const auto& host : {remoteHostName, destinationHost}) {
        if (!host) continue;
        std::string name = normalizedHostForMatching(*host);
        if (endpoints.contains(Endpoint{name, port})) return true;
        auto hopping = hopPorts.find(name);
        if (hopping == hopPorts.end() || port < 0 || port > 65535) continue;
        for (const PortRange& range : hopping->second.ranges)
            if (port >= range.lower && port <= range.upper) return true;
    }
    return false;
}

void to_json(nlohmann::json& json, const OwnMeasurementDestinations::Endpoint& value) {
    json::Writer w(json);
    w.set("host", value.host);
    w.set("port", value.port);
}

void from_json(const nlohmann::json& json, OwnMeasurementDestinations::Endpoint& value) {
    json::Reader r(json);
    value.host = normalizedHostForMatching(r.required<std::string>("host"));
    value.port = r.required<int64_t>("port");
}

} // namespace muvelo
