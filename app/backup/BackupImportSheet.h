#pragma once

// The sheet that confirms a backup import: when and by which version the backup was made, what it
// holds, the passwords and links a backup never carries and the secrets a sealed file could not give
// (typed here, or for key material named as not carried), the warning that this computer's setup will
// be replaced, then the import and its summary, which names what is still missing (or closing at once,
// for the first-run restore). While the import runs, nothing closes the sheet and neither button acts.

#include "app/backup/BackupImporting.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class BackupImportSheet : public QDialog {
    Q_OBJECT
public:
    enum class Completion { showSummary, dismiss };

    // `importer` outlives the sheet. `onImported` runs once after each successful import.
    BackupImportSheet(BackupImportPlan plan, QString confirmTitle, Completion completion,
                      std::function<void(const BackupImportResult&)> onImported, BackupImporting& importer,
                      MainActor actor = MainActor::current(), QWidget* parent = nullptr);
    ~BackupImportSheet() override;

    // The confirm button's action.
    void startImport();

    bool isImporting() const { return importing_; }
    const std::optional<QString>& failure() const { return failure_; }
    const std::optional<BackupImportResult>& result() const { return result_; }
    const std::map<UUID, std::string>& passwords() const { return passwords_; }
    // The texts typed for the secrets a sealed file did not carry, by entry and field.
    const BackupImportPlan::Answers& answers() const { return answers_; }

    // The name of a sealed secret's field, as its form labels it, in the interface language.
    static QString secretFieldLabel(std::string_view field);

    // Every line of the summary's "rules that need attention": filter issues first, then same-app pairs.
    static QStringList ruleMessages(const BackupImportResult& result);

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The plan's page, made part by part in reading order.
    QWidget* makePlanPage();
    QVBoxLayout* planHeading(QWidget* page) const;
    QFrame* countsBox(QWidget* page) const;
    void addSecretEntries(QVBoxLayout& column, QWidget* page);
    QHBoxLayout* secretEntry(const BackupImportPlan::ProxyNeedingPassword& entry, QWidget* rows);
    QHBoxLayout* notCarriedEntry(const BackupImportPlan::SecretNotCarried& entry, QWidget* rows);
    QHBoxLayout* planButtons(QWidget* page);
    void showSummary();
    void updateImporting();

    BackupImportPlan plan_;
    QString confirmTitle_;
    Completion completion_;
    std::function<void(const BackupImportResult&)> onImported_;
    BackupImporting& importer_;
    MainActor actor_;

    std::map<UUID, std::string> passwords_;
    BackupImportPlan::Answers answers_;
    bool importing_ = false;
    std::optional<QString> failure_;
    std::optional<BackupImportResult> result_;

    QStackedWidget* pages_ = nullptr;
    QLabel* failureLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QLabel* busy_ = nullptr;
    std::optional<platform::runtime::Task<void>> task_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
