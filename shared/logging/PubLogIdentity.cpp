/*
 * Logs how a flow is tied to a program and what is then decided for it: process lookup, signing
 * checks, cached decisions and the final route. Lookups and cache steps are mostly at debug,
 * notable outcomes at info, and the flow decision itself at notice. Callers pass what they found,
 * and the methods format it without looking anything up, apart from one that reads a process
 * identifier out of an audit token. The event methods at the end take the event's name from the
 * caller and add just the values that belong to it.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::JoinedNumbers;
using publog::JoinedTexts;
using publog::modeWord;
using publog::orText;

namespace {
// Shared by the debug lines that serve both protocols, so their prefixes stay identical and one
// search finds both.
std::string_view kindWord(bool udp) { return udp ? "UDP" : "TCP"; }
} // namespace

// ---- Processes and connection holders ----

void PubLog::infoProcessArgs(std::int32_t pid, std::int32_t argc) const noexcept {
    if (on(L::info)) put(L::info, "ProcessArgs: PID=", pid, ", argc=", argc);
}

void PubLog::infoSharedBinaryDetected(std::int32_t pid, std::string_view path) const noexcept {
    if (on(L::info)) put(L::info, "SharedBinary detected: PID=", pid, ", path=", path, " — resolving argv");
}

// pids may hold several processes, which are judged together under one path; two of them, 12 and
// 34, are listed as "pid 12,34".
void PubLog::infoJudgedConnectionHolder(std::string_view connection, std::span<const std::int32_t> pids,
                                        std::string_view path) const noexcept {
    if (on(L::info))
        put(L::info, "Judged as the process holding ", connection, ": pid ", JoinedNumbers{pids, ","}, " path=", path);
}

// Used when the holders are different programs, so no single path can be given and the pids are
// listed instead.
void PubLog::infoConnectionHolderAmbiguous(std::string_view connection,
                                           std::span<const std::int32_t> pids) const noexcept {
    if (on(L::info))
        put(L::info, "Different programs hold a connection like ", connection, ": pids ", JoinedNumbers{pids, ","},
            "; judged as none of them");
}

void PubLog::infoNoConnectionHolder(std::string_view connection) const noexcept {
    if (on(L::info)) put(L::info, "No process holds ", connection);
}

// With the process gone there is no path or name to log, so the pid is the one trace left.
void PubLog::infoFlowSourceProcessExited(std::int32_t pid) const noexcept {
    if (on(L::info)) put(L::info, "Source of the flow cannot be identified: its process (pid ", pid, ") has exited");
}

// ---- Decisions and fallbacks ----

void PubLog::infoDiscoveryFallbackBlock(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Discovery fallback → block");
}

// The last step of the decision as logged: the mode comes from the default, not from a rule.
void PubLog::infoLevel5DefaultMode(std::string_view bundleID, Mode defaultMode) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Level 5: using default mode=", modeWord(defaultMode));
}

// The one line in this file at notice, so it can stay visible when info is turned off.
void PubLog::noticeFlowDecision(std::string_view label, std::string_view cliMarker, std::string_view destination,
                                std::string_view route) const noexcept {
    if (!on(L::notice)) return;
    // An empty destination drops the " to " as well. Label "app", destination "h:443" and route
    // "Direct" give "[app] to h:443 → Direct"; without a destination it is "[app] → Direct".
    // cliMarker is attached straight to the bracket and must bring its own space.
    if (destination.empty())
        put(L::notice, "[", label, "]", cliMarker, " → ", route);
    else
        put(L::notice, "[", label, "]", cliMarker, " to ", destination, " → ", route);
}

void PubLog::infoProxyServerBypass(std::string_view bundleID, std::string_view path) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Proxy server bypass: path=", path, ", forcing direct");
}

// The wording holds the reason for the route: traffic of a program that serves a local proxy would
// come back to that program if it were proxied.
void PubLog::infoServesLocalProxyDirect(std::string_view bundleID) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Serves a local proxy — routing its egress back in would loop → Direct");
}

void PubLog::infoFlowDecisionCacheRebuilt(std::size_t identities) const noexcept {
    if (on(L::info)) put(L::info, "Rebuilt flow decision cache for ", identities, " identities");
}

void PubLog::infoPolicyGroupsRetestAfterFailure(std::span<const std::string> groupNames) const noexcept {
    // Names are joined with a comma and a space, so a group name that contains a comma looks like
    // two groups in the log.
    if (on(L::info))
        put(L::info, "Policy groups: ", JoinedTexts{groupNames, ", "}, " retest after a failure through their current member");
}

// ---- Identity resolution ----

void PubLog::debugProcPidpathSucceeded(std::int32_t pid, std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "proc_pidpath succeeded: PID=", pid, ", path=", path);
}

// Records that one process acts on behalf of another: label is the host, hostChain the display of
// the chain, and pid the worker's process.
void PubLog::debugHostWorksFor(std::string_view label, std::string_view hostChain, std::int32_t pid,
                               std::string_view hostPath) const noexcept {
    if (on(L::debug)) put(L::debug, "[", label, "] Host → ", hostChain, " (pid ", pid, " works for ", hostPath, ")");
}

void PubLog::debugNoBundleIdentifierInSigningInfo() const noexcept {
    if (on(L::debug)) write(L::debug, "No bundle identifier in signing info");
}

// The status is logged as a bare number, as in the two methods that follow; it has to be looked up
// among the Security framework's result codes.
void PubLog::debugSigningInfoUnavailable(std::int32_t status) const noexcept {
    if (on(L::debug)) put(L::debug, "Signing info unavailable: status=", status);
}

void PubLog::debugSecStaticCodeUnavailable(std::int32_t status) const noexcept {
    if (on(L::debug)) put(L::debug, "SecStaticCode unavailable: status=", status);
}

void PubLog::debugSecCodeUnavailable(std::int32_t status) const noexcept {
    if (on(L::debug)) put(L::debug, "SecCode unavailable (expected for user paths): status=", status);
}

void PubLog::debugIdentityViaProcPidpath(std::string_view label, std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "Identity resolved via proc_pidpath: ", label, ", path=", path);
}

void PubLog::debugIdentityViaSecCode(std::string_view label) const noexcept {
    if (on(L::debug)) put(L::debug, "Identity resolved via SecCode: ", label);
}

void PubLog::debugBlockDefaultRule(std::string_view app) const noexcept {
    if (on(L::debug)) put(L::debug, "[", app, "] → Block (default rule)");
}

void PubLog::debugNoParentForPath(std::string_view app, std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "[", app, "] No parent found for path: ", path);
}

// ---- Pending flows and synchronous interception ----

void PubLog::debugProxyServerBypass(bool udp, std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "[", kindWord(udp), " proxy-server bypass] path=", path);
}

void PubLog::debugSyncIntercept(bool udp, std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "[", kindWord(udp), " sync-intercept] path=", path);
}

// Gives the rule found by identifier when the process that made the flow has gone; "?" means no
// rule name was passed.
void PubLog::debugSyncInterceptMakerGone(bool udp, std::optional<std::string_view> ruleName) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", kindWord(udp), " sync-intercept] maker gone, its identifier's rule: ", orText(ruleName, "?"));
}

// TCP is fixed in the text here, unlike in the methods that take a udp flag, so this is not for
// UDP flows.
void PubLog::debugSyncInterceptMakerGonePid(std::span<const std::uint8_t> auditToken) const noexcept {
    if (!on(L::debug)) return;
    // The token's sixth little-endian word is the process identifier.
    std::uint32_t pid = 0;
    // The word covers bytes 20 to 23, so 24 bytes must be present before any is read; a shorter
    // token leaves pid at 0. The loop starts at the highest byte: D2 04 00 00 builds 0, 0, 4, then
    // 0x4D2, which is 1234. Reading byte by byte needs no alignment of the span.
    if (auditToken.size() >= 24)
        for (int i = 3; i >= 0; --i) pid = (pid << 8) | auditToken[20 + static_cast<std::size_t>(i)];
    // Cast back to signed so the number has the same type as the pids in the other lines.
    put(L::debug, "[TCP sync-intercept] maker gone pid=", static_cast<std::int32_t>(pid));
}

void PubLog::debugSyncInterceptAppNotKnown(std::string_view path) const noexcept {
    if (on(L::debug)) put(L::debug, "[TCP sync-intercept] app not known yet path=", path);
}

void PubLog::debugCachedProxyServerPass(std::string_view cacheID, std::string_view path) const noexcept {
    if (on(L::debug))
        put(L::debug, "Cached: [", cacheID, "] [PROXY-SERVER] → pass (answered by path, path=", path, ")");
}

// Logged when a resolution finished after the rules had changed, so its answer is not cached.
void PubLog::debugSkippedStaleCache(std::string_view cacheID) const noexcept {
    if (on(L::debug)) put(L::debug, "Skipped stale cache: [", cacheID, "] (rules changed during resolution)");
}

// TCP is stated as intercepted outright; udpToo says in the parentheses whether UDP is as well.
void PubLog::debugIdentityCachedDecisionMissing(std::string_view cacheID, bool udpToo) const noexcept {
    if (on(L::debug))
        put(L::debug, "Identity cached but decision missing for ", cacheID, ", intercepting TCP / UDP(", udpToo, ")");
}

// ---- Identity events ----

void PubLog::debugEventProcPidpathFailed(std::string_view name, std::int32_t pid,
                                         std::int32_t errorNumber) const noexcept {
    // The event name alone says what went wrong, since the text has no wording of its own. The
    // same holds for the event methods below, so the caller must pass a distinct name for each.
    if (on(L::debug)) put(L::debug, "[event=", name, "] pid=", pid, ", errno=", errorNumber);
}

void PubLog::debugEventInvalidPid(std::string_view name, std::int32_t pid) const noexcept {
    if (on(L::debug)) put(L::debug, "[event=", name, "] pid=", pid);
}

// Takes the whole token but logs its size alone, which is what the event is about; the bytes do
// not reach the log.
void PubLog::debugEventAuditTokenTooSmall(std::string_view name, std::span<const std::uint8_t> auditToken) const noexcept {
    if (on(L::debug)) put(L::debug, "[event=", name, "] size=", auditToken.size());
}

void PubLog::debugEventSecPathFailed(std::string_view name, std::string_view bundleID,
                                     std::int32_t status) const noexcept {
    if (on(L::debug)) put(L::debug, "[event=", name, "] bundleID=", bundleID, ", status=", status);
}

void PubLog::debugEventFallbackSigningId(std::string_view name, std::string_view identifier) const noexcept {
    if (on(L::debug)) put(L::debug, "[event=", name, "] identifier=", identifier);
}

void PubLog::debugEventPendingFlowUnresolved(std::string_view name) const noexcept {
    if (on(L::debug)) put(L::debug, "[event=", name, "]");
}

} // namespace muvelo
