#include "app/health/ExtensionEventSyncService.h"

#include "app/activity/ActivityLogger.h"
#include "app/health/ExtensionSyncChannel.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "shared/ipc/RequestPayloads.h"

#include <cmath>
#include <cstdint>

namespace muvelo {

namespace {

ActivityLogLevel eventSyncLevel(const std::string& level) {
    if (level == "info") return ActivityLogLevel::info;
    if (level == "warning") return ActivityLogLevel::warning;
    return ActivityLogLevel::error;
}

} // namespace

ExtensionEventSyncService::ExtensionEventSyncService(ExtensionSyncChannel& channel, ActivityLogger& activity,
                                                     const MainActor& actor)
    : channel_(channel), activity_(activity), executor_(actor.executor()), clock_(actor.clock()),
      syncErrorThrottle_(LogThrottle::interval, actor.clock()) {}

ExtensionEventSyncService::~ExtensionEventSyncService() {
    if (loop_) loop_->cancel();
}

void ExtensionEventSyncService::start(double interval) {
    if (loop_) return;
    std::weak_ptr<int> alive = alive_;
    ExtensionEventSyncService* self = this;
    platform::runtime::Clock* clock = &clock_;
    loop_ = platform::runtime::Task<void>::spawn(executor_, [alive, self, clock, interval]() -> asio::awaitable<void> {
        while (true) {
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled || alive.expired()) co_return;
            co_await self->syncOnce();
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(interval),
                                                 platform::runtime::ClockKind::continuous, *clock);
        }
    });
    AppLog::ipc().info("ExtensionEventSyncService started with " +
                       std::to_string(static_cast<std::int64_t>(std::trunc(interval))) + "s interval");
}

void ExtensionEventSyncService::stop() {
    if (loop_) loop_->cancel();
    loop_.reset();
}

asio::awaitable<void> ExtensionEventSyncService::syncOnce() {
    if (!channel_.extensionRunning()) co_return;
    std::weak_ptr<int> alive = alive_;
    std::optional<std::vector<ExtensionEventDTO>> events;
    std::string failure;
    try {
        events = co_await channel_.fetchExtensionEvents(written_);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (alive.expired()) co_return;
    if (!events) {
        // The acknowledgement may not have arrived: it goes again with the next request.
        if (syncErrorThrottle_.shouldLog("")) AppLog::ipc().errorEvent("extension-events-sync-failed", failure);
        co_return;
    }
    // The extension answered this request, so it has dropped what the request acknowledged.
    written_.clear();
    for (const ExtensionEventDTO& event : *events) {
        record(event);
        // The extension refuses a longer acknowledgement; its replies never hold more events than this.
        if (written_.size() < ExtensionEventsAcknowledgement::maximumIdentifiers) written_.push_back(event.id);
    }
}

void ExtensionEventSyncService::record(const ExtensionEventDTO& event) {
    ActivityLogMetadata metadata;
    if (event.bundleID) metadata["bundleID"] = *event.bundleID;
    if (event.proxyName) metadata["proxyName"] = *event.proxyName;
    const ActivityLogCategory category =
        activityLogCategoryFromRawValue(event.category).value_or(ActivityLogCategory::extension);
    activity_.record(eventSyncLevel(event.level), category, event.title, event.details, event.timestamp,
                     metadata.empty() ? std::nullopt : std::optional<ActivityLogMetadata>(std::move(metadata)));
}

} // namespace muvelo
