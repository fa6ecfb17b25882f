/*
 * Keeps process-wide state that is written in one place and read in another, each service behind
 * its own mutex. Readers get copies or freshly built results, so nothing they hold refers to
 * guarded data. The shared instances are created on first use and never destroyed, so threads
 * still running at process exit can go on using them. The one larger computation finds which proxy
 * ports are served on this machine, from the proxies passed in and the interface addresses last
 * stored.
 */
#include "extension/rules/collaborators/ExtensionServices.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace muvelo {

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes pass through
// untouched.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Normalises the text before it tests it: " [::1] " becomes "::1" and "LOCALHOST." becomes
// "localhost". No name is looked up, so a host name other than localhost gives false.
bool isLoopbackHost(std::string host) {
    host = lowerASCII(trimmed(host));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        return std::memcmp(&v6, &loopback, sizeof v6) == 0;
    }
    return false;
}

} // namespace

TrafficLedger& TrafficLedger::shared() {
    static TrafficLedger* ledger = new TrafficLedger();
    return *ledger;
}

void TrafficLedger::setConfigurationID(std::optional<UUID> id) {
    std::lock_guard lock(mutex_);
    configurationID_ = id;
}

std::optional<UUID> TrafficLedger::configurationID() const {
    std::lock_guard lock(mutex_);
    return configurationID_;
}

ExtensionEventLogger& ExtensionEventLogger::shared() {
    static ExtensionEventLogger* logger = new ExtensionEventLogger();
    return *logger;
}

void ExtensionEventLogger::append(ExtensionEventDTO event) {
    std::lock_guard lock(mutex_);
    if (buffer_.size() >= capacity) buffer_.pop_front();
    buffer_.push_back(std::move(event));
}

std::vector<ExtensionEventDTO> ExtensionEventLogger::events() const {
    std::lock_guard lock(mutex_);
    return {buffer_.begin(), buffer_.end()};
}

// An absent rule name means that the configuration's default, not a rule, pointed at the missing
// proxy, and selects the other text. The bundle ID does not affect the wording and is only
// attached to the event.
void ExtensionEventLogger::ruleProxyMissing(std::optional<std::string> ruleName, std::optional<std::string> bundleID) {
    std::string details =
        ruleName ? "The rule \"" + *ruleName +
                       "\" points at a proxy the extension does not have, so the traffic it covers is blocked instead "
                       "of leaving directly. Stop and start protection to send the configuration again; if this comes "
                       "back, choose the rule's proxy again."
                 : "The configuration default points at a proxy the extension does not have, so traffic from apps "
                   "without a rule is blocked instead of leaving directly. Stop and start protection to send the "
                   "configuration again; if this comes back, choose the default proxy again.";
    append(ExtensionEventDTO::make("error", "proxy", "Proxy Not Found, Traffic Blocked", std::move(details),
                                   std::move(bundleID)));
}

void ExtensionEventLogger::discoveryFallbackProxyMissing() {
    append(ExtensionEventDTO::make("error", "proxy", "Proxy Not Found, Traffic Blocked",
                                   "Discovery's fallback points at a proxy the extension does not have, so traffic "
                                   "from apps without a rule is blocked instead of leaving directly. Turn Discovery "
                                   "off and on again to choose the fallback."));
}

ConnectionLogger& ConnectionLogger::shared() {
    static ConnectionLogger* logger = new ConnectionLogger();
    return *logger;
}

bool ConnectionLogger::isDiscoveryMode() const {
    std::lock_guard lock(mutex_);
    return state_.isDiscoveryMode;
}

std::optional<DiscoveryFallbackKind> ConnectionLogger::discoveryFallbackKind() const {
    std::lock_guard lock(mutex_);
    return state_.discoveryFallbackKind;
}

std::optional<UUID> ConnectionLogger::discoveryFallbackProxyID() const {
    std::lock_guard lock(mutex_);
    return state_.discoveryFallbackProxyID;
}

// Replaces all three fields under one lock. The getters lock separately, so values read by two
// calls can come from either side of a replacement.
void ConnectionLogger::setLoggingState(LoggingState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

DestinationAttributionCache& DestinationAttributionCache::shared() {
    static DestinationAttributionCache* cache = new DestinationAttributionCache();
    return *cache;
}

// A name recorded again moves to the end with its new expiry, even if that is earlier: after a and
// b, recording a leaves b, a. This keeps each name once per label and address.
void DestinationAttributionCache::record(const std::string& label, const std::string& address,
                                         const std::string& hostname, Date expiresAt) {
    std::lock_guard lock(mutex_);
    auto& names = names_[{label, address}];
    std::erase_if(names, [&](const auto& entry) { return entry.first == hostname; });
    names.emplace_back(hostname, expiresAt);
}

std::vector<std::string> DestinationAttributionCache::candidateHostnames(const std::string& label,
                                                                         const std::string& address, Date now) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    // Uses find because operator[] would add an empty entry for every unknown pair, and cannot be
    // called in a const method.
    auto it = names_.find({label, address});
    if (it == names_.end()) return result;
    // A name whose expiry equals now is already left out.
    for (const auto& [name, expires] : it->second)
        if (expires > now && std::find(result.begin(), result.end(), name) == result.end()) result.push_back(name);
    return result;
}

LocalInterfaceAddressStore& LocalInterfaceAddressStore::shared() {
    static LocalInterfaceAddressStore* store = new LocalInterfaceAddressStore();
    return *store;
}

void LocalInterfaceAddressStore::replaceAddresses(std::set<std::string> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
}

std::set<std::uint16_t> LocalInterfaceAddressStore::localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) const {
    std::set<std::uint16_t> ports;
    auto consider = [&](const ProxyProfileDTO& proxy) {
        // Has to come before the cast to 16 bits below, which would turn 65616 into port 80.
        if (proxy.port < 1 || proxy.port > 65535) return;
        bool local = isLoopbackHost(proxy.host);
        if (!local) {
            std::string host = trimmed(proxy.host);
            if (!host.empty()) {
                // Locked for this lookup alone; loopback hosts are settled without the stored
                // addresses.
                std::lock_guard lock(mutex_);
                local = addresses_.contains(host);
            }
        }
        if (local) ports.insert(static_cast<std::uint16_t>(proxy.port));
    };
    for (const ProxyProfileDTO* proxy : proxies) {
        consider(*proxy);
        // The download server has its own host and port, so it is judged apart from its proxy:
        // either can be local without the other.
        if (auto download = proxy->xhttpDownloadProfile()) consider(*download);
    }
    return ports;
}

} // namespace muvelo
