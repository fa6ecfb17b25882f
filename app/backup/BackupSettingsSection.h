#pragma once

// The settings' backup row: "Import…" reads a chosen file, checks it and opens the import sheet for its
// plan ("Replace" when this computer has proxies or rules, else "Import"); "Export…" writes the whole
// configuration where the user chose. Every failure of the import's first step or of the export ends
// in one alert; a cancelled chooser is silent. Nothing changes before the sheet is confirmed.

#include "app/backup/BackupImportSheet.h"
#include "app/backup/BackupSectionModel.h"
#include "app/backup/ConfigBackupService.h"
#include "app/shell/MainActor.h"

#include <QFileDialog>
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
    // The save panel exportDestination runs, not yet shown.
    static std::unique_ptr<QFileDialog> exportPanel(QWidget* parent, const QString& title, const QString& message,
                                                    const std::string& suggestedName);
};

class BackupSettingsSection : public QGroupBox {
    Q_OBJECT
public:
    using Failure = BackupSectionModel::Failure;

    // `service` and `panels` outlive the section, which makes its model over `service`.
    BackupSettingsSection(ConfigBackupService& service, BackupFilePanels& panels, MainActor actor = MainActor::current(),
                          QWidget* parent = nullptr);
    ~BackupSettingsSection() override;

    void chooseImport();
    void chooseExport();
    // The save panel's title and message, in the current language.
    static QString exportTitle();
    static QString exportMessage();
    // The first step of an import for the file at `path`: on success the sheet opens.
    void planImport(const std::string& path);

    BackupSectionModel& model() noexcept { return model_; }
    const std::optional<Failure>& failure() const noexcept { return model_.failure(); }
    BackupImportSheet* sheet() const noexcept { return sheet_; }
    QMessageBox* alert() const noexcept { return alert_; }

signals:
    // After each import the sheet carried out: the preferences shown elsewhere may have changed with it.
    void imported();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void showFailure();

    BackupSectionModel model_;
    BackupFilePanels& panels_;
    QPointer<BackupImportSheet> sheet_;
    QPointer<QMessageBox> alert_;
    QLabel* title_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* export_ = nullptr;
};

} // namespace muvelo
