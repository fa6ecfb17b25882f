#pragma once

// The handler side every connection shares, those of platform/net and of platform/quic alike.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/net/Connection.h"

namespace muvelo::platform::net {

// One of a few locks shared by every connection, picked by the address of what it guards. For
// state read and written rarely and briefly: a holder never takes a second one, nor runs anything
// of a caller's (an old handler is destroyed after it is let go).
inline std::mutex& connectionLock(const void* owner) {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<std::uintptr_t>(owner) / alignof(std::max_align_t)) % locks.size()];
}

// The state and its handler, the queue given to start() (before it, a queue of the connection's
// own), and the delivery of handlers and completions to that queue: never inline, never under a
// lock. The state handler read is the one set when the state is delivered, so a new handler
// replaces the old one for everything not yet delivered.
class ConnectionHandlers {
public:
    explicit ConnectionHandlers(runtime::SerialQueue ownQueue)
        : shared_(std::make_shared<Shared>(std::move(ownQueue))) {}

    void setStateHandler(Connection::StateHandler handler) {
        std::lock_guard lock(shared_->mutex());
        std::swap(shared_->handler, handler);
    }

    // Takes the delivery queue; false when the connection was started before.
    bool start(runtime::SerialQueue queue) {
        std::lock_guard lock(shared_->mutex());
        if (shared_->started.load(std::memory_order_relaxed)) return false;
        shared_->queue = std::move(queue);
        shared_->started.store(true, std::memory_order_release);
        return true;
    }
    bool started() const { return shared_->started.load(std::memory_order_acquire); }

    ConnectionState state() const {
        std::lock_guard lock(shared_->mutex());
        return shared_->state;
    }

    // Records the state at once and hands it to the state handler on the delivery queue.
    void emit(ConnectionState state) {
        {
            std::lock_guard lock(shared_->mutex());
            shared_->state = state;
        }
        deliver([shared = shared_, state] {
            Connection::StateHandler handler;
            {
                std::lock_guard lock(shared->mutex());
                handler = shared->handler;
            }
            if (handler) handler(state);
        });
    }

    // Records the state without delivering it (a connection that emits it later).
    void record(ConnectionState state) {
        std::lock_guard lock(shared_->mutex());
        shared_->state = state;
    }

    // For an owner that delivers only from items of its own queue, never from inside a caller's
    // call: a delivery to that same queue, with none of ours still waiting on it, then runs at once
    // instead of being submitted behind the item running.
    void deliverDirectOnOwnQueue() { shared_->direct = true; }

    // A delivery run at once is never wrapped in a std::function (no allocation).
    template <class Work>
    void deliver(Work&& work) const {
        if (!shared_->direct) return queue().async(std::function<void()>(std::forward<Work>(work)));
        if (shared_->waiting.load(std::memory_order_acquire) == 0 && queue().isCurrent()) return work();
        shared_->waiting.fetch_add(1, std::memory_order_acq_rel);
        queue().async([shared = shared_, work = std::forward<Work>(work)]() mutable {
            shared->waiting.fetch_sub(1, std::memory_order_acq_rel);
            work();
        });
    }

    void completeSend(SendCompletion completion, std::optional<NWError> error) const {
        if (completion) deliver([completion = std::move(completion), error] { completion(error); });
    }

    void completeReceive(ReceiveCompletion completion, std::optional<Bytes> data, std::optional<ContentContext> context,
                         bool isComplete, std::optional<NWError> error) const {
        if (!completion) return;
        deliver([completion = std::move(completion), data = std::move(data), context, isComplete, error]() mutable {
            completion(std::move(data), context, isComplete, error);
        });
    }

    // A receive that ends with an error and no data.
    void failReceive(ReceiveCompletion completion, NWError error) const {
        if (completion) deliver([completion = std::move(completion), error] { completion(std::nullopt, std::nullopt, false, error); });
    }

    // A value handler (viability, better path, path update) wrapped to run on the delivery queue.
    template <class T>
    std::function<void(T)> onQueue(std::function<void(T)> handler) const {
        if (!handler) return {};
        return [shared = shared_, handler = std::move(handler)](T value) {
            queueOf(*shared).async([handler, value = std::move(value)] { handler(value); });
        };
    }

    // The queue handlers and completions run on.
    const runtime::SerialQueue& queue() const { return queueOf(*shared_); }
    // The connection's own queue, given at construction: its owner keeps no copy of its own.
    const runtime::SerialQueue& ownQueue() const { return shared_->ownQueue; }

private:
    // The flags side by side: every connection keeps one of these for its whole life.
    struct Shared {
        explicit Shared(runtime::SerialQueue own) : queue(own), ownQueue(std::move(own)) {}
        std::mutex& mutex() const { return connectionLock(this); }
        Connection::StateHandler handler;
        ConnectionState state;
        // Set once, before `started` (a copy of ownQueue until then); read without the lock once
        // `started` is seen.
        runtime::SerialQueue queue;
        const runtime::SerialQueue ownQueue;
        std::atomic<bool> started{false};
        bool direct = false;  // set before the connection is shared
        std::atomic<int> waiting{0};  // deliveries submitted and not yet run
    };

    static const runtime::SerialQueue& queueOf(const Shared& shared) {
        return shared.started.load(std::memory_order_acquire) ? shared.queue : shared.ownQueue;
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace muvelo::platform::net
