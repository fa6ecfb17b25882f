/*
 * Draws the real settings tabs, their alerts and their sheets over services with fixed answers,
 * and saves the pictures in the light and then the dark look; a last pass switches the look under
 * an open tab. The services are locals declared ahead of the widgets that use them, so they are
 * destroyed after them. A scene sets a flag on a service, calls the tab as a click would, pictures
 * what opens and closes it before the next scene starts. Results gather in one flag, so a picture
 * that fails is reported at the end while the later ones are still tried.
 */
#include "app/screenshots/SettingsPageScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/entities/OutboundDirectory.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/AboutTab.h"
#include "app/settings/AppearanceMode.h"
#include "app/settings/GeneralSettingsTab.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/PermissionsSettingsTab.h"
#include "app/shell/AppLanguage.h"
#include "app/settings/SettingsActivity.h"
#include "app/settings/SettingsPage.h"
#include "app/settings/UninstallService.h"
#include "app/settings/UpdaterService.h"
#include "app/shell/MainActor.h"
#include "app/uikit/Alert.h"
#include "app/window/AppNavigation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>

#include <stdexcept>
#include <tuple>

namespace muvelo {

namespace {

using platform::defaults::UserDefaults;

// Proxy settings really load from and save to the defaults given, so what the run stores there
// beforehand is what the tab shows. The other setters drop their value, and the matching getters
// go on answering the same.
class PictureSettingsEnvironment final : public SettingsEnvironment {
public:
    explicit PictureSettingsEnvironment(UserDefaults& defaults) : defaults_(defaults) {}
    ProxySettings loadProxySettings() override { return ProxySettingsDefaults::load(defaults_); }
    void saveProxySettings(const ProxySettings& settings) override { ProxySettingsDefaults::save(settings, defaults_); }
    asio::awaitable<void> pushProxySettings(ProxySettings) override { co_return; }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    void validateAlwaysRealIP(std::optional<std::string_view>) override {}
    // Stays at system in both looks: the look that is drawn comes from ApplicationAppearance,
    // which the run applies itself.
    AppearanceMode appearance() override { return AppearanceMode::system; }
    void setAppearance(AppearanceMode) override {}
    bool checksForUpdates() override { return false; }
    void setChecksForUpdates(bool) override {}
    bool downloadsUpdates() override { return false; }
    void setDownloadsUpdates(bool) override {}

private:
    // A reference, so the defaults must outlive this object.
    UserDefaults& defaults_;
};

class PictureActivity final : public SettingsActivity {
public:
    void record(ActivityLogLevel, ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
};

class PictureNotices final : public UpdateNoticeSink {
public:
    void postUpdateAvailable(const std::string&) override {}
    void withdrawUpdateAvailable() override {}
    void allowTermination() override {}
};

// Enabled whatever is registered or unregistered. The permissions tab does not read this one: its
// login item comes from PicturePermissions::facts, which says notRegistered.
class PictureLoginItem final : public LoginItem {
public:
    LoginItemStatus status() override { return LoginItemStatus::enabled; }
    void registerItem() override {}
    void unregisterItem() override {}
};

class PictureGeneral final : public GeneralTabServices {
public:
    // Read at each call instead of fixed, so the tab names the language the run is drawing in.
    AppLanguage::Case language() override { return AppLanguage::currentChoice(); }
    void setLanguage(AppLanguage::Case) override {}
    void visitWebsite() override {}
    bool offersLoginItemSettings() override { return false; }
    void openLoginItemSettings() override {}
};

// One row of each kind of standing.
class PicturePermissions final : public PermissionServices {
public:
    // Read anew at each call of facts(). Scenes that need an installed filter set this on an
    // instance of their own, which leaves the one behind the page at disabled.
    KillSwitchFilterState filter = KillSwitchFilterState::disabled;
    bool removalRefused = false;
    PermissionFacts facts() override {
        PermissionFacts facts;
        facts.extension = ExtensionState::Case::running;
        facts.filter = filter;
        facts.readiness = KillSwitchExtensionReadiness::available;
        facts.killSwitchRuleCount = 2;
        facts.locationStatus = 3;
        facts.autoActivateEnabled = true;
        facts.loginItem = LoginItemStatus::notRegistered;
        return facts;
    }
    // Every action is offered, among them the content filter's removal, whose button the scenes
    // below click.
    bool offers(PermissionStanding::Action) override { return true; }
    void showDashboard() override {}
    void openExtensionSettings() override {}
    asio::awaitable<void> requestNotifications() override { co_return; }
    void openNotificationSettings() override {}
    void requestLocation() override {}
    void openLocationSettings() override {}
    void openLoginItems() override {}
    asio::awaitable<int> notificationStatus() override { co_return 2; }
    asio::awaitable<void> refreshLoginItem() override { co_return; }
    asio::awaitable<void> reloadFilter() override { co_return; }
    asio::awaitable<void> removeFilter() override {
        // Thrown inside the coroutine, so the refusal reaches whoever awaits the removal, not the
        // line that merely calls it.
        if (removalRefused) throw std::runtime_error("The filter was refused");
        co_return;
    }
    void openFilterInstallSheet(QWidget*) override {}
};

class PictureAbout final : public AboutServices {
public:
    // As after a package update: Reinstall offers to reopen instead.
    bool replaced = false;
    std::optional<std::string> appVersion() override { return std::string("2.4 (118)"); }
    bool extensionInstalled() override { return true; }
    bool replacedOnDisk() override { return replaced; }
    void reinstallExtension() override {}
    void reopenApp() override {}
    void sendFeedback(QWidget*) override {}
    void revealAppAndQuit() override {}
};

// The run answers as it is told: completion, or no answer to the deactivation (the sheet then shows
// its progress).
class PictureUninstall final : public UninstallPlatform {
public:
    // Read at the moment of submit, so it has to be set before the uninstall is started.
    bool answers = true;
    bool tunnelRunning() override { return false; }
    asio::awaitable<void> stopTunnel() override { co_return; }
    asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds) override { co_return false; }
    asio::awaitable<void> removeTunnelConfigurations() override { co_return; }
    asio::awaitable<void> removeContentFilter() override { co_return; }
    // With `answers` set, the delegate hears of the completion inside this call, before submit
    // returns. Without it the request is just held and the run stays in progress. A delegate that
    // is already gone gets no answer.
    void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override {
        held_ = request;
        if (!answers) return;
        if (auto delegate = request->delegate.lock()) delegate->requestDidFinish(*request, platform::provider::RequestResult::completed);
    }

private:
    // Keeps the latest request alive while it waits unanswered; the next submit replaces it.
    std::shared_ptr<platform::provider::SystemExtensionRequest> held_;
};

// Leaves secrets, backups and desktop entries alone and reports an empty list. The folders are not
// covered by this class, which is why the uninstall service is given scratch ones.
class PictureCleaner final : public UninstallDataCleaner {
public:
    void stopStoreWatch() override {}
    std::vector<std::pair<std::string, int>> deleteSecrets() override { return {}; }
    void removeBackups() override {}
    void removeDesktopEntries() override {}
};

// Handles events for the whole time instead of sleeping, so that layout, painting and pending
// tasks move on meanwhile.
void settlePicture(int milliseconds) {
    processEventsFor(milliseconds);
}

// Shows the widget if need be and leaves it open, so closing it is the caller's part. The 300 ms
// here add to the caller's own wait: an alert settled for 100 ms beforehand is pictured after
// about 400 ms.
bool saveSettingsPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settlePicture(300);
    return saveSettledPicture(widget, folder, name);
}

} // namespace

// Returns false at once without a QApplication; otherwise true means that no attempted save
// failed.
bool saveSettingsPageScreenshots(const QDir& folder, const QString& suffix) {
    // The cast gives null both when there is no application object and when it is a plain
    // QCoreApplication, which has no widgets to draw.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return false;
    // Declared before the defaults whose file it holds, so the folder is removed after they are
    // gone.
    QTemporaryDir scratch;
    UserDefaults defaults(scratch.path().toStdString() + "/defaults.json");
    // Loaded, changed in one field and saved, so the other settings keep the values that load
    // gives for a fresh file.
    ProxySettings stored = ProxySettingsDefaults::load(defaults);
    stored.alwaysRealIPDomains = "*.corp.example.com, intranet.example";
    ProxySettingsDefaults::save(stored, defaults);
    PictureSettingsEnvironment environment(defaults);
    PictureActivity activity;
    PictureNotices notices;
    UpdaterService updater(defaults, notices);
    PictureLoginItem loginItem;
    LaunchAtLoginService launchAtLogin(loginItem, activity);
    OutboundDirectorySource outbounds;
    OutboundDirectory directory;
    directory.groups.push_back(OutboundDirectory::Entry::named(UUID::random(), "Auto", {ProxyEntryKind::group, {}}));
    outbounds.setDirectory(directory);
    PictureGeneral general;
    PicturePermissions permissions;
    PictureAbout about;
    AppNavigation navigation;
    ApplicationAppearance look(*application);
    bool allSaved = true;
    for (AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        look.apply(mode);
        const QString lookName = mode == AppearanceMode::light ? "light" : "dark";
        {
            // The page below is handed this tab and the other two, and nothing here deletes them.
            // The tab in the last loop has no page and is deleted by hand.
            auto* generalTab = new GeneralSettingsTab(
                GeneralTabParts{environment, defaults, updater, navigation, launchAtLogin, activity, outbounds, general},
                nullptr, nullptr);
            auto* permissionsTab = new PermissionsSettingsTab(permissions);
            // Both come before the uninstall service and the page, so in reverse order of
            // destruction they go last.
            PictureUninstall platform;
            PictureCleaner cleaner;
            // The scene runs the uninstall: on scratch folders, never on a real home.
            QTemporaryDir scratch;
            // Without a folder of its own the uninstall must not start at all, so the whole run
            // ends here.
            if (!scratch.isValid()) return false;
            const std::string home = scratch.path().toStdString();
            // The same scratch folder serves as all three, so what the run clears in them lies
            // inside it.
            UninstallService uninstall(platform, cleaner, activity, UninstallFolders{home, home, home});
            auto* aboutTab = new AboutTab(about, uninstall, ThirdPartyLicenseFolders::installed());
            SettingsPage page(navigation, generalTab, permissionsTab, aboutTab);
            page.resize(760, 1100);
            const std::vector<std::pair<SettingsTab, QString>> tabs{
                {SettingsTab::general, "general"}, {SettingsTab::permissions, "permissions"}, {SettingsTab::about, "about"}};
            for (const auto& [tab, name] : tabs) {
                navigation.setSettingsTab(tab);
                // The save stands left of &&: the other way round, the first failure would skip
                // all later pictures. The first name is "settings-general-light" followed by the
                // suffix.
                allSaved = saveSettingsPicture(page, folder, "settings-" + name + "-" + lookName + suffix) && allSaved;
            }
            {
                // The question before the filter goes.
                PicturePermissions installed;
                installed.filter = KillSwitchFilterState::enabled;
                PermissionsSettingsTab removing(installed);
                removing.resize(640, 400);
                removing.show();
                if (QPushButton* remove = removing.actionButton(PermissionKind::contentFilter)) remove->click();
                if (QMessageBox* box = removing.alert()) {
                    settlePicture(100);
                    allSaved = saveSettingsPicture(*box, folder, "settings-remove-filter-" + lookName + suffix) && allSaved;
                    // Turned down, so the filter is not removed; the short wait after it lets the
                    // tab handle the closing before it is destroyed.
                    box->reject();
                }
                settlePicture(50);
            }
            {
                // The removal the system refused, asked and answered Remove.
                PicturePermissions refusing;
                refusing.filter = KillSwitchFilterState::enabled;
                refusing.removalRefused = true;
                PermissionsSettingsTab removing(refusing);
                removing.resize(640, 400);
                removing.show();
                if (QPushButton* remove = removing.actionButton(PermissionKind::contentFilter)) remove->click();
                // Becomes null if the tab deletes the question, so the comparisons below never use
                // a dangling pointer.
                QPointer<QMessageBox> question = removing.alert();
                bool shown = false;
                if (auto* asked = dynamic_cast<AppAlert*>(question.data())) {
                    for (QPushButton* button : asked->specButtons()) {
                        // Found by role, since the button's text changes with the language.
                        if (asked->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
                    }
                    // The removal fails in a task, so its alert comes some time after the click.
                    // No alert, or still the question, both mean not yet: the loop looks again
                    // every 20 ms and gives up after 10 seconds.
                    QElapsedTimer waited;
                    waited.start();
                    while ((removing.alert() == nullptr || removing.alert() == question) && waited.elapsed() < 10'000) settlePicture(20);
                    // Checked again because the loop may also have ended on time, with the
                    // question still there or nothing at all.
                    if (QMessageBox* box = removing.alert(); box != nullptr && box != question) {
                        allSaved = saveSettingsPicture(*box, folder, "settings-removal-failed-" + lookName + suffix) && allSaved;
                        box->close();
                        shown = true;
                    }
                }
                // An alert that never came counts as a failed picture, even though no save was
                // tried.
                allSaved = shown && allSaved;
                settlePicture(50);
            }
            aboutTab->showLicenses();
            if (ThirdPartyLicensesView* sheet = aboutTab->licensesSheet()) {
                allSaved = saveSettingsPicture(*sheet, folder, "settings-licenses-" + lookName + suffix) && allSaved;
                sheet->close();
            }
            // Set before the call, since the flag decides whether the tab offers to reopen.
            about.replaced = true;
            aboutTab->reinstall();
            if (QMessageBox* box = aboutTab->reopenOffer()) {
                settlePicture(100);
                allSaved = saveSettingsPicture(*box, folder, "settings-reinstall-reopen-" + lookName + suffix) && allSaved;
                box->reject();
                settlePicture(50);
            }
            // The same object serves the dark pass, whose About tab would otherwise start out as
            // replaced.
            about.replaced = false;
            aboutTab->confirmUninstall();
            if (QMessageBox* box = aboutTab->confirmation()) {
                settlePicture(100);
                allSaved = saveSettingsPicture(*box, folder, "settings-uninstall-confirm-" + lookName + suffix) && allSaved;
                box->reject();
                settlePicture(50);
            }
            // The unanswered run comes first: its request stays open, which holds the sheet at its
            // progress.
            platform.answers = false;
            aboutTab->startUninstall();
            if (UninstallProgressView* sheet = aboutTab->progress()) {
                settlePicture(200);
                allSaved = saveSettingsPicture(*sheet, folder, "settings-uninstalling-" + lookName + suffix) && allSaved;
                // The same service runs again just below, so this run is cancelled and given 200
                // ms to wind down first.
                uninstall.cancel();
                settlePicture(200);
                sheet->close();
            }
            // Now submit answers on the spot, and the sheet can reach its completion.
            platform.answers = true;
            aboutTab->startUninstall();
            if (UninstallProgressView* sheet = aboutTab->progress()) {
                settlePicture(200);
                allSaved = saveSettingsPicture(*sheet, folder, "settings-uninstalled-" + lookName + suffix) && allSaved;
                sheet->done(0);
            }
            // Events left over from the sheets are handled while the page and its services still
            // exist.
            settlePicture(100);
            page.hide();
        }
    }
    {
        // The look switched under the open tab, as its picker or a restored backup does: made in one look,
        // pictured in the other.
        for (const auto& [made, shown, name] : {std::tuple{AppearanceMode::light, AppearanceMode::dark, "to-dark"},
                                                std::tuple{AppearanceMode::dark, AppearanceMode::system, "to-system"}}) {
            // Applied before the tab is made, so that it is built in the old look and has to
            // change while on show.
            look.apply(made);
            auto* generalTab = new GeneralSettingsTab(
                GeneralTabParts{environment, defaults, updater, navigation, launchAtLogin, activity, outbounds, general}, nullptr,
                nullptr);
            generalTab->resize(760, 700);
            generalTab->show();
            settlePicture(200);
            look.apply(shown);
            allSaved = saveSettingsPicture(*generalTab, folder, QStringLiteral("settings-general-switched-") + name + suffix) && allSaved;
            // No parent was given, so it is deleted here, before the look changes again for the
            // next round.
            delete generalTab;
        }
    }
    // Leaves the application in the system look instead of the last one pictured.
    look.apply(AppearanceMode::system);
    settlePicture(100);
    return allSaved;
}

} // namespace muvelo
