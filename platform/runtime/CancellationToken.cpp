#include "platform/runtime/CancellationToken.h"

#include "platform/runtime/detail/WordLock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo::platform::runtime {

// Every task holds a token, so its state is kept small: a one-word lock, the handlers in a vector,
// and waits through atomic waits rather than a condition variable of its own (they are rare: a
// handler racing its unregistration, a second cancel).
struct CancellationToken::Registration::State {
    struct Entry {
        std::uint64_t id;
        // Empty once run, or once unregistered while cancel() runs the handlers.
        std::function<void()> handler;
    };

    std::atomic<bool> cancelled{false};
    // Set once the first cancel() has run every handler; later calls wait for it.
    std::atomic<bool> handlersDone{false};
    detail::WordLock mutex;
    std::uint64_t nextId = 1;
    // In registration order, so in order of id. Entries are not removed while cancel() runs them.
    std::vector<Entry> handlers;
    // The handler being run by cancel(), and on which thread (guarded by the lock).
    std::atomic<std::uint64_t> runningId{0};
    std::thread::id runningThread;

    void unregister(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            auto entry = std::lower_bound(handlers.begin(), handlers.end(), id,
                                          [](const Entry& e, std::uint64_t wanted) { return e.id < wanted; });
            if (entry != handlers.end() && entry->id == id && entry->handler) {
                if (cancelled.load()) {
                    entry->handler = nullptr;
                } else {
                    handlers.erase(entry);
                }
                return;
            }
            if (runningId.load() != id || runningThread == std::this_thread::get_id()) {
                return;
            }
        }
        for (std::uint64_t running = runningId.load(); running == id; running = runningId.load()) {
            runningId.wait(running);
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

bool CancellationToken::isCancelled() const noexcept {
    return state_->cancelled.load();
}

void CancellationToken::cancel() const {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.cancelled.exchange(true)) {
        // A handler cancelling its own token would wait for itself.
        const bool fromHandler = state.runningThread == std::this_thread::get_id();
        lock.unlock();
        if (!fromHandler) {
            state.handlersDone.wait(false);
        }
        return;
    }
    state.runningThread = std::this_thread::get_id();
    // Handlers stay registered until their turn, so that unregistering one that has not run yet
    // keeps it from running at all. Nothing is added once the token is cancelled.
    for (std::size_t i = 0; i < state.handlers.size(); ++i) {
        std::function<void()> handler = std::exchange(state.handlers[i].handler, nullptr);
        if (!handler) {
            continue;
        }
        state.runningId.store(state.handlers[i].id);
        lock.unlock();
        handler();
        handler = nullptr;
        lock.lock();
        state.runningId.store(0);
        state.runningId.notify_all();
    }
    std::vector<Registration::State::Entry>().swap(state.handlers);
    state.runningThread = std::thread::id();
    state.handlersDone.store(true);
    lock.unlock();
    state.handlersDone.notify_all();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> handler) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            const std::uint64_t id = state_->nextId++;
            state_->handlers.push_back({id, std::move(handler)});
            return Registration(state_, id);
        }
    }
    handler();
    return Registration();
}

CancellationToken::Registration::Registration(std::shared_ptr<State> state, std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

CancellationToken::Registration::~Registration() {
    reset();
}

void CancellationToken::Registration::reset() noexcept {
    if (auto state = std::move(state_)) {
        state->unregister(id_);
    }
}

} // namespace muvelo::platform::runtime
