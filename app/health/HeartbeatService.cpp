/*
 * Runs a ping loop as a task on the main actor and derives the channel's health from its results.
 * start() spawns the loop, which alternates a ping with a sleep, and changes of health or miss
 * count go through two setters that signal only real changes. isRunning_ and generation_ tell a
 * resumed loop whether its run is still the current one. The extension manager is reached through
 * the adapter that over() returns; the caller owns it and must keep it alive as long as the
 * service.
 */
#include "app/health/HeartbeatService.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/shell/AppLog.h"
#include "platform/foundation/Error.h"

namespace muvelo {

namespace rt = platform::runtime;

namespace {

class ManagerHeartbeatChannel final : public HeartbeatService::Channel {
public:
    explicit ManagerHeartbeatChannel(ExtensionManager& manager) : manager_(manager) {}
    ExtensionState state() override { return manager_.state(); }
    asio::awaitable<Bytes> send(IPCMessage message, bool allowWhileStopping, rt::Seconds timeout) override {
        co_return co_await manager_.send(std::move(message), allowWhileStopping, timeout);
    }

private:
    ExtensionManager& manager_;
};

} // namespace

std::unique_ptr<HeartbeatService::Channel> HeartbeatService::over(ExtensionManager& manager) {
    return std::make_unique<ManagerHeartbeatChannel>(manager);
}

HeartbeatService::HeartbeatService(Channel& channel, ActivityLogger& activity, std::optional<MainActor> actor)
    : channel_(channel), activity_(activity), actor_(std::move(actor)), self_(std::make_shared<HeartbeatService*>(this)) {}

HeartbeatService::~HeartbeatService() {
    self_.reset();
    if (task_) task_->cancel();
}

void HeartbeatService::start() {
    if (isRunning_) return;
    isRunning_ = true;
    // Misses of an earlier run must not count towards this run's threshold; stop() leaves both
    // values as they stood.
    setFailures(0);
    setHealthy(true);
    AppLog::extension().info("[Heartbeat] Starting heartbeat monitoring");
    // After a stop and a quick start, isRunning_ is true again while the old loop may still be
    // suspended. Only the number tells them apart: the loop started with 1 sees 2 here and
    // returns.
    const int generation = ++generation_;
    std::weak_ptr<HeartbeatService*> weak = self_;
    task_ = rt::Task<void>::spawn(actor().executor(), [weak, generation]() -> asio::awaitable<void> {
        auto held = weak.lock();
        if (!held) co_return;
        co_await (*held)->loop(generation);
    });
}

void HeartbeatService::stop() {
    if (!isRunning_) return;
    isRunning_ = false;
    if (task_) task_->cancel();
    task_.reset();
    AppLog::extension().info("[Heartbeat] Stopped heartbeat monitoring");
}

asio::awaitable<void> HeartbeatService::loop(int generation) {
    for (;;) {
        const bool cancelled = co_await rt::isTaskCancelled();
        if (cancelled || !isRunning_ || generation != generation_) co_return;
        co_await pingOnce();
        // The run may have ended or been replaced during the ping; without this second check the
        // old loop would go on into a full sleep.
        if (!isRunning_ || generation != generation_) co_return;
        const bool slept = co_await rt::sleepUnlessCancelled(rt::Seconds(interval), rt::ClockKind::continuous, actor().clock());
        if (!slept) co_return;
    }
}

asio::awaitable<void> HeartbeatService::pingOnce() {
    // Outside the running state no ping is due, so the count starts afresh: only misses in a row
    // while running add up. The time of the last reply stays.
    if (channel_.state() != ExtensionState::running) {
        setHealthy(true);
        setFailures(0);
        co_return;
    }
    std::exception_ptr missed;
    try {
        co_await channel_.send(IPCMessage::make(IPCMessageType::ping), false, rt::Seconds(pingTimeout));
    } catch (...) {
        // Whatever is thrown counts as a miss, whether a time-out or a failed send.
        missed = std::current_exception();
    }
    if (!missed) {
        if (consecutiveFailures_ > 0) {
            AppLog::extension().info("[Heartbeat] Recovered after " + std::to_string(consecutiveFailures_) + " misses");
        }
        setFailures(0);
        setHealthy(true);
        lastSuccessfulPing_ = actor().clock().wallNow();
        emit lastSuccessfulPingChanged();
        co_return;
    }
    setFailures(consecutiveFailures_ + 1);
    AppLog::extension().error("[Heartbeat] Missed ping " + std::to_string(consecutiveFailures_) + ": " +
                              exceptionText(missed));
    // Equality, not "at least", gives one entry per outage: misses 1 to 3 leave the channel
    // healthy, the 4th reports it, and from the 5th on only the count rises until a reply sets it
    // to 0.
    if (consecutiveFailures_ == unhealthyThreshold) {
        setHealthy(false);
        activity_.record(ActivityLogLevel::warning, ActivityLogCategory::extension, "Extension Slow",
                         "IPC unresponsive for " + std::to_string(consecutiveFailures_) +
                             " pings. No automatic action taken.",
                         actor().clock().wallNow());
    }
}

void HeartbeatService::setHealthy(bool value) {
    if (isHealthy_ == value) return;
    isHealthy_ = value;
    emit isHealthyChanged();
}

void HeartbeatService::setFailures(int value) {
    if (consecutiveFailures_ == value) return;
    consecutiveFailures_ = value;
    emit consecutiveFailuresChanged();
}

} // namespace muvelo
