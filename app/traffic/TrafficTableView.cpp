/*
 * Shows a tree of traffic rows in a QTableView. setRows stores the rows, and rebuild flattens them
 * with the open ids, makes a line of finished texts from each and hands the lines to the model,
 * from whose roles the delegate paints. The model tells a change of structure from a change of
 * texts, as only the first resets the view and needs the uncounted notes placed again. Mouse and
 * keyboard both act through toggle, which changes the open ids and rebuilds. A language or palette
 * change empties the model before rebuilding.
 */
#include "app/traffic/TrafficTableView.h"

#include "app/uikit/AccessibleText.h"

#include "app/shell/AppLanguage.h"
#include "app/traffic/TrafficBytes.h"
#include "app/traffic/TrafficPageView.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyledItemDelegate>

#include <algorithm>
#include <map>
#include <utility>

namespace muvelo {
namespace {

QString tableText(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

constexpr int tableInset = 16;
constexpr int columnGap = 12;
constexpr int disclosureWidth = 14;
constexpr int depthIndent = 16;

// Compares the structure of the lines and leaves their texts to sameTexts. `counted` belongs here
// because an uncounted line carries a widget across its figure columns, which has to be placed
// anew when the flag changes.
bool sameLines(const std::vector<TrafficTableLine>& a, const std::vector<TrafficTableLine>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].depth != b[i].depth || a[i].opens != b[i].opens || a[i].isOpen != b[i].isOpen ||
            a[i].counted != b[i].counted)
            return false;
    }
    return true;
}

// Meant for lines whose structure is already equal. QIcon has no comparison of its own, so cache
// keys stand in; two icons that look alike but were made separately differ, which costs a repaint
// and nothing more.
bool sameTexts(const TrafficTableLine& a, const TrafficTableLine& b) {
    return a.title == b.title && a.secondaryTitle == b.secondaryTitle && a.detail == b.detail && a.titleTip == b.titleTip && a.up == b.up &&
           a.down == b.down && a.connections == b.connections && a.icon.has_value() == b.icon.has_value() &&
           (!a.icon || a.icon->cacheKey() == b.icon->cacheKey());
}

// Draws a line's cells the way the page's cards draw their text: indented names with the disclosure,
// figures right-aligned in monospaced digits, a separator inset from the card's edges between lines.
class TrafficLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The base class's paint is not called, so whatever a cell shows is drawn here. The view
    // shares one painter among its cells, and the save and restore keep this cell's pen and font
    // out of the next.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QRect cell = option.rect;
        const QPalette& palette = option.palette;
        const int column = index.column();
        painter->save();
        // The table selects nothing, so the line the keyboard is on is marked here.
        if (option.state & QStyle::State_HasFocus) {
            QColor mark = palette.color(QPalette::Highlight);
            mark.setAlphaF(0.2);
            painter->fillRect(cell, mark);
        }
        // Each cell draws its own piece of the separator along its top edge. Only the outer two
        // columns are inset, so the pieces meet as one line.
        if (index.row() > 0) {
            const int left = cell.left() + (column == TrafficTableModel::name ? tableInset : 0);
            const int right = column == TrafficTableModel::connectionCount ? cell.right() - tableInset : cell.right();
            painter->setPen(style::separator(palette));
            painter->drawLine(left, cell.top(), right, cell.top());
        }
        if (column == TrafficTableModel::name) {
            // A line at depth 2 starts 16 + 2 * 16 = 48 pixels from the cell's left edge.
            // mouseReleaseEvent repeats this sum to find the disclosure, so the two have to change
            // together.
            int x = cell.left() + tableInset + index.data(TrafficTableModel::depthRole).toInt() * depthIndent;
            if (index.data(TrafficTableModel::opensRole).toBool()) {
                const bool isOpen = index.data(TrafficTableModel::openRole).toBool();
                const QIcon chevron = symbolIcon(isOpen ? "chevron.down" : "chevron.right");
                chevron.paint(painter, QRect(x, cell.top(), disclosureWidth, cell.height()));
            }
            // Lines without a disclosure keep its room too, so that names at one depth line up.
            x += disclosureWidth + 4;
            const QVariant decoration = index.data(Qt::DecorationRole);
            if (decoration.canConvert<QIcon>()) {
                const QIcon icon = decoration.value<QIcon>();
                icon.paint(painter, QRect(x, cell.top() + (cell.height() - 16) / 2, 16, 16));
                x += 16 + 6;
            }
            // In a very narrow column the subtraction can fall below zero, and the width then
            // stays at 0.
            const QRect textRect(x, cell.top(), std::max(0, cell.right() - columnGap - x), cell.height());
            painter->setFont(option.font);
            painter->setPen(index.data(TrafficTableModel::secondaryRole).toBool() ? style::secondaryText(palette)
                                                                                 : palette.color(QPalette::Text));
            const QString title = index.data(Qt::DisplayRole).toString();
            const QString detail = index.data(TrafficTableModel::detailRole).toString();
            // The title comes first; the detail that tells it apart takes what room is left, and at
            // least enough to be seen.
            const int detailRoom = detail.isEmpty() ? 0 : std::min(option.fontMetrics.horizontalAdvance(detail) + 8, textRect.width() / 2);
            // With 200 pixels of room, a detail 60 wide holds back 68 and leaves the title 132; a
            // detail 300 wide is held to 100, so the title keeps half.
            const QString shownTitle = option.fontMetrics.elidedText(title, Qt::ElideRight, textRect.width() - detailRoom);
            painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, shownTitle);
            if (!detail.isEmpty()) {
                // Measured from the title as shown, not from the room held back, so a short title
                // leaves the detail more than its half.
                const int after = option.fontMetrics.horizontalAdvance(shownTitle) + 8;
                const QRect detailRect = textRect.adjusted(after, 0, 0, 0);
                painter->setPen(style::secondaryText(palette));
                // Eliding in the middle keeps both ends of a path, and so its file name, in view.
                painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                                  option.fontMetrics.elidedText(detail, Qt::ElideMiddle, detailRect.width()));
            }
        } else if (index.data(TrafficTableModel::countedRole).toBool()) {
            // Only counted lines come here; on the others placeUncountedNotes lays a widget over
            // the figure columns.
            const int right = column == TrafficTableModel::connectionCount ? tableInset : 0;
            const QRect textRect = cell.adjusted(columnGap, 0, -right, 0);
            painter->setFont(style::monospacedBody());
            painter->setPen(palette.color(QPalette::Text));
            painter->drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), TrafficTableView::lineHeight};
    }
};

} // namespace

// ---- model ----

int TrafficTableModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent has no rows; Qt asks this of flat
    // models.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TrafficTableLine& line = lines_[static_cast<std::size_t>(index.row())];
    // These roles describe the whole line and answer alike in any column. keyPressEvent depends on
    // that, since the current cell may be in a figure column.
    switch (role) {
        case depthRole: return line.depth;
        case opensRole: return line.opens;
        case openRole: return line.isOpen;
        case idRole: return QString::fromStdString(line.id);
        case countedRole: return line.counted;
        case secondaryRole: return line.secondaryTitle;
        case detailRole: return line.detail;
        default: break;
    }
    const int column = index.column();
    if (column == name) {
        if (role == Qt::DisplayRole) return line.title;
        // The delegate paints the detail separately from the display text, so it is joined on here
        // for screen readers, which would otherwise hear the same name for two processes.
        if (role == Qt::AccessibleTextRole) return line.detail.isEmpty() ? line.title : line.title + QStringLiteral(", ") + line.detail;
        if (role == Qt::DecorationRole && line.icon) return *line.icon;
        if (role == Qt::ToolTipRole && !line.titleTip.isEmpty()) return line.titleTip;
        if (role == Qt::AccessibleDescriptionRole && line.opens)
            return tableText(line.isOpen ? "Collapse" : "Expand");
        return {};
    }
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    // An uncounted line answers nothing, because a zero would say that no traffic was carried.
    if (role != Qt::DisplayRole || !line.counted) return {};
    if (column == upload) return line.up;
    if (column == download) return line.down;
    return line.connections;
}

// Takes over the lines and reports how much changed. A reset makes the view drop its index widgets
// and its current cell, so it is kept for a changed structure; new figures alone go out as
// dataChanged and leave both in place.
TrafficTableModel::Change TrafficTableModel::setLines(std::vector<TrafficTableLine> lines) {
    if (!sameLines(lines_, lines)) {
        beginResetModel();
        lines_ = std::move(lines);
        endResetModel();
        return Change::lines;
    }
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (sameTexts(lines_[i], lines[i])) continue;
        if (!first) first = i;
        last = i;
    }
    // The new lines have to be in place before the signal, since a view reads the model again in
    // answer to it.
    lines_ = std::move(lines);
    if (!first) return Change::none;
    emit dataChanged(index(static_cast<int>(*first), 0), index(static_cast<int>(last), columnCount_ - 1));
    return Change::texts;
}

// ---- view ----

TrafficTableView::TrafficTableView(TrafficPageSources& sources, QWidget* parent)
    : QTableView(parent), sources_(sources), model_(this) {
    setObjectName("TrafficTableView");
    setAccessibleTexts(*this, "Traffic by rule, app and outbound");
    setModel(&model_);
    // The view owns the delegate as its parent; setItemDelegate takes no ownership.
    setItemDelegate(new TrafficLineDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    setWordWrap(false);
    // The page scrolls; the table is as tall as its lines.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(lineHeight);
    verticalHeader()->setMinimumSectionSize(lineHeight);
    horizontalHeader()->setMinimumSectionSize(0);
    horizontalHeader()->setSectionResizeMode(TrafficTableModel::name, QHeaderView::Stretch);
    // In column order from upload on, hence `column - 1` below. Each width includes the gap the
    // delegate takes off on the left, and the last also the inset at the card's right edge.
    const int widths[] = {uploadWidth + columnGap, downloadWidth + columnGap, connectionsWidth + columnGap + tableInset};
    for (int column = TrafficTableModel::upload; column <= TrafficTableModel::connectionCount; ++column) {
        horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
        horizontalHeader()->resizeSection(column, widths[column - 1]);
    }
    // The card's background shows through; only the base is cleared, so the separator's mix of the
    // window colours stays as the page's other dividers have it.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    viewport()->setAutoFillBackground(false);
    // Leaves the stretching name column at least 16 + 14 + 120 = 150 pixels beside the fixed ones.
    setMinimumWidth(tableInset + disclosureWidth + 120 + widths[0] + widths[1] + widths[2]);
    // The height before any rows are set; rebuild takes the same sum as its lower bound.
    setFixedHeight(112 + 8);
}

// The open ids are left alone, so opened rows stay open over a reload. The existing subjects are
// fetched each time because a deletion alone can mark a row as deleted while its name and figures
// stay equal.
void TrafficTableView::setRows(std::vector<TrafficTableRow> rows, const std::string& locale) {
    // A reload that brings the same rows, of the same subjects still there, rewrites nothing.
    std::optional<std::set<UUID>> existing = sources_.existingSubjects();
    // `built_` lets the first call through even when it brings no rows and so equals the initial
    // state.
    if (built_ && rows == rows_ && locale == locale_ && existing == existing_) return;
    rows_ = std::move(rows);
    locale_ = locale;
    existing_ = std::move(existing);
    rebuild();
}

// erase answers 1 for an open row, which is thereby closed, and 0 for a closed one, which is then
// added.
void TrafficTableView::toggle(const std::string& id) {
    if (!open_.erase(id)) open_.insert(id);
    rebuild();
}

// Read from the model, so these are the ids of the last rebuild in drawing order, without the rows
// below closed ones.
std::vector<std::string> TrafficTableView::shownIDs() const {
    std::vector<std::string> ids;
    ids.reserve(model_.lines().size());
    for (const TrafficTableLine& line : model_.lines()) ids.push_back(line.id);
    return ids;
}

namespace {

// The subject a row of rules or outbounds stands for: its id ends in "/" and a UUID.
std::optional<UUID> subjectOfRow(const std::string& id) {
    // "/" and a UUID make 37 characters, the shortest id that passes. The size test has to come
    // first, as it keeps the index of the slash from wrapping below zero.
    constexpr std::size_t uuidLength = 36;
    if (id.size() <= uuidLength || id[id.size() - uuidLength - 1] != '/') return std::nullopt;
    return UUID::fromString(std::string_view(id).substr(id.size() - uuidLength));
}

// How a process is told from another that shows the same app: its program's file name for a path,
// else the identifier MuveloCore named it by.
QString processDetail(const std::string& key, bool whole) {
    // "cli:/usr/bin/git" gives "git" in short and "/usr/bin/git" as a whole; a key without a
    // leading slash, such as "com.example.tool", reads the same both ways.
    std::string_view shown = key;
    if (shown.starts_with("cli:")) shown.remove_prefix(4);
    if (!whole && shown.starts_with('/')) {
        // A path that ends in a slash has no file name after it and is kept as it is.
        const auto slash = shown.find_last_of('/');
        if (slash + 1 < shown.size()) shown.remove_prefix(slash + 1);
    }
    return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

// Lines of one name next to each other (an app's row and its processes', or two processes' of one app)
// say which process each is.
void tellProcessesApart(std::vector<TrafficTableLine>& lines, const std::vector<const TrafficTableRow*>& rows) {
    // The parent of each line: the nearest line before it one level up.
    std::vector<std::optional<std::size_t>> parents(lines.size());
    // Holds the chain of lines that can still be a parent; a line of equal or lesser depth ends
    // those before it. Depths 0, 1, 1, 0 give the parents none, 0, 0, none.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        while (!open.empty() && lines[open.back()].depth >= lines[i].depth) open.pop_back();
        if (!open.empty()) parents[i] = open.back();
        open.push_back(i);
    }
    // Needs `rows` to run parallel to `lines`. A row that is no process answers null and takes no
    // part in the grouping below.
    const auto keyOf = [&](std::size_t i) -> const std::string* {
        const auto* process = std::get_if<TrafficTableRow::Process>(&rows[i]->title);
        return process ? &process->key : nullptr;
    };
    // Top-level lines share the key none, which sorts first, and a parent's index is lower than
    // its children's. A process line is thus handled among its siblings before it is handled with
    // its own children, and if both find a line of the same title, the later detail stands.
    std::map<std::optional<std::size_t>, std::vector<std::size_t>> families;
    for (std::size_t i = 0; i < lines.size(); ++i) families[parents[i]].push_back(i);
    for (auto& [parent, members] : families) {
        std::vector<std::size_t> family = members;
        if (parent) family.push_back(*parent);
        std::map<QString, std::vector<std::size_t>> byTitle;
        for (std::size_t i : family) {
            // Grouped by the title as shown, so two different keys that resolve to one app's name
            // fall together.
            if (keyOf(i)) byTitle[lines[i].title].push_back(i);
        }
        for (auto& [title, same] : byTitle) {
            if (same.size() < 2) continue;
            std::map<QString, int> seen;
            // "/usr/bin/python3" and "/opt/bin/python3" both shorten to "python3", count 2 and so
            // show their whole paths, while "/opt/bin/python3.12" in the same group counts 1 and
            // keeps its short form.
            for (std::size_t i : same) ++seen[processDetail(*keyOf(i), false)];
            for (std::size_t i : same) {
                const QString shortForm = processDetail(*keyOf(i), false);
                lines[i].detail = seen[shortForm] > 1 ? processDetail(*keyOf(i), true) : shortForm;
            }
        }
    }
}

} // namespace

// Makes the finished texts of one row. They depend on the open ids, the locale, the language and
// the sources, so a change to any of these shows only after a rebuild. With `existing` none it is
// not known what is gone, and no named row is marked as deleted.
TrafficTableLine TrafficTableView::lineOf(const TrafficTableRow& row, int depth, const std::optional<std::set<UUID>>& existing) const {
    TrafficTableLine line;
    line.id = row.id;
    line.depth = depth;
    line.opens = row.children.has_value();
    line.isOpen = line.opens && open_.count(row.id) > 0;
    using R = TrafficTableRow;
    const auto& title = row.title;
    if (auto* named = std::get_if<R::Named>(&title)) {
        line.title = QString::fromStdString(named->name);
        // A rule or outbound that is gone keeps its name here; it is said to be gone, so that a
        // re-made one of the same name is not taken for it.
        if (const auto subject = subjectOfRow(row.id); subject && existing && !existing->count(*subject)) line.detail = tableText("Deleted");
    } else if (std::holds_alternative<R::Removed>(title)) {
        line.title = tableText("Deleted");
        line.secondaryTitle = true;
    } else if (std::holds_alternative<R::DefaultRoute>(title)) {
        line.title = tableText("Default");
    } else if (std::holds_alternative<R::Discovery>(title)) {
        line.title = tableText("Discovery Mode");
    } else if (auto* domain = std::get_if<R::Domain>(&title)) {
        // "(other)" is a marker and not a domain, so it gets a translated title in the secondary
        // colour.
        const bool other = domain->key == "(other)";
        line.title = other ? tableText("Other") : QString::fromStdString(domain->key);
        line.secondaryTitle = other;
    } else if (auto* outcome = std::get_if<R::Outcome>(&title)) {
        const char* key = "Through Proxy";
        switch (outcome->outcome) {
            case TrafficOutcome::proxied: key = "Through Proxy"; break;
            case TrafficOutcome::direct: key = "Direct"; break;
            case TrafficOutcome::directEntry: key = "Direct Entry"; break;
            case TrafficOutcome::directFallback: key = "Direct Fallback"; break;
            case TrafficOutcome::blocked: key = "Blocked"; break;
        }
        line.title = tableText(key);
    } else if (auto* process = std::get_if<R::Process>(&title)) {
        const bool unknown = process->key == "unknown";
        // "unknown" is a marker as well and is not looked up. A key that resolves to no app keeps
        // its own text as the title, and in both cases the placeholder icon is used.
        std::optional<TrafficPageSources::App> app = unknown ? std::nullopt : sources_.resolvedApp(process->key);
        line.icon = app && !app->icon.isNull() ? app->icon : symbolIcon("app.dashed");
        if (unknown) {
            line.title = tableText("Unknown");
            line.secondaryTitle = true;
        } else {
            line.title = app ? app->name : QString::fromStdString(process->key);
            line.titleTip = QString::fromStdString(process->key).toHtmlEscaped();
        }
    }
    line.counted = row.counts.has_value();
    if (row.counts) {
        // The count follows the same locale as the byte figures beside it, not the system's
        // default.
        const QLocale locale(QString::fromStdString(locale_));
        line.up = QString::fromStdString(formatTrafficBytes(row.counts->up, locale_));
        line.down = QString::fromStdString(formatTrafficBytes(row.counts->down, locale_));
        line.connections = locale.toString(static_cast<qulonglong>(row.counts->connections));
    }
    return line;
}

void TrafficTableView::rebuild() {
    built_ = true;
    std::vector<TrafficTableLine> lines;
    // Runs parallel to `lines`. The pointers lead into `rows_`, which must not change before
    // tellProcessesApart is done with them.
    std::vector<const TrafficTableRow*> shown;
    for (const TrafficVisibleRow& visible : flattenTrafficRows(rows_, open_)) {
        lines.push_back(lineOf(*visible.row, visible.depth, existing_));
        shown.push_back(visible.row);
    }
    // Comes after the loop because it compares the titles of all lines, and before setLines so
    // that a changed detail is noticed there.
    tellProcessesApart(lines, shown);
    const int count = static_cast<int>(lines.size());
    // When only texts changed, the notes placed earlier are still on the right lines, so they are
    // left alone.
    if (model_.setLines(std::move(lines)) == TrafficTableModel::Change::lines) placeUncountedNotes();
    // No lines, or only a few, still give 120 pixels; beyond that the table grows line by line.
    setFixedHeight(std::max(112 + 8, count * lineHeight + 8));
}

// The few rules whose traffic is not counted keep the note and its explanation as widgets.
void TrafficTableView::placeUncountedNotes() {
    // Spans go by row number and not by line, so the old ones are cleared first; a counted line
    // now in such a row would otherwise have its figure cells merged.
    clearSpans();
    const auto& lines = model_.lines();
    for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
        if (lines[static_cast<std::size_t>(row)].counted) continue;
        setSpan(row, TrafficTableModel::upload, 1, TrafficTableModel::columnCount_ - TrafficTableModel::upload);
        auto* box = new QWidget;
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, tableInset, 0);
        layout->setSpacing(4);
        // The stretch pushes the note to the right, where other lines have their figures.
        layout->addStretch(1);
        auto* note = new QLabel(tableText("Not Counted"), box);
        note->setTextFormat(Qt::PlainText);
        note->setFont(style::body());
        style::followTextColor(*note, style::secondaryText);
        layout->addWidget(note);
        layout->addWidget(HelpGlyph::explaining("This rule's traffic is sent by this computer directly and does not pass through Muvelo.", box));
        // The view takes ownership of the box and deletes it when the model is reset, which is why
        // it was made without a parent.
        setIndexWidget(model_.index(row, TrafficTableModel::upload), box);
    }
}

void TrafficTableView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == TrafficTableModel::name &&
        index.data(TrafficTableModel::opensRole).toBool()) {
        const int x = visualRect(index).left() + tableInset + index.data(TrafficTableModel::depthRole).toInt() * depthIndent;
        const int pointed = event->position().toPoint().x();
        // The disclosure answers 4 pixels beyond either side: at depth 1, in a cell that starts at
        // 0, x is 32 and the pixels 28 to 49 count. A release elsewhere on the line goes to the
        // base class.
        if (pointed >= x - 4 && pointed < x + disclosureWidth + 4) {
            // The toggle resets the model and ends the life of `index`, so the id is copied out
            // first and the handler returns without using the index again.
            toggle(index.data(TrafficTableModel::idRole).toString().toStdString());
            event->accept();
            return;
        }
    }
    QTableView::mouseReleaseEvent(event);
}

void TrafficTableView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex index = currentIndex();
    if (index.isValid() && index.data(TrafficTableModel::opensRole).toBool()) {
        const bool isOpen = index.data(TrafficTableModel::openRole).toBool();
        const int key = event->key();
        // Space works both ways, while Right only opens and Left only closes. Right on an open
        // line or Left on a closed one falls through to the base class, which moves the current
        // cell.
        if (key == Qt::Key_Space || (key == Qt::Key_Right && !isOpen) || (key == Qt::Key_Left && isOpen)) {
            // Noted before the toggle, whose reset loses the current cell. The line keeps its
            // number, since its children come and go below it, so the keyboard can carry on from
            // the same place.
            const int row = index.row();
            toggle(index.data(TrafficTableModel::idRole).toString().toStdString());
            setCurrentIndex(model_.index(row, TrafficTableModel::name));
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

// `built_` holds the rebuild back until rows have been set; the constructor's own setPalette can
// already bring a palette change here.
void TrafficTableView::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    // The texts and the uncounted notes follow the language and the palette.
    if ((event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) && built_) {
        // A rebuild alone would find the structure unchanged and leave the note widgets with their
        // old texts. Emptying the model first makes any lines count as new, so the reset and fresh
        // notes follow; the open ids are not touched.
        model_.setLines({});
        rebuild();
    }
}

} // namespace muvelo
