#pragma once

#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace muvelo {

// Lets every caller that arrives while an operation runs share that one run: they all get its value
// or its error. The next call after it has ended starts a new run. It may be freed while a run goes
// on: its callers still get the outcome. Main actor only.
template <class T = void>
class SingleFlight {
public:
    // Without an actor of its own, each run starts on the main actor current at that moment.
    explicit SingleFlight(std::optional<MainActor> actor = std::nullopt) : actor_(std::move(actor)) {}

    bool isInFlight() const noexcept { return inFlight_->has_value(); }

    // `operation` is a callable returning asio::awaitable<T>.
    template <class F>
    asio::awaitable<T> run(F operation) {
        using platform::runtime::Task;
        // The slot is held by the run, not looked up on a flight that may be gone when it ends.
        std::shared_ptr<std::optional<Task<T>>> slot = inFlight_;
        if (*slot) {
            Task<T> joined = **slot;
            co_return co_await joined.value();
        }
        Task<T> task = Task<T>::spawn(actor_ ? actor_->executor() : MainActor::current().executor(), std::move(operation));
        *slot = task;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task.value();
                value.emplace(true);
            } else {
                value.emplace(co_await task.value());
            }
        } catch (...) {
            error = std::current_exception();
        }
        slot->reset();
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

private:
    std::optional<MainActor> actor_;
    std::shared_ptr<std::optional<platform::runtime::Task<T>>> inFlight_ =
        std::make_shared<std::optional<platform::runtime::Task<T>>>();
};

} // namespace muvelo
