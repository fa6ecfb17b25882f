#pragma once

// The rules page: a toolbar (the configuration picker, the search, the column controls, Import, Export,
// Packages, Add Rule) over one table of the viewed configuration's top-level rules, each row with its
// switch, app, kind, action, outbound, kill switch, last match, child count and actions; the empty
// state; the delete confirmation. It renders its model and forwards the user's input to it.

#include "app/rules/RuleColumn.h"
#include "app/rules/RuleListModel.h"
#include "app/uikit/RowActions.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTimer;
class QToolButton;

namespace muvelo {

class ChildRuleEditingService;
class ChildRulesWindow;
class CopyRuleToConfigSheet;
class RuleExportSheet;
class RuleImportSheet;
class ListColumnHeader;
class ListColumnsMenu;
class ListPageToolbar;
class ListReorderToggle;
class PageSearchField;
class RuleTableModel;
class ScriptPackageSource;
struct ScannedScript;

class RuleListView : public QWidget {
    Q_OBJECT
public:
    RuleListView(std::unique_ptr<RuleListModel> model, RuleEditorSheets& sheets, ScriptPackageSource& scripts,
                 RuleSheetServices sheetServices, QWidget* parent = nullptr);
    ~RuleListView() override;

    RuleListModel& model() noexcept { return *model_; }
    QTableView& table() noexcept { return *table_; }
    RuleTableModel& rows() noexcept { return *rows_; }
    PageSearchField& searchField() noexcept { return *search_; }
    ListReorderToggle& reorderToggle() noexcept { return *reorder_; }
    ListColumnHeader& header() noexcept { return *header_; }
    // The picker: a menu with two or more configurations, else a capsule.
    QToolButton& configurationMenu() noexcept { return *picker_; }
    QLabel& configurationCapsule() noexcept { return *capsule_; }
    QToolButton& importButton() noexcept { return *import_; }
    QToolButton& exportButton() noexcept { return *export_; }
    QToolButton& packagesButton() noexcept { return *packages_; }
    QToolButton& addButton() noexcept { return *add_; }
    QWidget* currentBody() const;
    QWidget* emptyBody() const noexcept { return empty_; }
    QPushButton& emptyAddButton() noexcept { return *emptyAdd_; }

    // A row's control at `column` pressed: what the row's switch or button there does. `x` is the
    // pointer's place within the cell.
    void pressCell(int row, int column, int x);
    // The row's switches, shortfall mark and action buttons of `row` for the keyboard and screen readers.
    std::vector<RowAction> rowActions(int row);
    // The delete button: asks first; "Delete" deletes.
    void requestDelete(const AppRule& rule);
    // The copy button: the copy-to-configurations sheet for the rule.
    CopyRuleToConfigSheet* presentCopySheet(const AppRule& rule);
    // The child-rules window of a rule, the rule export sheet, and the import sheet (none without a
    // viewed configuration).
    ChildRulesWindow* presentChildRules(const AppRule& rule);
    RuleExportSheet* presentExport();
    RuleImportSheet* presentImport();
    QMessageBox* openAlert() const { return alert_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildTable(const ListPageToolbar& toolbar);
    void render();
    void renderPicker();
    void relayoutColumns();
    void retranslate();
    void openPackages();
    int columnOf(RuleColumn column) const;
    // The kill switch's shortfall marks in the rows that show one, made again after the rows were.
    void placeShortfallMarks();
    void queueShortfallMarks();
    void fixKillSwitch(const UUID& rule);
    void updateCursor(const QPoint& at);

    std::unique_ptr<RuleListModel> model_;
    RuleEditorSheets& sheets_;
    ScriptPackageSource& scripts_;
    RuleSheetServices sheetServices_;
    std::unique_ptr<ChildRuleEditingService> childEditing_;
    RuleTableModel* rows_ = nullptr;
    QToolButton* picker_ = nullptr;
    QMenu* pickerMenu_ = nullptr;
    QLabel* capsule_ = nullptr;
    PageSearchField* search_ = nullptr;
    ListColumnsMenu* columnsMenu_ = nullptr;
    ListReorderToggle* reorder_ = nullptr;
    QToolButton* import_ = nullptr;
    QToolButton* export_ = nullptr;
    QToolButton* packages_ = nullptr;
    QToolButton* add_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* tablePage_ = nullptr;
    ListColumnHeader* header_ = nullptr;
    QTableView* table_ = nullptr;
    RowActionBar* rowActions_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    QPushButton* emptyAdd_ = nullptr;
    QTimer* lastMatchRefresh_ = nullptr;
    bool marksQueued_ = false;
    QPointer<QMessageBox> alert_;
    // The window the page is in: Qt tells a desktop theme's change to it alone, not to its children.
    QPointer<QWidget> themeWindow_;
    std::optional<std::pair<std::string, std::string>> packageChoice_;
};

} // namespace muvelo
