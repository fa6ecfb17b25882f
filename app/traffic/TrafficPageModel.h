#pragma once

// The Traffic page's state: the range, scope and table dimension the user chose, the two reports the
// page shows (the overview by outcome with its series, and the table by the chosen dimension), the last
// failure and the live speed of the last minute. While the page is on screen it reloads both reports
// every 10 seconds and takes a live reading every second. The main window keeps one, so that the page
// finds its choices and data again.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/traffic/TrafficTypes.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#endif

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class TrafficPageModel : public QObject {
    Q_OBJECT
public:
    enum class Scope { activeConfiguration, allConfigurations };

    // Where the statistics come from: the traffic collector's queries, the running MuveloCore's live
    // reading (which throws while it is not running) and the deletion of every statistic.
    class Dependencies {
    public:
        virtual ~Dependencies() = default;
        virtual asio::awaitable<TrafficReport> report(TrafficQuery query) = 0;
        virtual asio::awaitable<TrafficLive> live() = 0;
        virtual asio::awaitable<void> reset() = 0;
        virtual Date now() = 0;
        virtual TrafficCalendar calendar() = 0;
    };

    static constexpr double reportInterval = 10;
    static constexpr double liveInterval = 1;

    TrafficPageModel(Dependencies& dependencies, asio::any_io_executor executor, platform::runtime::Clock& clock,
                     QObject* parent = nullptr);
    ~TrafficPageModel() override;

    TrafficRange range() const noexcept { return range_; }
    Scope scope() const noexcept { return scope_; }
    TrafficDimension dimension() const noexcept { return dimension_; }
    const std::optional<UUID>& activeConfigurationID() const noexcept { return activeConfigurationID_; }
    const std::optional<TrafficReport>& overview() const noexcept { return overview_; }
    const std::optional<TrafficReport>& table() const noexcept { return table_; }
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    const TrafficSpeedHistory& speed() const noexcept { return speed_; }
    std::int64_t readings() const noexcept { return readings_; }
    bool isRunning() const noexcept { return reportTask_.has_value(); }
    Dependencies& dependencies() noexcept { return dependencies_; }
    const asio::any_io_executor& executor() const noexcept { return executor_; }

    // A value different from the current one starts a load at once; the active configuration only while
    // the scope is the active configuration.
    void setRange(TrafficRange range);
    void setScope(Scope scope);
    void setDimension(TrafficDimension dimension);
    void setActiveConfigurationID(std::optional<UUID> id);
    void setFailure(std::optional<std::string> failure);

    // (Re)starts both loops; the first load and reading start at once.
    void start();
    // Ends both loops and empties the speed chart.
    void stop();
    // Both reports once, one after the other; only the load started last may change what is shown.
    asio::awaitable<void> load();
    asio::awaitable<void> readLive();

    // The series step a range is shown in: hours for the day ranges, days for the month ranges.
    static TrafficSeriesStep seriesStep(TrafficRange range);
    // The two queries a load makes, for the current choices.
    TrafficQuery overviewQuery() const;
    TrafficQuery tableQuery() const;

signals:
    void choicesChanged();
    void reportsChanged();
    void failureChanged();
    void speedChanged();

private:
    asio::awaitable<void> loop(std::weak_ptr<char> alive, bool live);
    void spawnLoad();
    std::optional<UUID> queriedConfiguration() const;

    Dependencies& dependencies_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    TrafficRange range_ = TrafficRange::last24Hours;
    Scope scope_ = Scope::activeConfiguration;
    TrafficDimension dimension_ = TrafficDimension::rule;
    std::optional<UUID> activeConfigurationID_;
    std::optional<TrafficReport> overview_;
    std::optional<TrafficReport> table_;
    std::optional<std::string> failure_;
    TrafficSpeedHistory speed_;
    std::optional<platform::runtime::Task<void>> reportTask_;
    std::optional<platform::runtime::Task<void>> liveTask_;
    std::int64_t readings_ = 0;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace muvelo
