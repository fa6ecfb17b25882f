/*
 * Draws an on/off switch by hand and sets it in a row with a title and an optional help glyph. The
 * switch holds the only copy of the on/off state: `isOn` reads it, and a change made by the user
 * travels from the switch's `toggled` signal to the row's own. `setOn` changes the same state
 * without that signal. The title is kept untranslated, so the row can translate it again whenever
 * the language changes.
 */
#include "app/uikit/FocusChain.h"
#include "app/uikit/SettingsToggleRow.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>

namespace muvelo {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("toggleSwitch");
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The track with a margin round it where the keyboard focus ring is drawn.
constexpr int toggleRingMargin = 2;

// The hint is 36 by 22, a 32 by 18 track plus 2 on each side; with the fixed size policy, a layout
// gives the switch just this size.
QSize ToggleSwitch::sizeHint() const {
    return QSize(32 + 2 * toggleRingMargin, 18 + 2 * toggleRingMargin);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect());
    // The extra half pixel leaves a track of 31 by 17 at the hinted size, from x 2.5 to 33.5. The
    // knob below is then 13 across, 2 inside the track, with its left edge at 4.5 when off and
    // 18.5 when on.
    const QRectF track = outer.adjusted(toggleRingMargin + 0.5, toggleRingMargin + 0.5, -toggleRingMargin - 0.5,
                                        -toggleRingMargin - 0.5);
    const double radius = track.height() / 2;
    if (hasFocus()) {
        // The switch draws itself, so it draws where the keyboard is too.
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen's width, the ring covers the outermost 2 pixels: it isn't clipped
        // at the widget's edge and doesn't touch the track.
        const QRectF ring = outer.adjusted(1, 1, -1, -1);
        painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
    QColor fill = isChecked() ? style::accent(palette()) : style::separator(palette());
    if (!isEnabled()) fill.setAlphaF(0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

SettingsToggleRow::SettingsToggleRow(std::string title, std::optional<std::string> help, bool isOn, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), label_(new QLabel(this)), switch_(new ToggleSwitch(this)) {
    setObjectName("settingsToggleRow");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(6);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
    if (help) {
        help_ = HelpGlyph::explaining(*help, this);
        layout->addWidget(help_, 0, Qt::AlignVCenter);
    }
    layout->addStretch(1);
    layout->addWidget(switch_, 0, Qt::AlignVCenter);
    // The switch was made first, but Tab reads the row from its title on.
    if (help_) chainTabOrder({help_, switch_});
    // Set before the signal is connected, so the starting value isn't reported as a change.
    switch_->setChecked(isOn);
    connect(switch_, &QAbstractButton::toggled, this, &SettingsToggleRow::toggled);
    retranslate();
}

bool SettingsToggleRow::isOn() const {
    return switch_->isChecked();
}

void SettingsToggleRow::setOn(bool on) {
    // Blocks the switch's signals until the method returns, so code that answers `toggled` by
    // storing the value isn't called back by its own update.
    QSignalBlocker quiet(switch_);
    switch_->setChecked(on);
    switch_->update();
}

void SettingsToggleRow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void SettingsToggleRow::retranslate() {
    const QString title = AppLanguage::localizedForCurrentChoice(title_);
    label_->setText(title);
    switch_->setAccessibleName(title);
}

} // namespace muvelo
