/*
 * Runs a modal QFileDialog that starts in the home folder and turns the user's choice into a UTF-8
 * path string, or into none on cancel.
 */
#include "app/rules/RuleFileDialogs.h"

#include "app/shell/AppLanguage.h"

#include <QDir>
#include <QFileDialog>

namespace muvelo {

namespace {

class DesktopRuleFileDialogs final : public RuleFileDialogs {
public:
    std::optional<std::string> chooseSaveFile(QWidget* parent, const QString& title, const QString& proposedName) override {
        // The proposed name is joined to the home folder, so the dialog opens there with that name
        // filled in.
        QFileDialog dialog(parent, title, QDir::home().filePath(proposedName), AppLanguage::localizedForCurrentChoice("JSON (*.json)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // A name typed without an extension gets this one: "rules" comes back as "rules.json".
        dialog.setDefaultSuffix(QStringLiteral("json"));
        // front() needs a non-empty list, so an accepted dialog without a file counts as
        // cancelled.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    }
    std::optional<std::string> chooseOpenFile(QWidget* parent, const QString& title) override {
        QFileDialog dialog(parent, title, QDir::homePath(), AppLanguage::localizedForCurrentChoice("JSON (*.json)"));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    }
};

} // namespace

std::unique_ptr<RuleFileDialogs> RuleFileDialogs::desktop() { return std::make_unique<DesktopRuleFileDialogs>(); }

} // namespace muvelo
