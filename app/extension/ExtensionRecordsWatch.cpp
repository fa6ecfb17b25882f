/*
 * Decides when the system's extension records are read: after an announced change, on app
 * activation if the system refuses the observer, and repeatedly while MuveloCore is away. The
 * reads themselves belong to the ExtensionRecordsReader, whose answer can end a round early.
 * ExtensionRecordsWatch keeps one task for scheduled reads and one for the return, and starting
 * either cancels its predecessor. ExtensionQueryGate is separate: it makes callers wait while
 * recently submitted requests are unanswered.
 */
#include "app/extension/ExtensionRecordsWatch.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"

#include <asio/post.hpp>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;

namespace {

// Hears the system's announcements for one extension and hands each to the main actor, named by its
// versions and its change.
class AnnouncementObserver final : public platform::provider::SystemExtensionsWorkspaceObserver {
public:
    AnnouncementObserver(std::string identifier, std::function<void(const std::string&)> changed, asio::any_io_executor main)
        : identifier_(std::move(identifier)), changed_(std::move(changed)), main_(std::move(main)) {}

    void systemExtensionWillBecomeEnabled(const platform::provider::ExtensionInfo& info) override { heard("enabled", info); }
    void systemExtensionWillBecomeDisabled(const platform::provider::ExtensionInfo& info) override { heard("disabled", info); }
    void systemExtensionWillBecomeInactive(const platform::provider::ExtensionInfo& info) override { heard("inactive", info); }

private:
    // On whatever thread the system announces.
    void heard(const char* change, const platform::provider::ExtensionInfo& info) {
        // Announcements for other extensions are dropped here, before anything reaches the main
        // actor.
        if (info.bundleIdentifier != identifier_) return;
        const std::string version = info.bundleShortVersion == info.bundleVersion
                                        ? info.bundleShortVersion
                                        : info.bundleShortVersion + " (" + info.bundleVersion + ")";
        // The handler takes copies and not the observer itself, so it can still run after the
        // observer is gone.
        asio::post(main_, [changed = changed_, version, word = std::string(change)] {
            AppLog::extension().info("The system announces extension " + version + " will become " + word);
            changed(word);
        });
    }

    std::string identifier_;
    std::function<void(const std::string&)> changed_;
    asio::any_io_executor main_;
};

} // namespace

ExtensionQueryGate::ExtensionQueryGate(std::function<Instant()> now) : now_(std::move(now)) {
    // The default looks up the clock at each call, not once at construction.
    if (!now_) now_ = [] { return MainActor::current().clock().continuousNow(); };
}

void ExtensionQueryGate::noteSubmitted(const std::shared_ptr<platform::provider::SystemExtensionRequest>& request) {
    // Keyed by the request's address, so noting the same request again restarts its hold instead
    // of adding a second one.
    unanswered_.insert_or_assign(request.get(), Noted{request, now_()});
}

void ExtensionQueryGate::noteAnswered(const platform::provider::SystemExtensionRequest& request) {
    unanswered_.erase(&request);
}

bool ExtensionQueryGate::isOpen() const {
    const Instant now = now_();
    for (const auto& [key, noted] : unanswered_) {
        // A request that is never answered blocks only for maximumHold; after that its entry may
        // remain but no longer counts.
        if (now - noted.at < std::chrono::duration_cast<std::chrono::nanoseconds>(maximumHold)) return false;
    }
    return true;
}

asio::awaitable<bool> ExtensionQueryGate::waitForTurn(Seconds timeout) {
    const Instant deadline = now_() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    auto& clock = MainActor::current().clock();
    while (true) {
        const bool open = isOpen();
        // The gate is tested before the deadline, so even a zero timeout succeeds when it is open.
        if (open) co_return true;
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (now_() >= deadline || cancelled) co_return false;
        try {
            // Cancellation ends the sleep with an exception, which is swallowed so that the loop
            // tests the gate once more and then returns false. The caller gets an answer and not a
            // CancellationError from this wait.
            co_await platform::runtime::sleepFor(pollInterval, ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
}

namespace {

// Throws when the task is cancelled.
asio::awaitable<void> waitBeforeRead(Seconds delay) {
    co_await platform::runtime::sleepFor(delay, ClockKind::continuous, MainActor::current().clock());
}

} // namespace

// self_ holds the watch's own address, and callbacks keep only a weak reference to it, which
// expires with the watch. Locking it keeps the pointer alive, not the watch, so the result must
// not be used across a suspension.
ExtensionRecordsWatch::ExtensionRecordsWatch(ExtensionRecordsReader& reader)
    : reader_(reader), self_(std::make_shared<ExtensionRecordsWatch*>(this)) {}

ExtensionRecordsWatch::~ExtensionRecordsWatch() {
    // The scheduled reads capture this, so they have to be cancelled before the watch goes. They
    // test for cancellation after each delay, before touching reader_.
    if (pendingReads_) pendingReads_->cancel();
    if (returnReads_) returnReads_->cancel();
}

void ExtensionRecordsWatch::start(const std::string& identifier, ExtensionPlatform& platform) {
    std::weak_ptr<ExtensionRecordsWatch*> weak = self_;
    auto observer = std::make_shared<AnnouncementObserver>(
        identifier,
        [weak](const std::string& change) {
            auto watch = weak.lock();
            if (!watch) return;
            (*watch)->scheduleReads(announcementSchedule);
            // Nothing announces a MuveloCore that comes back: its records are read until it is there.
            if (change == "inactive") (*watch)->awaitReturn();
        },
        MainActor::current().executor());
    const std::optional<ProviderError> refusal = platform.addWorkspaceObserver(observer);
    if (!refusal) {
        // The platform holds the observer only weakly, so this member is what keeps the
        // announcements coming.
        announcementObserver_ = std::move(observer);
        AppLog::extension().info("Watching the system's announcements of extension changes");
        return;
    }
    AppLog::extension().error("The system refused the extension watch (" + refusal->description() +
                              ") \u2014 reading its records on app activation instead");
    // The returned observation must be kept, since dropping it ends the fallback.
    activationObserver_ = platform.observeApplicationActive([weak] {
        if (auto watch = weak.lock()) (*watch)->scheduleReads(activationSchedule);
    });
}

void ExtensionRecordsWatch::scheduleReads(std::vector<Seconds> delays) {
    // A new schedule replaces the running one, so a burst of announcements leads to one round of
    // reads, timed from the last of them.
    if (pendingReads_) pendingReads_->cancel();
    pendingReads_ = Task<void>::spawn(MainActor::current().executor(),
                                      [this, delays = std::move(delays)]() -> asio::awaitable<void> {
        // Each delay starts when the previous read has finished: delays of 1 and 3 seconds read
        // after about 1 and 4 seconds, plus the time the first read takes.
        for (Seconds delay : delays) {
            try {
                co_await waitBeforeRead(delay);
            } catch (...) {
                co_return;
            }
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled) co_return;
            const bool done = co_await reader_.readRecords();
            if (done) co_return;
        }
    });
}

void ExtensionRecordsWatch::awaitReturn(bool untilBack) {
    if (returnReads_) returnReads_->cancel();
    // A plain call during a wait without limit keeps it without limit. This line must come before
    // awaitingReturn_ is set, or an old untilBack_ would count although no wait was running.
    untilBack_ = untilBack || (awaitingReturn_ && untilBack_);
    awaitingReturn_ = true;
    std::weak_ptr<ExtensionRecordsWatch*> weak = self_;
    // Each wait's end is checked against `weak`: the watch, and the reader that outlives it, may be gone
    // by then.
    returnReads_ = Task<void>::spawn(MainActor::current().executor(), [weak, reader = &reader_]() -> asio::awaitable<void> {
        // Adds up the delays only, so time spent in the reads does not count towards the limit.
        double waited = 0;
        bool done = false;
        const auto untilBack = [&weak] {
            const auto watch = weak.lock();
            return watch && (*watch)->untilBack_;
        };
        while (!done && (waited < returnLimit.count() || untilBack())) {
            // Polling starts at returnPoll; once returnFastSpan has been waited, the pace depends
            // on whether the wait has a limit.
            const Seconds delay = waited < returnFastSpan.count() ? returnPoll : untilBack() ? installedReturnPoll : returnSlowPoll;
            try {
                co_await waitBeforeRead(delay);
            } catch (...) {
                // The flags are left alone here, because whoever cancelled the wait looks after
                // them: awaitReturn sets them for its new wait and endReturn clears them.
                co_return;
            }
            waited += delay.count();
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled || weak.expired()) co_return;
            done = co_await reader->readRecordsForReturn();
        }
        auto watch = weak.lock();
        if (!watch) co_return;
        (*watch)->awaitingReturn_ = false;
        (*watch)->untilBack_ = false;
        // The reader is told only when the wait gave up; after a successful read it already knows,
        // having returned true itself.
        if (!done) {
            AppLog::extension().info("MuveloCore did not come back within an hour \u2014 its records are no longer read for it");
            (*watch)->reader_.returnEnded();
        }
    });
}

void ExtensionRecordsWatch::endReturn() {
    // Without a wait there is nothing to end, so the reader does not hear of an end twice. The
    // flags are cleared before returnEnded(), so a reader that calls back in finds the wait
    // already over.
    if (!awaitingReturn_) return;
    if (returnReads_) returnReads_->cancel();
    awaitingReturn_ = false;
    untilBack_ = false;
    reader_.returnEnded();
}

} // namespace muvelo
