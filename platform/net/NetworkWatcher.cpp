/*
 * Follows changes to the machine's links, addresses and routes, and tells subscribers the current
 * network path. A netlink socket serves only as a wake-up: each burst of messages starts a short
 * timer, and when it fires the path is read afresh and passed to the listeners. Subscriptions,
 * cached path and timer are touched only on one serial queue, so the public methods post their
 * work there instead of locking.
 */
#include "platform/net/detail/NetworkWatcher.h"

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "platform/net/IOExecutor.h"

namespace muvelo::platform::net {

namespace {
// Counted from the first change and not extended by later ones: changes at 0, 10 and 40 ms give
// one refresh at about 50 ms.
constexpr auto kCoalesce = std::chrono::milliseconds(50);
}

struct NetworkWatcher::Impl {
    // Declared first because the socket and the timer below are built from its executor.
    runtime::SerialQueue queue = makeOwnQueue("com.ravik.Muvelo.network-watch");
    asio::posix::stream_descriptor socket{queue.executor()};
    asio::steady_timer timer{queue.executor()};
    bool timerPending = false;
    std::optional<Path> path;
    struct Subscription {
        Listener listener;
        const void* owner = nullptr;
    };
    std::map<uint64_t, Subscription> listeners;  // queue-only
    std::vector<char> buffer = std::vector<char>(1 << 16);

    void open() {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        // Without a socket there are no change events, but a new subscriber still gets the path
        // once.
        if (fd < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        socket.assign(fd);
        waitForEvents();
    }

    void waitForEvents() {
        socket.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
            if (ec) return;
            // Drain; the content does not matter, the path is read again as a whole. A bounded turn, so a
            // storm of changes cannot hold the loop: what is left wakes the next wait.
            for (int read = 0; read < 64; ++read) {
                // Stops when the queue is empty or on an error. Messages lost to an overflow do no
                // harm, as their content is not used.
                if (::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) break;
            }
            schedule();
            waitForEvents();
        });
    }

    void schedule() {
        if (timerPending) return;
        timerPending = true;
        timer.expires_after(kCoalesce);
        timer.async_wait([this](std::error_code) {
            timerPending = false;
            refresh(false);
        });
    }

    // Listeners are called even when the path is the same, with `changed` false. With
    // `forListenersOnly` the path is stored and nobody is called.
    void refresh(bool forListenersOnly) {
        Path next = readCurrentPath();
        bool changed = !path || !(*path == next);
        path = next;
        if (forListenersOnly) return;
        auto copy = listeners;
        for (auto& [token, subscription] : copy) subscription.listener(next, changed);
    }
};

NetworkWatcher::NetworkWatcher() : impl_(new Impl()) {
    asio::post(impl_->queue.executor(), [impl = impl_] { impl->open(); });
}

NetworkWatcher& NetworkWatcher::shared() {
    // Never destroyed, so handlers still pending at process exit, which hold plain pointers to
    // Impl, do not outlive it.
    static NetworkWatcher* watcher = new NetworkWatcher();
    return *watcher;
}

// The token is drawn before the work is posted, so it is returned without waiting. The first call
// comes on the queue, possibly before this returns, and always says `changed`.
uint64_t NetworkWatcher::subscribe(Listener listener, const void* owner) {
    static std::atomic<uint64_t> tokens{1};
    uint64_t token = tokens++;
    asio::post(impl_->queue.executor(), [impl = impl_, token, listener = std::move(listener), owner] {
        impl->listeners[token] = Impl::Subscription{listener, owner};
        // Fills the cache silently; a normal refresh would call the listener just added, and the
        // next line would call it again.
        if (!impl->path) impl->refresh(true);
        listener(*impl->path, true);
    });
    return token;
}

// The removal happens later on the queue, so a call may still arrive after this returns.
void NetworkWatcher::unsubscribe(uint64_t token) {
    asio::post(impl_->queue.executor(), [impl = impl_, token] { impl->listeners.erase(token); });
}

// Blocks until the queue has answered, which also keeps the captured `held` alive. Calling it from
// a listener would deadlock, as the queue would wait for itself. `owner` is only compared, never
// dereferenced.
bool NetworkWatcher::holdsListenerOf(const void* owner) {
    std::promise<bool> held;
    asio::post(impl_->queue.executor(), [impl = impl_, owner, &held] {
        bool found = false;
        for (const auto& [token, subscription] : impl->listeners) found = found || subscription.owner == owner;
        held.set_value(found);
    });
    return held.get_future().get();
}

}  // namespace muvelo::platform::net
