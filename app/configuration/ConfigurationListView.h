#pragma once

// The main window's configurations page: its model's configurations as rows, in their order, and the
// place to add, edit, duplicate, delete and activate them. It renders the model (which follows the
// store's saves) and forwards every action to it.

#ifndef Q_MOC_RUN
#include "app/configuration/ConfigurationListModel.h"
#include "app/entities/AppConfiguration.h"
#endif

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class ConfigurationFormView;
class ConfigurationRowView;

class ConfigurationListView : public QWidget {
    Q_OBJECT
public:
    // The page keeps its model.
    explicit ConfigurationListView(std::unique_ptr<ConfigurationListModel> model, QWidget* parent = nullptr);
    ~ConfigurationListView() override;

    ConfigurationListModel& model() noexcept { return *model_; }
    const std::vector<ConfigurationRowView*>& rows() const noexcept { return rows_; }
    bool showsEmptyState() const;
    QToolButton& addButton() noexcept { return *add_; }

    // The sheets, shown window-modal; the one open now, if any.
    ConfigurationFormView* presentAddSheet();
    ConfigurationFormView* presentEditSheet(const AppConfiguration& configuration);
    ConfigurationFormView* sheet() const;
    // Asks with the model's message (Cancel the default answer), then has the model delete.
    void requestDelete(const AppConfiguration& configuration);
    // The confirmation it asks with, built but not shown.
    struct DeleteConfirmation {
        std::unique_ptr<QMessageBox> box;
        QPushButton* remove = nullptr;
    };
    DeleteConfirmation makeDeleteConfirmation(const AppConfiguration& configuration);
    // The alert of the model's last failed action while it is open.
    QMessageBox* failureAlert() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    // Builds the rows again from the model.
    void render();
    // The configuration of each row drawn, in order.
    std::vector<UUID> shownIDs() const;
    ConfigurationFormView* present(std::optional<AppConfiguration> mode);

    class RowActions;
    std::unique_ptr<ConfigurationListModel> model_;
    std::unique_ptr<RowActions> rowActions_;
    QToolButton* add_;
    QStackedWidget* content_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* emptyTitle_;
    QLabel* emptyDescription_;
    QPushButton* emptyAdd_;
    std::vector<ConfigurationRowView*> rows_;
    QPointer<ConfigurationFormView> sheet_;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
