#pragma once

// The main window's configurations page: every configuration as a row, in its order, and the place to
// add, edit, duplicate, delete and activate them. It follows the store's saves by itself.

#ifndef Q_MOC_RUN
#include "app/configuration/AppConfiguration.h"
#include "app/configuration/ConfigurationEditingService.h"
#include "app/proxies/OutboundDirectory.h"
#include "app/store/ModelContainer.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class ConfigurationFormView;
class ConfigurationRowView;
class ConfigurationSwitchService;

class ConfigurationListView : public QWidget {
    Q_OBJECT
public:
    // The switch service and the editing environment outlive the page.
    ConfigurationListView(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                          ConfigurationSwitchService& switchService, EditingEnvironment& editing,
                          QWidget* parent = nullptr);
    ~ConfigurationListView() override;

    const std::vector<ConfigurationRowView*>& rows() const noexcept { return rows_; }
    bool showsEmptyState() const;
    QToolButton& addButton() noexcept { return *add_; }
    // The rule count a row shows: the configuration's top-level rules.
    std::int64_t ruleCount(const AppConfiguration& configuration) const;

    // The sheets, shown window-modal; the one open now, if any.
    ConfigurationFormView* presentAddSheet();
    ConfigurationFormView* presentEditSheet(const AppConfiguration& configuration);
    ConfigurationFormView* sheet() const;
    // The confirmation's message for `configuration`.
    QString deleteMessage(const AppConfiguration& configuration) const;

    void activate(const AppConfiguration& configuration);
    void duplicate(const AppConfiguration& configuration);
    // Asks, then deletes; `confirm` stands in for the question (tests).
    void requestDelete(const AppConfiguration& configuration, std::function<bool(const QString& message)> confirm = {});
    // The deletion itself: a failure is only logged, the last configuration is left alone silently.
    void deleteConfiguration(const AppConfiguration& configuration);

    // Builds the rows again from the store.
    void reload();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    ConfigurationFormView* present(std::optional<AppConfiguration> mode);

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    ConfigurationSwitchService& switchService_;
    EditingEnvironment& editing_;
    QToolButton* add_;
    QStackedWidget* content_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* emptyTitle_;
    QLabel* emptyDescription_;
    QPushButton* emptyAdd_;
    std::vector<ConfigurationRowView*> rows_;
    QPointer<ConfigurationFormView> sheet_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
