// The Traffic page offscreen over scripted statistics: which content shows when, the width rules of the
// toolbar caption and the charts, the totals, the table's open rows and zero rows, and the charts'
// pointing rules.
#include "app/traffic/TrafficCharts.h"
#include "app/traffic/TrafficPageView.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QKeyEvent>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <stdexcept>

namespace muvelo {
namespace {

using platform::runtime::testing::VirtualTimeExecutor;
// Rule A has traffic in the report; rule B is known only from the rule summaries and gets its row
// from there. A's identifier also serves as the active configuration.
const UUID viewRuleA = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000001");
const UUID viewRuleB = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000002");

// Reports answer without waiting, so one run until idle completes a load. The overview has proxied
// traffic only, the table by rule has one row with one child, and other dimensions come back
// without rows.
struct ViewStatistics : TrafficPageModel::Dependencies {
    std::optional<std::string> failure;
    int resets = 0;
    bool resetFails = false;
    asio::awaitable<TrafficReport> report(TrafficQuery query) override {
        if (failure) throw std::runtime_error(*failure);
        TrafficReport report;
        report.dimension = query.dimension;
        if (query.dimension == TrafficDimension::outcome) {
            report.rows = {{"proxied", "outcome", std::nullopt, {2048, 4096, 3}, {}}};
        } else if (query.dimension == TrafficDimension::rule) {
            report.rows = {{viewRuleA.uuidString(), "rule", "Browser", {10, 20, 2}, {{"firefox", "app", std::nullopt, {10, 20, 2}, {}}}}};
        }
        co_return report;
    }
    // Live readings fail throughout, so what the page shows here must come from the reports alone.
    asio::awaitable<TrafficLive> live() override { throw std::runtime_error("not running"); }
    asio::awaitable<void> reset() override {
        // Counted before the failure, so a test can tell a clear that was tried and refused from
        // one that was not tried.
        ++resets;
        if (resetFails) throw std::runtime_error("The traffic store is not open");
        co_return;
    }
    Date now() override { return Date::fromTimeIntervalSince1970(1'797'000'000); }
    TrafficCalendar calendar() override { return TrafficCalendar("UTC"); }
};

struct ViewSources : TrafficPageSources {
    std::optional<UUID> active = viewRuleA;
    std::optional<UUID> activeConfigurationID() override { return active; }
    std::vector<TrafficRuleSummary> ruleSummaries() override {
        // The second rule is enabled, direct and without filters, the case whose row is listed
        // without counts. Leaving it in checks that such a row reaches the page.
        return {{viewRuleA, "Browser", true, ProxyMode::proxy, std::nullopt, std::nullopt},
                {viewRuleB, "Direct tool", true, ProxyMode::direct, std::nullopt, std::nullopt}};
    }
    std::vector<TrafficProxySummary> proxySummaries() override { return {}; }
    std::optional<App> resolvedApp(const std::string&) override { return std::nullopt; }
};

struct ViewWorld {
    // Qt needs its application object before the first widget. The tests build a page only after
    // this world, so the call comes early enough, and the page is destroyed before the model it
    // refers to.
    ViewWorld() { testsupport::qtApplication(); }
    VirtualTimeExecutor vt;
    ViewStatistics statistics;
    ViewSources sources;
    TrafficPageModel model{statistics, vt.executor(), vt.clock()};
};

TEST(TrafficPage, ShowsLoadingThenTheCardsOrTheFailureAndStopsWhenHidden) {
    ViewWorld w;
    auto page = std::make_unique<TrafficPageView>(w.model, w.sources);
    page->resize(1000, 800);
    EXPECT_EQ(page->shownContent(), "loading");
    page->show();
    // Checked before the executor runs: showing the page starts the model within the call to show.
    EXPECT_TRUE(w.model.isRunning());
    EXPECT_EQ(w.model.activeConfigurationID(), viewRuleA) << "the active configuration is handed over before the start";
    EXPECT_FALSE(page->loadingIndicatorShown()) << "not before 300 ms";
    w.vt.runUntilIdle();
    EXPECT_EQ(page->shownContent(), "cards");
    // Direct is shown although the report has no direct row, while the columns for direct fallback
    // and blocked stay away because they have no connections.
    EXPECT_EQ(page->totals().shownTitles(), (QStringList{"Through Proxy", "Direct"}));
    // The rule with traffic, the direct rule not counted, then the default route.
    EXPECT_EQ(page->table().shownIDs(), (std::vector<std::string>{"/" + viewRuleA.uuidString(), "/" + viewRuleB.uuidString(), "/default"}));
    // Opening a row puts its children straight after it, so firefox takes index 1 and moves rule B
    // down to 2.
    page->table().toggle("/" + viewRuleA.uuidString());
    EXPECT_EQ(page->table().shownIDs().at(1), "/" + viewRuleA.uuidString() + "/firefox");

    // A failure after an overview keeps the cards; the page shows it only while there is none.
    w.statistics.failure = "The traffic store is not open";
    // A new range is the means to force another load, this time a failing one.
    w.model.setRange(TrafficRange::today);
    w.vt.runUntilIdle();
    EXPECT_EQ(page->shownContent(), "cards");
    // A second world is needed because the first already has an overview, and with one the page
    // does not go to its unavailable content.
    ViewWorld fresh;
    fresh.statistics.failure = "The traffic store is not open";
    TrafficPageView failing(fresh.model, fresh.sources);
    failing.show();
    fresh.vt.runUntilIdle();
    EXPECT_EQ(failing.shownContent(), "unavailable");

    // A failed clear still reloads, whose success clears the model's failure; the statistics the page
    // goes on showing were not cleared, and the page says so with the reason.
    w.statistics.failure.reset();
    w.statistics.resetFails = true;
    // The count of readings taken here shows that the refused clear is followed by exactly one
    // reload.
    const auto before = w.model.readings();
    page->clearStatistics();
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.resets, 1);
    EXPECT_EQ(w.model.readings(), before + 1);
    EXPECT_FALSE(w.model.failure());
    EXPECT_EQ(page->shownContent(), "cards");
    ASSERT_TRUE(page->openAlert());
    EXPECT_EQ(page->openAlert()->text(), "Traffic Statistics Not Cleared");
    EXPECT_EQ(page->openAlert()->informativeText(), "The traffic store is not open");
    page->openAlert()->close();
    // Closing the alert only posts its deletion. Running the virtual executor does not deliver
    // that Qt event, so it is sent here; until then the page would still report an open alert.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(page->openAlert());
    w.statistics.resetFails = false;
    page->clearStatistics();
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.resets, 2);
    EXPECT_FALSE(page->openAlert()) << "a clear that succeeds needs no word";

    page->hide();
    EXPECT_FALSE(w.model.isRunning());
}

// The clear's alert: Return and Escape leave the statistics, only Clear itself clears them.
TEST(TrafficPage, TheClearAlertClearsOnlyOnItsOwnButton) {
    // Each answer gets a fresh world, so the number of resets is 0 or 1 for that answer alone.
    for (const char* answer : {"Return", "Escape", "Clear"}) {
        SCOPED_TRACE(answer);
        ViewWorld w;
        TrafficPageView page(w.model, w.sources);
        page.show();
        w.vt.runUntilIdle();
        QString title;
        QString defaultButton;
        // Queued before the click, because the click opens a modal alert and does not return until
        // it is answered. The timer fires inside the alert's own event loop, where the alert is
        // the active modal widget.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->text();
            defaultButton = box->defaultButton() != nullptr ? box->defaultButton()->text() : QString();
            // Keys go to the widget that has the focus inside the alert, or to the alert itself if
            // none has it.
            QWidget* focus = box->focusWidget() != nullptr ? box->focusWidget() : box;
            if (QString(answer) == "Clear") {
                // Found by its text, since Clear is not the default button and no key tried here
                // presses it.
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == "Clear") button->click();
                }
            } else {
                QKeyEvent key(QEvent::KeyPress, QString(answer) == "Return" ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(focus, &key);
            }
        });
        page.findChild<QToolButton*>("clear")->click();
        // The click only settles the answer; the reset itself is work on the virtual executor and
        // has to be run before it can be counted.
        w.vt.runUntilIdle();
        EXPECT_EQ(title, "Clear Traffic Statistics?");
        EXPECT_EQ(defaultButton, "Cancel");
        EXPECT_EQ(w.statistics.resets, QString(answer) == "Clear" ? 1 : 0);
    }
}

TEST(TrafficPage, TheCaptionAndTheChartsFollowTheWidth) {
    ViewWorld w;
    TrafficPageView page(w.model, w.sources);
    page.show();
    w.vt.runUntilIdle();
    // Widths of the page that give toolbar and chart widths either side of 640 (the page pads 20, the card 16).
    page.resize(700, 800);
    QApplication::processEvents();
    // At 700 the toolbar has 700 - 40 = 660, enough for the caption, while the charts have 660 -
    // 32 = 628, just under the limit, and are stacked. At 1000 they have 960 and 928, and both
    // pass.
    EXPECT_TRUE(page.showsCaption());
    EXPECT_FALSE(page.chartsSideBySide()) << "the charts area is narrower than the page";
    page.resize(1000, 800);
    QApplication::processEvents();
    EXPECT_TRUE(page.showsCaption());
    EXPECT_TRUE(page.chartsSideBySide());
    // Narrower than the table's header in one row, the page still fits: the column titles go below the
    // breakdown and the caption gives way, nothing scrolls sideways.
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QWidget* titles = page.findChild<QWidget*>("columnTitles");
    auto* rules = page.findChild<QPushButton*>("breakdown:Rules");
    ASSERT_NE(titles, nullptr);
    ASSERT_NE(rules, nullptr);
    for (int width : {1000, 600, 560}) {
        page.resize(width, 800);
        // One round may not be enough: moving the column titles changes the layout, which can post
        // further layout events. The repeated rounds let it settle before anything is measured.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // A maximum of 0 means that the content is no wider than the view, so there is nothing to
        // scroll.
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << width;
        // Both positions are mapped to the page, since the two widgets may have different parents.
        // In one row the titles start above the middle of the button; once their top is lower than
        // that middle, they are on a row of their own.
        const bool below = titles->mapTo(&page, QPoint()).y() > rules->mapTo(&page, QPoint()).y() + rules->height() / 2;
        EXPECT_EQ(below, width < 1000) << width;
        EXPECT_EQ(page.showsCaption(), width == 1000) << width;
    }
}

TEST(TrafficCharts, PointingFindsItsBucketOrSample) {
    testsupport::qtApplication();
    const TrafficCalendar utc("UTC");
    const Date day = Date::fromTimeIntervalSince1970(1'796'947'200);  // a UTC midnight
    // Buckets at hours 0, 1 and 4: hours 2 and 3 are left out, so that a pointed time can fall
    // between buckets.
    const std::vector<TrafficSeriesPoint> hours = {{day, 1, 1}, {day.addingTimeInterval(3600), 1, 1}, {day.addingTimeInterval(4 * 3600), 1, 1}};
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::hour, utc, std::nullopt), std::nullopt);
    // A bucket includes its start and excludes its end: second 3599 is still the first hour,
    // second 3600 is already the next.
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::hour, utc, day.addingTimeInterval(3599)), 0u);
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::hour, utc, day.addingTimeInterval(3600)), 1u);
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::hour, utc, day.addingTimeInterval(3 * 3600)), std::nullopt) << "a gap";
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::hour, utc, day.addingTimeInterval(-1)), std::nullopt) << "before";
    // With a step of a day, each bucket runs a day from its own start. The pointed second is 14400
    // + 80000 = 94400; bucket 0 ends at 86400 and bucket 1 at 90000, so only bucket 2, which runs
    // to 100800, contains it.
    EXPECT_EQ(pointedTrafficBucket(hours, TrafficSeriesStep::day, utc, day.addingTimeInterval(4 * 3600 + 80000)), 2u);

    const Date t = Date::fromTimeIntervalSince1970(1000);
    // A pointed speed is given in seconds before the newest sample, so these samples lie at 4, 2
    // and 0.
    const std::vector<TrafficSpeedPoint> samples = {{t, 0, 0}, {t.addingTimeInterval(2), 0, 0}, {t.addingTimeInterval(4), 0, 0}};
    EXPECT_EQ(pointedSpeedSample(samples, std::nullopt), std::nullopt);
    EXPECT_EQ(pointedSpeedSample({}, 1.0), std::nullopt);
    // 0.4 is nearest to the newest sample at 0. 1.0 lies midway between 0 and 2, and 100 is beyond
    // the oldest sample, which is then taken.
    EXPECT_EQ(pointedSpeedSample(samples, 0.4), 2u);
    EXPECT_EQ(pointedSpeedSample(samples, 1.0), 1u) << "a tie goes to the earlier";
    EXPECT_EQ(pointedSpeedSample(samples, 100.0), 0u);

    // The speed chart's scale is at least 1000 bytes per second.
    TrafficSpeedChart chart;
    // These samples are all zero, so the scale falls back to its floor; without one there would be
    // no height to divide by.
    chart.setPoints(samples, "en_US");
    EXPECT_EQ(chart.largestShown(), 1000);
    // Above the floor the larger of the two directions sets the scale: 5000 against 12.
    chart.setPoints({{t, 5000, 12}}, "en_US");
    EXPECT_EQ(chart.largestShown(), 5000);
}

TEST(TrafficCharts, TheUsageCalloutShowsThePointedBucket) {
    testsupport::qtApplication();
    const Date day = Date::fromTimeIntervalSince1970(1'796'947'200);
    TrafficUsageChart chart;
    chart.resize(400, 150);
    chart.setPoints({{day, 1024, 2048}, {day.addingTimeInterval(86400), 0, 0}}, TrafficSeriesStep::day, TrafficCalendar("UTC"), "en_US");
    // Asked relative to the chart, because the chart itself is not shown in this test and plain
    // visibility would be false in either case.
    EXPECT_FALSE(chart.callout()->isVisibleTo(&chart));
    // 100 seconds after midnight lies in the first day. Its second value, 2048, is the download
    // and is written as 2 KB.
    chart.point(day.addingTimeInterval(100));
    EXPECT_EQ(chart.pointedBucket(), 0u);
    EXPECT_TRUE(chart.callout()->isVisibleTo(&chart));
    EXPECT_EQ(chart.callout()->downText().toStdString(), "2 KB");
    chart.point(std::nullopt);
    EXPECT_FALSE(chart.callout()->isVisibleTo(&chart));
}

// Sends the key straight to the widget and returns once it is handled, so the chart needs neither
// a shown window nor the real keyboard focus.
void press(QWidget* widget, Qt::Key key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// The keyboard reaches the values the pointer reaches: the charts take the focus, the arrow keys and
// Home and End move the pointed bucket or sample, and a screen reader is given what the callout shows.
TEST(TrafficCharts, TheArrowKeysPointAtTheValuesAndTheReaderHearsThem) {
    testsupport::qtApplication();
    const Date day = Date::fromTimeIntervalSince1970(1'796'947'200);
    TrafficUsageChart usage;
    usage.resize(400, 150);
    usage.setPoints({{day, 1024, 2048}, {day.addingTimeInterval(86400), 3072, 0}, {day.addingTimeInterval(2 * 86400), 0, 5120}},
                    TrafficSeriesStep::day, TrafficCalendar("UTC"), "en_US");
    // Strong focus takes both the Tab key and a click.
    EXPECT_EQ(usage.focusPolicy(), Qt::StrongFocus);
    struct Step {
        Qt::Key key;
        std::optional<std::size_t> bucket;
    };
    // The keys run as one sequence, each from where the last one left off. With nothing pointed,
    // Right starts at the first bucket; Right at the last and Left at the first stay where they
    // are and do not wrap round.
    for (const Step& step : {Step{Qt::Key_Right, 0}, Step{Qt::Key_Right, 1}, Step{Qt::Key_End, 2}, Step{Qt::Key_Right, 2},
                             Step{Qt::Key_Left, 1}, Step{Qt::Key_Home, 0}, Step{Qt::Key_Left, 0}}) {
        press(&usage, step.key);
        EXPECT_EQ(usage.pointedBucket(), step.bucket) << step.key;
    }
    // From bucket 0 to bucket 1, a day after December 11th, with 3072 up and nothing down: the
    // description has the date, then download, then upload.
    press(&usage, Qt::Key_Right);
    ASSERT_TRUE(usage.callout()->isVisibleTo(&usage));
    EXPECT_EQ(usage.accessibleDescription().toStdString(), "Sat, Dec 12, 2026, Download 0 B, Upload 3 KB");
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(&usage, &out);
    EXPECT_EQ(usage.pointedBucket(), std::nullopt) << "leaving the chart ends the pointing, as the pointer's leaving does";
    // The description goes with the callout, or a screen reader would still read out a value that
    // is no longer pointed at.
    EXPECT_EQ(usage.accessibleDescription(), QString());

    const Date t = Date::fromTimeIntervalSince1970(1000);
    TrafficSpeedChart speed;
    speed.resize(400, 150);
    speed.setPoints({{t, 100, 10}, {t.addingTimeInterval(2), 2000, 20}, {t.addingTimeInterval(4), 300, 30}}, "en_US");
    EXPECT_EQ(speed.focusPolicy(), Qt::StrongFocus);
    press(&speed, Qt::Key_Left);
    // The speed chart begins at its newest sample, index 2 of three, where the usage chart above
    // began with Right at its oldest bucket.
    EXPECT_EQ(speed.pointedSample(), 2u) << "from none, Left starts at the newest";
    press(&speed, Qt::Key_Left);
    EXPECT_EQ(speed.pointedSample(), 1u);
    // Compared with the callout's own texts, so the spoken and the drawn values cannot drift apart
    // whatever the format.
    EXPECT_EQ(speed.accessibleDescription(),
              speed.callout()->timeText() + ", Download " + speed.callout()->downText() + ", Upload " + speed.callout()->upText());
    EXPECT_EQ(speed.callout()->upText().toStdString(), "2 KB/s") << "up comes before down in a point";
}

// Each language's own order of date and time: Chinese reads year, month, day and 上午 before the hour.
TEST(TrafficCharts, TheCalloutsTimeIsWrittenInTheLanguagesOwnOrder) {
    testsupport::qtApplication();
    const Date day = Date::fromTimeIntervalSince1970(1'796'947'200); // 2026-12-11 00:00 UTC
    // A morning hour, so that the marker for the half of the day is part of the text tested.
    const Date ten = day.addingTimeInterval(10 * 3600);
    struct Row {
        const char* locale;
        TrafficSeriesStep step;
        Date pointed;
        const char* time;
    };
    // A day is written as one date, an hour as a span from its start to its end. In Chinese the
    // marker stands before both ends of the span.
    const Row rows[] = {
        {"en_US", TrafficSeriesStep::day, day, "Fri, Dec 11, 2026"},
        {"zh_Hans", TrafficSeriesStep::day, day, "2026年12月11日 周五"},
        {"en_US", TrafficSeriesStep::hour, ten, "Dec 11, 10:00 AM \u2013 11:00 AM"},
        {"zh_Hans", TrafficSeriesStep::hour, ten, "12月11日 上午 10:00 \u2013 上午 11:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + row.time);
        TrafficUsageChart chart;
        chart.resize(400, 150);
        const double step = row.step == TrafficSeriesStep::day ? 86400 : 3600;
        chart.setPoints({{row.pointed, 1024, 2048}, {row.pointed.addingTimeInterval(step), 0, 0}}, row.step,
                        TrafficCalendar("UTC"), row.locale);
        // Ten seconds into the bucket, yet the expected text starts at the full hour or names the
        // day: the callout describes the bucket and not the exact moment pointed at.
        chart.point(row.pointed.addingTimeInterval(10));
        EXPECT_EQ(chart.callout()->timeText().toStdString(), row.time);
    }
}

// The time axis's last label ends at its mark, so that the newest bucket's time stays inside the chart;
// the axis draws no second copy of it.
TEST(TrafficCharts, TheLastTimeLabelEndsAtItsMark) {
    testsupport::qtApplication();
    const Date day = Date::fromTimeIntervalSince1970(1'796'947'200); // 2026-12-11 00:00 UTC
    struct Row {
        TrafficSeriesStep step;
        int buckets;
        const char* locale;
        const char* last;
    };
    // 24 hours in marks of every 4th hour: the last mark is 8 PM, in Chinese's own order; 31 days from
    // December 11th in every 4th: January 8th.
    for (const Row& row : {Row{TrafficSeriesStep::hour, 24, "en_US", "8 PM"}, Row{TrafficSeriesStep::hour, 24, "zh_Hans", "下午 8时"},
                           Row{TrafficSeriesStep::day, 31, "en_US", "8"}}) {
        SCOPED_TRACE(row.last);
        TrafficUsageChart chart;
        chart.resize(600, 200);
        // Shown, unlike the charts in the tests above, because the label's visibility and its
        // place are measured here and need a real layout.
        chart.show();
        std::vector<TrafficSeriesPoint> points;
        const double step = row.step == TrafficSeriesStep::day ? 86400 : 3600;
        // Buckets without gaps, so the index tells the mark. Of 24 hours the marks are 0, 4, 8,
        // 12, 16 and 20, the last at 8 PM; of 31 days the last mark is index 28, and December 11th
        // plus 28 days is January 8th.
        for (int i = 0; i < row.buckets; ++i) points.push_back({day.addingTimeInterval(i * step), 1000, 100});
        chart.setPoints(points, row.step, TrafficCalendar("UTC"), row.locale);
        // The plot area gets its final place only as events are processed, so the condition is
        // tried repeatedly. The mark's position may be absent at first and is checked before it is
        // read.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            const auto x = chart.lastTimeMarkX();
            // Qt's right() is the last pixel inside a rectangle, so adding 1 gives the edge, which
            // must meet the mark once that is rounded to a whole pixel.
            return x && chart.lastTimeLabel().isVisible() &&
                   chart.lastTimeLabel().geometry().right() + 1 == static_cast<int>(std::lround(*x));
        }));
        EXPECT_EQ(chart.lastTimeLabel().text().toStdString(), row.last);
        // The label is a widget of its own and not part of the axis, so its place below the plot
        // has to be checked separately.
        EXPECT_GE(chart.lastTimeLabel().geometry().top(), static_cast<int>(chart.chart()->plotArea().bottom()));
        auto* axis = qobject_cast<QCategoryAxis*>(chart.chart()->axes(Qt::Horizontal).front());
        ASSERT_NE(axis, nullptr);
        // Whole labels are compared, so an 8 within a longer text would not count. The marked days
        // are 11, 15, 19, 23, 27, 31, 4 and 8, and 8 occurs once among them.
        EXPECT_FALSE(axis->categoriesLabels().contains(row.last)) << "drawn once, by the label";
    }
    TrafficUsageChart empty;
    // Without buckets there is no mark to align with, so the position is absent and the label is
    // hidden, not left at an old or arbitrary place.
    empty.setPoints({}, TrafficSeriesStep::hour, TrafficCalendar("UTC"), "en_US");
    EXPECT_FALSE(empty.lastTimeMarkX());
    EXPECT_TRUE(empty.lastTimeLabel().isHidden());
}

} // namespace
} // namespace muvelo
