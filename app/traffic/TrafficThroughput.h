#pragma once

// The traffic of the current calendar month by identifier, for views outside the Traffic page (the
// subscription list shows each subscription's month from it). However often it is asked, it reads the
// store at most once a minute, measured on the monotonic clock so that setting the wall clock back
// neither stops the reads nor lets them run more often; the wall time only picks the month.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/traffic/TrafficTypes.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <unordered_map>

namespace muvelo {

class TrafficThroughput : public QObject {
    Q_OBJECT
public:
    // The totals of an interval by identifier: the traffic collector's, which throw without a store.
    class Totals {
    public:
        virtual ~Totals() = default;
        virtual asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval interval) = 0;
    };

    static constexpr double readInterval = 60;

    TrafficThroughput(Totals& totals, asio::any_io_executor executor, platform::runtime::Clock& clock, QObject* parent = nullptr);
    ~TrafficThroughput() override;

    const std::unordered_map<UUID, TrafficCounts>& thisMonth() const noexcept { return thisMonth_; }
    // The counts of one identifier this month; none for no traffic (all three counts zero count as none).
    std::optional<TrafficCounts> monthOf(const UUID& id) const;
    bool isReading() const noexcept { return reading_; }

    // Starts a read of the month that holds `now`, unless one started less than a minute ago (a failed
    // one too) or one is still under way. Returns at once.
    void refresh(Date now, const TrafficCalendar& calendar);

signals:
    // Only when a read brought a different map.
    void thisMonthChanged();

private:
    Totals& totals_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    std::unordered_map<UUID, TrafficCounts> thisMonth_;
    std::optional<platform::runtime::ContinuousInstant> readAt_;
    bool reading_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace muvelo
