/*
 * Keeps the interface list of the latest path update, which the monitor's handler writes under
 * lock_, and answers lookups from a copy of it. Nothing arrives before start has run; the awaiting
 * calls start the monitor themselves, while the plain lookups use whatever is held, at first an
 * empty list.
 */
#include "shared/network/OutboundInterfaceDirectory.h"

#include "platform/runtime/Task.h"

namespace muvelo {

using platform::net::Interface;

std::shared_ptr<OutboundInterfaceDirectory> OutboundInterfaceDirectory::make(MonitorFactory makeMonitor,
                                                                             InterfaceByName interfaceByName,
                                                                             platform::runtime::Clock& clock) {
    if (!interfaceByName) {
        // 192.0.2.1 is a documentation address: it only carries the scope.
        interfaceByName = [](const std::string& name) { return platform::net::scopedIPv4Interface("192.0.2.1%" + name); };
    }
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required, because start relies on weak_from_this.
    return std::shared_ptr<OutboundInterfaceDirectory>(
        new OutboundInterfaceDirectory(std::move(makeMonitor), std::move(interfaceByName), clock));
}

OutboundInterfaceDirectory::OutboundInterfaceDirectory(MonitorFactory makeMonitor, InterfaceByName interfaceByName,
                                                       platform::runtime::Clock& clock)
    : makeMonitor_(std::move(makeMonitor)), interfaceByName_(std::move(interfaceByName)), clock_(clock),
      queue_("com.ravik.Muvelo.outbound-interface-directory") {}

void OutboundInterfaceDirectory::start() {
    std::shared_ptr<platform::net::PathMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        if (monitor_) return;
        // Made under the lock so that concurrent starts create only one monitor. The factory must
        // therefore not call back into this directory, as the mutex is not recursive.
        monitor_ = makeMonitor_();
        monitor = monitor_;
    }
    // A strong pointer in the handler would form a cycle with monitor_ and keep the directory
    // alive.
    std::weak_ptr<OutboundInterfaceDirectory> weak = weak_from_this();
    monitor->setPathUpdateHandler([weak](platform::net::Path path) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock_);
        self->available_ = std::move(path.availableInterfaces);
        // Set together with the list and never cleared, so an update without interfaces still
        // counts as a path seen.
        self->hasPath_ = true;
    });
    // Comes after the handler is set, so that no early update is missed, and outside the lock,
    // which the handler takes.
    monitor->start(queue_);
}

OutboundInterfaceLookup OutboundInterfaceDirectory::lookup(const std::string& name) const {
    std::vector<Interface> available;
    {
        std::lock_guard guard(lock_);
        available = available_;
    }
    for (const Interface& interface : available)
        if (interface.name == name) return {OutboundInterfaceLookup::OnPath{interface}};
    // Asked only for names not on the path, and with the lock released.
    if (auto known = interfaceByName_(name)) return {OutboundInterfaceLookup::OffPath{*known}};
    return {OutboundInterfaceLookup::Absent{}};
}

asio::awaitable<void> OutboundInterfaceDirectory::awaitFirstSnapshot() {
    start();
    auto deadline = clock_.continuousNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  platform::runtime::Seconds(firstSnapshotWait));
    for (;;) {
        // Tested before the deadline, so a path that came during the last sleep ends the wait as a
        // success. At 0.005 s a step, 0.5 s allows about 100 polls.
        if (hasPath()) co_return;
        if (clock_.continuousNow() >= deadline) co_return;
        try {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(firstSnapshotPoll),
                                                 platform::runtime::ClockKind::continuous, clock_);
        } catch (const CancellationError&) {
            // A cancelled wait still ends at the first path or the deadline.
        }
    }
}

asio::awaitable<OutboundInterfaceLookup> OutboundInterfaceDirectory::resolve(std::string name) {
    co_await awaitFirstSnapshot();
    co_return lookup(name);
}

std::optional<Interface> OutboundInterfaceDirectory::currentInterface(const std::optional<Interface>& flowInterface,
                                                                      bool bind) const {
    std::uint32_t index = flowInterface ? flowInterface->index : 0;
    std::vector<Interface> available;
    {
        std::lock_guard guard(lock_);
        available = available_;
    }
    if (!bind || !flowInterface) return std::nullopt;
    // Matched by index, not name, and the listed entry is returned instead of the flow's own copy;
    // an interface that has left the path gives none.
    for (const Interface& interface : available)
        if (interface.index == index) return interface;
    return std::nullopt;
}

bool OutboundInterfaceDirectory::hasPath() const {
    std::lock_guard guard(lock_);
    return hasPath_;
}

} // namespace muvelo
