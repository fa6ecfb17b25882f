/*
 * Answers questions about the month from a cached map and refills that map in a coroutine. A
 * refresh has to pass two gates, the time since the last start and the read in flight, before it
 * spawns the read and returns. The coroutine swaps in the new map and signals only when it differs
 * from the cached one.
 */
#include "app/traffic/TrafficThroughput.h"

#include <exception>

namespace muvelo {

TrafficThroughput::TrafficThroughput(Totals& totals, asio::any_io_executor executor, platform::runtime::Clock& clock,
                                     QObject* parent)
    : QObject(parent), totals_(totals), executor_(std::move(executor)), clock_(clock) {}

TrafficThroughput::~TrafficThroughput() = default;

std::optional<TrafficCounts> TrafficThroughput::monthOf(const UUID& id) const {
    const auto found = thisMonth_.find(id);
    if (found == thisMonth_.end()) return std::nullopt;
    const TrafficCounts& counts = found->second;
    if (counts.up == 0 && counts.down == 0 && counts.connections == 0) return std::nullopt;
    return counts;
}

void TrafficThroughput::refresh(Date now, const TrafficCalendar& calendar) {
    const platform::runtime::ContinuousInstant started = clock_.continuousNow();
    if (readAt_ && started - *readAt_ < std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             platform::runtime::Seconds(readInterval))) {
        return;
    }
    // A read that outlasts the interval holds back the next one. readAt_ stays untouched here, so
    // the first call after it ends can start a read.
    if (reading_) return;
    readAt_ = started;
    reading_ = true;
    const DateInterval month = interval(TrafficRange::thisMonth, now, calendar);
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Task<void>::spawn(executor_, [this, alive, month]() -> asio::awaitable<void> {
        Totals& totals = totals_;
        std::optional<std::unordered_map<UUID, TrafficCounts>> read;
        try {
            read = co_await totals.totals(month);
        } catch (const std::exception&) {
            // No store to read: the month stays as it was, and the next read waits its minute.
        }
        // The object may be destroyed during the await. The expired weak pointer then ends the
        // coroutine before it touches a member again.
        if (alive.expired()) co_return;
        reading_ = false;
        if (read && *read != thisMonth_) {
            thisMonth_ = std::move(*read);
            emit thisMonthChanged();
        }
    });
}

} // namespace muvelo
