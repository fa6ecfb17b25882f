/*
 * Builds the status card's widgets once and then refills them from the model on each render(). One
 * copy of the model's card supplies the texts, colours and button state, and a click goes back to
 * the model through performAction(). The whole message lives in the label's "fullText" property,
 * from which the visible two lines are cut anew on each render and on each resize of the label.
 * While the state is undetermined the text and button are hidden but keep their space.
 */
#include "app/dashboard/DashboardStatusCardView.h"

#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/dashboard/TintedSymbolTile.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <vector>

namespace muvelo {

namespace {

// The switch covers the whole enumeration; the return after it only serves a value outside it,
// which then looks like secondary text.
QColor toneColor(DashboardTone tone, const QPalette& palette) {
    switch (tone) {
    case DashboardTone::secondary: return style::secondaryText(palette);
    case DashboardTone::red: return QColor(255, 59, 48);
    case DashboardTone::yellow: return QColor(230, 180, 0);
    case DashboardTone::orange: return QColor(255, 149, 0);
    case DashboardTone::blue: return QColor(0, 122, 255);
    case DashboardTone::green: return QColor(52, 199, 89);
    }
    return style::secondaryText(palette);
}

// The status message in at most two lines at the label's width, the second ending in "…" when the
// message is longer (its whole text is kept in the label's "fullText").
void fitStatusMessage(QLabel& label) {
    // Reads the property and not the label's text, which may already be shortened: a label that
    // grows wider can then show more again.
    const QString text = label.property("fullText").toString();
    const int width = label.contentsRect().width();
    // Before the first layout the label may have no width to wrap at. The full text is set for
    // now, and the Resize event that brings a width fits it again.
    if (width <= 0 || text.isEmpty()) {
        label.setText(text);
        return;
    }
    QTextLayout layout(text, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> lines;
    // Three lines are enough to decide: the third only proves that the text does not fit in two.
    // For a message of five lines the loop stops after three, and the rest is cut from the text
    // itself.
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < 3; line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (lines.size() <= 2) {
        label.setText(text);
        return;
    }
    const QString first = text.mid(lines[0].first, lines[0].second);
    // Takes everything from the start of the second line, not that line alone, so that eliding has
    // more text than fits and puts in the "…". simplified() turns line breaks into spaces, which
    // keeps the result on one line.
    const QString rest = text.mid(lines[1].first).simplified();
    label.setText(first.trimmed() + "\n" + QFontMetrics(label.font()).elidedText(rest, Qt::ElideRight, width));
}

} // namespace

DashboardStatusCardView::DashboardStatusCardView(DashboardPageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("dashboardStatusCard");
    auto* statusRow = new QHBoxLayout(this);
    statusRow->setContentsMargins(20, 20, 20, 20);
    statusRow->setSpacing(18);
    tile_ = new TintedSymbolTile(56, 14, 15, this);
    statusRow->addWidget(tile_);
    body_ = new QWidget(this);
    auto* texts = new QVBoxLayout(body_);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    title_ = new QLabel(body_);
    title_->setObjectName("dashboardStatusTitle");
    QFont titleFont = style::headline();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    title_->setFont(titleFont);
    message_ = new QLabel(body_);
    message_->setObjectName("dashboardStatusMessage");
    // A failed start's or an error's message carries the system's and MuveloCore's own words.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    // Room for two lines and 2 pixels to spare, matching the two lines that fitStatusMessage()
    // leaves.
    message_->setMaximumHeight(message_->fontMetrics().lineSpacing() * 2 + 2);
    // Past two lines the rest is cut below the second, not half a line above and below; the whole
    // message is its tool tip.
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The label's width is set by the layout, so its own resize is watched; the card's resize
    // would not tell the label's new width.
    message_->installEventFilter(this);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // While the first check runs the text and the action are hidden in place: the card keeps its shape.
    QSizePolicy bodyPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bodyPolicy.setRetainSizeWhenHidden(true);
    body_->setSizePolicy(bodyPolicy);
    statusRow->addWidget(body_, 1);
    statusRow->addSpacing(12);
    action_ = new QPushButton(this);
    action_->setObjectName("dashboardStatusAction");
    action_->setMinimumWidth(88);
    QSizePolicy actionPolicy = action_->sizePolicy();
    // Without this the row would close up whenever render() hides the button, and the text beside
    // it would change its width and wrap differently.
    actionPolicy.setRetainSizeWhenHidden(true);
    action_->setSizePolicy(actionPolicy);
    // This spinner is a child of the button and centred in it by the button's own layout, so it
    // hides along with the button. The one for updates belongs to the card, because it shows while
    // the button is hidden.
    busy_ = dashboardSpinner(action_);
    auto* inButton = new QHBoxLayout(action_);
    inButton->addWidget(busy_, 0, Qt::AlignCenter);
    updating_ = dashboardSpinner(this);
    updating_->setObjectName("dashboardStatusUpdating");
    statusRow->addWidget(action_);
    statusRow->addWidget(updating_);
    connect(action_, &QPushButton::clicked, this, [this] { model_.performAction(); });
}

QString DashboardStatusCardView::title() const { return title_->text(); }
// isVisible() also needs the card and its window to be shown, while showsUpdatingIndicator() tests
// only whether the bar itself is hidden, so that one can be true in a window not yet on screen.
bool DashboardStatusCardView::showsBody() const { return body_->isVisible(); }
QString DashboardStatusCardView::message() const { return message_->property("fullText").toString(); }
bool DashboardStatusCardView::showsUpdatingIndicator() const { return !updating_->isHidden(); }

bool DashboardStatusCardView::eventFilter(QObject* watched, QEvent* event) {
    // The label already has its new size when this event arrives, so the fit uses the new width.
    // The event is then passed on, and the label still handles it itself.
    if (watched == message_ && event->type() == QEvent::Resize) fitStatusMessage(*message_);
    return QWidget::eventFilter(watched, event);
}

void DashboardStatusCardView::render(const QPalette& palette) {
    const DashboardStatusCard card = model_.statusCard();
    const bool undetermined = card.presentation.isUndetermined;
    const QColor tone = toneColor(card.tone(), palette);
    tile_->showSymbol(card.symbolName(), tone, !undetermined);
    title_->setText(dashboardText(card.title()));
    const QString message = card.localizedMessage(AppLanguage::currentChoice());
    // The property has to be set before the fit, which reads it. The explicit call is needed
    // because a new message at an unchanged width brings no Resize event.
    message_->setProperty("fullText", message);
    fitStatusMessage(*message_);
    // The paragraph tag makes Qt treat the tool tip as rich text, which wraps long lines. Escaping
    // keeps characters such as "<" in an error's own words from being read as markup.
    message_->setToolTip(QStringLiteral("<p>") + message.toHtmlEscaped() + QStringLiteral("</p>"));
    style::setTextColor(*message_, card.messageIsAlert() ? QColor(255, 59, 48) : style::secondaryText(palette));
    // Undetermined: the card keeps its size and shows nothing definite.
    body_->setVisible(!undetermined);
    const DashboardActionLook look = card.actionLook();
    const bool updating = card.action() == DashboardStatusAction::updating;
    const bool busyButton = card.presentation.isBusy &&
                            (card.action() == DashboardStatusAction::start || card.action() == DashboardStatusAction::stop);
    // While busy the spinner takes the place of the title and symbol; the accessible name set
    // below keeps the title, so the button can still be told by name.
    action_->setText(busyButton ? QString() : dashboardText(look.title));
    QIcon icon;
    if (!busyButton && !look.symbol.empty()) {
        // White on a tinted button, the text's colour on a bordered one.
        QPixmap drawn(32, 32);
        // A new pixmap starts with undefined contents, so it is cleared before the symbol is
        // drawn.
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, 32, 32), look.symbol, look.prominent ? QColor(Qt::white) : palette.buttonText().color());
        painter.end();
        icon = QIcon(drawn);
    }
    // Set even when the icon is empty, which removes the symbol left by an earlier render.
    action_->setIcon(icon);
    action_->setEnabled(look.enabled && !undetermined);
    action_->setVisible(!updating && !undetermined);
    action_->setAccessibleName(dashboardText(look.title));
    busy_->setVisible(busyButton);
    updating_->setVisible(updating && !undetermined);
    if (look.prominent && look.tint) {
        const QColor tint = toneColor(*look.tint, palette);
        // The disabled rule uses a lighter shade of the same tint, so a busy Start button stays
        // recognisably green.
        action_->setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 6px; padding: 6px 14px; }"
                                       "QPushButton:disabled { background: %2; }")
                                   .arg(tint.name(), tint.lighter(140).name()));
    } else {
        // Clears the sheet of an earlier tinted render, for instance when a green Start gives way
        // to Stop.
        action_->setStyleSheet(QString());
    }
}

} // namespace muvelo
