/*
 * Tracks a stretch of uptime around a sleep and the following wake, and counts the UDP flows
 * relayed and declined in it. No timer closes it: the end is computed from the recorded times, and
 * the first check() at or past it closes the window and returns the summary. A mutex guards the
 * state; the clock is read before taking it.
 */
#include "extension/provider/WakeWindow.h"

#include "platform/runtime/Clock.h"

#include <chrono>
#include <utility>

namespace muvelo {

bool wakeWindowApplies(int majorVersion, int minorVersion) { return majorVersion == 15 && minorVersion >= 4; }

WakeWindow::WakeWindow(Clock clock) : clock_(std::move(clock)) {}

WakeWindow::Clock WakeWindow::uptime() {
    return [] {
        return static_cast<std::uint64_t>(
            platform::runtime::Clock::system().now(platform::runtime::ClockKind::uptime).count());
    };
}

// A sleep at 1000 s gives an end of 1300 s; a wake at 1005 s moves it to 1065 s. Equal times count
// as woken, which matters because uptime stands still during sleep.
std::optional<std::uint64_t> WakeWindow::endLocked() const {
    if (state_.sleptAt && (!state_.wokeAt || *state_.wokeAt < *state_.sleptAt)) return *state_.sleptAt + afterSleepWithoutWake;
    if (state_.wokeAt) return *state_.wokeAt + afterWake;
    return std::nullopt;
}

// Must run before the new event is stored, since it judges the previous window's end. A sleep
// inside an open window keeps its start and counts.
void WakeWindow::openIfDueLocked(std::uint64_t now) {
    const auto end = endLocked();
    const bool opens = !state_.openedAt || (!state_.sleptAt && !state_.wokeAt) || (end && now >= *end);
    if (!opens) return;
    state_.openedAt = now;
    state_.relayed = 0;
    state_.declined = 0;
}

std::string WakeWindow::noteSleep() {
    const auto now = clock_();
    std::lock_guard guard(lock_);
    openIfDueLocked(now);
    state_.sleptAt = now;
    return "Wake window open: the system is going to sleep; UDP from a connected socket is relayed until " +
           std::to_string(afterWake / 1'000'000'000ULL) + " s after the wake (#54)";
}

std::string WakeWindow::noteWake() {
    const auto now = clock_();
    std::lock_guard guard(lock_);
    openIfDueLocked(now);
    state_.wokeAt = now;
    return "Wake window: the system woke; open for " + std::to_string(afterWake / 1'000'000'000ULL) + " s more";
}

WakeWindow::Check WakeWindow::check() {
    const auto now = clock_();
    std::lock_guard guard(lock_);
    if (!state_.openedAt) return {};
    const auto end = endLocked();
    if (end && now < *end) return Check{true, std::nullopt};
    const bool noWake = state_.sleptAt && (!state_.wokeAt || *state_.wokeAt < *state_.sleptAt);
    // A clock read before another thread moved the window on cannot make the span negative.
    const std::uint64_t awake = now > *state_.openedAt ? (now - *state_.openedAt) / 1'000'000'000ULL : 0;
    // Only the opening is cleared, so later checks return closed without a line until another
    // sleep or wake is noted.
    state_.openedAt.reset();
    std::string line = "Wake window closed after " + std::to_string(awake) + " s awake";
    if (noWake) line += ", no wake " + std::to_string(afterSleepWithoutWake / 1'000'000'000ULL) + " s after the sleep began";
    line += ": " + std::to_string(state_.relayed) + " relayed, " + std::to_string(state_.declined) + " declined";
    return Check{false, std::move(line)};
}

void WakeWindow::countRelayed() {
    std::lock_guard guard(lock_);
    ++state_.relayed;
}

void WakeWindow::countDeclined() {
    std::lock_guard guard(lock_);
    ++state_.declined;
}

WakeWindow::State WakeWindow::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

} // namespace muvelo
