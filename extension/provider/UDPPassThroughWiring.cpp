/*
 * Connects the UDP pass-through policy to the provider and the system in two steps. live() fills a
 * plain struct with the real collaborators, and udpPassThroughEnvironment() turns such a struct
 * into the callbacks the policy calls. Optional parts that are absent leave their callbacks unset,
 * while the wake window's callbacks are set in every case and do nothing when it does not apply.
 * The census and the window are held by raw pointer, so they must outlive the environment as well
 * as the wiring.
 */
#include "extension/provider/UDPPassThroughWiring.h"

#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/WakeWindow.h"
#include "platform/runtime/Clock.h"
#include "platform/system/ProcessInfo.h"
#include "shared/logging/PubLog.h"

#include <chrono>
#include <utility>

namespace muvelo {

UDPPassThroughWiring UDPPassThroughWiring::live(
    const SenderIdentity& sender, UDPDeclineCensus& census, WakeWindow& wakeWindow,
    std::function<bool(std::string_view key)> shouldLogNoisy,
    std::function<void(UDPFlowPtr flow, std::string bundleID, std::string label)> startPassThrough) {
    UDPPassThroughWiring wiring;
    // The version this platform reports: the workarounds for particular old releases stay off.
    wiring.version = SystemVersion{99, 0, 0};
    // With major version 99, wakeWindowApplies() is false, so an environment built from this
    // wiring never touches the window.
    wiring.wakeWindow = &wakeWindow;
    UDPSenderSocketChecks::Sources sockets;
    sockets.identity = &sender;
    sockets.executablePath = [](std::span<const std::uint8_t> token) { return auditTokenExecutablePath(token); };
    sockets.uptimeNanoseconds = [] {
        const auto since = platform::runtime::Clock::system().uptimeNow().time_since_epoch();
        // The clock's own tick is converted explicitly, so the count is in nanoseconds whatever
        // unit the clock uses.
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    };
    // Copied here because the same function is moved into the wiring further down; moving it at
    // this point would leave the wiring an empty one.
    sockets.shouldLogNoisy = shouldLogNoisy;
    wiring.sockets = std::make_shared<const UDPSenderSocketChecks>(std::move(sockets));
    wiring.processGone = [](std::int32_t pid) { return platform::system::ProcessTable::system().isGone(pid); };
    wiring.census = &census;
    wiring.censusLine = DeclinedUDPCensusSources::live(sender);
    wiring.shouldLogNoisy = std::move(shouldLogNoisy);
    wiring.startPassThrough = std::move(startPassThrough);
    return wiring;
}

UDPPassThroughPolicy::Environment udpPassThroughEnvironment(UDPPassThroughWiring wiring) {
    using Token = UDPPassThroughPolicy::Token;
    using UDPFlow = UDPPassThroughPolicy::UDPFlow;
    using Endpoint = UDPPassThroughPolicy::Endpoint;
    UDPPassThroughPolicy::Environment environment;
    environment.version = wiring.version;
    environment.shouldLogNoisy = wiring.shouldLogNoisy;

    // The window applies only to the releases that need it; elsewhere it is never open.
    WakeWindow* window = wiring.wakeWindow;
    // Worked out once and captured by the three callbacks below. True implies a window that is not
    // null, which is why they use the pointer without testing it.
    const bool windowApplies = window != nullptr && wakeWindowApplies(wiring.version.major, wiring.version.minor);
    environment.inWakeWindow = [window, windowApplies] {
        if (!windowApplies) return false;
        auto check = window->check();
        // The window hands out its closing line once, at the check that closes it, so it has to be
        // logged here or it is lost.
        if (check.closingLine) PubLog::lifecycle().info(*check.closingLine);
        return check.open;
    };
    environment.wakeWindowRelayed = [window, windowApplies] {
        if (windowApplies) window->countRelayed();
    };
    environment.wakeWindowDeclined = [window, windowApplies] {
        if (windowApplies) window->countDeclined();
    };
    // The callbacks capture the shared_ptr by value, which keeps the socket checks alive as long
    // as the environment.
    if (auto sockets = wiring.sockets) {
        environment.connectedSocketNearWake = [sockets](const UDPFlow& flow, Token token, std::string_view signing,
                                                        const Endpoint& initial) {
            return sockets->checkConnectedSocketNearWake(flow, token, signing, initial);
        };
        environment.findUDPSocketOwner = [sockets](const UDPFlow& flow, Token token, std::string_view signing) {
            return sockets->findUDPSocketOwner(flow, token, signing);
        };
    }
    environment.processGone = std::move(wiring.processGone);
    // Without a census recordDecline stays unset, rather than becoming a callback that does
    // nothing.
    if (UDPDeclineCensus* census = wiring.census) {
        environment.recordDecline = [census](std::optional<std::string_view> signing) { return census->record(signing); };
    }
    // The sources are moved into the closure, which then owns them; `wiring` is this function's
    // own copy, so the caller's is unaffected.
    environment.declineCensusLine = [sources = std::move(wiring.censusLine)](const UDPFlow& flow, Token token,
                                                                             std::string_view signing,
                                                                             const Endpoint& initial) {
        DeclinedUDPFlowFacts facts;
        // The facts own their data, so the token's bytes and the signing text are copied out of
        // the arguments.
        facts.auditToken.assign(token.begin(), token.end());
        facts.bundleID = std::string(signing);
        facts.initialDestination = initial;
        // A null flow is accepted: the line is then built without a remote hostname and local
        // endpoint.
        if (flow) {
            facts.remoteHostname = flow->remoteHostname();
            facts.localEndpoint = flow->localEndpoint();
        }
        return declinedUDPCensusLine(facts, sources);
    };
    // One start function serves both session kinds. The first passes on the app's bundle id and
    // label, the second the fixed pair for the system resolver.
    if (auto start = wiring.startPassThrough) {
        // The provider's pass-through session sends as the app from the flow's own address; the
        // sender's group is not needed for that here.
        environment.startPassThroughSession = [start](UDPFlow flow, std::string bundleID, std::string label, Bytes,
                                                      Endpoint, std::optional<std::uint32_t>) {
            start(std::move(flow), std::move(bundleID), std::move(label));
        };
        environment.startSystemResolverSession = [start](UDPFlow flow) {
            start(std::move(flow), std::string(systemResolverBundleID), std::string(systemResolverSessionLabel));
        };
    }
    return environment;
}

} // namespace muvelo
