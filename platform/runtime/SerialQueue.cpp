#include "platform/runtime/SerialQueue.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <variant>
#include <vector>

namespace muvelo::platform::runtime {

struct WorkItem::State {
    std::function<void()> block;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    // Wake-ups armed for the item; those already fired or gone have expired.
    std::vector<std::weak_ptr<ScheduledWake>> wakes;
};

WorkItem::WorkItem(std::function<void()> block) : state_(std::make_shared<State>()) {
    state_->block = std::move(block);
}

void WorkItem::perform() const {
    if (!state_->cancelled.load()) {
        state_->block();
    }
}

void WorkItem::cancel() const noexcept {
    state_->cancelled.store(true);
    std::vector<std::weak_ptr<ScheduledWake>> wakes;
    {
        std::lock_guard lock(state_->mutex);
        wakes.swap(state_->wakes);
    }
    for (const auto& weak : wakes) {
        if (const auto wake = weak.lock()) wake->cancel();
    }
}

void WorkItem::track(const std::shared_ptr<ScheduledWake>& wake) const {
    {
        std::lock_guard lock(state_->mutex);
        // Read under the lock: a cancel() that set it has swapped the list out after, or will.
        if (!state_->cancelled.load()) {
            std::erase_if(state_->wakes, [](const auto& weak) { return weak.expired(); });
            state_->wakes.push_back(wake);
            return;
        }
    }
    wake->cancel();
}

bool WorkItem::isCancelled() const noexcept {
    return state_->cancelled.load();
}

// A strand over the concrete executor of an io_context (the shared pool, an event loop) is small
// enough for asio's inline executor storage, so copying the queue's executor, posting to it and
// guarding handlers with it allocate nothing; other targets (virtual time in tests) keep the
// type-erased strand.
using SerialQueueLoopStrand = asio::strand<asio::io_context::executor_type>;
using SerialQueueAnyStrand = asio::strand<asio::any_io_executor>;

struct SerialQueue::Impl {
    using Strand = std::variant<SerialQueueLoopStrand, SerialQueueAnyStrand>;

    Impl(std::string label, asio::any_io_executor target, Clock& clock)
        : label(std::move(label)),
          strand(makeStrand(std::move(target))),
          executor(std::visit([](const auto& s) { return asio::any_io_executor(s); }, strand)),
          clock(&clock) {}

    static Strand makeStrand(asio::any_io_executor target) {
        // target<T>() does not check the type: compare target_type() first.
        if (target.target_type() == typeid(asio::io_context::executor_type))
            return SerialQueueLoopStrand(*target.target<asio::io_context::executor_type>());
        return SerialQueueAnyStrand(std::move(target));
    }

    // True once the io_context under the queue has stopped: its threads have left it, so nothing of
    // the queue runs now or later. Other targets are never taken as stopped.
    bool targetStopped() const {
        if (const auto* s = std::get_if<SerialQueueLoopStrand>(&strand)) return s->get_inner_executor().context().stopped();
        return false;
    }

    template <class F>
    void post(F&& f) const {
        std::visit([&](const auto& s) { asio::post(s, std::forward<F>(f)); }, strand);
    }

    std::string label;
    Strand strand;
    asio::any_io_executor executor;
    Clock* clock;
};

SerialQueue::SerialQueue(std::string label, asio::any_io_executor target, Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(label), std::move(target), clock)) {}

const std::string& SerialQueue::label() const noexcept {
    return impl_->label;
}

asio::any_io_executor SerialQueue::executor() const {
    return impl_->executor;
}

Clock& SerialQueue::clock() const noexcept {
    return *impl_->clock;
}

bool SerialQueue::isCurrent() const {
    if (const auto* s = std::get_if<SerialQueueLoopStrand>(&impl_->strand)) return s->running_in_this_thread();
    return std::get<SerialQueueAnyStrand>(impl_->strand).running_in_this_thread();
}

void SerialQueue::async(std::function<void()> block) const {
    impl_->post(std::move(block));
}

void SerialQueue::async(const WorkItem& item) const {
    impl_->post([item] { item.perform(); });
}

void SerialQueue::asyncAfter(UptimeInstant deadline, const WorkItem& item) const {
    item.track(impl_->clock->schedule(ClockKind::uptime, deadline.time_since_epoch(), impl_->executor,
                                      [item] { item.perform(); }));
}

void SerialQueue::asyncAfter(UptimeInstant deadline, std::function<void()> block) const {
    impl_->clock->schedule(ClockKind::uptime, deadline.time_since_epoch(), impl_->executor, std::move(block));
}

void SerialQueue::asyncAfter(Seconds delay, const WorkItem& item) const {
    item.track(impl_->clock->schedule(ClockKind::uptime, impl_->clock->deadlineAfter(ClockKind::uptime, delay),
                                      impl_->executor, [item] { item.perform(); }));
}

void SerialQueue::asyncAfter(Seconds delay, std::function<void()> block) const {
    impl_->clock->schedule(ClockKind::uptime, impl_->clock->deadlineAfter(ClockKind::uptime, delay), impl_->executor,
                           std::move(block));
}

void SerialQueue::runBlocking(const std::function<void()>& fn) const {
    // Posted there it would never run; with nothing else running on the queue, here is as serial.
    if (impl_->targetStopped()) {
        fn();
        return;
    }
    // The target may also stop after the post and before it runs the work (a loop ending at exit):
    // the wait looks again now and then, and whichever side claims the work first runs it, once.
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> claimed{false};
    };
    auto rendezvous = std::make_shared<Rendezvous>();
    const std::function<void()>* work = &fn;
    impl_->post([rendezvous, work] {
        if (rendezvous->claimed.exchange(true)) return;
        (*work)();
        std::lock_guard lock(rendezvous->mutex);
        rendezvous->finished = true;
        rendezvous->done.notify_one();
    });
    std::unique_lock lock(rendezvous->mutex);
    while (!rendezvous->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return rendezvous->finished; })) {
        if (impl_->targetStopped() && !rendezvous->claimed.exchange(true)) {
            lock.unlock();
            fn();
            return;
        }
    }
}

} // namespace muvelo::platform::runtime
