#include "app/configuration/ConfigurationListView.h"

#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationRowView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoredValues.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"
#include "platform/store/Predicate.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString listText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

ConfigurationListView::ConfigurationListView(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                             ConfigurationSwitchService& switchService, EditingEnvironment& editing,
                                             QWidget* parent)
    : QWidget(parent), store_(std::move(store)), outbounds_(outbounds), switchService_(switchService),
      editing_(editing) {
    setObjectName("ConfigurationListView");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 10, 16, 10);
    header->setSpacing(12);
    header->addStretch(1);
    add_ = new QToolButton(this);
    add_->setIcon(symbolIcon("plus"));
    header->addWidget(add_);
    layout->addLayout(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(line);

    content_ = new QStackedWidget(this);
    auto* scroll = new QScrollArea(content_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    list_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(16, 16, 16, 16);
    listLayout_->setSpacing(12);
    listLayout_->addStretch(1);
    scroll->setWidget(list_);
    content_->addWidget(scroll);

    auto* empty = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(16);
    emptyLayout->addStretch(1);
    auto* icon = new QLabel(empty);
    icon->setPixmap(symbolIcon("rectangle.stack").pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty);
    QFont title = style::headline();
    title.setPointSizeF(title.pointSizeF() * 1.4);
    title.setWeight(QFont::Medium);
    emptyTitle_->setFont(title);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyDescription_ = new QLabel(empty);
    emptyDescription_->setFont(style::callout());
    emptyDescription_->setWordWrap(true);
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptyDescription_->setMaximumWidth(400);
    style::setTextColor(*emptyDescription_, style::secondaryText(emptyDescription_->palette()));
    emptyAdd_ = new QPushButton(empty);
    emptyAdd_->setIcon(symbolIcon("plus"));
    emptyAdd_->setDefault(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{icon, emptyTitle_, emptyDescription_, emptyAdd_}) {
        emptyLayout->addWidget(widget, 0, Qt::AlignHCenter);
    }
    emptyLayout->addStretch(1);
    content_->addWidget(empty);
    layout->addWidget(content_, 1);

    connect(add_, &QToolButton::clicked, this, [this] { presentAddSheet(); });
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { presentAddSheet(); });
    connect(&switchService_, &ConfigurationSwitchService::isSwitchingChanged, this, [this] {
        for (ConfigurationRowView* row : rows_) row->setSwitching(switchService_.isSwitching());
    });
    EntityNames names{ConfigurationModel::appConfiguration, ConfigurationModel::appRule};
    saves_ = storeDidSavePublisher(std::move(names), [this] { reload(); }, MainActor::current().executor());
    retranslate();
    reload();
}

ConfigurationListView::~ConfigurationListView() {
    if (sheet_) delete sheet_.data();
}

bool ConfigurationListView::showsEmptyState() const { return content_->currentIndex() == 1; }

ConfigurationFormView* ConfigurationListView::sheet() const { return sheet_.data(); }

std::int64_t ConfigurationListView::ruleCount(const AppConfiguration& configuration) const {
    try {
        using platform::store::Predicate;
        return store_->mainContext().fetchCount(platform::store::FetchDescriptor(
            ConfigurationModel::appRule,
            Predicate::equal("configurationID", configuration.id()) && Predicate::isNil("parentRuleID")));
    } catch (const std::exception&) {
        return 0;
    }
}

void ConfigurationListView::reload() {
    std::vector<AppConfiguration> configurations;
    try {
        configurations = AppConfiguration::fetchAll(store_->mainContext(), true);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read the configurations: ") + error.what());
    }
    for (ConfigurationRowView* row : rows_) row->deleteLater();
    rows_.clear();
    for (const AppConfiguration& configuration : configurations) {
        if (configuration.isDeleted()) continue;
        ConfigurationRowView::Actions actions;
        actions.onActivate = [this, configuration] { activate(configuration); };
        actions.onEdit = [this, configuration] { presentEditSheet(configuration); };
        actions.onDuplicate = [this, configuration] { duplicate(configuration); };
        actions.onDelete = [this, configuration] { requestDelete(configuration); };
        auto* row = new ConfigurationRowView(configuration, ruleCount(configuration), switchService_.isSwitching(),
                                             std::move(actions), list_);
        listLayout_->insertWidget(listLayout_->count() - 1, row);
        rows_.push_back(row);
    }
    content_->setCurrentIndex(rows_.empty() ? 1 : 0);
}

ConfigurationFormView* ConfigurationListView::present(std::optional<AppConfiguration> mode) {
    if (sheet_) return sheet_;
    std::vector<OutboundDirectory::Entry> proxies = outbounds_.directory().groups;
    proxies.insert(proxies.end(), outbounds_.directory().proxies.begin(), outbounds_.directory().proxies.end());
    sheet_ = new ConfigurationFormView(std::move(mode), std::move(proxies), store_->mainContext(), editing_, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // A closed sheet is gone for the page at once, though Qt frees it later: the next request opens anew.
    connect(sheet_.data(), &QDialog::finished, this, [this] { sheet_ = nullptr; });
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->show();
    return sheet_;
}

ConfigurationFormView* ConfigurationListView::presentAddSheet() { return present(std::nullopt); }

ConfigurationFormView* ConfigurationListView::presentEditSheet(const AppConfiguration& configuration) {
    return present(configuration);
}

QString ConfigurationListView::deleteMessage(const AppConfiguration& configuration) const {
    if (configuration.isDeleted()) return {};
    return listText("Are you sure you want to delete \"%1\" and its %2 rule(s)? This action cannot be undone.")
        .arg(QString::fromStdString(configuration.name()))
        .arg(ruleCount(configuration));
}

void ConfigurationListView::activate(const AppConfiguration& configuration) {
    const UUID id = configuration.id();
    ConfigurationSwitchService* service = &switchService_;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [service, id]() -> asio::awaitable<void> {
        (void)co_await service->switchTo(id);
    });
}

void ConfigurationListView::duplicate(const AppConfiguration& configuration) {
    try {
        ConfigurationEditingService::duplicate(configuration, ChangeOrigin::window, store_->mainContext(), editing_);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to duplicate configuration: ") + error.what());
    }
}

void ConfigurationListView::requestDelete(const AppConfiguration& configuration,
                                          std::function<bool(const QString& message)> confirm) {
    const QString message = deleteMessage(configuration);
    bool confirmed = false;
    if (confirm) {
        confirmed = confirm(message);
    } else {
        QMessageBox box(QMessageBox::Warning, listText("Delete Configuration"), message, QMessageBox::NoButton, this);
        box.addButton(listText("Cancel"), QMessageBox::RejectRole);
        QPushButton* remove = box.addButton(listText("Delete"), QMessageBox::DestructiveRole);
        box.exec();
        confirmed = box.clickedButton() == remove;
    }
    if (confirmed) deleteConfiguration(configuration);
}

void ConfigurationListView::deleteConfiguration(const AppConfiguration& configuration) {
    if (configuration.isDeleted()) return;
    try {
        ConfigurationEditingService::remove(configuration, store_->mainContext(), editing_);
    } catch (const ConfigurationEditingService::Failure& failure) {
        if (failure.failureCase() == ConfigurationEditingService::Failure::Case::lastConfiguration) return;
        AppLog::data().error(std::string("Failed to delete configuration: ") + failure.what());
    } catch (const EditingSaveFailure& failure) {
        AppLog::data().error("Failed to delete configuration: EditingSaveFailure(reason: \"" + failure.reason + "\")");
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to delete configuration: ") + error.what());
    }
}

void ConfigurationListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void ConfigurationListView::retranslate() {
    add_->setToolTip(listText("Add Configuration"));
    add_->setAccessibleName(listText("Add Configuration"));
    emptyTitle_->setText(listText("No Configurations"));
    emptyDescription_->setText(listText("Create configurations to manage different proxy rules for different environments"));
    emptyAdd_->setText(listText("Add Configuration"));
}

} // namespace muvelo
