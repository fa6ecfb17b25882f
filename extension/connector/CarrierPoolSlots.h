#pragma once

// What the carrier pools (QUIC carriers, SSH connections) share: the key a carrier is filed under, the
// slot of one key (the carriers in service and the one opening in flight), the opening task that reports
// back to a pool it holds weakly, and the periodic sweeper.

#include "platform/foundation/UUID.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

// The proxy and the digest of its connection-relevant settings: equal digests may share a carrier.
struct CarrierPoolKey {
    UUID proxyID;
    std::string digest;
    friend auto operator<=>(const CarrierPoolKey& a, const CarrierPoolKey& b) {
        if (auto c = a.proxyID.uuidString() <=> b.proxyID.uuidString(); c != 0) return c;
        return a.digest <=> b.digest;
    }
    friend bool operator==(const CarrierPoolKey&, const CarrierPoolKey&) = default;
};

template <class Pointer>
struct CarrierPoolSlot {
    struct Opening {
        UUID token;
        std::optional<platform::runtime::Task<Pointer>> task;  // set right after the token is filed
    };
    std::vector<Pointer> open;  // in the order they joined
    std::optional<Opening> opening;

    void cancelOpening() {
        if (opening && opening->task) opening->task->cancel();
    }
    // Clears the opening when it is the one of `token` (a newer one is never cleared by an older one).
    bool finishOpening(const UUID& token) {
        if (!opening || !(opening->token == token)) return false;
        opening.reset();
        return true;
    }
};

template <class Pointer>
using CarrierPoolSlots = std::map<CarrierPoolKey, CarrierPoolSlot<Pointer>>;

// Files a new opening for `key` (creating its slot) and starts its task, off the pool's section. The task
// yields what `open` gives; when the pool still exists it first hands the carrier to `adopt`, or the error
// to `fail`, with the opening's token. Both run without the pool's lock held.
template <class Pool, class Pointer>
void startCarrierOpening(CarrierPoolSlots<Pointer>& slots, const CarrierPoolKey& key, std::weak_ptr<Pool> weak,
                         std::function<asio::awaitable<Pointer>()> open,
                         std::function<void(Pool&, const Pointer&, const UUID&)> adopt,
                         std::function<void(Pool&, const std::exception_ptr&, const UUID&)> fail) {
    const UUID token = UUID::random();
    auto body = [weak, open = std::move(open), adopt = std::move(adopt), fail = std::move(fail),
                 token]() -> asio::awaitable<Pointer> {
        // A spawned task starts inline on an executor thread: leave the caller's section first.
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(0));
        Pointer connection;
        std::exception_ptr failure;
        try {
            connection = co_await open();
        } catch (...) {
            failure = std::current_exception();
        }
        auto pool = weak.lock();
        if (failure) {
            if (pool) fail(*pool, failure, token);
            std::rethrow_exception(failure);
        }
        if (pool) adopt(*pool, connection, token);
        co_return connection;
    };
    // Filed before the task starts, so that its adoption finds its token.
    auto& slot = slots[key];
    slot.opening = typename CarrierPoolSlot<Pointer>::Opening{token, std::nullopt};
    slot.opening->task =
        platform::runtime::Task<Pointer>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
}

// Runs `pool->sweep()` every `period` seconds while the pool exists, until the task is cancelled.
template <class Pool>
platform::runtime::Task<void> startCarrierSweeper(std::weak_ptr<Pool> weak, double period) {
    auto body = [weak, period]() -> asio::awaitable<void> {
        for (;;) {
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled) co_return;
            bool slept = true;
            try {
                co_await platform::runtime::sleepFor(platform::runtime::Seconds(period));
            } catch (...) {
                slept = false;
            }
            if (!slept) co_return;
            auto pool = weak.lock();
            if (!pool) co_return;
            pool->sweep();
        }
    };
    return platform::runtime::Task<void>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
}

// Carriers of every slot whose key has `proxyID` but is not `keeping` (the proxy's settings changed since):
// their openings are cancelled, the slots removed, and each carrier handed to `retire` in order.
template <class Pointer, class Retire>
void retireCarrierSlots(CarrierPoolSlots<Pointer>& slots, const UUID& proxyID, const CarrierPoolKey& keeping,
                        Retire retire) {
    for (auto it = slots.begin(); it != slots.end();) {
        if (it->first.proxyID == proxyID && !(it->first == keeping)) {
            for (const Pointer& c : it->second.open) retire(c);
            it->second.cancelOpening();
            it = slots.erase(it);
        } else {
            ++it;
        }
    }
}

// Removes from every slot the carriers `evict` answers true for (the others keep their order), then every
// slot left with no carrier and no opening. When nothing is left at all, the sweeper stops; the next
// adoption starts a new one.
template <class Pointer, class Evict>
void sweepCarrierSlots(CarrierPoolSlots<Pointer>& slots, bool releasedEmpty,
                       std::optional<platform::runtime::Task<void>>& sweeper, Evict evict) {
    for (auto it = slots.begin(); it != slots.end();) {
        std::erase_if(it->second.open, evict);
        if (it->second.open.empty() && !it->second.opening) it = slots.erase(it);
        else ++it;
    }
    if (slots.empty() && releasedEmpty && sweeper) {
        sweeper->cancel();
        sweeper.reset();
    }
}

} // namespace muvelo
