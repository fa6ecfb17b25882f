#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace muvelo::platform::runtime {

// The cancellation state of a task: a flag that is set once and a list of handlers run when it is.
// Copies share the state. Tasks own one each; `co_await currentTask()` returns the running task's.
//
// cancel() runs the handlers on the calling thread, in registration order, outside any lock.
// Every cancel() returns only after the handlers have run, also when another thread's call is the
// one running them; a call from inside a handler of the same token returns at once.
// onCancel() runs its handler at once (on the caller's thread) when the token is already cancelled.
// Handlers must be quick and must not throw; they usually resume a wait with CancellationError.
class CancellationToken {
public:
    CancellationToken();

    bool isCancelled() const noexcept;
    void cancel() const;

    // Keeps a handler registered; destroying or resetting it unregisters the handler. Once that
    // returns, the handler will not start, and a run of it on another thread has finished.
    class Registration {
    public:
        Registration() noexcept = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;

        void reset() noexcept;

    private:
        friend class CancellationToken;
        struct State;
        Registration(std::shared_ptr<State> state, std::uint64_t id) noexcept;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    std::shared_ptr<Registration::State> state_;
};

} // namespace muvelo::platform::runtime
