/*
 * Shows the model's filter terms as chips beside a text draft and changes them only through the
 * model. Committing, removing and clearing each copy the filters, edit the copy and hand it to
 * setFilters; filtersChanged then runs rebuild, which makes the overflow menu, chips and tab order
 * anew. The field therefore keeps no term list of its own, just the draft. The indexes held by
 * chip and menu actions are positions in the model's list and are renewed with each rebuild. The
 * operator dot is a separate widget that marks a term's kind in the same colours.
 */
#include "app/connections/ConnectionSearchField.h"

#include "app/connections/ConnectionTexts.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace muvelo {

QColor termKindColor(ConnectionSearchTerm::Kind kind) {
    return kind == ConnectionSearchTerm::Kind::contains ? connectioncolors::blue() : connectioncolors::orange();
}

namespace {

// Serves both the chips' remove buttons and the overflow menu, where the title is all that
// identifies the term.
QString removeTitle(const ConnectionSearchTerm& term) {
    const QString value = QString::fromStdString(term.value);
    return term.kind == ConnectionSearchTerm::Kind::contains
               ? connectionsText("Remove filter: contains “%1”").arg(value)
               : connectionsText("Remove filter: does not contain “%1”").arg(value);
}

QToolButton* plainButton(const char* symbol, const QString& label, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(12, 12));
    // The button shows just an icon, so the label reaches the user through the accessible name and
    // the tooltip.
    button->setAccessibleName(label);
    button->setToolTip(label);
    button->setCursor(Qt::ArrowCursor);
    return button;
}

// One term's chip: its value, elided in the middle, and a remove button, on the kind's tint.
class SearchChip : public QFrame {
public:
    // dashed asks for a mark other than colour, and paintEvent applies it to "does not contain"
    // terms alone.
    SearchChip(const ConnectionSearchTerm& term, bool dashed, QWidget* parent) : QFrame(parent), kind_(term.kind), dashed_(dashed) {
        setObjectName("search-chip");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(5, 2, 5, 2);
        layout->setSpacing(3);
        const QString value = QString::fromStdString(term.value);
        const QString described = term.kind == ConnectionSearchTerm::Kind::contains ? connectionsText("Contains ") + value
                                                                                    : connectionsText("Does not contain ") + value;
        auto* text = new QLabel(this);
        text->setFont(style::caption());
        style::setTextColor(*text, termKindColor(kind_));
        text->setToolTip(described);
        text->setAccessibleName(described);
        text->setObjectName("search-chip-value");
        // The visible text may be elided, so the full value is kept as a property; chipTexts finds
        // the label by its object name and reads this.
        text->setProperty("fullValue", value);
        const QFontMetrics metrics(text->font());
        // What remains of the chip's maximum width after 10 for the side margins, 3 for the
        // spacing and 12 for the remove button.
        text->setText(metrics.elidedText(value, Qt::ElideMiddle, ConnectionSearchField::chipMaxWidth - 10 - 3 - 12));
        layout->addWidget(text);
        remove_ = plainButton("xmark", removeTitle(term), this);
        remove_->setIconSize(QSize(8, 8));
        layout->addWidget(remove_);
        setMaximumWidth(ConnectionSearchField::chipMaxWidth);
    }
    // Public so that rebuild can connect the button and place it in the tab order.
    QToolButton* remove_ = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = termKindColor(kind_);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A dashed outline without fill lets an excluding term be told from a filled, including
        // one without seeing the colours.
        if (dashed_ && kind_ == ConnectionSearchTerm::Kind::doesNotContain) {
            QPen pen(tint, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
            pen.setDashPattern({2, 2});
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
        } else {
            QColor fill = tint;
            fill.setAlphaF(0.16);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
        }
        painter.drawRoundedRect(box, 4, 4);
    }

private:
    ConnectionSearchTerm::Kind kind_;
    bool dashed_;
};

} // namespace

void ConnectionSearchLineEdit::keyPressEvent(QKeyEvent* event) {
    // Text still being composed by an input method is not part of text(), which can be empty while
    // characters are on screen. Without the composing_ check, Backspace would then remove a filter
    // instead of editing the composition.
    if (event->key() == Qt::Key_Backspace && text().isEmpty() && !composing_) {
        emit deleteOnEmpty();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void ConnectionSearchLineEdit::inputMethodEvent(QInputMethodEvent* event) {
    // The preedit string is empty once a composition is committed or cancelled, which gives
    // Backspace its filter role back.
    composing_ = !event->preeditString().isEmpty();
    QLineEdit::inputMethodEvent(event);
}

ConnectionSearchField::ConnectionSearchField(ConnectionsViewModel& model, bool differentiateWithoutColor, QWidget* parent)
    : QFrame(parent), model_(model), differentiateWithoutColor_(differentiateWithoutColor) {
    setObjectName("ConnectionSearchField");
    setFixedHeight(height);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(8, 0, 8, 0);
    row_->setSpacing(6);
    auto* glass = new QLabel(this);
    glass->setPixmap(symbolIcon("magnifyingglass").pixmap(12, 12));
    row_->addWidget(glass);
    overflow_ = new QToolButton(this);
    overflow_->setObjectName("search-overflow");
    overflow_->setAutoRaise(true);
    overflow_->setPopupMode(QToolButton::InstantPopup);
    overflow_->setFont(style::caption());
    // QToolButton does not take ownership of its menu, so the parent given here is what frees it.
    overflow_->setMenu(new QMenu(overflow_));
    row_->addWidget(overflow_);
    chips_ = new QWidget(this);
    auto* chipRow = new QHBoxLayout(chips_);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(6);
    row_->addWidget(chips_);
    edit_ = new ConnectionSearchLineEdit(this);
    edit_->setFrame(false);
    edit_->setMinimumWidth(64);
    edit_->setAccessibleName(connectionsText("Filter"));
    edit_->setPlaceholderText(connectionsText("Filter"));
    // The frame draws the focus ring for its child, so it has to hear of the child's focus
    // changes; see eventFilter.
    edit_->installEventFilter(this);
    // The stretch of 1 gives the text field the width the other items leave.
    row_->addWidget(edit_, 1);
    add_ = plainButton("return", connectionsText("Add filter"), this);
    add_->setObjectName("search-add");
    row_->addWidget(add_);
    clear_ = plainButton("xmark.circle.fill", connectionsText("Clear all filters"), this);
    clear_->setObjectName("search-clear");
    row_->addWidget(clear_);

    connect(edit_, &QLineEdit::returnPressed, this, &ConnectionSearchField::commitDraft);
    connect(edit_, &QLineEdit::textChanged, this, &ConnectionSearchField::updateButtons);
    connect(edit_, &ConnectionSearchLineEdit::deleteOnEmpty, this, [this] {
        // The count is read at each key press, so the last term is the one removed, and nothing
        // happens when there are none.
        const int count = static_cast<int>(model_.filters().terms.size());
        if (count > 0) removeAt(count - 1);
    });
    connect(add_, &QToolButton::clicked, this, &ConnectionSearchField::commitDraft);
    connect(clear_, &QToolButton::clicked, this, &ConnectionSearchField::clearAll);
    connect(&model_, &ConnectionsViewModel::filtersChanged, this, &ConnectionSearchField::rebuild);
    // Comes last because it uses all the widgets above, and is needed because terms already in the
    // model have sent no signal to this field.
    rebuild();
}

void ConnectionSearchField::commitDraft() {
    ConnectionSearchFilters filters = model_.filters();
    // When commit refuses the text, neither the model nor the draft changes, so the user can go on
    // editing.
    if (!filters.commit(edit_->text().toStdString())) return;
    model_.setFilters(std::move(filters));
    edit_->clear();
}

// Discards the unfinished draft along with the terms.
void ConnectionSearchField::clearAll() {
    edit_->clear();
    ConnectionSearchFilters filters = model_.filters();
    filters.removeAll();
    model_.setFilters(std::move(filters));
    updateButtons();
}

void ConnectionSearchField::removeAt(int index) {
    ConnectionSearchFilters filters = model_.filters();
    filters.remove(index);
    model_.setFilters(std::move(filters));
}

void ConnectionSearchField::rebuild() {
    const auto& terms = model_.filters().terms;
    const int count = static_cast<int>(terms.size());
    // The first terms go to the menu and the latest stay as chips. If the limit were 3, five terms
    // would put 0 and 1 in the menu and show 2 to 4.
    const int hidden = std::max(count - visibleChipLimit, 0);
    QMenu* menu = overflow_->menu();
    menu->clear();
    overflow_->setVisible(hidden > 0);
    overflow_->setText(connectionsText("+%1").arg(hidden));
    overflow_->setAccessibleName(connectionsText("%1 more filters").arg(hidden));
    for (int j = 0; j < hidden; ++j) {
        // j is captured by value; the loop variable itself is gone by the time the action runs.
        menu->addAction(removeTitle(terms[j]), this, [this, j] { removeAt(j); });
    }
    auto* chipRow = static_cast<QHBoxLayout*>(chips_->layout());
    while (QLayoutItem* item = chipRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // New chips take their turn between the overflow menu and the text field, where they stand.
    std::vector<QWidget*> order{overflow_};
    for (int i = hidden; i < count; ++i) {
        auto* chip = new SearchChip(terms[i], differentiateWithoutColor_, chips_);
        // i counts from hidden, so it is the position in the whole list, as removeAt expects, and
        // not the chip's place in the row.
        connect(chip->remove_, &QToolButton::clicked, this, [this, i] { removeAt(i); });
        chipRow->addWidget(chip);
        order.push_back(chip->remove_);
    }
    order.insert(order.end(), {edit_, add_, clear_});
    chainTabOrder(order);
    chips_->setVisible(count > 0);
    updateButtons();
}

void ConnectionSearchField::updateButtons() {
    // A draft of spaces alone shows the clear button but not the add button, as only this test
    // trims.
    add_->setVisible(!edit_->text().trimmed().isEmpty());
    clear_->setVisible(!model_.filters().terms.empty() || !edit_->text().isEmpty());
}

// Gives the full values of the chips; terms moved to the overflow menu are not included.
QStringList ConnectionSearchField::chipTexts() const {
    QStringList values;
    for (QLabel* label : chips_->findChildren<QLabel*>("search-chip-value")) values << label->property("fullValue").toString();
    return values;
}

// isVisibleTo asks whether the button would show along with the field, so this also works before
// the field itself is on screen, where isVisible would be false.
QString ConnectionSearchField::overflowText() const { return overflow_->isVisibleTo(this) ? overflow_->text() : QString(); }

bool ConnectionSearchField::eventFilter(QObject* watched, QEvent* event) {
    // Just schedules a repaint; the event goes on to the edit as usual.
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return QFrame::eventFilter(watched, event);
}

// A press on the frame around the text starts typing, so the whole box acts as the input.
void ConnectionSearchField::mousePressEvent(QMouseEvent* event) {
    edit_->setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

void ConnectionSearchField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath path;
    path.addRoundedRect(box, 6, 6);
    painter.fillPath(path, palette().color(QPalette::Base));
    const bool focused = edit_->hasFocus();
    // Focus changes both the colour and the width of the border, from 1 to 2.
    style::strokeInside(painter, box, 6, focused ? style::accent(palette()) : style::separator(palette()), focused ? 2 : 1);
}

ConnectionSearchOperatorDot::ConnectionSearchOperatorDot(ConnectionSearchTerm::Kind kind, bool differentiateWithoutColor, QWidget* parent)
    : QWidget(parent), kind_(kind), differentiateWithoutColor_(differentiateWithoutColor) {
    setFixedSize(8, 8);
}

void ConnectionSearchOperatorDot::setKind(ConnectionSearchTerm::Kind kind) {
    kind_ = kind;
    // The kind is read when painting, so a change needs a repaint to show.
    update();
}

void ConnectionSearchOperatorDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = termKindColor(kind_);
    if (differentiateWithoutColor_ && kind_ == ConnectionSearchTerm::Kind::doesNotContain) {
        QPen pen(tint, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setDashPattern({2, 2});
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(0.5, 0.5, 7, 7));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(QRectF(0, 0, 8, 8));
    }
}

} // namespace muvelo
