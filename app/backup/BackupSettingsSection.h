#pragma once

// The settings' backup row: "Import…" reads a chosen file, checks it and opens the import sheet for its
// plan ("Replace" when this computer has proxies or rules, else "Import"); "Export…" writes the whole
// configuration where the user chose. Every failure of the import's first step or of the export ends
// in one alert; a cancelled chooser is silent. Nothing changes before the sheet is confirmed.

#include "app/backup/BackupImportSheet.h"
#include "app/backup/ConfigBackupService.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QLabel;

class QPushButton;

namespace muvelo {

// The file choosers, so that tests can answer them.
class BackupFilePanels {
public:
    virtual ~BackupFilePanels() = default;
    // The chosen destination, or none when cancelled.
    virtual std::optional<std::string> exportDestination(QWidget* parent, const QString& title, const QString& message,
                                                         const std::string& suggestedName) = 0;
    // The chosen JSON file, or none when cancelled or the chooser failed.
    virtual std::optional<std::string> importSource(QWidget* parent) = 0;
};

// Non-native dialogs (the save panel shows its message in a label of its own).
class LiveBackupFilePanels final : public BackupFilePanels {
public:
    std::optional<std::string> exportDestination(QWidget* parent, const QString& title, const QString& message,
                                                 const std::string& suggestedName) override;
    std::optional<std::string> importSource(QWidget* parent) override;
};

class BackupSettingsSection : public QGroupBox {
    Q_OBJECT
public:
    struct Failure {
        std::string title; // "Import Failed" or "Export Failed"
        QString reason;
    };

    // `service` and `panels` outlive the section.
    BackupSettingsSection(ConfigBackupService& service, BackupFilePanels& panels, MainActor actor = MainActor::current(),
                          QWidget* parent = nullptr);
    ~BackupSettingsSection() override;

    void chooseImport();
    void chooseExport();
    // The first step of an import for the file at `path`: on success the sheet opens.
    void planImport(const std::string& path);

    const std::optional<Failure>& failure() const noexcept { return failure_; }
    BackupImportSheet* sheet() const noexcept { return sheet_; }
    QMessageBox* alert() const noexcept { return alert_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void showFailure(std::string title, QString reason);

    ConfigBackupService& service_;
    BackupFilePanels& panels_;
    MainActor actor_;
    std::optional<Failure> failure_;
    QPointer<BackupImportSheet> sheet_;
    QPointer<QMessageBox> alert_;
    QLabel* title_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* export_ = nullptr;
    std::optional<platform::runtime::Task<void>> exporting_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
