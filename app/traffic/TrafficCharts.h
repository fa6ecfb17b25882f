#pragma once

// The Traffic page's two charts: the usage of each hour or day of the range, download and upload
// stacked in one bar, and the live download and upload rates of the last minute as two lines. Pointing
// at a bar or a moment (with the pointer, or with the arrow keys while the chart has the focus) shows
// its values in a callout, which is also the chart's accessible description; the other bars dim. Also
// the legend with its colour swatches.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/traffic/TrafficTypes.h"
#endif

#include <QChartView>
#include <QColor>
#include <QWidget>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QBarSet;
class QLineSeries;
class QScatterSeries;
class QCategoryAxis;
class QStackedBarSeries;
class QValueAxis;

namespace muvelo {

QColor trafficDownloadColor(const QPalette& palette);
QColor trafficUploadColor();

// The bucket under a pointed moment: the last point starting at or before it, when the moment lies
// before that bucket's end (an hour, or one calendar day); none in a gap or before the first.
std::optional<std::size_t> pointedTrafficBucket(const std::vector<TrafficSeriesPoint>& points, TrafficSeriesStep step,
                                                const TrafficCalendar& calendar, std::optional<Date> pointedAt);
// The sample nearest to `age` seconds before the newest one; the earlier on a tie.
std::optional<std::size_t> pointedSpeedSample(const std::vector<TrafficSpeedPoint>& points, std::optional<double> age);
// Where the keyboard moves the pointed one of `count` points: Left and Right step, Home and End jump;
// from none, Right starts at the first and Left at the last. None for any other key or no points.
std::optional<std::size_t> steppedTrafficPoint(int key, std::optional<std::size_t> current, std::size_t count);
// Up to `count` round tick values from 0 to at least `largest` (bytes), evenly spaced.
std::vector<double> trafficAxisTicks(double largest, int count);

// The row of "Download" and "Upload" swatches, with the newest rates when given; compact dots when the
// full row does not fit.
class TrafficChartLegend : public QWidget {
    Q_OBJECT
public:
    explicit TrafficChartLegend(QWidget* parent = nullptr);
    void setSpeed(std::optional<TrafficSpeedPoint> speed, const std::string& locale);
    bool isCompact() const noexcept { return compact_; }
    QString downloadText() const;
    QString uploadText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int fullWidth() const;
    std::optional<TrafficSpeedPoint> speed_;
    std::string locale_;
    bool compact_ = false;
};

class TrafficChartCallout;

class TrafficUsageChart : public QChartView {
    Q_OBJECT
public:
    explicit TrafficUsageChart(QWidget* parent = nullptr);
    void setPoints(std::vector<TrafficSeriesPoint> points, TrafficSeriesStep step, TrafficCalendar calendar,
                   std::string locale);
    // What the pointer sets; none clears it.
    void point(std::optional<Date> at);
    std::optional<std::size_t> pointedBucket() const;
    const TrafficChartCallout* callout() const noexcept { return callout_; }
    // The time axis's last label, which ends at its mark instead of centring on it (so that it stays
    // inside the chart); hidden while there are no buckets.
    const QLabel& lastTimeLabel() const noexcept { return *lastTimeLabel_; }
    // Where the last label's mark stands, in the chart's coordinates; none while there are no buckets.
    std::optional<double> lastTimeMarkX() const;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<Date> dateAt(const QPointF& position) const;
    void redraw();
    void placeCallout();
    void placeLastTimeLabel();

    std::vector<TrafficSeriesPoint> points_;
    TrafficSeriesStep step_ = TrafficSeriesStep::hour;
    TrafficCalendar calendar_{"UTC"};
    std::string locale_ = "en_US";
    std::optional<Date> pointedAt_;
    QStackedBarSeries* series_;
    QBarSet* down_;
    QBarSet* up_;
    QCategoryAxis* xAxis_;
    QCategoryAxis* yAxis_;
    TrafficChartCallout* callout_;
    QLabel* lastTimeLabel_;
    // The bucket the last label's mark stands at.
    std::optional<std::size_t> lastMark_;
};

class TrafficSpeedChart : public QChartView {
    Q_OBJECT
public:
    explicit TrafficSpeedChart(QWidget* parent = nullptr);
    void setPoints(std::vector<TrafficSpeedPoint> points, std::string locale);
    void pointAge(std::optional<double> age);
    std::optional<std::size_t> pointedSample() const { return pointedSpeedSample(points_, pointedAge_); }
    const TrafficChartCallout* callout() const noexcept { return callout_; }
    double largestShown() const noexcept { return yTop_; }

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<double> ageAt(const QPointF& position) const;
    void redraw();
    void placeCallout();

    std::vector<TrafficSpeedPoint> points_;
    std::string locale_ = "en_US";
    std::optional<double> pointedAge_;
    double yTop_ = 1000;
    QLineSeries* down_;
    QLineSeries* up_;
    QScatterSeries* markers_;
    QValueAxis* xAxis_;
    QCategoryAxis* yAxis_;
    TrafficChartCallout* callout_;
};

// The values under the pointer: the time, then the download and upload rows.
class TrafficChartCallout : public QWidget {
    Q_OBJECT
public:
    explicit TrafficChartCallout(QWidget* parent = nullptr);
    void setTexts(const QString& time, const QString& down, const QString& up);
    QString timeText() const;
    QString downText() const;
    QString upText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* time_;
    QLabel* down_;
    QLabel* up_;
};

} // namespace muvelo
