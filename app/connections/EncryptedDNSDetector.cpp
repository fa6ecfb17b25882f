/*
 * Scores each app by how much its connections look like encrypted DNS and keeps the set of apps
 * whose score reaches the threshold. ingest() weighs one log row, adds the weight to the app's
 * decayed score and then calls recompute(), which drops faded records and signals when the set of
 * suspects changes. Rows of the system's own resolver are skipped. Scores fade with the clock's
 * wall time, but this happens only when these methods run.
 */
#include "app/connections/EncryptedDNSDetector.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace muvelo {

namespace {

// IPv4 addresses compared as exact text, without a port.
const std::unordered_set<std::string>& knownResolverAddresses() {
    static const std::unordered_set<std::string> addresses{
        "1.1.1.1",  "1.0.0.1",         "1.1.1.2",  "1.0.0.2",        "1.1.1.3",        "1.0.0.3",
        "8.8.8.8",  "8.8.4.4",         "9.9.9.9",  "149.112.112.112", "9.9.9.11",      "149.112.112.11",
        "208.67.222.222", "208.67.220.220", "45.90.28.0", "45.90.30.0", "94.140.14.14", "94.140.15.15"};
    return addresses;
}

// Public DNS-over-HTTPS services by the names their clients connect to.
const std::vector<std::string>& knownEncryptedDNSHosts() {
    static const std::vector<std::string> hosts{
        "dns.google",         "cloudflare-dns.com", "one.one.one.one",       "dns.quad9.net",    "dns9.quad9.net",
        "dns10.quad9.net",    "dns11.quad9.net",    "doh.opendns.com",       "dns.opendns.com",  "dns.adguard-dns.com",
        "dns.adguard.com",    "dns.nextdns.io",     "doh.cleanbrowsing.org", "doh.mullvad.net",  "dns.controld.com",
        "freedns.controld.com", "doh.dns.sb"};
    return hosts;
}

bool isKnownHost(const std::optional<std::string>& sni) {
    if (!sni) return false;
    const std::string lower = QString::fromStdString(*sni).toLower().toStdString();
    for (const std::string& host : knownEncryptedDNSHosts()) {
        if (lower == host) return true;
        // Accepts subdomains: "abc.dns.nextdns.io" has a dot right before "dns.nextdns.io" and
        // matches, while "xdns.google" does not match "dns.google". The size test comes first
        // because it keeps the index from wrapping below zero.
        if (lower.size() > host.size() && lower.ends_with(host) && lower[lower.size() - host.size() - 1] == '.') return true;
    }
    return false;
}

// The whole text must be a number that fits an int: "443" gives 443, while "443x" and an empty
// text give none. The port range is not checked; weight() gives 0 for a number it does not list.
std::optional<int> wholePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The bundle ID may be a bus name or an executable path, so its last component is compared as well
// as the full ID.
bool EncryptedDNSDetector::isSystemResolver(const ConnectionLogDTO& log) {
    static constexpr std::string_view resolver = "systemd-resolved";
    if (log.bundleID == "org.freedesktop.resolve1" || lastComponent(log.bundleID) == resolver) return true;
    return log.appPath && lastComponent(*log.appPath) == resolver;
}

std::int64_t EncryptedDNSDetector::weight(const ConnectionLogDTO& log) {
    const std::string& destination = log.destination;
    std::string host;
    std::optional<int> port;
    if (destination.starts_with('[') && destination.find(']') != std::string::npos) {
        const auto close = destination.find(']');
        host = destination.substr(1, close - 1);
        if (close + 1 < destination.size() && destination[close + 1] == ':') {
            port = wholePort(std::string_view(destination).substr(close + 2));
        }
    } else if (destination.starts_with('[')) {
        // A bracket that never closes leaves the port unset, so the row weighs 0.
        host = destination.substr(0, destination.rfind(':'));
    } else {
        const auto colon = destination.rfind(':');
        host = colon == std::string::npos ? destination : destination.substr(0, colon);
        if (colon != std::string::npos) port = wholePort(std::string_view(destination).substr(colon + 1));
    }
    if (!port) return 0;
    const bool knownAddress = knownResolverAddresses().contains(host);
    const bool knownHost = isKnownHost(log.sniHostname);
    switch (*port) {
    // Plain DNS counts against suspicion, whatever the host.
    case 53: return -3;
    case 443: return knownHost ? 5 : (knownAddress ? 4 : 0);
    case 853: return knownAddress ? 5 : 0;
    default: return 0;
    }
}

std::int64_t EncryptedDNSDetector::decayed(std::int64_t score, double elapsed) {
    // Written as a negation so that NaN returns the score unchanged too, as do zero and a clock
    // that went backwards.
    if (!(elapsed > 0)) return score;
    // Halves the score per halfLife and cuts the fraction: 5 becomes 2 after one half-life, 1
    // after two and 0 after three.
    const double value = std::trunc(static_cast<double>(score) * std::exp2(-elapsed / halfLife));
    return value < 1 ? 0 : static_cast<std::int64_t>(value);
}

void EncryptedDNSDetector::ingest(const ConnectionLogDTO& log) {
    if (isSystemResolver(log)) return;
    const std::int64_t w = weight(log);
    // A row without weight leaves the record untouched, its time included, so ordinary traffic
    // does not delay the decay.
    if (w == 0) return;
    const Date now = clock_.wallNow();
    auto found = signals_.find(log.bundleID);
    Signals record = found != signals_.end() ? found->second : Signals{0, now, std::nullopt, 0};
    // The old score decays before the weight is added, and the sum stops at 0. A score of 8 one
    // half-life old becomes 9 with weight 5, or 1 with weight -3.
    record.score = std::max<std::int64_t>(0, decayed(record.score, now.timeIntervalSince(record.lastUpdated)) + w);
    record.lastUpdated = now;
    record.eventCount += 1;
    if (w > 0) record.sampleEndpoint = log.sniHostname.value_or(log.destination);
    // Past the limit the record starts over from this event alone: weight 5 leaves score 5 and
    // count 1, weight -3 leaves two zeros, and the record is erased below.
    if (record.eventCount > maxEventsPerBundle) {
        record.score = std::max<std::int64_t>(0, w);
        record.eventCount = w > 0 ? 1 : 0;
    }
    if (record.score != 0 || record.eventCount != 0) {
        signals_[log.bundleID] = record;
    } else {
        signals_.erase(log.bundleID);
    }
    recompute();
}

// Walks every app, because the others' scores have faded since their last event; a row from one
// app can clear another.
void EncryptedDNSDetector::recompute() {
    const Date now = clock_.wallNow();
    std::set<std::string> fresh;
    for (auto it = signals_.begin(); it != signals_.end();) {
        // The decayed value is not written back: lastUpdated stays the same, so storing it would
        // count the same time twice.
        const std::int64_t score = decayed(it->second.score, now.timeIntervalSince(it->second.lastUpdated));
        if (score <= 0) {
            // The whole record goes, so the event count and sample endpoint start afresh with the
            // app's next weighted row.
            it = signals_.erase(it);
            continue;
        }
        if (score >= suspectThreshold) fresh.insert(it->first);
        ++it;
    }
    if (fresh == suspected_) return;
    // Stored before the signal, so that receivers read the new set.
    suspected_ = std::move(fresh);
    emit suspectedBundleIDsChanged();
}

} // namespace muvelo
