/*
 * Keeps a copy of the stored log entries in memory, filters them for the list and exports or
 * clears them. load() reads the newest entries at once and, when there may be more, has a
 * background read replace them with the whole log. `generation_` tells whether such a read is
 * still current when it returns. `logs_` is touched only on the main actor, and each replacement
 * is followed by logsChanged, because filteredLogs hands out pointers into it. Export works on its
 * own copies and passes the text through formatting and redaction before writing.
 */
#include "app/activity/ActivityViewModel.h"

#include "app/activity/ActivityLogger.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/system/FileManager.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <memory>

#include <asio/post.hpp>

namespace muvelo {

namespace {

// Copies every value out of the stored object, so a row can cross from the background thread and
// outlive the context it was read with. The identity is derived once here because the search tests
// it for row after row.
ActivityRow rowOf(const ActivityLog& log) {
    ActivityRow row;
    row.id = log.id();
    row.timestamp = log.timestamp();
    row.level = log.level();
    row.category = log.category();
    row.title = QString::fromStdString(log.title());
    if (auto details = log.details()) row.details = QString::fromStdString(*details);
    row.metadata = log.metadata();
    if (auto identity = ActivityLogExportFormatter::identity(row.metadata)) row.identity = QString::fromStdString(*identity);
    row.repeatCount = log.repeatCount();
    return row;
}

// Built at the first call and indexed by the category's value, so the cases must be listed in
// value order from 0. The word is the untranslated one. fromUtf8 gets only a pointer, so
// displayWord has to return null-terminated text.
const QString& categoryWord(ActivityLogCategory category) {
    static const std::vector<QString> words = [] {
        std::vector<QString> all;
        for (ActivityLogCategory c : activityLogCategoryAllCases()) all.push_back(QString::fromUtf8(displayWord(c).data()));
        return all;
    }();
    return words[static_cast<std::size_t>(category)];
}

} // namespace

ActivityLogExportEntry ActivityRow::exportEntry() const {
    return {timestamp,
            level,
            category,
            title.toStdString(),
            details ? std::optional<std::string>(details->toStdString()) : std::nullopt,
            metadata,
            repeatCount};
}

ActivityViewModel::ActivityViewModel(ActivityLogger& log, asio::any_io_executor background,
                                     std::shared_ptr<ActivityExportServices> services, QObject* parent)
    : QObject(parent), log_(log), background_(std::move(background)), services_(std::move(services)) {}

// Cuts before comparing, so typing beyond the limit leaves the text equal and causes no signal and
// no new filtering.
void ActivityViewModel::setSearchText(const QString& text) {
    const QString bounded = text.left(maximumSearchLength);
    if (bounded == searchText_) return;
    searchText_ = bounded;
    emit searchTextChanged();
}

void ActivityViewModel::setLevelFilter(std::optional<ActivityLogLevel> level) {
    if (level == levelFilter_) return;
    levelFilter_ = level;
    emit levelFilterChanged();
}

// Only stores the pointer, without owning it; the rows stay as they were until load() is called.
void ActivityViewModel::attach(platform::store::ModelContext* context) {
    if (context == modelContext_) return;
    modelContext_ = context;
    emit modelContextChanged();
}

namespace {

// exportText depends on this order, as it reverses the rows. No limit means the whole log.
platform::store::FetchDescriptor newestFirst(std::optional<std::int64_t> limit) {
    return platform::store::FetchDescriptor(LogSchemaV1::activityLog, std::nullopt, {{"timestamp", false}}, limit);
}

// An empty optional means the read failed; an empty log gives an empty vector.
std::optional<std::vector<ActivityRow>> readRows(platform::store::ModelContext& context, std::optional<std::int64_t> limit) {
    try {
        const auto objects = context.fetch(newestFirst(limit));
        std::vector<ActivityRow> rows;
        rows.reserve(objects.size());
        for (const auto& object : objects) rows.push_back(rowOf(ActivityLog(object)));
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every entry of the log, read through a context of its own on the calling thread.
std::optional<std::vector<ActivityRow>> readAll(ModelContainer& container) {
    try {
        std::unique_ptr<platform::store::ModelContext> context = container.makeContext();
        return readRows(*context, std::nullopt);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void ActivityViewModel::load() {
    if (!modelContext_) return;
    // Makes the result of a background read that is still running outdated.
    ++generation_;
    // The background read needs the container kept alive: the activity logger's is.
    const std::shared_ptr<ModelContainer>& container = log_.container();
    // The background read goes through the logger's container, so it is valid only if the attached
    // context is that container's own. With another context everything is read here without a
    // limit.
    const bool background = container && &container->mainContext() == modelContext_;
    auto rows = readRows(*modelContext_, background ? std::optional<std::int64_t>(firstRows) : std::nullopt);
    // Getting exactly as many rows as asked for means there may be more; one fewer proves the log
    // was read whole.
    const bool partial = background && rows && static_cast<std::int64_t>(rows->size()) == firstRows;
    // A failed read leaves an empty list instead of the former rows.
    logs_ = rows ? std::move(*rows) : std::vector<ActivityRow>{};
    emit logsChanged();
    if (partial) readEverythingInBackground();
}

void ActivityViewModel::readEverythingInBackground() {
    // One read runs at a time. If load() runs twice, the second call only sets `readAgain_`; when
    // the first read returns, its rows are dropped and a new read starts with the newer
    // generation.
    if (readingInBackground_) {
        readAgain_ = true;
        return;
    }
    readingInBackground_ = true;
    readAgain_ = false;
    // The view model may be destroyed while the work is queued. The background step never touches
    // it, and the final step tests the pointer on the main actor.
    QPointer<ActivityViewModel> self(this);
    const std::shared_ptr<ModelContainer> container = log_.container();
    const asio::any_io_executor actor = MainActor::current().executor();
    const std::uint64_t generation = generation_;
    // Started behind what the main actor has queued already (the first frame of a page just shown), so
    // that the long read does not compete with it.
    asio::post(actor, [self, container, actor, generation, background = background_] {
        asio::post(background, [self, container, actor, generation] {
            auto rows = std::make_shared<std::optional<std::vector<ActivityRow>>>(readAll(*container));
            asio::post(actor, [self, rows, generation] {
            if (!self) return;
            // Cleared before the restart below, which would otherwise see a read in progress and
            // only set the flag again.
            self->readingInBackground_ = false;
            if (self->readAgain_) {
                self->readEverythingInBackground();
                return;
            }
            // Reached when a later load() needed no background read: its rows are complete and
            // newer than these.
            if (generation != self->generation_) return;
            self->logs_ = rows->has_value() ? std::move(**rows) : std::vector<ActivityRow>{};
            emit self->logsChanged();
            emit self->loaded();
            });
        });
    });
}

// A second call while observing does nothing, so saves are not handled twice. The main actor's
// executor is passed along because load() must run there.
void ActivityViewModel::observeSaves() {
    if (saves_) return;
    QPointer<ActivityViewModel> self(this);
    saves_ = storeDidSavePublisher(entityNames(LogSchemaV1::schema().entities), [self] {
        if (self) self->load();
    }, MainActor::current().executor());
}

void ActivityViewModel::stopObservingSaves() {
    saves_.reset();
}

// A row must pass the level filter and then contain the search text in at least one of title,
// details, category word or identity, ignoring case. Other metadata is not searched.
bool ActivityViewModel::matches(const ActivityRow& row) const {
    if (levelFilter_ && *levelFilter_ != row.level) return false;
    if (searchText_.isEmpty()) return true;
    const auto has = [this](const QString& text) { return text.contains(searchText_, Qt::CaseInsensitive); };
    if (has(row.title)) return true;
    if (row.details && has(*row.details)) return true;
    if (has(categoryWord(row.category))) return true;
    return row.identity && has(*row.identity);
}

// The pointers lead into `logs_` and hold until it is next replaced or cleared; a caller that
// waits in between must copy the rows.
std::vector<const ActivityRow*> ActivityViewModel::filteredLogs() const {
    std::vector<const ActivityRow*> filtered;
    filtered.reserve(logs_.size());
    for (const ActivityRow& row : logs_) {
        if (matches(row)) filtered.push_back(&row);
    }
    return filtered;
}

// Removes every entry, whatever the filter shows. The rows in memory go only after the save
// succeeded, so a failure leaves the list as it was.
void ActivityViewModel::clearAll() {
    if (!modelContext_) return;
    try {
        modelContext_->remove(LogSchemaV1::activityLog, platform::store::Predicate::always());
        modelContext_->save();
    } catch (const std::exception& error) {
        emit clearFailed(QString::fromUtf8(error.what()));
        return;
    }
    logs_.clear();
    emit logsChanged();
}

std::string ActivityViewModel::proposedFileName() const {
    return "Muvelo_Logs_" + localTimeText(services_->now(), "yyyyMMdd_HHmmss") + ".txt";
}

std::string ActivityViewModel::exportText(const std::vector<const ActivityRow*>& entries) const {
    std::vector<ActivityLogExportEntry> oldestFirst;
    oldestFirst.reserve(entries.size());
    // The rows arrive newest first, while the file is to read from the oldest on.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) oldestFirst.push_back((*it)->exportEntry());
    const std::string version = services_->appVersion().value_or("unknown");
    return ActivityLogExportFormatter::format(oldestFirst, version, services_->now(),
                                              [](Date date) { return localTimeText(date, "yyyy-MM-dd HH:mm:ss"); },
                                              [this](std::string_view details) { return services_->normalizeDetails(details); });
}

void ActivityViewModel::exportLogs() {
    const std::vector<const ActivityRow*> listed = filteredLogs();
    if (listed.empty()) return;
    // The rows are copied: the list may reload while the panel is open.
    std::vector<ActivityRow> taken;
    taken.reserve(listed.size());
    for (const ActivityRow* row : listed) taken.push_back(*row);
    // No path means that no file was chosen, and nothing is written.
    const std::optional<std::string> path = services_->chooseFile(proposedFileName());
    if (!path) return;
    std::vector<const ActivityRow*> entries;
    // `taken` no longer grows here, so pointers to its elements stay valid.
    for (const ActivityRow& row : taken) entries.push_back(&row);
    std::string text = exportText(entries);
    // Works on the finished text, so titles, details and the formatter's own lines all pass
    // through it before the write.
    text = services_->redact(text);
    try {
        services_->write(*path, text);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to export activity logs: ") + error.what());
        emit exportFailed(QString::fromUtf8(error.what()));
    }
}

} // namespace muvelo
