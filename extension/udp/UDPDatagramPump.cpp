#include "extension/udp/UDPDatagramPump.h"

#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

namespace muvelo {

using platform::runtime::Executor;
using platform::runtime::Task;

namespace {

// The proxy's reach into private networks, as its profile lists them.
PrivateNetworkReach pumpPrivateReach(const ProxyProfileDTO& proxy) {
    if (!proxy.canReachPrivateNetwork) return PrivateNetworkReach::bypass();
    return PrivateNetworkReach::fromRoutes(proxy.privateNetworkRoutes.value_or(""));
}

} // namespace

std::shared_ptr<void> UDPPumpWork::hold() {
    running_.fetch_add(1, std::memory_order_relaxed);
    // The count goes with the task's captures; the work itself is kept until then. The handle points
    // at the work, so that it is never mistaken for none.
    return std::shared_ptr<void>(static_cast<void*>(this), [work = shared_from_this()](void*) {
        if (work->running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // Taken before the wake, so that a waiter between its check and its wait is not missed.
        { std::lock_guard lock(work->lock_); }
        work->done_.notify_all();
    });
}

bool UDPPumpWork::waitUntilDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    return done_.wait_for(lock, limit, [this] { return running_.load(std::memory_order_acquire) == 0; });
}

std::size_t UDPPumpWork::running() const { return running_.load(std::memory_order_acquire); }

std::shared_ptr<UDPDatagramPump> UDPDatagramPump::make(UDPFlowSession& session, Route route, Services services) {
    return std::make_shared<UDPDatagramPump>(session, std::move(route), std::move(services));
}

UDPDatagramPump::UDPDatagramPump(UDPFlowSession& session, Route route, Services services)
    : flow_(session.flow()),
      session_(session.weak_from_this()),
      traffic_(session.traffic()),
      drain_(session.drain()),
      route_(std::move(route)),
      services_(std::move(services)),
      clock_(*services_.clock),
      privateReach_(pumpPrivateReach(route_.proxy)),
      fakeNamer_{route_.holder.keys, route_.attribution.bundleID, flow_ ? flow_->remoteHostname() : std::nullopt,
                 services_.allocator, services_.attribution},
      fakeDirectTargets_(ResolvedFakeDestinations::make(
          [names = services_.names,
           bundleID = route_.attribution.bundleID](std::string name) { return names->resolve(std::move(name), bundleID); })),
      queue_(session.queue()) {
    if (services_.census) services_.census->increment(ResourceCensus::Gauge::udpPumps);
}

UDPDatagramPump::~UDPDatagramPump() {
    if (services_.census) services_.census->decrement(ResourceCensus::Gauge::udpPumps);
}

UDPRelayBuilder& UDPDatagramPump::relays() const { return *services_.relays; }
ProxyUDPHealthTracker& UDPDatagramPump::udpHealth() const {
    return *services_.udpHealth;
}
ExtensionEventLogger& UDPDatagramPump::events() const {
    return *services_.events;
}
TrafficStats& UDPDatagramPump::stats() const { return *services_.stats; }
ConnectionLogger& UDPDatagramPump::rows() const { return *services_.rows; }

Date UDPDatagramPump::now() const { return clock_.wallNow(); }

double UDPDatagramPump::idleTimeout() const {
    return route_.settings ? route_.settings->timeouts.udpIdleTimeout : defaultIdleTimeout;
}

void UDPDatagramPump::start() {
    if (hasStarted_.exchange(true)) return;
    isRunning_.store(true);
    // The flow's next reads complete on the pump's queue, as the TCP pump binds its flow: each batch
    // the app writes is carried there with no hand-off.
    if (flow_) flow_->bindCompletionQueue(queue_);
    PubLog::proxy().infoDeferred([&] {
        return tag() + " Starting UDP datagram pump (" + std::string(displayName(route_.proxy.type)) +
               " relay built on first proxied datagram)";
    });
    // The count is taken when called: a task of its own could run after the stats it counts in are gone.
    (void)stats().udpSessionOpened(route_.attribution.bundleID);
    laterOnQueue([this, timeout = idleTimeout()] {
        if (!isRunning_.load()) return;
        idleWatchStarted_ = true;
        idleWatchTimeout_ = timeout;
        restartIdleWatch();
    });
}

void UDPDatagramPump::armIdleWake(double timeout) {
    idleWakeArmed_ = true;
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    idleWake_ = platform::runtime::Timer::once(
        queue_.executor(), platform::runtime::Seconds(timeout),
        [weak] {
            if (auto self = weak.lock()) self->idleWakeFired();
        },
        platform::runtime::ClockKind::uptime, clock_);
}

void UDPDatagramPump::restartIdleWatch() {
    if (!idleWatchStarted_) return;
    idleDeadline_ = clock_.uptimeNow() +
                    std::chrono::duration_cast<platform::runtime::UptimeClock::duration>(
                        platform::runtime::Seconds(idleWatchTimeout_));
    if (!idleWakeArmed_) armIdleWake(idleWatchTimeout_);
}

void UDPDatagramPump::idleWakeFired() {
    if (!idleWakeArmed_) return;
    const auto left = idleDeadline_ - clock_.uptimeNow();
    if (left > platform::runtime::UptimeClock::duration::zero()) {
        armIdleWake(std::chrono::duration_cast<platform::runtime::Seconds>(left).count());
        return;
    }
    idleWakeArmed_ = false;
    idleTimerFired(idleWatchTimeout_);
}

void UDPDatagramPump::stop(const std::string& reason) {
    // Counted from the moment it is under way: a stop called second returns at once, and a join after
    // it must still wait for this one to let go of the services.
    if (!isRunning_.exchange(false)) return;
    std::shared_ptr<void> stopping = work_->hold();
    // The teardown keeps the pump: its relays end even when the session lets go of it first.
    onQueue([self = shared_from_this(), stopping, reason] { self->stopOnQueue(reason); });
}

void UDPDatagramPump::stopOnQueue(const std::string& reason) {
    idleWatchStarted_ = false;
    idleWakeArmed_ = false;
    idleWake_.cancel();
    std::optional<Task<>> watchdog = std::exchange(relayWatchdogTask_, std::nullopt);
    std::vector<RelaySlot> slots;
    for (auto& [key, slot] : relaySlots_) {
        slots.push_back(slot);
        slot.task.reset();
        slot.pending.clear();
    }
    std::shared_ptr<DirectUDPRelay> direct = std::exchange(directRelay_, nullptr);
    directRelaySeen_.store(false, std::memory_order_release);
    if (watchdog) watchdog->cancel();
    for (const RelaySlot& slot : slots)
        if (slot.task) slot.task->cancel();
    for (const RelaySlot& slot : slots)
        if (slot.tunnel) slot.tunnel->end();
    if (direct) direct->cancel();
    PubLog::proxy().infoDeferred([&] { return tag() + " UDP datagram pump stopped (" + reason + ")"; });
    (void)stats().udpSessionClosed(route_.attribution.bundleID);
}

bool UDPDatagramPump::join(std::chrono::milliseconds limit) { return work_->waitUntilDone(limit); }

void UDPDatagramPump::publishSlots() {
    std::size_t busy = 0;
    for (const auto& [key, slot] : relaySlots_)
        if (slot.state == TunnelState::connecting || slot.state == TunnelState::ready) ++busy;
    busySlotsSeen_.store(busy, std::memory_order_release);
}

bool UDPDatagramPump::isIdle() const {
    // On the queue, or from a thread that may wait for it, the slots themselves; from another loop's
    // thread, as the queue last left them.
    bool busy = false;
    std::shared_ptr<DirectUDPRelay> direct;
    auto read = [&] {
        for (const auto& [key, slot] : relaySlots_)
            if (slot.state == TunnelState::connecting || slot.state == TunnelState::ready) busy = true;
        direct = directRelay_;
    };
    if (queue_.isCurrent() || !platform::runtime::EventLoop::current()) queue_.syncOrInline(read);
    else busy = busySlotsSeen_.load(std::memory_order_acquire) != 0 || directRelaySeen_.load(std::memory_order_acquire);
    if (busy) return false;
    return !direct || !direct->hasPeers();
}

std::shared_ptr<void> UDPDatagramPump::enterRunning() {
    if (!isRunning_.load()) return nullptr;
    return work_->hold();
}

void UDPDatagramPump::endFlow(FlowCloseReason reason) {
    const auto entered = enterRunning();
    if (!entered) return;
    if (auto session = session_.lock()) session->end(reason, "the pump stopped", this);
}

void UDPDatagramPump::idleTimerFired(double timeout) {
    const auto entered = enterRunning();
    if (!entered) return;
    std::vector<RelaySlot> taken;
    for (auto& [key, slot] : relaySlots_) taken.push_back(std::move(slot));
    relaySlots_.clear();
    publishSlots();
    if (taken.empty()) return;
    for (const RelaySlot& slot : taken) {
        if (slot.task) slot.task->cancel();
        finishWrites(slot.pending.size());
        if (slot.tunnel) slot.tunnel->end();
    }
    PubLog::proxy().infoDeferred([&] {
        return tag() + " UDP flow quiet for " + std::to_string(static_cast<long long>(timeout)) + " s; " +
               std::to_string(taken.size()) + " relay(s) let go of; the flow stays open";
    });
}

void UDPDatagramPump::finishWrites(std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        if (auto settled = drain_->finishOne()) settled();
}

void UDPDatagramPump::recordEvent(std::string title, std::string details) const {
    ExtensionEventLogger* logger = &events();
    work_->spawn(
                  [logger, title = std::move(title), details = std::move(details), app = route_.attribution.bundleID,
                   proxyName = route_.proxy.name]() mutable -> asio::awaitable<void> {
                      co_await logger->log("error", "proxy", std::move(title), std::move(details), std::move(app),
                                           std::move(proxyName));
                  });
}

} // namespace muvelo
