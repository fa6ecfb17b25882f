#pragma once

// The tasks the composition starts on the shared executor for one extension graph (a taken flow's
// relay, a stop's resets, a message's reply): counted, so that the graph lets them end before its
// parts go. The graph owns one; the parts it hands out hold it, so that work they start after the
// graph began to go is refused instead of reaching parts that are gone.

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/WorkCount.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace muvelo::ExtensionComposition::detail {

class CompositionTasks : public std::enable_shared_from_this<CompositionTasks> {
public:
    platform::runtime::WorkCount& count() noexcept { return count_; }

    // Runs `body` (a callable returning asio::awaitable<void>) on the shared executor; false, and it
    // does not run, once the graph is going.
    template <class F>
    bool spawn(F body) {
        return spawnOn(platform::runtime::Executor::shared().executor(), std::move(body));
    }
    // On `executor`: a flow's relay starts on the loop its flow came in on.
    template <class Ex, class F>
    bool spawnOn(Ex executor, F body) {
        if (!count_.begin()) return false;
        platform::runtime::Task<>::spawn(executor, Counted<F>(shared_from_this(), std::move(body)));
        return true;
    }
    bool spawn(asio::awaitable<void> body) { return spawn(Held(std::move(body))); }
    template <class Ex>
    bool spawnOn(Ex executor, asio::awaitable<void> body) {
        return spawnOn(std::move(executor), Held(std::move(body)));
    }

private:
    // A task's body that counts as the graph's from its start until the task lets go of it, after
    // its frames are gone: no frame of its own waits beside the body's for as long as the task runs.
    template <class F>
    class Counted {
    public:
        Counted(std::shared_ptr<CompositionTasks> tasks, F body) : tasks_(std::move(tasks)), body_(std::move(body)) {}
        Counted(Counted&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
            : tasks_(std::move(other.tasks_)), body_(std::move(other.body_)) {}
        Counted& operator=(Counted&&) = delete;
        // The body's captures go before the work ends: the graph may go once it has.
        ~Counted() {
            body_.reset();
            if (tasks_) tasks_->count_.end();
        }
        auto operator()() { return (*body_)(); }

    private:
        std::shared_ptr<CompositionTasks> tasks_;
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
