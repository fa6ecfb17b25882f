#include "app/settings/GeneralSettingsTab.h"

#include "app/settings/ProxySettingsSections.h"
#include "app/settings/SettingsPageText.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/window/AppNavigation.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

QFrame* generalDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QGroupBox* generalBox(QWidget* parent, const char* name, int spacing) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(spacing);
    return box;
}

QComboBox* generalPicker(QWidget* parent, const char* name, const std::vector<QString>& values) {
    auto* picker = new QComboBox(parent);
    picker->setObjectName(name);
    for (const QString& value : values) picker->addItem(QString(), value);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

QWidget* pickerRow(QWidget* parent, QLabel*& label, QComboBox* picker) {
    auto* row = new QWidget(parent);
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(0, 4, 0, 4);
    label = new QLabel(row);
    items->addWidget(label);
    items->addStretch(1);
    picker->setParent(row);
    items->addWidget(picker);
    return row;
}

} // namespace

GeneralSettingsTab::GeneralSettingsTab(GeneralTabParts parts, QWidget* backup, QWidget* diagnostics, MainActor actor,
                                       QWidget* parent)
    : QWidget(parent), parts_(parts), actor_(std::move(actor)),
      model_(std::make_unique<SettingsPageModel>(parts.environment, parts.defaults, parts.updater, parts.launchAtLogin,
                                                 parts.activity, parts.services, actor_)),
      diagnostics_(diagnostics) {
    setObjectName("GeneralSettingsTab");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("generalScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll_);
    auto* content = new QWidget(scroll_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(30);

    // 1. Look and language.
    QGroupBox* look = generalBox(content, "generalAppearance", 8);
    appearance_ = generalPicker(look, "appearancePicker", {"system", "light", "dark"});
    look->layout()->addWidget(pickerRow(look, appearanceLabel_, appearance_));
    look->layout()->addWidget(generalDivider(look));
    language_ = generalPicker(look, "languagePicker", {"system", "en", "zh-Hans"});
    look->layout()->addWidget(pickerRow(look, languageLabel_, language_));
    connect(appearance_, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { chooseAppearance(appearance_->itemData(index).toString()); });
    connect(language_, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { chooseLanguage(language_->itemData(index).toString()); });
    column->addWidget(look);

    // 2. Startup.
    QGroupBox* startup = generalBox(content, "generalStartup", 0);
    launchAtLogin_ = new SettingsToggleRow("Launch at Login", std::nullopt, model_->launchesAtLogin(), startup);
    startup->layout()->addWidget(launchAtLogin_);
    startupStatusRow_ = new QWidget(startup);
    auto* statusItems = new QHBoxLayout(startupStatusRow_);
    statusItems->setContentsMargins(0, 0, 0, 4);
    statusItems->setSpacing(12);
    startupStatus_ = new QLabel(startupStatusRow_);
    startupStatus_->setObjectName("startupStatus");
    startupStatus_->setWordWrap(true);
    startupStatus_->setTextFormat(Qt::PlainText);
    statusItems->addWidget(startupStatus_, 1);
    startupSettings_ = new QPushButton(startupStatusRow_);
    connect(startupSettings_, &QPushButton::clicked, this, [this] { model_->openLoginItemSettings(); });
    statusItems->addWidget(startupSettings_);
    startup->layout()->addWidget(startupStatusRow_);
    startup->layout()->addWidget(generalDivider(startup));
    startsProxy_ = new SettingsToggleRow("Start Proxy on Launch", std::nullopt, model_->startsProxyOnLaunch(), startup);
    startup->layout()->addWidget(startsProxy_);
    connect(launchAtLogin_, &SettingsToggleRow::toggled, this, [this](bool) { model_->toggleLaunchAtLogin(); });
    connect(startsProxy_, &SettingsToggleRow::toggled, this, [this](bool on) { model_->setStartsProxyOnLaunch(on); });
    column->addWidget(startup);

    // 3 and 4. The proxy settings' sections.
    alwaysRealIP_ = new AlwaysRealIPSettingsSection(parts_.environment, parts_.defaults, actor_, content);
    column->addWidget(alwaysRealIP_);
    groupSwitch_ = new GroupSwitchSettingsSection(parts_.environment, parts_.defaults, parts_.outbounds, actor_, content);
    column->addWidget(groupSwitch_);

    // 5. Updates.
    QGroupBox* updates = generalBox(content, "generalUpdates", 8);
    // Where the package manager updates the app, the updater's switches and check would do nothing.
    const bool packaged = model_->updatesByPackageManager();
    updatesNote_ = new QLabel(updates);
    updatesNote_->setObjectName("updatesByPackageManager");
    updatesNote_->setWordWrap(true);
    updatesNote_->setForegroundRole(QPalette::PlaceholderText);
    updatesNote_->setVisible(packaged);
    updates->layout()->addWidget(updatesNote_);
    checks_ = new SettingsToggleRow("Check Automatically", std::nullopt, model_->checksForUpdates(), updates);
    updates->layout()->addWidget(checks_);
    QWidget* checksDivider = generalDivider(updates);
    updates->layout()->addWidget(checksDivider);
    downloads_ = new SettingsToggleRow("Download Automatically", std::nullopt, model_->downloadsUpdates(), updates);
    updates->layout()->addWidget(downloads_);
    QWidget* downloadsDivider = generalDivider(updates);
    updates->layout()->addWidget(downloadsDivider);
    for (QWidget* widget : {static_cast<QWidget*>(checks_), checksDivider, static_cast<QWidget*>(downloads_), downloadsDivider})
        widget->setVisible(!packaged);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 8, 0, 8);
    buttons->addStretch(1);
    checkNow_ = new QPushButton(updates);
    checkNow_->setObjectName("checkNow");
    connect(checkNow_, &QPushButton::clicked, this, [this] { model_->checkForUpdates(); });
    buttons->addWidget(checkNow_);
    checkNow_->setVisible(!packaged);
    website_ = new QPushButton(updates);
    website_->setObjectName("visitWebsite");
    connect(website_, &QPushButton::clicked, this, [this] { model_->visitWebsite(); });
    buttons->addWidget(website_);
    static_cast<QVBoxLayout*>(updates->layout())->addLayout(buttons);
    connect(checks_, &SettingsToggleRow::toggled, this, [this](bool on) { model_->setChecksForUpdates(on); });
    connect(downloads_, &SettingsToggleRow::toggled, this, [this](bool on) { model_->setDownloadsUpdates(on); });
    column->addWidget(updates);

    // 6 and 7. Backup and diagnostics.
    if (backup) column->addWidget(backup);
    if (diagnostics_) {
        diagnostics_->setProperty("scrollIdentifier", "diagnostics");
        column->addWidget(diagnostics_);
    }
    column->addStretch(1);
    scroll_->setWidget(content);

    connect(model_.get(), &SettingsPageModel::changed, this, &GeneralSettingsTab::updateRows);
    connect(&parts_.navigation, &AppNavigation::diagnosticsFocusTokenChanged, this, &GeneralSettingsTab::jumpToDiagnostics);
    retranslate();
    updateRows();
}

GeneralSettingsTab::~GeneralSettingsTab() = default;

void GeneralSettingsTab::chooseAppearance(const QString& raw) { model_->chooseAppearance(raw.toStdString()); }

void GeneralSettingsTab::chooseLanguage(const QString& raw) { model_->chooseLanguage(raw.toStdString()); }

void GeneralSettingsTab::updateRows() {
    const QString appearance = QString::fromUtf8(rawValue(model_->appearance()).data());
    appearance_->setCurrentIndex(std::max(0, appearance_->findData(appearance)));
    const QString language = QString::fromUtf8(AppLanguage::rawValue(model_->language()).data());
    language_->setCurrentIndex(std::max(0, language_->findData(language)));
    launchAtLogin_->setOn(model_->launchesAtLogin());
    const std::optional<std::string> status = model_->startupStatusText();
    startupStatusRow_->setVisible(status.has_value());
    QString statusText = status ? settingsPageText(*status) : QString();
    if (const std::optional<std::string> reason = model_->startupFailureReason()) {
        statusText += QLatin1Char('\n') + settingsPageText("The system said: %1").arg(QString::fromStdString(*reason));
    }
    startupStatus_->setText(statusText);
    const bool failure = model_->startupStatusIsFailure();
    startupStatus_->setStyleSheet(failure ? "color: #d73a3a;" : QString());
    startupStatus_->setForegroundRole(failure ? QPalette::WindowText : QPalette::PlaceholderText);
    startupSettings_->setVisible(model_->offersLoginItemSettings());
    startsProxy_->setOn(model_->startsProxyOnLaunch());
    checks_->setOn(model_->checksForUpdates());
    downloads_->setOn(model_->downloadsUpdates());
    checkNow_->setEnabled(model_->canCheckForUpdates());
}

void GeneralSettingsTab::jumpToDiagnostics() {
    if (!diagnostics_ || !isVisible()) return;
    ++jumps_;
    QWidget* content = scroll_->widget();
    content->adjustSize();
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int top = std::min(diagnostics_->mapTo(content, QPoint(0, 0)).y(), bar->maximum());
    if (!scrolling_) {
        scrolling_ = new QPropertyAnimation(bar, "value", this);
        scrolling_->setDuration(250);
        scrolling_->setEasingCurve(QEasingCurve::InOutQuad);
    }
    scrolling_->stop();
    scrolling_->setStartValue(bar->value());
    scrolling_->setEndValue(top);
    scrolling_->start();
}

int GeneralSettingsTab::scrollTarget() const { return scrolling_ ? scrolling_->endValue().toInt() : 0; }

void GeneralSettingsTab::retranslate() {
    appearanceLabel_->setText(settingsPageText("Appearance"));
    appearance_->setAccessibleName(settingsPageText("Appearance"));
    appearance_->setItemText(0, settingsPageText("System"));
    appearance_->setItemText(1, settingsPageText("Light"));
    appearance_->setItemText(2, settingsPageText("Dark"));
    languageLabel_->setText(settingsPageText("Language"));
    language_->setAccessibleName(settingsPageText("Language"));
    language_->setItemText(0, settingsPageText("System"));
    language_->setItemText(1, "English");
    language_->setItemText(2, QString::fromUtf8("\u7B80\u4F53\u4E2D\u6587"));
    startupSettings_->setText(settingsPageText("Open Settings"));
    checkNow_->setText(settingsPageText("Check Now"));
    updatesNote_->setText(settingsPageText("Updates are managed by the system: Muvelo is updated through its package manager."));
    website_->setText(settingsPageText("Visit Website"));
    updateRows();
}

void GeneralSettingsTab::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

} // namespace muvelo
