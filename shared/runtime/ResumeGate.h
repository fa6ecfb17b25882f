#pragma once

#include "platform/runtime/Continuation.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace muvelo {

// Decides which of the paths that may end one wait gets to end it: the first claim() wins, every
// later one, from any thread, loses. Winners act only after claim() has returned, never under the
// gate's lock.
class ResumeGate {
public:
    bool claim() {
        std::lock_guard guard(lock_);
        if (resumed_) {
            return false;
        }
        resumed_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool resumed_ = false;
};

// A one-shot continuation paired with its gate. Copies share both, so a copy held by a platform
// completion and one held by a stop path decide together: the first resume resumes the waiter,
// later ones let their value or error go without effect.
template <class T>
class GatedContinuation {
public:
    GatedContinuation(platform::runtime::Continuation<T> continuation, std::shared_ptr<ResumeGate> gate)
        : continuation_(std::move(continuation)), gate_(std::move(gate)) {}

    void resume(T value) const {
        if (gate_->claim()) {
            continuation_.resume(std::move(value));
        }
    }
    // `error` must not be null.
    void resume(std::exception_ptr error) const {
        if (gate_->claim()) {
            continuation_.resume(std::move(error));
        }
    }

    const std::shared_ptr<ResumeGate>& gate() const noexcept { return gate_; }

private:
    platform::runtime::Continuation<T> continuation_;
    std::shared_ptr<ResumeGate> gate_;
};

template <>
class GatedContinuation<void> {
public:
    GatedContinuation(platform::runtime::Continuation<void> continuation, std::shared_ptr<ResumeGate> gate)
        : continuation_(std::move(continuation)), gate_(std::move(gate)) {}

    void resume() const {
        if (gate_->claim()) {
            continuation_.resume();
        }
    }
    // `error` must not be null.
    void resume(std::exception_ptr error) const {
        if (gate_->claim()) {
            continuation_.resume(std::move(error));
        }
    }

    const std::shared_ptr<ResumeGate>& gate() const noexcept { return gate_; }

private:
    platform::runtime::Continuation<void> continuation_;
    std::shared_ptr<ResumeGate> gate_;
};

// Suspends until the GatedContinuation handed to `body` is first resumed, and returns its value or
// throws its error. `body` runs once, at once, and must see to it that some path resumes the pair
// (a platform completion, a stop path); a pair that nobody resumes ends the wait with
// CancellationError once every copy is gone. Task cancellation is not watched here.
//
//   Bytes data = co_await withGatedThrowingContinuation<Bytes>([&](GatedContinuation<Bytes> c) {
//       stopPath = c;                                    // a stop resumes it with its error
//       flow.readData([c](Bytes d, std::exception_ptr e) { e ? c.resume(e) : c.resume(std::move(d)); });
//   });
template <class T, class Body>
asio::awaitable<T> withGatedThrowingContinuation(Body body) {
    auto start = [&body](platform::runtime::Continuation<T> continuation) {
        body(GatedContinuation<T>(std::move(continuation), std::make_shared<ResumeGate>()));
    };
    co_return co_await platform::runtime::withCheckedContinuation<T>(start, "withGatedThrowingContinuation(_:)");
}

} // namespace muvelo
