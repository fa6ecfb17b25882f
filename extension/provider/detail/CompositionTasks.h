#pragma once

// The tasks the composition starts on the shared executor for the current extension graph (a taken
// flow's relay, a stop's resets, a message's reply): counted, so that the graph lets them end
// before its parts go. Without a graph they run uncounted, as before.

#include "platform/runtime/Executor.h"
#include "platform/runtime/Installed.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/WorkCount.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace muvelo::ExtensionComposition::detail {

class CompositionTasks {
public:
    platform::runtime::WorkCount& count() noexcept { return count_; }

    // Runs `body` (a callable returning asio::awaitable<void>) on the shared executor; false, and it
    // does not run, when the current graph is going.
    template <class F>
    static bool spawn(F body) {
        return spawnOn(platform::runtime::Executor::shared().executor(), std::move(body));
    }
    // On `executor`: a flow's relay starts on the loop its flow came in on.
    template <class Ex, class F>
    static bool spawnOn(Ex executor, F body) {
        platform::runtime::WorkCount* count = nullptr;
        if (auto* tasks = platform::runtime::InstalledSlot<CompositionTasks>::current()) {
            if (!tasks->count_.begin()) return false;
            count = &tasks->count_;
        }
        platform::runtime::Task<>::spawn(executor, Counted<F>(count, std::move(body)));
        return true;
    }
    static bool spawn(asio::awaitable<void> body) {
        return spawn(Held(std::move(body)));
    }
    template <class Ex>
    static bool spawnOn(Ex executor, asio::awaitable<void> body) {
        return spawnOn(std::move(executor), Held(std::move(body)));
    }

private:
    // A task's body that counts as the graph's from its start until the task lets go of it, after
    // its frames are gone: no frame of its own waits beside the body's for as long as the task runs.
    template <class F>
    class Counted {
    public:
        Counted(platform::runtime::WorkCount* count, F body) : count_(count), body_(std::move(body)) {}
        Counted(Counted&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
            : count_(std::exchange(other.count_, nullptr)), started_(std::exchange(other.started_, false)),
              body_(std::move(other.body_)) {}
        Counted& operator=(Counted&&) = delete;
        // The body's captures go before the work ends: the graph may go once it has.
        ~Counted() {
            body_.reset();
            if (started_) count_->end();
        }
        auto operator()() {
            started_ = count_ != nullptr;
            return (*body_)();
        }

    private:
        platform::runtime::WorkCount* count_;
        bool started_ = false;
        std::optional<F> body_;
    };
    // A body already made: handed out once, as the task starts.
    class Held {
    public:
        explicit Held(asio::awaitable<void> body) : body_(std::move(body)) {}
        asio::awaitable<void> operator()() { return std::move(body_); }

    private:
        asio::awaitable<void> body_;
    };

    platform::runtime::WorkCount count_;
};

} // namespace muvelo::ExtensionComposition::detail
