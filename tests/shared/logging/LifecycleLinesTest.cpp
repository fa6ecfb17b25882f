/*
 * Pins the log lines about the content filter and Kill Switch, the rule store and settings, and
 * the tunnel's start, stop and reaction to network and power changes. Three tests pass checkRows a
 * table of label, writing closure, level, category and expected text. The fourth captures the log
 * itself under two level settings, because it must also prove that the wake-window closures run
 * when nothing is written. Some writers take a callable in place of a finished value, and Serving
 * is the one that answers with a bool.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "CatalogueHarness.h"
#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo::testing {
namespace {

using Redirect = PubLog::DNSRedirect;
using Resolution = PubLog::DNSResolution;
using Failure = PubLog::FailureBehavior;

// Stands in for a state query that a writer makes by calling its argument. The answer is fixed
// when the object is built, so Serving{true} leads to "proxy serving=true" in the line and
// Serving{false} to "proxy serving=false".
struct Serving {
    bool value;
    bool operator()() const {
        // Counts the calls, so that it can be seen whether a writer asked for the value at all.
        // The counter is not a member, which is why a const method can change it.
        ++describeCalls;
        return value;
    }
};

// Given in descending order on purpose of the expected text "[1080, 7890]": the line lists ports
// in ascending order, unlike the pid lists of the flow lines, which keep their order.
constexpr std::uint16_t ports[] = {7890, 1080};
// Just the length reaches the log: five bytes print as "5 bytes", and none of the content appears
// in the line.
constexpr std::array<std::uint8_t, 5> message = {'{', '}', ' ', ' ', ' '};

// The duty flag selects a word, true giving "on-duty" and false "stand-down", while the reason in
// parentheses is the caller's text. For the Kill Switch lines the flow's description is passed as
// a Counted object, built inside the closure and so only when the row runs, while the path is
// plain text. The stopping line keeps two counts apart, 3 dropped and 10 allowed; swapping the
// arguments would change the text.
TEST(PubLogCatalogue, ContentFilterAndKillSwitch) {
    const auto& c = PubLog::filter();
    // Long expected texts are split over adjacent string literals, which the compiler joins into
    // one. A space at a split has to stand inside one of the two literals, or the words run
    // together and the row fails.
    checkRows({
        {"infoContentFilterStarting", [&] { c.infoContentFilterStarting(Serving{true}); }, info, "filter",
         "Content filter starting, proxy serving=true"},
        {"infoContentFilterStarting not serving", [&] { c.infoContentFilterStarting(Serving{false}); }, info, "filter",
         "Content filter starting, proxy serving=false"},
        {"infoContentFilterEveryNewFlow", [&] { c.infoContentFilterEveryNewFlow(); }, info, "filter",
         "Content filter: every new flow asked for (startFilter)"},
        {"infoContentFilterDuty on", [&] { c.infoContentFilterDuty(true, "proxy stopped"); }, info, "filter",
         "Content filter: on-duty (proxy stopped)"},
        {"infoContentFilterDuty off", [&] { c.infoContentFilterDuty(false, "proxy serving"); }, info, "filter",
         "Content filter: stand-down (proxy serving)"},
        {"infoContentFilterStopping", [&] { c.infoContentFilterStopping("userInitiated", 3, 10); }, info, "filter",
         "Content filter stopping, reason: userInitiated; dropped 3, allowed 10 while on duty"},
        {"infoKillSwitchAllowsSystemDNS",
         [&] { c.infoKillSwitchAllowsSystemDNS("/usr/bin/app", Counted{"proto=17 remote=10.0.0.1:53"}); }, info, "filter",
         "Kill Switch allows system DNS for /usr/bin/app: proto=17 remote=10.0.0.1:53 created by mDNSResponder"},
        {"infoKillSwitchHolds", [&] { c.infoKillSwitchHolds("(unknown path)", Counted{"NEFilterBrowserFlow"}, 12); }, info,
         "filter",
         "Kill Switch holds (unknown path): NEFilterBrowserFlow dropped while the proxy is not running (12 dropped so far)"},
    });
}

// The directory line prints a difference: 3 directories with 1 failure give "2 of 3". With 1
// directory and 2 failures the result stops at 0; a plain unsigned subtraction would wrap round to
// a huge number. The index line gets 1 to 7 in order, all different, so a swapped pair of fields
// shows up in the text, and its version is the largest 64-bit unsigned value,
// 18446744073709551615, which a narrower or signed type would not print.
TEST(PubLogCatalogue, RuleStoreInventoryAndSettings) {
    const auto& i = PubLog::ipc();
    const auto& f = PubLog::flow();
    // The two rows for the updated settings modes use opposite choices, proxyAppsOnly, local and
    // direct against off, remote and block, so both printed names of each setting are covered. The
    // synced line takes no failure behavior and prints just the first two settings.
    checkRows({
        {"infoSyncedRules", [&] { i.infoSyncedRules(14); }, info, "ipc", "Synced 14 rules"},
        {"infoIndexesRebuilt", [&] { i.infoIndexesRebuilt({1, 2, 3, 4, 5, 6, 7, 18446744073709551615u}); }, info, "ipc",
         "Indexes rebuilt: 1 main, 2 child, 3 paths, 4 exactPaths (5 from earlier symlink targets), 6 prefixes, 7 "
         "filters, version=18446744073709551615"},
        {"infoWatchingRulePathDirectories", [&] { i.infoWatchingRulePathDirectories(3, 1); }, info, "ipc",
         "Watching 2 of 3 directories holding rule-path symlinks"},
        {"infoWatchingRulePathDirectories more failures than directories",
         [&] { i.infoWatchingRulePathDirectories(1, 2); }, info, "ipc",
         "Watching 0 of 1 directories holding rule-path symlinks"},
        {"infoLocalProxyPortsChanged", [&] { i.infoLocalProxyPortsChanged(2); }, info, "ipc",
         "Local proxy ports changed — discarding 2 learned proxy server path(s); they will be re-learned if still serving"},
        {"infoNoProxyEndpointServedHere", [&] { i.infoNoProxyEndpointServedHere(); }, info, "ipc",
         "No proxy endpoint is served by this computer — self-loop detection is inert"},
        {"infoProxyEndpointsServedHere", [&] { i.infoProxyEndpointsServedHere(ports); }, info, "ipc",
         "Proxy endpoints served by this computer: ports [1080, 7890]"},
        {"infoAppInventoryScanned", [&] { f.infoAppInventoryScanned(120, 4, 35); }, info, "flow",
         "App inventory: 120 apps in 4 folders, scanned in 35 ms"},
        {"infoAppInventoryFoldersChanged", [&] { f.infoAppInventoryFoldersChanged(4, 5); }, info, "flow",
         "App inventory: the app folders changed (4 → 5); watching and scanning them again"},
        {"infoProxySettingsUpdatedModes",
         [&] { i.infoProxySettingsUpdatedModes(Redirect::proxyAppsOnly, Resolution::local, Failure::direct); }, info,
         "ipc", "Proxy settings updated: dnsMode=proxyAppsOnly, resolution=local, failure=direct"},
        {"infoProxySettingsUpdatedModes others",
         [&] { i.infoProxySettingsUpdatedModes(Redirect::off, Resolution::remote, Failure::block); }, info, "ipc",
         "Proxy settings updated: dnsMode=off, resolution=remote, failure=block"},
        {"infoProxySettingsSynced", [&] { i.infoProxySettingsSynced(Redirect::proxyAppsOnly, Resolution::remote); }, info,
         "ipc", "Proxy settings synced: dnsRedirect=proxyAppsOnly, resolution=remote"},
        {"infoOwnConnectionsProbe", [&] { i.infoOwnConnectionsProbe("tcp ok, udp ok"); }, info, "ipc",
         "Own connections probe: tcp ok, udp ok"},
        {"infoDiscoveryTurnedOff", [&] { i.infoDiscoveryTurnedOff(); }, info, "ipc",
         "Discovery: turned off at its time limit"},
        {"infoPowerNotificationsRegistered", [&] { PubLog::lifecycle().infoPowerNotificationsRegistered(); }, info,
         "lifecycle", "System power notifications registered: a dark wake resets nothing until the full wake"},
    });
}

// One flag on the start and stop writers switches between "transparent proxy" and "local proxy",
// so each of these has two rows. The line for a proxy that stops serving takes an optional session
// count: std::nullopt adds "(no session was live)", whereas 4 adds nothing, and the number itself
// is not printed. The list of system proxy addresses is set in brackets, so an empty one still
// prints "[]". An empty app message is logged too, as 0 bytes.
TEST(PubLogCatalogue, LifecycleAndNetworkChanges) {
    const auto& l = PubLog::lifecycle();
    // The census and packet-filter writers add no words of their own: the line is exactly what the
    // Counted description yields. Rows that go through PubLog::proxy() or PubLog::ipc() expect
    // that category, not "lifecycle".
    checkRows({
        {"infoStartingTransparentProxy", [&] { l.infoStartingTransparentProxy(false); }, info, "lifecycle",
         "Starting transparent proxy..."},
        {"infoStartingTransparentProxy local", [&] { l.infoStartingTransparentProxy(true); }, info, "lifecycle",
         "Starting local proxy..."},
        {"infoStartReportedServing", [&] { l.infoStartReportedServing(); }, info, "lifecycle",
         "Proxy serving: the start was reported to the system as successful"},
        {"infoTransparentProxyStarted", [&] { l.infoTransparentProxyStarted(false); }, info, "lifecycle",
         "Transparent proxy started successfully"},
        {"infoTransparentProxyStarted local", [&] { l.infoTransparentProxyStarted(true); }, info, "lifecycle",
         "Local proxy started successfully"},
        {"infoStartProxyStoppedBeforeStart", [&] { l.infoStartProxyStoppedBeforeStart(); }, info, "lifecycle",
         "startProxy: the tunnel was stopped before its start completed"},
        {"infoStoppedWhileStartingConfiguration", [&] { l.infoStoppedWhileStartingConfiguration(); }, info, "lifecycle",
         "The tunnel was stopped while it was starting: its configuration is not taken"},
        {"infoStoppedWhileStartingSettings", [&] { l.infoStoppedWhileStartingSettings(); }, info, "lifecycle",
         "The tunnel was stopped while it was starting: its network settings are not applied"},
        {"infoStoppingTransparentProxy", [&] { l.infoStoppingTransparentProxy("userInitiated", false); }, info,
         "lifecycle", "Stopping transparent proxy, reason: userInitiated"},
        {"infoStoppingTransparentProxy local", [&] { l.infoStoppingTransparentProxy("userInitiated", true); }, info,
         "lifecycle", "Stopping local proxy, reason: userInitiated"},
        {"infoProxyNotServingStopping live", [&] { l.infoProxyNotServingStopping(4); }, info, "lifecycle",
         "Proxy not serving: the tunnel is stopping"},
        {"infoProxyNotServingStopping none", [&] { l.infoProxyNotServingStopping(std::nullopt); }, info, "lifecycle",
         "Proxy not serving: the tunnel is stopping (no session was live)"},
        {"infoStoppingFlows", [&] { l.infoStoppingFlows(2, 5); }, info, "lifecycle",
         "Stopping 2 UDP flows, cancelling 5 TCP upstreams"},
        {"infoProxySettingsUpdated", [&] { l.infoProxySettingsUpdated("off", "always-real: 3 domains", false); }, info,
         "lifecycle", "🌐 Proxy settings updated (DNS redirect: off; always-real: 3 domains, interruptOnGroupSwitch=false)"},
        {"infoDNSRedirectProxyAppsOnly", [&] { l.infoDNSRedirectProxyAppsOnly("1.1.1.1", 53); }, info, "lifecycle",
         "🌐 DNS redirect: proxy apps only, remote=1.1.1.1:53"},
        {"infoDNSRedirectOff", [&] { l.infoDNSRedirectOff(); }, info, "lifecycle", "🌐 DNS redirect: off, using system DNS"},
        {"infoLinkLocalDNSServersClaimed", [&] { l.infoLinkLocalDNSServersClaimed(1, "127.0.0.1:7890"); }, info,
         "lifecycle", "Link-local DNS servers claimed: 1; system proxy on this computer taken at: [127.0.0.1:7890]"},
        {"infoTunnelRulesAppliedAgain", [&] { l.infoTunnelRulesAppliedAgain(0, ""); }, info, "lifecycle",
         "The tunnel's rules were applied again: 0 link-local DNS server(s) claimed, system proxy on this computer taken at []"},
        {"infoTunnelRulesChanged", [&] { l.infoTunnelRulesChanged("system proxy endpoints changed"); }, info, "lifecycle",
         "Tunnel rules: system proxy endpoints changed — applying the tunnel's rules again"},
        {"infoPacketFilterSummary", [&] { l.infoPacketFilterSummary(Counted{"pf: 2 anchors"}); }, info, "lifecycle",
         "pf: 2 anchors"},
        {"infoResourceCensus", [&] { l.infoResourceCensus(Counted{"Census (periodic): 3 relays"}); }, info, "lifecycle",
         "Census (periodic): 3 relays"},
        {"infoNetworkScopedStateReset", [&] { l.infoNetworkScopedStateReset("path change"); }, info, "lifecycle",
         "Network-scoped state reset (path change): delivery samples, observed resolvers and DNS-over-TCP connections "
         "dropped"},
        {"infoGroupTestResultsDropped", [&] { PubLog::proxy().infoGroupTestResultsDropped(); }, info, "proxy",
         "Policy groups: test results dropped (the network changed)"},
        {"infoLocalInterfaceSnapshotRefreshed", [&] { l.infoLocalInterfaceSnapshotRefreshed(6, 2); }, info, "lifecycle",
         "Local interface address snapshot refreshed: 6 addresses, 2 link networks"},
        {"infoSystemFullyAwake", [&] { l.infoSystemFullyAwake(); }, info, "lifecycle", "System fully awake"},
        {"debugSystemGoingToSleep", [&] { l.debugSystemGoingToSleep(); }, debug, "lifecycle", "System going to sleep"},
        {"debugSystemWakingUp", [&] { l.debugSystemWakingUp(); }, debug, "lifecycle", "System waking up"},
        {"debugReceivedAppMessage", [&] { PubLog::ipc().debugReceivedAppMessage(message); }, debug, "ipc",
         "Received app message: 5 bytes"},
        {"debugReceivedAppMessage empty", [&] { PubLog::ipc().debugReceivedAppMessage({}); }, debug, "ipc",
         "Received app message: 0 bytes"},
    });
}

// These two writers differ from the deferred ones, which skip their closure when the level is off.
// Here the closure has an effect besides giving the text, so it must run whether or not the line
// is written; skipping it would lose the news of a sleep or wake.
TEST(PubLogCatalogue, WakeWindowLearnsOfSleepAndWakeWhateverTheLevel) {
    for (const char* levels : {"debug", ""}) {
        SCOPED_TRACE(levels);
        // Built anew for each setting, so the lines and levels of one pass do not reach the next.
        platform::log::testing::LogCapture capture(levels);
        int notes = 0;
        // The closure does two things, counting that it was called and returning the text, so the
        // checks below can tell "ran" from "was written".
        PubLog::lifecycle().infoWakeWindowSleepLine([&] { ++notes; return std::string("Sleep begins"); });
        PubLog::lifecycle().infoWakeWindowWakeLine([&] { ++notes; return std::string("Wake after 5 s"); });
        // Expected to be 2 in both passes, also in the one where the capture stays empty.
        EXPECT_EQ(notes, 2);
        // True when the level text has at least one character, so true for "debug" and false for
        // the setting that enables nothing.
        const bool written = *levels != '\0';
        const std::vector<std::string> expected =
            written ? std::vector<std::string>{"Sleep begins", "Wake after 5 s"} : std::vector<std::string>{};
        EXPECT_EQ(capture.texts(), expected);
        // With nothing captured there is no first entry to index, so the level is looked at only
        // in the pass that writes.
        if (written) {
            EXPECT_EQ(capture.entries()[0].level, LogLevel::info);
        }
    }
}

} // namespace
} // namespace muvelo::testing
