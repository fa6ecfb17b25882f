#pragma once

// The child-rules window of one parent rule (600 by 500 points): a header with the number of child
// rules, the list, and a footer note. The list shows the parent with its action and the switch that
// makes every child inherit it, then one row per child rule or, without any, an empty state from
// which an app bundle's components can be scanned again. It edits a child in its own sheet, deletes
// one after asking, and switches one on or off; every saved change is recorded and pushed.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/entities/OutboundDirectory.h"
#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/RuleRescanService.h"
#endif

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace muvelo {

class ChildRuleForm;
class ChildRuleRow;

class ChildRulesListView : public QWidget {
    Q_OBJECT
public:
    ChildRulesListView(AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies, ChildRuleEditingService& service,
                       RuleRescanService& rescan, QWidget* parent = nullptr);
    ~ChildRulesListView() override;

    // The live rules of every configuration whose parent is this one, in the store's order.
    std::vector<AppRule> childRules() const;
    bool canRescan() const;
    bool isScanning() const noexcept { return isScanning_; }
    QString parentModeLabel() const;
    QString inheritDescription() const;
    QString inheritConfirmationMessage() const;
    QString emptyStateMessage() const;
    std::optional<QString> deleteConfirmationMessage(const AppRule& child) const;

    // The switch's setter: turning it on asks first ("Enable Inheritance?").
    void requestChildrenInherit(bool on);
    void applyChildrenInherit(bool on);
    void toggleChildRule(const AppRule& child, bool on);
    // Asks "Delete Child Rule"; "Delete" deletes.
    void requestDelete(const AppRule& child);
    void deleteChildRule(const AppRule& child);
    ChildRuleForm* editChildRule(const AppRule& child);
    void rescanComponents();
    // Draws again from the store (another window or a re-scan changed the rules).
    void reload();

    QCheckBox& inheritSwitch() noexcept { return *switch_; }
    QMessageBox* openAlert() const { return alert_; }
    ChildRuleForm* openForm() const;
    bool showsEmptyState() const;
    QLabel& emptyTitle() noexcept { return *emptyTitle_; }
    QLabel& emptyMessage() noexcept { return *emptyMessage_; }
    QPushButton& rescanButton() noexcept { return *rescan_; }
    // The button's own content: the symbol, or the progress indicator while a re-scan runs, and the text.
    QLabel& rescanSymbol() noexcept { return *rescanSymbol_; }
    QProgressBar& rescanProgress() noexcept { return *rescanProgress_; }
    QLabel& rescanText() noexcept { return *rescanText_; }
    QLabel& modeBadge() noexcept { return *badge_; }
    std::vector<ChildRuleRow*> rows() const;

signals:
    // A change was saved or the rules were read again.
    void changed();

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void push();
    // A change the store did not save: what it was, with the store's reason.
    void showSaveFailure(const QString& message);

    AppRule parent_;
    std::vector<OutboundDirectory::Entry> proxies_;
    ChildRuleEditingService& service_;
    RuleRescanService& rescanService_;
    bool isScanning_ = false;
    QLabel* icon_ = nullptr;
    QLabel* appName_ = nullptr;
    QLabel* bundleID_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* inheritTitle_ = nullptr;
    QLabel* inheritDetail_ = nullptr;
    QCheckBox* switch_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* listPage_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QLabel* rescanSymbol_ = nullptr;
    QProgressBar* rescanProgress_ = nullptr;
    QLabel* rescanText_ = nullptr;
    QPointer<QMessageBox> alert_;
    QPointer<ChildRuleForm> form_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ChildRulesWindow : public QDialog {
    Q_OBJECT
public:
    ChildRulesWindow(AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies, ChildRuleEditingService& service,
                     RuleRescanService& rescan, QWidget* parent = nullptr);

    ChildRulesListView& list() noexcept { return *list_; }
    QString countText() const;
    QPushButton& closeButton() noexcept { return *close_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    ChildRulesListView* list_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* footer_ = nullptr;
    QPushButton* close_ = nullptr;
};

} // namespace muvelo
