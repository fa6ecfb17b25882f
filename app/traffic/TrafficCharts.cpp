/*
 * Draws the traffic charts with Qt Charts: stacked bars of bytes per hour or day, and two lines of
 * recent speed, along with their legend and the callout that floats over a chart. Each chart goes
 * through its redraw: new data, the mouse and the keyboard only store state, and redraw rebuilds
 * series, axes, callout and accessible description from it. What is pointed at is stored as a date
 * or an age, not an index, and looked up again at each redraw, so it keeps its meaning when the
 * points change. The lookups, axis ticks and key steps are free functions that need no widget.
 */
#include "app/traffic/TrafficCharts.h"

#include "app/shell/AppLanguage.h"
#include "app/traffic/TrafficBytes.h"
#include "app/uikit/Style.h"

#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QDateTime>
#include <QEvent>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScatterSeries>
#include <QStackedBarSeries>
#include <QTimeZone>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace muvelo {
namespace {

constexpr int chartHeight = 150;

// The legend's rates change every second in place, in its caption style.
QFont trafficLegendDigits() { return style::equalWidthDigits(style::caption()); }

// Infinite, not-a-number and negative values all become 0, so the texts made from the result start
// from a finite count.
double roundedNonNegative(double value) {
    if (!std::isfinite(value) || value < 0) return 0;
    return std::round(value);
}

QString byteText(double value, const std::string& locale) {
    const double rounded = roundedNonNegative(value);
    // Casting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values from
    // 1.8e19 up, a little below that, become the largest count.
    const uint64_t bytes = rounded >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(rounded);
    return QString::fromStdString(formatTrafficBytes(bytes, locale));
}

QString rateText(double value, const std::string& locale) {
    return QString::fromStdString(formatTrafficRate(locale, roundedNonNegative(value)).value_or("0 B/s"));
}

QLocale qtLocale(const std::string& locale) { return QLocale(QString::fromStdString(locale)); }

// The chart's date and time patterns in the order of the language they are written in: Qt's pattern
// letters give the words, not their order.
enum class ChartTimeText { hourAxis, day, hourStart, hourEnd, instant };
// hourStart and hourEnd are two halves of one span, "Mar 5, 2:00 PM – 3:00 PM", which is why only
// the first carries the date.
QString chartTimeText(const QLocale& locale, const QDateTime& time, ChartTimeText kind) {
    const bool chinese = locale.language() == QLocale::Chinese;
    const char* pattern = "";
    switch (kind) {
    case ChartTimeText::hourAxis: pattern = chinese ? "AP h时" : "h AP"; break;
    case ChartTimeText::day: pattern = chinese ? "yyyy年M月d日 ddd" : "ddd, MMM d, yyyy"; break;
    case ChartTimeText::hourStart: pattern = chinese ? "M月d日 AP h:mm" : "MMM d, h:mm AP"; break;
    case ChartTimeText::hourEnd: pattern = chinese ? "AP h:mm" : "h:mm AP"; break;
    case ChartTimeText::instant: pattern = chinese ? "AP h:mm:ss" : "h:mm:ss AP"; break;
    }
    return locale.toString(time, QString::fromUtf8(pattern));
}

// The time is given in the calendar's zone, not the host's, so that labels agree with the day
// boundaries the buckets were cut at.
QDateTime shownTime(Date date, const TrafficCalendar& calendar) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000),
                                          QTimeZone(QByteArray::fromStdString(calendar.timeZoneID())));
}

void prepareChart(QChartView& view) {
    view.setRenderHint(QPainter::Antialiasing);
    view.setFixedHeight(chartHeight);
    // Without tracking, Qt sends mouse moves only while a button is held, and hovering would show
    // no callout.
    view.setMouseTracking(true);
    view.setFrameShape(QFrame::NoFrame);
    view.setBackgroundBrush(Qt::transparent);
    QChart* chart = view.chart();
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 4, 0, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    // Each pointer move redraws the whole chart, so an animation would start over with every move.
    chart->setAnimationOptions(QChart::NoAnimation);
}

void styleAxis(QAbstractAxis& axis, const QPalette& palette) {
    axis.setLabelsFont(style::caption());
    axis.setLabelsColor(style::secondaryText(palette));
    axis.setGridLineColor(style::separator(palette));
    axis.setLinePenColor(style::separator(palette));
}

// Replaces a category axis's labels by `labels` at `positions`.
void setCategories(QCategoryAxis& axis, const std::vector<std::pair<double, QString>>& labels) {
    // An axis takes a label only once, and only at a position above the last one, so the old
    // labels must go first and `labels` must come in ascending order.
    for (const QString& label : axis.categoriesLabels()) axis.remove(label);
    for (const auto& [position, label] : labels) axis.append(label, position);
}


} // namespace

QColor trafficDownloadColor(const QPalette& palette) { return style::accent(palette); }
QColor trafficUploadColor() { return QColor(255, 149, 0); }

// Finds the bucket that holds the date. The points must ascend by start: the scan runs back from
// the newest to the first bucket that doesn't start after the date, and that one alone is tested
// against its end. With hourly buckets at 10:00 and 12:00, 11:30 reaches the 10:00 bucket, which
// ended at 11:00, and gives none.
std::optional<std::size_t> pointedTrafficBucket(const std::vector<TrafficSeriesPoint>& points, TrafficSeriesStep step,
                                                const TrafficCalendar& calendar, std::optional<Date> pointedAt) {
    if (!pointedAt) return std::nullopt;
    for (std::size_t i = points.size(); i-- > 0;) {
        if (points[i].start > *pointedAt) continue;
        // An hour is a fixed 3600 s, but a day's end comes from the calendar, as a day with a
        // clock change isn't 24 hours long.
        std::optional<Date> end = step == TrafficSeriesStep::hour ? std::optional<Date>(points[i].start.addingTimeInterval(3600))
                                                                  : calendar.addingDays(points[i].start, 1);
        if (!end || !(*pointedAt < *end)) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// The sample nearest to `age` seconds before the newest one. For samples at 100, 101 and 102 s, an
// age of 1.2 aims at 100.8 and gives index 1; of two equally near, the earlier wins. An age far
// outside the data still gives the nearest end.
std::optional<std::size_t> pointedSpeedSample(const std::vector<TrafficSpeedPoint>& points, std::optional<double> age) {
    if (!age || points.empty()) return std::nullopt;
    const double target = points.back().at.timeIntervalSince1970() - *age;
    std::size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double distance = std::fabs(points[i].at.timeIntervalSince1970() - target);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// Axis marks from 0 up to the first step at or above `largest`, in at most about `count` steps.
// For 3,000,000 and 4, raw is 750,000, the unit 1024 and the first factor that reaches raw is
// 1024, so the step is 1,048,576 and the marks read 0, 1, 2 and 3 MB. The result is never empty,
// so callers may take its last element.
std::vector<double> trafficAxisTicks(double largest, int count) {
    if (!std::isfinite(largest) || largest <= 0 || count < 1) return {0};
    // Steps of 1, 2 or 5 times a power of 1024 read well as byte texts.
    const double raw = largest / count;
    // The largest power of 1024 not above raw, or 1 for a smaller raw.
    double unit = 1;
    while (unit * 1024 <= raw) unit *= 1024;
    double step = unit;
    // raw is below 1024 units, so the last factor is large enough whenever the earlier ones
    // aren't.
    for (double factor : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1024.0}) {
        step = unit * factor;
        if (step >= raw) break;
    }
    std::vector<double> ticks;
    // Going on to `largest` plus one step puts the last tick at or above `largest`. The limit on
    // the size stops the loop even if rounding gets in the way.
    for (double tick = 0; tick < largest + step && ticks.size() <= static_cast<std::size_t>(count) + 1; tick += step) {
        ticks.push_back(tick);
    }
    return ticks;
}

// The index that an arrow, Home or End key leads to. With nothing pointed at, Right starts at the
// first point and Left at the last; at the ends the index stays put, and min pulls back a
// `current` beyond the last point. nullopt means that the key isn't handled here, or that there
// are no points.
std::optional<std::size_t> steppedTrafficPoint(int key, std::optional<std::size_t> current, std::size_t count) {
    if (count == 0) return std::nullopt;
    const std::size_t last = count - 1;
    switch (key) {
    case Qt::Key_Home: return std::size_t{0};
    case Qt::Key_End: return last;
    case Qt::Key_Right: return current ? std::min(*current + 1, last) : 0;
    case Qt::Key_Left: return current ? (*current == 0 ? 0 : std::min(*current - 1, last)) : last;
    default: return std::nullopt;
    }
}

namespace {

// What a screen reader says of the pointed values: what the callout shows.
QString calloutDescription(const TrafficChartCallout& callout) {
    return callout.timeText() + ", " + AppLanguage::localizedForCurrentChoice("Download") + " " + callout.downText() + ", " +
           AppLanguage::localizedForCurrentChoice("Upload") + " " + callout.upText();
}

} // namespace

// ---- legend ----

TrafficChartLegend::TrafficChartLegend(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(AppLanguage::localizedForCurrentChoice("Download") + ", " +
                      AppLanguage::localizedForCurrentChoice("Upload"));
}

void TrafficChartLegend::setSpeed(std::optional<TrafficSpeedPoint> speed, const std::string& locale) {
    speed_ = speed;
    locale_ = locale;
    // New digits can change the width needed without any resize, so this is decided here as well
    // as in resizeEvent. A width of 0 doesn't count as too narrow, and without a speed the legend
    // is never compact.
    compact_ = speed_ && width() > 0 && width() < fullWidth();
    setAccessibleDescription(speed_ ? downloadText() + ", " + uploadText() : QString());
    updateGeometry();
    update();
}

QString TrafficChartLegend::downloadText() const { return speed_ ? rateText(speed_->down, locale_) : QString(); }
QString TrafficChartLegend::uploadText() const { return speed_ ? rateText(speed_->up, locale_) : QString(); }

// The width with titles shown. It must add up the same pieces as paintEvent: per item a dot of 8
// and a gap of 4 before the title, then 4 before each value (the 8 below covers both), and 12
// between the two items. If the two drift apart, the legend turns compact too early or too late.
int TrafficChartLegend::fullWidth() const {
    const QFontMetrics metrics(style::caption());
    const QFontMetrics digits(trafficLegendDigits());
    int width = 0;
    for (const char* key : {"Download", "Upload"}) width += 8 + 4 + metrics.horizontalAdvance(AppLanguage::localizedForCurrentChoice(key));
    if (speed_) width += 8 + digits.horizontalAdvance(downloadText()) + digits.horizontalAdvance(uploadText());
    return width + 12;
}

QSize TrafficChartLegend::sizeHint() const { return QSize(fullWidth(), QFontMetrics(style::caption()).height() + 2); }

void TrafficChartLegend::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    compact_ = speed_ && width() < fullWidth();
}

void TrafficChartLegend::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Translated titles differ in width, so a new language needs a new layout and not just a
    // repaint.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
        updateGeometry();
        update();
    }
}

void TrafficChartLegend::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor text = style::secondaryText(palette());
    const int middle = height() / 2;
    // Right-aligned: the legend stands at the end of its header row.
    struct Item {
        QColor color;
        QString title;
        QString value;
    };
    const std::vector<Item> items = {{trafficDownloadColor(palette()), AppLanguage::localizedForCurrentChoice("Download"), downloadText()},
                                     {trafficUploadColor(), AppLanguage::localizedForCurrentChoice("Upload"), uploadText()}};
    const QFontMetrics metrics(style::caption());
    const QFontMetrics digits(trafficLegendDigits());
    std::vector<int> widths;
    int total = 0;
    for (const Item& item : items) {
        // Compact drops the titles and keeps dots and values, so colour alone then tells the
        // directions apart.
        int w = 8 + (compact_ ? 0 : 4 + metrics.horizontalAdvance(item.title));
        if (!item.value.isEmpty()) w += 4 + digits.horizontalAdvance(item.value);
        widths.push_back(w);
        total += w;
    }
    total += 12;
    // A legend wider than the widget starts at the left edge and loses its right end instead of
    // its first dot.
    int x = std::max(0, width() - total);
    for (std::size_t i = 0; i < items.size(); ++i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(items[i].color);
        painter.drawEllipse(QRectF(x, middle - 4, 8, 8));
        int cursor = x + 8;
        painter.setPen(text);
        if (!compact_) {
            painter.setFont(style::caption());
            cursor += 4;
            painter.drawText(QRect(cursor, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, items[i].title);
            cursor += metrics.horizontalAdvance(items[i].title);
        }
        if (!items[i].value.isEmpty()) {
            painter.setFont(trafficLegendDigits());
            cursor += 4;
            painter.drawText(QRect(cursor, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, items[i].value);
        }
        x += widths[i] + 12;
    }
}

// ---- callout ----

TrafficChartCallout::TrafficChartCallout(QWidget* parent) : QWidget(parent) {
    // The callout lies over the plot; if it took mouse events, the chart would see the pointer
    // leave, hide the callout, and show it again at the next move.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);
    time_ = new QLabel(this);
    QFont semibold = style::caption();
    semibold.setWeight(QFont::DemiBold);
    time_->setFont(semibold);
    column->addWidget(time_);
    // `value` is a reference to the member pointer, so each call fills in down_ or up_ with the
    // label that setTexts later writes to.
    auto row = [&](const char* key, const QColor& color, QLabel*& value) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        auto* dot = new QLabel(this);
        dot->setFixedSize(8, 8);
        dot->setStyleSheet(QString("background:%1;border-radius:4px;").arg(color.name()));
        auto* title = new QLabel(AppLanguage::localizedForCurrentChoice(key), this);
        title->setFont(style::caption());
        style::followTextColor(*title, style::secondaryText);
        value = new QLabel(this);
        value->setFont(style::caption());
        line->addWidget(dot);
        line->addWidget(title);
        line->addSpacing(12);
        line->addStretch(1);
        line->addWidget(value);
        column->addLayout(line);
    };
    row("Download", trafficDownloadColor(palette()), down_);
    row("Upload", trafficUploadColor(), up_);
    for (QLabel* label : {time_, down_, up_}) label->setTextFormat(Qt::PlainText);
    hide();
}

void TrafficChartCallout::setTexts(const QString& time, const QString& down, const QString& up) {
    time_->setText(time);
    down_->setText(down);
    up_->setText(up);
    // No layout manages the callout itself, and placeCallout centres it by its width, so the size
    // has to follow the new texts at once.
    adjustSize();
}

QString TrafficChartCallout::timeText() const { return time_->text(); }
QString TrafficChartCallout::downText() const { return down_->text(); }
QString TrafficChartCallout::upText() const { return up_->text(); }

void TrafficChartCallout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Drawing half a pixel inside the edge keeps the antialiased fill within the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.95);
    painter.fillPath(path, fill);
    style::strokeInside(painter, QRectF(rect()), 6, style::separator(palette()), 1);
}

// ---- usage chart ----

TrafficUsageChart::TrafficUsageChart(QWidget* parent)
    : QChartView(new QChart, parent), series_(new QStackedBarSeries), down_(new QBarSet("down")), up_(new QBarSet("up")),
      xAxis_(new QCategoryAxis), yAxis_(new QCategoryAxis), callout_(new TrafficChartCallout(this)),
      lastTimeLabel_(new QLabel(this)) {
    setObjectName("TrafficUsageChart");
    lastTimeLabel_->setObjectName("trafficLastTimeLabel");
    lastTimeLabel_->setFont(style::caption());
    style::followTextColor(*lastTimeLabel_, style::secondaryText);
    lastTimeLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    lastTimeLabel_->hide();
    // The plot moves as the axes' labels change their room: the label follows its mark.
    connect(chart(), &QChart::plotAreaChanged, this, [this] { placeLastTimeLabel(); });
    prepareChart(*this);
    // Sets pass to the series, and series and axes to the chart, which own them from then on;
    // nothing here is deleted by hand.
    series_->append(down_);
    series_->append(up_);
    series_->setBarWidth(0.8);
    chart()->addSeries(series_);
    chart()->addAxis(xAxis_, Qt::AlignBottom);
    chart()->addAxis(yAxis_, Qt::AlignLeft);
    // A series can attach only to an axis that its chart already holds, so this follows addSeries
    // and addAxis.
    series_->attachAxis(xAxis_);
    series_->attachAxis(yAxis_);
    // Labels stand at their value instead of across the interval before it, so the label for bar i
    // is centred at x = i.
    xAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    yAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    styleAxis(*xAxis_, palette());
    styleAxis(*yAxis_, palette());
    setAccessibleName(AppLanguage::localizedForCurrentChoice("Bytes"));
    // Focus by Tab or click lets keyPressEvent step through the bars without a mouse.
    setFocusPolicy(Qt::StrongFocus);
    redraw();
}

// The pointed date is left alone: redraw looks it up in the new points, and the callout goes if no
// bucket holds it any more.
void TrafficUsageChart::setPoints(std::vector<TrafficSeriesPoint> points, TrafficSeriesStep step, TrafficCalendar calendar,
                                  std::string locale) {
    points_ = std::move(points);
    step_ = step;
    calendar_ = std::move(calendar);
    locale_ = std::move(locale);
    redraw();
}

std::optional<std::size_t> TrafficUsageChart::pointedBucket() const {
    return pointedTrafficBucket(points_, step_, calendar_, pointedAt_);
}

void TrafficUsageChart::point(std::optional<Date> at) {
    pointedAt_ = at;
    redraw();
}

void TrafficUsageChart::redraw() {
    const auto pointed = pointedBucket();
    // The series keeps its two sets for life, so they are emptied and refilled rather than
    // replaced.
    down_->remove(0, down_->count());
    up_->remove(0, up_->count());
    double largest = 1000;  // a range with little traffic does not fill the chart
    for (const TrafficSeriesPoint& p : points_) {
        down_->append(static_cast<double>(p.down));
        up_->append(static_cast<double>(p.up));
        // The bars are stacked, so the axis has to fit both directions added together; they are
        // added as doubles, after the casts.
        largest = std::max(largest, static_cast<double>(p.down) + static_cast<double>(p.up));
    }
    QColor down = trafficDownloadColor(palette());
    QColor up = trafficUploadColor();
    // The pointed bucket keeps its colour, the others dim; selection carries the full colour.
    down_->setSelectedColor(down);
    up_->setSelectedColor(up);
    if (pointed) {
        down.setAlphaF(0.4);
        up.setAlphaF(0.4);
    }
    down_->setColor(down);
    up_->setColor(up);
    down_->setBorderColor(Qt::transparent);
    up_->setBorderColor(Qt::transparent);
    // Bars are selected by index, so the earlier selection is cleared before the pointed one is
    // made, or two bars could stand out.
    down_->deselectAllBars();
    up_->deselectAllBars();
    if (pointed) {
        down_->selectBar(static_cast<int>(*pointed));
        up_->selectBar(static_cast<int>(*pointed));
    }

    const std::vector<double> ticks = trafficAxisTicks(largest, 4);
    std::vector<std::pair<double, QString>> yLabels;
    for (double tick : ticks) yLabels.emplace_back(tick, byteText(tick, locale_));
    setCategories(*yAxis_, yLabels);
    // The top tick is at or above the tallest bar, so no bar is cut off: an almost idle range has
    // largest = 1000, ticks at 0, 500 and 1000, and ends at 1000.
    yAxis_->setRange(0, ticks.back());

    const QLocale locale = qtLocale(locale_);
    const int desired = step_ == TrafficSeriesStep::day ? 8 : 6;
    // Rounds up, so there are at most `desired` marks: 24 hours give (24 + 5) / 6 = 4 and marks at
    // 0, 4, up to 20; 30 days give 37 / 8 = 4 and eight marks. The outer 1 keeps the loop below
    // moving when there are no points.
    const std::size_t every = std::max<std::size_t>(1, (points_.size() + desired - 1) / desired);
    std::vector<std::pair<double, QString>> xLabels;
    lastMark_.reset();
    for (std::size_t i = 0; i < points_.size(); i += every) {
        const QDateTime time = shownTime(points_[i].start, calendar_);
        // Category labels must differ; a thin space keeps two equal hour labels apart.
        QString label = step_ == TrafficSeriesStep::day ? locale.toString(time, "d") : chartTimeText(locale, time, ChartTimeText::hourAxis);
        // True for the last mark alone, as the next step would leave the points: with 24 points
        // and steps of 4, at i = 20.
        if (i + every >= points_.size()) {
            // The last mark keeps its grid line; its label is drawn apart, ending at the mark.
            lastTimeLabel_->setText(label);
            lastMark_ = i;
            // A zero-width space draws nothing, yet is a label of its own, so the axis still has a
            // mark here.
            label = QString(QChar(0x200B));
        }
        while (std::any_of(xLabels.begin(), xLabels.end(), [&](const auto& l) { return l.second == label; })) label += QChar(0x2009);
        xLabels.emplace_back(static_cast<double>(i), label);
    }
    setCategories(*xAxis_, xLabels);
    // Bar i is centred at i, so half a unit on either side shows the outer bars whole: 24 bars run
    // from -0.5 to 23.5. With no points the range is -0.5 to 0.5, not an empty one.
    xAxis_->setRange(-0.5, std::max<double>(0.5, static_cast<double>(points_.size()) - 0.5));
    // This maps the mark through the x axis, so it has to wait until the new range is set.
    placeLastTimeLabel();

    if (pointed) {
        const TrafficSeriesPoint& p = points_[*pointed];
        const QDateTime start = shownTime(p.start, calendar_);
        QString time;
        if (step_ == TrafficSeriesStep::day) {
            time = chartTimeText(locale, start, ChartTimeText::day);
        } else {
            time = chartTimeText(locale, start, ChartTimeText::hourStart) + QString::fromUtf8(" – ") +
                   chartTimeText(locale, start.addSecs(3600), ChartTimeText::hourEnd);
        }
        callout_->setTexts(time, byteText(static_cast<double>(p.down), locale_), byteText(static_cast<double>(p.up), locale_));
        callout_->show();
        // The callout must have its new texts first, as its position depends on its width.
        placeCallout();
        // The description reads the texts back from the callout, so it too must follow setTexts.
        setAccessibleDescription(calloutDescription(*callout_));
    } else {
        callout_->hide();
        setAccessibleDescription(QString());
    }
}

std::optional<double> TrafficUsageChart::lastTimeMarkX() const {
    if (!lastMark_) return std::nullopt;
    // Only x is used, so any value on the y axis would do; 0 is always in range.
    return chart()->mapToPosition(QPointF(static_cast<double>(*lastMark_), 0), series_).x();
}

void TrafficUsageChart::placeLastTimeLabel() {
    const std::optional<double> x = lastTimeMarkX();
    lastTimeLabel_->setVisible(x.has_value());
    if (!x) return;
    lastTimeLabel_->adjustSize();
    // Top-trailing: its right edge at the mark, its top where the axis's other labels begin.
    const QRectF plot = chart()->plotArea();
    // With the mark at 412.6 and a label 40 wide, the label's left edge goes to 413 - 40 = 373.
    lastTimeLabel_->move(static_cast<int>(std::lround(*x)) - lastTimeLabel_->width(), static_cast<int>(plot.bottom()) + 3);
}

void TrafficUsageChart::placeCallout() {
    const auto pointed = pointedBucket();
    if (!pointed) return;
    const QPointF at = chart()->mapToPosition(QPointF(static_cast<double>(*pointed), 0), series_);
    const QRectF plot = chart()->plotArea();
    int x = static_cast<int>(at.x() - callout_->width() / 2.0);
    // Keeps the callout within the plot: for a plot from 40 to 340 and a width of 120, x stays
    // between 40 and 220, so a bar at 330 gives 220 rather than 270. The inner max keeps the upper
    // bound from falling below the lower one, which std::clamp doesn't allow; a callout wider than
    // the plot starts at its left edge.
    x = std::clamp(x, static_cast<int>(plot.left()), std::max(static_cast<int>(plot.left()), static_cast<int>(plot.right()) - callout_->width()));
    callout_->move(x, 0);
    callout_->raise();
}

std::optional<Date> TrafficUsageChart::dateAt(const QPointF& position) const {
    if (points_.empty() || !chart()->plotArea().contains(position)) return std::nullopt;
    const double x = chart()->mapToValue(position, series_).x();
    // Bar i owns the stretch from i - 0.5 to i + 0.5, gaps included: 3.4 gives bar 3. At the very
    // right edge rounding can give one past the last bar, so the index is checked.
    const long index = std::lround(x);
    if (index < 0 || index >= static_cast<long>(points_.size())) return std::nullopt;
    return points_[static_cast<std::size_t>(index)].start;
}

void TrafficUsageChart::mouseMoveEvent(QMouseEvent* event) {
    // Outside the plot dateAt gives nothing, so moving onto the axis labels clears the callout
    // too.
    point(dateAt(event->position()));
    QChartView::mouseMoveEvent(event);
}

void TrafficUsageChart::mousePressEvent(QMouseEvent* event) {
    point(dateAt(event->position()));
    QChartView::mousePressEvent(event);
}

void TrafficUsageChart::leaveEvent(QEvent* event) {
    point(std::nullopt);
    QChartView::leaveEvent(event);
}

void TrafficUsageChart::keyPressEvent(QKeyEvent* event) {
    // The step starts from the bucket now shown, whether mouse or keys chose it, so the two can be
    // mixed.
    const std::optional<std::size_t> to = steppedTrafficPoint(event->key(), pointedBucket(), points_.size());
    if (!to) {
        // Other keys, and all keys while there are no points, go on to the view's own handling.
        QChartView::keyPressEvent(event);
        return;
    }
    point(points_[*to].start);
}

void TrafficUsageChart::focusOutEvent(QFocusEvent* event) {
    point(std::nullopt);
    QChartView::focusOutEvent(event);
}

void TrafficUsageChart::resizeEvent(QResizeEvent* event) {
    // The base class resizes the chart first; both placements below read the plot area that
    // results.
    QChartView::resizeEvent(event);
    placeCallout();
    placeLastTimeLabel();
}

// ---- speed chart ----

TrafficSpeedChart::TrafficSpeedChart(QWidget* parent)
    : QChartView(new QChart, parent), down_(new QLineSeries), up_(new QLineSeries), markers_(new QScatterSeries),
      xAxis_(new QValueAxis), yAxis_(new QCategoryAxis), callout_(new TrafficChartCallout(this)) {
    setObjectName("TrafficSpeedChart");
    prepareChart(*this);
    chart()->addSeries(down_);
    chart()->addSeries(up_);
    chart()->addSeries(markers_);
    chart()->addAxis(xAxis_, Qt::AlignBottom);
    chart()->addAxis(yAxis_, Qt::AlignLeft);
    // The three series have different types, so the list names their common base for the loop to
    // compile.
    for (QXYSeries* s : std::initializer_list<QXYSeries*>{down_, up_, markers_}) {
        s->attachAxis(xAxis_);
        s->attachAxis(yAxis_);
    }
    markers_->setMarkerSize(std::sqrt(30.0) * 2);
    markers_->setBorderColor(Qt::transparent);
    xAxis_->setVisible(false);
    // x is seconds relative to the newest sample, which sits at 0 on the right edge; samples more
    // than 60 s older fall outside the plot.
    xAxis_->setRange(-60, 0);
    yAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    styleAxis(*yAxis_, palette());
    setAccessibleName(AppLanguage::localizedForCurrentChoice("Speed"));
    setFocusPolicy(Qt::StrongFocus);
    redraw();
}

void TrafficSpeedChart::setPoints(std::vector<TrafficSpeedPoint> points, std::string locale) {
    points_ = std::move(points);
    locale_ = std::move(locale);
    redraw();
}

// An age is kept, not an instant: as new samples arrive, the marker stays about the same distance
// from the right edge and the values pass beneath it.
void TrafficSpeedChart::pointAge(std::optional<double> age) {
    pointedAge_ = age;
    redraw();
}

void TrafficSpeedChart::redraw() {
    // The time of the newest sample is the zero of the x axis, so the lines shift left with each
    // new one.
    const double newest = points_.empty() ? 0 : points_.back().at.timeIntervalSince1970();
    QList<QPointF> down, up;
    // The scale covers at least 0 to 1000 bytes per second, so a trickle on an idle link doesn't
    // fill the chart.
    yTop_ = 1000;
    for (const TrafficSpeedPoint& p : points_) {
        const double x = p.at.timeIntervalSince1970() - newest;
        down.append(QPointF(x, p.down));
        up.append(QPointF(x, p.up));
        // The lines overlap instead of stacking, so the larger direction sets the top, not the sum
        // as in the usage chart.
        yTop_ = std::max({yTop_, p.down, p.up});
    }
    // replace swaps in the whole list at once, so the chart updates once per line and not once per
    // point.
    down_->replace(down);
    up_->replace(up);
    down_->setPen(QPen(trafficDownloadColor(palette()), 2));
    up_->setPen(QPen(trafficUploadColor(), 2));

    const std::vector<double> ticks = trafficAxisTicks(yTop_, 4);
    std::vector<std::pair<double, QString>> labels;
    for (double tick : ticks) labels.emplace_back(tick, rateText(tick, locale_));
    setCategories(*yAxis_, labels);
    // The range ends at the peak, not at the top tick as in the usage chart, so a tick above the
    // peak isn't shown: a peak of 3000 has ticks at 0, 1024, 2048 and 3072, and the last falls
    // outside.
    yAxis_->setRange(0, yTop_);

    markers_->clear();
    const auto pointed = pointedSample();
    if (pointed) {
        const TrafficSpeedPoint& p = points_[*pointed];
        const double x = p.at.timeIntervalSince1970() - newest;
        markers_->append(x, p.down);
        markers_->append(x, p.up);
        // The indices follow the two appends above: 0 is the download marker, 1 the upload one.
        // Each gets its own colour, since one series holds both.
        markers_->setPointConfiguration(0, {{QXYSeries::PointConfiguration::Color, trafficDownloadColor(palette())}});
        markers_->setPointConfiguration(1, {{QXYSeries::PointConfiguration::Color, trafficUploadColor()}});
        const QLocale locale = qtLocale(locale_);
        // With no zone given, the time is in the host's local zone; this chart has no calendar,
        // unlike the usage chart.
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(p.at.timeIntervalSince1970() * 1000));
        callout_->setTexts(chartTimeText(locale, time, ChartTimeText::instant), rateText(p.down, locale_), rateText(p.up, locale_));
        callout_->show();
        placeCallout();
        setAccessibleDescription(calloutDescription(*callout_));
    } else {
        callout_->hide();
        setAccessibleDescription(QString());
    }
}

void TrafficSpeedChart::placeCallout() {
    const auto pointed = pointedSample();
    if (!pointed) return;
    // A pointed sample implies that there are points, so back() is valid here.
    const double newest = points_.back().at.timeIntervalSince1970();
    const QPointF at = chart()->mapToPosition(QPointF(points_[*pointed].at.timeIntervalSince1970() - newest, 0), down_);
    const QRectF plot = chart()->plotArea();
    int x = static_cast<int>(at.x() - callout_->width() / 2.0);
    x = std::clamp(x, static_cast<int>(plot.left()), std::max(static_cast<int>(plot.left()), static_cast<int>(plot.right()) - callout_->width()));
    callout_->move(x, 0);
    callout_->raise();
}

std::optional<double> TrafficSpeedChart::ageAt(const QPointF& position) const {
    if (!chart()->plotArea().contains(position)) return std::nullopt;
    // x counts back from the newest sample as a negative number, so the sign is turned: x = -12 is
    // an age of 12 s.
    return -chart()->mapToValue(position, down_).x();
}

void TrafficSpeedChart::mouseMoveEvent(QMouseEvent* event) {
    pointAge(ageAt(event->position()));
    QChartView::mouseMoveEvent(event);
}

void TrafficSpeedChart::mousePressEvent(QMouseEvent* event) {
    pointAge(ageAt(event->position()));
    QChartView::mousePressEvent(event);
}

void TrafficSpeedChart::leaveEvent(QEvent* event) {
    pointAge(std::nullopt);
    QChartView::leaveEvent(event);
}

void TrafficSpeedChart::keyPressEvent(QKeyEvent* event) {
    const std::optional<std::size_t> to = steppedTrafficPoint(event->key(), pointedSample(), points_.size());
    if (!to) {
        QChartView::keyPressEvent(event);
        return;
    }
    // The sample is stored as its age, which finds the same sample again at the redraw, as its
    // distance from the target is then practically zero. A step exists only when there are points,
    // so back() is valid.
    pointAge(points_.back().at.timeIntervalSince1970() - points_[*to].at.timeIntervalSince1970());
}

void TrafficSpeedChart::focusOutEvent(QFocusEvent* event) {
    pointAge(std::nullopt);
    QChartView::focusOutEvent(event);
}

void TrafficSpeedChart::resizeEvent(QResizeEvent* event) {
    QChartView::resizeEvent(event);
    // Like the usage chart, this needs the plot area that the base class has just laid out.
    placeCallout();
}

} // namespace muvelo
