// The provider's live services: the one place that ties its lifecycle to its graph's stores.

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/NetworkStateReset.h"
#include "extension/provider/PacketFilterReader.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/SystemFullWakeObserver.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/WakeWindow.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionHooks.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/udp/UDPHandBackChecks.h"
#include "platform/net/PathMonitor.h"
#include "platform/host/ExtensionHost.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/tls/Library.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/ProxyHealthTrackers.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace muvelo {

namespace {

using platform::provider::ProviderError;
using platform::runtime::Executor;
using platform::runtime::Task;
using ExtensionComposition::detail::CompositionTasks;

// What the provider's steps reach of the graph that made them: its tasks (closed once the graph is
// going, so that a step started after it does not run), its rule store and what plans over it, its logs
// and its group tester.
struct ProviderReach {
    // Shared, because closures keep the tasks beyond the step that captured them. The references
    // below carry no such hold: a copy of this struct is cheap, but it is good only while the
    // graph lives.
    std::shared_ptr<CompositionTasks> tasks;
    RuleStore& store;
    PendingFlowsCache& pending;
    ConnectionLogger& rows;
    ExtensionEventLogger& events;
    std::shared_ptr<ProxyGroupTester> groupTester;

    // The values are matched to the fields by position, so this list has to follow the order of
    // declaration above.
    static ProviderReach of(ExtensionGraph& graph) {
        return {graph.tasks(), graph.ruleStore(), graph.pendingFlows(), graph.connectionLogger(),
                graph.extensionEvents(), graph.groupTester()};
    }
};

// The log is a coroutine and the callers here are plain functions, so the event is handed to a
// task and the caller goes on without waiting. The event may thus be written after the caller has
// already answered. The closure is mutable so that the event's texts can be moved out of it.
void providerRecordEvent(const ProviderReach& reach, ExtensionEventDTO event) {
    reach.tasks->spawn([&events = reach.events, event = std::move(event)]() mutable -> asio::awaitable<void> {
        co_await events.log(std::move(event.level), std::move(event.category), std::move(event.title),
                            std::move(event.details), std::move(event.bundleID), std::move(event.proxyName));
    });
}

// The view points into the settings passed in, so it is good for the length of this call. Absent
// names are passed as nullopt, which keeps "not set" apart from "set to an empty text". The text
// returned is a piece for a log line.
std::string providerAlwaysRealPiece(AlwaysRealIPDomains& alwaysReal, const ProxySettings& settings) {
    return alwaysReal.apply(settings.alwaysRealIPDomains ? std::optional<std::string_view>(*settings.alwaysRealIPDomains)
                                                                            : std::nullopt);
}

// Each choice is a two-way test, so a mode added to one of these enums would be logged under the
// second name until a case is added here.
void providerLogSettingsModes(const ProxySettings& settings) {
    PubLog::ipc().infoProxySettingsUpdatedModes(
        settings.dnsRedirectMode == DNSRedirectMode::off ? PubLog::DNSRedirect::off : PubLog::DNSRedirect::proxyAppsOnly,
        settings.dnsResolutionMode == DNSResolutionMode::local ? PubLog::DNSResolution::local : PubLog::DNSResolution::remote,
        settings.proxyFailureBehavior == ProxyFailureBehavior::direct ? PubLog::FailureBehavior::direct
                                                                      : PubLog::FailureBehavior::block);
}

// Names the default for the startup log. Proxy mode without a default proxy has nowhere to send
// traffic and reads "block": mode proxy with an id gives "proxy", the same mode without one gives
// "block". The return after the switch covers a value outside the enum.
std::string providerDefaultTarget(const StartupConfiguration& configuration) {
    switch (configuration.defaultMode) {
    case ProxyMode::direct: return "direct";
    case ProxyMode::block: return "block";
    case ProxyMode::proxy: return configuration.defaultProxyID ? "proxy" : "block";
    }
    return "block";
}

std::size_t providerPasswordCount(const ProxyPasswords& secrets) { return secrets.byProxyID.size(); }

// What is wrong with a startup configuration a start could not take.
struct ProviderStartupProblem {
    bool undecodable = false; // else its ids repeat
    std::string description;

    // Used both for a refused save and for a failed start, so the same configuration is described
    // in the same words at either point.
    std::string text() const {
        return (undecodable ? "The startup configuration could not be read: " : "The startup configuration is refused: ") +
               description;
    }
};

// Reads a startup configuration as a start takes it.
std::optional<ProviderStartupProblem> providerReadStartup(const Bytes& data, StartupConfiguration& decoded) {
    // A throw from the decoder leaves the caller's object as it was, since the assignment is not
    // reached. With repeated ids the object has already been filled, so callers must look at the
    // returned problem before they use it.
    try {
        decoded = json::decodeJSON<StartupConfiguration>(data);
    } catch (const std::exception& e) {
        return ProviderStartupProblem{true, e.what()};
    }
    // Decoding alone does not catch this: a well-formed configuration may still give one id twice.
    // The check covers the proxies and the rules together and runs only on a configuration that
    // was read.
    if (auto repeated = repeatedIdentifierProblem(decoded.proxies.wrappedValue, decoded.rules)) {
        return ProviderStartupProblem{false, *repeated};
    }
    return std::nullopt;
}

// What config.save asks before it stores a tunnel configuration: one whose startup configuration a
// start could not take is refused.
std::optional<ProviderError> providerCheckTunnel(const platform::provider::SavedTunnelConfiguration& configuration) {
    // Without a protocol configuration there is nothing to judge, and nullopt lets the save go on.
    if (!configuration.protocolConfiguration) return std::nullopt;
    const auto& provided = configuration.protocolConfiguration->providerConfiguration;
    const auto it = provided.find("startupConfig");
    // None at all: the start says so.
    if (it == provided.end() || !it->second.asData()) return std::nullopt;
    // The decoded value is thrown away; only the verdict counts. Going through the same reader as
    // the start keeps the two in step, so a rule added to that reader holds for saving as well.
    StartupConfiguration decoded;
    if (auto problem = providerReadStartup(*it->second.asData(), decoded)) {
        return ProviderError(platform::provider::errorDomain::vpn,
                             static_cast<std::int64_t>(platform::provider::VPNErrorCode::configurationInvalid),
                             problem->text() + "; nothing was saved");
    }
    return std::nullopt;
}

// Decodes, merges the secrets, clears what the last run left, and hands the routing to the rule
// store under the start's session.
void providerLoadStartupConfiguration(const ProviderReach& reach, std::optional<Bytes> data, ProxyPasswords secrets,
                                      std::uint64_t session, std::function<void(ProxySettings)> takeSettings,
                                      ProviderServices::Done done,
                                      ProxySettingsStore& store, RoutedConnections& routed,
                                      AlwaysRealIPDomains& alwaysReal, DiscoveryExpiry& discoveryExpiry) {
    // There are two phases. Reading and checking run in place, and a failure there answers done
    // before this function returns. An accepted configuration answers done later, from the task at
    // the end, with nullopt for no error. Callers must therefore be ready for the answer both
    // during the call and after it.
    const auto& log = PubLog::lifecycle();
    // Missing data fails the start instead of being taken as a configuration without rules.
    // Nothing of the last run has been cleared at this point, nor is it when the reading below
    // fails.
    if (!data) {
        log.error("No startup configuration found in providerConfiguration: the start fails");
        providerRecordEvent(reach, ExtensionEventDTO::make("error", "extension", "Startup Config Missing",
                                                    "The saved proxy configuration holds no rules. Start the proxy from Muvelo."));
        done(startFailure("The saved proxy configuration holds no startup configuration"));
        return;
    }
    StartupConfiguration decoded;
    if (auto problem = providerReadStartup(*data, decoded)) {
        if (problem->undecodable) {
            log.error("Failed to decode startup configuration: " + problem->description + " — the start fails");
            providerRecordEvent(
                reach, ExtensionEventDTO::make("error", "extension", "Startup Config Decode Failed", problem->description));
        } else {
            log.error(problem->text() + " — the start fails");
        }
        done(startFailure(problem->text()));
        return;
    }
    // A secret that did not come does not fail the start. The proxies concerned are listed beside
    // the restored configuration, and the start goes on with the rest.
    auto restored = decoded.restoringWithheldSecrets(secrets);
    auto configuration = std::move(restored.configuration);
    std::string pendingNames;
    for (const auto& proxy : restored.proxiesMissingSecrets) {
        log.warning("Proxy \"" + proxy.name +
                    "\": its password or REALITY key did not come with this start (the app did not start the tunnel) — "
                    "blocking its traffic until the app sends it");
        // Builds one quoted list for a single event, while the log gets a line for each proxy.
        // Proxies Alpha and Beta give "Alpha" after the first round and "Alpha", "Beta" after the
        // second. The text stays empty if no secret is missing, which is what the test below
        // relies on.
        pendingNames += (pendingNames.empty() ? "\"" : ", \"") + proxy.name + "\"";
    }
    if (!pendingNames.empty()) {
        providerRecordEvent(reach, ExtensionEventDTO::make(
            "warning", "proxy", "Proxy Password Pending",
            pendingNames + ": started without the app, so the password or REALITY key is not here yet. Traffic through "
                           "it is blocked until Muvelo sends it."));
    }
    // Counted here so that the task carries a number for its log line and not the secrets. It
    // counts what came with the start, whether or not an entry belongs to a proxy of this
    // configuration.
    const std::size_t passwords = providerPasswordCount(secrets);
    // The values are moved in because the task outlives this call. The stores are taken by
    // reference and belong to the graph whose tasks run it.
    reach.tasks->spawn([configuration = std::move(configuration), session, takeSettings = std::move(takeSettings),
                   done = std::move(done), passwords, &store, &routed, &alwaysReal,
                   &discoveryExpiry, &rows = reach.rows, &pending = reach.pending,
                   &rules = reach.store]() mutable -> asio::awaitable<void> {
                      // What the last run left goes before the new routing comes in: Discovery
                      // mode is turned off first, then its expiry is cancelled, then the pending
                      // flows are dropped, so that entries made before this start are not carried
                      // over.
                      co_await rows.setDiscoveryMode(false, std::nullopt, std::nullopt, std::nullopt);
                      discoveryExpiry.cancel();
                      pending.clear();
                      const RoutingConfiguration routing = configuration.routingConfiguration();
                      bool applied = false;
                      // The closure writes its result through a reference to a local. That works
                      // because the run is awaited before the result is read, and both the closure
                      // and the locals live in this coroutine's frame until then.
                      auto sync = [&routing, &applied, session](RuleStore& store) { applied = store.syncConfiguration(routing, session); };
                      co_await rules.run(sync);
                      // The store did not take the routing for this session because a stop came in
                      // between. That is no failure of the start, so done gets nullopt. Leaving
                      // here also keeps the settings of a session that is over from being put in
                      // force below.
                      if (!applied) {
                          PubLog::lifecycle().infoStoppedWhileStartingConfiguration();
                          done(std::nullopt);
                          co_return;
                      }
                      const ProxySettings settings = configuration.proxySettings;
                      // The provider gets the settings before the shared store does, and both come
                      // after the routing was accepted. The interrupt switch and the always-real
                      // names follow from the same copy, so all of them agree on one set of
                      // values.
                      takeSettings(settings);
                      store.replaceNow(settings);
                      providerLogSettingsModes(settings);
                      const std::string piece = providerAlwaysRealPiece(alwaysReal, settings);
                      routed.setInterruptsOnSwitch(settings.interruptsConnectionsOnGroupSwitch);
                      PubLog::lifecycle().infoDeferred([&] {
                          return "Loaded startup config: " + std::to_string(configuration.proxies.wrappedValue.size()) +
                                 " proxies (" + std::to_string(passwords) + " password(s) from the start options), " +
                                 std::to_string(configuration.rules.size()) + " rules, default=" +
                                 providerDefaultTarget(configuration) + ", dnsRedirect=" +
                                 (settings.dnsRedirectMode == DNSRedirectMode::off ? "off" : "proxyAppsOnly") + ", " + piece +
                                 ", interruptOnGroupSwitch=" + (settings.interruptsConnectionsOnGroupSwitch ? "true" : "false");
                      });
                      // Comes last, so that whoever waits for the start finds routing, settings
                      // and names already in place when it hears of success.
                      done(std::nullopt);
                  });
}

// Refreshes the interface addresses in `store` (a given address replaces the excluded one); a
// replaced snapshot is logged at most once per 30 s and has the rule store recompute its local proxy
// ports.
void providerRefreshLocalInterfaces(const ProviderReach& reach, LocalInterfaceAddressStore& store,
                                    std::optional<std::string> excluded) {
    // One throttle for the process, created on first use and not destroyed, so a second provider
    // shares the first one's allowance and nothing is torn down at exit while a refresh may still
    // be running.
    static LogThrottle* const throttle = new LogThrottle();
    // Stays nullopt when no address is given, which leaves the store's earlier exclusion standing.
    // An address becomes a list of one that takes its place.
    std::optional<std::vector<std::string>> excluding;
    if (excluded) excluding.emplace(std::vector<std::string>{*excluded});
    const auto result = store.refresh(std::move(excluding));
    // An unchanged snapshot ends here, so repeated path updates with the same addresses cost
    // neither a log line nor a run of the rule store.
    if (!result.replaced) return;
    // The throttle holds back the log line alone. Two replacements ten seconds apart give one line
    // but two recomputations, since the local proxy ports must follow each replaced snapshot.
    if (throttle->shouldLog("local-interface-addresses-refreshed")) {
        PubLog::lifecycle().infoLocalInterfaceSnapshotRefreshed(result.addresses, result.linkNetworks);
    }
    reach.tasks->spawn([&rules = reach.store]() -> asio::awaitable<void> {
        auto refresh = [](RuleStore& store) { store.refreshLocalProxyPorts(); };
        co_await rules.run(refresh);
    });
}

// Copies the platform's path into plain values and texts, so the provider can keep and compare
// them without holding the platform's object. Interfaces and gateways keep the order in which the
// path lists them.
NetworkPathFacts providerPathFacts(const platform::net::Path& path) {
    NetworkPathFacts facts;
    facts.statusName = path.statusName();
    for (const auto& interface : path.availableInterfaces) {
        facts.availableInterfaces.push_back({interface.name, std::string(platform::net::interfaceTypeName(interface.type))});
    }
    for (const auto& gateway : path.gateways) facts.gateways.push_back(gateway.text());
    facts.supportsIPv4 = path.supportsIPv4;
    facts.supportsIPv6 = path.supportsIPv6;
    facts.supportsDNS = path.supportsDNS;
    facts.isExpensive = path.isExpensive;
    facts.isConstrained = path.isConstrained;
    return facts;
}

// Returns the way to stop the monitor. The caller has to keep that function, because it is the
// only handle on the monitor that leaves here.
std::function<void()> providerStartPathMonitor(std::function<void(NetworkPathFacts)> update) {
    // Shared by the monitors of the process and not destroyed, so a monitor being cancelled does
    // not lose the queue it was started on.
    static const platform::runtime::SerialQueue* const queue =
        new platform::runtime::SerialQueue("com.ravik.Muvelo.local-interface-monitor");
    auto monitor = platform::net::PathMonitor::make();
    // The handler is set before the monitor starts; the other way round, the first path could
    // arrive with nobody to take it.
    monitor->setPathUpdateHandler([update = std::move(update)](platform::net::Path path) { update(providerPathFacts(path)); });
    monitor->start(*queue);
    return [monitor] { monitor->cancel(); };
}

// The reset's steps over the proxies' health and the pools it is given, in the order the reset runs them.
NetworkStateResetSteps providerResetSteps(const ProviderReach& reach, ObservedResolvers& observedResolvers,
                                          std::weak_ptr<DNSOverTCPForwarder> dnsOverTCP,
                                          std::shared_ptr<ProxyConnectorPools> pools,
                                          std::shared_ptr<ProxyHealthTrackers> health) {
    // Building the steps runs none of them. Each closure captures the shares or references it
    // needs and not the reach parameter, which may be gone by the time a step runs. Apart from the
    // first, a step reports its end by calling done once, and a new one must do so on each of its
    // paths or the reset would wait for it.
    NetworkStateResetSteps steps;
    // Resetting a tracker both clears it and hands back what it held, so the records must be
    // collected here or their names and cooldowns are lost to the report. The two lists are kept
    // apart because their events differ. Give is called once, even if both are empty.
    steps.takeProxyHealth = [health](auto give) {
        std::vector<ProxyHealthResetReport::Entry> udp;
        for (auto& record : health->udp.reset()) {
            udp.push_back({record.proxyID, std::move(record.proxyName), record.cooldown});
        }
        std::vector<ProxyHealthResetReport::Entry> ipv6;
        for (auto& verdict : health->ipv6.reset()) {
            ipv6.push_back({verdict.proxyID, std::move(verdict.proxyName), verdict.cooldown});
        }
        give(std::move(udp), std::move(ipv6));
    };
    // The row and the reason come in as references that may end with the call, so the task takes
    // copies. Done is called after the event has been logged, which lets the reset wait for it.
    steps.recordClearedVerdict = [tasks = reach.tasks, &events = reach.events](const ProxyHealthResetReport::Row& row,
                                                                               const std::string& reason,
                                                                               std::function<void()> done) {
        tasks->spawn([&events, row, reason,
                                 done = std::move(done)]() -> asio::awaitable<void> {
                          // A two-way choice: a row that is not about the UDP relay is logged as
                          // an IPv6 verdict, so a third kind would need its own branch.
                          if (row.kind == ProxyHealthResetReport::Kind::udpRelay) {
                              co_await events.udpRelayHealthMarkCleared(row.proxyName, reason, row.cooldown);
                          } else {
                              co_await events.proxyIPv6HealthMarkCleared(row.proxyName, reason, row.cooldown);
                          }
                          done();
                      });
    };
    // The tester drops its results before the store resets its group state, and done follows both.
    // In the opposite order the store would be reset while results measured on the old network
    // were still at hand.
    steps.dropGroupTestResults = [tasks = reach.tasks, tester = reach.groupTester,
                                  &rules = reach.store](std::function<void()> done) {
        tasks->spawn([tester, &rules, done = std::move(done)]() -> asio::awaitable<void> {
            tester->dropResultsForNetworkChange();
            auto reset = [](RuleStore& store) { store.resetGroupState(); };
            co_await rules.run(reset);
            PubLog::proxy().infoGroupTestResultsDropped();
            done();
        });
    };
    // Runs in place: done is called before the step returns, with no task in between. The steps
    // that await something go through a task instead.
    steps.clearDeliverySamples = [health](std::function<void()> done) {
        health->delivery.removeAll();
        done();
    };
    steps.clearObservedResolvers = [&observedResolvers](std::function<void()> done) {
        observedResolvers.clear();
        done();
    };
    // The forwarder is looked up when the task runs, not when the steps are built. If it has gone
    // by then there are no channels to close and done is still called. Unlike the closing used at
    // stop, this one is awaited, so later steps find the closing finished.
    steps.closeDNSChannels = [tasks = reach.tasks, dnsOverTCP = std::move(dnsOverTCP)](std::function<void()> done) {
        tasks->spawn([dnsOverTCP, done = std::move(done)]() -> asio::awaitable<void> {
            if (auto forwarder = dnsOverTCP.lock()) co_await forwarder->closeAllChannels();
            done();
        });
    };
    // A network change asks the pools to let go, whereas a stop uses closeAll. The calls are made
    // one after the other in place, and done follows without waiting for any connection. A new
    // session pool has to be added here as well as to the closing at stop.
    steps.letSessionPoolsGo = [pools = std::move(pools)](std::function<void()> done) {
        pools->hysteria2().letGoAfterNetworkChange();
        pools->tuic().letGoAfterNetworkChange();
        pools->http3().letGoAfterNetworkChange();
        pools->anyTLS().letGoOnNetworkChange();
        pools->ssh().letGoAfterNetworkChange();
        pools->http2().letGoOnNetworkChange();
        done();
    };
    return steps;
}

// At stop, each in a task of its own that may end after the platform got its answer; only the QUIC
// pools, closed one after the other, give their connections a reason.
void providerCloseSessionPools(CompositionTasks& tasks, const std::shared_ptr<ProxyConnectorPools>& pools) {
    // Each task holds its own share of the pools, so they last until the closing is done even if
    // the provider goes first. The bare co_return is what makes such a closure a coroutine;
    // without it there would be no awaitable to return.
    tasks.spawn([pools]() -> asio::awaitable<void> {
        pools->hysteria2().closeAll();
        pools->tuic().closeAll();
        pools->http3().closeAll();
        co_return;
    });
    // Separate from the QUIC pools, so this closing does not have to wait until theirs is through.
    // The two tasks below follow the same pattern.
    tasks.spawn([pools]() -> asio::awaitable<void> {
        pools->anyTLS().closeAll();
        co_return;
    });
    tasks.spawn([pools]() -> asio::awaitable<void> {
        pools->ssh().closeAll();
        co_return;
    });
    tasks.spawn([pools]() -> asio::awaitable<void> {
        pools->http2().closeAll();
        co_return;
    });
}

// The start's watchdog and the resets' delays on a timer queue of the process, tasks of the graph,
// the main thread.
class LiveProviderScheduler final : public ProviderScheduler {
public:
    // Three ways to run work later, with different lifetimes: a delay and the main thread do not
    // depend on the graph's tasks, while spawn does. Work given to the first two must itself cope
    // with a provider that has ended meanwhile.
    explicit LiveProviderScheduler(std::shared_ptr<CompositionTasks> tasks) : tasks_(std::move(tasks)) {}

    void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        // The queue belongs to the process, so a delay already set does not depend on this
        // scheduler living on.
        static const platform::runtime::SerialQueue* const timers =
            new platform::runtime::SerialQueue("com.ravik.Muvelo.MuveloCore.start-watchdog");
        // The deadline is worked out on the queue's own clock, the one the queue compares it with.
        // If that clock reads 100 s and the delay is 20 s, the work is due at 120 s.
        timers->asyncAfter(timers->clock().uptimeNow() + delay, std::move(work));
    }
    // Wraps plain work in a coroutine because the tasks accept nothing else. It runs to its end
    // without suspending, so long work keeps its thread busy for that time.
    void spawn(std::function<void()> work) override {
        tasks_->spawn([work = std::move(work)]() -> asio::awaitable<void> {
            work();
            co_return;
        });
    }
    void onMain(std::function<void()> work) override { platform::runtime::MainQueue::async(std::move(work)); }

private:
    const std::shared_ptr<CompositionTasks> tasks_;
};

// The graph's rule store and group tester, and the settings, routing generation, always-real names,
// app inventory and Discovery mode's expiry it is given.
class LiveProviderRouting final : public ProviderRouting {
public:
    // The stores are held by reference and must outlive this object, which the graph they come
    // from provides for. The generation is shared, as others hold it too.
    LiveProviderRouting(ProviderReach reach, ProxySettingsStore& settings, RoutedConnections& routed,
                        std::shared_ptr<RoutingGeneration> generation, AlwaysRealIPDomains& alwaysReal,
                        AppInventory& inventory, DiscoveryExpiry& discoveryExpiry)
        : reach_(std::move(reach)), settings_(settings), routed_(routed), generation_(std::move(generation)),
          alwaysReal_(alwaysReal), inventory_(inventory), discoveryExpiry_(discoveryExpiry) {}

    void startAppInventory() override { inventory_.start(); }
    void loadStartupConfiguration(std::optional<Bytes> data, ProxyPasswords secrets, std::uint64_t session,
                                  std::function<void(ProxySettings)> takeSettings, Done done) override {
        providerLoadStartupConfiguration(reach_, std::move(data), std::move(secrets), session, std::move(takeSettings),
                                         std::move(done), settings_, routed_, alwaysReal_, discoveryExpiry_);
    }
    // The settings are replaced before the generation advances, so a reader that notices the new
    // generation also finds the new settings. Swapped, it could renew its state from the old ones
    // and consider itself up to date. The piece about the always-real names is returned for the
    // caller's log line instead of being logged here.
    std::string applyProcessWideSettings(const ProxySettings& settings) override {
        settings_.replaceNow(settings);
        providerLogSettingsModes(settings);
        generation_->advance();
        std::string piece = providerAlwaysRealPiece(alwaysReal_, settings);
        routed_.setInterruptsOnSwitch(settings.interruptsConnectionsOnGroupSwitch);
        return piece;
    }
    // The tester receives a way to ask the gate and not a yes or no. The session number is fixed
    // in the closure: given session 7, it still asks about 7 after session 8 has begun, so work
    // from an earlier start cannot pass as belonging to the current one.
    void groupTesterServing(std::shared_ptr<const ProxyServingGate> gate, std::uint64_t session) override {
        reach_.groupTester->startServing(
            [gate = std::move(gate), session](const std::function<void()>& serve) { return gate->whileCurrent(session, serve); });
    }
    void resetGroupState() override {
        // Runs as a task because the rule store is reached by awaiting it; the call returns before
        // anything is reset. The tester is shared with the task, so it is there even if this
        // object ends first.
        reach_.tasks->spawn([tester = reach_.groupTester, &rules = reach_.store]() -> asio::awaitable<void> {
            auto forgetReports = [](RuleStore& store) { store.forgetUnreadablePasswordReports(); };
            co_await rules.run(forgetReports);
            // A stopped tunnel tests no group: the tester serves again only after the next start.
            tester->reset();
            // Comes after the tester's reset for the same reason as at a network change: the group
            // state is cleared once the results behind it are gone.
            auto reset = [](RuleStore& store) { store.resetGroupState(); };
            co_await rules.run(reset);
        });
    }

private:
    const ProviderReach reach_;
    ProxySettingsStore& settings_;
    RoutedConnections& routed_;
    const std::shared_ptr<RoutingGeneration> generation_;
    AlwaysRealIPDomains& alwaysReal_;
    AppInventory& inventory_;
    DiscoveryExpiry& discoveryExpiry_;
};

// The TCP registry, the system-proxy endpoints, the routed connections, the proxies' health, the pools and
// the open-connection counts.
class LiveProviderConnections final : public ProviderConnections {
public:
    // What is taken as a share is used by tasks or kept beyond a call; the registry, the routed
    // connections and the census are borrowed from the graph and used in place.
    LiveProviderConnections(std::shared_ptr<CompositionTasks> tasks, TCPConnectionRegistry& tcp, RoutedConnections& routed,
                            std::weak_ptr<DNSOverTCPForwarder> dnsOverTCP, UDPDeclineCensus& declinedUDP,
                            std::shared_ptr<ProxyConnectorPools> pools, std::shared_ptr<ProxyHealthTrackers> health,
                            std::shared_ptr<TrafficStats> openConnections,
                            std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints)
        : tasks_(std::move(tasks)), tcp_(tcp), routed_(routed), dnsOverTCP_(std::move(dnsOverTCP)), declinedUDP_(declinedUDP),
          pools_(std::move(pools)), health_(std::move(health)), openConnections_(std::move(openConnections)),
          systemProxyEndpoints_(std::move(systemProxyEndpoints)) {}

    // Lifts the mark that the registry's teardown set. The registry outlives a stop, so the next
    // start has to call this before it takes connections again.
    void resumeAcceptingTCP() override { tcp_.clearTearingDown(); }
    // The counts are reset by awaiting, hence the task with its own share. The caller goes on at
    // once and must not expect zero counts on return.
    void resetConnectionCounts() override {
        tasks_->spawn([counts = openConnections_]() -> asio::awaitable<void> { co_await counts->reset(); });
    }
    // Puts an empty value in place and keeps the shared object, so others who hold it see the
    // change and need no new pointer.
    void clearSystemProxyEndpointsInForce() override { systemProxyEndpoints_->set(SystemProxyEndpoints{}); }
    void clearRoutedConnections() override { routed_.reset(); }
    std::size_t tearDownTCPRegistry() override { return tcp_.tearDown(); }
    // Clears the delivery samples alone. The UDP and IPv6 marks of the same trackers stay; they
    // are cleared by the network-state reset, which also reports them.
    void clearDeliveryHealth() override { health_->delivery.removeAll(); }
    void clearDeclinedUDPCensus() override { declinedUDP_.removeAll(); }
    // The full name is needed: inside this class the short one finds this method, which takes no
    // arguments, and hides the free function.
    void closeDNSChannels() override { ExtensionComposition::detail::closeDNSChannels(*tasks_, dnsOverTCP_); }
    void closeSessionPools() override { providerCloseSessionPools(*tasks_, pools_); }

private:
    const std::shared_ptr<CompositionTasks> tasks_;
    TCPConnectionRegistry& tcp_;
    RoutedConnections& routed_;
    // Weak, so that the provider's connections do not keep the forwarder alive. The closing has to
    // deal with its absence.
    const std::weak_ptr<DNSOverTCPForwarder> dnsOverTCP_;
    UDPDeclineCensus& declinedUDP_;
    const std::shared_ptr<ProxyConnectorPools> pools_;
    const std::shared_ptr<ProxyHealthTrackers> health_;
    const std::shared_ptr<TrafficStats> openConnections_;
    const std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints_;
};

// The network-state reset over the proxies' health, the pools and the observed resolvers it is given,
// the interface addresses it is given and the directory, the path monitor, the full-wake observer and
// the wake window.
class LiveProviderNetwork final : public ProviderNetwork {
public:
    LiveProviderNetwork(ProviderReach reach, ObservedResolvers& observedResolvers, LocalInterfaceAddressStore& localAddresses,
                        std::weak_ptr<DNSOverTCPForwarder> dnsOverTCP, OutboundInterfaceDirectory& interfaces,
                        std::shared_ptr<ProxyConnectorPools> pools, std::shared_ptr<ProxyHealthTrackers> health,
                        SystemFullWakeObserver& fullWake, WakeWindow& wakeWindow)
        : reach_(std::move(reach)), observedResolvers_(observedResolvers), localAddresses_(localAddresses),
          dnsOverTCP_(std::move(dnsOverTCP)),
          interfaces_(interfaces), pools_(std::move(pools)), health_(std::move(health)), fullWake_(fullWake),
          wakeWindow_(wakeWindow) {}

    // The steps are built anew for each reset and carry their own shares of the pools and
    // trackers, so a reset under way does not reach back into this object. The namespace in front
    // of the call picks the free function over this method of the same name.
    void networkStateReset(std::string reason, std::function<void()> done) override {
        muvelo::networkStateReset(providerResetSteps(reach_, observedResolvers_, dnsOverTCP_, pools_, health_),
                                  std::move(reason), std::move(done));
    }
    // The addresses are refreshed, with the given one excluded, before the interface directory
    // starts. The exclusion then stands for later refreshes that name no address.
    void startNetworkObservers(const std::string& excludedAddress) override {
        providerRefreshLocalInterfaces(reach_, localAddresses_, excludedAddress);
        interfaces_.start();
    }
    std::function<void()> startPathMonitor(std::function<void(NetworkPathFacts)> update) override {
        return providerStartPathMonitor(std::move(update));
    }
    void refreshLocalInterfaces(std::optional<std::string> excluded) override {
        providerRefreshLocalInterfaces(reach_, localAddresses_, std::move(excluded));
    }
    void startFullWakeObserver(std::function<void()> onFullWake) override {
        fullWake_.start(std::move(onFullWake));
    }
    bool fullWakeObserverRegistered() override { return fullWake_.isRegistered(); }
    // The system reports version 99.0.0 here, so the wake window stays off: sleep and wake note
    // nothing and no UDP flow is relayed because of it.
    void noteSleep() override {
        if (wakeWindowOn()) PubLog::lifecycle().infoWakeWindowSleepLine([this] { return wakeWindow_.noteSleep(); });
    }
    void noteWake() override {
        if (wakeWindowOn()) PubLog::lifecycle().infoWakeWindowWakeLine([this] { return wakeWindow_.noteWake(); });
    }

private:
    // Worked out on first use and kept for the process, so sleep and wake always get the same
    // answer and cannot be noted one without the other.
    static bool wakeWindowOn() {
        static const bool on = wakeWindowApplies(99, 0);
        return on;
    }

    const ProviderReach reach_;
    ObservedResolvers& observedResolvers_;
    LocalInterfaceAddressStore& localAddresses_;
    const std::weak_ptr<DNSOverTCPForwarder> dnsOverTCP_;
    OutboundInterfaceDirectory& interfaces_;
    const std::shared_ptr<ProxyConnectorPools> pools_;
    const std::shared_ptr<ProxyHealthTrackers> health_;
    SystemFullWakeObserver& fullWake_;
    WakeWindow& wakeWindow_;
};

// Holds no state and no graph: each call goes straight to a free function, so the rules are read
// when asked for. The class exists to let the provider reach them through an interface that can be
// replaced.
class LiveProviderTunnelRules final : public ProviderTunnelRules {
public:
    TunnelRuleSet currentTunnelRules() override { return currentTunnelRuleSet(); }
    // Without the namespace in front this would call itself, without end, since the method hides
    // the free function of the same name.
    std::string packetFilterSummary() override { return muvelo::packetFilterSummary(); }
    std::shared_ptr<TunnelRuleWatch> makeTunnelRuleWatch(TunnelRuleSet applied, TunnelRuleWatch::Apply apply) override {
        return TunnelRuleWatch::make(std::move(applied), std::move(apply));
    }
};

// The graph's census reporter, held while the provider lives. Its timers start with the first start.
class LiveProviderReports final : public ProviderReports {
public:
    // Keeps the graph as well as the reach, because a message's services are made from the whole
    // graph. The reporter is shared and not borrowed, so it stays while this object does.
    LiveProviderReports(ExtensionGraph& graph, std::shared_ptr<ResourceCensusReporter> census)
        : graph_(graph), reach_(ProviderReach::of(graph)), census_(std::move(census)) {}

    void censusReport(std::string reason) override { census_->report(std::move(reason)); }
    void censusReportLater(std::string reason, std::chrono::seconds delay) override {
        // The reporter counts in fractional seconds, so whole ones are converted: a delay of 30
        // becomes 30.0.
        census_->reportLater(std::move(reason), platform::runtime::Seconds(static_cast<double>(delay.count())));
    }
    void recordEvent(ExtensionEventDTO event) override { providerRecordEvent(reach_, std::move(event)); }
    // The message's services are made for each message, in its task (the handler keeps its own copy),
    // so that one coming once the graph is going reaches none of its parts. Its handling, reply included,
    // is one task of the graph. A short status request read on the host's event loop stays on that loop;
    // any other runs on the shared executor, its steps continuations of the work that hands them on (an
    // actor's answer): each runs on that thread as soon as the work there has returned. Neither starts
    // inside the host's read (the connection reads on meanwhile).
    void dispatchAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override {
        // Require makes not blocking a condition of the executor, so work handed to it does not
        // run inside the call that hands it over. Prefer is a mere wish: an executor without the
        // continuation relationship is still accepted.
        auto steps = asio::prefer(asio::require(Executor::shared().executor(), asio::execution::blocking.never),
                                  asio::execution::relationship.continuation);
        // The placement reads the message and must come before the message is moved into the task
        // below. It returns the executor to use and whatever it has already decoded, which is
        // passed on so that the message need not be decoded twice.
        AppMessagePlacement placed = placeAppMessage(message, std::move(steps));
        reach_.tasks->spawnOn(std::move(placed.executor),
                                  [&graph = graph_, message = std::move(message),
                                   decoded = std::move(placed.decoded),
                                   reply = std::move(reply)]() mutable -> asio::awaitable<void> {
                                      auto answering = answerAppMessage(ExtensionComposition::appMessageServices(graph),
                                                                        std::move(message), std::move(decoded));
                                      // The answer is optional, and an absent one is passed on to
                                      // the reply as it is, so the sender's side hears the end of
                                      // the message in that case too.
                                      std::optional<Bytes> answer = co_await std::move(answering);
                                      reply(std::move(answer));
                                  });
    }

private:
    ExtensionGraph& graph_;
    const ProviderReach reach_;
    const std::shared_ptr<ResourceCensusReporter> census_;
};

} // namespace

// Gathers the provider's services but leaves its new-flow intake unset; composeProvider adds that
// afterwards. The plain pointers are borrowed from the graph, so a provider must not outlast it.
// Connections and network get the same pools and trackers, so a stop and a network reset act on
// the same ones.
ProviderServices ExtensionComposition::providerServices(ExtensionGraph& graph) {
    const ProviderReach reach = ProviderReach::of(graph);
    ProviderServices services;
    services.gate = graph.servingGateOwner();
    services.records = &graph.providerRecords();
    services.systemProxyEndpoints = graph.systemProxyEndpointsOwner();
    services.routedConnections = &graph.routedConnections();
    services.udpCarriers = &graph.udpCarriers();
    services.scheduler = std::make_shared<LiveProviderScheduler>(graph.tasks());
    services.routingGeneration = graph.routingGenerationOwner();
    services.routing = std::make_shared<LiveProviderRouting>(reach, graph.proxySettings(), graph.routedConnections(),
                                                             graph.routingGenerationOwner(), graph.alwaysRealIPDomains(),
                                                             graph.appInventory(), graph.discoveryExpiry());
    services.connections = std::make_shared<LiveProviderConnections>(
        graph.tasks(), graph.tcpConnections(), graph.routedConnections(), graph.dnsOverTCPOwner(),
        graph.udpDeclineCensus(), graph.connectorPoolsOwner(), graph.proxyHealthOwner(), graph.trafficStatsOwner(),
        graph.systemProxyEndpointsOwner());
    services.network = std::make_shared<LiveProviderNetwork>(
        reach, graph.observedResolvers(), graph.localAddresses(), graph.dnsOverTCPOwner(), graph.outboundInterfaces(),
        graph.connectorPoolsOwner(), graph.proxyHealthOwner(), graph.fullWakeObserver(), graph.wakeWindow());
    services.tunnelRules = std::make_shared<LiveProviderTunnelRules>();
    services.reports = std::make_shared<LiveProviderReports>(graph, graph.censusReporter());
    return services;
}

namespace {

// A provider as the factory makes it, with the intake that answers its new flows.
struct ComposedProvider {
    // The two closures are kept beside the provider and its intake because the unset-hook check
    // hands them to the flow path once more. The factory itself gives out only the provider.
    std::shared_ptr<TransparentProxyProvider> provider;
    std::shared_ptr<NewFlowIntake> intake;
    ExtensionComposition::detail::PassThroughUDP passThrough;
    ExtensionComposition::detail::StartUDPSession startSession;
};

// The intake's view of the provider it answers for; the provider owns the intake, so it is held weakly.
class ComposedIntakeHost final : public FlowIntakeHost {
public:
    // Before attach, and after the provider has ended, the lock fails and default settings are
    // returned. The other answers fall back to false in the same way, so the intake needs no test
    // of its own.
    ProxySettings settings() const override {
        auto provider = provider_.lock();
        return provider ? provider->currentSettings() : ProxySettings{};
    }
    bool shouldLogNoisy(std::string_view key) override {
        auto provider = provider_.lock();
        return provider ? provider->shouldLogNoisy(key) : false;
    }
    bool servesLocalProxy() const override {
        auto provider = provider_.lock();
        return provider && provider->servesLocalProxy();
    }
    // Called once the provider exists, which is after the intake was made with this host. Until
    // then the fallbacks above apply.
    void attach(const std::shared_ptr<TransparentProxyProvider>& provider) { provider_ = provider; }

private:
    std::weak_ptr<TransparentProxyProvider> provider_;
};

// The provider takes its intake at construction, while the intake's closures call the provider.
// The circle is broken by two holders made empty and filled at the end: the host and a boxed weak
// pointer. Both hold the provider weakly, since it owns the intake and strong pointers would keep
// the two alive for good.
ComposedProvider composeProvider(ExtensionGraph& graph) {
    auto host = std::make_shared<ComposedIntakeHost>();
    // The box is shared and its content is weak. The closures copy the box and not the pointer
    // inside it, so filling it once below reaches each copy made before. A weak pointer captured
    // directly would stay empty in them.
    auto self = std::make_shared<std::weak_ptr<TransparentProxyProvider>>();
    ExtensionComposition::detail::PassThroughUDP passThrough =
        [self](std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID, std::string label) {
            if (auto provider = self->lock()) provider->startPassThroughUDPSession(std::move(flow), std::move(bundleID), std::move(label));
        };
    // With a live provider the options move on to it. The other branch leaves them untouched, so
    // the flow in them can still be used to refuse it, and the flow gets an answer instead of
    // being left open.
    ExtensionComposition::detail::StartUDPSession session = [self](UDPFlowSession::Options options) {
        if (auto provider = self->lock()) {
            provider->startUDPFlowSession(std::move(options));
        } else {
            closeRefused(*options.flow);
        }
    };
    // The closures are passed on as copies or references here and moved only in the final return,
    // as the result needs them too.
    std::shared_ptr<NewFlowIntake> intake = ExtensionComposition::newFlowIntake(graph, host, passThrough, session);
    ProviderServices services = ExtensionComposition::providerServices(graph);
    // Must be set before the services are moved into the provider on the next line.
    services.newFlows = intake;
    auto provider = std::make_shared<TransparentProxyProvider>(std::move(services));
    // Both holders are filled before the provider is handed out, so no flow that comes through it
    // can find them empty.
    host->attach(provider);
    *self = provider;
    return {std::move(provider), std::move(intake), std::move(passThrough), std::move(session)};
}

std::vector<std::string> composedUnsetHooks(ExtensionGraph& graph, const ComposedProvider& composed) {
    // The list holds the names of hooks that were found empty, so a list without entries is the
    // good result. It is gathered from the provider, its intake, the reset steps, the flow path,
    // the content filter and the message services; a new group of hooks has to be appended here to
    // be covered.
    std::vector<std::string> empty = composed.provider->unsetHooks();
    hooks::append(empty, composed.intake->unsetHooks());
    // A fresh set of steps made only to be looked at. The provider builds its own for each reset
    // through the same function, so what is checked here is what would run.
    hooks::append(empty, providerResetSteps(ProviderReach::of(graph), graph.observedResolvers(), graph.dnsOverTCPOwner(),
                                            graph.connectorPoolsOwner(), graph.proxyHealthOwner())
                             .unsetHooks());
    hooks::append(empty,
                  ExtensionComposition::detail::flowPathUnsetHooks(graph, composed.passThrough, composed.startSession));
    hooks::append(empty, ExtensionComposition::detail::contentFilterUnsetHooks(graph));
    hooks::append(empty, ExtensionComposition::appMessageServices(graph).unsetHooks());
    return empty;
}

} // namespace

// Composes a provider for the question alone and lets it go when the list is made. It is
// constructed but not started.
std::vector<std::string> ExtensionComposition::unsetHooks(ExtensionGraph& graph) {
    return composedUnsetHooks(graph, composeProvider(graph));
}

// The closures keep a reference to the graph, so it must outlive the factory and whatever the host
// makes through it.
platform::host::ProviderFactory ExtensionComposition::providerFactory(ExtensionGraph& graph) {
    // The providers reach TLS and the network watcher from executor threads; OpenSSL is set up here,
    // before the host starts the executor, so that its exit-time cleanup runs after those threads.
    platform::tls::initializeLibrary();
    platform::host::ProviderFactory factory;
    // Each call composes a new provider and intake over the one graph, so stores, pools and tasks
    // carry over from one provider to the next.
    factory.makeTransparentProxyProvider = [&graph] {
        ComposedProvider composed = composeProvider(graph);
        // What runs here must be what the tests prove: a hook left empty is said once, at the start.
        static std::once_flag checked;
        // The flag is static, so the check runs for the first provider of the process and is
        // skipped for later ones. The closure may take its locals by reference because it runs
        // inside this call. A finding is only logged; the provider is made all the same.
        std::call_once(checked, [&graph, &composed] {
            const std::vector<std::string> empty = composedUnsetHooks(graph, composed);
            if (empty.empty()) return;
            std::string names;
            // A separator goes before each name but the first: two hooks named a and b give "a,
            // b".
            for (const auto& name : empty) names += (names.empty() ? "" : ", ") + name;
            PubLog::lifecycle().error("Hooks left unset in this build (their work is skipped): " + names);
        });
        // Only the provider leaves. The intake lives on through the provider's services, and the
        // host and box through the closures and intake that use them, so dropping the rest of the
        // composed parts here loses nothing.
        return std::shared_ptr<platform::provider::TransparentProxyProviderBase>(std::move(composed.provider));
    };
    // The filter is built from the same graph but without the proxy provider, so either can be
    // made first.
    factory.makeFilterDataProvider = [&graph] {
        return std::make_shared<MuveloFilterProvider>(ExtensionComposition::contentFilterCollaborators(graph));
    };
    // A plain function that reads only the configuration it is given, so it can be asked before
    // any provider has been made.
    factory.checkTunnelConfiguration = providerCheckTunnel;
    return factory;
}

} // namespace muvelo
