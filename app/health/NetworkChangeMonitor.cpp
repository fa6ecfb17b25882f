/*
 * Turns raw path updates into a counter that moves once per settled change. Updates arrive on a
 * serial queue, where they are reduced to a signature, and are then posted to the main actor,
 * where the gate, the settle task and the counter live. Each admitted change replaces the pending
 * settle task, so a burst ends in a single increment.
 */
#include "app/health/NetworkChangeMonitor.h"

#include "app/shell/MainActor.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/SerialQueue.h"

#include <asio/post.hpp>

namespace muvelo {

NetworkChangeMonitor::NetworkChangeMonitor(std::shared_ptr<platform::net::PathMonitor> monitor, const MainActor& actor)
    : monitor_(std::move(monitor)), executor_(actor.executor()), clock_(actor.clock()) {}

// The monitor is cancelled only if it was started. Callbacks already queued find `alive_` expired
// and do nothing.
NetworkChangeMonitor::~NetworkChangeMonitor() {
    if (monitor_ && isStarted_) monitor_->cancel();
    if (settle_) settle_->cancel();
}

NetworkPathSignature NetworkChangeMonitor::signatureOf(const platform::net::Path& path) {
    NetworkPathFacts facts;
    facts.statusName = path.statusName();
    for (const auto& interface : path.availableInterfaces)
        facts.availableInterfaces.push_back({interface.name, std::string(platform::net::interfaceTypeName(interface.type))});
    for (const auto& gateway : path.gateways) facts.gateways.push_back(gateway.text());
    facts.supportsIPv4 = path.supportsIPv4;
    facts.supportsIPv6 = path.supportsIPv6;
    facts.supportsDNS = path.supportsDNS;
    facts.isExpensive = path.isExpensive;
    facts.isConstrained = path.isConstrained;
    return NetworkPathSignature(facts);
}

void NetworkChangeMonitor::start() {
    if (isStarted_) return;
    isStarted_ = true;
    std::weak_ptr<int> alive = alive_;
    NetworkChangeMonitor* self = this;
    asio::any_io_executor executor = executor_;
    // The signature is made on the monitor's queue; the gate and the counter live on the main actor.
    monitor_->setPathUpdateHandler([alive, self, executor](platform::net::Path path) {
        if (alive.expired()) return;
        NetworkPathSignature signature = signatureOf(path);
        asio::post(executor, [alive, self, signature = std::move(signature)] {
            // Checked again because the monitor may be destroyed between the post and its run.
            if (!alive.expired()) self->pathUpdated(signature);
        });
    });
    // Created once for all instances and never freed, so it outlasts any monitor started on it.
    static const platform::runtime::SerialQueue* const queue = new platform::runtime::SerialQueue(queueLabel);
    monitor_->start(*queue);
}

void NetworkChangeMonitor::pathUpdated(const NetworkPathSignature& signature) {
    if (gate_.admit(0, 0, signature) != PathUpdateVerdict::changed) return;
    // Restarts the two seconds: changes at 0 s and 1.5 s give one increment at about 3.5 s.
    if (settle_) settle_->cancel();
    std::weak_ptr<int> alive = alive_;
    NetworkChangeMonitor* self = this;
    platform::runtime::Clock* clock = &clock_;
    settle_ = platform::runtime::Task<void>::spawn(executor_, [alive, self, clock]() -> asio::awaitable<void> {
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(settleSeconds),
                                             platform::runtime::ClockKind::continuous, *clock);
        // Without this check a replaced task that still resumes would count the same burst twice.
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled || alive.expired()) co_return;
        ++self->generation_;
        emit self->generationChanged();
    });
}

} // namespace muvelo
