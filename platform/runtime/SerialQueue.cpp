#include "platform/runtime/SerialQueue.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace muvelo::platform::runtime {

struct WorkItem::State {
    std::function<void()> block;
    std::atomic<bool> cancelled{false};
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
}

bool WorkItem::isCancelled() const noexcept {
    return state_->cancelled.load();
}

struct SerialQueue::Impl {
    std::string label;
    asio::strand<asio::any_io_executor> strand;
    Clock* clock;
};

SerialQueue::SerialQueue(std::string label, asio::any_io_executor target, Clock& clock)
    : impl_(std::make_shared<Impl>(Impl{std::move(label), asio::make_strand(std::move(target)), &clock})) {}

const std::string& SerialQueue::label() const noexcept {
    return impl_->label;
}

asio::any_io_executor SerialQueue::executor() const {
    return impl_->strand;
}

Clock& SerialQueue::clock() const noexcept {
    return *impl_->clock;
}

bool SerialQueue::isCurrent() const {
    return impl_->strand.running_in_this_thread();
}

void SerialQueue::async(std::function<void()> block) const {
    asio::post(impl_->strand, std::move(block));
}

void SerialQueue::async(const WorkItem& item) const {
    asio::post(impl_->strand, [item] { item.perform(); });
}

void SerialQueue::asyncAfter(UptimeInstant deadline, const WorkItem& item) const {
    impl_->clock->schedule(ClockKind::uptime, deadline.time_since_epoch(), impl_->strand, [item] { item.perform(); });
}

void SerialQueue::asyncAfter(UptimeInstant deadline, std::function<void()> block) const {
    impl_->clock->schedule(ClockKind::uptime, deadline.time_since_epoch(), impl_->strand, std::move(block));
}

void SerialQueue::asyncAfter(Seconds delay, const WorkItem& item) const {
    impl_->clock->schedule(ClockKind::uptime, impl_->clock->deadlineAfter(ClockKind::uptime, delay), impl_->strand,
                           [item] { item.perform(); });
}

void SerialQueue::asyncAfter(Seconds delay, std::function<void()> block) const {
    impl_->clock->schedule(ClockKind::uptime, impl_->clock->deadlineAfter(ClockKind::uptime, delay), impl_->strand,
                           std::move(block));
}

void SerialQueue::runBlocking(const std::function<void()>& fn) const {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    asio::post(impl_->strand, [&] {
        fn();
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
}

} // namespace muvelo::platform::runtime
