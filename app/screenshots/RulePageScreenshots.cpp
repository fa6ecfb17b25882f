/*
 * Takes the rules page's pictures in the app's own main window, over sample records put into the
 * app's store for the time being. Each record made is kept in one list; the end walks that list to
 * remove them all. The order matters: records are saved and the configuration switches refreshed
 * before the page is opened, and the page is left again before the records go. In between, alerts
 * and sheets are opened through the page's own methods, pictured and closed one at a time.
 * Failures of single pictures are gathered in one flag, while a missing store or a failed first
 * save ends the run at once.
 */
#include "app/screenshots/RulePageScreenshots.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/CopyRuleToConfigSheet.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleTableCells.h"
#include "app/screenshots/PictureSettling.h"
#include "app/window/AppNavigation.h"
#include "app/window/MainNavigationView.h"
#include "platform/system/FileWrite.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>

namespace muvelo {

namespace {

void settleRulePage() {
    // Ten passes of at most 20 milliseconds each, so about a fifth of a second at the longest.
    // Several are needed because handling one event can post others.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool saveRulePagePicture(QWidget& widget, const QDir& folder, const QString& name) {
    settleRulePage();
    return saveSettledPicture(widget, folder, name);
}

// The same id at every render, shared by the sample rules that go through a proxy. Only the id is
// given here: seeding the rules does not make an outbound for it. The text is a well-formed UUID,
// so the optional can be read without a check.
UUID sampleRuleProxyID() { return *UUID::fromString("00000000-0000-4000-8000-000000000010"); }

// A desktop entry of the pictures' own, whose Icon= names an image beside it: the row shows an app's icon.
std::string writeSampleDesktopEntry(const QString& folder) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before the shapes are drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 112, 36));
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    painter.setBrush(QColor(58, 40, 160));
    painter.drawEllipse(QRectF(18, 14, 34, 34));
    // Ends the painting before the image is written out.
    painter.end();
    const QString icon = folder + "/firefox.png";
    image.save(icon, "PNG");
    const std::string entry = (folder + "/org.mozilla.firefox.desktop").toStdString();
    // Icon= gets the full path of the image, so it is found without an icon theme.
    platform::system::writeFileAtomically(entry, "[Desktop Entry]\nType=Application\nName=Firefox\nIcon=" + icon.toStdString() + "\n");
    // An interpreter's own entry, whose rule routes nothing: its row says so.
    platform::system::writeFileAtomically((folder + "/python3.11.desktop").toStdString(),
                                          "[Desktop Entry]\nType=Application\nName=Python (v3.11)\nExec=/usr/bin/python3.11\n");
    // Only the first entry's path is returned; seedSampleRules() finds the other one beside it.
    return entry;
}

// One rule of each kind, with the outbounds, switches, last matches (before `now`) and marks the rows show.
std::vector<std::shared_ptr<platform::store::ModelObject>> seedSampleRules(platform::store::ModelContext& context, const UUID& configuration,
                                                                         const std::string& firefoxEntry, Date now) {
    struct Sample {
        const char* name;
        const char* bundleID;
        const char* path;
        AppType type;
        ProxyMode mode;
        bool killSwitch;
        bool enabled;
        // Seconds before `now`, or nothing for a rule that has not matched. The samples spread
        // over the scales a row can show: 20 seconds, 4000 (a little over an hour), 90000 (just
        // over a day), 700000 (about eight days) and 3000000 (about five weeks).
        std::optional<double> matchedAgo;
        const char* ports;
    };
    // Everything before the last slash is the entries' folder, so `firefoxEntry` must be a path
    // with a slash in it. The string is kept in a variable because the samples below only point to
    // its characters.
    const std::string pythonEntry = firefoxEntry.substr(0, firefoxEntry.rfind('/')) + "/python3.11.desktop";
    const std::vector<Sample> samples{
        {"Firefox", "org.mozilla.firefox", firefoxEntry.c_str(), AppType::app, ProxyMode::proxy, true, true, 20, nullptr},
        {"Telegram", "org.telegram.desktop", "/var/lib/flatpak/app/org.telegram.desktop", AppType::app, ProxyMode::proxy, false, true, 4000, nullptr},
        {"Crash Reporter", "org.mozilla.crashreporter", "/usr/lib/firefox/crashreporter", AppType::helperApp, ProxyMode::block, false, true, std::nullopt, nullptr},
        {"Sync Service", "org.example.sync.xpc", "/opt/example/sync.xpc", AppType::xpcService, ProxyMode::direct, false, true, 90000, nullptr},
        {"Share Extension", "org.example.share", "/opt/example/share.appex", AppType::appExtension, ProxyMode::block, true, true, std::nullopt, nullptr},
        {"curl", "cli:/usr/bin/curl", "/usr/bin/curl", AppType::cli, ProxyMode::proxy, false, true, 700000, nullptr},
        {"sync.py", "python3:/home/user/bin/sync.py", "/home/user/bin/sync.py", AppType::script, ProxyMode::proxy, false, true, 3000000, nullptr},
        {"eslint", "pkg:eslint", "/usr/lib/node_modules/eslint", AppType::package, ProxyMode::direct, false, false, std::nullopt, nullptr},
        {"Games", "dir:/home/user/Games", "/home/user/Games", AppType::directory, ProxyMode::block, false, true, std::nullopt, "80,99999"},
        {"Example Suite", "com.example.*", nullptr, AppType::bundlePrefix, ProxyMode::direct, false, true, std::nullopt, nullptr},
        {"Old Tool", "org.example.gone", nullptr, AppType::unknown, ProxyMode::proxy, false, true, std::nullopt, nullptr},
        {"Python (v3.11)", "python3.11", pythonEntry.c_str(), AppType::app, ProxyMode::proxy, false, true, std::nullopt, nullptr},
    };
    std::vector<std::shared_ptr<platform::store::ModelObject>> made;
    std::int64_t order = 0;
    for (const Sample& sample : samples) {
        AppRule::Values values;
        values.bundleID = sample.bundleID;
        values.appName = sample.name;
        if (sample.path) values.appPath = sample.path;
        values.appType = sample.type;
        values.proxyMode = sample.mode;
        // `order` still equals the row's index here, and index 10 is "Old Tool": it gets a random
        // id that belongs to no outbound. Adding or moving a row above it would give that id to
        // another sample.
        if (sample.mode == ProxyMode::proxy) values.targetProxyID = order == 10 ? UUID::random() : sampleRuleProxyID();
        values.killSwitch = sample.killSwitch;
        values.isEnabled = sample.enabled;
        // With 4000 in the sample, the last match lies 4000 seconds before `now`.
        if (sample.matchedAgo) values.lastMatchTime = Date{now.timeIntervalSinceReferenceDate - *sample.matchedAgo};
        if (sample.ports) values.targetPorts = std::string(sample.ports);
        values.configurationID = configuration;
        values.childrenInherit = true;
        values.createdAt = now;
        // Counts up only after the value is taken, so the first rule gets 0 and the rows keep the
        // order of the list.
        values.sortOrder = order++;
        made.push_back(AppRule::insert(context, values).object());
    }
    // Firefox's other programs in its install folder, as its rule's scan made them: its row offers them.
    const AppRule firefox(made.front());
    // The parent is the first record made, so Firefox must stay the first sample. The children
    // take their outbound from it and are tied to it by parentRuleID; they join the returned list
    // too, so they are removed with the rest.
    for (const char* program : {"pingsender", "glxtest"}) {
        AppRule::Values child;
        child.bundleID = program;
        child.appName = program;
        child.appPath = std::string("/usr/lib/firefox/") + program;
        child.appType = AppType::cli;
        child.proxyMode = firefox.proxyMode();
        child.targetProxyID = firefox.targetProxyID();
        child.parentRuleID = firefox.id();
        child.configurationID = configuration;
        child.createdAt = now;
        made.push_back(AppRule::insert(context, child).object());
    }
    return made;
}

} // namespace

bool saveRulePageScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix) {
    std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer();
    if (!store) return false;
    platform::store::ModelContext& context = store->mainContext();
    std::vector<std::shared_ptr<platform::store::ModelObject>> made;
    std::optional<UUID> configuration = scenes.configuration().switches().activeConfigurationID();
    if (!configuration) {
        // Reached only when no configuration is active. "Home" becomes the active one and its id
        // is used for the rules; "Office" is there as a second, inactive one. An active
        // configuration of the app's own is used as it is, and only the records added to it go
        // again.
        for (auto [name, active] : {std::pair{"Home", true}, std::pair{"Office", false}}) {
            AppConfiguration::Values values;
            values.name = name;
            values.icon = active ? "house" : "building.2";
            values.isActive = active;
            values.sortOrder = active ? 0 : 1;
            AppConfiguration stored = AppConfiguration::insert(context, values);
            made.push_back(stored.object());
            if (active) configuration = stored.id();
        }
    }
    // Deletes its folder when the function returns, so the desktop entries and the icon are there
    // while the pictures are taken.
    QTemporaryDir entries;
    // The clock is the app's own, so the ages of the last matches are counted from the same time
    // that the configuration service goes by.
    for (auto& rule : seedSampleRules(context, *configuration, writeSampleDesktopEntry(entries.path()),
                                      scenes.configuration().actor().clock().wallNow())) made.push_back(std::move(rule));
    // Two more configurations for the picker's menu and the copy sheet: one already has Firefox.
    for (auto [name, icon, order] : {std::tuple{"Office Hours", "briefcase", 8}, std::tuple{"Travel", "airplane", 9}}) {
        AppConfiguration::Values values;
        values.name = name;
        values.icon = icon;
        values.sortOrder = order;
        AppConfiguration stored = AppConfiguration::insert(context, values);
        made.push_back(stored.object());
        // Only "Office Hours", with order 8, gets a Firefox rule. The copy sheet can then show a
        // configuration that has the rule's bundle ID already next to one that has not.
        if (order == 8) {
            AppRule::Values firefox;
            firefox.bundleID = "org.mozilla.firefox";
            firefox.appName = "Firefox";
            firefox.appType = AppType::app;
            firefox.configurationID = stored.id();
            firefox.createdAt = scenes.configuration().actor().clock().wallNow();
            made.push_back(AppRule::insert(context, firefox).object());
        }
    }
    bool allSaved = true;
    try {
        context.save();
    } catch (const std::exception&) {
        return false;
    }
    // The records were added straight to the context, so the switches are told to read again
    // before the page is opened.
    scenes.configuration().switches().refresh();
    navigation.setSelectedItem(NavigationItem::rules);
    settleRulePage();
    allSaved = saveRulePagePicture(scenes.mainWindow(), folder, "page-rules-list" + suffix) && allSaved;
    {
        // Wide enough for every column: the kill switches with their marks and the last matches.
        const QSize before = scenes.mainWindow().size();
        // Only the width changes, and the old size is put back afterwards because this is the
        // app's window, which the next pictures use as well.
        scenes.mainWindow().resize(1500, before.height());
        allSaved = saveRulePagePicture(scenes.mainWindow(), folder, "page-rules-wide" + suffix) && allSaved;
        scenes.mainWindow().resize(before);
    }
    if (auto* page = scenes.mainWindow().findChild<RuleListView*>(); page && !page->model().topLevelRules().empty()) {
        page->model().viewConfiguration(*configuration);
        // Asks for the deletion without confirming it: the box is closed after its picture, and
        // the pictures below use the front rule again.
        page->requestDelete(page->model().topLevelRules().front());
        settleRulePage();
        if (QMessageBox* box = page->openAlert()) {
            allSaved = saveRulePagePicture(*box, folder, "alert-delete-rule" + suffix) && allSaved;
            box->close();
        }
        {
            // A switch the store did not keep: the page says so.
            const QString name = QString::fromStdString(page->model().topLevelRules().front().displayName());
            // The signal is sent by hand, so no save has to fail for this picture. Passing both
            // texts to one arg() call fills %1 and %2 in a single pass: a percent sign in the
            // rule's name is not taken for a place marker.
            emit page->model().saveFailed(AppLanguage::localizedForCurrentChoice("\u201c%1\u201d was not turned off: %2")
                                              .arg(name, QStringLiteral("The disk is full")));
            settleRulePage();
            QMessageBox* box = page->openAlert();
            // The title is compared to be sure this is the new alert and not one left from before.
            // The null check comes first, and the picture is taken only when both hold.
            allSaved = box != nullptr && box->text() == rulePageText("Change Not Saved") &&
                       saveRulePagePicture(*box, folder, "alert-rule-change-not-saved" + suffix) && allSaved;
            if (box != nullptr) box->close();
        }
        if (CopyRuleToConfigSheet* sheet = page->presentCopySheet(page->model().topLevelRules().front())) {
            // With two or more configurations on offer the last is tapped, so the picture shows
            // one chosen.
            if (sheet->offered().size() > 1) sheet->tap(sheet->offered().back().id());
            allSaved = saveRulePagePicture(*sheet, folder, "sheet-copy-rule" + suffix) && allSaved;
            sheet->close();
        }
        // The first row's child rules, opened by its own button as a keyboard or a pointer would press it.
        bool childRulesShown = false;
        // The action is looked up by its text in the current language, the same that the row uses.
        // If it is not there, or pressing it opens no window, `childRulesShown` stays false and
        // the run counts as failed.
        for (const RowAction& action : page->rowActions(0)) {
            if (action.name != rulePageText("Manage child components")) continue;
            action.press();
            if (auto* window = page->findChild<ChildRulesWindow*>()) {
                childRulesShown = saveRulePagePicture(*window, folder, "sheet-child-rules-from-list" + suffix);
                window->close();
            }
        }
        allSaved = childRulesShown && allSaved;
        // Matches "Firefox" whatever its case may be in the search. The text is cleared
        // afterwards, as the page's model lives on in the app.
        page->model().setSearchText("fire");
        allSaved = saveRulePagePicture(scenes.mainWindow(), folder, "page-rules-search" + suffix) && allSaved;
        page->model().setSearchText("");
    } else {
        allSaved = false;
    }
    // Leaves the page first, so it is not the one on show while its records are removed.
    navigation.setSelectedItem(NavigationItem::dashboard);
    settleRulePage();
    for (const auto& object : made) context.remove(object);
    try {
        context.save();
    } catch (const std::exception&) {
        allSaved = false;
    }
    // Lets the switches drop what they read from the removed records, such as a configuration made
    // here.
    scenes.configuration().switches().refresh();
    return allSaved;
}

} // namespace muvelo
