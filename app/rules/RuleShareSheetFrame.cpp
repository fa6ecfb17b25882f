/*
 * Builds the title, detail line and Cancel button as children of the sheet, so Qt deletes them
 * along with it, and passes them to a SheetFrame as one row with a stretch keeping Cancel apart.
 */
#include "app/rules/RuleShareSheetFrame.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

SheetFrame ruleShareSheetFrame(QDialog& sheet, const char* title, const char* detail) {
    auto* titleLabel = new QLabel(AppLanguage::localizedForCurrentChoice(title), &sheet);
    titleLabel->setFont(style::headline());
    auto* detailLabel = new QLabel(AppLanguage::localizedForCurrentChoice(detail), &sheet);
    detailLabel->setFont(style::caption());
    style::followTextColor(*detailLabel, style::secondaryText);
    auto* cancel = new QPushButton(AppLanguage::localizedForCurrentChoice("Cancel"), &sheet);
    // Push buttons inside a QDialog are auto-default, so Return could otherwise press Cancel.
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, &sheet, &QDialog::reject);
    return SheetFrame(sheet, {ui::column({titleLabel, detailLabel}, {std::nullopt, 2}), ui::stretch(), cancel});
}

} // namespace muvelo
