#pragma once

// The app's watch of the running extension, made once by the app graph: the two pollers and
// their cadence, the network change counter, the crash context with the exception recorder, the
// extension crash harvester and the local crash sink. The launch hands it the store and starts its
// parts at their steps; nothing reaches the machine before those steps.

#include "app/health/CrashContext.h"
#include "app/health/CrashServiceSink.h"
#include "app/health/ExtensionCrashHarvester.h"
#include "app/health/ExtensionEventSyncService.h"
#include "app/health/ExtensionSyncChannel.h"
#include "app/health/MatchCountSyncService.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/health/TunnelSyncCoordinator.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"

#include <QMetaObject>

#include <memory>
#include <optional>

namespace muvelo {

class ExtensionManager;
class AppGraph;
class TrafficCollector;

class LiveHealth {
public:
    LiveHealth(AppGraph& configuration, MainActor actor);
    ~LiveHealth();

    // The configuration store is open: the statistics poller stamps its rules.
    void configureStore(std::shared_ptr<ModelContainer> container);
    // The coordinator follows the extension's state from now on (the current one first).
    void startSync();
    void setMainWindowVisible(bool visible);
    void startNetworkChangeMonitor();
    // When launching has finished: the crash context's start (its harvest, the sink two seconds later).
    void startCrashContext();
    // What the crash reports carry of the app's state; the main window tells it the page shown.
    CrashContext& crashContext() noexcept { return crashContext_; }

    // Counts from startNetworkChangeMonitor on (0 until then).
    const NetworkChangeMonitor& networkChanges() const noexcept { return networkChanges_; }
    TunnelSyncCoordinator& syncCoordinator() noexcept { return coordinator_; }
    MatchCountSyncService& statisticsPoller() noexcept { return matchCounts_; }

private:
    class StoreMatchTimes;
    class CollectorCue final : public MatchCountSyncService::TrafficCue {
    public:
        CollectorCue(TrafficCollector& collector, MainActor actor) : collector_(collector), actor_(std::move(actor)) {}
        bool collectsOnPoll() const override;
        void collect() override;

    private:
        TrafficCollector& collector_;
        MainActor actor_;
    };
    void extensionStateChanged();

    AppGraph& configuration_;
    ExtensionManager& manager_;
    MainActor actor_;
    ManagerSyncChannel channel_;
    CollectorCue trafficCue_;
    MatchCountSyncService matchCounts_;
    ExtensionEventSyncService events_;
    TunnelSyncCoordinator coordinator_;
    NetworkChangeMonitor networkChanges_;
    std::unique_ptr<ExtensionCrashHarvester> harvester_;
    // The app's own records of an earlier run that ended on a fatal signal.
    std::unique_ptr<ExtensionCrashHarvester> appHarvester_;
    CrashContext crashContext_;
    QMetaObject::Connection stateConnection_;
    bool syncStarted_ = false;
};

} // namespace muvelo
