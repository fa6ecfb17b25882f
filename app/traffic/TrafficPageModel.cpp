/*
 * Turns the user's choices into two queries, runs the timed loops that fetch reports and live
 * readings, and signals what changed. A new choice spawns a load of its own beside the report
 * loop, so several loads can be waiting at once, and a counter decides whose reply counts. Live
 * readings go their own way into the speed history. The coroutines can outlast the model, so they
 * hold alive_ weakly and check it after a suspension before they touch a member again.
 */
#include "app/traffic/TrafficPageModel.h"

#include <exception>
#include <utility>

namespace muvelo {

TrafficPageModel::TrafficPageModel(Dependencies& dependencies, asio::any_io_executor executor,
                                   platform::runtime::Clock& clock, QObject* parent)
    : QObject(parent), dependencies_(dependencies), executor_(std::move(executor)), clock_(clock) {}

TrafficPageModel::~TrafficPageModel() {
    // The loops hold the model only weakly; ending them here keeps them from sleeping on unowned.
    alive_.reset();
    if (reportTask_) reportTask_->cancel();
    if (liveTask_) liveTask_->cancel();
}

TrafficSeriesStep TrafficPageModel::seriesStep(TrafficRange range) {
    switch (range) {
        case TrafficRange::thisMonth:
        case TrafficRange::lastMonth:
        case TrafficRange::last30Days: return TrafficSeriesStep::day;
        case TrafficRange::today:
        case TrafficRange::yesterday:
        case TrafficRange::last24Hours: break;
    }
    return TrafficSeriesStep::hour;
}

// The result is empty for all configurations, and also while no active configuration has been set.
std::optional<UUID> TrafficPageModel::queriedConfiguration() const {
    return scope_ == Scope::activeConfiguration ? activeConfigurationID_ : std::nullopt;
}

TrafficQuery TrafficPageModel::overviewQuery() const {
    // One calendar serves both the interval and the series, so the chart's hours or days are cut
    // by the same rules as the limits of the range.
    const TrafficCalendar calendar = dependencies_.calendar();
    TrafficQuery query;
    query.interval = interval(range_, dependencies_.now(), calendar);
    query.dimension = TrafficDimension::outcome;
    query.configurationID = queriedConfiguration();
    query.series = TrafficQuery::Series{seriesStep(range_), calendar};
    return query;
}

TrafficQuery TrafficPageModel::tableQuery() const {
    TrafficQuery query;
    query.interval = interval(range_, dependencies_.now(), dependencies_.calendar());
    query.dimension = dimension_;
    query.configurationID = queriedConfiguration();
    return query;
}

void TrafficPageModel::setRange(TrafficRange range) {
    if (range == range_) return;
    range_ = range;
    emit choicesChanged();
    spawnLoad();
}

void TrafficPageModel::setScope(Scope scope) {
    if (scope == scope_) return;
    scope_ = scope;
    emit choicesChanged();
    spawnLoad();
}

void TrafficPageModel::setDimension(TrafficDimension dimension) {
    if (dimension == dimension_) return;
    dimension_ = dimension;
    emit choicesChanged();
    spawnLoad();
}

void TrafficPageModel::setActiveConfigurationID(std::optional<UUID> id) {
    if (id == activeConfigurationID_) return;
    activeConfigurationID_ = id;
    emit choicesChanged();
    // With all configurations in scope the queries carry no id, so a new one would not change what
    // a load asks for.
    if (scope_ == Scope::activeConfiguration) spawnLoad();
}

void TrafficPageModel::setFailure(std::optional<std::string> failure) {
    if (failure == failure_) return;
    failure_ = std::move(failure);
    emit failureChanged();
}

void TrafficPageModel::spawnLoad() {
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Task<void>::spawn(executor_, [this, alive]() -> asio::awaitable<void> {
        // The model can be gone before the executor reaches this task, so the check comes before
        // the first use of this.
        if (!alive.expired()) co_await load();
    });
}

asio::awaitable<void> TrafficPageModel::load() {
    std::weak_ptr<char> alive = alive_;
    // Numbers the loads so that an overtaken one can tell. If load 5 is still waiting when a new
    // range starts load 6, it finds readings_ at 6 and drops its reports and its error alike.
    const std::int64_t token = ++readings_;
    // Both queries are built before the first suspension, so a choice made while the overview is
    // fetched cannot leave the table answering a different question.
    const TrafficQuery overviewAsked = overviewQuery();
    const TrafficQuery tableAsked = tableQuery();
    Dependencies& dependencies = dependencies_;
    std::optional<TrafficReport> overview;
    std::optional<TrafficReport> table;
    std::optional<std::string> failure;
    try {
        overview = co_await dependencies.report(overviewAsked);
        if (alive.expired()) co_return;
        table = co_await dependencies.report(tableAsked);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (alive.expired() || readings_ != token) co_return;
    // A failed load leaves the earlier reports in place, so the page can go on showing them.
    if (failure) {
        setFailure(std::move(failure));
        co_return;
    }
    // Both reports are replaced before the signal, so a slot that reads them sees the pair of one
    // load.
    overview_ = std::move(overview);
    table_ = std::move(table);
    emit reportsChanged();
    setFailure(std::nullopt);
}

asio::awaitable<void> TrafficPageModel::readLive() {
    std::weak_ptr<char> alive = alive_;
    Dependencies& dependencies = dependencies_;
    std::optional<TrafficLive> reading;
    try {
        reading = co_await dependencies.live();
    } catch (const std::exception&) {
        // No text for a missing reading: the chart simply starts over with the next one.
    }
    if (alive.expired()) co_return;
    if (reading) {
        speed_.record(*reading);
    } else {
        speed_ = TrafficSpeedHistory{};
    }
    emit speedChanged();
}

asio::awaitable<void> TrafficPageModel::loop(std::weak_ptr<char> alive, bool live) {
    // Clock and interval are kept as locals because the sleep follows an await during which the
    // model can be destroyed.
    platform::runtime::Clock& clock = clock_;
    const double interval = live ? liveInterval : reportInterval;
    for (;;) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        if (!alive.expired()) {
            if (live) {
                co_await readLive();
            } else {
                co_await load();
            }
        }
        // The pause counts from the end of the work: after a load of 2 seconds the next one starts
        // 12 seconds after the last began. A cancelled sleep ends the loop without another round.
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(platform::runtime::Seconds(interval),
                                                                            platform::runtime::ClockKind::continuous, clock);
        if (!slept) co_return;
    }
}

void TrafficPageModel::start() {
    std::weak_ptr<char> alive = alive_;
    // Cancelling first keeps a second start from leaving two loops of a kind running.
    if (reportTask_) reportTask_->cancel();
    reportTask_ = platform::runtime::Task<void>::spawn(executor_, [this, alive]() { return loop(alive, false); });
    if (liveTask_) liveTask_->cancel();
    liveTask_ = platform::runtime::Task<void>::spawn(executor_, [this, alive]() { return loop(alive, true); });
}

void TrafficPageModel::stop() {
    if (reportTask_) reportTask_->cancel();
    // The emptied handle is what turns isRunning false; cancelling alone would not.
    reportTask_.reset();
    if (liveTask_) liveTask_->cancel();
    liveTask_.reset();
    speed_ = TrafficSpeedHistory{};
    emit speedChanged();
}

} // namespace muvelo
