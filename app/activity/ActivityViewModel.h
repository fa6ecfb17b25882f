#pragma once

// What the activity page shows: every entry of the activity log, newest first, reloaded whenever the
// activity store saves, and the level filter and search that pick the listed ones; clearing the log
// and exporting the listed entries as a redacted text file. Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/activity/ActivityLog.h"
#include "app/activity/ActivityLogExport.h"
#include "platform/runtime/NotificationCenter.h"
#include <asio/any_io_executor.hpp>
#include "platform/store/ModelContext.h"
#endif

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class ActivityLogger;

// One listed entry, detached from the store, its texts kept once in the form the list draws and the
// search reads.
struct ActivityRow {
    UUID id;
    Date timestamp;
    ActivityLogLevel level = ActivityLogLevel::info;
    ActivityLogCategory category = ActivityLogCategory::app;
    QString title;
    std::optional<QString> details;
    std::optional<ActivityLogMetadata> metadata;
    // Who the entry is about, from its metadata; the row does not show it, the search finds it.
    std::optional<QString> identity;
    std::int64_t repeatCount = 1;

    ActivityLogExportEntry exportEntry() const;
};

// What the export reaches outside the page; the app's is the wiring's LiveActivityExportServices.
class ActivityExportServices {
public:
    virtual ~ActivityExportServices() = default;
    // The text a file gets: the diagnostics report's redaction of hosts, users, passwords and Wi-Fi
    // names.
    virtual std::string redact(const std::string& text) = 0;
    // The export's form of an entry's details (the diagnostics report's Wi-Fi normalisation).
    virtual std::string normalizeDetails(std::string_view details) = 0;
    // Where the export goes: a file the user picks, proposed under the given name; none when the
    // choice is cancelled or there is no window to ask over.
    virtual std::optional<std::string> chooseFile(const std::string& proposedName) = 0;
    // Writes the text as UTF-8, replacing any file there; throws on failure.
    virtual void write(const std::string& path, const std::string& text) = 0;
    // The app's short version; none gives "unknown".
    virtual std::optional<std::string> appVersion() = 0;
    virtual Date now() = 0;
};

class ActivityViewModel : public QObject {
    Q_OBJECT
public:
    // The search text is cut to this length: a filter needs no more, and every keystroke runs it.
    static constexpr int maximumSearchLength = 256;
    // A load lists the newest entries at once, enough for any window; a longer log follows when it has
    // been read in the background, so the page never waits for the whole log before it shows.
    static constexpr std::int64_t firstRows = 200;

    // Over the app's activity `log` (which outlives the model); a long log is read on `background`.
    ActivityViewModel(ActivityLogger& log, asio::any_io_executor background, std::shared_ptr<ActivityExportServices> services,
                      QObject* parent = nullptr);

    const QString& searchText() const noexcept { return searchText_; }
    void setSearchText(const QString& text);
    const std::optional<ActivityLogLevel>& levelFilter() const noexcept { return levelFilter_; }
    void setLevelFilter(std::optional<ActivityLogLevel> level);
    // Every entry as last loaded, newest first.
    const std::vector<ActivityRow>& logs() const noexcept { return logs_; }
    platform::store::ModelContext* modelContext() const noexcept { return modelContext_; }

    void attach(platform::store::ModelContext* context);
    // Reads every entry again: the newest at once, the rest of a longer log soon after; a failed read
    // lists none.
    void load();
    // A background read of the whole log is under way.
    bool isLoading() const noexcept { return readingInBackground_; }
    // Reloads after every save that touches the activity log; once.
    void observeSaves();
    void stopObservingSaves();
    bool observesSaves() const noexcept { return saves_.has_value(); }

    bool matches(const ActivityRow& row) const;
    std::vector<const ActivityRow*> filteredLogs() const;

    // Deletes every entry (whatever the filter shows) and saves; a failure leaves the list as it was and
    // is told (clearFailed).
    void clearAll();
    // Writes the listed entries' export into a file the user picks; a file not written is logged and
    // told (exportFailed).
    void exportLogs();
    // The export of `entries` (newest first, as listed), oldest first in the text.
    std::string exportText(const std::vector<const ActivityRow*>& entries) const;
    // "Muvelo_Logs_" + local "yyyyMMdd_HHmmss" + ".txt".
    std::string proposedFileName() const;

signals:
    // The whole log has been read (after a load whose first rows were not all of it).
    void loaded();
    void searchTextChanged();
    void levelFilterChanged();
    void logsChanged();
    void modelContextChanged();
    // The chosen file was not written: the system's reason, for the page to show.
    void exportFailed(QString reason);
    // The store did not save the clearing: its reason, for the page to show.
    void clearFailed(QString reason);

private:
    void readEverythingInBackground();

    ActivityLogger& log_;
    asio::any_io_executor background_;
    std::shared_ptr<ActivityExportServices> services_;
    QString searchText_;
    std::optional<ActivityLogLevel> levelFilter_;
    std::vector<ActivityRow> logs_;
    platform::store::ModelContext* modelContext_ = nullptr;
    std::optional<platform::runtime::NotificationCenter::Observation> saves_;
    // Each load's number: a background read of an earlier one is dropped.
    std::uint64_t generation_ = 0;
    bool readingInBackground_ = false;
    bool readAgain_ = false;
};

} // namespace muvelo
