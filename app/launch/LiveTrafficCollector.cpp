#include "app/launch/LiveTrafficCollector.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "platform/runtime/Executor.h"

namespace muvelo {

namespace {

TrafficCollector::Dependencies liveTrafficDependencies() {
    TrafficCollector::Dependencies d;
    d.isRunning = [] { return ExtensionManager::shared().state() == ExtensionState::running; };
    d.trafficVersion = []() -> std::optional<int64_t> {
        const auto& stats = ExtensionManager::shared().ipc().stats();
        if (!stats) return std::nullopt;
        return stats->trafficVersion;
    };
    d.fetch = [](std::optional<TrafficCursor> cursor, bool beforeStop) {
        return ExtensionManager::shared().ipc().getTraffic(cursor, beforeStop);
    };
    d.live = [] { return ExtensionManager::shared().ipc().getTrafficLive(); };
    // Until the subjects catalogue names them, rows carry their ids and the store keeps names it has.
    d.subjects = [](const std::set<UUID>&) { return std::vector<TrafficSubject>{}; };
    d.now = [] { return Date::now(); };
    d.calendar = [] { return TrafficCalendar::current(); };
    d.collectsOnPoll = [] { return true; };
    d.recordActivity = [](const std::string& title, const std::string& details, Date at) {
        ActivityLogger::shared().record(ActivityLogLevel::info, ActivityLogCategory::app, title, details, at);
    };
    return d;
}

} // namespace

TrafficCollector& sharedTrafficCollector() {
    static TrafficCollector collector(liveTrafficDependencies(), MainActor::current(), PublicSuffixRules::shared(),
                                      platform::runtime::Executor::background().executor());
    return collector;
}

} // namespace muvelo
