/*
 * Draws the Traffic page over fixed data held in memory and saves pictures of it.
 * PictureStatistics and PictureSources feed a TrafficPageModel, TrafficPageView shows that model,
 * and one page is walked through its states in a set order: the first load, the help popover, the
 * clear confirmation, the month and the narrow width. Events are handled before each picture,
 * because loads and layouts finish only in the event loop. A first load that fails ends the work
 * at once; later failures are gathered in `saved`, so the remaining pictures are still attempted.
 */
#include "app/screenshots/TrafficPageScreenshots.h"

#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"
#include "app/traffic/TrafficCharts.h"
#include "app/traffic/TrafficPageView.h"
#include "app/uikit/HelpGlyph.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

#include <cmath>

namespace muvelo {
namespace {

// Fixed identifiers let a report row, a rule summary and a table path name the same rule. Each
// literal must parse, since the optional is dereferenced unchecked.
const UUID browserRule = *UUID::fromString("0000000A-0000-4000-8000-000000000001");
const UUID chatRule = *UUID::fromString("0000000A-0000-4000-8000-000000000002");
// Has a summary but no report row: a rule without traffic.
const UUID musicRule = *UUID::fromString("0000000A-0000-4000-8000-000000000003");
// A Telegram rule deleted and made again: its traffic keeps its name.
const UUID earlierChatRule = *UUID::fromString("0000000A-0000-4000-8000-000000000004");
const UUID homeProxy = *UUID::fromString("0000000B-0000-4000-8000-000000000001");
const UUID officeProxy = *UUID::fromString("0000000B-0000-4000-8000-000000000002");

// Counts are taken as given, not summed from the children, so the literals must agree: Firefox's
// 300'000'000 is its app's 280'000'000 plus its process's 20'000'000.
TrafficReportRow row(std::string key, std::string kind, std::optional<std::string> name, TrafficCounts counts,
                     std::vector<TrafficReportRow> children = {}) {
    return TrafficReportRow{std::move(key), std::move(kind), std::move(name), counts, std::move(children)};
}

// A week of made-up traffic: busy evenings, quiet nights, nothing before the week began.
class PictureStatistics final : public TrafficPageModel::Dependencies {
public:
    // The time is taken once, so now() and the made-up series stay put however long the pictures
    // take.
    explicit PictureStatistics(Date now) : now_(now) {}
    asio::awaitable<TrafficReport> report(TrafficQuery query) override {
        TrafficReport report;
        report.from = query.interval.start;
        report.to = query.interval.end;
        report.dimension = query.dimension;
        if (query.series) {
            const TrafficCalendar calendar("UTC");
            std::vector<std::pair<Date, TrafficCounts>> counts;
            const double step = query.series->step == TrafficSeriesStep::hour ? 3600 : 86400;
            // Walks whole steps from the interval's start and stops after now, so the rest of a
            // current month gets no samples.
            for (Date at = query.interval.start; at < query.interval.end && at <= now_; at = at.addingTimeInterval(step)) {
                // With now at 15:00 on the 20th, the cutoff is 15:00 on the 13th; day samples
                // taken at midnight then begin with the 14th.
                if (at < now_.addingTimeInterval(-7 * 86400)) continue;
                const double hour = std::fmod(at.timeIntervalSince1970() / 3600, 24);
                // The clamp keeps the value positive, as the unsigned casts below need. Hour 12
                // gives a sine of about 1 and busy 1.2; hour 0 gives -1, clamped to 0, and busy
                // 0.2. Day steps use a flat 6.
                const double busy = query.series->step == TrafficSeriesStep::hour ? 0.2 + std::max(0.0, std::sin((hour - 6) / 24 * 6.283)) : 6;
                counts.push_back({at, {static_cast<uint64_t>(busy * 9e6), static_cast<uint64_t>(busy * 120e6), 10}});
            }
            report.series = TrafficSeriesPoint::series(counts, query.interval, query.series->step, calendar);
        }
        // The rows do not depend on the interval, so a change of range changes the series but not
        // these figures.
        switch (query.dimension) {
            case TrafficDimension::outcome:
                report.rows = {row("proxied", "outcome", std::nullopt, {412'000'000, 5'300'000'000, 1840}),
                               row("direct", "outcome", std::nullopt, {96'000'000, 1'200'000'000, 960}),
                               row("directFallback", "outcome", std::nullopt, {1'200'000, 8'400'000, 12}),
                               row("blocked", "outcome", std::nullopt, {0, 0, 37})};
                break;
            case TrafficDimension::rule:
                report.rows = {row(browserRule.uuidString(), "rule", "Firefox", {300'000'000, 4'100'000'000, 1200},
                                   {row("org.mozilla.firefox", "app", std::nullopt, {280'000'000, 3'900'000'000, 1100},
                                        {row("example.com", "domain", std::nullopt, {120'000'000, 2'000'000'000, 400}),
                                         row("(other)", "domain", std::nullopt, {160'000'000, 1'900'000'000, 700})}),
                                    row("/usr/lib/firefox/firefox-bin", "process", std::nullopt, {20'000'000, 200'000'000, 100})}),
                               row(chatRule.uuidString(), "rule", "Telegram", {112'000'000, 1'200'000'000, 640}),
                               row(earlierChatRule.uuidString(), "rule", "Telegram", {40'000'000, 300'000'000, 210}),
                               row("default", "default", std::nullopt, {96'000'000, 1'200'000'000, 960})};
                break;
            // A report for another dimension has no rows.
            default: break;
        }
        co_return report;
    }
    asio::awaitable<TrafficLive> live() override {
        ++readings_;
        TrafficLive live;
        live.epoch = browserRule;
        // Readings are a second apart: the first falls at now minus 60 s and the 61st at now
        // itself.
        live.takenAt = now_.addingTimeInterval(readings_ - 61);
        // The total is cumulative and grows by 300'000 to 900'000 at each reading, so it never
        // falls and the difference between two readings is never negative.
        total_ += 400'000 + 300'000 * std::sin(readings_ / 6.0) + 200'000;
        live.down = static_cast<uint64_t>(total_);
        live.up = static_cast<uint64_t>(total_ / 12);
        co_return live;
    }
    asio::awaitable<void> reset() override { co_return; }
    Date now() override { return now_; }
    // The same calendar as the series in report() is built with, so both split the days at the
    // same instants.
    TrafficCalendar calendar() override { return TrafficCalendar("UTC"); }

private:
    Date now_;
    int readings_ = 0;
    double total_ = 0;
};

class PictureSources final : public TrafficPageSources {
public:
    std::optional<UUID> activeConfigurationID() override { return browserRule; }
    std::vector<TrafficRuleSummary> ruleSummaries() override {
        return {{browserRule, "Firefox", true, ProxyMode::proxy, std::nullopt, std::nullopt},
                {chatRule, "Telegram", true, ProxyMode::proxy, std::nullopt, std::nullopt},
                {musicRule, "Music", true, ProxyMode::direct, std::nullopt, std::nullopt}};
    }
    std::vector<TrafficProxySummary> proxySummaries() override { return {{homeProxy, "Home"}, {officeProxy, "Office"}}; }
    // The app's identifier and the process path resolve to one name, with an empty icon; other
    // keys stay unresolved.
    std::optional<App> resolvedApp(const std::string& key) override {
        if (key == "org.mozilla.firefox" || key == "/usr/lib/firefox/firefox-bin") return App{"Firefox", QIcon()};
        return std::nullopt;
    }
    // Leaves out earlierChatRule although the report has a row for it, which is what makes that
    // row one of a deleted rule.
    std::optional<std::set<UUID>> existingSubjects() override { return std::set<UUID>{browserRule, chatRule, musicRule, homeProxy, officeProxy}; }
};

// Several passes, since handling one event can queue more, such as a layout after a resize.
void settleTrafficPage() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

// Handles events until the page shows the cards of a load made for its current choices, or 10 s have
// passed: a picture is of the loaded charts, not of the wait for them.
bool settleUntilLoaded(TrafficPageView& page, TrafficPageModel& model) {
    QElapsedTimer waited;
    waited.start();
    // Comparing the bounds matters after a change of range: the previous overview may still be
    // there, and only one whose interval equals the current query's counts as loaded.
    auto loaded = [&] {
        const TrafficQuery asked = model.overviewQuery();
        return page.shownContent() == "cards" && model.overview() && model.table() &&
               model.overview()->from == asked.interval.start && model.overview()->to == asked.interval.end;
    };
    while (!loaded() && waited.elapsed() < 10'000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    settleTrafficPage();
    // Asked again rather than remembered, so a timeout gives false while a load that ended during
    // the last settling still counts.
    return loaded();
}

bool saveTrafficPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settleTrafficPage();
    return saveSettledPicture(widget, folder, name);
}

} // namespace

bool saveTrafficPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    PictureStatistics statistics(clock.wallNow());
    PictureSources sources;
    TrafficPageModel model(statistics, MainActor::current().executor(), clock);
    bool saved = true;
    {
        // The page lives in this block only, so it is gone before the model and the data under it.
        TrafficPageView page(model, sources);
        page.resize(1100, 820);
        page.show();
        if (!settleUntilLoaded(page, model)) return false;
        // A minute of live readings at once, as the live loop gathers them second by second.
        auto minute = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [&model]() -> asio::awaitable<void> {
            // 61 readings enclose 60 one-second gaps.
            for (int i = 0; i < 61; ++i) co_await model.readLive();
        });
        settleTrafficPage();
        // A row's path is a slash followed by its key, so this opens the Firefox row.
        page.table().toggle("/" + browserRule.uuidString());
        if (!model.overview() || model.overview()->series.empty()) return false;
        page.usageChart().point(model.overview()->series[model.overview()->series.size() - 5].start);
        // The picture is saved before `saved` is tested; the other order would skip it after an
        // earlier failure.
        saved = saveTrafficPicture(page, folder, "traffic-page" + suffix) && saved;
        page.usageChart().point(std::nullopt);
        // What the page does not count, in its help's popover.
        if (auto* help = page.findChild<HelpGlyph*>()) {
            help->setPresented(true);
            settleTrafficPage();
            if (HelpPopover* popover = help->popover()) saved = saveTrafficPicture(*popover, folder, "popover-traffic-help" + suffix) && saved;
            else saved = false;
            help->setPresented(false);
        } else {
            saved = false;
        }
        // The clear confirmation waits for its answer: its picture is saved while it waits, then Cancel.
        if (auto* clear = page.findChild<QToolButton*>("clear")) {
            bool shown = false;
            // Armed before the click, because click() does not return until the box is answered;
            // the timer fires inside that wait, while the captured locals are still alive.
            QTimer::singleShot(0, &page, [&] {
                auto* box = page.findChild<QMessageBox*>();
                if (box == nullptr) return;
                shown = true;
                saved = saveTrafficPicture(*box, folder, "alert-clear-traffic" + suffix) && saved;
                box->reject();
            });
            clear->click();
            // `shown` stays false when the timer found no box, and that counts as a failure.
            saved = shown && saved;
        } else {
            saved = false;
        }
        model.setRange(TrafficRange::thisMonth);
        // Unlike the first load, a timeout here is only recorded, and the pictures below are still
        // taken.
        saved = settleUntilLoaded(page, model) && saved;
        saved = saveTrafficPicture(page, folder, "traffic-page-month" + suffix) && saved;
        page.resize(620, 900);
        settleTrafficPage();
        saved = saveTrafficPicture(page, folder, "traffic-page-narrow" + suffix) && saved;
        page.hide();
    }
    return saved;
}

} // namespace muvelo
