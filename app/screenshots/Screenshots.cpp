#include "app/screenshots/Screenshots.h"

#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationMenuBarStore.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/configuration/ConfigurationRowView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/diagnostics/DiagnosticPrompts.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/DataPlaneHeartbeat.h"
#include "app/launch/AppGraph.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/launch/AppScenes.h"
#include "app/launch/LaunchAlerts.h"
#include "app/onboarding/OnboardingView.h"
#include "app/proxies/ProxyFormParts.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/proxies/ProxyListView.h"
#include "app/rules/ScriptBrowserSheet.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/screenshots/AutomationScreenshots.h"
#include "app/backup/ConfigBackup.h"
#include "app/screenshots/BackupSectionScreenshots.h"
#include "app/screenshots/BackupSheetScreenshots.h"
#include "app/screenshots/ChildRuleScreenshots.h"
#include "app/screenshots/ConnectionPageScreenshots.h"
#include "app/screenshots/DashboardScreenshots.h"
#include "app/screenshots/DiagnosticsScreenshots.h"
#include "app/screenshots/GroupPageScreenshots.h"
#include "app/screenshots/KillSwitchScreenshots.h"
#include "app/screenshots/MinimumSizeScreenshots.h"
#include "app/screenshots/OnboardingScreenshots.h"
#include "app/screenshots/PictureActivityLog.h"
#include "app/screenshots/PictureSettling.h"
#include "app/screenshots/ProxySheetScreenshots.h"
#include "app/screenshots/RulePageScreenshots.h"
#include "app/screenshots/RuleSheetScreenshots.h"
#include "app/screenshots/SettingsPageScreenshots.h"
#include "app/screenshots/ProxyPageScreenshots.h"
#include "app/screenshots/SubscriptionPageScreenshots.h"
#include "app/screenshots/TrafficPageScreenshots.h"
#include "app/traffic/TrafficPageView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/snapshot/RuleFilterIssueText.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/uikit/Alert.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/window/MenuBarManager.h"
#include "app/window/RootView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <functional>
#include <tuple>

namespace muvelo {

namespace {

void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

void processEventsFor(int milliseconds) {
    QTimer end;
    end.setSingleShot(true);
    end.start(milliseconds);
    while (end.isActive()) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool saveShownPicture(QWidget& widget, const QDir& folder, const QString& name) {
    widget.show();
    processEventsFor(300);
    const bool saved = saveSettledPicture(widget, folder, name);
    widget.hide();
    return saved;
}

namespace {

// Processes events until `done` holds or `milliseconds` have passed.
void waitFor(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// A few installed scripts for the script and package browser's shot.
class ScreenshotScripts final : public ScriptPackageSource {
public:
    asio::awaitable<std::vector<ScannedScript>> scanAll() override {
        auto node = [](const char* package, const char* command, const char* description, const char* version) {
            const std::string folder = std::string("/usr/lib/node_modules/") + package;
            return ScannedScript{UUID::random(), command, description, folder + "/bin/" + command, "node", "Node",
                                 "node:" + folder + "/bin/" + command, folder, package, version};
        };
        auto python = [](const char* name) {
            const std::string path = std::string("/home/user/.local/bin/") + name;
            return ScannedScript{UUID::random(), name, "", path, "python3", "Python", "python3:" + path, path, name, ""};
        };
        co_return std::vector<ScannedScript>{node("typescript", "tsc", "TypeScript is a language for application scale JavaScript", "5.4.5"),
                                             node("typescript", "tsserver", "TypeScript is a language for application scale JavaScript", "5.4.5"),
                                             node("eslint", "eslint", "An AST-based pattern checker for JavaScript.", "9.2.0"),
                                             node("prettier", "prettier", "", "3.2.5"), python("httpie"), python("yt-dlp")};
    }
};

bool save(QWidget& widget, const QDir& folder, const QString& name) {
    settle();
    return saveSettledPicture(widget, folder, name);
}

bool saveAlert(const AlertContent& content, QMessageBox::Icon icon, const QDir& folder, const QString& name) {
    std::unique_ptr<QMessageBox> box = makeAlertBox(icon, content);
    box->show();
    bool saved = save(*box, folder, name);
    box->close();
    return saved;
}

UUID sampleID(int n) {
    return *UUID::fromString(QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')).toStdString());
}

// What the menu shows for a set-up user: two configurations, outbounds of each kind and two groups.
class SampleMenuBarStore final : public MenuBarStore {
public:
    std::vector<Configuration> configurations() override {
        return {{sampleID(1), "Home", true, ProxyMode::proxy, sampleID(10), 1}, {sampleID(2), "Office", false, ProxyMode::direct, std::nullopt, 2}};
    }
    std::optional<Configuration> configuration(const UUID&) override { return std::nullopt; }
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
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools&) override { return group.members; }
    std::optional<std::string> proxyServerAddress(const UUID&) override { return std::string("203.0.113.7:443"); }
    void updateDefault(const Configuration&, ProxyMode, std::optional<UUID>) override {}
    void chooseMember(const UUID&, const std::optional<OutboundReference>&) override {}
};

// The kit's pieces together, as the pages will use them.
QWidget* kitGallery(ListColumnPreferences& columns) {
    auto* page = new QWidget();
    page->setObjectName("kitGallery");
    page->resize(760, 620);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(10);

    auto* bar = new QHBoxLayout();
    bar->addWidget(new PageSearchField("Search Proxies", 140, 220, page));
    bar->addStretch(1);
    bar->addWidget(new ListReorderToggle(page));
    bar->addWidget(new ListColumnsMenu(columns, page));
    column->addLayout(bar);

    const ListColumnFit fit = columns.fit(false, ListColumnFit::availableWidth(720));
    auto* header = new ListColumnHeader(columns, {}, page);
    header->setFit(fit, false);
    column->addWidget(header);
    for (const char* name : {"Tokyo", "Frankfurt"}) {
        auto* row = new ListColumnsRow([name](const ListColumnSpec& spec) -> QWidget* {
            if (spec.id == "name") return new QLabel(name);
            if (spec.id == "server") return new QLabel("203.0.113.7:443");
            if (spec.id == "type") return new QLabel("VLESS");
            return new ListEmptyCell();
        }, page);
        row->setFit(fit);
        row->setContentsMargins(16, 0, 16, 0);
        auto* holder = new QWidget(page);
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(16, 4, 16, 4);
        holderLayout->addWidget(row);
        column->addWidget(holder);
    }

    auto* form = new QVBoxLayout();
    form->setSpacing(8);
    auto addRow = [&](const char* label, QWidget* field, bool withHelp) {
        auto* line = new QHBoxLayout();
        line->setSpacing(6);
        line->addWidget(new QLabel(AppLanguage::localizedForCurrentChoice(label), page));
        if (withHelp) line->addWidget(HelpGlyph::explaining("Connections of a group close when it switches member.", page));
        line->addStretch(1);
        line->addWidget(field);
        form->addLayout(line);
    };
    auto never = [](const QString&) { return false; };
    auto* port = new FormTextField("Port", QString("1080"), FormTextField::Shape::trailingWidth(80), true, false,
                                   [](const QString& text) { return text == "99999"; }, page);
    port->setText("99999");
    addRow("Port", port, true);
    auto* password = new FormTextField("Password", std::nullopt, FormTextField::Shape::trailingWidth(180), false, true, never, page);
    password->setText("secret");
    addRow("Password", password, false);
    addRow("Server", new FormTextField("Server", QString("example.com"), FormTextField::Shape::lineMaxWidth(260), true, false, never, page),
           false);
    column->addLayout(form);
    auto* hosts = new FormTextField("Hosts", QString("one host per line"), FormTextField::Shape::linesRange(2, 5), true, false, never, page);
    hosts->setText("a.example.com\nb.example.com\nc.example.com");
    column->addWidget(hosts);
    column->addWidget(new SettingsToggleRow("Launch at Login", std::nullopt, true, page));
    column->addWidget(new SettingsToggleRow("Close Connections When Switching a Group",
                                            std::string("Connections of a group close when it switches member."), false, page));
    auto* disclosure = new DisclosureHeader("Advanced", nullptr, page);
    disclosure->setExpanded(true);
    column->addWidget(disclosure);
    auto* cardContent = new QWidget();
    auto* cardRow = new QHBoxLayout(cardContent);
    cardRow->setContentsMargins(12, 10, 12, 10);
    cardRow->addWidget(new ContentCardTile("gauge.with.dots.needle.33percent", QColor(0x2f, 0x6f, 0xde), 28));
    cardRow->addWidget(new QLabel(AppLanguage::localizedForCurrentChoice("%1 apps").arg(12)));
    column->addWidget(cardSurface(cardContent));
    column->addStretch(1);
    return page;
}

std::vector<ListColumnSpec> galleryColumns() {
    return {{"name", "Name", 132, 100, 420, true, 1, ListColumnAlignment::leading},
            {"server", "Server", 160, 70, 420, false, 1, ListColumnAlignment::leading},
            {"type", "Type", 70, 50, 200, false, 2, ListColumnAlignment::center},
            {"latency", "Latency", 104, 60, 200, false, 1, ListColumnAlignment::leading},
            {"actions", "Actions", 60, 60, 60, false, 1, ListColumnAlignment::center}};
}

// Reopens the main window, so its new root view decides again.
void reopen(AppScenes& scenes) {
    scenes.mainWindow().close();
    settle();
    scenes.showMainWindow();
    settle();
}

// Twenty proxies of the kinds people mix, with a few direct entries, interfaces, front proxies and
// credentials, in the order they were added.
std::vector<ProxyPageEntry> seedSampleProxies(platform::store::ModelContext& context) {
    struct Sample {
        const char* name;
        ProxyType type;
        const char* host;
        std::int64_t port;
        bool withUser;
    };
    const std::vector<Sample> samples{
        {"Tokyo", ProxyType::vless, "tokyo.example.net", 443, false},
        {"Frankfurt", ProxyType::trojan, "fra.example.net", 443, false},
        {"Home SOCKS", ProxyType::socks5, "192.168.1.10", 1080, true},
        {"Office HTTP", ProxyType::http, "proxy.office.example", 3128, true},
        {"Secure Web", ProxyType::https, "secure.example.org", 443, true},
        {"Singapore", ProxyType::shadowsocks, "sg.example.net", 8388, false},
        {"Seoul", ProxyType::vmess, "seoul.example.net", 443, false},
        {"Los Angeles", ProxyType::hysteria2, "la.example.net", 443, false},
        {"London", ProxyType::tuic, "lon.example.net", 443, false},
        {"Paris", ProxyType::anytls, "par.example.net", 443, false},
        {"Zürich", ProxyType::h2Connect, "zrh.example.net", 443, true},
        {"Oslo", ProxyType::trustTunnel, "osl.example.net", 443, true},
        {"Madrid", ProxyType::masque, "mad.example.net", 443, false},
        {"Jump Host", ProxyType::ssh, "jump.example.org", 22, true},
        {"Legacy TLS", ProxyType::socks5TLS, "legacy.example.org", 1443, true},
        {"Tokyo 2", ProxyType::vless, "tokyo2.example.net", 443, false},
        {"Taipei", ProxyType::trojan, "tpe.example.net", 443, false},
    };
    std::vector<ProxyPageEntry> made;
    std::int64_t order = 0;
    for (const Sample& sample : samples) {
        ProxyServerProfile::Values values;
        values.name = sample.name;
        values.type = sample.type;
        values.host = sample.host;
        values.port = sample.port;
        if (sample.withUser) values.username = "user";
        values.sortOrder = order++;
        values.canReachPrivateNetwork = order % 4 == 0;
        made.push_back(ProxyPageEntry::server(ProxyServerProfile::insert(context, values)));
    }
    // A proxy behind another, and one bound to an interface that is not there.
    if (auto* front = std::get_if<ProxyServerProfile>(&made[1].record)) front->setFrontProxyID(made[0].id());
    if (auto* bound = std::get_if<ProxyServerProfile>(&made[5].record)) bound->setOutboundInterface(OutboundInterface{"wlan9", "Wi-Fi", false});
    for (const char* name : {"Wired LAN", "Wi-Fi Direct", "Phone Tether"}) {
        DirectEntryProfile::Values values;
        values.name = name;
        values.sortOrder = order++;
        made.push_back(ProxyPageEntry::direct(DirectEntryProfile::insert(context, values)));
    }
    context.save();
    return made;
}

// "Office", after the configurations there are and not active; none when the store is not there.
std::optional<AppConfiguration> insertInactiveConfiguration(AppScenes& scenes) {
    std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer();
    if (!store) return std::nullopt;
    AppConfiguration::Values values;
    values.name = "Office";
    values.icon = "building.2";
    values.isActive = false;
    values.sortOrder = 100;
    AppConfiguration made = AppConfiguration::insert(store->mainContext(), values);
    try {
        store->mainContext().save();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    scenes.configuration().switches().refresh();
    settle();
    return made;
}

bool removeConfiguration(AppScenes& scenes, const AppConfiguration& configuration) {
    std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer();
    if (!store) return false;
    store->mainContext().remove(configuration.object());
    try {
        store->mainContext().save();
    } catch (const std::exception&) {
        return false;
    }
    scenes.configuration().switches().refresh();
    settle();
    return true;
}

// The answer the proxies page gives when the user confirms deleting the first of `seeded`, the front proxy
// of the second: the refusal, not a delete.
bool saveRefusedProxyDelete(ProxyListView& page, const std::vector<ProxyPageEntry>& seeded, const QDir& folder, const QString& suffix) {
    if (seeded.size() < 2) return false;
    page.requestDelete(seeded.front());
    settle();
    QPointer<QMessageBox> question = page.openAlert();
    auto* asked = dynamic_cast<AppAlert*>(question.data());
    if (asked == nullptr) return false;
    for (QPushButton* button : asked->specButtons()) {
        if (asked->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    }
    waitFor([&] { return page.openAlert() != nullptr && page.openAlert() != question; }, 10'000);
    QMessageBox* refusal = page.openAlert();
    if (refusal == nullptr || refusal == question) return false;
    const bool saved = save(*refusal, folder, "alert-cannot-delete-proxy" + suffix);
    refusal->close();
    return saved;
}

} // namespace

bool saveScreenshots(AppScenes& scenes, const std::string& path, const std::vector<AppLanguage::Case>& languages) {
    QDir folder(QString::fromStdString(path));
    if (!folder.mkpath(".")) return false;
    const StillSurroundings still;
    // The time every page tells: the one the app's pages were handed.
    platform::runtime::Clock& clock = scenes.configuration().actor().clock();
    bool allSaved = true;
    platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard();
    const std::string chosenBefore = AppLanguage::storedChoice();
    // The page shots show the pages, not the What's New sheet over them (it has shots of its own).
    std::vector<std::string> features;
    for (const FeatureIntroduction& feature : FeatureIntroduction::all()) features.push_back(feature.id);
    StandardSeenFeatureDefaults(defaults).setStringArray(WhatsNewPresentation::seenKey, features);
    // A sidebar that lists every page, and a menu with a configuration, outbounds and groups.
    OutboundDirectory sample;
    sample.groups.push_back(OutboundDirectory::Entry::named(sampleID(20), "Auto", {ProxyEntryKind::group, {}}));
    // Policy groups of each kind in the store, over two stored proxies.
    if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        platform::store::ModelContext& context = store->mainContext();
        for (auto [id, name] : {std::pair{10, "Tokyo"}, std::pair{11, "Frankfurt"}}) {
            ProxyServerProfile::Values values;
            values.id = sampleID(id);
            values.name = name;
            values.host = "192.0.2." + std::to_string(id);
            values.port = 1080;
            ProxyServerProfile::insert(context, values);
        }
        const std::vector<OutboundReference> both{OutboundReference::entry(sampleID(10)), OutboundReference::entry(sampleID(11))};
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
            values.sortOrder = id - 20;
            ProxyGroupProfile group = ProxyGroupProfile::insert(context, values);
            ProxyGroupSettings settings;
            settings.kind = kind;
            settings.members = both;
            if (kind == ProxyGroupKind::select) settings.members.push_back(OutboundReference::direct());
            settings.selection = selection;
            group.setSettings(settings);
            sample.groups.push_back(OutboundDirectory::Entry::named(sampleID(id), name, {ProxyEntryKind::group, {}}));
        }
        try {
            context.save();
        } catch (const std::exception&) {
            allSaved = false;
        }
    }
    sample.subscriptions.push_back(OutboundDirectory::Entry::named(sampleID(30), "Provider", {ProxyEntryKind::subscription, {}}));
    sample.proxies.push_back(OutboundDirectory::Entry::named(sampleID(10), "Tokyo", {ProxyEntryKind::proxy, {}}));
    sample.proxies.push_back(OutboundDirectory::Entry::named(sampleID(12), "Wired LAN", {ProxyEntryKind::direct, {}}));
    scenes.configuration().menuBar().setStore(std::make_shared<SampleMenuBarStore>());
    scenes.configuration().menuBar().refresh();
    PictureActivityLog activity(scenes.configuration().activity(), clock.wallNow());

    for (AppLanguage::Case language : languages) {
        AppLanguage::setStoredChoice(std::string(AppLanguage::rawValue(language)));
        AppLanguage::applyToApplication();
        const QString suffix = "-" + QString::fromUtf8(AppLanguage::rawValue(language).data());

        // A new user: the first-run wizard.
        defaults.removeObject(onboardingCompletedKey);
        scenes.configuration().outbounds().setDirectory({});
        reopen(scenes);
        allSaved = save(scenes.mainWindow(), folder, "onboarding" + suffix) && allSaved;
        allSaved = saveOnboardingScreenshots(scenes.configuration(), folder, suffix) && allSaved;

        // A set-up user: every page.
        defaults.set(onboardingCompletedKey, true);
        scenes.configuration().outbounds().setDirectory(sample);
        reopen(scenes);
        if (RootView* root = scenes.mainWindow().rootView(); root != nullptr && root->pages() != nullptr) {
            // A second configuration, not active, so that the configurations page shows a row to activate;
            // it goes again after the page's sheets and questions.
            std::optional<AppConfiguration> inactive;
            for (NavigationItem item : navigationItemAllCases()) {
                if (item == NavigationItem::configurations) inactive = insertInactiveConfiguration(scenes);
                if (item == NavigationItem::activity) activity.restore();
                root->pages()->navigation().setSelectedItem(item);
                // The Traffic page loads its statistics once shown: its picture is of the loaded charts.
                if (item == NavigationItem::traffic) {
                    waitFor([&scenes] {
                        auto* traffic = scenes.mainWindow().findChild<TrafficPageView*>();
                        return traffic != nullptr && traffic->isVisible() && traffic->shownContent() != "loading";
                    }, 10'000);
                }
                allSaved = save(scenes.mainWindow(), folder, "page-" + QString::fromUtf8(rawValue(item).data()) + suffix) && allSaved;
            }
            activity.restore();
            allSaved = saveMinimumSizeScreenshots(scenes, folder, suffix) && allSaved;
            // The configurations page's sheet: adding one with Proxy as its default, and editing the first.
            root->pages()->navigation().setSelectedItem(NavigationItem::configurations);
            settle();
            if (auto* page = scenes.mainWindow().findChild<ConfigurationListView*>()) {
                if (ConfigurationFormView* sheet = page->presentAddSheet()) {
                    sheet->nameField().setText("Office");
                    sheet->setDefaultMode(ProxyMode::proxy);
                    allSaved = save(*sheet, folder, "sheet-configuration-add" + suffix) && allSaved;
                    sheet->close();
                    settle();
                } else {
                    allSaved = false;
                }
                if (!page->rows().empty()) {
                    if (ConfigurationFormView* sheet = page->presentEditSheet(page->rows().front()->configuration())) {
                        allSaved = save(*sheet, folder, "sheet-configuration-edit" + suffix) && allSaved;
                        sheet->close();
                        settle();
                    } else {
                        allSaved = false;
                    }
                    ConfigurationListView::DeleteConfirmation confirmation =
                        page->makeDeleteConfirmation(page->rows().front()->configuration());
                    confirmation.box->show();
                    allSaved = save(*confirmation.box, folder, "alert-delete-configuration" + suffix) && allSaved;
                    confirmation.box->close();
                    // The active configuration as it reads when MuveloCore did not take it.
                    page->rows().front()->setApplied(false);
                    settle();
                    allSaved = save(scenes.mainWindow(), folder, "page-configurations-not-applied" + suffix) && allSaved;
                    page->rows().front()->setApplied(true);
                }
            } else {
                allSaved = false;
            }
            allSaved = inactive.has_value() && removeConfiguration(scenes, *inactive) && allSaved;
            // The policy groups page's sheet: editing a Select group and a Load Balance one.
            root->pages()->navigation().setSelectedItem(NavigationItem::policyGroups);
            settle();
            if (auto* page = scenes.mainWindow().findChild<ProxyGroupListView*>(); page != nullptr && page->model().rows().size() >= 4) {
                for (auto [row, name] : {std::pair{std::size_t{1}, "sheet-policy-group-select"}, std::pair{std::size_t{3}, "sheet-policy-group-balance"}}) {
                    if (ProxyGroupFormView* sheet = page->presentEditSheet(page->model().rows()[row].group)) {
                        settle();
                        allSaved = save(*sheet, folder, name + suffix) && allSaved;
                        sheet->close();
                        settle();
                    } else {
                        allSaved = false;
                    }
                }
                if (ProxyGroupMembersView* picker = page->presentMembers(page->model().rows()[0].group)) {
                    settle();
                    allSaved = save(*picker, folder, "sheet-policy-group-members" + suffix) && allSaved;
                    picker->close();
                    settle();
                } else {
                    allSaved = false;
                }
                QPushButton* remove = nullptr;
                std::unique_ptr<QMessageBox> confirmation = page->makeDeleteConfirmation(page->model().rows()[0].group, &remove);
                confirmation->show();
                allSaved = save(*confirmation, folder, "alert-delete-policy-group" + suffix) && allSaved;
                confirmation->close();
            } else {
                allSaved = false;
            }
            // The proxies page over twenty stored proxies and direct entries of mixed kinds, and its
            // delete confirmation; the records go again after the shots.
            if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
                const std::vector<ProxyPageEntry> seeded = seedSampleProxies(store->mainContext());
                scenes.configuration().outbounds().reload();
                root->pages()->navigation().setSelectedItem(NavigationItem::proxies);
                settle();
                allSaved = save(scenes.mainWindow(), folder, "page-proxies-list" + suffix) && allSaved;
                if (auto* page = scenes.mainWindow().findChild<ProxyListView*>(); page && !page->model().entries().empty()) {
                    page->requestDelete(page->model().entries().front());
                    settle();
                    if (QMessageBox* box = page->openAlert()) {
                        allSaved = save(*box, folder, "alert-delete-proxy" + suffix) && allSaved;
                        box->close();
                    }
                    // Deleting a proxy another one goes through is refused, and says why.
                    allSaved = saveRefusedProxyDelete(*page, seeded, folder, suffix) && allSaved;
                    // Latency cells in every state: one and two figures, slow, stale, each kind of failure.
                    const auto& listed = page->model().entries();
                    const auto failed = [](LatencyFailure::Reason reason, std::optional<std::string> detail) {
                        LatencyFailure failure;
                        failure.reason = reason;
                        failure.technicalDetail = std::move(detail);
                        return failure;
                    };
                    std::vector<ProxyLatencyTester::LatencyResult> results(8);
                    results[0].latency = 120;
                    results[1].latency = 85;
                    results[1].latencyWithHandshake = 214;
                    results[2].latency = 420;
                    results[3].latency = 50;
                    results[3].networkGeneration = 1;
                    results[4].failure = failed(LatencyFailure::Reason::proxyRejected, "HTTP 403 <b>Forbidden</b>");
                    results[5].failure = failed(LatencyFailure::Reason::timedOut, std::nullopt);
                    results[6].failure = failed(LatencyFailure::Reason::authenticationRejected, std::nullopt);
                    for (std::size_t i = 0; i < results.size() && i < listed.size(); ++i) {
                        results[i].proxyID = listed[i].id();
                        page->model().latency().setResult(results[i]);
                    }
                    settle();
                    allSaved = save(scenes.mainWindow(), folder, "page-proxies-latency" + suffix) && allSaved;
                    // A selected row with a failed reading: its badge, reading and marks on the selection.
                    if (listed.size() > 4) {
                        page->table().selectRow(4);
                        settle();
                        allSaved = save(scenes.mainWindow(), folder, "page-proxies-selected" + suffix) && allSaved;
                        page->table().clearSelection();
                    }
                    if (listed.size() > 4) {
                        if (QFrame* detail = page->openLatencyDetail(listed[4].id())) {
                            settle();
                            allSaved = save(*detail, folder, "popover-latency-detail" + suffix) && allSaved;
                            detail->close();
                        }
                    }
                    if (listed.size() > 1) {
                        if (QFrame* detail = page->openLatencyDetail(listed[1].id())) {
                            settle();
                            allSaved = save(*detail, folder, "popover-latency-figures" + suffix) && allSaved;
                            detail->close();
                        }
                    }
                    page->model().latency().clearResults();
                    // Reordering: each row's grip.
                    page->reorderToggle().click();
                    settle();
                    allSaved = save(scenes.mainWindow(), folder, "page-proxies-reorder" + suffix) && allSaved;
                    page->reorderToggle().click();
                    if (QFrame* popover = page->openTestURLPopover()) {
                        settle();
                        allSaved = save(*popover, folder, "popover-test-url" + suffix) && allSaved;
                        popover->close();
                    }
                    page->model().setSearchText("tok");
                    settle();
                    allSaved = save(scenes.mainWindow(), folder, "page-proxies-search" + suffix) && allSaved;
                    page->model().setSearchText("");
                    // The page's Add opens the sheet over it.
                    page->addButton().click();
                    settle();
                    if (auto* sheet = page->findChild<ProxyFormView*>()) {
                        allSaved = save(*sheet, folder, "sheet-proxy-add-from-page" + suffix) && allSaved;
                        sheet->reject();
                        settle();
                    } else {
                        allSaved = false;
                    }
                } else {
                    allSaved = false;
                }
                for (const ProxyPageEntry& entry : seeded) store->mainContext().remove(entry.object());
                store->mainContext().save();
                scenes.configuration().outbounds().setDirectory(sample);
            }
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
        auto presented = [&scenes]() -> WhatsNewView* {
            RootView* root = scenes.mainWindow().rootView();
            return root != nullptr && root->pages() != nullptr ? root->pages()->whatsNewSheet() : nullptr;
        };
        waitFor([&] { return presented() != nullptr; }, 5000);
        if (WhatsNewView* sheet = presented()) {
            settleForPicture(scenes.mainWindow());
            settleForPicture(*sheet);
            QScreen* screen = QGuiApplication::primaryScreen();
            const QRect area = scenes.mainWindow().frameGeometry().united(sheet->frameGeometry());
            allSaved = screen && screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                     .save(folder.filePath("main-window-whats-new" + suffix + ".png"), "PNG") &&
                       allSaved;
            sheet->close();
        } else {
            allSaved = false;
        }
        StandardSeenFeatureDefaults(defaults).setStringArray(WhatsNewPresentation::seenKey, features);
        allSaved = save(scenes.mainWindow(), folder, "main-window" + suffix) && allSaved;

        QMenu& menu = scenes.menuBarMenu();
        menu.popup(scenes.mainWindow().geometry().center());
        menu.adjustSize();
        allSaved = save(menu, folder, "menu-bar-menu" + suffix) && allSaved;
        for (QAction* action : menu.actions()) {
            if (action->menu() == nullptr || action->objectName() != "activeConfiguration") continue;
            action->menu()->popup(menu.geometry().topRight());
            action->menu()->adjustSize();
            allSaved = save(*action->menu(), folder, "menu-bar-default-target" + suffix) && allSaved;
            action->menu()->hide();
        }
        menu.hide();

        // The tray menu in each state of the extension manager.
        ExtensionManager& manager = scenes.configuration().extensionManager();
        const ExtensionState before = manager.state();
        const std::pair<const char*, ExtensionState> states[] = {
            {"not-installed", ExtensionState::notInstalled},
            {"pending-approval", ExtensionState::pendingApproval},
            {"awaiting-approval", ExtensionState::awaitingApproval()},
            {"installed", ExtensionState::installed},
            {"turned-off", ExtensionState::disabled},
            {"starting", ExtensionState::starting},
            {"running", ExtensionState::running},
            {"stopping", ExtensionState::stopping},
            {"error", ExtensionState::error("Failed to stop the proxy: MuveloCore did not answer the stop within 10 s")},
        };
        for (const auto& [name, state] : states) {
            manager.setState(state);
            menu.adjustSize();
            menu.popup(scenes.mainWindow().geometry().center());
            allSaved = save(menu, folder, QString("menu-extension-") + name + suffix) && allSaved;
            menu.hide();
        }
        // Running, while MuveloCore does not answer, and while the network is away.
        manager.setState(ExtensionState::running);
        DataPlaneHeartbeat& heartbeat = scenes.configuration().dataPlaneHeartbeat();
        const std::optional<bool> path = heartbeat.networkPathSatisfied();
        const std::pair<const char*, std::function<void(bool)>> conditions[] = {
            {"not-responding",
             [&manager, &clock](bool on) {
                 if (on) manager.responsiveness().noteUnanswered(IPCMessageType::ping, clock.wallNow());
                 else manager.responsiveness().noteAnswered();
             }},
            {"network-away", [&heartbeat](bool on) { heartbeat.pathUpdated(NetworkPathSignature{}, !on); }},
        };
        for (const auto& [name, set] : conditions) {
            set(true);
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            menu.adjustSize();
            menu.popup(scenes.mainWindow().geometry().center());
            allSaved = save(menu, folder, QString("menu-extension-running-") + name + suffix) && allSaved;
            menu.hide();
            set(false);
        }
        if (path) heartbeat.pathUpdated(NetworkPathSignature{}, *path);
        manager.setState(before);

        {
            ScreenshotScripts scripts;
            ScriptBrowserSheet sheet(scripts, [](const ScannedScript&) {});
            sheet.show();
            QElapsedTimer waited;
            waited.start();
            while (sheet.model().isScanning() && waited.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 20);
            allSaved = save(sheet, folder, "sheet-script-browser" + suffix) && allSaved;
            sheet.close();
        }
        allSaved = saveRuleSheetScreenshots(folder, suffix, clock) && allSaved;
        allSaved = saveBackupSheetScreenshots(folder, suffix) && allSaved;
        allSaved = saveBackupSectionScreenshots(folder, suffix) && allSaved;
        allSaved = saveChildRuleScreenshots(folder, suffix, scenes.configuration().background()) && allSaved;
        allSaved = saveKillSwitchScreenshots(folder, suffix) && allSaved;
        allSaved = saveAutomationScreenshots(folder, suffix, clock) && allSaved;
        allSaved = saveSettingsPageScreenshots(folder, suffix) && allSaved;
        allSaved = saveDiagnosticsScreenshots(folder, suffix, MainActor::current().executor(), clock) && allSaved;

        for (bool firstLook : {true, false}) {
            WhatsNewView sheet({FeatureIntroduction::all(), firstLook}, nullptr);
            sheet.show();
            allSaved = save(sheet, folder, (firstLook ? "whats-new-first-look" : "whats-new") + suffix) && allSaved;
            sheet.close();
        }

        using Outcome = PersistenceStack::Outcome;
        struct Recovery {
            const char* name;
            PersistenceStack::PendingRecovery recovery;
            std::optional<RootViewServices::Snapshot> snapshot;
        };
        const Recovery recoveries[] = {
            {"alert-recovery-in-memory", {Outcome::memory("disk full"), std::nullopt, std::nullopt}, std::nullopt},
            {"alert-recovery-restore",
             {Outcome::recovered(std::string("/tmp/Configuration.store.broken"), "damaged"), std::nullopt, std::string("/tmp/s.json")},
             RootViewServices::Snapshot{Date::fromTimeIntervalSince1970(1735787045), 12, 30, {}}},
            {"alert-recovery-reset",
             {Outcome::recovered(std::string("/tmp/Configuration.store.broken"), "damaged"), std::string("/tmp/s.json"), std::nullopt},
             std::nullopt},
        };
        for (const Recovery& r : recoveries) {
            std::unique_ptr<QMessageBox> alert =
                RootView::makeRecoveryAlert(RootView::recoveryAlertContent(r.recovery, r.snapshot), nullptr);
            alert->show();
            allSaved = save(*alert, folder, r.name + suffix) && allSaved;
            alert->close();
        }
        QDialog* notice = RootView::makeRestoredRulesNotice(
            {ruleFilterIssueText("Mail", HostPortMatcherError::invalidHostToken("mail..example.com"), language).toStdString(),
             ruleFilterIssueText("Calls", HostPortMatcherError::portRangeReversed("9000-80"), language).toStdString()},
            nullptr);
        notice->show();
        allSaved = save(*notice, folder, "sheet-restored-rules" + suffix) && allSaved;
        delete notice;

        for (auto& [name, make] : std::vector<std::pair<QString, std::function<PromptAlert()>>>{
                 {"alert-report-bug", [] { return bugReportAlert(nullptr); }},
                 {"alert-collect-log", [] { return diagnosticLogUnavailableAlert(nullptr); }},
                 {"alert-extension-crashed", [] { return extensionCrashAlert(nullptr); }},
                 {"alert-app-crashed", [] { return appCrashAlert(nullptr); }}}) {
            PromptAlert prompt = make();
            prompt.box->show();
            allSaved = save(*prompt.box, folder, name + suffix) && allSaved;
            prompt.box->close();
        }

        struct Alert {
            const char* name;
            AlertContent content;
            QMessageBox::Icon icon;
        };
        const Alert alerts[] = {
            {"alert-newer-version", launchBlockedAlertContent(LaunchBlock::newerVersion({12, 0, 0}), language),
             QMessageBox::Critical},
            {"alert-move-failed", launchBlockedAlertContent(LaunchBlock::failedMove("disk full"), language),
             QMessageBox::Critical},
            {"alert-not-installed", launchBlockedAlertContent(LaunchBlock::notInstalled(), language),
             QMessageBox::Critical},
            {"alert-keep-proxy-running", quitConfirmationContent(language), QMessageBox::Warning},
            {"alert-store-gone", storeGoneAlertContent(language), QMessageBox::Critical},
        };
        for (const Alert& alert : alerts) {
            allSaved = saveAlert(alert.content, alert.icon, folder, alert.name + suffix) && allSaved;
        }
        {
            // Saves the menu and a page started that failed on a full disk, and a sealed backup that is damaged,
            // as the menu, the page and the import say them.
            const auto text = [language](std::string_view key) { return AppLanguage::localized(key, language); };
            // The system's own words, as the other scenes of a full disk give them.
            const QString full = QStringLiteral("The disk is full");
            const struct {
                const char* name;
                QString title;
                QString message;
            } told[] = {
                {"alert-menu-save-failed", text("Change Not Saved"),
                 text("The default of \u201c%1\u201d was not changed: %2. The menu shows what is stored.").arg(QStringLiteral("Home"), full)},
                {"alert-proxies-order-not-saved", text("Change Not Saved"), text("The new order of the proxies was not saved: %1").arg(full)},
                {"alert-backup-damaged", text("Import Failed"),
                 ConfigBackupError{ConfigBackupError::Kind::damagedSecrets, std::string("Tokyo")}.errorDescription(language)},
            };
            for (const auto& alert : told) {
                std::unique_ptr<AppAlert> box(makeAlert({QMessageBox::Warning, alert.title, alert.message, {{text("OK")}}}, nullptr));
                box->show();
                allSaved = save(*box, folder, alert.name + suffix) && allSaved;
                box->close();
            }
        }
        {
            // The proxy sheet's questions before it saves what a check refused.
            using Kind = ProxyFormModel::Alert::Kind;
            const ProxyFormModel::Alert questions[] = {
                {Kind::tlsVerificationFailed, AppLanguage::localized("TLS Verification Failed", language), tlsHandshakeFailureMessage(ProxyType::trojan, std::nullopt, language), true},
                {Kind::hostKeyMismatch, HostKeyAlerts::mismatchTitle(language),
                 HostKeyAlerts::mismatchMessage({"ssh-ed25519", "SHA256:4rBNKvE3nS0bGkQ2Xk1p5m0oVQyqzC9bTq3iY8fJ0aE"}, language), true},
                {Kind::hostKeyUnavailable, HostKeyAlerts::unavailableTitle(language),
                 HostKeyAlerts::unavailableMessage(AppLanguage::localized("The proxy server didn't answer in time. Check that the proxy is running and that the address and port are correct.", language), language), true},
                // A save the store refused: only OK.
                {Kind::error, AppLanguage::localized("Error", language), QStringLiteral("The disk is full"), false},
            };
            const char* const names[] = {"alert-tls-failed", "alert-host-key-mismatch", "alert-host-key-unavailable", "alert-proxy-save-error"};
            for (std::size_t i = 0; i < std::size(questions); ++i) {
                const ProxyFormAlertBox made = makeProxyFormAlert(questions[i], nullptr);
                made.box->show();
                allSaved = save(*made.box, folder, names[i] + suffix) && allSaved;
                made.box->close();
            }
        }
        {
            std::unique_ptr<QMessageBox> notice = makeProxyStartNoticeAlert(proxyStartNoticeContent());
            notice->show();
            allSaved = save(*notice, folder, "alert-proxy-start-notice" + suffix) && allSaved;
            notice->close();
        }

        ListColumnPreferences columns("screenshots", galleryColumns(), defaults);
        std::unique_ptr<QWidget> gallery(kitGallery(columns));
        gallery->show();
        allSaved = save(*gallery, folder, "kit" + suffix) && allSaved;
        if (auto* glyph = gallery->findChild<HelpGlyph*>()) {
            glyph->setPresented(true);
            settle();
            if (HelpPopover* popover = glyph->popover()) allSaved = save(*popover, folder, "kit-help-popover" + suffix) && allSaved;
            glyph->setPresented(false);
        }
    }
    if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        scenes.configuration().menuBar().setStore(std::make_shared<ConfigurationMenuBarStore>(store, scenes.configuration().editing(), &chooseMenuBarMember));
    }
    scenes.configuration().menuBar().refresh();
    scenes.configuration().outbounds().reload();
    AppLanguage::setStoredChoice(chosenBefore);
    AppLanguage::applyToApplication();
    return allSaved;
}

} // namespace muvelo
