/*
 * Decides for each new socket flow whether it may leave, and reports whether the filter itself
 * could be started. The routing read from the vendor configuration and the serving gate together
 * give a posture: flows are judged only while the proxy is not serving and at least one rule is
 * protected, and otherwise they pass. On duty, a held app's flow is dropped unless it belongs to
 * the system's DNS service, this program or a proxy server. startFilter wires up the gate listener
 * and the configuration observer, and stopFilter takes both down again. stateLock_ guards the
 * configuration, the counters and the last logged posture, and is released before collaborators
 * are called.
 */
#include "extension/identity/MuveloFilterProvider.h"

#include "platform/runtime/Timer.h"
#include "shared/logging/PubLog.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/runtime/ResumeGate.h"

#include <cstdio>
#include <tuple>
#include <netinet/in.h>

namespace muvelo {

namespace {

using platform::provider::FilterNewFlowVerdict;
using platform::provider::FilterSocketFlow;
using platform::provider::ProviderError;

constexpr std::string_view filterUnknownPath = "(unknown path)";
constexpr std::string_view filterSystemDNSPath = "/usr/sbin/mDNSResponder";

// The property-list kinds that a vendor configuration's record reads; arrays and dictionaries are
// of no use to it and left out.
std::optional<VendorConfiguration> filterVendorConfiguration(const std::optional<platform::provider::PlistDictionary>& plist) {
    // A missing configuration stays distinct from an empty one: the first gives no value, the
    // second an empty dictionary.
    if (!plist) return std::nullopt;
    VendorConfiguration dictionary;
    for (const auto& [key, value] : *plist) {
        if (const bool* b = value.asBool()) dictionary[key] = *b;
        else if (const std::int64_t* i = value.asInteger()) dictionary[key] = *i;
        else if (const double* d = value.asDouble()) dictionary[key] = *d;
        else if (const std::string* s = value.asString()) dictionary[key] = *s;
        else if (const Bytes* data = value.asData()) dictionary[key] = *data;
    }
    return dictionary;
}

// The span only views the token's bytes, so the token must outlive it; handleNewFlow takes it from
// the flow, which lasts for the whole call.
std::span<const std::uint8_t> filterTokenSpan(const Bytes& token) { return {token.data(), token.size()}; }

std::int32_t filterTokenPID(std::span<const std::uint8_t> token) {
    // Zero stands for a token too short to hold a pid, so a caller comparing pids has to rule out
    // zero first.
    if (token.size() < 24) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(token[20]) | static_cast<std::uint32_t>(token[21]) << 8 |
                                     static_cast<std::uint32_t>(token[22]) << 16 |
                                     static_cast<std::uint32_t>(token[23]) << 24);
}

// The start's one completion, claimed by the settings' completion or by the deadline.
struct FilterStartReport {
    // Whichever side claims the gate first calls the completion; the other finds it claimed and
    // returns, so the start is reported once.
    ResumeGate gate;
    platform::provider::ErrorCompletion completion;
    platform::runtime::Timer deadline;
    // Guards the deadline timer, which startFilter assigns after the settings were handed over,
    // when their completion may already be cancelling it.
    std::mutex timerLock;
};

} // namespace

// The throttles read the clock from collaborators_, which is declared before them and so already
// built; the parameter has been moved from by then. The clock must not be null.
MuveloFilterProvider::MuveloFilterProvider(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      dropLineThrottle_(*collaborators_.clock),
      systemDNSLineThrottle_(*collaborators_.clock) {
}

MuveloFilterProvider::~MuveloFilterProvider() = default;

MuveloFilterProvider::State MuveloFilterProvider::state() const {
    std::lock_guard lock(stateLock_);
    return state_;
}

// A result of zero keeps currentPosture at standDown, whatever the gate says.
int MuveloFilterProvider::protectedRules(const RoutingConfiguration& routing) {
    int count = 0;
    for (const AppRuleDTO& rule : filterRulesByParentChain(routing.rules))
        if (rule.killSwitch && !(rule.target == OutboundReference::direct())) ++count;
    return count;
}

void MuveloFilterProvider::startFilter(platform::provider::ErrorCompletion completion) {
    ProxyServingGate& gate = *collaborators_.gate;
    PubLog::filter().infoContentFilterStarting([&gate] { return gate.isServing(); });
    if (collaborators_.startInventory) collaborators_.startInventory();
    readVendorConfiguration("startFilter");

    // The callbacks hold the provider weakly, so neither the gate nor the observation stored in
    // the provider keeps it alive. weak_from_this needs the provider to be owned by a shared_ptr;
    // otherwise the callbacks would do nothing.
    std::weak_ptr<MuveloFilterProvider> weak = weak_from_this();
    gate.setListener([weak](bool serving) {
        if (auto self = weak.lock()) self->servingChanged(serving);
    });
    configurationObservation_ = observeFilterConfiguration([weak] {
        if (auto self = weak.lock()) self->readVendorConfiguration("configuration rewritten");
    });

    auto report = std::make_shared<FilterStartReport>();
    report->completion = std::move(completion);
    auto reportFailure = collaborators_.reportEvent;

    // Every new flow is asked about.
    platform::provider::FilterSettings settings;
    settings.defaultAction = platform::provider::FilterAction::filterData;
    // The completion captures the report and the event hook but not the provider, so it can still
    // finish the start if the provider is gone.
    apply(settings, [report, reportFailure](std::optional<ProviderError> error) {
        {
            std::lock_guard lock(report->timerLock);
            report->deadline.cancel();
        }
        if (error) {
            PubLog::filter().error("Content filter: settings not applied (startFilter): " + std::string(error->description()));
        } else {
            PubLog::filter().infoContentFilterEveryNewFlow();
        }
        // When the deadline came first, the start has already been reported as failed; a late
        // result is logged above but does not change that.
        if (!report->gate.claim()) return;
        if (error) {
            // Without its settings the filter sees no flow, so the kill switch is not enforced: the
            // start fails rather than reporting a protection that is not there.
            if (reportFailure)
                reportFailure("Kill Switch is not enforced", "The content filter's settings were not applied: " +
                                                                 std::string(error->description()));
            report->completion(ProviderError(platform::provider::errorDomain::muvelo, -2,
                                             "The content filter's settings were not applied: " +
                                                 std::string(error->description())));
        } else {
            report->completion(std::nullopt);
        }
    });

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", settingsDeadline);
    const std::string deadlineText = seconds;
    // The timer is stored inside the report, so a strong reference here would make the report own
    // itself and never be freed. The settings completion is what keeps it alive.
    std::weak_ptr<FilterStartReport> pending = report;
    auto onDeadline = [pending, reportFailure, deadlineText] {
        auto report = pending.lock();
        if (!report || !report->gate.claim()) return;
        PubLog::filter().error("Content filter: settings not applied within " + deadlineText +
                               "s, reporting the start as failed");
        if (reportFailure)
            reportFailure("Kill Switch is not enforced",
                          "The content filter's settings were not applied within " + deadlineText + "s");
        report->completion(ProviderError(platform::provider::errorDomain::muvelo, -2,
                                         "The content filter's settings were not applied within " + deadlineText + "s"));
    };
    // A settings completion that came first has already claimed the gate: the deadline then finds
    // nothing left to report.
    std::lock_guard lock(report->timerLock);
    report->deadline = platform::runtime::Timer::once(collaborators_.executor,
                                                      platform::runtime::Seconds(settingsDeadline), onDeadline,
                                                      platform::runtime::ClockKind::uptime, *collaborators_.clock);
}

void MuveloFilterProvider::stopFilter(int reason, std::function<void()> completion) {
    // The counters are copied once, so both figures in the log line come from the same moment.
    const State snapshot = state();
    const std::string reasonName =
        collaborators_.stopReasonName ? collaborators_.stopReasonName(reason) : std::to_string(reason);
    PubLog::filter().infoContentFilterStopping(reasonName, snapshot.dropped, snapshot.allowed);
    // Listener and observation are dropped before the completion runs, so the stop is reported
    // only after the provider has let go of both.
    collaborators_.gate->clearListener();
    configurationObservation_.cancel();
    completion();
}

void MuveloFilterProvider::readVendorConfiguration(const std::string& source) {
    auto configuration =
        KillSwitchVendorConfiguration::fromVendorConfiguration(filterVendorConfiguration(filterConfiguration().vendorConfiguration));
    // The count and the log figures are taken before the configuration is moved into the state. An
    // unreadable configuration counts as zero protected rules, so the filter stands down and lets
    // flows pass.
    const int count = configuration ? protectedRules(configuration->routing) : 0;
    const std::size_t rules = configuration ? configuration->routing.rules.size() : 0;
    const std::int64_t revision = configuration ? configuration->revision : 0;
    {
        std::lock_guard lock(stateLock_);
        // Configuration and count change under one lock, so that currentPosture never weighs a
        // count belonging to another routing.
        state_.configuration = std::move(configuration);
        state_.protectedRuleCount = count;
    }
    const PubLog& log = PubLog::filter();
    // state() takes stateLock_ itself, and the mutex is not recursive, so this has to stay outside
    // the locked block above.
    if (!state().configuration) {
        log.error("Content filter: no readable routing in the vendor configuration (" + source + "); nothing is held back");
    } else if (log.isEnabled(LogLevel::info)) {
        log.info("Content filter: routing revision " + std::to_string(revision) + " read (" + source + "): " +
                 std::to_string(rules) + " rules, " + std::to_string(count) + " with the kill switch on");
    }
    // While the proxy serves, the store is left alone; the routing waits in state_ until
    // servingChanged(false) applies it.
    if (!collaborators_.gate->isServing()) applyRoutingToRuleStore(source);
    logPosture(source);
}

// A stop applies the latest stored routing, since rewrites read while the proxy was serving were
// not passed on. A start applies nothing and can only change the posture.
void MuveloFilterProvider::servingChanged(bool serving) {
    if (!serving) applyRoutingToRuleStore("proxy stopped");
    logPosture(std::string("proxy serving=") + (serving ? "true" : "false"));
}

void MuveloFilterProvider::applyRoutingToRuleStore(const std::string& source) {
    std::optional<KillSwitchVendorConfiguration> configuration;
    {
        // Copied under the lock and handed over outside it, so a slow hook does not hold up
        // handleNewFlow and may itself read the state.
        std::lock_guard lock(stateLock_);
        configuration = state_.configuration;
    }
    if (!configuration || !collaborators_.applyRouting) return;
    collaborators_.applyRouting(std::move(*configuration), source);
}

FilterPosture MuveloFilterProvider::currentPosture() const {
    const bool serving = collaborators_.gate->isServing();
    std::lock_guard lock(stateLock_);
    // With two protected rules the filter is on duty while the proxy is stopped and stands down
    // once it serves; with none it stands down either way.
    return !serving && state_.protectedRuleCount != 0 ? FilterPosture::onDuty : FilterPosture::standDown;
}

void MuveloFilterProvider::logPosture(const std::string& source) {
    const FilterPosture posture = currentPosture();
    {
        std::lock_guard lock(stateLock_);
        // Comparing and storing under one lock keeps two callers with the same new posture from
        // both logging it. The stored value starts empty, so the first call always logs.
        if (state_.loggedPosture == posture) return;
        state_.loggedPosture = posture;
    }
    PubLog::filter().infoContentFilterDuty(posture == FilterPosture::onDuty, source);
}

std::string MuveloFilterProvider::flowDescription(const FilterSocketFlow& flow) {
    std::string text = "proto=" + std::to_string(flow.socketProtocol) + " remote=";
    if (flow.remoteEndpoint) text += flow.remoteEndpoint->hostname + ":" + flow.remoteEndpoint->port;
    else text += "-:-";
    return text;
}

FilterNewFlowVerdict MuveloFilterProvider::handleNewFlow(const FilterSocketFlow& flow) {
    // Recording comes before the posture check because the proxy needs the sender while it is
    // serving, which is exactly when the filter stands down and returns early.
    if (flow.socketProtocol == IPPROTO_UDP && flow.sourceAppAuditToken)
        collaborators_.senders->record(flow.identifier, *flow.sourceAppAuditToken);
    if (currentPosture() == FilterPosture::standDown) return FilterNewFlowVerdict::allowVerdict();
    // A flow whose program nobody could find is held too: it may be a held app's, and it would
    // leave directly.
    std::optional<std::string> path;
    if (flow.sourceAppAuditToken) {
        const auto token = filterTokenSpan(*flow.sourceAppAuditToken);
        bool held = false;
        if (collaborators_.killSwitchHold) std::tie(held, path) = collaborators_.killSwitchHold(token);
        // Without a killSwitchHold hook, held stays false and the flow passes. Flows let through
        // by the stand-down above are not counted as allowed; only those judged here are.
        if (!held || allowsHeldFlow(token, flow, path)) {
            std::lock_guard lock(stateLock_);
            ++state_.allowed;
            return FilterNewFlowVerdict::allowVerdict();
        }
    }
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(stateLock_);
        // The new total is kept in a local so that the log line shows this flow's own number even
        // if others are dropped meanwhile.
        dropped = ++state_.dropped;
    }
    const std::string key = path ? *path : std::string(filterUnknownPath);
    // The throttle limits the log lines for each path, not the drops: the counter and the verdict
    // are the same whether or not a line is written.
    if (dropLineThrottle_.shouldLog(key))
        PubLog::filter().infoKillSwitchHolds(key, [&flow] { return flowDescription(flow); }, dropped);
    return FilterNewFlowVerdict::dropVerdict();
}

// Looks at the process that owns the socket, which can differ from the app the flow is attributed
// to: a DNS lookup made for a held app may belong to the system's resolver. Without a separate
// process token, or with one equal to the app's, the app is its own owner.
bool MuveloFilterProvider::allowsHeldFlow(std::span<const std::uint8_t> appToken, const FilterSocketFlow& flow,
                                          const std::optional<std::string>& appPath) {
    std::optional<std::string> ownerPath;
    bool known = true;
    if (!flow.sourceProcessAuditToken ||
        std::equal(appToken.begin(), appToken.end(), flow.sourceProcessAuditToken->begin(),
                   flow.sourceProcessAuditToken->end())) {
        ownerPath = appPath;
    } else if (flow.sourceProcessAuditToken->size() >= 24) {
        if (collaborators_.executablePathOfPID)
            ownerPath = collaborators_.executablePathOfPID(filterTokenPID(filterTokenSpan(*flow.sourceProcessAuditToken)));
    } else {
        // A token too short to hold a pid leaves the owner unknown, so the DNS exemption can't
        // apply and only isOwnOrProxyServer is left to decide.
        known = false;
    }
    if (known && ownerPath && *ownerPath == filterSystemDNSPath) {
        // The key is the held app's path, not the resolver's, so lookups for different apps are
        // throttled separately.
        const std::string key = appPath ? *appPath : std::string(filterUnknownPath);
        if (systemDNSLineThrottle_.shouldLog(key))
            PubLog::filter().infoKillSwitchAllowsSystemDNS(key, [&flow] { return flowDescription(flow); });
        return true;
    }
    return isOwnOrProxyServer(appToken, appPath);
}

bool MuveloFilterProvider::isOwnOrProxyServer(std::span<const std::uint8_t> appToken,
                                              const std::optional<std::string>& appPath) const {
    const std::int32_t pid = filterTokenPID(appToken);
    // The test for a positive pid matters because a short token reads as 0, which would equal an
    // ownPID left at its default of 0.
    if (pid > 0 && pid == collaborators_.ownPID) return true;
    // An unset hook, here and below, counts as a no, so the flow stays held.
    if (appPath && !appPath->empty() && collaborators_.isProxyServerPath && collaborators_.isProxyServerPath(*appPath))
        return true;
    // Our app and extension by their installed binaries, never by an identifier the process declares.
    return collaborators_.isOwnProgram && collaborators_.isOwnProgram(appToken);
}

} // namespace muvelo
