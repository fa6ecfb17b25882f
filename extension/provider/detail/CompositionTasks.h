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
#include <utility>

namespace muvelo::ExtensionComposition::detail {

class CompositionTasks {
public:
    platform::runtime::WorkCount& count() noexcept { return count_; }

    // Runs `body` (a callable returning asio::awaitable<void>) on the shared executor; false, and it
    // does not run, when the current graph is going.
    template <class F>
    static bool spawn(F body) {
        platform::runtime::WorkCount* count = nullptr;
        if (auto* tasks = platform::runtime::InstalledSlot<CompositionTasks>::current()) {
            if (!tasks->count_.begin()) return false;
            count = &tasks->count_;
        }
        auto run = [count, body = std::move(body)]() mutable -> asio::awaitable<void> {
            std::optional<platform::runtime::WorkCountEnd> ended;
            if (count) ended.emplace(*count);
            auto work = body();
            co_await std::move(work);
        };
        platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(), std::move(run));
        return true;
    }
    static bool spawn(asio::awaitable<void> body) {
        auto held = std::make_shared<asio::awaitable<void>>(std::move(body));
        return spawn([held] { return std::move(*held); });
    }

private:
    platform::runtime::WorkCount count_;
};

} // namespace muvelo::ExtensionComposition::detail
