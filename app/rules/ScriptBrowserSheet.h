#pragma once

// The sheet that lists installed Node packages and Python scripts with a search field, and hands the
// one the user picks back as the script a rule is made for. It renders its model and forwards input
// to it; it stores nothing. 520 by 460 points; Done (Return) closes it without a choice.

#include "app/rules/ScriptBrowserModel.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace muvelo {

class ScriptBrowserSheet : public QDialog {
    Q_OBJECT
public:
    // `onSelect` receives the chosen script; the sheet then closes. The scan starts at once.
    ScriptBrowserSheet(ScriptPackageSource& source, std::function<void(const ScannedScript&)> onSelect, QWidget* parent = nullptr);

    ScriptBrowserModel& model() { return model_; }
    QLineEdit* searchField() const { return search_; }
    QToolButton* clearButton() const { return clear_; }
    QStackedWidget* content() const { return stack_; }
    QTreeWidget* list() const { return tree_; }
    QLabel* noResultsLabel() const { return noResults_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void retranslate();
    void choose(QTreeWidgetItem* item);

    ScriptBrowserModel model_;
    std::function<void(const ScannedScript&)> onSelect_;
    std::vector<ScannedPackage> shown_;
    QLabel* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* clear_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* scanning_ = nullptr;
    QLabel* empty_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLabel* noResults_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace muvelo
