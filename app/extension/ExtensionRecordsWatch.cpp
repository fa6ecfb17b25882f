#include "app/extension/ExtensionRecordsWatch.h"

#include "app/shell/MainActor.h"

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;

ExtensionQueryGate::ExtensionQueryGate(std::function<Instant()> now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return MainActor::current().clock().continuousNow(); };
}

void ExtensionQueryGate::noteSubmitted(const std::shared_ptr<platform::provider::SystemExtensionRequest>& request) {
    unanswered_.insert_or_assign(request.get(), Noted{request, now_()});
}

void ExtensionQueryGate::noteAnswered(const platform::provider::SystemExtensionRequest& request) {
    unanswered_.erase(&request);
}

bool ExtensionQueryGate::isOpen() const {
    const Instant now = now_();
    for (const auto& [key, noted] : unanswered_) {
        if (now - noted.at < std::chrono::duration_cast<std::chrono::nanoseconds>(maximumHold)) return false;
    }
    return true;
}

asio::awaitable<bool> ExtensionQueryGate::waitForTurn(Seconds timeout) {
    const Instant deadline = now_() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    auto& clock = MainActor::current().clock();
    while (true) {
        const bool open = isOpen();
        if (open) co_return true;
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (now_() >= deadline || cancelled) co_return false;
        try {
            co_await platform::runtime::sleepFor(pollInterval, ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
}

ExtensionRecordsWatch::ExtensionRecordsWatch(Follow follow, Sleep sleep)
    : follow_(std::move(follow)), sleep_(std::move(sleep)), self_(std::make_shared<ExtensionRecordsWatch*>(this)) {
    if (!sleep_) {
        sleep_ = [](Seconds delay) -> asio::awaitable<void> {
            co_await platform::runtime::sleepFor(delay, ClockKind::continuous, MainActor::current().clock());
        };
    }
}

ExtensionRecordsWatch::~ExtensionRecordsWatch() {
    if (pendingReads_) pendingReads_->cancel();
}

void ExtensionRecordsWatch::start(const std::string&, ExtensionPlatform& platform) {
    std::weak_ptr<ExtensionRecordsWatch*> weak = self_;
    activationObserver_ = platform.observeApplicationActive([weak] {
        if (auto watch = weak.lock()) (*watch)->scheduleReads(activationSchedule);
    });
}

void ExtensionRecordsWatch::scheduleReads(std::vector<Seconds> delays) {
    if (pendingReads_) pendingReads_->cancel();
    pendingReads_ = Task<void>::spawn(MainActor::current().executor(),
                                      [this, delays = std::move(delays)]() -> asio::awaitable<void> {
        for (Seconds delay : delays) {
            try {
                co_await sleep_(delay);
            } catch (...) {
                co_return;
            }
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled) co_return;
            const bool done = co_await follow_();
            if (done) co_return;
        }
    });
}

} // namespace muvelo
