/*
 * Pins the log lines that tell which program a flow belongs to and what was decided for it. The
 * first test covers the info and notice lines about processes, connection holders and decisions;
 * the second covers the debug lines about resolving an identity and about flows that wait for one.
 * Both pass checkRows a table of label, writing closure, level, category and expected text, and
 * share the constants at the top for writers that take a list or raw bytes. Those constants have
 * static storage, so the closures can use them without capturing anything.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "CatalogueHarness.h"

namespace muvelo::testing {
namespace {

using Mode = PubLog::Mode;

// With a single holder the list prints as the bare number, "pid 412", with no separator.
constexpr std::int32_t onePid[] = {412};
// Deliberately useful in descending order: the expected "412,97" shows that pids keep the order
// they were given in and are joined by a comma without a space.
constexpr std::int32_t twoPids[] = {412, 97};
// Names are joined differently from pids, by a comma and a space: "Auto, Streaming".
const std::string groups[] = {"Auto", "Streaming"};

// A 24-byte token whose sixth little-endian word is 4660 (0x1234).
constexpr std::array<std::uint8_t, 24> token24 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0};
// One byte too short to hold the sixth word, which takes bytes 20 to 23. The pid line must then
// print pid=0 instead of reading past the end, and the audit-token event line reports the length
// itself, size=23.
constexpr std::array<std::uint8_t, 23> token23 = {};

// A flow decision is put together from optional pieces. With a destination it reads "[com.app] to
// example.com:443 → Block"; with an empty one the word "to" goes as well, leaving "[unidentified
// source] → Block (default rule)". The tag " [CLI]" brings its own leading space, so an empty tag
// leaves no gap. An IPv6 destination arrives with its brackets already in place. Pids are printed
// signed, as PID=-1 shows, and each of the three modes used here, proxy, direct and block, has its
// own row.
TEST(PubLogCatalogue, ProcessesHoldersAndDecisions) {
    // Serves most rows; the three rows that call PubLog::ipc() or PubLog::proxy() themselves
    // expect that logger's category instead of "flow".
    const auto& f = PubLog::flow();
    // An empty group list is not treated specially: the joined names are then empty text between
    // two fixed spaces, which is why the last row expects a double space after "Policy groups:".
    // Trimming that space in the row would make it fail.
    checkRows({
        {"infoProcessArgs", [&] { f.infoProcessArgs(412, 3); }, info, "flow", "ProcessArgs: PID=412, argc=3"},
        {"infoSharedBinaryDetected", [&] { f.infoSharedBinaryDetected(-1, "/usr/bin/python3"); }, info, "flow",
         "SharedBinary detected: PID=-1, path=/usr/bin/python3 — resolving argv"},
        {"infoJudgedConnectionHolder one", [&] { f.infoJudgedConnectionHolder("udp 1.2.3.4:53", onePid, "/usr/bin/dig"); },
         info, "flow", "Judged as the process holding udp 1.2.3.4:53: pid 412 path=/usr/bin/dig"},
        {"infoJudgedConnectionHolder two", [&] { f.infoJudgedConnectionHolder("c", twoPids, "/p"); }, info, "flow",
         "Judged as the process holding c: pid 412,97 path=/p"},
        {"infoConnectionHolderAmbiguous", [&] { f.infoConnectionHolderAmbiguous("c", twoPids); }, info, "flow",
         "Different programs hold a connection like c: pids 412,97; judged as none of them"},
        {"infoNoConnectionHolder", [&] { f.infoNoConnectionHolder("c"); }, info, "flow", "No process holds c"},
        {"infoFlowSourceProcessExited", [&] { f.infoFlowSourceProcessExited(77); }, info, "flow",
         "Source of the flow cannot be identified: its process (pid 77) has exited"},
        {"noticeFlowDecision unidentified", [&] { f.noticeFlowDecision("unidentified source", "", "", "Block (default rule)"); },
         LogLevel::notice, "flow", "[unidentified source] → Block (default rule)"},
        {"infoDiscoveryFallbackBlock", [&] { f.infoDiscoveryFallbackBlock("com.app"); }, info, "flow",
         "[com.app] Discovery fallback → block"},
        {"infoLevel5DefaultMode proxy", [&] { f.infoLevel5DefaultMode("com.app", Mode::proxy); }, info, "flow",
         "[com.app] Level 5: using default mode=proxy"},
        {"infoLevel5DefaultMode direct", [&] { f.infoLevel5DefaultMode("com.app", Mode::direct); }, info, "flow",
         "[com.app] Level 5: using default mode=direct"},
        {"infoLevel5DefaultMode block", [&] { f.infoLevel5DefaultMode("com.app", Mode::block); }, info, "flow",
         "[com.app] Level 5: using default mode=block"},
        {"noticeFlowDecision", [&] { f.noticeFlowDecision("com.app", "", "example.com:443", "Block"); }, LogLevel::notice, "flow",
         "[com.app] to example.com:443 → Block"},
        {"noticeFlowDecision CLI", [&] { f.noticeFlowDecision("curl", " [CLI]", "[2001:db8::1]:80", "Proxy via Tokyo"); },
         LogLevel::notice, "flow", "[curl] [CLI] to [2001:db8::1]:80 → Proxy via Tokyo"},
        {"infoProxyServerBypass", [&] { f.infoProxyServerBypass("com.app", "/opt/proxy"); }, info, "flow",
         "[com.app] Proxy server bypass: path=/opt/proxy, forcing direct"},
        {"infoServesLocalProxyDirect", [&] { f.infoServesLocalProxyDirect("com.app"); }, info, "flow",
         "[com.app] Serves a local proxy — routing its egress back in would loop → Direct"},
        {"infoFlowDecisionCacheRebuilt", [&] { PubLog::ipc().infoFlowDecisionCacheRebuilt(12); }, info, "ipc",
         "Rebuilt flow decision cache for 12 identities"},
        {"infoPolicyGroupsRetestAfterFailure", [&] { PubLog::proxy().infoPolicyGroupsRetestAfterFailure(groups); }, info,
         "proxy", "Policy groups: Auto, Streaming retest after a failure through their current member"},
        {"infoPolicyGroupsRetestAfterFailure none", [&] { PubLog::proxy().infoPolicyGroupsRetestAfterFailure({}); },
         info, "proxy", "Policy groups:  retest after a failure through their current member"},
    });
}

// Several writers take a flag for the protocol, where false prints TCP and true prints UDP;
// debugIdentityCachedDecisionMissing instead prints the flag itself, as "UDP(true)". A missing
// rule name, passed as std::nullopt, becomes "?". For the pid taken from a token, bytes 0x34 and
// 0x12 at offsets 20 and 21 give 0x34 + 0x12 * 256 = 52 + 4608 = 4660. Status codes keep their
// sign, for example status=-67062.
TEST(PubLogCatalogue, IdentityResolutionAndPendingFlows) {
    const auto& f = PubLog::flow();
    // The rows with "event" in their names expect the shape that PubLog::formatEvent gives:
    // "[event=name]", then a space and the details. The event name comes from the caller, so the
    // writer fixes only the detail part, such as "pid=8, errno=3". The last row has no details and
    // must end at the closing bracket, without a trailing space.
    checkRows({
        {"debugProcPidpathSucceeded", [&] { f.debugProcPidpathSucceeded(5, "/bin/x"); }, debug, "flow",
         "proc_pidpath succeeded: PID=5, path=/bin/x"},
        {"debugHostWorksFor", [&] { f.debugHostWorksFor("org.helper", "org.app ← org.helper", 9, "/opt/app/bin/app"); },
         debug, "flow", "[org.helper] Host → org.app ← org.helper (pid 9 works for /opt/app/bin/app)"},
        {"debugNoBundleIdentifierInSigningInfo", [&] { f.debugNoBundleIdentifierInSigningInfo(); }, debug, "flow",
         "No bundle identifier in signing info"},
        {"debugSigningInfoUnavailable", [&] { f.debugSigningInfoUnavailable(-67062); }, debug, "flow",
         "Signing info unavailable: status=-67062"},
        {"debugSecStaticCodeUnavailable", [&] { f.debugSecStaticCodeUnavailable(-1); }, debug, "flow",
         "SecStaticCode unavailable: status=-1"},
        {"debugSecCodeUnavailable", [&] { f.debugSecCodeUnavailable(3); }, debug, "flow",
         "SecCode unavailable (expected for user paths): status=3"},
        {"debugIdentityViaProcPidpath", [&] { f.debugIdentityViaProcPidpath("curl", "/usr/bin/curl"); }, debug, "flow",
         "Identity resolved via proc_pidpath: curl, path=/usr/bin/curl"},
        {"debugIdentityViaSecCode", [&] { f.debugIdentityViaSecCode("org.app"); }, debug, "flow",
         "Identity resolved via SecCode: org.app"},
        {"debugBlockDefaultRule", [&] { f.debugBlockDefaultRule("org.app"); }, debug, "flow",
         "[org.app] → Block (default rule)"},
        {"debugNoParentForPath", [&] { f.debugNoParentForPath("org.app", "/a/b"); }, debug, "flow",
         "[org.app] No parent found for path: /a/b"},
        {"debugProxyServerBypass TCP", [&] { f.debugProxyServerBypass(false, "/p"); }, debug, "flow",
         "[TCP proxy-server bypass] path=/p"},
        {"debugProxyServerBypass UDP", [&] { f.debugProxyServerBypass(true, "/p"); }, debug, "flow",
         "[UDP proxy-server bypass] path=/p"},
        {"debugSyncIntercept UDP", [&] { f.debugSyncIntercept(true, "/p"); }, debug, "flow",
         "[UDP sync-intercept] path=/p"},
        {"debugSyncInterceptMakerGone", [&] { f.debugSyncInterceptMakerGone(false, "Browsers"); }, debug, "flow",
         "[TCP sync-intercept] maker gone, its identifier's rule: Browsers"},
        {"debugSyncInterceptMakerGone no rule", [&] { f.debugSyncInterceptMakerGone(true, std::nullopt); }, debug, "flow",
         "[UDP sync-intercept] maker gone, its identifier's rule: ?"},
        {"debugSyncInterceptMakerGonePid", [&] { f.debugSyncInterceptMakerGonePid(token24); }, debug, "flow",
         "[TCP sync-intercept] maker gone pid=4660"},
        {"debugSyncInterceptMakerGonePid short token", [&] { f.debugSyncInterceptMakerGonePid(token23); }, debug, "flow",
         "[TCP sync-intercept] maker gone pid=0"},
        {"debugSyncInterceptAppNotKnown", [&] { f.debugSyncInterceptAppNotKnown("/p"); }, debug, "flow",
         "[TCP sync-intercept] app not known yet path=/p"},
        {"debugCachedProxyServerPass", [&] { f.debugCachedProxyServerPass("org.app", "/p"); }, debug, "flow",
         "Cached: [org.app] [PROXY-SERVER] → pass (answered by path, path=/p)"},
        {"debugSkippedStaleCache", [&] { f.debugSkippedStaleCache("org.app"); }, debug, "flow",
         "Skipped stale cache: [org.app] (rules changed during resolution)"},
        {"debugIdentityCachedDecisionMissing", [&] { f.debugIdentityCachedDecisionMissing("org.app", true); }, debug,
         "flow", "Identity cached but decision missing for org.app, intercepting TCP / UDP(true)"},
        {"debugEventProcPidpathFailed", [&] { f.debugEventProcPidpathFailed("identity-proc-pidpath-failed", 8, 3); },
         debug, "flow", "[event=identity-proc-pidpath-failed] pid=8, errno=3"},
        {"debugEventInvalidPid", [&] { f.debugEventInvalidPid("identity-invalid-pid", 0); }, debug, "flow",
         "[event=identity-invalid-pid] pid=0"},
        {"debugEventAuditTokenTooSmall", [&] { f.debugEventAuditTokenTooSmall("identity-audit-token-too-small", token23); },
         debug, "flow", "[event=identity-audit-token-too-small] size=23"},
        {"debugEventSecPathFailed", [&] { f.debugEventSecPathFailed("identity-sec-path-failed", "org.app", -2); }, debug,
         "flow", "[event=identity-sec-path-failed] bundleID=org.app, status=-2"},
        {"debugEventFallbackSigningId", [&] { f.debugEventFallbackSigningId("identity-fallback-signing-id", "org.x"); },
         debug, "flow", "[event=identity-fallback-signing-id] identifier=org.x"},
        {"debugEventPendingFlowUnresolved", [&] { f.debugEventPendingFlowUnresolved("pending-flow-identity-unresolved"); },
         debug, "flow", "[event=pending-flow-identity-unresolved]"},
    });
}

} // namespace
} // namespace muvelo::testing
