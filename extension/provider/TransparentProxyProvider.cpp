/*
 * Carries a proxy tunnel from the platform's start call to its stop, and passes new flows to the
 * intake. A start runs in stages: a session from the gate, a network reset, the load of the
 * configuration, the observers, then the tunnel settings on the main thread. A watchdog competes
 * with these stages for the single answer the platform gets. Work that arrives late is recognised
 * by two numbers: the gate's session for the start, and the monitor generation for path updates
 * and delayed resets. State is changed under small separate locks, while callbacks run outside
 * them.
 */
#include "extension/provider/TransparentProxyProvider.h"

#include "extension/flowrouting/NewFlowIntake.h"

#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/StopReason.h"
#include "extension/provider/TunnelNetworkSettings.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/UnsetHooks.h"

#include <utility>
#include <vector>

namespace muvelo {

using platform::provider::ProviderError;

// One start's single answer to the platform, shared by the start task and the watchdog.
struct TransparentProxyProvider::StartAttempt {
    // Guards the answer flags only. The session and the completion are set before the attempt is
    // shared with other threads and are read without the lock.
    std::mutex lock;
    bool answered = false;
    bool failed = false;
    std::uint64_t session = 0;
    StartCompletion completion;

    // True for the one caller that gets to answer.
    bool claim(bool withError) {
        std::lock_guard guard(lock);
        // The test and the set happen under one lock. If the watchdog and the main thread arrive
        // together, the first gets true and the second false, and whoever gets false must not call
        // the completion.
        if (answered) return false;
        answered = true;
        failed = withError;
        return true;
    }
    // Only looks, without claiming: the answer may still be given by someone else right after this
    // returns false.
    bool hasAnswered() {
        std::lock_guard guard(lock);
        return answered;
    }
};

namespace {

platform::runtime::SerialQueue providerSettingsQueue(const ProviderServices& services) {
    // A queue brought by the services takes precedence, which lets the caller decide where
    // settings are applied; otherwise the provider makes its own.
    if (services.settingsQueue) return *services.settingsQueue;
    return platform::runtime::SerialQueue("com.ravik.Muvelo.MuveloCore.settings");
}

} // namespace

std::vector<std::string> ProviderServices::unsetHooks() const {
    using namespace hooks;
    // The clock and the settings queue are marked optional because the constructor has a fallback
    // for each: the system clock and a queue of its own. A service added to the struct has to be
    // named here as well to be reported.
    return unset<ProviderServices>(
        "ProviderServices",
        std::array{hook("gate", gate), hook("records", records), hook("routedConnections", routedConnections),
                   hook("routingGeneration", routingGeneration), hook("systemProxyEndpoints", systemProxyEndpoints),
                   hook("udpCarriers", udpCarriers), optional("clock"), optional("settingsQueue"),
                   hook("scheduler", scheduler), hook("routing", routing), hook("connections", connections),
                   hook("network", network), hook("tunnelRules", tunnelRules), hook("reports", reports),
                   hook("newFlows", newFlows)});
}

// The initialisers read services_ and not the parameter, which has been moved from by then. This
// relies on services_ being declared before the members built from it.
TransparentProxyProvider::TransparentProxyProvider(ProviderServices services)
    : services_(std::move(services)), settingsQueue_(providerSettingsQueue(services_)),
      currentSettings_(ProxySettings::defaultSettings()),
      noisyLogThrottle_(services_.clock ? *services_.clock : platform::runtime::Clock::system()) {}

TransparentProxyProvider::~TransparentProxyProvider() {
    // A session still relaying holds its flow and the flow's pending read holds the session: end
    // them, or neither is ever freed.
    std::map<std::uint64_t, UDPSessionEnd> sessions;
    {
        std::lock_guard lock(handlersLock_);
        // Swapped out so that the end callbacks run without the lock. The callbacks made by
        // udpSessionEnded hold only a weak reference, which has already expired here, so they
        // leave this map alone.
        sessions.swap(activeUDPSessions_);
    }
    for (auto& [id, end] : sessions) {
        if (end) end("provider stopping");
    }
}

void TransparentProxyProvider::spawn(std::function<void()> work) const {
    // Without a scheduler the work runs right here, before spawn returns. Callers must therefore
    // not hold a lock that the work takes.
    if (services_.scheduler) {
        services_.scheduler->spawn(std::move(work));
    } else {
        work();
    }
}

std::function<void(std::function<void()>)> TransparentProxyProvider::mainRunner() const {
    if (!services_.scheduler) return [](std::function<void()> work) { work(); };
    // Holds the scheduler and not the provider, so the runner stays usable in callbacks that
    // outlive the provider.
    return [scheduler = services_.scheduler](std::function<void()> work) { scheduler->onMain(std::move(work)); };
}

void TransparentProxyProvider::startProxy(std::optional<platform::provider::PlistDictionary> options,
                                          StartCompletion completion) {
    PubLog::lifecycle().infoStartingTransparentProxy(servesLocalProxy());
    if (services_.reports) services_.reports->censusReport("tunnel starting");
    if (services_.routing) services_.routing->startAppInventory();
    // Has to come before this run can stop: the stop writes its own record into the pending slot,
    // and the previous run's record must have left it by then.
    services_.records->movePendingStopRecord();
    if (services_.connections) services_.connections->resumeAcceptingTCP();

    // The number that ties all later steps to this start. Each step asks the gate whether the
    // session is still current, and a stop in between makes that answer false.
    const std::uint64_t session = services_.gate->begin();
    auto attempt = std::make_shared<StartAttempt>();
    attempt->session = session;
    attempt->completion = std::move(completion);

    // The watchdog is never cancelled: it finds the attempt answered and ends.
    if (services_.scheduler) {
        std::shared_ptr<ProxyServingGate> gate = services_.gate;
        std::shared_ptr<ProviderReports> reports = services_.reports;
        std::shared_ptr<ProviderScheduler> scheduler = services_.scheduler;
        // The closure holds the attempt, the gate and the reports but not the provider, so a start
        // that hangs is answered even if the provider has gone.
        services_.scheduler->after(std::chrono::duration_cast<std::chrono::nanoseconds>(startWatchdogDelay),
                        [attempt, gate, reports, scheduler] {
                            // A start that was stopped in the meantime is answered as stopped and
                            // not as timed out, and no event is recorded for it.
                            if (!gate->isCurrent(attempt->session)) {
                                if (!attempt->claim(true)) return;
                                PubLog::lifecycle().infoStartProxyStoppedBeforeStart();
                                attempt->completion(stoppedBeforeStartError());
                                return;
                            }
                            // The usual end of the watchdog: the start answered in time, the claim
                            // fails, and nothing is logged or reported.
                            if (!attempt->claim(true)) return;
                            auto error = startTimedOutError();
                            PubLog::lifecycle().error(
                                "startProxy timed out before completion — reporting failure to NetworkExtension");
                            if (reports) {
                                auto event = ExtensionEventDTO::make("error", "extension", "Proxy Start Timed Out",
                                                                     "No completion within " +
                                                                         std::to_string(startWatchdogDelay.count()) + "s");
                                scheduler->spawn([reports, event] { reports->recordEvent(event); });
                            }
                            attempt->completion(error);
                        });
    }

    // Cancels what an earlier run's monitor left behind and gives the number this start must
    // present when it starts its own.
    const std::uint64_t generation = beginLocalInterfaceMonitorGeneration();
    services_.records->setTunnelStartedAt(Date::now());

    // The hooks sit in the process-wide records, where a strong reference would keep the provider
    // alive until the next setHooks. A delivery after the provider's end simply finds nothing to
    // apply to.
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    services_.records->setHooks(
        [weak](ProxySettings settings) {
            if (auto self = weak.lock()) self->applySettings(std::move(settings));
        },
        [weak](DNSConfig config) {
            if (auto self = weak.lock()) self->applySettings(config.toProxySettings());
        });
    if (auto connections = services_.connections) spawn([connections] { connections->resetConnectionCounts(); });

    // The secrets live in this closure only: never stored, never logged.
    auto secrets = ProxyPasswords::decodeStartOptions(options);
    // Runs only after the secrets have been decoded. Each value is overwritten with an empty one
    // before the dictionary is dropped, so this copy of the options does not carry them further.
    if (options) {
        for (auto& entry : *options) entry.second = platform::provider::PlistValue();
        options.reset();
    }
    // A strong reference here, unlike in the hooks: the provider has to live until the start task
    // has run.
    auto self = shared_from_this();
    spawn([self, secrets = std::move(secrets), session, attempt, generation]() mutable {
        self->runStart(std::move(secrets), session, std::move(attempt), generation);
    });
}

// Does the part of the start that may take time, as a chain of callbacks: reset the network state,
// load the configuration, start the observers, then go to the main thread. Each callback holds the
// provider strongly, so the chain does not lose it half way. An error or an ended session leaves
// the chain through `finish`.
void TransparentProxyProvider::runStart(ProxyPasswords secrets, std::uint64_t session,
                                        std::shared_ptr<StartAttempt> attempt, std::uint64_t generation) {
    auto self = shared_from_this();
    auto afterReset = [self, secrets = std::move(secrets), session, attempt, generation]() mutable {
        auto data = self->startupConfigurationData();
        auto loaded = [self, session, attempt, generation](std::optional<ProviderError> error) {
            auto& gate = *self->services_.gate;
            auto finish = [&](std::optional<ProviderError> e) {
                // When the watchdog has already answered, the result is dropped here without a
                // word to the platform.
                if (!attempt->claim(e.has_value())) return;
                attempt->completion(std::move(e));
            };
            if (error) {
                finish(std::move(error));
                return;
            }
            // Needed although no error was given: the routing also reports none when the session
            // ended during the load.
            if (!gate.isCurrent(session)) {
                PubLog::lifecycle().infoStoppedWhileStartingSettings();
                finish(stoppedBeforeStartError());
                return;
            }
            bool sameGeneration = false;
            {
                std::lock_guard lock(self->localInterfaceMonitorLock_);
                // A stop raises the generation, so an unequal number means that the monitors must
                // not be started any more. The chain still goes on to the main thread, where
                // applyStartSettings checks the session again and gives the answer.
                sameGeneration = self->localInterfaceMonitorGeneration_ == generation;
            }
            if (sameGeneration) {
                self->startLocalInterfaceMonitor(generation);
                if (const auto& network = self->services_.network) {
                    // The routing hands over the loaded settings before it calls `loaded`, so the
                    // virtual DNS address read here is the configured one and not the default.
                    network->startNetworkObservers(self->currentSettings().virtualDNSIP);
                    std::weak_ptr<TransparentProxyProvider> weakSelf = self;
                    // Weak, because the observer keeps the handler until another start replaces
                    // it.
                    network->startFullWakeObserver([weakSelf] {
                        if (auto provider = weakSelf.lock()) provider->handleFullWake();
                    });
                }
            }
            self->mainRunner()([self, session, attempt] { self->applyStartSettings(session, attempt); });
        };
        // With no routing there is nothing that could load a configuration, so the start fails and
        // does not capture traffic without rules.
        if (!self->services_.routing) {
            loaded(startFailure("The saved proxy configuration holds no startup configuration"));
            return;
        }
        std::weak_ptr<TransparentProxyProvider> weak = self;
        self->services_.routing->loadStartupConfiguration(
            std::move(data), std::move(secrets), session,
            [weak](ProxySettings settings) {
                if (auto provider = weak.lock()) provider->takeSettings(settings);
            },
            loaded);
    };
    if (services_.network) {
        services_.network->networkStateReset("the tunnel started", std::move(afterReset));
    } else {
        afterReset();
    }
}

// Runs on the main thread, reached through mainRunner. It collects what the settings call needs
// into a target that holds the provider only weakly, applies the settings, and lets `settled`
// decide the outcome. The same target is used again later when the rule watch re-applies the
// settings.
void TransparentProxyProvider::applyStartSettings(std::uint64_t session, std::shared_ptr<StartAttempt> attempt) {
    auto& gate = *services_.gate;
    if (!gate.isCurrent(session)) {
        PubLog::lifecycle().infoStoppedWhileStartingSettings();
        if (attempt->claim(true)) attempt->completion(stoppedBeforeStartError());
        return;
    }
    // A start that already answered (the watchdog) never captures traffic: nothing serves it.
    if (attempt->hasAnswered()) return;

    // Read once and used twice: these rules are applied now and later given to the watch as the
    // ones in force, so that it compares against what was really applied.
    TunnelRuleSet rules = services_.tunnelRules ? services_.tunnelRules->currentTunnelRules() : TunnelRuleSet{};
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    TunnelSettingsTarget target;
    target.provider = weak_from_this();
    target.setTunnelNetworkSettings = [weak](platform::provider::TransparentProxyNetworkSettings settings,
                                             TunnelSettingsTarget::Completion done) {
        if (auto self = weak.lock()) {
            self->setTunnelNetworkSettings(std::move(settings), std::move(done));
        }
    };
    target.onMain = mainRunner();
    if (auto tunnelRules = services_.tunnelRules) {
        target.packetFilterSummary = [tunnelRules] { return tunnelRules->packetFilterSummary(); };
    }
    target.localProxy = servesLocalProxy();
    target.endpointsInForce = services_.systemProxyEndpoints;
    if (auto reports = services_.reports) {
        target.recordFailure = [reports](std::string details) {
            reports->recordEvent(ExtensionEventDTO::make("error", "extension", "Tunnel Setup Failed", std::move(details)));
        };
    }

    auto once = std::make_shared<std::once_flag>();
    // Decides the start once the platform has answered. The order matters: first the error, then
    // the claim, then the gate, and only after that the good answer and the watch.
    auto settled = [weak, session, attempt, rules, target, once](std::optional<ProviderError> error) {
                                   // The platform may call back more than once; the first answer counts.
                                   bool first = false;
                                   std::call_once(*once, [&] { first = true; });
                                   if (!first) return;
                                   auto self = weak.lock();
                                   if (!self) {
                                       if (attempt->claim(true)) attempt->completion(stoppedBeforeStartError());
                                       return;
                                   }
                                   auto& gate = *self->services_.gate;
                                   if (error) {
                                       if (attempt->claim(true)) attempt->completion(std::move(error));
                                       return;
                                   }
                                   // Claimed before the gate is told to serve. If the watchdog has
                                   // already reported a failure, this returns and the session is
                                   // not marked as serving.
                                   if (!attempt->claim(false)) return;
                                   // The session may have ended while the platform was applying
                                   // the settings. The claim was won just above, so nobody else
                                   // can answer any more and this branch has to call the
                                   // completion itself.
                                   if (!gate.markServing(session)) {
                                       PubLog::lifecycle().warning(
                                           "The tunnel's network settings were applied after the tunnel was stopped: "
                                           "not serving");
                                       attempt->completion(stoppedBeforeStartError());
                                       return;
                                   }
                                   PubLog::lifecycle().infoStartReportedServing();
                                   if (auto routing = self->services_.routing) {
                                       self->spawn([routing, gate = self->services_.gate, session] {
                                           routing->groupTesterServing(gate, session);
                                       });
                                   }
                                   attempt->completion(std::nullopt);
                                   if (self->services_.tunnelRules) {
                                       // Made only for a start that succeeded. The re-apply
                                       // function gets the gate and the session along with the
                                       // target, which ties it to this run.
                                       auto watch = self->services_.tunnelRules->makeTunnelRuleWatch(
                                           rules, makeTunnelRuleReapply(target, self->services_.gate, session));
                                       if (watch) {
                                           std::shared_ptr<TunnelRuleWatch> replaced;
                                           {
                                               std::lock_guard lock(self->tunnelRuleWatchLock_);
                                               // The new watch is stored before it starts, so a
                                               // stop that comes now finds it. The old one is
                                               // stopped outside the lock, and before the new one
                                               // starts.
                                               replaced = std::exchange(self->tunnelRuleWatch_, watch);
                                           }
                                           if (replaced) replaced->stop();
                                           watch->start();
                                       }
                                   }
                               };
    // The platform answers on its own threads; the start answers from the main thread, where it applied.
    applyTunnelNetworkSettings(target, currentSettings(), rules,
                               [settled, onMain = target.onMain](std::optional<ProviderError> error) {
                                   onMain([settled, error = std::move(error)] { settled(error); });
                               });
}

std::optional<Bytes> TransparentProxyProvider::startupConfigurationData() const {
    const auto protocol = protocolConfiguration();
    const auto it = protocol.providerConfiguration.find("startupConfig");
    // A missing entry and an entry of another type are treated alike: both give none, and the
    // routing decides what a start without data means.
    if (it == protocol.providerConfiguration.end() || !it->second.asData()) return std::nullopt;
    return *it->second.asData();
}

void TransparentProxyProvider::takeSettings(const ProxySettings& settings) {
    std::lock_guard lock(settingsLock_);
    currentSettings_ = settings;
}

void TransparentProxyProvider::applySettings(ProxySettings settings) {
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    // Returns before anything is applied. The serial queue takes updates one at a time in the
    // order they came, so of two quick changes the later one is what remains. The weak reference
    // lets updates still queued at the provider's end fall away.
    settingsQueue_.async([weak, settings = std::move(settings)] {
        auto self = weak.lock();
        if (!self) return;
        const auto& services = self->services_;
        if (services.connections) services.connections->closeDNSChannels();
        self->takeSettings(settings);
        // The returned piece is used for the log line only, so the fallback text changes no
        // setting.
        std::string piece = services.routing ? services.routing->applyProcessWideSettings(settings)
                                             : std::string("alwaysRealIP=off");
        // The virtual DNS address never counts as this machine's, also when only it changed.
        if (services.network) services.network->refreshLocalInterfaces(settings.virtualDNSIP);
        // Text for the log only. With redirection on, a server S and port 53 give "proxy apps
        // only, remote=S:53".
        const std::string redirect = settings.dnsRedirectMode == DNSRedirectMode::off
                                         ? std::string("off")
                                         : "proxy apps only, remote=" + settings.remoteDNSServer + ":" +
                                               std::to_string(settings.remoteDNSPort);
        PubLog::lifecycle().infoProxySettingsUpdated(redirect, piece, settings.interruptsConnectionsOnGroupSwitch);
    });
}

ProxySettings TransparentProxyProvider::currentSettings() const {
    std::lock_guard lock(settingsLock_);
    return currentSettings_;
}

std::uint64_t TransparentProxyProvider::localInterfaceMonitorGeneration() const {
    std::lock_guard lock(localInterfaceMonitorLock_);
    return localInterfaceMonitorGeneration_;
}

bool TransparentProxyProvider::hasTunnelRuleWatch() const {
    std::lock_guard lock(tunnelRuleWatchLock_);
    return tunnelRuleWatch_ != nullptr;
}

std::uint64_t TransparentProxyProvider::registerUDPSession(UDPSessionEnd end) {
    std::lock_guard lock(handlersLock_);
    // Shares its counter with startUDPFlowSession, so sessions registered either way get different
    // numbers and can live in one map.
    const auto id = nextUDPSessionID_++;
    activeUDPSessions_.emplace(id, std::move(end));
    return id;
}

void TransparentProxyProvider::removeUDPSession(std::uint64_t id) {
    UDPSessionEnd removed;
    {
        std::lock_guard lock(handlersLock_);
        auto it = activeUDPSessions_.find(id);
        if (it == activeUDPSessions_.end()) return;
        // Moved out so that the callback is destroyed after the lock is released. It may hold the
        // last reference to its session, and ending that may lead back to this lock.
        removed = std::move(it->second);
        activeUDPSessions_.erase(it);
    }
}

std::size_t TransparentProxyProvider::activeUDPSessionCount() const {
    std::lock_guard lock(handlersLock_);
    return activeUDPSessions_.size();
}

void TransparentProxyProvider::stopProxy(int reason, std::function<void()> completion) {
    // Comes first, so that a start still under way finds its session ended at its next check and
    // cannot be marked as serving while the rest is taken down.
    const auto ended = services_.gate->end();
    const std::string text = stopReasonName(reason);
    PubLog::lifecycle().infoStoppingTransparentProxy(text, servesLocalProxy());
    PubLog::lifecycle().infoProxyNotServingStopping(ended);
    if (auto routing = services_.routing) spawn([routing] { routing->resetGroupState(); });
    if (services_.reports) services_.reports->censusReport("tunnel stopping");
    // Written to the pending slot, not the last one: it becomes the last record when the next
    // start moves it.
    services_.records->setPendingStopRecord(ExtensionStopRecord{text, Date::now()});
    services_.records->setTunnelStartedAt(std::nullopt);
    // From here until the next start, settings messages find no hook and the deliver methods
    // return false.
    services_.records->setHooks({}, {});
    stopLocalInterfaceMonitor();
    std::shared_ptr<TunnelRuleWatch> watch;
    {
        std::lock_guard lock(tunnelRuleWatchLock_);
        // Taken out under the lock and stopped outside it. A second stop finds none and skips the
        // step.
        watch = std::move(tunnelRuleWatch_);
        tunnelRuleWatch_.reset();
    }
    if (watch) watch->stop();
    const std::shared_ptr<ProviderConnections> connections = services_.connections;
    if (connections) connections->clearSystemProxyEndpointsInForce();
    std::map<std::uint64_t, UDPSessionEnd> sessions;
    {
        std::lock_guard lock(handlersLock_);
        // Emptied in one step before the sessions are ended. Each end may run a callback from
        // udpSessionEnded, which takes the same lock, so calling them while holding it would block
        // this thread for good. The swapped map also gives the count logged below.
        sessions.swap(activeUDPSessions_);
    }
    if (connections) connections->clearRoutedConnections();
    const std::size_t upstreams = connections ? connections->tearDownTCPRegistry() : 0;
    if (connections) {
        connections->clearDeliveryHealth();
        connections->clearDeclinedUDPCensus();
    }
    PubLog::lifecycle().infoStoppingFlows(sessions.size(), upstreams);
    for (auto& [id, end] : sessions) {
        if (end) end("provider stopping");
    }
    if (connections) {
        // These tasks hold the connections and not the provider, so they finish even when it is
        // released right after the stop.
        spawn([connections] { connections->closeDNSChannels(); });
        spawn([connections] { connections->closeSessionPools(); });
    }
    if (services_.reports) services_.reports->censusReportLater("10 s after stop", std::chrono::seconds(10));
    // Called once the direct steps above are done. With a scheduler, the spawned tasks may still
    // be running at this point.
    completion();
}

void TransparentProxyProvider::handleAppMessage(Bytes message, MessageCompletion completion) {
    PubLog::ipc().debugReceivedAppMessage(message);
    if (!services_.reports) {
        // Without reports nobody can answer, but the sender still gets its callback, with none for
        // no reply.
        if (completion) completion(std::nullopt);
        return;
    }
    // The reports answer it on a task of their own: no hop of ours ahead of it.
    services_.reports->dispatchAppMessage(std::move(message), [completion = std::move(completion)](std::optional<Bytes> reply) {
        if (completion) completion(std::move(reply));
    });
}

void TransparentProxyProvider::sleep(std::function<void()> completion) {
    PubLog::lifecycle().debugSystemGoingToSleep();
    if (services_.network) services_.network->noteSleep();
    completion();
}

void TransparentProxyProvider::wake() {
    PubLog::lifecycle().debugSystemWakingUp();
    if (services_.network) {
        services_.network->noteWake();
        services_.network->refreshLocalInterfaces(std::nullopt);
        // A registered observer calls handleFullWake itself on a full wake, so going on here would
        // also reset on wakes that are not full. The addresses are read again above in either
        // case.
        if (services_.network->fullWakeObserverRegistered()) return;
    }
    handleFullWake();
}

// Asks for a network reset after a delay and merges requests that come close together. Both the
// generation and the running flag must fit, so a request from an earlier run, or one made after a
// stop, is dropped at once.
void TransparentProxyProvider::scheduleNetworkStateReset(std::uint64_t generation, std::string reason) {
    std::uint64_t token = 0;
    {
        std::lock_guard lock(localInterfaceMonitorLock_);
        if (generation != localInterfaceMonitorGeneration_ || !localInterfaceMonitorRunning_) return;
        // Each request makes the ones before it void. If a path change takes token 5 and a wake
        // takes token 6 before the delay is over, the first timer finds 5 against 6 and ends, and
        // only the second resets.
        token = ++pendingResetToken_;
    }
    if (!services_.scheduler || !services_.network) return;
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    services_.scheduler->after(std::chrono::duration_cast<std::chrono::nanoseconds>(networkStateResetDelay),
                    [weak, generation, token, reason = std::move(reason)] {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                            std::lock_guard lock(self->localInterfaceMonitorLock_);
                            // Checked again because the delay leaves time for a stop or a newer
                            // request. A stop raises both numbers, so either comparison would end
                            // the timer.
                            if (generation != self->localInterfaceMonitorGeneration_ || token != self->pendingResetToken_) return;
                        }
                        self->services_.network->networkStateReset(reason, [] {});
                    });
}

std::uint64_t TransparentProxyProvider::beginLocalInterfaceMonitorGeneration() {
    std::function<void()> cancel;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(localInterfaceMonitorLock_);
        // Raising the number is what cuts off the previous run: a path update or a timer that
        // still carries 3 no longer matches once this is 4. The flag, the cancel function and the
        // reset token change under the same lock, so no thread sees a half-ended monitor.
        generation = ++localInterfaceMonitorGeneration_;
        localInterfaceMonitorRunning_ = false;
        cancel = std::move(cancelLocalInterfaceMonitor_);
        cancelLocalInterfaceMonitor_ = nullptr;
        ++pendingResetToken_;
    }
    // Called outside the lock, which path updates on the monitor's own queue take as well.
    if (cancel) cancel();
    return generation;
}

// Stopping is the same as beginning a generation that no monitor ever joins; the returned number
// is not needed, as the next start draws its own.
void TransparentProxyProvider::stopLocalInterfaceMonitor() { beginLocalInterfaceMonitorGeneration(); }

void TransparentProxyProvider::startLocalInterfaceMonitor(std::uint64_t generation) {
    std::function<void()> cancel;
    if (services_.network) {
        std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
        // The generation travels with each update, so one that arrives after the cancel is still
        // recognised as belonging to an old run.
        cancel = services_.network->startPathMonitor([weak, generation](NetworkPathFacts path) {
            if (auto self = weak.lock()) self->handleLocalPathUpdate(path, generation);
        });
    }
    std::function<void()> replaced;
    bool current = false;
    {
        std::lock_guard lock(localInterfaceMonitorLock_);
        // The monitor was started without the lock, so a stop may have come in between. It could
        // not cancel a monitor it did not yet know of, so this call has to do so itself at the
        // end.
        current = generation == localInterfaceMonitorGeneration_;
        if (current) {
            localInterfaceMonitorRunning_ = true;
            replaced = std::exchange(cancelLocalInterfaceMonitor_, cancel);
        }
    }
    // At most one of these two has something to do: the replaced monitor when this one was
    // accepted, or this one when its generation is over.
    if (replaced) replaced();
    if (!current && cancel) cancel();
}

// Sorts a reported path into three outcomes: a stale one is dropped, any other makes the addresses
// be read again, and only a changed one also asks for a reset.
void TransparentProxyProvider::handleLocalPathUpdate(const NetworkPathFacts& path, std::uint64_t generation) {
    const NetworkPathSignature signature(path);
    PathUpdateVerdict verdict = PathUpdateVerdict::stale;
    {
        std::lock_guard lock(localInterfaceMonitorLock_);
        // Judged under the monitor lock, so the current generation cannot move between being read
        // and being compared.
        verdict = initialPathUpdateGate_.admit(static_cast<std::int64_t>(generation),
                                               static_cast<std::int64_t>(localInterfaceMonitorGeneration_), signature);
    }
    if (verdict == PathUpdateVerdict::stale) return;
    if (services_.network) services_.network->refreshLocalInterfaces(std::nullopt);
    if (verdict == PathUpdateVerdict::changed) scheduleNetworkStateReset(generation, "the local network changed");
}

bool TransparentProxyProvider::hasLocalInterfaceMonitor() const {
    std::lock_guard lock(localInterfaceMonitorLock_);
    return localInterfaceMonitorRunning_;
}

void TransparentProxyProvider::handleFullWake() {
    bool running = false;
    std::uint64_t generation = 0;
    {
        // The flag and the number are read together and so describe the same run. A stop right
        // afterwards does no harm, since scheduleNetworkStateReset checks both again.
        std::lock_guard lock(localInterfaceMonitorLock_);
        running = localInterfaceMonitorRunning_;
        generation = localInterfaceMonitorGeneration_;
    }
    if (running) scheduleNetworkStateReset(generation, "the system woke and the local network may have changed");
}

bool TransparentProxyProvider::shouldLogNoisy(std::string_view key) { return noisyLogThrottle_.shouldLog(key); }

// Builds the callback a session runs at its end. It holds only the number and a weak reference, so
// a session does not keep the provider alive. An entry that a stop has already swapped out is
// simply not found, and the erase does nothing.
std::function<void()> TransparentProxyProvider::udpSessionEnded(std::uint64_t id) {
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    return [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        std::size_t left = 0;
        {
            std::lock_guard lock(self->handlersLock_);
            self->activeUDPSessions_.erase(id);
            left = self->activeUDPSessions_.size();
        }
        PubLog::flow().debugRemovedUDPFlowSession(left);
    };
}

std::shared_ptr<UDPFlowSession> TransparentProxyProvider::startPassThroughUDPSession(
    std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID, std::string label) {
    UDPFlowSession::Options options;
    options.flow = std::move(flow);
    options.bundleID = std::move(bundleID);
    // Copied here because the same text is moved into the route below.
    options.label = label;
    options.route.carriage.value = UDPCarriage::PassThrough{};
    if (services_.routingGeneration)
        options.route.generation = static_cast<std::uint64_t>(services_.routingGeneration->current());
    options.route.decision.route = FlowRoute::direct();
    // Read back from the options, since the parameter was moved into them above.
    options.route.decision.bundleID = options.bundleID;
    options.route.label = std::move(label);
    // Sent as the app: from its own address when the source gave one that is not this host's loopback
    // (transparent capture), else from plain sockets (the local proxy's clients, the test source).
    UDPFlowSession::Options::Sender sender;
    if (const auto& local = options.flow->localEndpoint()) {
        // Two tests have to pass: the host must be an address literal, and it must not be
        // loopback. A host name or a loopback source leaves the app address unset, which means
        // plain sockets.
        if (ipAddressBytes(local->hostname) && !isLoopbackAddressLiteral(bareAddressText(local->hostname)))
            sender.appAddress = local->hostname;
    }
    options.sender = std::move(sender);
    return startUDPFlowSession(std::move(options));
}

std::shared_ptr<UDPFlowSession> TransparentProxyProvider::startUDPFlowSession(UDPFlowSession::Options options) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(handlersLock_);
        // Reserved before the session exists, because its end callback needs the number and has to
        // be part of the options it is made from.
        id = nextUDPSessionID_++;
    }
    options.onEnded = udpSessionEnded(id);
    // A recorder or a carrier factory that the caller has set is kept; the provider fills in only
    // what is missing.
    if (!options.recordReadError && services_.reports) {
        options.recordReadError = [reports = services_.reports, bundleID = options.bundleID](std::string details) {
            reports->recordEvent(ExtensionEventDTO::make("error", "proxy", "UDP Read Error", std::move(details), bundleID));
        };
    }
    // Built with an empty owner, so this pointer refers to the factory without owning it. The
    // factory must therefore outlive every session that uses it.
    if (!options.carriers && services_.udpCarriers)
        options.carriers = std::shared_ptr<const UDPCarrierFactory>(std::shared_ptr<void>(), services_.udpCarriers);
    // This and the generation are read now because the options are moved away when the session is
    // made.
    const bool routed = options.replanner != nullptr;
    const auto decidedAt = options.route.generation;
    RoutedConnections* registry = services_.routedConnections;
    // The session leaves the routed connections when it ends; its address is its identity there.
    auto identity = std::make_shared<const RoutedConnection*>(nullptr);
    if (registry) {
        // Wraps the end callback so that the session first leaves the registry and then the
        // provider's map. The identity is a shared holder, still null here and filled in once the
        // session has been made, as the address is not known before. The registry is held as a
        // plain pointer and has to outlive the session.
        options.onEnded = [ended = std::move(options.onEnded), registry, identity] {
            registry->forget(*identity);
            ended();
        };
    }
    auto session = UDPFlowSession::make(std::move(options));
    *identity = session.get();
    {
        std::lock_guard lock(handlersLock_);
        // This closure holds the session strongly, so the map keeps it alive until its end
        // callback or a stop removes the entry.
        activeUDPSessions_.emplace(id, [session](std::string detail) { session->end(FlowCloseReason::aborted(), detail); });
    }
    // A session without a re-planner passed no group and is never told to re-decide.
    if (registry) joinRouted(*registry, session, routed ? std::optional(decidedAt) : std::nullopt, session->prefix() + " ");
    // Comes last on purpose. A session that started and ended before it was put in the map would
    // find nothing to erase, and the entry added afterwards would stay until the stop.
    spawn([session] { session->start(); });
    return session;
}

bool TransparentProxyProvider::handleNewFlow(const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow) {
    // With no intake the flow is declined by returning false; the UDP entry below does the same.
    return services_.newFlows ? services_.newFlows->handleTCP(flow) : false;
}

bool TransparentProxyProvider::handleNewUDPFlow(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow,
                                                const platform::provider::HostEndpoint& initialRemoteEndpoint) {
    return services_.newFlows ? services_.newFlows->handleUDP(flow, initialRemoteEndpoint) : false;
}

} // namespace muvelo
