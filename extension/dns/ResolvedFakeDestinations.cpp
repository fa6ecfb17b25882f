/*
 * Sends UDP datagrams to the address behind a name and queues them while that address is being
 * resolved. The first deliver for a name creates its entry and spawns the resolution; finish then
 * replaces the queue with the address, or erases the entry so that a later datagram resolves
 * afresh. The map is touched only under the lock, and the callbacks run after it is released, so
 * they may call deliver again.
 */
#include "extension/dns/ResolvedFakeDestinations.h"

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace muvelo {

std::shared_ptr<ResolvedFakeDestinations> ResolvedFakeDestinations::make(Resolve resolve) {
    return std::make_shared<ResolvedFakeDestinations>(std::move(resolve));
}

bool ResolvedFakeDestinations::deliver(Bytes datagram, const std::string& name, Send send, Dropped dropped) {
    std::unique_lock lock(lock_);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        if (auto* address = std::get_if<std::string>(&it->second)) {
            std::string to = *address;
            lock.unlock();
            send(datagram, to);
            return true;
        }
        auto& waiting = std::get<std::vector<Waiting>>(it->second);
        if (waiting.size() < maxWaiting) {
            waiting.push_back({std::move(datagram), std::move(send), std::move(dropped)});
            return true;
        }
        lock.unlock();
        if (dropped) dropped();
        return false;
    }
    std::vector<Waiting> first;
    first.push_back({std::move(datagram), std::move(send), std::move(dropped)});
    // Entered before the unlock, so a concurrent deliver for this name joins the queue instead of
    // starting a second resolution.
    entries_.emplace(name, std::move(first));
    lock.unlock();
    // Keeps the object alive until the coroutine ends; it needs an owning shared_ptr, which make
    // provides.
    auto self = shared_from_this();
    auto resolution = [self, name]() -> asio::awaitable<void> {
        std::optional<std::string> address;
        try {
            address = co_await self->resolve_(name);
        } catch (...) {
            // A failed resolution counts as no address, so finish still runs and empties the
            // queue.
            address.reset();
        }
        self->finish(name, std::move(address));
    };
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(), std::move(resolution));
    return true;
}

void ResolvedFakeDestinations::finish(const std::string& name, std::optional<std::string> address) {
    std::vector<Waiting> waiting;
    {
        std::lock_guard lock(lock_);
        auto it = entries_.find(name);
        // Without a pending queue there is nothing to end: a repeated finish neither resends nor
        // replaces an address.
        if (it == entries_.end() || !std::holds_alternative<std::vector<Waiting>>(it->second)) return;
        waiting = std::move(std::get<std::vector<Waiting>>(it->second));
        if (address) it->second = *address;
        else entries_.erase(it);
    }
    for (auto& w : waiting) {
        if (address) w.send(w.datagram, *address);
        else if (w.dropped) w.dropped();
    }
}

} // namespace muvelo
