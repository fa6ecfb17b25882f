#include "platform/runtime/CancellationToken.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {

// Waits go through atomic waits rather than a condition variable of each token's own: they are rare
// (a handler racing its unregistration, a second cancel), and every task holds a token.
struct CancellationToken::Registration::State {
    std::atomic<bool> cancelled{false};
    // Set once the first cancel() has run every handler; later calls wait for it.
    std::atomic<bool> handlersDone{false};
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> handlers;
    // The handler being run by cancel(), and on which thread (guarded by the mutex).
    std::atomic<std::uint64_t> runningId{0};
    std::thread::id runningThread;

    void unregister(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            if (handlers.erase(id) > 0 || runningId.load() != id || runningThread == std::this_thread::get_id()) {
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
    // Handlers stay in the map until their turn, so that unregistering one that has not run yet
    // keeps it from running at all.
    while (!state.handlers.empty()) {
        auto first = state.handlers.begin();
        std::function<void()> handler = std::move(first->second);
        state.runningId.store(first->first);
        state.handlers.erase(first);
        lock.unlock();
        handler();
        handler = nullptr;
        lock.lock();
        state.runningId.store(0);
        state.runningId.notify_all();
    }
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
            state_->handlers.emplace(id, std::move(handler));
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
