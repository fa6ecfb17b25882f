#pragma once

// The sheet that saves chosen rule groups, each with its child rules, as one rule file (480 by 460
// points): a ticked list of the top-level rules, Select All, Deselect All, the count and Export…,
// which asks where to save under "muvelo-rules-<local date and time>.json". A failed export keeps the
// sheet and its choice, and says why in "Export Failed".

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/share/RuleShareService.h"
#endif

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <set>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace muvelo {

class RuleExportSheet : public QDialog {
    Q_OBJECT
public:
    RuleExportSheet(std::vector<AppRule> parentRules, std::vector<AppRule> allRules, const RuleShareService& share,
                    RuleFileDialogs& dialogs, EditingEnvironment& environment, QWidget* parent = nullptr);

    const std::set<UUID>& selected() const noexcept { return selected_; }
    void setSelected(const UUID& rule, bool on);
    void selectAll();
    void deselectAll();
    std::vector<AppRule> selectedParents() const;
    std::vector<AppRule> childrenOfSelected() const;
    // Asks where to save and writes the file; true when the sheet closed.
    bool exportRules();
    // "muvelo-rules-yyyyMMdd-HHmmss.json" in local time.
    static QString proposedFileName(Date now);

    QListWidget& list() noexcept { return *list_; }
    QPushButton& selectAllButton() noexcept { return *selectAll_; }
    QPushButton& deselectAllButton() noexcept { return *deselectAll_; }
    QPushButton& exportButton() noexcept { return *export_; }
    QLabel& countLabel() noexcept { return *count_; }
    QMessageBox* errorAlert() const { return alert_; }

private:
    void render();
    void fail(const QString& message);

    std::vector<AppRule> parentRules_;
    std::vector<AppRule> allRules_;
    const RuleShareService& share_;
    RuleFileDialogs& dialogs_;
    EditingEnvironment& environment_;
    std::set<UUID> selected_;
    QListWidget* list_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QPushButton* deselectAll_ = nullptr;
    QPushButton* export_ = nullptr;
    QLabel* count_ = nullptr;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
