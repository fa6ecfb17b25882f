/*
 * Keeps a list of shown rows and edits it step by step until it equals the view model's current
 * entry list. Each shown row holds a shared pointer to the list it reads from plus an index, so
 * rows from an older and a newer list can stand side by side between turns. follow runs one
 * budgeted turn through changeTowards and queues another if work is left; each turn asks for the
 * list again and so heads for the newest one. Row texts and icons are made on first use and
 * cached.
 */
#include "app/connections/ConnectionEntriesModel.h"

#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/MainActor.h"
#include "app/uikit/Symbols.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

namespace muvelo {

const ConnectionDisplayEntry& ConnectionEntriesModel::Shown::entry() const { return (*list)[index]; }

ConnectionEntriesModel::ConnectionEntriesModel(ConnectionsViewModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model) {}

// The list is flat, so a valid parent has no rows under it.
int ConnectionEntriesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant ConnectionEntriesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::AccessibleTextRole || role == Qt::DisplayRole) {
        const auto& row = presentation(index.row());
        return QStringList{row.time, row.protocol.text, row.parentName.value_or(QString()), row.name,
                           row.hostName.value_or(QString()), row.destination, row.action.text}
            .join(' ');
    }
    return {};
}

// at throws for a row outside the list; a negative row becomes a huge index and throws too.
const ConnectionDisplayEntry& ConnectionEntriesModel::entry(int row) const { return shown_.at(static_cast<std::size_t>(row)).entry(); }

const ConnectionRowPresentation& ConnectionEntriesModel::presentation(int row) const {
    const Shown& shown = shown_.at(static_cast<std::size_t>(row));
    // Built on first request from the Discovery mode and default locale of that moment. Later
    // changes of these show after refreshPresentations drops the cached value.
    if (!shown.presentation) {
        const ConnectionDisplayEntry& entry = shown.entry();
        shown.presentation = ConnectionRowPresentation::make(entry.log, entry.label, entry.mergedCount, model_.isDiscoveryMode(), QLocale());
    }
    return *shown.presentation;
}

QIcon ConnectionEntriesModel::icon(int row) const {
    const ConnectionAppLabel& label = entry(row).label;
    // The parent's icon goes first; a null icon or another kind of source passes on to the next.
    for (const ConnectionAppLabel::Icon* source : {&label.parentIcon, &label.icon}) {
        if (const auto* file = std::get_if<ConnectionAppLabel::Icon::File>(&source->value)) {
            auto cached = fileIcons_.find(file->path);
            if (cached == fileIcons_.end()) {
                // The desktop's icon for the file's type; without an icon theme there may be none.
                cached = fileIcons_.emplace(file->path, QFileIconProvider().icon(QFileInfo(QString::fromStdString(file->path)))).first;
            }
            if (!cached->second.isNull()) return cached->second;
            continue;
        }
        const auto* app = std::get_if<ConnectionAppLabel::Icon::App>(&source->value);
        if (!app) continue;
        auto cached = appIcons_.find(app->bundleID);
        if (cached == appIcons_.end()) {
            const auto resolved = model_.sources().resolveApp(app->bundleID);
            // A failed lookup is cached as a null icon, so painting the row again does not repeat
            // it until follow clears the map.
            cached = appIcons_.emplace(app->bundleID, resolved ? resolved->icon : QIcon()).first;
        }
        if (!cached->second.isNull()) return cached->second;
    }
    return {};
}

// Compares the list pointers, not their contents, and also counts a waiting turn as not current.
bool ConnectionEntriesModel::isCurrent() const noexcept { return !scheduled_ && shownList_ == model_.sharedEntries(); }

void ConnectionEntriesModel::refreshPresentations() {
    for (const Shown& shown : shown_) shown.presentation.reset();
    // With no rows, the last index would be row -1, so nothing is emitted.
    if (!shown_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
}

void ConnectionEntriesModel::follow() {
    // Icons of apps long gone from the log are dropped once many have piled up.
    if (appIcons_.size() > 256) appIcons_.clear();
    if (fileIcons_.size() > 256) fileIcons_.clear();
    const bool done = changeTowards(model_.sharedEntries());
    // Runs after unfinished turns too, so the callback may see a list that is only partly changed.
    if (afterChanges_) afterChanges_();
    if (!done) scheduleTurn();
}

void ConnectionEntriesModel::scheduleTurn() {
    // At most one turn waits in the queue, however often follow is called meanwhile.
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before follow, which otherwise could not queue the next turn.
            scheduled_ = false;
            follow();
        },
        Qt::QueuedConnection);
}

namespace {

// Decides whether a row is redrawn. A field that the row shows but this list lacks could change
// without the view being told.
bool sameLogRow(const ConnectionLogDTO& a, const ConnectionLogDTO& b) {
    const auto fields = [](const ConnectionLogDTO& r) {
        return std::tie(r.id, r.timestamp, r.bundleID, r.parentBundleID, r.appPath, r.protocolType, r.destination, r.sniHostname,
                        r.proxyName, r.action, r.dnsResolution, r.matchedRuleID, r.matchLevel, r.matchedVia, r.failureReason,
                        r.directFallbackReason, r.directEntryName, r.outboundInterfaceName, r.proxyGroups, r.frontProxies,
                        r.dnsLookup);
    };
    return fields(a) == fields(b);
}

bool sameShownEntry(const ConnectionDisplayEntry& a, const ConnectionDisplayEntry& b) {
    return a.id == b.id && a.mergedCount == b.mergedCount && a.oldestTimestamp == b.oldestTimestamp && a.label == b.label &&
           sameLogRow(a.log, b.log);
}

} // namespace

// Removes, then places, then trims. Nothing is remembered when the budget runs out: the next turn
// starts from the top, and rows already in place cost no budget.
bool ConnectionEntriesModel::changeTowards(const std::shared_ptr<const std::vector<ConnectionDisplayEntry>>& target) {
    if (shownList_ == target) return true;
    const std::vector<ConnectionDisplayEntry>& wanted = *target;
    std::size_t budget = rowsPerTurn;
    std::unordered_map<UUID, std::size_t> wantedAt;
    wantedAt.reserve(wanted.size());
    for (std::size_t j = 0; j < wanted.size(); ++j) wantedAt.try_emplace(wanted[j].id, j);
    // Rows no longer wanted go first, from the bottom up, a run at a time.
    for (std::size_t end = shown_.size(); end > 0 && budget > 0;) {
        if (wantedAt.contains(shown_[end - 1].entry().id)) {
            --end;
            continue;
        }
        // Example: with A, B, C, D shown and A, D wanted, the run grows from C up to B, rows 1 to
        // 2 go in one step and 98 of 100 remain. Working upwards leaves the positions still to be
        // checked unchanged.
        std::size_t begin = end - 1;
        while (begin > 0 && end - begin < budget && !wantedAt.contains(shown_[begin - 1].entry().id)) --begin;
        beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
        shown_.erase(shown_.begin() + static_cast<std::ptrdiff_t>(begin), shown_.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
        budget -= end - begin;
        end = begin;
    }
    if (budget == 0) return false;
    std::unordered_set<UUID> shownIDs;
    shownIDs.reserve(shown_.size());
    for (const Shown& shown : shown_) shownIDs.insert(shown.entry().id);
    // Then, place by place, the wanted entry: kept (and changed where it differs), moved up from
    // below, or inserted with the new ones after it.
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        // At this point rows 0 to j - 1 already match the wanted entries, so j is at most the
        // number of shown rows.
        const ConnectionDisplayEntry& want = wanted[j];
        if (j >= shown_.size() || shown_[j].entry().id != want.id) {
            if (budget == 0) return false;
            std::size_t from = j + 1;
            if (shownIDs.contains(want.id)) {
                while (from < shown_.size() && shown_[from].entry().id != want.id) ++from;
            } else {
                // An identifier that is not shown skips the search; the end position means insert.
                from = shown_.size();
            }
            if (from < shown_.size()) {
                beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(j));
                // Lifts one row to place j and shifts those between down by one: A, B, C with C
                // wanted first becomes C, A, B. The moved row is then compared below like a kept
                // one.
                std::rotate(shown_.begin() + static_cast<std::ptrdiff_t>(j), shown_.begin() + static_cast<std::ptrdiff_t>(from),
                            shown_.begin() + static_cast<std::ptrdiff_t>(from) + 1);
                endMoveRows();
                --budget;
            } else {
                // Gathers neighbouring new entries into one insertion, as far as the budget
                // allows.
                std::size_t run = j + 1;
                while (run < wanted.size() && run - j < budget && !shownIDs.contains(wanted[run].id)) ++run;
                beginInsertRows({}, static_cast<int>(j), static_cast<int>(run - 1));
                std::vector<Shown> added;
                added.reserve(run - j);
                for (std::size_t k = j; k < run; ++k) added.push_back(Shown{target, k, std::nullopt});
                shown_.insert(shown_.begin() + static_cast<std::ptrdiff_t>(j), std::make_move_iterator(added.begin()),
                              std::make_move_iterator(added.end()));
                endInsertRows();
                for (std::size_t k = j; k < run; ++k) shownIDs.insert(wanted[k].id);
                budget -= std::min(budget, run - j);
                // The loop's own increment then continues at run; the inserted rows already read
                // from the target.
                j = run - 1;
                continue;
            }
        }
        Shown& shown = shown_[j];
        // The address test spares the field comparison for rows that an earlier turn already
        // pointed at this list.
        if (&shown.entry() != &want && !sameShownEntry(shown.entry(), want)) {
            if (budget == 0) return false;
            shown = Shown{target, j, std::nullopt};
            emit dataChanged(index(static_cast<int>(j)), index(static_cast<int>(j)));
            --budget;
        } else {
            // The same entry in the new list: the row now reads it there.
            shown.list = target;
            // The built presentation is kept, and the old list can be freed once nothing holds it.
            shown.index = j;
        }
    }
    // What is left below the wanted entries repeats an identifier.
    if (shown_.size() > wanted.size()) {
        beginRemoveRows({}, static_cast<int>(wanted.size()), static_cast<int>(shown_.size() - 1));
        shown_.resize(wanted.size());
        endRemoveRows();
    }
    // Set at full completion alone; the early returns leave it as it was.
    shownList_ = target;
    return true;
}


} // namespace muvelo
