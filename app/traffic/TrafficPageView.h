#pragma once

// The Traffic page: the period and scope pickers and the clear action; the overview card with the
// totals by outcome, the usage chart of the range and the speed chart of the last minute; the table
// card with the breakdown by rule, proxy, app or host, whose rows open to show what they hold.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/traffic/TrafficPageModel.h"
#include "app/traffic/TrafficTableRows.h"
#endif
#include "app/traffic/TrafficTableView.h"

#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QBoxLayout;

namespace muvelo {

class TrafficChartLegend;
class TrafficSpeedChart;
class TrafficUsageChart;

// What the page reads of the configuration: the active configuration, its top-level rules and the
// outbounds, and when they change.
class TrafficPageSources : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    struct App {
        QString name;
        QIcon icon;
    };
    virtual std::optional<UUID> activeConfigurationID() = 0;
    // The active configuration's top-level rules in their standard order; empty without one.
    virtual std::vector<TrafficRuleSummary> ruleSummaries() = 0;
    // Groups, then proxies, in the directory's order.
    virtual std::vector<TrafficProxySummary> proxySummaries() = 0;
    // The app behind a process key, from what is already resolved; none when nothing is known.
    virtual std::optional<App> resolvedApp(const std::string& key) = 0;
    // Every rule of every configuration and every outbound of the directory that exists now, by id:
    // the table tells a deleted one from its namesake. None when they cannot be read (nothing is then
    // said to be deleted).
    virtual std::optional<std::set<UUID>> existingSubjects() { return std::nullopt; }

signals:
    void changed();
};

// The four figures above the charts.
class TrafficTotalsView : public QWidget {
    Q_OBJECT
public:
    explicit TrafficTotalsView(QWidget* parent = nullptr);
    void setRows(const std::vector<TrafficReportRow>& rows, const std::string& locale);
    // The titles shown, in order (the localised texts).
    QStringList shownTitles() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLayout* row_;
};

class TrafficPageView : public QWidget {
    Q_OBJECT
public:
    TrafficPageView(TrafficPageModel& model, TrafficPageSources& sources, QWidget* parent = nullptr);
    ~TrafficPageView() override;
    TrafficPageModel& model() noexcept { return model_; }
    TrafficTableView& table() noexcept { return *table_; }
    TrafficTotalsView& totals() noexcept { return *totals_; }
    TrafficUsageChart& usageChart() noexcept { return *usage_; }
    TrafficSpeedChart& speedChart() noexcept { return *speed_; }
    bool chartsSideBySide() const noexcept { return sideBySide_; }
    bool showsCaption() const;
    // Which content shows: "unavailable", "loading" or "cards".
    QString shownContent() const;
    bool loadingIndicatorShown() const;
    // The clear action after its confirmation.
    void clearStatistics();
    // The alert of a clear that failed, while it is open.
    QMessageBox* openAlert() const { return alert_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void retranslate();
    void placeColumnTitles();
    void refresh();
    void refreshSpeed();
    void confirmClear();
    void layOutCharts(int width);
    std::string locale() const;

    TrafficPageModel& model_;
    TrafficPageSources& sources_;
    std::optional<UUID> storedActiveConfigurationID_;
    bool appeared_ = false;
    bool sideBySide_ = true;
    QComboBox* period_;
    QComboBox* scope_;
    QLabel* caption_;
    QToolButton* clear_;
    QStackedWidget* content_;
    QLabel* unavailableTitle_;
    QLabel* unavailableText_;
    QProgressBar* loading_;
    QTimer* loadingDelay_;
    TrafficTotalsView* totals_;
    QWidget* toolbar_;
    QWidget* charts_;
    QBoxLayout* chartsLayout_;
    QLabel* usageTitle_;
    QLabel* speedTitle_;
    TrafficChartLegend* usageLegend_;
    TrafficChartLegend* speedLegend_;
    TrafficUsageChart* usage_;
    TrafficSpeedChart* speed_;
    QButtonGroup* breakdown_;
    std::vector<QLabel*> columnTitles_;
    // The table header: the column titles stand beside the breakdown, or below it where the width is short.
    QWidget* tableHeader_ = nullptr;
    QWidget* columnTitlesBox_ = nullptr;
    QHBoxLayout* headerTop_ = nullptr;
    QHBoxLayout* headerBelow_ = nullptr;
    TrafficTableView* table_;
    QPointer<QMessageBox> alert_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace muvelo
