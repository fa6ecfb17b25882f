#include "app/launch/HealthWiring.h"

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/diagnostics/CrashReasonRedaction.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/store/ModelContainer.h"
#include "app/entities/AppRule.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/CrashContext.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/launch/RedactionWiring.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/Task.h"
#include "platform/system/CrashRecords.h"

namespace muvelo {

// The rules' match times in the configuration store's main context.
class LiveHealth::StoreMatchTimes final : public MatchCountSyncService::RuleMatchTimes {
public:
    explicit StoreMatchTimes(std::shared_ptr<ModelContainer> container) : container_(std::move(container)) {}
    std::size_t stampMatched(const std::set<UUID>& matched, Date now) override {
        platform::store::ModelContext& context = container_->mainContext();
        std::size_t updated = 0;
        for (const AppRule& rule : AppRule::fetchAll(context)) {
            if (!matched.contains(rule.id())) continue;
            rule.object()->setValue("lastMatchTime", platform::store::Value(now));
            ++updated;
        }
        if (updated > 0) context.save();
        return updated;
    }

private:
    std::shared_ptr<ModelContainer> container_;
};

bool LiveHealth::CollectorCue::collectsOnPoll() const { return collector_.collectsOnPoll(); }

void LiveHealth::CollectorCue::collect() {
    TrafficCollector* collector = &collector_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [collector]() -> asio::awaitable<void> {
        (void)co_await collector->collect();
    });
}

LiveHealth::LiveHealth(AppGraph& configuration, MainActor actor)
    : configuration_(configuration), manager_(configuration.extensionManager()), actor_(std::move(actor)),
      channel_(manager_), trafficCue_(configuration.traffic(), actor_), matchCounts_(channel_, trafficCue_, actor_),
      events_(channel_, configuration.activity(), actor_), coordinator_(matchCounts_, events_),
      networkChanges_(platform::net::PathMonitor::make(), actor_) {}

LiveHealth::~LiveHealth() { QObject::disconnect(stateConnection_); }

void LiveHealth::configureStore(std::shared_ptr<ModelContainer> container) {
    if (container) matchCounts_.configure(std::make_shared<StoreMatchTimes>(std::move(container)));
}

void LiveHealth::extensionStateChanged() {
    const ExtensionState& state = manager_.state();
    coordinator_.extensionStateChanged(state);
    if (harvester_) harvester_->extensionStateChanged(state);
    crashContext_.extensionStateChanged(state);
}

void LiveHealth::startSync() {
    if (syncStarted_) return;
    syncStarted_ = true;
    stateConnection_ = QObject::connect(&manager_, &ExtensionManager::stateChanged, &manager_,
                                        [this] { extensionStateChanged(); });
    extensionStateChanged();
}

void LiveHealth::setMainWindowVisible(bool visible) { coordinator_.setMainWindowVisible(visible); }

void LiveHealth::startNetworkChangeMonitor() { networkChanges_.start(); }

void LiveHealth::startCrashContext() {
    if (harvester_) return;
    const std::optional<std::string> folder = ExtensionCrashHarvester::defaultDirectory();
    harvester_ = std::make_unique<ExtensionCrashHarvester>(folder, platform::defaults::UserDefaults::standard(), actor_);
    harvester_->extensionStateChanged(manager_.state());
    // This process cannot crash while it looks: one scan at launch finds what an earlier run left.
    appHarvester_ = std::make_unique<ExtensionCrashHarvester>(platform::system::crashRecordFolder(),
                                                              platform::defaults::UserDefaults::standard(), actor_,
                                                              ExtensionCrashHarvester::appRecords);
    appHarvester_->harvest();
    CrashContext::Services services;
    services.recorder = &configuration_.exceptionRecorder();
    services.harvester = harvester_.get();
    // The exception reasons the records keep are redacted against the proxies and subscription nodes
    // stored at each state change.
    services.redaction = std::make_shared<StoredProxyReasonRedaction>(
        [graph = &configuration_] { return liveRedactionInputs(graph->switches(), graph->keychain()); });
    // The app's own values stay in this user's folder, also when the records come from the system host's.
    services.sink = std::make_shared<CrashServiceSink>(platform::system::crashRecordFolder());
    crashContext_.start(std::move(services), actor_);
}


} // namespace muvelo
