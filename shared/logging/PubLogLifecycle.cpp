/*
 * Logs the proxy's life from start to stop, along with the network, DNS and power changes in
 * between. Most methods pick a fixed text or join a few values once the level is known to be on.
 * The methods taking a Text callback fall in two groups: the summary and census reports are built
 * just when info is on, whereas the two wake-window methods run their callback at any level and
 * then decide whether to log. That difference matters when one is copied from the other.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::textOr;

// localProxy chooses between two complete sentences, as it does in the started and stopping lines,
// so the three agree on which mode is meant.
void PubLog::infoStartingTransparentProxy(bool localProxy) const noexcept {
    if (on(L::info)) write(L::info, localProxy ? "Starting local proxy..." : "Starting transparent proxy...");
}

// Marks the moment the system was told of success, a separate event from
// infoTransparentProxyStarted.
void PubLog::infoStartReportedServing() const noexcept {
    if (on(L::info)) write(L::info, "Proxy serving: the start was reported to the system as successful");
}

void PubLog::infoTransparentProxyStarted(bool localProxy) const noexcept {
    if (on(L::info))
        write(L::info, localProxy ? "Local proxy started successfully" : "Transparent proxy started successfully");
}

void PubLog::infoStartProxyStoppedBeforeStart() const noexcept {
    if (on(L::info)) write(L::info, "startProxy: the tunnel was stopped before its start completed");
}

// A stop can overtake a start at more than one point. This line says the configuration was not
// taken; infoStoppedWhileStartingSettings says the network settings were not applied.
void PubLog::infoStoppedWhileStartingConfiguration() const noexcept {
    if (on(L::info)) write(L::info, "The tunnel was stopped while it was starting: its configuration is not taken");
}

void PubLog::infoStoppedWhileStartingSettings() const noexcept {
    if (on(L::info)) write(L::info, "The tunnel was stopped while it was starting: its network settings are not applied");
}

void PubLog::infoStoppingTransparentProxy(std::string_view stopReason, bool localProxy) const noexcept {
    if (on(L::info)) put(L::info, localProxy ? "Stopping local proxy, reason: " : "Stopping transparent proxy, reason: ", stopReason);
}

void PubLog::infoProxyNotServingStopping(std::optional<std::uint64_t> endedSession) const noexcept {
    if (!on(L::info)) return;
    // Tests whether a session is present, not its number: a session numbered 0 still counts as one
    // that was live. The number itself is not logged.
    if (endedSession)
        write(L::info, "Proxy not serving: the tunnel is stopping");
    else
        write(L::info, "Proxy not serving: the tunnel is stopping (no session was live)");
}

void PubLog::infoStoppingFlows(std::size_t udpSessions, std::size_t tcpUpstreams) const noexcept {
    if (on(L::info))
        put(L::info, "Stopping ", udpSessions, " UDP flows, cancelling ", tcpUpstreams, " TCP upstreams");
}

// redirectText and alwaysRealSummary arrive as ready wording and go in unchanged.
void PubLog::infoProxySettingsUpdated(std::string_view redirectText, std::string_view alwaysRealSummary,
                                      bool interruptOnGroupSwitch) const noexcept {
    if (on(L::info))
        put(L::info, "🌐 Proxy settings updated (DNS redirect: ", redirectText, "; ", alwaysRealSummary,
            ", interruptOnGroupSwitch=", interruptOnGroupSwitch, ")");
}

void PubLog::infoDNSRedirectProxyAppsOnly(std::string_view remoteDNSServer, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "🌐 DNS redirect: proxy apps only, remote=", remoteDNSServer, ":", port);
}

void PubLog::infoDNSRedirectOff() const noexcept {
    if (on(L::info)) write(L::info, "🌐 DNS redirect: off, using system DNS");
}

void PubLog::infoLinkLocalDNSServersClaimed(std::size_t claimed, std::string_view endpointList) const noexcept {
    if (on(L::info))
        put(L::info, "Link-local DNS servers claimed: ", claimed, "; system proxy on this computer taken at: [", endpointList,
            "]");
}

// Carries the same two facts as infoLinkLocalDNSServersClaimed, for a repeat application of the
// rules, so the two lines can be compared to see what changed.
void PubLog::infoTunnelRulesAppliedAgain(std::size_t claimed, std::string_view endpointList) const noexcept {
    if (on(L::info))
        put(L::info, "The tunnel's rules were applied again: ", claimed,
            " link-local DNS server(s) claimed, system proxy on this computer taken at [", endpointList, "]");
}

void PubLog::infoTunnelRulesChanged(std::string_view change) const noexcept {
    if (on(L::info)) put(L::info, "Tunnel rules: ", change, " — applying the tunnel's rules again");
}

void PubLog::infoPacketFilterSummary(Text summary) const noexcept {
    // Keeps the summary from being requested while info is off; the callback should therefore do
    // nothing but produce text.
    if (!on(L::info)) return;
    try {
        write(L::info, textOr(summary, ""));
    } catch (...) {
    }
}

void PubLog::infoResourceCensus(Text report) const noexcept {
    if (!on(L::info)) return;
    try {
        write(L::info, textOr(report, ""));
    } catch (...) {
    }
}

// Names what was dropped but drops nothing; if the caller resets other state, this wording has to
// change with it.
void PubLog::infoNetworkScopedStateReset(std::string_view occasion) const noexcept {
    if (on(L::info))
        put(L::info, "Network-scoped state reset (", occasion,
            "): delivery samples, observed resolvers and DNS-over-TCP connections dropped");
}

void PubLog::infoGroupTestResultsDropped() const noexcept {
    if (on(L::info)) write(L::info, "Policy groups: test results dropped (the network changed)");
}

void PubLog::infoLocalInterfaceSnapshotRefreshed(std::size_t addresses, std::size_t linkNetworks) const noexcept {
    if (on(L::info))
        put(L::info, "Local interface address snapshot refreshed: ", addresses, " addresses, ", linkNetworks,
            " link networks");
}

void PubLog::infoSystemFullyAwake() const noexcept {
    if (on(L::info)) write(L::info, "System fully awake");
}

// Going to sleep and waking up are at debug, while infoSystemFullyAwake is at info, so an info log
// shows just the end of a full wake.
void PubLog::debugSystemGoingToSleep() const noexcept {
    if (on(L::debug)) write(L::debug, "System going to sleep");
}

void PubLog::debugSystemWakingUp() const noexcept {
    if (on(L::debug)) write(L::debug, "System waking up");
}

void PubLog::infoWakeWindowSleepLine(Text noteSleep) const noexcept {
    // An empty std::function-like callback has nothing to run, so there is no line either.
    if (!noteSleep) return;
    try {
        // Called before the level is checked, so whatever noteSleep records happens even with info
        // off. Moving the check above this call would make that work depend on the log level.
        std::string line = noteSleep();
        if (on(L::info)) write(L::info, line);
    } catch (...) {
    }
}

void PubLog::infoWakeWindowWakeLine(Text noteWake) const noexcept {
    if (!noteWake) return;
    try {
        // Same order as for sleep: noteWake runs first and its text is discarded when info is off.
        // If it throws, the line is lost and the exception stops here.
        std::string line = noteWake();
        if (on(L::info)) write(L::info, line);
    } catch (...) {
    }
}

// Logs the length and leaves the message's contents out of the log; an empty message shows as 0
// bytes.
void PubLog::debugReceivedAppMessage(std::span<const std::uint8_t> message) const noexcept {
    if (on(L::debug)) put(L::debug, "Received app message: ", message.size(), " bytes");
}

} // namespace muvelo
