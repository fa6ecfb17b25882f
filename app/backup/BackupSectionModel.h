#pragma once

// The settings' backup row's model: the import's first step (read the chosen file within a size
// limit, check it, make the plan, and say whether the import replaces what this computer has) and the
// export to a chosen file. A failure of either is kept, with its alert's title, until dismissed, and
// told by `failed`. Nothing changes before the import sheet is confirmed. Main actor only.

#ifndef Q_MOC_RUN
#include "app/backup/BackupImporting.h"
#include "app/backup/ConfigBackupService.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#endif

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class BackupSectionModel : public QObject {
    Q_OBJECT
public:
    struct Failure {
        std::string title; // "Import Failed" or "Export Failed"
        QString reason;
    };
    struct PlannedImport {
        BackupImportPlan plan;
        // This computer has proxies or rules: the sheet's confirm says "Replace".
        bool replaces = false;
    };

    // `service` outlives the model.
    explicit BackupSectionModel(ConfigBackupService& service, MainActor actor = MainActor::current(), QObject* parent = nullptr);
    ~BackupSectionModel() override;

    // The plan for the file at `path`; none after a failure.
    std::optional<PlannedImport> planImport(const std::string& path);
    std::string suggestedExportName() const;
    // Writes the backup to `destination` in a new task.
    void exportTo(std::string destination);

    const std::optional<Failure>& failure() const noexcept { return failure_; }
    void dismissFailure() { failure_.reset(); }
    // What the import sheet imports through.
    BackupImporting& importer() noexcept { return service_; }
    const MainActor& actor() const noexcept { return actor_; }

signals:
    void failed();

private:
    void fail(std::string title, QString reason);

    ConfigBackupService& service_;
    MainActor actor_;
    std::optional<Failure> failure_;
    std::optional<platform::runtime::Task<void>> exporting_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
