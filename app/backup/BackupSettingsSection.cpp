#include "app/backup/BackupSettingsSection.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/HelpGlyph.h"

#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>


namespace muvelo {

namespace {

QString sectionText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

std::unique_ptr<QFileDialog> LiveBackupFilePanels::exportPanel(QWidget* parent, const QString& title, const QString& message,
                                                               const std::string& suggestedName) {
    auto dialog = std::make_unique<QFileDialog>(parent, title);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(AppLanguage::localizedForCurrentChoice("JSON (*.json)"));
    dialog->setDefaultSuffix(QStringLiteral("json"));
    dialog->selectFile(QString::fromStdString(suggestedName));
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* label = new QLabel(message, dialog.get());
        label->setObjectName(QStringLiteral("exportMessage"));
        label->setWordWrap(true);
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return dialog;
}

std::optional<std::string> LiveBackupFilePanels::exportDestination(QWidget* parent, const QString& title, const QString& message,
                                                                   const std::string& suggestedName) {
    const std::unique_ptr<QFileDialog> dialog = exportPanel(parent, title, message, suggestedName);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog->selectedFiles().first();
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

std::optional<std::string> LiveBackupFilePanels::importSource(QWidget* parent) {
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), AppLanguage::localizedForCurrentChoice("JSON (*.json)"));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

BackupSettingsSection::BackupSettingsSection(ConfigBackupService& service, BackupFilePanels& panels, MainActor actor, QWidget* parent)
    : QGroupBox(parent), model_(service, std::move(actor)), panels_(panels) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(6);
    title_ = new QLabel(this);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    auto* help = HelpGlyph::explaining("A backup holds your proxies (including server addresses, user names and passwords), "
                                       "configurations, rules and app preferences. The passwords are in plain text: keep "
                                       "the file private.",
                                       this);
    help->setObjectName(QStringLiteral("help"));
    row->addWidget(help, 0, Qt::AlignVCenter);
    row->addStretch(1);
    import_ = new QPushButton(this);
    import_->setObjectName(QStringLiteral("import"));
    export_ = new QPushButton(this);
    export_->setObjectName(QStringLiteral("export"));
    row->addWidget(import_, 0, Qt::AlignVCenter);
    row->addWidget(export_, 0, Qt::AlignVCenter);
    connect(import_, &QPushButton::clicked, this, [this] { chooseImport(); });
    connect(export_, &QPushButton::clicked, this, [this] { chooseExport(); });
    connect(&model_, &BackupSectionModel::failed, this, &BackupSettingsSection::showFailure);
    retranslate();
}

BackupSettingsSection::~BackupSettingsSection() = default;

void BackupSettingsSection::retranslate() {
    title_->setText(sectionText("Configuration Backup"));
    import_->setText(sectionText("Import\u2026"));
    export_->setText(sectionText("Export\u2026"));
}

void BackupSettingsSection::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QGroupBox::changeEvent(event);
}

void BackupSettingsSection::chooseImport() {
    if (std::optional<std::string> path = panels_.importSource(window())) planImport(*path);
}

void BackupSettingsSection::planImport(const std::string& path) {
    std::optional<BackupSectionModel::PlannedImport> planned = model_.planImport(path);
    if (!planned) return;
    auto* sheet = new BackupImportSheet(std::move(planned->plan), sectionText(planned->replaces ? "Replace" : "Import"),
                                        BackupImportSheet::Completion::showSummary, [this](const BackupImportResult&) { emit imported(); },
                                        model_.importer(), model_.actor(), this);
    sheet->setObjectName(QStringLiteral("importSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet_ = sheet;
    sheet->open();
}

QString BackupSettingsSection::exportTitle() { return sectionText("Export Configuration"); }

QString BackupSettingsSection::exportMessage() {
    return sectionText("The backup includes proxy servers, user names and passwords.") + QLatin1Char('\n') +
           sectionText("The file holds the passwords and subscription links in plain text: keep it safe.");
}

void BackupSettingsSection::chooseExport() {
    const std::optional<std::string> path =
        panels_.exportDestination(window(), exportTitle(), exportMessage(), model_.suggestedExportName());
    if (path) model_.exportTo(*path);
}

void BackupSettingsSection::showFailure() {
    const Failure& failure = *model_.failure();
    AppAlert* alert = makeAlert({QMessageBox::Warning, sectionText(failure.title), failure.reason, {{sectionText("OK")}}}, this);
    alert->setObjectName(QStringLiteral("failureAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this] { model_.dismissFailure(); });
    alert_ = alert;
    alert->open();
}

} // namespace muvelo
