/*
 * Turns content filter, rule store, app inventory and settings events into info-level log lines. A
 * method first asks on(L::info), then hands one fixed text to write or a run of pieces to put, so
 * a disabled level costs little more than that check. Where a method calls back into its caller or
 * builds a list itself, a catch-all drops the line on failure, because an exception leaving a
 * noexcept function ends the process. The word overloads supply the enum names for the two
 * settings methods. Nothing here acts on what it reports; the caller does that.
 */
#include <algorithm>
#include <vector>

#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::textOr;

namespace {

// Tests for one value and lets the rest fall through, so a mode added to the enum would be logged
// as "off" until it gets a case here.
std::string_view word(PubLog::DNSRedirect redirect) {
    return redirect == PubLog::DNSRedirect::proxyAppsOnly ? "proxyAppsOnly" : "off";
}
// Same fall-through: whatever is not local is logged as "remote".
std::string_view word(PubLog::DNSResolution resolution) {
    return resolution == PubLog::DNSResolution::local ? "local" : "remote";
}
// Here the fall-through is the stricter word, "block".
std::string_view word(PubLog::FailureBehavior failure) {
    return failure == PubLog::FailureBehavior::direct ? "direct" : "block";
}

} // namespace

// ---- Content filter and kill switch ----

void PubLog::infoContentFilterStarting(Lazy<bool()> serving) const noexcept {
    // Returning before the callback means serving is not called while info is off, so it must not
    // carry work that has to happen regardless of the log level.
    if (!on(L::info)) return;
    try {
        // An empty callback may not be called, hence the test; it prints false, just as a callback
        // that answers false does.
        put(L::info, "Content filter starting, proxy serving=", serving ? serving() : false);
    } catch (...) {
    }
}

void PubLog::infoContentFilterEveryNewFlow() const noexcept {
    if (on(L::info)) write(L::info, "Content filter: every new flow asked for (startFilter)");
}

void PubLog::infoContentFilterDuty(bool onDuty, std::string_view reason) const noexcept {
    if (on(L::info)) put(L::info, "Content filter: ", onDuty ? "on-duty" : "stand-down", " (", reason, ")");
}

void PubLog::infoContentFilterStopping(std::string_view stopReason, std::uint64_t dropped,
                                       std::uint64_t allowed) const noexcept {
    if (on(L::info))
        put(L::info, "Content filter stopping, reason: ", stopReason, "; dropped ", dropped, ", allowed ", allowed,
            " while on duty");
}

void PubLog::infoKillSwitchAllowsSystemDNS(std::string_view app, Text flowDescription) const noexcept {
    if (!on(L::info)) return;
    // The description is produced inside the try, so a throw while making it loses this line and
    // nothing else.
    try {
        put(L::info, "Kill Switch allows system DNS for ", app, ": ", textOr(flowDescription, ""),
            " created by mDNSResponder");
    } catch (...) {
    }
}

void PubLog::infoKillSwitchHolds(std::string_view app, Text flowDescription,
                                 std::uint64_t droppedSoFar) const noexcept {
    if (!on(L::info)) return;
    try {
        put(L::info, "Kill Switch holds ", app, ": ", textOr(flowDescription, ""),
            " dropped while the proxy is not running (", droppedSoFar, " dropped so far)");
    } catch (...) {
    }
}

// ---- Rule store ----

void PubLog::infoSyncedRules(std::size_t rules) const noexcept {
    if (on(L::info)) put(L::info, "Synced ", rules, " rules");
}

// The count of paths from earlier symlink targets is printed in parentheses beside exactPaths; it
// is neither added to nor taken from that number here.
void PubLog::infoIndexesRebuilt(const IndexCounts& c) const noexcept {
    if (on(L::info))
        put(L::info, "Indexes rebuilt: ", c.main, " main, ", c.child, " child, ", c.paths, " paths, ", c.exactPaths,
            " exactPaths (", c.fromEarlierTargets, " from earlier symlink targets), ", c.prefixes, " prefixes, ",
            c.filters, " filters, version=", c.filterVersion);
}

void PubLog::infoWatchingRulePathDirectories(std::size_t directories, std::size_t unwatched) const noexcept {
    // Both counts are unsigned, so the subtraction is capped at directories. With 5 directories
    // and 2 unwatched it prints "Watching 3 of 5"; with 7 unwatched it prints 0 of 5 instead of
    // wrapping to a huge number.
    if (on(L::info))
        put(L::info, "Watching ", directories - std::min(unwatched, directories), " of ", directories,
            " directories holding rule-path symlinks");
}

// The text announces a discard, but this call merely logs it; dropping the learned paths is up to
// the caller.
void PubLog::infoLocalProxyPortsChanged(std::size_t learnedPaths) const noexcept {
    if (on(L::info))
        put(L::info, "Local proxy ports changed — discarding ", learnedPaths,
            " learned proxy server path(s); they will be re-learned if still serving");
}

void PubLog::infoNoProxyEndpointServedHere() const noexcept {
    if (on(L::info)) write(L::info, "No proxy endpoint is served by this computer — self-loop detection is inert");
}

void PubLog::infoProxyEndpointsServedHere(std::span<const std::uint16_t> ports) const noexcept {
    if (!on(L::info)) return;
    try {
        // The span is read-only, so the ports are copied before sorting. Sorting gives the same
        // set the same text whatever order it arrives in; duplicates stay.
        std::vector<std::uint16_t> sorted(ports.begin(), ports.end());
        std::sort(sorted.begin(), sorted.end());
        std::string list;
        // Two brackets plus at most five digits and a two-character separator per port. Ports 8080
        // and 443 reserve 16 characters and give "[443, 8080]", which uses 11; an empty span gives
        // "[]".
        list.reserve(2 + sorted.size() * 7);
        list.push_back('[');
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) list.append(", ");
            publog::append(list, sorted[i]);
        }
        list.push_back(']');
        put(L::info, "Proxy endpoints served by this computer: ports ", list);
    } catch (...) {
    }
}

// ---- App inventory ----

void PubLog::infoAppInventoryScanned(std::size_t apps, std::size_t folders, std::uint64_t milliseconds) const noexcept {
    if (on(L::info))
        put(L::info, "App inventory: ", apps, " apps in ", folders, " folders, scanned in ", milliseconds, " ms");
}

void PubLog::infoAppInventoryFoldersChanged(std::size_t from, std::size_t to) const noexcept {
    if (on(L::info))
        put(L::info, "App inventory: the app folders changed (", from, " → ", to, "); watching and scanning them again");
}

// ---- Settings and messages pushed by the app ----

void PubLog::infoProxySettingsUpdatedModes(DNSRedirect redirect, DNSResolution resolution,
                                           FailureBehavior failure) const noexcept {
    // This line calls the redirect setting dnsMode, while infoProxySettingsSynced calls the same
    // enum dnsRedirect, so a log search has to look for both labels.
    if (on(L::info))
        put(L::info, "Proxy settings updated: dnsMode=", word(redirect), ", resolution=", word(resolution),
            ", failure=", word(failure));
}

void PubLog::infoProxySettingsSynced(DNSRedirect redirect, DNSResolution resolution) const noexcept {
    if (on(L::info))
        put(L::info, "Proxy settings synced: dnsRedirect=", word(redirect), ", resolution=", word(resolution));
}

void PubLog::infoOwnConnectionsProbe(std::string_view results) const noexcept {
    if (on(L::info)) put(L::info, "Own connections probe: ", results);
}

void PubLog::infoDiscoveryTurnedOff() const noexcept {
    if (on(L::info)) write(L::info, "Discovery: turned off at its time limit");
}

void PubLog::infoPowerNotificationsRegistered() const noexcept {
    if (on(L::info))
        write(L::info, "System power notifications registered: a dark wake resets nothing until the full wake");
}

} // namespace muvelo
