/*
 * Shows one group's members in a window-modal sheet with a search field, a list, an error line and
 * two buttons. Input goes to the model, whose changed signal runs render; render copies the
 * model's state into ProxyGroupMemberRows, and the delegate paints from those copied rows without
 * asking the model. Painting, the click filter and the keyboard's row actions share the same
 * geometry, so a cell is drawn and hit in one place. The delegate reads live_ and spin_ by
 * reference, so a new value shows at the next repaint.
 */
#include "app/groups/ProxyGroupMembersView.h"

#include "app/proxies/LatencyCell.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace muvelo {

namespace {

QString pickerText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

// The choice and latency widths serve painting, click tests and action rectangles alike. The 4
// pixel margin at the row's ends is a literal repeated in those places, so it has to be changed in
// all of them together.
constexpr int pickerRowHeight = 30;
constexpr int pickerChoiceWidth = 28;
constexpr int pickerSymbolWidth = 16;
constexpr int pickerKindWidth = 80;
constexpr int pickerLatencyWidth = 104;

// Where a row's latency cell lies within the row's rectangle.
QRect pickerLatencyBox(const QRect& row) {
    // QRect::right() is left plus width minus one, hence the + 1 below. A row 600 wide from x 0
    // gives a box from 4 to 595 and a cell from 492 to 595, exactly 104 wide.
    const QRect box = row.adjusted(4, 0, -4, 0);
    return QRect(box.right() - pickerLatencyWidth + 1, box.top(), pickerLatencyWidth, box.height());
}

} // namespace

// The shown rows, "Automatic" first when offered, drawn by the delegate below: a list view draws only
// the rows in sight, however many members subscriptions bring.
class ProxyGroupMemberRows final : public QAbstractListModel {
public:
    // A copy of the model's member, or the Automatic row that no member stands for. render fills
    // member rows by position, so the order of the fields matters.
    struct Row {
        QString name;
        QString kind;
        std::optional<LatencyReading> latency;
        bool chosen = false;
        bool inUse = false;
        // Empty for Automatic. It is handed to the model as it is, where none means Automatic, and
        // paint reads it to decide whether a row gets a dash.
        std::optional<OutboundReference> choice;
        const char* symbol = nullptr; // none for "Automatic"
        bool testing = false;
    };

    explicit ProxyGroupMemberRows(QObject* parent) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || std::size_t(index.row()) >= rows_.size()) return {};
        const Row& row = rows_[std::size_t(index.row())];
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return row.name;
        return {};
    }
    void setRows(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    const std::vector<Row>& rows() const noexcept { return rows_; }

private:
    std::vector<Row> rows_;
};

namespace {

// One row: the choice mark, the name (as typed: drawn as text, never as markup), the marker of the
// member in use, the kind and the latency.
class MemberRowDelegate final : public QStyledItemDelegate {
public:
    MemberRowDelegate(const ProxyGroupMemberRows& rows, const bool& live, const int& spin, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), live_(live), spin_(spin) {}

    // The fixed height keeps the list's uniform item sizes true. The width of 0 leaves the row to
    // fill the viewport.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(0, pickerRowHeight); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (std::size_t(index.row()) >= rows_.rows().size()) return;
        const ProxyGroupMemberRows::Row& row = rows_.rows()[std::size_t(index.row())];
        // The painter is shared by the rows, so font, pen and render hint are put back by restore
        // at the end. The early return above comes before save and keeps the pair balanced.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (index.row() % 2 == 1) painter->fillRect(option.rect, option.palette.color(QPalette::AlternateBase));
        const QRect box = option.rect.adjusted(4, 0, -4, 0);
        const QColor text = option.palette.color(live_ ? QPalette::Active : QPalette::Disabled, QPalette::Text);
        const QColor secondary = style::secondaryText(option.palette);
        const QRectF mark(box.left() + (pickerChoiceWidth - 16) / 2.0, box.center().y() - 8, 16, 16);
        if (row.chosen) paintCachedSymbol(*painter, mark, "checkmark.circle.fill", option.palette.color(QPalette::Highlight));
        else paintCachedSymbol(*painter, mark, "circle", secondary);
        int left = box.left() + pickerChoiceWidth + 10;
        if (row.symbol) {
            paintCachedSymbol(*painter, QRectF(left, box.center().y() - 7, 14, 14), row.symbol, secondary);
            left += pickerSymbolWidth + 10;
        }
        // Columns are taken off from the right, and the name gets what is left. In a row 600 wide,
        // right goes from 595 to 481 after the latency and to 391 after the kind; with a symbol
        // the name starts at 68 and has 323 pixels, or 301 beside the in-use marker.
        int right = box.right();
        const QRect latency = pickerLatencyBox(option.rect);
        right -= pickerLatencyWidth + 10;
        const QRect kind(right - pickerKindWidth + 1, box.top(), pickerKindWidth, box.height());
        right -= pickerKindWidth + 10;
        // A running test hides the old reading. The dash stands for a member without one;
        // Automatic has no choice and so leaves the cell blank.
        if (row.testing) paintSpinner(*painter, latency, secondary);
        else if (row.latency) latencycell::paint(*painter, latency, *row.latency, option.palette);
        else if (row.choice) cellpaintDash(*painter, latency, option.palette);
        painter->setFont(style::caption());
        painter->setPen(secondary);
        painter->drawText(kind, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(style::caption()).elidedText(row.kind, Qt::ElideRight, kind.width()));
        if (row.inUse) {
            paintSymbol(*painter, QRectF(right - 12, box.center().y() - 6, 12, 12), "arrow.turn.down.right", secondary);
            right -= 22;
        }
        painter->setFont(style::body());
        painter->setPen(text);
        const QRect name(left, box.top(), std::max(0, right - left), box.height());
        painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(style::body()).elidedText(row.name, Qt::ElideRight, name.width()));
        painter->restore();
    }

private:
    // A small ring with a turning gap, one step further at each tick of the sheet's timer.
    void paintSpinner(QPainter& painter, const QRect& box, const QColor& color) const {
        QPen pen(color, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // drawArc counts in sixteenths of a degree, counterclockwise when positive. The minus
        // turns the ring clockwise by 30 degrees a step, so at spin 3 it starts at -90 degrees;
        // the 270 degree span leaves a quarter open.
        painter.drawArc(QRectF(box.center().x() - 6, box.center().y() - 6, 12, 12), -spin_ * 30 * 16, 270 * 16);
    }
    static void cellpaintDash(QPainter& painter, const QRect& box, const QPalette& palette) {
        painter.setFont(style::callout());
        painter.setPen(style::tertiaryText(palette));
        painter.drawText(box, Qt::AlignCenter, QString::fromUtf8("\u2014"));
    }

    const ProxyGroupMemberRows& rows_;
    const bool& live_;
    const int& spin_;
};

} // namespace

// Takes ownership of the model, which must not be null because render reads it before the
// constructor returns.
ProxyGroupMembersView::ProxyGroupMembersView(std::unique_ptr<ProxyGroupMembersModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("ProxyGroupMembersView");
    setFixedSize(640, 560);
    setWindowModality(Qt::WindowModal);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(style::headline());
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(pickerText("Search"));
    search_->setAccessibleName(pickerText("Search"));
    search_->setFixedWidth(200);
    SheetFrame frame(*this, {title_, ui::stretch(0), search_}, SheetFrame::textDivider);

    rows_ = new ProxyGroupMemberRows(this);
    list_ = new QListView(this);
    list_->setObjectName("memberList");
    setAccessibleTexts(*list_, "Members");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContentsMargins(12, 8, 12, 8);
    list_->setModel(rows_);
    list_->setItemDelegate(new MemberRowDelegate(*rows_, live_, spin_, list_));
    // The choice mark and the latency a click reaches, for the keyboard and screen readers too: the
    // current row's mark (a switch, on for the chosen row) and its latency detail.
    new RowActionBar(*list_, [] { return 0; }, [this](int row) {
        std::vector<RowAction> actions;
        if (row < 0 || std::size_t(row) >= rows_->rows().size()) return actions;
        const ProxyGroupMemberRows::Row& shown = rows_->rows()[std::size_t(row)];
        const QRect cell = list_->visualRect(rows_->index(row));
        RowAction choose;
        choose.name = shown.name;
        choose.toolTip = pickerText("Use this member");
        choose.rect = QRect(4, 0, pickerChoiceWidth, cell.height());
        choose.enabled = live_;
        choose.checked = shown.chosen;
        // Captures the row number and not the member, since the rows may be replaced before the
        // press; chooseRow checks the range again.
        choose.press = [this, row] { chooseRow(row); };
        actions.push_back(std::move(choose));
        if (shown.latency && !shown.testing) {
            RowAction detail;
            detail.name = shown.latency->cellText(AppLanguage::currentChoice());
            detail.toolTip = shown.latency->hintText(AppLanguage::currentChoice());
            // visualRect is in viewport coordinates, while an action's rectangle is relative to
            // its row: for a row at y 60 the cell's y of 60 becomes 0 here.
            detail.rect = pickerLatencyBox(cell).translated(-cell.topLeft());
            detail.press = [this, row] { openLatencyDetail(row); };
            actions.push_back(std::move(detail));
        }
        return actions;
    });
    spinner_ = new QTimer(this);
    spinner_->setInterval(100);
    connect(spinner_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees make a full turn, 1.2 seconds at 100 ms a tick. The delegate
        // shows the new value only through the repaint asked for next.
        spin_ = (spin_ + 1) % 12;
        list_->viewport()->update();
    });
    list_->viewport()->installEventFilter(this);
    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setFont(style::caption());
    error_->setContentsMargins(16, 0, 16, 0);
    error_->setWordWrap(true);
    style::setTextColor(*error_, QColor(Qt::red));
    frame.content({ui::grow(list_), error_});
    QPushButton* done = nullptr;
    frame.buttons({testAll_ = new QPushButton(pickerText("Test All"), this), ui::stretch(0), done = new QPushButton(pickerText("Done"), this)});
    done->setDefault(true);

    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(testAll_, &QPushButton::clicked, model_.get(), &ProxyGroupMembersModel::testAll);
    connect(search_, &QLineEdit::textEdited, model_.get(), &ProxyGroupMembersModel::setSearch);
    connect(model_.get(), &ProxyGroupMembersModel::changed, this, &ProxyGroupMembersView::render);
    // Comes last, because render touches the timer, the error label and the Test All button made
    // above.
    render();
}

ProxyGroupMembersView::~ProxyGroupMembersView() = default;

// Rebuilds the sheet from the model after each change. It is the one place that fills rows_, so a
// reference to a row must not be kept across it.
void ProxyGroupMembersView::render() {
    title_->setText(model_->groupName());
    live_ = model_->isLive();
    std::vector<ProxyGroupMemberRows::Row> rows;
    if (model_->offersAutomatic()) {
        ProxyGroupMemberRows::Row automatic;
        automatic.name = pickerText("Automatic");
        automatic.chosen = model_->isAutomaticChosen();
        rows.push_back(std::move(automatic));
    }
    bool testing = false;
    for (const auto& member : model_->members()) {
        // The order must match Row's fields. chosen and inUse are both bool, so swapping them
        // would still compile.
        rows.push_back({member.name, member.kind, member.latency, member.chosen, member.inUse, member.reference, member.symbol, member.testing});
        testing = testing || member.testing;
    }
    // Each change draws the rows anew: the keyboard's row stays current, by the member it shows.
    const CurrentRow current(*list_, [this](int row) {
        const auto& shown = rows_->rows();
        return std::size_t(row) < shown.size() ? std::optional(shown[std::size_t(row)].choice) : std::nullopt;
    });
    // The reset drops the list's current index, so current is built before it and restored after
    // it.
    rows_->setRows(std::move(rows));
    current.restore(*list_);
    // The spinners turn only while there is one.
    if (testing && !spinner_->isActive()) spinner_->start();
    if (!testing) spinner_->stop();
    const auto& error = model_->selectError();
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
    testAll_->setEnabled(model_->canTestAll());
}

// True means the choice reached the model, not that it was saved; a failure shows through
// selectError at the next render.
bool ProxyGroupMembersView::chooseRow(int row) {
    if (!live_ || row < 0 || std::size_t(row) >= rows_->rows().size()) return false;
    // Copied, because a changed signal raised inside choose runs render, which replaces the rows.
    const std::optional<OutboundReference> choice = rows_->rows()[std::size_t(row)].choice;
    model_->choose(choice);
    return true;
}

bool ProxyGroupMembersView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport()) {
        // The choice mark at a row's leading edge is its button.
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = list_->indexAt(mouse->position().toPoint());
            // The mark's area reaches from the row's edge over the 4 pixel margin to x 32, at the
            // row's full height.
            if (mouse->button() == Qt::LeftButton && index.isValid() && mouse->position().x() <= 4 + pickerChoiceWidth) {
                chooseRow(index.row());
                return true;
            }
            if (mouse->button() == Qt::LeftButton && index.isValid() && pickerLatencyBox(list_->visualRect(index)).contains(mouse->position().toPoint())) {
                openLatencyDetail(index.row());
                return true;
            }
        } else if (event->type() == QEvent::ToolTip) {
            const auto* help = static_cast<QHelpEvent*>(event);
            if (list_->indexAt(help->pos()).isValid() && help->pos().x() <= 4 + pickerChoiceWidth) {
                QToolTip::showText(help->globalPos(), pickerText("Use this member"), list_->viewport());
            } else {
                // Clears the mark's hint when the pointer rests elsewhere; tooltip events end here
                // either way.
                QToolTip::hideText();
            }
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Built from the row data, so names are not elided as in paint; as there, a running test goes
// before a reading.
QStringList ProxyGroupMembersView::rowLines() const {
    QStringList lines;
    for (const ProxyGroupMemberRows::Row& row : rows_->rows()) {
        QString line = row.chosen ? "[x] " : "[ ] ";
        line += row.name;
        if (!row.kind.isEmpty()) line += " <" + row.kind;
        if (row.testing) line += " ~" + QString::fromUtf8("\u2026");
        else if (row.latency) line += " ~" + row.latency->cellText(AppLanguage::currentChoice());
        lines << line;
    }
    return lines;
}

std::vector<QString> ProxyGroupMembersView::rowSymbols() const {
    std::vector<QString> symbols;
    for (const ProxyGroupMemberRows::Row& row : rows_->rows()) symbols.push_back(row.symbol ? QString::fromUtf8(row.symbol) : QString());
    return symbols;
}

// Counts the Automatic row: when it is offered, the first member is row 1.
int ProxyGroupMembersView::inUseRow() const {
    const auto& rows = rows_->rows();
    const auto found = std::find_if(rows.begin(), rows.end(), [](const ProxyGroupMemberRows::Row& row) { return row.inUse; });
    return found == rows.end() ? -1 : int(found - rows.begin());
}

QFrame* ProxyGroupMembersView::openLatencyDetail(int row) {
    if (row < 0 || std::size_t(row) >= rows_->rows().size()) return nullptr;
    const ProxyGroupMemberRows::Row& shown = rows_->rows()[std::size_t(row)];
    if (shown.testing || !shown.latency) return nullptr;
    // The previous detail is closed before a new one opens. detail_ is a QPointer and turns null
    // when its frame is deleted, so a dead frame is not touched here.
    if (detail_) detail_->close();
    const QRect cell = pickerLatencyBox(list_->visualRect(rows_->index(row)));
    detail_ = latencycell::openDetail(*shown.latency, *this, QRect(list_->viewport()->mapToGlobal(cell.topLeft()), cell.size()));
    return detail_;
}

} // namespace muvelo
