/*
 * Polls the extension for rule match counts and passes them on to the rule store and the traffic
 * cue. A timer task sleeps and spawns each poll as a task of its own, so a slow fetch does not
 * hold up the next tick and two polls may overlap. The tasks hold a plain pointer to the service
 * next to a weak reference to `alive_`, which they must check after a suspension before using the
 * pointer. `configure` has to come before `start`.
 */
#include "app/health/MatchCountSyncService.h"

#include "app/health/ExtensionSyncChannel.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"

#include <cmath>

namespace muvelo {

MatchCountSyncService::MatchCountSyncService(ExtensionSyncChannel& channel, TrafficCue& traffic, const MainActor& actor)
    : channel_(channel), traffic_(traffic), executor_(actor.executor()), clock_(actor.clock()) {}

MatchCountSyncService::~MatchCountSyncService() {
    if (timer_) timer_->cancel();
}

void MatchCountSyncService::spawnSync() {
    std::weak_ptr<int> alive = alive_;
    MatchCountSyncService* self = this;
    platform::runtime::Task<void>::spawn(executor_, [alive, self]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await self->sync();
    });
}

// Does nothing while running, so a new interval takes effect only after `stop`.
void MatchCountSyncService::start(double interval) {
    if (isRunning_) return;
    if (!store_) {
        AppLog::ipc().error("MatchCountSyncService started before configure(with:)");
        return;
    }
    isRunning_ = true;
    std::weak_ptr<int> alive = alive_;
    MatchCountSyncService* self = this;
    platform::runtime::Clock* clock = &clock_;
    timer_ = platform::runtime::Task<void>::spawn(executor_, [alive, self, clock, interval]() -> asio::awaitable<void> {
        while (true) {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(interval),
                                                 platform::runtime::ClockKind::uptime, *clock);
            // The service may have been destroyed during the sleep, so this check must stay ahead
            // of any use of `self`.
            if (alive.expired()) co_return;
            self->spawnSync();
        }
    });
    // The timer sleeps before its first tick; this gives the first poll at once.
    spawnSync();
    AppLog::ipc().info("MatchCountSyncService started with " +
                       std::to_string(static_cast<std::int64_t>(std::trunc(interval))) + "s interval");
}

// Cancels the timer alone: a poll already spawned is not held in `timer_` and may still stamp
// rules afterwards.
void MatchCountSyncService::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    isRunning_ = false;
    AppLog::ipc().info("MatchCountSyncService stopped");
}

asio::awaitable<void> MatchCountSyncService::sync() {
    if (!channel_.extensionRunning()) co_return;
    std::weak_ptr<int> alive = alive_;
    std::optional<StatsPayload> stats;
    std::string failure;
    try {
        stats = co_await channel_.fetchStats();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // From here on members are touched again, so the service's life is checked right after the
    // fetch, on success and on failure alike.
    if (alive.expired()) co_return;
    if (!stats) {
        AppLog::ipc().error("Failed to sync match counts: " + failure);
        co_return;
    }
    applyMatchCounts(stats->ruleMatchCounts);
    // Set after each successful fetch, even when no rule was stamped; a failed or skipped poll
    // keeps the older time.
    lastSyncTime_ = clock_.wallNow();
    if (stats->trafficVersion && traffic_.collectsOnPoll()) traffic_.collect();
}

void MatchCountSyncService::applyMatchCounts(const std::map<std::string, std::int64_t>& counts) {
    if (!store_ || counts.empty()) return;
    // Identifiers are compared in their canonical (upper-case) text, so another spelling never matches.
    std::set<UUID> matched;
    bool anyIdentifier = false;
    for (const auto& [key, count] : counts) {
        const std::optional<UUID> id = UUID::fromString(key);
        if (!id) continue;
        anyIdentifier = true;
        // A rule counted 0 is not stamped. With counts of 3 and 0 for two valid keys, only the
        // first enters the set.
        if (count >= 1 && id->uuidString() == key) matched.insert(*id);
    }
    if (!anyIdentifier || matched.empty()) return;
    try {
        const std::size_t updated = store_->stampMatched(matched, clock_.wallNow());
        if (updated == 0) return;
        AppLog::ipc().debug("Updated match counts for " + std::to_string(updated) + " rules");
    } catch (const std::exception& e) {
        AppLog::ipc().error(std::string("Failed to update rules with match counts: ") + e.what());
    }
}

} // namespace muvelo
