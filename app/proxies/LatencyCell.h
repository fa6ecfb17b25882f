#pragma once

// The latency cell every list shares (the proxies table, the policy groups' rows, the group sheet's
// members and the member picker): a reading's dot, its text and the mark of a detail, a spinner while a
// test runs, the dash without a reading; and the detail popup a click on it opens.

#include "app/testing/LatencyReading.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QFrame;
class QPainter;
class QProgressBar;

namespace muvelo {

namespace latencycell {

// The dot's colour of a reading.
QColor dotColor(LatencyReading::Dot dot, const QPalette& palette);
// The reading's dot, text and detail mark centred in `box`, in the callout font; the text red for a
// failure and secondary for a reading of an earlier network.
void paint(QPainter& painter, const QRect& box, const LatencyReading& reading, const QPalette& palette);

// The detail of `reading` (the stale note, the failure's sentence, the figures, the technical detail,
// each when it applies) in a popup of `owner`, over the cell at `cellOnScreen`, pointing down at it,
// or under it where the screen leaves no room above. Deleted when closed.
QFrame* openDetail(const LatencyReading& reading, QWidget& owner, const QRect& cellOnScreen);

} // namespace latencycell

class LatencyCell : public QWidget {
    Q_OBJECT
public:
    explicit LatencyCell(QWidget* parent = nullptr);

    // None shows the dash.
    void setReading(std::optional<LatencyReading> reading);
    const std::optional<LatencyReading>& reading() const noexcept { return reading_; }
    // A running test shows the spinner instead of the reading, and opens no detail.
    void setTesting(bool testing);
    bool isTesting() const noexcept { return testing_; }
    // What the cell reads as: the reading's text, the dash, or empty while testing.
    QString text() const;
    // The reading's detail popup, as a click opens it; none while testing or without a reading.
    QFrame* openDetail();
    QFrame* detail() const { return detail_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Space or Return opens the detail a click opens.
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void describe();

    std::optional<LatencyReading> reading_;
    bool testing_ = false;
    QProgressBar* spinner_;
    QPointer<QFrame> detail_;
};

} // namespace muvelo
