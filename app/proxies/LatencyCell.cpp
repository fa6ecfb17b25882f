/*
 * Draws a latency reading and opens its detail popup, through free functions that need no widget
 * and a LatencyCell widget that adds state to them. The widget's look follows from reading_ and
 * testing_: the setters change one of them, call describe() for the tooltip, accessible texts,
 * cursor and focus, and ask for a repaint. A running test takes precedence over a reading, which
 * stays stored and shows again afterwards. Mouse and keyboard both end in
 * LatencyCell::openDetail(), which keeps at most one popup in detail_.
 */
#include "app/proxies/LatencyCell.h"

#include "app/proxies/LatencyFailureMessage.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/CellPainting.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The lookup happens at the call, so a text kept from here stays in the old language until it is
// built again.
QString cellText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

// Used both for the room asked of dotLabel and for the side of the drawn symbol, so the two stay
// equal.
constexpr int latencyCellMark = 12;

} // namespace

QColor latencycell::dotColor(LatencyReading::Dot dot, const QPalette& palette) {
    switch (dot) {
    case LatencyReading::Dot::secondary: return style::secondaryText(palette);
    case LatencyReading::Dot::red: return QColor(255, 59, 48);
    case LatencyReading::Dot::orange: return QColor(255, 149, 0);
    case LatencyReading::Dot::green: return QColor(52, 199, 89);
    }
    // A value outside the enumeration gets the quiet colour.
    return style::secondaryText(palette);
}

void latencycell::paint(QPainter& painter, const QRect& box, const LatencyReading& reading, const QPalette& palette) {
    const QColor secondary = style::secondaryText(palette);
    // Staleness is tested first: a failure from an earlier network is drawn in the secondary
    // colour, and red is left to a current reading without milliseconds.
    const QColor text = reading.isStale ? secondary : !reading.milliseconds ? QColor(255, 59, 48) : palette.color(QPalette::Text);
    const int mark = cellpaint::dotLabel(painter, box, {8, dotColor(reading.dot(), palette), reading.cellText(AppLanguage::currentChoice()), text,
                                                        style::callout(), reading.showsDetail() ? latencyCellMark : 0, 1});
    // dotLabel returns the x where the mark goes. In a box 22 high at y 0 the centre is y 10, so
    // the 12-pixel symbol runs from 4 to 16.
    if (reading.showsDetail())
        paintCachedSymbol(painter, QRectF(mark, box.center().y() - latencyCellMark / 2, latencyCellMark, latencyCellMark), "info.circle", secondary);
}

QFrame* latencycell::openDetail(const LatencyReading& reading, QWidget& owner, const QRect& cellOnScreen) {
    const AppLanguage::Case language = AppLanguage::currentChoice();
    auto* popover = new QFrame(&owner, Qt::Popup);
    // Closing deletes the popup, so a caller that keeps the pointer needs a guarded one, as
    // detail_ is.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("latencyDetail"));
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    // Every text here may carry a server's words (a reason phrase, a gRPC message, an SSH disconnect
    // description): shown as the text it is, never as markup.
    const auto addLabel = [&](const QString& text, bool detail) {
        auto* label = new QLabel(text, popover);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(detail ? style::caption() : style::callout());
        // Only the technical detail can be selected, so that it can be copied; the sentences above
        // it are plain labels.
        if (detail) {
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setObjectName(QStringLiteral("technicalDetail"));
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, style::secondaryText(palette));
            label->setPalette(palette);
        }
        layout->addWidget(label);
    };
    if (reading.isStale) addLabel(cellText("Measured on the network you were on before. Test again for a reading on this one."), false);
    if (reading.failure) addLabel(latencyFailureMessage(*reading.failure, language), false);
    const auto rows = reading.rows();
    // Without figures no grid is made, which spares the layout an empty item and its spacing.
    if (!rows.empty()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(24);
        grid->setVerticalSpacing(6);
        int line = 0;
        for (const auto& row : rows) {
            // The labels belong to the popover and go with it; the grid gets its owner when
            // addLayout is called below.
            auto* name = new QLabel(row.withHandshake ? cellText("Latency (incl. handshake)") : cellText("Latency"), popover);
            name->setTextFormat(Qt::PlainText);
            QPalette palette = name->palette();
            palette.setColor(QPalette::WindowText, style::secondaryText(palette));
            name->setPalette(palette);
            auto* value = new QLabel(cellText("%1 ms").arg(static_cast<qlonglong>(row.milliseconds)), popover);
            value->setTextFormat(Qt::PlainText);
            value->setFont(style::callout());
            grid->addWidget(name, line, 0, Qt::AlignLeft);
            grid->addWidget(value, line, 1, Qt::AlignRight);
            ++line;
        }
        layout->addLayout(grid);
    }
    if (reading.failure && reading.failure->technicalDetail) addLabel(QString::fromStdString(*reading.failure->technicalDetail), true);
    // The wrapped labels need a set width before their height can follow from it. A reading
    // without a detail keeps the popup's natural width.
    if (reading.showsDetail()) popover->setFixedWidth(260);
    // Shown before it is placed: its wrapped lines settle its height only then.
    popover->show();
    popover->adjustSize();
    // Centred over the cell with its bottom edge at the cell's top. A popup of 260 by 100 over a
    // cell with centre x 500 and top 300 goes to (370, 200); with the cell's top at 40 it would
    // start at -60, so on a screen whose available area begins at 0 it goes under the cell
    // instead.
    QPoint at = QPoint(cellOnScreen.center().x(), cellOnScreen.top()) - QPoint(popover->width() / 2, popover->height());
    const QScreen* screen = owner.window()->screen();
    if (screen && at.y() < screen->availableGeometry().top())
        at = QPoint(cellOnScreen.center().x(), cellOnScreen.bottom()) - QPoint(popover->width() / 2, 0);
    popover->move(at);
    return popover;
}

LatencyCell::LatencyCell(QWidget* parent) : QWidget(parent), spinner_(new QProgressBar(this)) {
    setObjectName(QStringLiteral("latencyCell"));
    // Busy: a range of nothing.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(40, 6);
    spinner_->setAccessibleName(cellText("Testing"));
    spinner_->hide();
    // Sets the texts, cursor and focus policy of a cell without a reading, since setReading()
    // returns early when given none at first.
    describe();
}

void LatencyCell::setReading(std::optional<LatencyReading> reading) {
    // Lists may set the same reading again and again; an equal one costs neither new texts nor a
    // repaint.
    if (reading == reading_) return;
    reading_ = std::move(reading);
    describe();
    update();
}

void LatencyCell::setTesting(bool testing) {
    if (testing == testing_) return;
    testing_ = testing;
    spinner_->setVisible(testing_);
    // A popup left open would show the figures of the reading that the test is about to replace.
    if (testing_ && detail_) detail_->close();
    describe();
    update();
}

QString LatencyCell::text() const {
    if (testing_) return {};
    return reading_ ? reading_->cellText(AppLanguage::currentChoice()) : QString::fromUtf8("\u2014");
}

// Derives everything but the painting from reading_ and testing_. It has to run after a change of
// either, and after a language change, because the tooltip and accessible texts are stored
// translated.
void LatencyCell::describe() {
    const QString hint = reading_ && !testing_ ? reading_->hintText(AppLanguage::currentChoice()) : QString();
    setToolTip(hint);
    setAccessibleName(testing_ ? cellText("Testing") : text());
    setAccessibleDescription(hint);
    setCursor(reading_ && !testing_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A reading has a detail to open, so Tab stops on it; a test under way keeps the stop, which
    // comes back to a reading.
    setFocusPolicy(reading_ ? Qt::TabFocus : Qt::NoFocus);
}

QFrame* LatencyCell::openDetail() {
    if (testing_ || !reading_) return nullptr;
    // The old popup is closed before detail_ points to the new one; its deletion later does not
    // touch the pointer, which by then guards another object.
    if (detail_) detail_->close();
    // The popup is placed in screen coordinates, so the cell's own rectangle is mapped first.
    detail_ = latencycell::openDetail(*reading_, *this, QRect(mapToGlobal(QPoint(0, 0)), size()));
    return detail_;
}

QSize LatencyCell::sizeHint() const { return {104, 22}; }

void LatencyCell::paintEvent(QPaintEvent*) {
    // The spinner is a child widget and paints itself; the cell leaves its background empty.
    if (testing_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!reading_) {
        painter.setFont(style::callout());
        painter.setPen(style::tertiaryText(palette()));
        painter.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    latencycell::paint(painter, rect(), *reading_, palette());
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the one-pixel pen on pixel centres: at 104 by 22 the outline
        // runs from 0.5 to 103.5 and from 0.5 to 21.5, inside the cell and not cut at its edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

void LatencyCell::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openDetail();
        // Accepted even when nothing opens, so that during a test these keys do not pass on to the
        // parent widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LatencyCell::mouseReleaseEvent(QMouseEvent* event) {
    // The release must fall inside the cell, so dragging off it before letting go cancels the
    // click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openDetail();
    QWidget::mouseReleaseEvent(event);
}

void LatencyCell::resizeEvent(QResizeEvent* event) {
    // A child outside a layout has to be centred by hand at each new size: at 104 by 22 the 40 by
    // 6 spinner goes to (32, 8).
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    QWidget::resizeEvent(event);
}

void LatencyCell::changeEvent(QEvent* event) {
    // The painted text needs nothing here, as it is looked up at each paint.
    if (event->type() == QEvent::LanguageChange) describe();
    QWidget::changeEvent(event);
}

} // namespace muvelo
