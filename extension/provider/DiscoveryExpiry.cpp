#include "extension/provider/DiscoveryExpiry.h"

#include "platform/runtime/Executor.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace rt = platform::runtime;

DiscoveryExpiry::DiscoveryExpiry(rt::Clock& clock) : clock_(clock) {}

DiscoveryExpiry::~DiscoveryExpiry() { cancel(); }

void DiscoveryExpiry::schedule(Date at, Action action) {
    const double delay = std::max(0.0, at.timeIntervalSinceReferenceDate - clock_.wallNow().timeIntervalSinceReferenceDate);
    rt::Clock* clock = &clock_;
    auto task = rt::Task<>::spawn(rt::Executor::shared().executor(),
                                  [delay, clock, action = std::move(action)]() -> asio::awaitable<void> {
                                      // A cancelled sleep throws and the action never runs.
                                      co_await rt::sleepFor(rt::Seconds(delay), rt::ClockKind::continuous, *clock);
                                      co_await action();
                                  });
    std::optional<rt::Task<>> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(pending_, std::move(task));
    }
    if (previous) previous->cancel();
}

void DiscoveryExpiry::cancel() {
    std::optional<rt::Task<>> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(pending_, std::nullopt);
    }
    if (previous) previous->cancel();
}

bool DiscoveryExpiry::isPending() const {
    std::lock_guard guard(lock_);
    return pending_.has_value();
}

} // namespace muvelo
