/*
 * Builds the app's services over one extension manager and closes the loops that construction
 * order alone can't. The startup service is made first without sources and gets them once the
 * whole graph exists; they read the active configuration back through the graph at each start. The
 * manager receives its services as the constructor's last act and loses them as the destructor's
 * first, because it outlives the graph. Policy group statuses stay out of this, since they need an
 * open store and so wait for their own call.
 */
#include "app/launch/AppGraph.h"

#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/ExtensionWiring.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerDetector.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/extension/ExtensionManager.h"
#include "app/groups/ProxyGroupMoveAnnouncer.h"
#include "app/health/ProxyStartupService.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Executor.h"

namespace muvelo {

namespace {

// The active configuration's routing for a start; the server paths are filled in by the startup service.
std::optional<RoutingConfiguration> activeRouting(AppGraph& configuration) {
    std::shared_ptr<ModelContainer> container = configuration.switches().modelContainer();
    // No open store is an error, while an open store without an active routing gives nullopt
    // below, so callers can tell the two apart.
    if (!container) throw ProxyStartupError(ProxyStartupError::Case::notConfigured);
    const auto secrets = [&configuration](const UUID& subscription) {
        return SubscriptionSecrets::readFromKeychain(subscription, configuration.keychain());
    };
    std::optional<StoredActiveRouting> routing = StoredActiveRouting::load(container->mainContext(), secrets);
    if (!routing) return std::nullopt;
    return routing->routingConfiguration({});
}

// The startup service's sources: the active configuration's routing, the server programs looked up in
// the background, and the manager that starts the tunnel and is told of a start that could not be issued.
class ActiveConfigurationStartupSources final : public ProxyStartupService::Sources {
public:
    // Holds plain references: the startup service that owns this object is itself a member of the
    // graph, and the manager outlives both.
    ActiveConfigurationStartupSources(AppGraph& configuration, ExtensionManager& manager)
        : configuration_(configuration), manager_(manager) {}
    std::optional<RoutingConfiguration> routing() override { return activeRouting(configuration_); }
    // Not a coroutine itself: it moves the profiles into the detector's awaitable and returns
    // that, so the caller's co_await drives the lookup directly. The tunnel start below works the
    // same way.
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override {
        return ProxyServerDetector::detectInBackground(std::move(proxies), configuration_.background());
    }
    void recordUnissuedStart(ExtensionStartFailure failure) override { manager_.startStop().recordStartFailure(std::move(failure)); }
    asio::awaitable<void> startTunnel(StartupConfiguration configuration) override {
        return manager_.startStop().start(std::move(configuration));
    }
    // The monitor is looked up at the call, not kept from construction.
    void scheduleCoexistenceRecheck() override { configuration_.coexistence().scheduleRecheck(); }

private:
    AppGraph& configuration_;
    ExtensionManager& manager_;
};

} // namespace

// Members are made in the order the header declares them, whatever the order of this list, so
// moving a declaration can hand a part something not yet made. The parts given `*this` (health,
// kill switch, settings) receive a half-built graph: while they are constructed they may use only
// members declared above them, as the pointers for coexistence and automation, for example, are
// still null then. The extension services come last because they take the kill switch's
// coordinator.
AppGraph::AppGraph(ExtensionManager& manager, LiveExtensionPlatform& platform, ActivityLogger& activity, UserNotifier& notifier,
                   QApplication& application, MainActor actor, DataPlaneHeartbeatTargets probeTargets)
    // The platform's one concurrent pool serves the whole process by nature; the app takes it here once
    // and hands it down.
    : probeTargets_(std::move(probeTargets)), actor_(actor), manager_(manager), platform_(platform), recoveryHold_(manager.recoveryHold()), activity_(activity), notifier_(notifier),
      heartbeatChannel_(HeartbeatService::over(manager)),
      heartbeat_(*heartbeatChannel_, activity),
      startup_(platform::defaults::UserDefaults::standard(), ProxyStartupService::unwired(manager)),
      dataPlane_(std::make_unique<LiveDataPlaneHeartbeat>(manager, platform, startup_, heartbeat_, activity, notifier, actor,
                                                          probeTargets_)),
      coreCondition_(std::make_unique<CoreConditionWatch>(manager.responsiveness(), dataPlane_->heartbeat())),
      traffic_(manager, activity, actor, platform::runtime::Executor::background().executor()), background_(platform::runtime::Executor::shared().executor()),
      keychain_(platform::keychain::Keychain::makeSystem()), client_(ExtensionPushClient::over(manager)),
      sources_(background_, keychain_),
      switches_(ActiveConfigurationPush(*client_, sources_), followUp_, activity, recoveryHold_, actor),
      editing_(*client_, switches_, sources_, activity, actor),
      subscriptionSecrets_(keychainSubscriptionSecretStore(keychain_)),
      // Bodies are read off the main actor.
      subscriptionReading_(background_),
      subscriptionUpdater_(SubscriptionUpdater::Dependencies{{editing_, *subscriptionSecrets_}, subscriptionFetching_,
                                                             subscriptionReading_, actor.clock(), actor.executor()}),
      diagnostics_(std::make_unique<LiveDiagnostics>(switches_, keychain_, platform::runtime::Executor::background().executor(),
                                                     actor)),
      health_(std::make_unique<LiveHealth>(*this, actor)), killSwitch_(std::make_unique<LiveKillSwitch>(*this)),
      settings_(std::make_unique<LiveSettings>(*this, application)),
      coexistence_(std::make_unique<LiveCoexistence>(manager, activity, notifier, actor)),
      automation_(std::make_unique<LiveAutomation>(switches_, activity, platform::defaults::UserDefaults::standard(), actor)),
      extensionServices_(std::make_shared<LiveExtensionServices>(startup_, heartbeat_, traffic(), notifier, killSwitch_->coordinator())) {
    // Safe to wire only in the body, where all members exist: the sources reach the switches, the
    // keychain and the coexistence monitor through the graph.
    startup_.setSources(std::make_shared<ActiveConfigurationStartupSources>(*this, manager_));
    // One object fills all four service slots, and the copies share its ownership with the graph's
    // own pointer.
    manager_.setServices({extensionServices_, extensionServices_, extensionServices_, extensionServices_});
}

AppGraph::~AppGraph() {
    // The manager's tasks may still hold the services: they reach none of the parts from now on.
    manager_.setServices(ExtensionManager::Services{});
    // A task's copy of the pointer can keep this object alive after the graph, so dropping the
    // graph's own copy would not be enough to part it from the kill switch. The call belongs in
    // the body, as the members, the kill switch included, are destroyed only after it.
    extensionServices_->leaveKillSwitch();
}

void AppGraph::startGroupStatuses() {
    if (groupStatuses_.isStarted()) return;
    std::shared_ptr<ModelContainer> store = switches_.modelContainer();
    // Returns without starting anything, so a call made once the store is open can still succeed.
    if (!store) return;
    // The announcer works over the store's main context, so the container is kept in a member
    // beside it. The context has to be taken before the move in the next line, which leaves
    // `store` null.
    groupAnnouncer_ = std::make_unique<ProxyGroupMoveAnnouncer>(store->mainContext(), notifier_);
    groupStore_ = std::move(store);
    // Passed as a raw pointer, with ownership staying in the graph, and set before the start so
    // that the statuses have their announcer from the first one on.
    groupStatuses_.setAnnouncer(groupAnnouncer_.get());
    groupStatuses_.start(manager_.ipc(), manager_);
}

// The switch service gets this follow-up before the coexistence monitor is made, so the monitor is
// fetched through the graph at each call; a switch must not ask for a re-check during the graph's
// construction.
void AppGraph::CoexistenceRecheck::scheduleCoexistenceRecheck() { configuration_.coexistence().scheduleRecheck(); }

} // namespace muvelo
