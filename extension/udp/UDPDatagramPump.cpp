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
    {
        std::lock_guard lock(lock_);
        ++running_;
    }
    // The count goes with the task's captures; the work itself is kept until then. The handle points
    // at the work, so that it is never mistaken for none.
    return std::shared_ptr<void>(static_cast<void*>(this), [work = shared_from_this()](void*) {
        {
            std::lock_guard lock(work->lock_);
            --work->running_;
        }
        work->done_.notify_all();
    });
}

bool UDPPumpWork::waitUntilDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    return done_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t UDPPumpWork::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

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
      clock_(services_.clock ? *services_.clock : platform::runtime::Clock::system()),
      privateReach_(pumpPrivateReach(route_.proxy)),
      fakeNamer_{route_.holder.keys, route_.attribution.bundleID, flow_ ? flow_->remoteHostname() : std::nullopt,
                 services_.allocator, services_.attribution},
      fakeDirectTargets_(ResolvedFakeDestinations::make(
          [names = services_.names ? services_.names : &FakeNameResolver::live(),
           bundleID = route_.attribution.bundleID](std::string name) { return names->resolve(std::move(name), bundleID); })),
      idleTimer_(platform::runtime::SerialQueue("com.ravik.Muvelo.udp.timer", Executor::shared().executor(), clock_)) {
    ResourceCensus::shared().increment(ResourceCensus::Gauge::udpPumps);
}

UDPDatagramPump::~UDPDatagramPump() { ResourceCensus::shared().decrement(ResourceCensus::Gauge::udpPumps); }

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
    {
        std::lock_guard lock(stateLock_);
        if (isRunning_ || hasStarted_) return;
        isRunning_ = true;
        hasStarted_ = true;
    }
    PubLog::proxy().infoDeferred([&] {
        return tag() + " Starting UDP datagram pump (" + std::string(displayName(route_.proxy.type)) +
               " relay built on first proxied datagram)";
    });
    // The count is taken when called: a task of its own could run after the stats it counts in are gone.
    (void)stats().udpSessionOpened(route_.attribution.bundleID);
    const double timeout = idleTimeout();
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    idleTimer_.start(platform::runtime::Seconds(timeout), [weak, timeout] {
        if (auto self = weak.lock()) self->idleTimerFired(timeout);
    });
}

void UDPDatagramPump::stop(const std::string& reason) {
    // Counted from the moment it is under way: a stop called second returns at once, and a join after
    // it must still wait for this one to let go of the services.
    std::shared_ptr<void> stopping;
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_) return;
        isRunning_ = false;
        stopping = work_->hold();
    }
    idleTimer_.cancel();
    std::optional<Task<>> watchdog;
    std::vector<RelaySlot> slots;
    std::shared_ptr<DirectUDPRelay> direct;
    {
        std::lock_guard lock(stateLock_);
        watchdog = std::exchange(relayWatchdogTask_, std::nullopt);
        for (auto& [key, slot] : relaySlots_) {
            slots.push_back(slot);
            slot.task.reset();
            slot.pending.clear();
        }
        direct = std::exchange(directRelay_, nullptr);
    }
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

bool UDPDatagramPump::isIdle() const {
    std::shared_ptr<DirectUDPRelay> direct;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& [key, slot] : relaySlots_)
            if (slot.state == TunnelState::connecting || slot.state == TunnelState::ready) return false;
        direct = directRelay_;
    }
    return !direct || !direct->hasPeers();
}

std::shared_ptr<void> UDPDatagramPump::enterRunning() {
    std::lock_guard lock(stateLock_);
    if (!isRunning_) return nullptr;
    return work_->hold();
}

void UDPDatagramPump::endFlow(FlowCloseReason reason) {
    const auto entered = enterRunning();
    if (!entered) return;
    if (auto session = session_.lock()) session->end(reason, "the pump stopped", this);
}

void UDPDatagramPump::idleTimerFired(double timeout) {
    std::vector<RelaySlot> taken;
    std::shared_ptr<void> entered;
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_) return;
        entered = work_->hold();
        for (auto& [key, slot] : relaySlots_) taken.push_back(std::move(slot));
        relaySlots_.clear();
    }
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

std::size_t UDPDatagramPump::droppedOverPendingLimit() const {
    std::lock_guard lock(stateLock_);
    return droppedOverPendingLimit_;
}

std::size_t UDPDatagramPump::droppedOverRelayLimit() const {
    std::lock_guard lock(stateLock_);
    return droppedOverRelayLimit_;
}

} // namespace muvelo
