/*
 * Draws a list's columns and passes the user's gestures on to the stored preferences. A
 * ListColumnFit comes in through setFit; ListColumnsRow makes or drops cells to match it, places
 * them and emits laidOut, on which the header moves its resize handles to the new column edges.
 * Drags, double clicks and menu toggles go to ListColumnPreferences and not to the row, so a
 * dragged column is redrawn only once a new fit is passed in. Texts are looked up at the moment
 * they are set, so the header, the menu and the reorder toggle set them again on a language
 * change.
 */
#include "app/uikit/ListColumnViews.h"

#include "app/uikit/ListReorderKeys.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>

#include <cmath>
#include <set>

namespace muvelo {

namespace {

QString uiText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

QLabel* makeGrip(QWidget* parent) {
    auto* grip = new QLabel(parent);
    grip->setObjectName("reorderGrip");
    const int side = 14;
    // 28 by 28 pixels at a ratio of 2 make 14 by 14 points, so the painter below works in points.
    QPixmap image(side * 2, side * 2);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSymbol(painter, QRectF(0, 0, side, side), "line.3.horizontal", style::secondaryText(grip->palette()));
    // Painting ends before the pixmap is handed over, since the label must not share an image with
    // an active painter.
    painter.end();
    grip->setPixmap(image);
    grip->setAlignment(Qt::AlignCenter);
    grip->setFixedWidth(ListColumnsRow::slotWidth);
    grip->setAccessibleName(uiText("Drag to reorder"));
    return grip;
}

} // namespace

ListColumnsRow::ListColumnsRow(CellMaker cell, QWidget* parent) : QWidget(parent), makeCell_(std::move(cell)) {
    // The fixed vertical policy ties the height to sizeHint(), so whatever may change that height
    // has to call updateGeometry(), as setFit, setReorderSlot and event do.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ListColumnsRow::setFit(const ListColumnFit& fit) {
    std::set<std::string> visible;
    for (const ListColumnSpec& column : fit.columns) {
        visible.insert(column.id);
        // Cells are kept by column id, so a cell and its state survive a new fit. An empty guard
        // means the widget was deleted elsewhere, and it is made again.
        if (!cells_.contains(column.id) || cells_[column.id].isNull()) {
            QWidget* made = makeCell_ ? makeCell_(column) : nullptr;
            // Without a maker, or when it returns null, a plain widget stands in, so each visible
            // column has a cell to place.
            if (made == nullptr) made = new QWidget();
            made->setParent(this);
            // setParent leaves a widget hidden, so the cell has to be shown after it.
            made->show();
            cells_[column.id] = made;
        }
    }
    for (auto it = cells_.begin(); it != cells_.end();) {
        if (visible.contains(it->first)) {
            ++it;
        } else {
            // Deleting the null of an empty guard does nothing; erase then hands back the next
            // entry, so the loop never steps from a removed one.
            delete it->second.data();
            it = cells_.erase(it);
        }
    }
    fit_ = fit;
    updateGeometry();
    relayout();
}

void ListColumnsRow::setReorderSlot(ReorderSlot slot) {
    // With an unchanged slot nothing is remade and laidOut is not emitted, so the header can call
    // this at every fit.
    if (slot == slot_) return;
    slot_ = slot;
    delete slotView_;
    slotView_ = nullptr;
    if (slot_ == ReorderSlot::grip) {
        slotView_ = makeGrip(this);
    } else if (slot_ == ReorderSlot::blank) {
        slotView_ = new QWidget(this);
        slotView_->setObjectName("reorderBlank");
        slotView_->setFixedSize(slotWidth, 1);
    }
    if (slotView_ != nullptr) slotView_->show();
    updateGeometry();
    relayout();
}

QWidget* ListColumnsRow::cell(std::string_view id) const {
    auto found = cells_.find(std::string(id));
    return found == cells_.end() ? nullptr : found->second.data();
}

QRect ListColumnsRow::frame(std::string_view id) const {
    auto found = frames_.find(std::string(id));
    return found == frames_.end() ? QRect() : found->second;
}

int ListColumnsRow::cellHeight(QWidget* cell, int width) const {
    // A cell that wraps its text is as tall as the width makes it, so it is asked for that width;
    // the others have one natural height.
    if (cell->hasHeightForWidth()) return cell->heightForWidth(width);
    return cell->sizeHint().height();
}

// The 30-point reorder slot already holds its gap, so only the gaps between columns are added: a
// slot with columns of 200 and 100.4 gives 30 + 200 + 100.4 + 12 = 342.4, rounded up to 343.
QSize ListColumnsRow::sizeHint() const {
    double width = slot_ == ReorderSlot::none ? 0 : ListColumnFit::reorderSlot;
    int height = slotView_ != nullptr ? slotView_->sizeHint().height() : 0;
    for (const ListColumnSpec& column : fit_.columns) {
        const double w = fit_.width(column.id);
        width += w;
        if (QWidget* c = cell(column.id)) height = std::max(height, cellHeight(c, int(std::ceil(w))));
    }
    if (!fit_.columns.empty()) width += ListColumnFit::gap * double(fit_.columns.size() - 1);
    return QSize(int(std::ceil(width)), height);
}

QSize ListColumnsRow::minimumSizeHint() const {
    // No minimum width: the columns' sum must not keep the list from being made narrower. The
    // height stays, as cells would be cut off below it.
    return QSize(0, sizeHint().height());
}

void ListColumnsRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

bool ListColumnsRow::event(QEvent* event) {
    // A cell whose content changed asks for a new layout.
    if (event->type() == QEvent::LayoutRequest) {
        // The row has no QLayout, so Qt sends it the request directly: updateGeometry() passes a
        // changed height on to the parent's layout, and relayout() places the cells even when the
        // row's own size stays the same.
        updateGeometry();
        relayout();
    }
    return QWidget::event(event);
}

void ListColumnsRow::relayout() {
    frames_.clear();
    // x stays unrounded, so rounding errors do not add up: with two columns of 100.4 the third
    // starts at 224.8 and is drawn at 225, where rounding at each step would give 224.
    double x = 0;
    const int rowHeight = height();
    if (slotView_ != nullptr) {
        // The blank slot is a plain widget whose size hint is invalid (-1), hence the lower bound
        // of 1.
        const int h = std::min(rowHeight, std::max(1, slotView_->sizeHint().height()));
        slotView_->setGeometry(0, (rowHeight - h) / 2, slotWidth, h);
        x = ListColumnFit::reorderSlot;
    }
    for (std::size_t i = 0; i < fit_.columns.size(); ++i) {
        const ListColumnSpec& column = fit_.columns[i];
        const double w = fit_.width(column.id);
        const bool last = i + 1 == fit_.columns.size();
        // The last column moves to the trailing edge when there is room: in a row of 500, columns
        // of 200 and 100 start at 0 and max(212, 400) = 400. Without room x wins, so it runs past
        // the edge and does not cover its neighbour.
        const double frameX = last ? std::max(x, width() - w) : x;
        const QRect frame(int(std::lround(frameX)), 0, int(std::lround(w)), rowHeight);
        frames_[column.id] = frame;
        if (QWidget* c = cell(column.id)) {
            // A cell takes its natural width, never more than its column; an expanding one fills it.
            int cw = frame.width();
            if (!(c->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag)) {
                cw = std::min(cw, std::max(c->sizeHint().width(), c->minimumSizeHint().width()));
            }
            const int ch = std::min(rowHeight, cellHeight(c, cw));
            // A cell 80 wide, centred in a 200-point column, starts 60 points in; a leading one
            // starts at the column's edge.
            const int cx = column.alignment == ListColumnAlignment::center ? frame.x() + (frame.width() - cw) / 2 : frame.x();
            c->setGeometry(cx, (rowHeight - ch) / 2, cw, ch);
        }
        x += w + ListColumnFit::gap;
    }
    // Emitted last, when frames_ is complete, because the header reads frame() in answer.
    emit laidOut();
}

ListEmptyCell::ListEmptyCell(QWidget* parent) : QLabel(QString::fromUtf8("\u2014"), parent) {
    setObjectName("emptyCell");
    style::followTextColor(*this, style::tertiaryText);
}

namespace {

// The handle on a column's right edge: a 10-point hit area whose 1 by 14 point divider is faint at rest
// and stronger under the pointer and while dragging.
class ColumnResizeHandle : public QWidget {
public:
    static constexpr int hitWidth = 10;

    ColumnResizeHandle(ListColumnPreferences& preferences, std::string id, QWidget* parent)
        : QWidget(parent), preferences_(preferences), id_(std::move(id)) {
        setObjectName(QString::fromStdString("resizeHandle." + id_));
        setAttribute(Qt::WA_Hover);
        setMouseTracking(true);
        setFocusPolicy(Qt::NoFocus);
        new PushedCursor(this, Qt::SizeHorCursor, true);
    }

    void setDrawnWidth(double width) { drawnWidth_ = width; }
    // True from the first real movement, not from the press, until the release.
    bool isDragging() const noexcept { return startWidth_.has_value(); }
    double dividerOpacity() const noexcept { return hovering_ || isDragging() ? 0.8 : 0.35; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor color = style::secondaryText(palette());
        color.setAlphaF(float(dividerOpacity()));
        painter.fillRect(QRectF(width() / 2.0 - 0.5, (height() - 14) / 2.0, 1, 14), color);
    }
    void enterEvent(QEnterEvent*) override {
        hovering_ = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        hovering_ = false;
        update();
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Global coordinates, because the handle moves along with the column's edge during the
        // drag and a local position would shift under the pointer.
        pressX_ = event->globalPosition().x();
        moved_ = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // Mouse tracking delivers moves with no button held as well; only a left press sets
        // pressX_.
        if (!pressX_) return;
        const double translation = event->globalPosition().x() - *pressX_;
        // A drag begins once the pointer has moved a point.
        if (!moved_ && std::abs(translation) < 1) return;
        moved_ = true;
        // The drag starts from the drawn width, which a tight fit can make smaller than the stored
        // one: drawn at 150 with 200 stored, a pull of 10 gives 160, not 210. It is taken once,
        // since drawnWidth_ changes with each new fit and adding the whole translation to it would
        // count earlier movement twice.
        if (!startWidth_) startWidth_ = drawnWidth_;
        // setWidth clamps, while the translation keeps counting past the limit: from 150 with a
        // maximum of 180, a pull of 50 stores 180, and the column shrinks again only once the pull
        // is back under 30.
        preferences_.setWidth(*startWidth_ + translation, id_);
        update();
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        pressX_.reset();
        startWidth_.reset();
        update();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // Qt reports the second press of a double click as this event and not as a press, so
        // pressX_ stays empty and no drag begins from it.
        if (event->button() == Qt::LeftButton) preferences_.setWidth(std::nullopt, id_);
    }

private:
    ListColumnPreferences& preferences_;
    std::string id_;
    double drawnWidth_ = 0;
    std::optional<double> pressX_;
    std::optional<double> startWidth_;
    bool moved_ = false;
    bool hovering_ = false;
};

// A header cell: the title (one line, or wrapped onto up to its line limit) and the page's accessory.
QWidget* makeHeaderCell(const ListColumnSpec& column, const ListColumnHeader::Accessory& accessory) {
    auto* cell = new QWidget();
    cell->setObjectName(QString::fromStdString("header." + column.id));
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QLabel* title = nullptr;
    if (column.titleLineLimit >= 2) {
        title = new QLabel();
        title->setWordWrap(true);
        title->setAlignment(Qt::AlignCenter);
    } else {
        title = new ElidedLabel();
    }
    title->setObjectName("title");
    // The object name and this key are what the header's changeEvent uses to find the title and
    // translate it again without remaking the cell.
    title->setProperty("titleKey", QString::fromStdString(column.title));
    title->setText(uiText(column.title));
    if (column.titleLineLimit >= 2) {
        title->setMaximumHeight(title->fontMetrics().lineSpacing() * column.titleLineLimit);
    }
    layout->addWidget(title, 1);
    if (accessory) {
        // The accessory may return null for a column; its cell then holds the title alone.
        if (QWidget* extra = accessory(column.id)) layout->addWidget(extra);
    }
    return cell;
}

} // namespace

ListColumnHeader::ListColumnHeader(ListColumnPreferences& preferences, Accessory accessory, QWidget* parent)
    : QWidget(parent), preferences_(preferences), accessory_(std::move(accessory)) {
    setObjectName("listColumnHeader");
    QFont font = style::caption();
    font.setWeight(QFont::Medium);
    setFont(font);
    style::followTextColor(*this, style::secondaryText);
    auto* layout = new QHBoxLayout(this);
    // The side margins of 16 are the 32 points that ListColumnFit::availableWidth takes off the
    // list's width; the two have to change together.
    layout->setContentsMargins(16, 8, 16, 8);
    row_ = new ListColumnsRow([this](const ListColumnSpec& column) { return makeHeaderCell(column, accessory_); }, this);
    layout->addWidget(row_);
    // Handles are the header's children and not the row's, since they reach 11 points past a
    // column's edge: the last one lies in the header's side padding, where the row would clip it.
    connect(row_, &ListColumnsRow::laidOut, this, &ListColumnHeader::placeHandles);
}

void ListColumnHeader::setFit(const ListColumnFit& fit, bool reordering) {
    row_->setReorderSlot(reordering ? ListColumnsRow::ReorderSlot::blank : ListColumnsRow::ReorderSlot::none);
    std::set<std::string> wanted;
    for (const ListColumnSpec& column : fit.columns) {
        if (!column.isResizable()) continue;
        wanted.insert(column.id);
        if (!handles_.contains(column.id)) {
            auto* made = new ColumnResizeHandle(preferences_, column.id, this);
            made->show();
            handles_[column.id] = made;
        }
        // The cast holds because only this method fills handles_, and only with
        // ColumnResizeHandle. The width is renewed at every fit, so the next drag starts from what
        // is on screen.
        static_cast<ColumnResizeHandle*>(handles_[column.id])->setDrawnWidth(fit.width(column.id));
    }
    for (auto it = handles_.begin(); it != handles_.end();) {
        // A handle keeps its drag going while its column stays; one whose column went goes too.
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            delete it->second;
            it = handles_.erase(it);
        }
    }
    // The handles match the fit by now, as the row emits laidOut from within setFit and
    // placeHandles then runs over them.
    row_->setFit(fit);
    placeHandles();
    // Cells are made as columns come, after the list below: their controls take their turn where the header is.
    std::vector<QWidget*> order{focusableBefore(*this)};
    for (const ListColumnSpec& column : fit.columns) {
        if (QWidget* cell = row_->cell(column.id)) {
            for (QWidget* stop : tabStopsIn(*cell)) order.push_back(stop);
        }
    }
    chainTabOrder(order);
}

QWidget* ListColumnHeader::handle(std::string_view id) const {
    auto found = handles_.find(std::string(id));
    return found == handles_.end() ? nullptr : found->second;
}

void ListColumnHeader::placeHandles() {
    for (auto& [id, handle] : handles_) {
        const QRect frame = row_->frame(id);
        // A handle whose column has no frame yet stays where it is until the row has laid that
        // column out.
        if (frame.isNull()) continue;
        // Centred 6 points past the column's edge: the middle of the gap to the next column.
        const int centre = row_->x() + frame.right() + 1 + 6;
        // For a column from 0 to 200 in a row at x 16, right() is 199, the centre 222 and the
        // handle covers 217 to 227. Raising it keeps it above the row, so it gets the pointer
        // first.
        handle->setGeometry(centre - ColumnResizeHandle::hitWidth / 2, row_->y(), ColumnResizeHandle::hitWidth,
                            row_->height());
        handle->raise();
    }
}

void ListColumnHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), style::controlBackground(palette()));
}

void ListColumnHeader::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // The search goes through all descendants, so a label of this name inside an accessory
        // would have its text replaced too.
        for (QLabel* title : findChildren<QLabel*>("title")) {
            title->setText(uiText(title->property("titleKey").toString().toStdString()));
        }
    }
    QWidget::changeEvent(event);
}

ListColumnsMenu::ListColumnsMenu(ListColumnPreferences& preferences, QWidget* parent)
    : QToolButton(parent), preferences_(preferences), menu_(new QMenu(this)) {
    setObjectName("listColumnsMenu");
    setIcon(symbolIcon("rectangle.split.3x1"));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setPopupMode(QToolButton::InstantPopup);
    setIconSize(QSize(14, 14));
    setMenu(menu_);
    // Only the check marks follow the choice: the menu's actions stay, so a toggle that changed the
    // choice is never deleted while it still reports.
    connect(&preferences_, &ListColumnPreferences::chosenChanged, this, [this] {
        for (QAction* action : menu_->actions()) {
            if (!action->isCheckable()) continue;
            // Unblocked, setChecked would emit toggled and come back through setChosen: after
            // restoreDefaults that would store a choice again just after its key was removed.
            QSignalBlocker quiet(action);
            action->setChecked(preferences_.chosen().contains(action->objectName().toStdString()));
        }
    });
    rebuild();
}

void ListColumnsMenu::rebuild() {
    setToolTip(uiText("Columns"));
    setAccessibleName(uiText("Columns"));
    // Clearing deletes the menu's own actions along with their connections, so a rebuild leaves no
    // toggle connected twice.
    menu_->clear();
    for (const ListColumnSpec& column : preferences_.optionalSpecs()) {
        QAction* toggle = menu_->addAction(uiText(column.title));
        toggle->setObjectName(QString::fromStdString(column.id));
        toggle->setCheckable(true);
        // Set before toggled is connected, so showing the present state does not store it as a new
        // choice.
        toggle->setChecked(preferences_.chosen().contains(column.id));
        // The lambda runs long after the loop, whose specifications are a temporary list, so it
        // keeps its own copy of the id.
        const std::string id = column.id;
        connect(toggle, &QAction::toggled, this, [this, id](bool on) { preferences_.setChosen(on, id); });
    }
    menu_->addSeparator();
    QAction* restore = menu_->addAction(uiText("Restore Defaults"));
    restore->setObjectName("restoreDefaults");
    connect(restore, &QAction::triggered, this, [this] { preferences_.restoreDefaults(); });
}

void ListColumnsMenu::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) rebuild();
    QToolButton::changeEvent(event);
}

ListReorderToggle::ListReorderToggle(QWidget* parent) : QToolButton(parent) {
    setObjectName("listReorderToggle");
    setCheckable(true);
    setIcon(symbolIcon("arrow.up.arrow.down"));
    setIconSize(QSize(14, 14));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    retranslate();
}

void ListReorderToggle::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QToolButton::changeEvent(event);
}

void ListReorderToggle::retranslate() {
    // The tooltip carries the name and the keys on two lines; assistive tools get the same two
    // texts as name and description.
    setToolTip(uiText("Reorder") + QLatin1Char('\n') + ListReorderKeys::keysText());
    setAccessibleName(uiText("Reorder"));
    setAccessibleDescription(ListReorderKeys::keysText());
}

} // namespace muvelo
