#pragma once

// The sheets of the subscriptions page: the add and edit form, and the nodes of one subscription. Each
// renders its model and forwards the user's input to it.

#ifndef Q_MOC_RUN
#include "app/subscriptions/SubscriptionFormModel.h"
#include "app/subscriptions/SubscriptionNodesModel.h"
#endif

#include <QDialog>
#include <QPointer>

#include <memory>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace muvelo {

class SubscriptionFormView : public QDialog {
    Q_OBJECT
public:
    // The sheet keeps its model, which it loads.
    SubscriptionFormView(std::unique_ptr<SubscriptionFormModel> model, QWidget* parent = nullptr);

    SubscriptionFormModel& model() noexcept { return *model_; }
    QLineEdit& nameField() noexcept { return *name_; }
    QLineEdit& linkField() noexcept { return *link_; }
    QComboBox& intervalPicker() noexcept { return *interval_; }
    QLineEdit& includeField() noexcept { return *include_; }
    QLineEdit& excludeField() noexcept { return *exclude_; }
    QLineEdit& prefixField() noexcept { return *prefix_; }
    QComboBox& udpPicker() noexcept { return *udp_; }
    QComboBox& interfacePicker() noexcept { return *interface_; }
    QLineEdit& userAgentField() noexcept { return *userAgent_; }
    QLabel& problemLine() noexcept { return *problem_; }
    // The problem's symbol and text; hidden while there is nothing to say.
    QWidget& problemRow() noexcept { return *problemRow_; }
    QPushButton& saveButton() noexcept { return *save_; }
    QPushButton& cancelButton() noexcept { return *cancel_; }

private:
    void fill();
    void refresh();

    std::unique_ptr<SubscriptionFormModel> model_;
    QLineEdit* name_ = nullptr;
    QLineEdit* link_ = nullptr;
    QComboBox* interval_ = nullptr;
    QLineEdit* include_ = nullptr;
    QLineEdit* exclude_ = nullptr;
    QLineEdit* prefix_ = nullptr;
    QComboBox* udp_ = nullptr;
    QComboBox* interface_ = nullptr;
    QLineEdit* userAgent_ = nullptr;
    QWidget* problemRow_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool filling_ = false;
};

class ProxyLatencyTester;
class ProxyHealthMonitor;

class SubscriptionNodesView : public QDialog {
    Q_OBJECT
public:
    enum NodeColumn { nameColumn, kindColumn, addressColumn, udpColumn, latencyColumn, healthColumn, certificateColumn };

    // The sheet keeps its model.
    explicit SubscriptionNodesView(std::unique_ptr<SubscriptionNodesModel> model, QWidget* parent = nullptr);

    SubscriptionNodesModel& model() noexcept { return *model_; }
    QLineEdit& searchField() noexcept { return *search_; }
    QTreeWidget& nodes() noexcept { return *nodes_; }
    QTreeWidget& skipped() noexcept { return *skipped_; }
    QLabel& countsText() noexcept { return *counts_; }
    QLabel& skippedFooter() noexcept { return *skippedFooter_; }
    QLabel& header() noexcept { return *title_; }
    QPushButton& testAllButton() noexcept { return *testAll_; }
    // The latency detail of the node in `row`, over its cell, as a click on the cell opens it; none while
    // the node is under test or without a result.
    QFrame* openLatencyDetail(int row);
    QFrame* latencyDetail() const;

private:
    void refresh();

    std::unique_ptr<SubscriptionNodesModel> model_;
    // The latency of each shown row, which the latency column's cells draw.
    std::vector<SubscriptionNodeLatency> latency_;
    QPointer<QFrame> latencyDetail_;
    QPushButton* testAll_ = nullptr;
    QLabel* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QTreeWidget* nodes_ = nullptr;
    QLabel* counts_ = nullptr;
    QLabel* skippedTitle_ = nullptr;
    QTreeWidget* skipped_ = nullptr;
    QLabel* skippedFooter_ = nullptr;
};

// The sheets opened over the page as window-modal dialogs, each over the store's main context.
class PresentedSubscriptionSheets final : public SubscriptionSheets {
public:
    PresentedSubscriptionSheets(platform::store::ModelContext& context, EditingEnvironment& environment,
                                SubscriptionSecretStore& legacySecrets, SubscriptionUpdates& updates, ProxyLatencyTester& latency,
                                const ProxyHealthMonitor& health, OutboundInterfaceChoiceSource& interfaces)
        : context_(context), environment_(environment), legacySecrets_(legacySecrets), updates_(updates), latency_(latency),
          health_(health), interfaces_(interfaces) {}
    void openForm(const std::optional<UUID>& editing, QWidget* page) override;
    void openNodes(const UUID& subscription, QWidget* page) override;

private:
    platform::store::ModelContext& context_;
    EditingEnvironment& environment_;
    SubscriptionSecretStore& legacySecrets_;
    SubscriptionUpdates& updates_;
    ProxyLatencyTester& latency_;
    const ProxyHealthMonitor& health_;
    OutboundInterfaceChoiceSource& interfaces_;
};

} // namespace muvelo
