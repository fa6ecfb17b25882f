/*
 * Takes the app's pictures in each requested language and saves them as PNG files in one folder.
 * saveScreenshots first puts sample proxies and groups into the app's store, the sidebar's
 * directory and the menu, then goes through the languages. For each one it switches the stored
 * choice, reopens the main window as a new user and as a set-up user, and hands over to the other
 * picture functions. The window decides what to show when it is built, so defaults and directory
 * are changed before each reopening. A failed picture clears the result but doesn't stop the run.
 * At the end the menu's store, the directory and the language choice are set back.
 */
#include "app/screenshots/Screenshots.h"

#include "app/configuration/ConfigurationMenuBarStore.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/onboarding/OnboardingView.h"
#include "app/screenshots/AlertScreenshots.h"
#include "app/screenshots/AutomationScreenshots.h"
#include "app/screenshots/BackupSectionScreenshots.h"
#include "app/screenshots/BackupSheetScreenshots.h"
#include "app/screenshots/ChildRuleScreenshots.h"
#include "app/screenshots/ConfigurationPageScreenshots.h"
#include "app/screenshots/ConnectionPageScreenshots.h"
#include "app/screenshots/DashboardScreenshots.h"
#include "app/screenshots/DiagnosticsScreenshots.h"
#include "app/screenshots/GroupPageScreenshots.h"
#include "app/screenshots/KillSwitchScreenshots.h"
#include "app/screenshots/KitScreenshots.h"
#include "app/screenshots/MenuScreenshots.h"
#include "app/screenshots/MinimumSizeScreenshots.h"
#include "app/screenshots/OnboardingScreenshots.h"
#include "app/screenshots/PictureActivityLog.h"
#include "app/screenshots/PictureSettling.h"
#include "app/screenshots/ProxyPageScreenshots.h"
#include "app/screenshots/ProxySheetScreenshots.h"
#include "app/screenshots/RulePageScreenshots.h"
#include "app/screenshots/RuleSheetScreenshots.h"
#include "app/screenshots/SettingsPageScreenshots.h"
#include "app/screenshots/SubscriptionPageScreenshots.h"
#include "app/screenshots/TrafficPageScreenshots.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/traffic/TrafficPageView.h"
#include "app/window/MenuBarManager.h"
#include "app/window/RootView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include <array>
#include <tuple>

namespace muvelo {

namespace {

// Pads `n` with zeros to the twelve decimal digits of the last block, so 10 ends in
// "000000000010". The parsed value is dereferenced unchecked, so `n` must not be negative: a minus
// sign would break the pattern. Equal numbers give equal IDs, which is how the menu, the sidebar
// and the stored rows refer to the same sample entries.
UUID sampleID(int n) {
    return *UUID::fromString(QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')).toStdString());
}

// What the menu shows for a set-up user: two configurations, outbounds of each kind and two groups.
class SampleMenuBarStore final : public MenuBarStore {
public:
    // "Home" points at sampleID(10), the "Tokyo" entry of directory(); "Office" goes direct and so
    // names no outbound.
    std::vector<Configuration> configurations() override {
        return {{sampleID(1), "Home", true, ProxyMode::proxy, sampleID(10), 1}, {sampleID(2), "Office", false, ProxyMode::direct, std::nullopt, 2}};
    }
    std::optional<Configuration> configuration(const UUID&) override { return std::nullopt; }
    // IDs 10, 11, 20 and 21 and their names match the rows that saveScreenshots inserts, so menu
    // and pages tell the same story. Change them together.
    Directory directory() override {
        return {{{sampleID(10), "Tokyo", {ProxyEntryKind::proxy, {}}}, {sampleID(11), "Frankfurt", {ProxyEntryKind::proxy, {}}},
                 {sampleID(12), "Wired LAN", {ProxyEntryKind::direct, {}}}},
                {{sampleID(20), "Auto", {ProxyEntryKind::group, {}}}, {sampleID(21), "Streaming", {ProxyEntryKind::group, {}}}}};
    }
    Pools subscriptionPools() override { return {}; }
    std::vector<Group> groups() override {
        return {{sampleID(20), "Auto", ProxyGroupKind::urlTest,
                 {OutboundReference::entry(sampleID(10)), OutboundReference::entry(sampleID(11)), OutboundReference::direct()},
                 std::nullopt},
                {sampleID(21), "Streaming", ProxyGroupKind::select,
                 {OutboundReference::entry(sampleID(11)), OutboundReference::entry(sampleID(10))}, std::nullopt}};
    }
    std::optional<Group> group(const UUID&) override { return std::nullopt; }
    // The pools can be ignored because subscriptionPools() is empty: a group's members are just
    // those listed in groups().
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools&) override { return group.members; }
    // One answer for every ID, taken from a range reserved for documentation, so no real server
    // appears in a picture.
    std::optional<std::string> proxyServerAddress(const UUID&) override { return std::string("203.0.113.7:443"); }
    // Choices made in the menu are dropped, so the sample looks the same in every language.
    void updateDefault(const Configuration&, ProxyMode, std::optional<UUID>) override {}
    void chooseMember(const UUID&, const std::optional<OutboundReference>&) override {}
};

// Reopens the main window, so its new root view decides again.
void reopen(AppScenes& scenes) {
    // The first settling lets the closing finish before the window is shown again, the second lets
    // the new content appear before a caller looks at it. Ask for rootView() only after this call,
    // not before it.
    scenes.mainWindow().close();
    settleScene();
    scenes.showMainWindow();
    settleScene();
}

} // namespace

// Returns true only if every step succeeded. Only a folder that can't be made ends the run early;
// later failures are gathered in `allSaved` while the remaining pictures are still taken.
bool saveScreenshots(AppScenes& scenes, const std::string& path, const std::vector<AppLanguage::Case>& languages) {
    QDir folder(QString::fromStdString(path));
    if (!folder.mkpath(".")) return false;
    // A named local, so that it lives through the pictures of all languages.
    const StillSurroundings still;
    // The time every page tells: the one the app's pages were handed.
    platform::runtime::Clock& clock = scenes.configuration().actor().clock();
    bool allSaved = true;
    platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard();
    // Read before the loop overwrites the stored choice; it is written back at the end.
    const std::string chosenBefore = AppLanguage::storedChoice();
    // The page shots show the pages, not the What's New sheet over them (it has shots of its own).
    std::vector<std::string> features;
    // The list is kept for the whole run, since each language removes the key once and then needs
    // it written again.
    for (const FeatureIntroduction& feature : FeatureIntroduction::all()) features.push_back(feature.id);
    StandardSeenFeatureDefaults(defaults).setStringArray(WhatsNewPresentation::seenKey, features);
    // A sidebar that lists every page, and a menu with a configuration, outbounds and groups.
    OutboundDirectory sample;
    // Stands in for the groups when there is no store; with one, it is cleared below and replaced
    // by the four stored groups.
    sample.groups.push_back(OutboundDirectory::Entry::named(sampleID(20), "Auto", {ProxyEntryKind::group, {}}));
    // Policy groups of each kind in the store, over two stored proxies.
    if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        // Inserted once, before the loop, so that all languages picture the same rows.
        platform::store::ModelContext& context = store->mainContext();
        for (auto [id, name] : {std::pair{10, "Tokyo"}, std::pair{11, "Frankfurt"}}) {
            ProxyServerProfile::Values values;
            values.id = sampleID(id);
            values.name = name;
            values.host = "192.0.2." + std::to_string(id);
            values.port = 1080;
            ProxyServerProfile::insert(context, values);
        }
        // The order matters for the selections below: both[0] is Tokyo and both[1] is Frankfurt.
        const std::vector<OutboundReference> both{OutboundReference::entry(sampleID(10)), OutboundReference::entry(sampleID(11))};
        // Only the select and fallback groups carry a selection, so the pictures have groups with
        // and without one.
        const std::array<std::tuple<int, const char*, ProxyGroupKind, std::optional<OutboundReference>>, 4> groups{{
            {20, "Auto", ProxyGroupKind::urlTest, std::nullopt},
            {21, "Streaming", ProxyGroupKind::select, both[1]},
            {22, "Backup", ProxyGroupKind::fallback, both[0]},
            {23, "Spread", ProxyGroupKind::loadBalance, std::nullopt},
        }};
        sample.proxies.push_back(OutboundDirectory::Entry::named(sampleID(11), "Frankfurt", {ProxyEntryKind::proxy, {}}));
        sample.groups.clear();
        for (const auto& [id, name, kind, selection] : groups) {
            ProxyGroupProfile::Values values;
            values.id = sampleID(id);
            values.name = name;
            // Turns the IDs 20 to 23 into the positions 0 to 3, so the groups sort in the order of
            // the table.
            values.sortOrder = id - 20;
            ProxyGroupProfile group = ProxyGroupProfile::insert(context, values);
            ProxyGroupSettings settings;
            settings.kind = kind;
            settings.members = both;
            // The select group alone gets a third member, giving Tokyo, Frankfurt and direct.
            if (kind == ProxyGroupKind::select) settings.members.push_back(OutboundReference::direct());
            settings.selection = selection;
            group.setSettings(settings);
            sample.groups.push_back(OutboundDirectory::Entry::named(sampleID(id), name, {ProxyEntryKind::group, {}}));
        }
        try {
            context.save();
        } catch (const std::exception&) {
            // A failed save counts against the result, but the pictures are still taken.
            allSaved = false;
        }
    }
    sample.subscriptions.push_back(OutboundDirectory::Entry::named(sampleID(30), "Provider", {ProxyEntryKind::subscription, {}}));
    sample.proxies.push_back(OutboundDirectory::Entry::named(sampleID(10), "Tokyo", {ProxyEntryKind::proxy, {}}));
    sample.proxies.push_back(OutboundDirectory::Entry::named(sampleID(12), "Wired LAN", {ProxyEntryKind::direct, {}}));
    // The sample store stays in place through all languages; the refresh makes the menu read it.
    scenes.configuration().menuBar().setStore(std::make_shared<SampleMenuBarStore>());
    scenes.configuration().menuBar().refresh();
    PictureActivityLog activity(scenes.configuration().activity(), clock.wallNow());

    for (AppLanguage::Case language : languages) {
        // The language is applied before any window or sheet of this round is built, so their
        // texts are made in it.
        AppLanguage::setStoredChoice(std::string(AppLanguage::rawValue(language)));
        AppLanguage::applyToApplication();
        // fromUtf8 gets a bare pointer and reads up to the terminating zero, so the raw value must
        // be a zero-terminated string. A raw value "xx" would give "-xx", which ends each file
        // name and keeps the languages from overwriting each other.
        const QString suffix = "-" + QString::fromUtf8(AppLanguage::rawValue(language).data());

        // A new user: the first-run wizard.
        defaults.removeObject(onboardingCompletedKey);
        scenes.configuration().outbounds().setDirectory({});
        reopen(scenes);
        // The call stands before `&& allSaved` here and below: the other way round, one earlier
        // failure would short-circuit and skip every later picture.
        allSaved = saveScenePicture(scenes.mainWindow(), folder, "onboarding" + suffix) && allSaved;
        allSaved = saveOnboardingScreenshots(scenes.configuration(), folder, suffix) && allSaved;

        // A set-up user: every page.
        defaults.set(onboardingCompletedKey, true);
        scenes.configuration().outbounds().setDirectory(sample);
        reopen(scenes);
        if (RootView* root = scenes.mainWindow().rootView(); root != nullptr && root->pages() != nullptr) {
            // A second configuration, not active, so that the configurations page shows a row to activate;
            // it goes again after the page's sheets and questions.
            std::optional<AppConfiguration> inactive;
            // The inactive configuration is inserted before its page is selected, so the row is
            // there when the page shows. Pages earlier in the order are pictured without it.
            for (NavigationItem item : navigationItemAllCases()) {
                if (item == NavigationItem::configurations) inactive = insertInactiveConfiguration(scenes);
                if (item == NavigationItem::activity) activity.restore();
                root->pages()->navigation().setSelectedItem(item);
                // The Traffic page loads its statistics once shown: its picture is of the loaded charts.
                if (item == NavigationItem::traffic) {
                    // The view is looked up at every check, as it may not exist yet when the page
                    // has just been selected. If ten seconds pass, the picture is taken of
                    // whatever is shown.
                    waitForScene([&scenes] {
                        auto* traffic = scenes.mainWindow().findChild<TrafficPageView*>();
                        return traffic != nullptr && traffic->isVisible() && traffic->shownContent() != "loading";
                    }, 10'000);
                }
                allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-" + QString::fromUtf8(rawValue(item).data()) + suffix) && allSaved;
            }
            activity.restore();
            allSaved = saveMinimumSizeScreenshots(scenes, folder, suffix) && allSaved;
            allSaved = saveConfigurationSheetScreenshots(scenes, root->pages()->navigation(), folder, suffix) && allSaved;
            // has_value() comes first so that an empty optional is never dereferenced; it counts
            // as a failure instead. `allSaved` comes last so that the row is removed even after a
            // failed picture.
            allSaved = inactive.has_value() && removeConfiguration(scenes, *inactive) && allSaved;
            allSaved = saveStoredGroupSheetScreenshots(scenes, root->pages()->navigation(), folder, suffix) && allSaved;
            allSaved = saveProxyPageScreenshots(scenes, root->pages()->navigation(), sample, folder, suffix) && allSaved;
            allSaved = saveDashboardScreenshots(scenes, folder, suffix) && allSaved;
            allSaved = saveRulePageScreenshots(scenes, root->pages()->navigation(), folder, suffix) && allSaved;
            allSaved = saveProxySheetScreenshots(folder, suffix, scenes.configuration().background()) && allSaved;
            allSaved = saveSubscriptionPageScreenshots(folder, suffix, clock) && allSaved;
            allSaved = saveLockedProxyPageScreenshots(folder, suffix, clock) && allSaved;
            allSaved = saveGroupPageScreenshots(folder, suffix, clock) && allSaved;
            allSaved = saveConnectionPageScreenshots(folder, suffix, clock) && allSaved;
            allSaved = saveTrafficPageScreenshots(folder, suffix, clock) && allSaved;
            root->pages()->navigation().setSelectedItem(NavigationItem::dashboard);
        } else {
            allSaved = false;
        }

        // The sheet the window's pages present shortly after their display (What's New on a user who has
        // seen none of it): the screen's picture, so that the sheet is seen over its window.
        defaults.removeObject(WhatsNewPresentation::seenKey);
        reopen(scenes);
        // Walks from the window to the sheet anew at each call, since the root, its pages and the
        // sheet can each still be null after reopening.
        auto presented = [&scenes]() -> WhatsNewView* {
            RootView* root = scenes.mainWindow().rootView();
            return root != nullptr && root->pages() != nullptr ? root->pages()->whatsNewSheet() : nullptr;
        };
        waitForScene([&] { return presented() != nullptr; }, 5000);
        // Asked again after the wait, so a sheet that didn't come within five seconds ends in the
        // failure branch.
        if (WhatsNewView* sheet = presented()) {
            settleForPicture(scenes.mainWindow());
            settleForPicture(*sheet);
            QScreen* screen = QGuiApplication::primaryScreen();
            // The smallest rectangle around both frames. A window 1000 by 700 at the origin and a
            // sheet 600 by 200 at (200, 600) give 1000 by 800, so a sheet reaching past the window
            // isn't cut off.
            const QRect area = scenes.mainWindow().frameGeometry().united(sheet->frameGeometry());
            allSaved = screen && screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                     .save(folder.filePath("main-window-whats-new" + suffix + ".png"), "PNG") &&
                       allSaved;
            // Closed before the "main-window" picture below, which shows the window without it.
            sheet->close();
        } else {
            allSaved = false;
        }
        // Marks the features as seen again, so that the next language's pages aren't covered by
        // the sheet.
        StandardSeenFeatureDefaults(defaults).setStringArray(WhatsNewPresentation::seenKey, features);
        allSaved = saveScenePicture(scenes.mainWindow(), folder, "main-window" + suffix) && allSaved;

        allSaved = saveMenuScreenshots(scenes, clock, folder, suffix) && allSaved;

        allSaved = saveScriptBrowserScreenshots(folder, suffix) && allSaved;
        allSaved = saveRuleSheetScreenshots(folder, suffix, clock) && allSaved;
        allSaved = saveBackupSheetScreenshots(folder, suffix) && allSaved;
        allSaved = saveBackupSectionScreenshots(folder, suffix) && allSaved;
        allSaved = saveChildRuleScreenshots(folder, suffix, scenes.configuration().background()) && allSaved;
        allSaved = saveKillSwitchScreenshots(folder, suffix) && allSaved;
        allSaved = saveAutomationScreenshots(folder, suffix, clock) && allSaved;
        allSaved = saveSettingsPageScreenshots(folder, suffix) && allSaved;
        allSaved = saveDiagnosticsScreenshots(folder, suffix, MainActor::current().executor(), clock) && allSaved;

        // Both forms of the sheet, here as windows of their own without a parent; each is closed
        // before the next is built.
        for (bool firstLook : {true, false}) {
            WhatsNewView sheet({FeatureIntroduction::all(), firstLook}, nullptr);
            sheet.show();
            allSaved = saveScenePicture(sheet, folder, (firstLook ? "whats-new-first-look" : "whats-new") + suffix) && allSaved;
            sheet.close();
        }

        allSaved = saveAlertScreenshots(folder, suffix, language) && allSaved;

        allSaved = saveKitScreenshots(defaults, folder, suffix) && allSaved;
    }
    if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        // Replaces the sample with a store over the app's own data, before the refresh below makes
        // the menu read again.
        scenes.configuration().menuBar().setStore(std::make_shared<ConfigurationMenuBarStore>(store, scenes.configuration().editing(), &chooseMenuBarMember));
    }
    scenes.configuration().menuBar().refresh();
    // Drops the sample directory set for the set-up user by loading the outbounds again.
    scenes.configuration().outbounds().reload();
    AppLanguage::setStoredChoice(chosenBefore);
    AppLanguage::applyToApplication();
    return allSaved;
}

} // namespace muvelo
