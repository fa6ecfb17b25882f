#pragma once

// The "General" tab: one scrolling column of the app-wide preferences: look and language, startup,
// the always-real-IP domains, closing connections on a group switch, updates, backup and diagnostics.
// It holds no setting: it renders the settings page's model, forwards each control to it, and places
// the sections it is handed. A new diagnostics request of the navigation (not one made before the tab
// existed) scrolls the diagnostics section to the top. Main thread only.

#ifndef Q_MOC_RUN
#include "app/settings/SettingsEditingService.h"
#include "app/settings/SettingsPageModel.h"
#include "app/shell/MainActor.h"
#endif

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class AlwaysRealIPSettingsSection;
class AppNavigation;
class GroupSwitchSettingsSection;
class LaunchAtLoginService;
class OutboundDirectorySource;
class SettingsActivity;
class SettingsToggleRow;
class UpdaterService;

struct GeneralTabParts {
    SettingsEnvironment& environment;
    platform::defaults::UserDefaults& defaults;
    UpdaterService& updater;
    AppNavigation& navigation;
    LaunchAtLoginService& launchAtLogin;
    SettingsActivity& activity;
    OutboundDirectorySource& outbounds;
    GeneralTabServices& services;
};

class GeneralSettingsTab : public QWidget {
    Q_OBJECT
public:
    // `backup` and `diagnostics`: the sections of their own modules (none leaves the place empty); the
    // tab takes them over. It makes the page's model over the parts' services.
    GeneralSettingsTab(GeneralTabParts parts, QWidget* backup, QWidget* diagnostics, MainActor actor = MainActor::current(),
                       QWidget* parent = nullptr);
    ~GeneralSettingsTab() override;

    SettingsPageModel& model() const noexcept { return *model_; }
    QComboBox* appearancePicker() const noexcept { return appearance_; }
    QComboBox* languagePicker() const noexcept { return language_; }
    SettingsToggleRow* launchAtLoginRow() const noexcept { return launchAtLogin_; }
    SettingsToggleRow* startsProxyRow() const noexcept { return startsProxy_; }
    QLabel* startupStatus() const noexcept { return startupStatus_; }
    SettingsToggleRow* checksRow() const noexcept { return checks_; }
    SettingsToggleRow* downloadsRow() const noexcept { return downloads_; }
    QPushButton* checkNowButton() const noexcept { return checkNow_; }
    QLabel* updatesNote() const noexcept { return updatesNote_; }
    AlwaysRealIPSettingsSection* alwaysRealIP() const noexcept { return alwaysRealIP_; }
    GroupSwitchSettingsSection* groupSwitch() const noexcept { return groupSwitch_; }
    QWidget* diagnosticsSection() const noexcept { return diagnostics_; }
    QScrollArea* scrollArea() const noexcept { return scroll_; }
    // How many times the tab scrolled to diagnostics, and where the last scroll ends.
    int diagnosticsJumps() const noexcept { return jumps_; }
    int scrollTarget() const;

    // Choosing a picker item (its stored value).
    void chooseAppearance(const QString& raw);
    void chooseLanguage(const QString& raw);

public slots:
    // Shows the stored values again.
    void updateRows();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void jumpToDiagnostics();

    GeneralTabParts parts_;
    MainActor actor_;
    std::unique_ptr<SettingsPageModel> model_;
    QScrollArea* scroll_ = nullptr;
    QLabel* appearanceLabel_ = nullptr;
    QComboBox* appearance_ = nullptr;
    QLabel* languageLabel_ = nullptr;
    QComboBox* language_ = nullptr;
    SettingsToggleRow* launchAtLogin_ = nullptr;
    QWidget* startupStatusRow_ = nullptr;
    QLabel* startupStatus_ = nullptr;
    QPushButton* startupSettings_ = nullptr;
    SettingsToggleRow* startsProxy_ = nullptr;
    AlwaysRealIPSettingsSection* alwaysRealIP_ = nullptr;
    GroupSwitchSettingsSection* groupSwitch_ = nullptr;
    SettingsToggleRow* checks_ = nullptr;
    SettingsToggleRow* downloads_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QLabel* updatesNote_ = nullptr;
    QPushButton* website_ = nullptr;
    QWidget* diagnostics_ = nullptr;
    QPropertyAnimation* scrolling_ = nullptr;
    int jumps_ = 0;
};

} // namespace muvelo
