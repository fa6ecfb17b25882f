/*
 * Decides when to tell the user that held apps are blocked, and words that notice. Launch polling,
 * state changes and the watch's own start all lead to startLook, which allows one look at a time
 * and none while a notice stands. The look waits for the extension to settle, then makeNotice
 * judges the state, the routing copy and the running programs as they are at that moment. A
 * running proxy or a call to takeNoticeBack clears the notice and so allows a new one. Tasks reach
 * the watch through a shared cell that the destructor empties.
 */
#include "app/killswitch/KillSwitchHoldWatch.h"

#include "app/shell/AppLogMessages.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <set>
#include <utility>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Task;

namespace {

// The order a file manager lists names in: letters by the interface language's collation, ignoring case,
// and runs of digits by their value ("Item 9" before "Item 10"). The collator's own numeric mode is not
// available in every Qt build, so the digit runs are compared here.
int holdWatchNameOrder(const std::string& left, const std::string& right) {
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const QString a = QString::fromStdString(left), b = QString::fromStdString(right);
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i].isDigit(), digitB = b[j].isDigit();
        // Each pass cuts one run, all digits or all non-digits, from both names: "Item 9" gives
        // "Item " and then "9".
        qsizetype endA = i, endB = j;
        while (endA < a.size() && a[endA].isDigit() == digitA) ++endA;
        while (endB < b.size() && b[endB].isDigit() == digitB) ++endB;
        QString runA = a.mid(i, endA - i), runB = b.mid(j, endB - j);
        int order = 0;
        // Leading zeros go but one digit stays, so "007" equals "7" and "0" remains "0".
        if (digitA && digitB) {
            while (runA.size() > 1 && runA.front() == u'0') runA.remove(0, 1);
            while (runB.size() > 1 && runB.front() == u'0') runB.remove(0, 1);
            // Without leading zeros the longer run is the larger number: "9" comes before "10" by
            // length alone. Runs of equal length compare digit by digit, and as nothing is
            // converted to an integer, a very long run cannot overflow.
            order = runA.size() != runB.size() ? (runA.size() < runB.size() ? -1 : 1) : QString::compare(runA, runB);
        } else {
            order = collator.compare(runA, runB);
        }
        if (order != 0) return order < 0 ? -1 : 1;
        i = endA;
        j = endB;
    }
    // All shared runs were equal, so the name with text left over comes later: "Item 2" before
    // "Item 2b".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

} // namespace

std::string KillSwitchHoldNotice::message() const {
    if (const auto* one = std::get_if<App>(&subject)) {
        if (proxyDropped) return "The proxy stopped unexpectedly; " + one->name + "'s connections are blocked until the proxy starts";
        return one->name + " was opened while the proxy is not running; its connections are blocked until the proxy starts";
    }
    const auto& several = std::get<Apps>(subject);
    // The first name is spelled out and not counted again: a total of 3 reads as that name and 2
    // more.
    return std::string(proxyDropped ? "The proxy stopped unexpectedly; " : "Muvelo started with the proxy not running; ") +
           several.first + " and " + std::to_string(several.total - 1) +
           " more apps with Kill Switch on are blocked until it starts";
}

std::string KillSwitchHoldNotice::alertBody() const {
    if (const auto* one = std::get_if<App>(&subject)) return "Kill Switch is blocking network access for " + one->name + ".";
    return "Kill Switch is blocking network access for " + std::get<Apps>(subject).first + " and other apps.";
}

KillSwitchHoldWatch::KillSwitchHoldWatch(Timing timing, Dependencies& dependencies, MainActor actor,
                                         KillSwitchHeldApps::ResolvePath resolvePath)
    : timing_(timing), dependencies_(dependencies), actor_(std::move(actor)), resolvePath_(std::move(resolvePath)),
      self_(std::make_shared<KillSwitchHoldWatch*>(this)) {}

KillSwitchHoldWatch::~KillSwitchHoldWatch() {
    *self_ = nullptr;
    // The shared cell is already empty here, so a task that still resumes after the cancel finds
    // no watch and returns.
    if (look_) look_->cancel();
    if (launches_) launches_->cancel();
}

void KillSwitchHoldWatch::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<KillSwitchHoldWatch*> weak = self_;
    launches_ = Task<void>::spawn(actor_.executor(), [weak, poll = timing_.launchPoll, &clock = actor_.clock()]() -> asio::awaitable<void> {
        for (;;) {
            // False means the task was cancelled during the sleep, which ends the polling for
            // good.
            const bool elapsed = co_await platform::runtime::sleepUnlessCancelled(poll, ClockKind::continuous, clock);
            if (!elapsed) co_return;
            // Looked up anew after every sleep, since the watch may have been destroyed meanwhile.
            // The tick itself does not suspend, so the pointer holds until it returns.
            auto held = weak.lock();
            if (!held || !*held) co_return;
            (*held)->launchTick();
        }
    });
    // Apps already open now are part of the first poll's baseline and never count as launches;
    // this look covers them.
    beginLook(std::nullopt);
}

// Reads the running programs only while a launch could matter; a gap in the polls starts a new baseline,
// so that programs started while nothing was held are not taken for launches.
void KillSwitchHoldWatch::launchTick() {
    const std::optional<ExtensionState> state = dependencies_.extensionState();
    // A state not read yet counts as not running, so polling goes on as long as the filter carries
    // a routing copy.
    if ((state && state->is(ExtensionState::running)) || !dependencies_.heldRouting()) {
        seen_.reset();
        return;
    }
    std::vector<KillSwitchWatchedApp> now = dependencies_.runningApps();
    // Without a baseline this poll announces nothing and only records what runs, so a launch is
    // noticed from the second poll in a row onward.
    if (seen_) {
        for (const KillSwitchWatchedApp& app : launchedSince(*seen_, now)) appLaunched(app);
    }
    seen_ = std::move(now);
}

void KillSwitchHoldWatch::extensionStateChanged(const ExtensionState& state) {
    if (lastState_ && *lastState_ == state) return;
    // The first report has no previous state and so cannot be a drop. Running to installed is one;
    // running, stopping, installed is not, because by the last step the previous state is
    // stopping.
    const std::optional<ExtensionState> previous = std::exchange(lastState_, state);
    if (state.is(ExtensionState::running)) {
        endHold();
        return;
    }
    // A stop goes through stopping; a proxy that leaves running straight away went away under its
    // apps, and those the filter holds are blocked from now on.
    if (started_ && previous && previous->is(ExtensionState::running) && !state.is(ExtensionState::stopping)) beginDropLook();
}

void KillSwitchHoldWatch::appLaunched(const KillSwitchWatchedApp& app) {
    const std::optional<ExtensionState> state = dependencies_.extensionState();
    if (state && state->is(ExtensionState::running)) return;
    const std::optional<RoutingConfiguration> routing = dependencies_.heldRouting();
    if (!routing) return;
    // This only decides whether a look is worth starting; the look checks the app again after its
    // wait, when the routing may have changed.
    if (KillSwitchHeldApps(*routing, resolvePath_).holding(app)) beginLook(app);
}

bool KillSwitchHoldWatch::beginLook(std::optional<KillSwitchWatchedApp> app) { return startLook(std::move(app), false); }

bool KillSwitchHoldWatch::beginDropLook() { return startLook(std::nullopt, true); }

bool KillSwitchHoldWatch::startLook(std::optional<KillSwitchWatchedApp> app, bool proxyDropped) {
    // A request made during a look or after a notice is dropped, not queued. A second app opened
    // during the first one's look therefore gets no notice of its own.
    if (hasNotified_ || look_) return false;
    // Used for the log only; the notice's text depends on the subject and on proxyDropped.
    std::string cause = app            ? "the launch of " + app->name
                        : proxyDropped ? std::string("the proxy's unexpected stop")
                                       : std::string("Muvelo's own start");
    std::weak_ptr<KillSwitchHoldWatch*> weak = self_;
    look_ = Task<void>::spawn(actor_.executor(), [weak, app = std::move(app), cause = std::move(cause),
                                                  proxyDropped]() -> asio::awaitable<void> {
        auto held = weak.lock();
        if (!held || !*held) co_return;
        co_await (*held)->runLook(app, cause, proxyDropped);
    });
    return true;
}

asio::awaitable<void> KillSwitchHoldWatch::runLook(std::optional<KillSwitchWatchedApp> app, std::string cause, bool proxyDropped) {
    // The watch outlives its look: the destructor cancels it and every sleep then ends at once.
    std::weak_ptr<KillSwitchHoldWatch*> weak = self_;
    // Copied into the coroutine, so the wait does not read a member of a watch that may be gone.
    const Timing timing = timing_;
    platform::runtime::Clock& clock = actor_.clock();
    const auto gone = [&weak] {
        auto held = weak.lock();
        return !held || !*held;
    };

    // Waits before the first read, so that a change just under way can show in the state.
    bool awake = co_await platform::runtime::sleepUnlessCancelled(timing.settle, ClockKind::continuous, clock);
    Seconds waited{0};
    // With the default timing the state is read at 0, 2, 4 and so on up to 88 seconds of waiting,
    // at most 45 times. At 90 the loop gives up and the decision is made on whatever state there
    // is.
    while (awake && !gone() && waited < timing.patience) {
        ++stateChecks_;
        const std::optional<ExtensionState> state = dependencies_.extensionState();
        // An unread state counts as changing, so the look waits for the first reading.
        const bool changing =
            !state || state->is(ExtensionState::starting) || state->is(ExtensionState::stopping) || dependencies_.isSettling();
        if (!changing) break;
        awake = co_await platform::runtime::sleepUnlessCancelled(timing.poll, ClockKind::continuous, clock);
        waited += timing.poll;
    }
    // The loop can end without another sleep, so cancellation is asked for separately. A cancelled
    // look must not go on: endHold has already cleared look_, and the reset below could then hit a
    // newer look.
    const bool cancelled = co_await platform::runtime::isTaskCancelled();
    if (!awake || gone() || cancelled) co_return;

    // Cleared before the decision, so a look that finds nothing to announce does not block later
    // ones. Nothing suspends from here on, so all the readings belong to one moment.
    look_.reset();
    const std::optional<ExtensionState> state = dependencies_.extensionState();
    std::optional<KillSwitchHoldNotice> notice =
        makeNotice(state, dependencies_.needsUpgrade(), dependencies_.heldRouting(), dependencies_.heldApps(), app, proxyDropped);
    if (!notice) {
        AppLogMessages::killSwitchNothingToAnnounce(
            cause, state ? std::optional<std::string>(state->description()) : std::nullopt, dependencies_.heldApps());
        co_return;
    }
    // Set before posting, so that a look asked for during the post is refused.
    hasNotified_ = true;
    AppLogMessages::killSwitchAnnouncing(cause);
    dependencies_.post(*notice);
}

std::optional<KillSwitchHoldNotice> KillSwitchHoldWatch::makeNotice(const std::optional<ExtensionState>& state,
                                                                    bool needsUpgrade,
                                                                    const std::optional<RoutingConfiguration>& routing,
                                                                    int heldApps,
                                                                    const std::optional<KillSwitchWatchedApp>& launched,
                                                                    bool proxyDropped) {
    // Only the installed state yields a notice. A look that ran out of patience while the
    // extension was still starting therefore ends without one.
    if (!state || !state->is(ExtensionState::installed)) return std::nullopt;
    if (!routing || heldApps <= 0) return std::nullopt;
    const KillSwitchHeldApps index(*routing, resolvePath_);

    std::vector<std::pair<KillSwitchWatchedApp, KillSwitchHeldSubject>> held;
    for (KillSwitchWatchedApp& app : dependencies_.runningApps()) {
        const std::optional<KillSwitchHeldApps::Holding> holding = index.holding(app);
        if (!holding) continue;
        std::optional<KillSwitchHeldSubject> subject = KillSwitchHeldSubject::make(app, *holding);
        if (!subject) continue;
        // The app is moved only now, after the subject has been made from it.
        held.emplace_back(std::move(app), std::move(*subject));
    }

    if (launched) {
        // Matched by process, not by name: if the launched program has quit during the wait, there
        // is nothing to announce, even if another held app is running.
        const auto found = std::find_if(held.begin(), held.end(),
                                        [&](const auto& pair) { return pair.first.processID == launched->processID; });
        if (found == held.end() || found->second.name.empty()) return std::nullopt;
        return KillSwitchHoldNotice{KillSwitchHoldNotice::App{found->second.name}, needsUpgrade, false};
    }

    std::set<std::string> keys;
    std::vector<std::string> names;
    for (const auto& [app, subject] : held) {
        // Several processes with one key count as one app. Two processes of "Mail" and one of
        // "Notes" give two names, so the notice has the first name "Mail" and a total of 2.
        if (!keys.insert(subject.key).second) continue;
        // An app without a name is left out of the total as well.
        if (!subject.name.empty()) names.push_back(subject.name);
    }
    if (names.empty()) return std::nullopt;
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return holdWatchNameOrder(a, b) < 0; });
    // A single name takes the one-app form, so the form for several has a total of at least 2.
    if (names.size() == 1) return KillSwitchHoldNotice{KillSwitchHoldNotice::App{names.front()}, needsUpgrade, proxyDropped};
    return KillSwitchHoldNotice{KillSwitchHoldNotice::Apps{names.front(), static_cast<int>(names.size())}, needsUpgrade,
                                proxyDropped};
}

void KillSwitchHoldWatch::endHold() {
    if (look_) {
        look_->cancel();
        look_.reset();
    }
    // Lets the next hold be announced again after the proxy has run.
    hasNotified_ = false;
    dependencies_.withdraw();
}

void KillSwitchHoldWatch::takeNoticeBack() {
    if (hasNotified_) AppLogMessages::killSwitchNothingHeld();
    hasNotified_ = false;
    // Called even if this watch posted nothing; only the log line depends on hasNotified_.
    dependencies_.withdraw();
}

} // namespace muvelo
