/*
 * Builds one scrolling column of settings groups and keeps its controls in step with the services
 * behind them. A choice of appearance, language or update behaviour is handed to a service, and
 * updateRows then reads the current values back into the widgets, so the controls are a view and
 * not the source. Launch at login is switched by an asynchronous task, so its row is refreshed
 * again when the service signals a change. Texts come separately from retranslate, which fills
 * labels and picker items that were created empty and ends in updateRows. The constructor
 * therefore creates the widgets first and calls these two last.
 */
#include "app/settingspages/GeneralSettingsTab.h"

#include "app/settings/AppearanceMode.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "app/settings/UpdaterService.h"
#include "app/settingspages/ProxySettingsSections.h"
#include "app/settingspages/SettingsPageText.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/window/AppNavigation.h"
#include "platform/runtime/Task.h"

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

// The layout installed here is what callers reach through box->layout(). It is a QVBoxLayout,
// which the updates group relies on when it casts.
QGroupBox* generalBox(QWidget* parent, const char* name, int spacing) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(spacing);
    return box;
}

// Items start with an empty text and carry the raw value as item data. The handlers and updateRows
// work with that data, while retranslate sets the texts by position, so the order of the values
// must match the indexes used there: in {"system", "light", "dark"}, index 2 holds "dark" and gets
// the text for Dark.
QComboBox* generalPicker(QWidget* parent, const char* name, const std::vector<QString>& values) {
    auto* picker = new QComboBox(parent);
    picker->setObjectName(name);
    for (const QString& value : values) picker->addItem(QString(), value);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

// Hands the new label back through the reference, so that retranslate can set its text later. The
// picker was created under the group box and moves under the row here, which then owns it.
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

// The services reached through parts are used by handlers for as long as the tab lives, so they
// must outlive it. Both backup and diagnostics may be null, and their groups are then left out.
GeneralSettingsTab::GeneralSettingsTab(GeneralTabParts parts, QWidget* backup, QWidget* diagnostics, MainActor actor,
                                       QWidget* parent)
    : QWidget(parent), parts_(parts), actor_(std::move(actor)),
      startup_(std::make_unique<StartupSettingRowsModel>(parts.launchAtLogin, parts.defaults, parts.activity)),
      diagnostics_(diagnostics) {
    setObjectName("GeneralSettingsTab");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("generalScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // A bar that is always shown keeps the viewport's width the same whether or not the content
    // overflows.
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
    // The activated signal comes from a user's choice and not from setCurrentIndex, so updateRows
    // can move the selection without running these handlers again.
    connect(appearance_, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { chooseAppearance(appearance_->itemData(index).toString()); });
    connect(language_, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { chooseLanguage(language_->itemData(index).toString()); });
    column->addWidget(look);

    // 2. Startup.
    QGroupBox* startup = generalBox(content, "generalStartup", 0);
    launchAtLogin_ = new SettingsToggleRow("Launch at Login", std::nullopt, parts_.launchAtLogin.isEnabled(), startup);
    startup->layout()->addWidget(launchAtLogin_);
    startupStatusRow_ = new QWidget(startup);
    auto* statusItems = new QHBoxLayout(startupStatusRow_);
    statusItems->setContentsMargins(0, 0, 0, 4);
    statusItems->setSpacing(12);
    startupStatus_ = new QLabel(startupStatusRow_);
    startupStatus_->setObjectName("startupStatus");
    startupStatus_->setWordWrap(true);
    // Plain text keeps any markup characters in a status message from being interpreted.
    startupStatus_->setTextFormat(Qt::PlainText);
    statusItems->addWidget(startupStatus_, 1);
    startupSettings_ = new QPushButton(startupStatusRow_);
    connect(startupSettings_, &QPushButton::clicked, this, [this] { parts_.services.openLoginItemSettings(); });
    statusItems->addWidget(startupSettings_);
    startup->layout()->addWidget(startupStatusRow_);
    startup->layout()->addWidget(generalDivider(startup));
    startsProxy_ = new SettingsToggleRow("Start Proxy on Launch", std::nullopt, startup_->startsProxyOnLaunch(), startup);
    startup->layout()->addWidget(startsProxy_);
    // The click is taken as a request to flip the service's state, so the bool it carries is
    // ignored.
    connect(launchAtLogin_, &SettingsToggleRow::toggled, this, [this](bool) {
        LaunchAtLoginService* service = &parts_.launchAtLogin;
        // The task captures the service and not the tab, so it can finish after the tab is gone,
        // but the service must outlive it. The wanted state is worked out when the task runs: a
        // service that is enabled by then is asked to turn off, and the reverse.
        platform::runtime::Task<void>::spawn(actor_.executor(), [service]() -> asio::awaitable<void> {
            const bool wanted = !service->isEnabled();
            co_await service->setEnabled(wanted);
        });
        // The switch shows the service's state, not the click.
        launchAtLogin_->setOn(parts_.launchAtLogin.isEnabled());
    });
    // This brings the final state after the asynchronous switch above, along with the status line
    // under it, and also picks up changes the service signals for other reasons.
    connect(&parts_.launchAtLogin, &LaunchAtLoginService::changed, this, &GeneralSettingsTab::updateRows);
    connect(startsProxy_, &SettingsToggleRow::toggled, this, [this](bool on) { startup_->setStartsProxyOnLaunch(on); });
    column->addWidget(startup);

    // 3 and 4. The proxy settings' sections.
    alwaysRealIP_ = new AlwaysRealIPSettingsSection(parts_.environment, parts_.defaults, actor_, content);
    column->addWidget(alwaysRealIP_);
    groupSwitch_ = new GroupSwitchSettingsSection(parts_.environment, parts_.defaults, parts_.outbounds, actor_, content);
    column->addWidget(groupSwitch_);

    // 5. Updates.
    QGroupBox* updates = generalBox(content, "generalUpdates", 8);
    checks_ = new SettingsToggleRow("Check Automatically", std::nullopt, parts_.updater.automaticallyChecksForUpdates(), updates);
    updates->layout()->addWidget(checks_);
    updates->layout()->addWidget(generalDivider(updates));
    downloads_ = new SettingsToggleRow("Download Automatically", std::nullopt, parts_.updater.automaticallyDownloadsUpdates(),
                                       updates);
    updates->layout()->addWidget(downloads_);
    updates->layout()->addWidget(generalDivider(updates));
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 8, 0, 8);
    buttons->addStretch(1);
    checkNow_ = new QPushButton(updates);
    checkNow_->setObjectName("checkNow");
    connect(checkNow_, &QPushButton::clicked, this, [this] { parts_.updater.checkForUpdates(); });
    buttons->addWidget(checkNow_);
    website_ = new QPushButton(updates);
    website_->setObjectName("visitWebsite");
    connect(website_, &QPushButton::clicked, this, [this] { parts_.services.visitWebsite(); });
    buttons->addWidget(website_);
    // QLayout itself has no addLayout, hence the cast to the type that generalBox installs.
    static_cast<QVBoxLayout*>(updates->layout())->addLayout(buttons);
    connect(checks_, &SettingsToggleRow::toggled, this, [this](bool on) {
        // The editing service is a temporary made for this one call. Reading the rows back
        // afterwards makes the switch follow the updater and not the click.
        SettingsEditingService(parts_.environment).setChecksForUpdates(on, ChangeOrigin::window);
        updateRows();
    });
    connect(downloads_, &SettingsToggleRow::toggled, this, [this](bool on) {
        SettingsEditingService(parts_.environment).setDownloadsUpdates(on, ChangeOrigin::window);
        updateRows();
    });
    column->addWidget(updates);

    // 6 and 7. Backup and diagnostics.
    if (backup) column->addWidget(backup);
    if (diagnostics_) {
        diagnostics_->setProperty("scrollIdentifier", "diagnostics");
        column->addWidget(diagnostics_);
    }
    column->addStretch(1);
    // Handed over once its layout is in place, because a scroll area does not show a widget whose
    // layout is added later. The scroll area takes ownership of the content.
    scroll_->setWidget(content);

    // A change of the token is the request to scroll; its value is not read here.
    connect(&parts_.navigation, &AppNavigation::diagnosticsFocusTokenChanged, this, &GeneralSettingsTab::jumpToDiagnostics);
    retranslate();
    updateRows();
}

// Defined here because destroying startup_ needs the complete StartupSettingRowsModel type.
GeneralSettingsTab::~GeneralSettingsTab() = default;

// A raw value that names no mode counts as the system mode. The picker's data must therefore use
// the same spellings as appearanceModeFromRawValue.
void GeneralSettingsTab::chooseAppearance(const QString& raw) {
    const AppearanceMode mode = appearanceModeFromRawValue(raw.toStdString()).value_or(AppearanceMode::system);
    SettingsEditingService(parts_.environment).setAppearance(mode, ChangeOrigin::window);
    updateRows();
}

void GeneralSettingsTab::chooseLanguage(const QString& raw) {
    const AppLanguage::Case chosen = AppLanguage::fromRawValue(raw.toStdString()).value_or(AppLanguage::system);
    // Choosing the language that is already set does not call the service, so nothing is applied
    // again for it.
    if (parts_.services.language() != chosen) parts_.services.setLanguage(chosen);
    updateRows();
}

// Pulls the current values into the controls and writes nothing to the settings itself. It touches
// widgets from several groups without null checks, so it must not run before the constructor has
// created them.
void GeneralSettingsTab::updateRows() {
    const QString appearance = QString::fromUtf8(rawValue(AppearanceDefaults::stored(parts_.defaults)).data());
    // findData gives -1 for a value the picker does not list, and the clamp turns that into item
    // 0, "system". A stored "dark" is found at index 2.
    appearance_->setCurrentIndex(std::max(0, appearance_->findData(appearance)));
    const QString language = QString::fromUtf8(AppLanguage::rawValue(parts_.services.language()).data());
    language_->setCurrentIndex(std::max(0, language_->findData(language)));
    launchAtLogin_->setOn(parts_.launchAtLogin.isEnabled());
    // No status text means there is nothing to report, and the whole row is hidden, the settings
    // button in it included.
    const std::optional<std::string> status = StartupSettingRowsModel::statusText(startup_->statusLine());
    startupStatusRow_->setVisible(status.has_value());
    startupStatus_->setText(status ? settingsPageText(*status) : QString());
    const bool failure = startup_->statusLine() == StartupSettingRowsModel::StatusLine::turningOffFailed ||
                         startup_->statusLine() == StartupSettingRowsModel::StatusLine::turningOnFailed;
    // The two failure lines are red; other status lines clear the style sheet, so that a red left
    // from an earlier failure does not stay, and use the muted placeholder colour.
    startupStatus_->setStyleSheet(failure ? "color: #d73a3a;" : QString());
    startupStatus_->setForegroundRole(failure ? QPalette::WindowText : QPalette::PlaceholderText);
    startupSettings_->setVisible(parts_.services.offersLoginItemSettings());
    startsProxy_->setOn(startup_->startsProxyOnLaunch());
    checks_->setOn(parts_.updater.automaticallyChecksForUpdates());
    downloads_->setOn(parts_.updater.automaticallyDownloadsUpdates());
    checkNow_->setEnabled(parts_.updater.canCheckForUpdates());
}

// Does nothing without a diagnostics group or while the tab is not visible. A request that arrives
// then is dropped and not kept for later, and jumps_ does not count it.
void GeneralSettingsTab::jumpToDiagnostics() {
    if (!diagnostics_ || !isVisible()) return;
    ++jumps_;
    QWidget* content = scroll_->widget();
    // Sizes the content to its layout's hint before the group's position is measured.
    content->adjustSize();
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The group's offset within the content is the scroll value that puts it at the top. The bar
    // cannot go past its maximum, so an offset of 900 with a maximum of 700 gives 700, and the
    // group then sits lower in the view.
    const int top = std::min(diagnostics_->mapTo(content, QPoint(0, 0)).y(), bar->maximum());
    // Created at the first jump and reused, so two jumps cannot run rival animations on the same
    // bar.
    if (!scrolling_) {
        scrolling_ = new QPropertyAnimation(bar, "value", this);
        scrolling_->setDuration(250);
        scrolling_->setEasingCurve(QEasingCurve::InOutQuad);
    }
    // A jump during a running animation stops it first and starts again from wherever the bar is
    // now, which avoids a leap back to the old start.
    scrolling_->stop();
    scrolling_->setStartValue(bar->value());
    scrolling_->setEndValue(top);
    scrolling_->start();
}

// The end value of the latest jump, even while the animation is still moving; 0 before the first
// one.
int GeneralSettingsTab::scrollTarget() const { return scrolling_ ? scrolling_->endValue().toInt() : 0; }

// Item texts are set by index, so this must change together with the value lists given to
// generalPicker. Run from the constructor and at each language change.
void GeneralSettingsTab::retranslate() {
    appearanceLabel_->setText(settingsPageText("Appearance"));
    appearance_->setAccessibleName(settingsPageText("Appearance"));
    appearance_->setItemText(0, settingsPageText("System"));
    appearance_->setItemText(1, settingsPageText("Light"));
    appearance_->setItemText(2, settingsPageText("Dark"));
    languageLabel_->setText(settingsPageText("Language"));
    language_->setAccessibleName(settingsPageText("Language"));
    language_->setItemText(0, settingsPageText("System"));
    // Language names are written in their own language and not translated, so a reader can find
    // theirs whatever the interface shows.
    language_->setItemText(1, "English");
    language_->setItemText(2, QString::fromUtf8("\u7B80\u4F53\u4E2D\u6587"));
    startupSettings_->setText(settingsPageText("Open Settings"));
    checkNow_->setText(settingsPageText("Check Now"));
    website_->setText(settingsPageText("Visit Website"));
    // The startup status is translated text too, and updateRows is where it is set.
    updateRows();
}

void GeneralSettingsTab::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

} // namespace muvelo
