/*
 * Declares a category logger whose members take the raw parts of one log line and leave the
 * wording to the implementation. Plain values arrive as views, numbers, spans or exception
 * references, while text that costs something to build arrives as a borrowed callable. Generic
 * writers accept finished text; the named members further down carry their level in their prefix:
 * info, debug or notice. The wrapped platform logger is the sole state, and five shared instances
 * cover flow, proxy, ipc, lifecycle and filter.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/log/Logger.h"

namespace muvelo {

using LogLevel = platform::log::Level;

// The extension's public logger: one value per log category. Every line is one finished public
// text. Info and debug members test their level first and, when it is off, describe no value,
// call no callable and allocate nothing. No member throws; a line that cannot be written is lost.
//
// Flow lines begin with "[" and the app label and "]"; event lines are "[event=" name "] " detail.
class PubLog {
public:
    // A borrowed callable, called only after the level test passes; valid for the call it is
    // passed to (a lambda written in the call's argument list is fine).
    template <class Signature>
    class Lazy;
    // Holds two pointers, one to the caller's callable and one to a small function that knows its
    // real type. Nothing is copied or allocated; the price is that the callable must outlive the
    // Lazy. A Lazy variable built from a temporary lambda would point at a dead object by the next
    // statement. As a parameter it works, because a temporary argument lives until the full call
    // expression ends.
    template <class R, class... Args>
    class Lazy<R(Args...)> {
    public:
        // Leaves both pointers null, which is how a caller says that there is no value: passing {}
        // for a Text selects the fallback word documented on the members that have one.
        Lazy() noexcept = default;
        // The callable is taken and invoked as const, so a mutable lambda is rejected at compile
        // time. Its result must convert to R implicitly: for Text, a lambda returning a string
        // literal fits, one returning std::string_view does not. Lazy itself is shut out, so
        // copying one copies its two pointers instead of wrapping one Lazy in another.
        template <class F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, Lazy> && std::is_invocable_r_v<R, const F&, Args...>)
        Lazy(const F& f) noexcept // NOLINT: implicit on purpose, callers pass lambdas
            : object_(static_cast<const void*>(&f)),
              call_([](const void* o, Args... a) -> R { return (*static_cast<const F*>(o))(std::forward<Args>(a)...); }) {}
        // Tells a bound Lazy from a default-made one. Test it before calling, since the call
        // operator jumps through the pointer without checking.
        explicit operator bool() const noexcept { return call_ != nullptr; }
        // Hands the stored address back to the function that casts it to its original type.
        // Calling twice runs the callable twice, so a text needed again should be kept in a local.
        R operator()(Args... a) const { return call_(object_, std::forward<Args>(a)...); }

    private:
        // Address of the caller's object with its type erased. It is borrowed, so destroying a
        // Lazy leaves the callable alone.
        const void* object_ = nullptr;
        // A plain function pointer is enough because the lambda assigned to it captures nothing;
        // the type F survives only in that lambda's body.
        R (*call_)(const void*, Args...) = nullptr;
    };
    using Text = Lazy<std::string()>;

    // Which resolver answered a direct resolution.
    enum class ResolverOrigin : std::uint8_t { askedByApp, observed, interface };
    // Mode words, in the case order of the configuration's own types.
    enum class Mode : std::uint8_t { proxy, direct, block };
    // off comes first, so a value-initialised DNSRedirect means no redirect.
    enum class DNSRedirect : std::uint8_t { off, proxyAppsOnly };
    // remote is the zero value here, so a value-initialised DNSResolution reads as remote.
    enum class DNSResolution : std::uint8_t { remote, local };
    // The order differs from Mode: block is 0 here but 2 there. Casting by number would turn
    // FailureBehavior::block into Mode::proxy, so convert case by case.
    enum class FailureBehavior : std::uint8_t { block, direct };
    // Why the filtered-block UDP handler dropped a datagram.
    enum class FilteredBlockDrop : std::uint8_t { filterMissDefaultProxy, filterMissDefaultBlock, filterHit };

    // The rule store's index sizes.
    struct IndexCounts {
        // Fields start at zero, so one that the caller leaves out reads as 0. Designated
        // initialisers have to follow the order declared here.
        std::size_t main = 0;
        std::size_t child = 0;
        std::size_t paths = 0;
        std::size_t exactPaths = 0;
        std::size_t fromEarlierTargets = 0;
        std::size_t prefixes = 0;
        std::size_t filters = 0;
        // A version rather than a size, hence the fixed 64-bit type beside the size_t counts.
        std::uint64_t filterVersion = 0;
    };

    // The one-argument constructor uses this, so the shared instances have it in common and differ
    // by category. Log filters keyed on the subsystem stop matching if it changes.
    static constexpr std::string_view extensionSubsystem = "com.ravik.Muvelo.MuveloCore";

    // Explicit, so a bare category string does not turn into a logger where a PubLog is expected.
    explicit PubLog(std::string_view category) : PubLog(extensionSubsystem, category) {}
    // For a category under a different subsystem. The class caches nothing here: a PubLog built
    // this way wraps a Logger of its own.
    PubLog(std::string_view subsystem, std::string_view category) : logger_(subsystem, category) {}

    // The shared instances come back as const references, which suffices because the writers are
    // const. Going through them avoids building a Logger for each line.
    static const PubLog& flow();
    static const PubLog& proxy();
    static const PubLog& ipc();
    static const PubLog& lifecycle();
    static const PubLog& filter();

    // Direct access to the wrapped logger, for calls this class does not offer. Text written
    // through it does not pass through the line forms built here.
    const platform::log::Logger& logger() const noexcept { return logger_; }
    // Lets a caller skip work that must happen before the logging call, such as computing a plain
    // argument.
    bool isEnabled(LogLevel level) const noexcept { return logger_.isEnabled(level); }

    // ---- Generic writers ----
    // "[event=" name "] " detail, or "[event=" name "]" for an empty detail.
    static std::string formatEvent(std::string_view name, std::string_view detail);

    // Differs from error() by name alone; both write at the error level, so the level does not
    // tell them apart in the log.
    void warning(std::string_view text) const noexcept; // error level, ungated
    void error(std::string_view text) const noexcept;   // error level, ungated
    void notice(std::string_view text) const noexcept;  // default level, ungated
    // Composes the event form, then writes without a level test. A failure while composing loses
    // the line instead of reaching the caller.
    void errorEvent(std::string_view name, std::string_view detail) const noexcept;
    // Text comes first and the level second, the reverse of the private write(). The test applies
    // to whichever level is given, so an error passed here can be dropped at this point, whereas
    // error() makes no such test.
    void log(std::string_view text, LogLevel type) const noexcept;
    // Gated, but the text already exists by the time the test runs. For text that is costly to
    // build, infoDeferred takes a callable instead.
    void info(std::string_view text) const noexcept;
    void debug(std::string_view text) const noexcept;
    // Hands makeText to the logger without calling it here. Forwarding keeps a temporary callable
    // movable and passes a named one by reference.
    template <class MakeText>
    void infoDeferred(MakeText&& makeText) const noexcept {
        logger_.logLazy(LogLevel::info, std::forward<MakeText>(makeText));
    }
    // The debug twin of infoDeferred; the level is the one difference.
    template <class MakeText>
    void debugDeferred(MakeText&& makeText) const noexcept {
        logger_.logLazy(LogLevel::debug, std::forward<MakeText>(makeText));
    }

    // ---- Proxy handshakes ----
    void infoSOCKS5TunnelEstablished(std::string_view host, std::uint16_t port) const noexcept;
    // Sending and sent are separate lines, so a log that stops after the first shows how far the
    // handshake got. The destination is given with the first alone.
    void infoSendingTrojanRequest(std::string_view host, std::uint16_t port) const noexcept;
    void infoTrojanRequestSent() const noexcept;
    void infoTrojanTunnelEstablished(std::string_view host, std::uint16_t port) const noexcept;
    void infoShadowsocksTunnelOpen(std::string_view host, std::uint16_t port) const noexcept;
    // shadowTLS: the version's index (0 for v2) in the low byte, bit 8 set when the handshake
    // server's certificate came Brotli-compressed.
    void infoShadowsocksOverShadowTLSOpen(std::string_view host, std::uint16_t port,
                                          std::uint16_t shadowTLS) const noexcept;
    void infoStartingSOCKS5UDPAssociate() const noexcept;
    // The target is the destination the proxy is asked to connect to, not the proxy's own address.
    void infoStartingHTTPConnect(std::string_view targetHost, std::uint16_t targetPort) const noexcept;
    void infoHTTPConnectEstablished() const noexcept;
    // Takes a count rather than the bytes themselves, so payload cannot reach the public log
    // through this line.
    void infoHTTPConnectEstablishedWithBytes(std::size_t bytes) const noexcept;
    void infoStartingSOCKS5Handshake(std::string_view targetHost, std::uint16_t targetPort) const noexcept;
    void debugSentSOCKS5Greeting() const noexcept;
    // The raw method byte of the server's choice. In SOCKS5, 0x00 means no authentication, 0x02
    // user name and password, and 0xFF that no offered method was acceptable.
    void debugServerSelectedAuthMethod(std::uint8_t methodByte) const noexcept;
    void debugSOCKS5AuthSucceeded() const noexcept;
    void debugSentSOCKS5Connect(std::string_view targetHost, std::uint16_t targetPort) const noexcept;
    void debugSOCKS5ConnectSucceeded() const noexcept;
    void infoSOCKS5HandshakeCompleted() const noexcept;
    void debugSentUDPAssociate() const noexcept;
    // The relay address is where SOCKS5 datagrams are sent once the association stands; their
    // final destination is a different address.
    void infoUDPAssociateSucceeded(std::string_view relayHost, std::uint16_t relayPort) const noexcept;
    // msAfterReady is an elapsed time that the caller works out beforehand, whether or not the
    // line ends up being written.
    void infoShadowsocksRequestOpened(std::string_view host, std::uint16_t port, std::uint64_t msAfterReady,
                                      bool withFirstBytes) const noexcept;
    // note is wording from the caller, so one member can serve several events of a pooled
    // connection.
    void infoPooledConnectionNote(std::string_view proxyName, std::string_view note) const noexcept;

    // ---- TCP flow handler, system proxy on this host, relay pump ----
    void infoHandlingTCPFlow(std::string_view bundleID, std::string_view host, std::uint16_t port,
                             std::string_view proxyName) const noexcept;
    // Label, host and port come in the same order as in infoHandlingTCPFlow, so the two lines of a
    // flow can be matched.
    void infoFlowClosedBeforeOpened(std::string_view bundleID, std::string_view host,
                                    std::uint16_t port) const noexcept;
    void infoProxyHandshakeEndedByStop(std::string_view bundleID, std::string_view host,
                                       std::uint16_t port) const noexcept;
    // Carries the label alone; the destination comes with infoDirectFallbackEstablished.
    void infoFallingBackToDirect(std::string_view bundleID) const noexcept;
    void infoDirectFallbackEstablished(std::string_view bundleID, std::string_view host,
                                       std::uint16_t port) const noexcept;
    // Label first, proxy second. Both are views, so the compiler does not notice a swapped pair;
    // the same holds for the next member.
    void infoPasswordUnreadableNoDirectFallback(std::string_view bundleID, std::string_view proxyName) const noexcept;
    void infoKillSwitchHoldsNoDirectFallback(std::string_view bundleID, std::string_view proxyName) const noexcept;
    void infoResolvedFakeMappedForTCPFlow(std::string_view bundleID, std::string_view hostName, std::string_view address,
                                          std::string_view dnsServer, ResolverOrigin origin) const noexcept;
    // target: the inbound request's host and port; none writes "?".
    void infoAppLeftBeforeReachedTold(std::string_view bundleID, Text target, const std::exception& error) const noexcept;
    // flowLabel none writes "unknown"; error none writes "success".
    void infoDuplicateOpenCompletionDropped(std::optional<std::string_view> flowLabel,
                                            const std::exception* error) const noexcept;
    // endpoint is a callable because turning an endpoint into text is work that a disabled level
    // should not pay for, while refusal is taken as ready text.
    void infoSystemProxyRefused(std::string_view bundleID, Text endpoint, std::string_view refusal) const noexcept;
    // The error is borrowed as a reference to std::exception, so a derived error keeps its own
    // what() text and nothing is sliced off.
    void infoSystemProxyFlowNotOpened(std::string_view bundleID, Text endpoint,
                                      const std::exception& error) const noexcept;
    // Two callables of the same type stand side by side, endpoint first and target second.
    // Swapping them compiles and writes a misleading line.
    void infoSystemProxyHandOnFailed(std::string_view bundleID, Text endpoint, Text target,
                                     const std::exception& error) const noexcept;
    void infoSystemProxyUnreachable(std::string_view bundleID, Text endpoint, const std::exception& error) const noexcept;
    // Same order as infoResolvedFakeMappedForTCPFlow: label, name, address, server, origin. Keep
    // the two alike, because four of the five are views.
    void infoResolvedForSystemProxy(std::string_view bundleID, std::string_view hostName, std::string_view address,
                                    std::string_view dnsServer, ResolverOrigin origin) const noexcept;
    void debugSystemProxyAskedNothing(std::string_view bundleID, Text endpoint) const noexcept;
    void infoStartingBidirectionalPump(std::string_view bundleID) const noexcept;
    // summary is deferred, while the byte count is a plain number that costs nothing to pass. Its
    // 64 bits keep counting past 4 GiB, where 32 bits would wrap to 0.
    void infoPumpStopped(std::string_view bundleID, Text summary, std::uint64_t bytesWrittenUpstream) const noexcept;
    void infoUpstreamClosedDuringTeardown(std::string_view bundleID, std::string_view endedBy) const noexcept;
    // closeReason none writes "without an error".
    void infoFlowWriteStillPendingClosing(std::string_view bundleID, Text closeReason) const noexcept;
    // `seconds`: how long the open direction stayed quiet (60 in the product).
    void infoHalfClosedRelayQuiet(std::string_view bundleID, std::int64_t seconds) const noexcept;
    // routeChange is built on demand, so a change that interrupts many flows at once does not
    // compose an unseen text for each one.
    void infoConnectionInterruptedByConfigurationChange(std::string_view bundleID, Text routeChange) const noexcept;
    // departureDetail is empty or begins with ", ".
    void infoUpstreamClosedAfterAppEnd(std::string_view bundleID, std::uint64_t milliseconds,
                                       std::string_view departureDetail) const noexcept;
    void infoUpstreamClosedTunnelStopping(std::string_view bundleID, std::uint64_t milliseconds) const noexcept;
    // The debug lines from here to the end of this group trace how a relay's directions end. Names
    // read from source to sink: FlowToUpstream is the app's data going out, UpstreamToFlow the
    // data coming back.
    void debugUpstreamEndedPassingOn(std::string_view bundleID) const noexcept;
    void debugFlowEOF(std::string_view bundleID) const noexcept;
    // The plain form and the Write form below split one direction's failures, so the log can show
    // which half of the copying went wrong.
    void debugFlowToUpstreamError(std::string_view bundleID, const std::exception& error) const noexcept;
    void debugFlowToUpstreamWriteError(std::string_view bundleID, const std::exception& error) const noexcept;
    void debugUpstreamEOF(std::string_view bundleID) const noexcept;
    // Keeps an end of stream that follows a layer failure distinguishable from the ordinary one
    // above.
    void debugUpstreamEOFAfterLayerFailure(std::string_view bundleID) const noexcept;
    void debugUpstreamToFlowError(std::string_view bundleID, const std::exception& error) const noexcept;
    void debugUpstreamToFlowWriteError(std::string_view bundleID, const std::exception& error) const noexcept;
    void debugUpstreamCancelled(std::string_view bundleID) const noexcept;
    void debugUpstreamNotViable(std::string_view bundleID) const noexcept;
    // After the time come two views, layerNote before departureDetail, so their order rests on the
    // caller.
    void debugUpstreamCancelledAfterAppEnd(std::string_view bundleID, std::uint64_t milliseconds,
                                           std::string_view layerNote, std::string_view departureDetail) const noexcept;
    // departureDetail is empty or begins with ", ".
    void debugUpstreamClosedWithLastBytesNotGone(std::string_view bundleID, std::uint64_t milliseconds,
                                                 std::string_view departureDetail) const noexcept;
    // how: "waiting: " or "failed: " and the error's text.
    void debugUpstreamEndedAfterAppEnd(std::string_view bundleID, std::string_view how, std::uint64_t milliseconds,
                                       std::string_view departureDetail) const noexcept;

    // ---- Direct paths and blocked flows (app label none writes "unknown") ----
    void infoDirectPassThroughFailed(std::optional<std::string_view> app, std::string_view destination,
                                     const std::exception& error) const noexcept;
    // Differs from infoAppLeftBeforeReachedTold in taking an optional label and a ready
    // destination, where that one takes a deferred target.
    void infoAppLeftBeforeReached(std::optional<std::string_view> app, std::string_view destination,
                                  const std::exception& error) const noexcept;
    // The server name precedes the destination. The short form below takes the same label and
    // destination without a name, so a caller that has none need not pass an empty one.
    void infoTCPFlowBlocked(std::optional<std::string_view> app, std::string_view serverName,
                            std::string_view destination) const noexcept;
    void infoTCPFlowBlockedShort(std::optional<std::string_view> app, std::string_view destination) const noexcept;
    // reason is text; the next member takes an exception instead. Two names keep the exception
    // undescribed until the level is known, where a single text parameter would make the caller
    // compose the reason early.
    void debugNoSNIForBlockedFlow(std::optional<std::string_view> app, std::string_view reason) const noexcept;
    void debugNoSNIForBlockedFlowError(std::optional<std::string_view> app, const std::exception& error) const noexcept;
    void debugBlockedFlowSentNothing(std::optional<std::string_view> app) const noexcept;
    void debugDirectFlowDiscovered(std::string_view identityLabel, std::string_view cliMarker,
                                   std::string_view flowText) const noexcept;

    // ---- Processes, connection holders, decisions ----
    void infoProcessArgs(std::int32_t pid, std::int32_t argc) const noexcept;
    void infoSharedBinaryDetected(std::int32_t pid, std::string_view path) const noexcept;
    // The span borrows the process ids, so a vector or an array can be passed without copying. One
    // path covers the whole list; the ambiguous form below has the pids but no path.
    void infoJudgedConnectionHolder(std::string_view connection, std::span<const std::int32_t> pids,
                                    std::string_view path) const noexcept;
    void infoConnectionHolderAmbiguous(std::string_view connection, std::span<const std::int32_t> pids) const noexcept;
    // Completes the set of holder lines: one path found, several candidates, and nobody.
    void infoNoConnectionHolder(std::string_view connection) const noexcept;
    void infoFlowSourceProcessExited(std::int32_t pid) const noexcept;
    void infoDiscoveryFallbackBlock(std::string_view bundleID) const noexcept;
    // defaultMode: proxy when the default target names an outbound.
    void infoLevel5DefaultMode(std::string_view bundleID, Mode defaultMode) const noexcept;
    // A flow's decision, at the default level so that every flow's decision shows: "[" label "]",
    // the marker, " to " and the destination when it is known, " → " and the route.
    void noticeFlowDecision(std::string_view label, std::string_view cliMarker, std::string_view destination,
                            std::string_view route) const noexcept;
    void infoProxyServerBypass(std::string_view bundleID, std::string_view path) const noexcept;
    void infoServesLocalProxyDirect(std::string_view bundleID) const noexcept;
    // A count is enough; the identities are not passed, so the line does not grow with the cache.
    void infoFlowDecisionCacheRebuilt(std::size_t identities) const noexcept;
    // The span needs contiguous std::string objects. A vector of strings converts by itself, a
    // vector of string views does not.
    void infoPolicyGroupsRetestAfterFailure(std::span<const std::string> groupNames) const noexcept;

    // ---- Identity resolution and pending flows ----
    void debugProcPidpathSucceeded(std::int32_t pid, std::string_view path) const noexcept;
    // label: the process's bundle identifier, or its executable path when it has none.
    void debugHostWorksFor(std::string_view label, std::string_view hostChain, std::int32_t pid,
                           std::string_view hostPath) const noexcept;
    // Four lines tell apart where a signing lookup stopped: no identifier in the information, no
    // information, no static code, no code object. The last three carry a status.
    void debugNoBundleIdentifierInSigningInfo() const noexcept;
    // The Security framework's OSStatus is a signed 32-bit integer, so int32_t carries it without
    // bringing that framework's headers into this one.
    void debugSigningInfoUnavailable(std::int32_t status) const noexcept;
    void debugSecStaticCodeUnavailable(std::int32_t status) const noexcept;
    void debugSecCodeUnavailable(std::int32_t status) const noexcept;
    // Records which route produced the label: the executable path here, the code signature in the
    // next member, which therefore has no path to give.
    void debugIdentityViaProcPidpath(std::string_view label, std::string_view path) const noexcept;
    void debugIdentityViaSecCode(std::string_view label) const noexcept;
    void debugBlockDefaultRule(std::string_view app) const noexcept;
    void debugNoParentForPath(std::string_view app, std::string_view path) const noexcept;
    // The flag stands first, and one member covers both kinds of flow. A string literal in its
    // place would still compile, since a pointer converts to bool.
    void debugProxyServerBypass(bool udp, std::string_view path) const noexcept;
    void debugSyncIntercept(bool udp, std::string_view path) const noexcept;
    // The rule name is optional, so a missing rule name stays distinct from an empty one.
    void debugSyncInterceptMakerGone(bool udp, std::optional<std::string_view> ruleName) const noexcept;
    // The pid is read from the token only when it holds at least 24 bytes, else 0 is written.
    void debugSyncInterceptMakerGonePid(std::span<const std::uint8_t> auditToken) const noexcept;
    void debugSyncInterceptAppNotKnown(std::string_view path) const noexcept;
    void debugCachedProxyServerPass(std::string_view cacheID, std::string_view path) const noexcept;
    void debugSkippedStaleCache(std::string_view cacheID) const noexcept;
    // Here the flag stands last, after cacheID, unlike the udp flag of the intercept lines above.
    void debugIdentityCachedDecisionMissing(std::string_view cacheID, bool udpToo) const noexcept;
    // The event members take the event's name first, as formatEvent does. errorNumber is passed by
    // value because the next library call may overwrite errno; copy it right after the call that
    // failed.
    void debugEventProcPidpathFailed(std::string_view name, std::int32_t pid, std::int32_t errorNumber) const noexcept;
    void debugEventInvalidPid(std::string_view name, std::int32_t pid) const noexcept;
    // A span carries its length, so a token that is too short can be described without reading
    // past its end.
    void debugEventAuditTokenTooSmall(std::string_view name, std::span<const std::uint8_t> auditToken) const noexcept;
    void debugEventSecPathFailed(std::string_view name, std::string_view bundleID, std::int32_t status) const noexcept;
    void debugEventFallbackSigningId(std::string_view name, std::string_view identifier) const noexcept;
    // An event without detail, the case in which formatEvent closes the bracket and stops: the
    // name x gives "[event=x]".
    void debugEventPendingFlowUnresolved(std::string_view name) const noexcept;

    // ---- Flow entry, bypass and hand-back ----
    void infoSystemResolverUDPRelayed() const noexcept;
    // The counterpart of the relayed line above. Neither takes an app or a destination, so
    // repeated lines cannot be told apart by their arguments.
    void infoSystemResolverUDPDeclined() const noexcept;
    void infoOwnMeasurementHandedBack(std::string_view destination) const noexcept;
    // The bypass lines put the destination first and, where they take the app, put it second. Many
    // lines above open with the app's label instead; both are views, so check the order at each
    // call.
    void infoBypassingLocalDestination(std::string_view destination) const noexcept;
    void infoBypassingNonRoutableDestination(std::string_view destination) const noexcept;
    void infoBypassingPrivateNoProxyReach(std::string_view destination, std::string_view app) const noexcept;
    void infoBypassingLocalLinkDestination(std::string_view destination, std::string_view app) const noexcept;
    void infoBypassingPrivateOutsideProxyReach(std::string_view destination, std::string_view app) const noexcept;
    void infoPassingThroughUnownedFakeAddress(std::string_view destination, std::string_view app) const noexcept;
    void infoTakingFakeAddressFromLocalProxy(std::string_view destination, std::string_view app,
                                             std::string_view hostName) const noexcept;
    // This pair opens with the app and has no destination, while the three relay lines that follow
    // open with the destination.
    void infoDeclinedDNSRelayedDirect(std::string_view app, std::string_view sender) const noexcept;
    void infoDeclinedNTPRelayedDirect(std::string_view app, std::string_view sender) const noexcept;
    void infoWakeWindowUDPRelayedDirect(std::string_view destination, std::string_view app,
                                        std::string_view sender) const noexcept;
    void infoIPv6SocketUDPRelayedDirect(std::string_view destination, std::string_view app,
                                        std::string_view sender) const noexcept;
    // The pid is a plain number from the caller. The process has exited, and the system may later
    // give the same number to another one.
    void infoExitedSenderUDPRelayedDirect(std::string_view destination, std::int32_t pid, std::string_view app,
                                          std::string_view sender) const noexcept;
    // remoteEndpoint: "host:port" of the flow; none writes "?".
    void infoOwnNamedUDPSenderGone(Text remoteEndpoint, std::int32_t senderPid) const noexcept;
    // The endpoint is deferred, but filterFlowID is a view and has to exist before the call.
    void debugOwnNamedUDPNoOtherSender(Text remoteEndpoint, std::string_view filterFlowID) const noexcept;
    // dialledHost none writes "none".
    void infoRelayingOwnUDPDirectly(std::string_view destination,
                                    std::optional<std::string_view> dialledHost) const noexcept;
    void debugFlowHasNoAuditToken() const noexcept;
    // port is text here, unlike the 16-bit ports of many members, so a value that is no number can
    // be passed as it came. Five views stand in a row: app, marker, host, port, detail.
    void debugTCPFlowFrom(std::string_view app, std::string_view cliMarker, std::string_view host,
                          std::string_view port, std::string_view detail) const noexcept;
    // Takes no host or port, since a UDP flow can exchange datagrams with several peers and need
    // not have a single destination.
    void debugUDPFlowFrom(std::string_view app, std::string_view cliMarker, std::string_view detail) const noexcept;
    // remoteHostName none writes "-".
    void debugUDPFlowNamed(std::string_view app, std::optional<std::string_view> remoteHostName) const noexcept;
    void infoUDPFlowDNSRedirectViaTCP(std::string_view app, std::string_view proxyName) const noexcept;
    // Adds the relay's kind between the app and the proxy name, so the proxy name moves from
    // second to third place compared with the TCP form.
    void infoUDPFlowDNSRedirectViaRelay(std::string_view app, std::string_view kind, std::string_view proxyName) const noexcept;
    // The app is the signing identifier when not empty, else the executable path, else "unknown".
    void infoSystemProxyHandedBackNoRule(std::string_view signingIdentifier, Text executablePath) const noexcept;

    // ---- UDP datagram pump ----
    void infoStartingUDPDatagramPump(std::string_view bundleID, std::string_view proxyKind) const noexcept;
    void infoUDPDatagramPumpStopped(std::string_view bundleID, std::string_view stopReason) const noexcept;
    // One line for the first datagram keeps a busy flow from filling the log. The caller has to
    // know which datagram is first, as this class holds no counters.
    void infoFirstProxiedDatagram(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                  std::string_view proxyKind, std::string_view proxyName) const noexcept;
    void infoUDPRelayReady(std::string_view bundleID, std::string_view proxyKind, std::string_view proxyName,
                           std::size_t queuedDatagrams) const noexcept;
    // Label, kind and name stand in the same order as in infoUDPRelayReady, with the reason in
    // place of the queue count.
    void infoUDPRelayReplaced(std::string_view bundleID, std::string_view proxyKind, std::string_view proxyName,
                              std::string_view reason) const noexcept;
    void infoUDPRelayConnectionCancelled(std::string_view bundleID) const noexcept;
    void infoUDPRelayClosedByProxy(std::string_view bundleID) const noexcept;
    // For a control connection that ended with an error; the next member is for one that closed
    // without. In SOCKS5 the UDP association ends with its TCP connection, so either line explains
    // why datagrams stop passing.
    void infoTCPControlConnectionFailed(std::string_view bundleID, const std::exception& error) const noexcept;
    void infoTCPControlConnectionClosed(std::string_view bundleID) const noexcept;
    // A double allows fractions of a second, unlike the whole seconds of infoHalfClosedRelayQuiet.
    // Numbers convert silently between the two types, so swapping time and relay count compiles.
    void infoUDPFlowQuietRelaysLetGo(std::string_view bundleID, double quietSeconds,
                                     std::size_t relays) const noexcept;
    void infoUDPProxyFailedClosingFlow(std::string_view bundleID) const noexcept;
    void infoDirectUDPRelayCreated(std::string_view bundleID, std::string_view purpose) const noexcept;
    void infoFakeIPDNSAnsweringLocally(std::string_view bundleID) const noexcept;
    void infoAAAAFilteredProxyIPv6Unhealthy(std::string_view bundleID) const noexcept;
    // Gives the server's host without a port; the filtered-block counterpart further down takes
    // both.
    void infoPassingThroughForeignFakeIPDNS(std::string_view bundleID, std::string_view dnsServerHost) const noexcept;
    // queriedName none writes "?".
    void infoOwnMeasurementLookupStaysOnOriginalResolver(std::string_view bundleID,
                                                         std::optional<std::string_view> queriedName,
                                                         std::string_view dnsHost, std::uint16_t dnsPort) const noexcept;
    // Has the same parameters as the measurement line above and the always-real line below. The
    // member called is what records why the name keeps its resolver.
    void infoProxyServerNameStaysOnOriginalResolver(std::string_view bundleID, std::optional<std::string_view> queriedName,
                                                    std::string_view dnsHost, std::uint16_t dnsPort) const noexcept;
    void infoAlwaysRealIPDomainStaysOnOriginalResolver(std::string_view bundleID,
                                                       std::optional<std::string_view> queriedName,
                                                       std::string_view dnsHost, std::uint16_t dnsPort) const noexcept;
    // Unlike the three lines before it, this one takes no resolver address.
    void infoLocalScopeQueryStaysOnOriginalResolver(std::string_view bundleID,
                                                    std::optional<std::string_view> queriedName) const noexcept;
    void infoFakeIPUDPDomainSentUpstream(std::string_view bundleID, std::string_view fakeAddress,
                                         std::string_view domain) const noexcept;
    // domainForIP is asked (with the address as a host-order number) only when fakeAddress is an
    // IPv4 address; "?" is written otherwise or when it knows no name.
    void infoFakeIPUDPHostnameMismatch(std::string_view bundleID, std::string_view fakeAddress,
                                       Lazy<std::optional<std::string>(std::uint32_t)> domainForIP,
                                       std::string_view hostName) const noexcept;

    // ---- UDP handlers and the DNS-over-TCP handler ----
    void infoDroppedUDPFlowReleased(std::string_view bundleID, std::string_view stopReason,
                                    std::uint64_t datagrams) const noexcept;
    // The four stop lines of this group share label, reason and datagram total. Being separate
    // members, they let the log tell which handler ended.
    void infoDirectEntryUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                   std::uint64_t datagrams) const noexcept;
    void infoFilteredBlockUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                     std::uint64_t datagrams) const noexcept;
    void infoFilteredDirectUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                      std::uint64_t datagrams) const noexcept;
    // There is no label parameter, so an app is named only if refusalText contains its name.
    void infoUDPRefusedFlowStaysOpen(std::string_view refusalText) const noexcept;
    void infoAppClosedItsSide(std::string_view bundleID, std::string_view sessionLabel) const noexcept;
    void infoDirectEntryUDPDNSAnsweredLocally(std::string_view bundleID, std::string_view directEntryName,
                                              std::string_view interfaceName) const noexcept;
    void infoDirectEntryDNSFakeIP(std::string_view bundleID) const noexcept;
    void infoDirectEntryUDPFilterMissDropped(std::string_view bundleID, std::string_view host,
                                             std::uint16_t port) const noexcept;
    // The mode comes as an enumeration, so its word can be taken from modeWord and match the other
    // lines.
    void infoFilteredBlockUDPStarted(std::string_view bundleID, Mode defaultMode) const noexcept;
    void infoFilteredBlockDNSFakeIP(std::string_view bundleID) const noexcept;
    void infoAAAAFilteredDefaultProxyIPv6Unhealthy(std::string_view bundleID) const noexcept;
    void infoFilteredBlockPassingThroughForeignFakeIPDNS(std::string_view bundleID, std::string_view dnsHost,
                                                         std::uint16_t dnsPort) const noexcept;
    // why is wording from the caller, so a further reason does not need a further member.
    void infoFilteredBlockDNSOriginalResolver(std::string_view bundleID, std::string_view why) const noexcept;
    void infoFilteredBlockDNSUpstreamDropped(std::string_view bundleID) const noexcept;
    // Two of the causes are filter misses, split by the default that applied, and the third is a
    // hit. Another reason to drop needs an enumerator and its wording.
    void infoFilteredBlockUDPDropped(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                     FilteredBlockDrop cause) const noexcept;
    // filterMisses is text, where the start line of the block handler takes a Mode.
    void infoFilteredDirectUDPStarted(std::string_view bundleID, std::string_view filterMisses) const noexcept;
    void infoFilteredDirectPrivateDestination(std::string_view bundleID, std::string_view host,
                                              std::uint16_t port) const noexcept;
    // Takes the default mode rather than a FilteredBlockDrop, because that enumeration describes
    // the other handler.
    void infoFilteredDirectUDPDropped(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                      Mode defaultMode) const noexcept;
    // The DNS-over-TCP lines from here on take no app label. A line can be tied to a flow only by
    // the names and servers it gives.
    void infoDNSTCPFakeIPAnsweringLocally() const noexcept;
    void infoDNSTCPAAAAFiltered() const noexcept;
    void infoDNSTCPAlwaysRealIPDomain(std::optional<std::string_view> queriedName,
                                      std::string_view resolverHost) const noexcept;
    // Shares its two parameters with the neighbours on either side, so calling the wrong one
    // compiles and logs the wrong reason.
    void infoDNSTCPOwnMeasurementLookup(std::optional<std::string_view> queriedName,
                                        std::string_view resolverHost) const noexcept;
    void infoDNSTCPProxyServerName(std::optional<std::string_view> queriedName,
                                   std::string_view resolverHost) const noexcept;
    void infoDNSTCPLocalScopeQuery(std::optional<std::string_view> queriedName) const noexcept;
    void infoDNSTCPPassingThroughForeignFakeIPDNS(std::string_view resolverHost) const noexcept;
    // Two servers appear: resolverHost is the one being replaced, remoteDNSServer with its port
    // the one used instead. Swapping the two views compiles and reverses the meaning.
    void infoDNSTCPRedirecting(std::string_view resolverHost, std::string_view remoteDNSServer,
                               std::uint16_t remoteDNSPort) const noexcept;
    // proxyKindCaseName: the kind's case name ("socks5TLS"), not its display name.
    void infoDNSTCPForwarding(std::string_view proxyName, std::string_view proxyKindCaseName,
                              std::string_view remoteDNSServer, std::uint16_t remoteDNSPort) const noexcept;
    // A numeric port, while the dropped form below takes the port as text.
    void infoDNSTCPNonDNSPrivateDirect(std::string_view host, std::uint16_t port) const noexcept;
    // port: the endpoint's port text as the platform gives it.
    void infoDNSTCPNonDNSDropped(std::string_view host, std::string_view port) const noexcept;

    // ---- Direct DNS, UDP relays, DNS-over-TCP forwarder ----
    void infoResolvedFakeMapped(std::optional<std::string_view> app, std::string_view hostName, std::string_view ipv4,
                                std::string_view resolver, ResolverOrigin origin) const noexcept;
    // Takes the same arguments as infoResolvedFakeMapped, so a caller can switch between them
    // without rearranging anything.
    void infoResolvedFakeMappedUncached(std::optional<std::string_view> app, std::string_view hostName,
                                        std::string_view ipv4, std::string_view resolver,
                                        ResolverOrigin origin) const noexcept;
    // Resolver first, then name: the reverse of infoResolvedFakeMapped, where the name comes
    // before the resolver.
    void debugDirectDNSFailed(std::string_view resolver, std::string_view name,
                              const std::exception& error) const noexcept;
    void debugDirectDNSNoARecord(std::string_view resolver, std::string_view name) const noexcept;
    // DNS matches an answer to its query by a 16-bit transaction id, so an answer with another id
    // does not belong to this query.
    void debugDirectDNSForeignTransactionID(std::string_view resolver, std::string_view name) const noexcept;
    // Has no resolver parameter, since there is none to name yet.
    void debugDirectDNSNoResolverYet(std::string_view name) const noexcept;
    void debugDNSTCPHandlerStopped(std::string_view bundleID, std::string_view stopReason) const noexcept;
    void debugDNSTCPResentUnanswered(std::size_t queries) const noexcept;
    // queries is a count and slot an identifier. Both are integers, so a swapped pair compiles.
    void debugDNSTCPSentWaitingQueries(std::size_t queries, std::int64_t slot) const noexcept;
    // slot can tie this line to debugDNSTCPSentWaitingQueries, but that one needs the debug level
    // and is missing from a log kept at info.
    void infoDNSTCPIdleTimeout(std::int64_t slot) const noexcept;
    void debugReceivedDatagramsFromFlow(std::string_view bundleID, std::size_t datagrams) const noexcept;
    void debugUDPBlockedFilterMiss(std::string_view bundleID, std::string_view hostName,
                                   std::uint16_t port) const noexcept;
    void debugUDPRelayStillCannotBeBuilt(std::string_view bundleID, std::string_view proxyName,
                                         const std::exception& error) const noexcept;
    // The datagram lines borrow the payload as a span and leave describing it to the member,
    // behind the level test. A text parameter would have to be composed for each packet, seen or
    // not.
    void debugUDPDirectFromEndpoint(std::string_view bundleID, std::string_view endpointHost, std::uint16_t port,
                                    std::span<const std::uint8_t> datagram) const noexcept;
    void debugUDPDirect(std::string_view bundleID, std::string_view host, std::uint16_t port,
                        std::span<const std::uint8_t> datagram) const noexcept;
    void debugUDPDirectFilterMiss(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                  std::span<const std::uint8_t> datagram) const noexcept;
    // The time is in microseconds, where other lines use milliseconds. The platform's gid_t is an
    // unsigned 32-bit number, hence the type.
    void debugRelayingAsSender(std::string_view bundleID, std::uint32_t gid, std::uint64_t microseconds) const noexcept;
    // logPrefix stands where other members take an app label, so the caller decides how the line
    // begins.
    void debugRelayingDirect(std::string_view logPrefix, std::optional<std::string_view> interfaceName) const noexcept;
    void debugPassThroughStopped(std::string_view logPrefix, std::string_view stopReason,
                                 Text tallySummary) const noexcept;
    // The number is the caller's reading at that moment; this class does not count sessions.
    void debugRemovedUDPFlowSession(std::size_t liveSessions) const noexcept;

    // ---- Content filter, rule store, app inventory, settings ----
    // serving is read only when the line is written.
    void infoContentFilterStarting(Lazy<bool()> serving) const noexcept;
    void infoContentFilterEveryNewFlow() const noexcept;
    // One member reports both states, so going on duty and coming off it keep the same form.
    void infoContentFilterDuty(bool onDuty, std::string_view reason) const noexcept;
    // dropped comes before allowed. Both are 64-bit totals, so a swapped pair compiles and inverts
    // the report.
    void infoContentFilterStopping(std::string_view stopReason, std::uint64_t dropped,
                                   std::uint64_t allowed) const noexcept;
    // flowDescription is deferred because a content filter can see many flows in a short time, and
    // describing one builds a string.
    void infoKillSwitchAllowsSystemDNS(std::string_view app, Text flowDescription) const noexcept;
    // droppedSoFar is a running total that the caller keeps, since this member is const and the
    // class has no counters.
    void infoKillSwitchHolds(std::string_view app, Text flowDescription, std::uint64_t droppedSoFar) const noexcept;
    void infoSyncedRules(std::size_t rules) const noexcept;
    // Eight numbers travel in one struct because separate parameters of like type would be easy to
    // misplace.
    void infoIndexesRebuilt(const IndexCounts& counts) const noexcept;
    // unwatched stands beside directories so that an incomplete watch shows in the log.
    void infoWatchingRulePathDirectories(std::size_t directories, std::size_t unwatched) const noexcept;
    void infoLocalProxyPortsChanged(std::size_t learnedPaths) const noexcept;
    // The empty case has a line of its own, so the next member need not be called with an empty
    // list.
    void infoNoProxyEndpointServedHere() const noexcept;
    // The ports are written sorted, as "[1080, 7890]".
    void infoProxyEndpointsServedHere(std::span<const std::uint16_t> ports) const noexcept;
    void infoAppInventoryScanned(std::size_t apps, std::size_t folders, std::uint64_t milliseconds) const noexcept;
    // The old count comes first: growing from 3 folders to 5 is passed as 3, 5.
    void infoAppInventoryFoldersChanged(std::size_t from, std::size_t to) const noexcept;
    // Each setting has its own scoped enumeration, so arguments in the wrong order do not compile,
    // as they would with strings or flags.
    void infoProxySettingsUpdatedModes(DNSRedirect redirect, DNSResolution resolution,
                                       FailureBehavior failure) const noexcept;
    void infoProxySettingsSynced(DNSRedirect redirect, DNSResolution resolution) const noexcept;
    void infoOwnConnectionsProbe(std::string_view results) const noexcept;
    void infoDiscoveryTurnedOff() const noexcept;
    void infoPowerNotificationsRegistered() const noexcept;

    // ---- Lifecycle and network changes ----
    // localProxy: the flows come from the local proxy, and the line says so instead of "transparent".
    void infoStartingTransparentProxy(bool localProxy) const noexcept;
    void infoStartReportedServing() const noexcept;
    void infoTransparentProxyStarted(bool localProxy) const noexcept;
    // Three members cover a stop that arrives during the start: before it, in the configuration
    // step and in the settings step. The line written shows which step was cut short.
    void infoStartProxyStoppedBeforeStart() const noexcept;
    void infoStoppedWhileStartingConfiguration() const noexcept;
    void infoStoppedWhileStartingSettings() const noexcept;
    // localProxy has to match the value given to the starting and started lines, or one run would
    // be logged under two descriptions.
    void infoStoppingTransparentProxy(std::string_view stopReason, bool localProxy) const noexcept;
    // endedSession: the serving session that was live, none when there was none.
    void infoProxyNotServingStopping(std::optional<std::uint64_t> endedSession) const noexcept;
    // UDP sessions first, then TCP upstreams; both are size_t, and nothing but the order tells
    // them apart.
    void infoStoppingFlows(std::size_t udpSessions, std::size_t tcpUpstreams) const noexcept;
    void infoProxySettingsUpdated(std::string_view redirectText, std::string_view alwaysRealSummary,
                                  bool interruptOnGroupSwitch) const noexcept;
    // Server and port belong to a redirect that is on; infoDNSRedirectOff below takes neither.
    void infoDNSRedirectProxyAppsOnly(std::string_view remoteDNSServer, std::uint16_t port) const noexcept;
    void infoDNSRedirectOff() const noexcept;
    // The count is passed next to the list, so it can be written without parsing endpointList. The
    // caller keeps the two in agreement.
    void infoLinkLocalDNSServersClaimed(std::size_t claimed, std::string_view endpointList) const noexcept;
    void infoTunnelRulesAppliedAgain(std::size_t claimed, std::string_view endpointList) const noexcept;
    void infoTunnelRulesChanged(std::string_view change) const noexcept;
    // The summary and the census below are deferred whole. Gathering done inside the callable is
    // skipped too when info is off, so keep it there rather than before the call.
    void infoPacketFilterSummary(Text summary) const noexcept;
    void infoResourceCensus(Text report) const noexcept;
    void infoNetworkScopedStateReset(std::string_view occasion) const noexcept;
    void infoGroupTestResultsDropped() const noexcept;
    // Takes two counts, so the addresses themselves stay out of this line.
    void infoLocalInterfaceSnapshotRefreshed(std::size_t addresses, std::size_t linkNetworks) const noexcept;
    // Being fully awake is logged at info while the two lines below are debug, so a log kept at
    // info can show this one without them.
    void infoSystemFullyAwake() const noexcept;
    void debugSystemGoingToSleep() const noexcept;
    void debugSystemWakingUp() const noexcept;
    // The wake window's note is taken whatever the level, so the window always learns of the
    // sleep or wake; only its line depends on the level.
    void infoWakeWindowSleepLine(Text noteSleep) const noexcept;
    // The callable has a side effect here, which makes this and the sleep line the exception to
    // leaving callables uncalled at a disabled level. Gating it like the others would lose the
    // wake note whenever info is off.
    void infoWakeWindowWakeLine(Text noteWake) const noexcept;
    // The message arrives as raw bytes; nothing in the type promises that they are valid text.
    void debugReceivedAppMessage(std::span<const std::uint8_t> message) const noexcept;


private:
    // The gate used by log(). Test and write are separate calls, so work such as composing a text
    // can sit between them.
    bool on(LogLevel level) const noexcept { return logger_.isEnabled(level); }
    // The exit shared by the generic text writers. Gating is left to its callers, which is why
    // error() and log() can both use it.
    void write(LogLevel level, std::string_view text) const noexcept;
    // Joins the pieces into one text of the right size and writes it, ungated.
    template <class... Pieces>
    void put(LogLevel level, const Pieces&... pieces) const noexcept;

    // Set at construction and used through const members alone, so one instance can serve many
    // callers.
    platform::log::Logger logger_;
};

} // namespace muvelo
