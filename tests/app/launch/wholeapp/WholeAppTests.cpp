// The whole app as its user meets it: the launch main() runs, with its real stores in a temporary home
// of the test's own and the real MuveloCore its host starts, driven through the widgets. The first-run
// wizard makes a SOCKS5 proxy to dante on 127.0.0.1 and a rule for one copy of curl and starts the
// proxy; the Proxies page's add sheet adds a Shadowsocks proxy to the test's ss-server and a SOCKS5
// proxy on a port nobody answers; the Policy Groups page's add button makes a fallback group of the
// dead proxy first and dante second; the Rules page's editor adds a rule to the Shadowsocks proxy for
// a second copy, one to the group for a third and a blocking one for a fourth; each copy's fetch takes
// its route (the grouped one through dante, past the dead member) while curl itself goes direct; the
// Connections page shows the copies' rows with their rules; the Traffic page counts the bytes the
// grouped copy moved; a second configuration made on the Configurations page is switched to and back
// from the panel's tray menu (a fake panel on a bus of the test's own), MuveloCore following each
// switch; the user turns on starting the proxy at launch; the dashboard's action stops the proxy and
// the blocked copy is refused. The app quits, and a second launch in the same home (a process of its
// own) finds the entries, the pages and the setting as they were, and starts the proxy by itself; of
// every file the two launches wrote, none holds the Shadowsocks password in clear.
#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardView.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/launch/AppLaunch.h"
#include "app/launch/AppGraph.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/OnboardingWizardView.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/ProxyListView.h"
#include "app/rules/RuleFormView.h"
#include "app/rules/RuleListView.h"
#include "app/settings/GeneralSettingsTab.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/traffic/TrafficPageView.h"
#include "app/traffic/TrafficTableView.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/window/SidebarView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Executor.h"
#include "tests/support/LocalProbeTargets.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/FakeStatusNotifierHost.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProxyServerPeers.h"
#include "platform/foundation/Bytes.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::provider;

// The variable that hands the first launch's home to the relaunch, a process of its own.
constexpr const char* wholeAppHomeVariable = "MUVELO_WHOLE_APP_HOME";

// Whether `pid` has exited: gone, or a zombie its reaper has yet to collect (its sockets closed either way).
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name = text.rfind(')');
    if (name == std::string::npos || name + 2 >= text.size()) return true;
    return text[name + 2] == 'Z' || text[name + 2] == 'X';
}

// The app's home: its XDG folders under `root` (kept when it exists: the relaunch's), MuveloCore's local
// proxy on a loopback port written into its configuration once, the host in the user's mode. The
// MuveloCore the home's host runs is ended with it.
struct WholeAppHome {
    explicit WholeAppHome(fs::path at) : root(std::move(at)) {
        const bool fresh = !fs::exists(root / "core-port");
        for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            fs::create_directories(root / variable);
            fs::permissions(root / variable, fs::perms::owner_all);
            ::setenv(variable, (root / variable).c_str(), 1);
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The home's ~/.local leads to this program's folder: the app runs from the user's own install
        // location, as it would once installed there.
        const fs::path local = root / "home" / ".local";
        if (!fs::exists(local)) {
            fs::create_directories(root / "home");
            fs::create_directory_symlink(fs::read_symlink("/proc/self/exe").parent_path(), local);
        }
        ::setenv("HOME", (root / "home").c_str(), 1);
        if (fresh) {
            localPort = testsupport::freeLoopbackPort();
            fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
            std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
                << "local_addresses = 127.0.0.1\nlocal_port = " << localPort << "\n";
            std::ofstream(root / "core-port") << localPort;
        } else {
            int port = 0;
            std::ifstream(root / "core-port") >> port;
            localPort = static_cast<std::uint16_t>(port);
        }
        pp::connectToHost(pp::HostMode::user);
        socket = pp::HostPaths::forMode(pp::HostMode::user).controlSocket;
    }
    ~WholeAppHome() {
        // Waited out: the relaunch's host takes the same socket and local port, and the home's folders
        // are removed after it.
        if (auto pid = testsupport::coreHostPid(socket)) {
            ::kill(*pid, SIGTERM);
            EXPECT_TRUE(testsupport::coreEventually([&] { return processEnded(*pid); }, std::chrono::seconds(90)))
                << "MuveloCore's host " << *pid << " outlived its SIGTERM";
        }
    }
    WholeAppHome(const WholeAppHome&) = delete;
    WholeAppHome& operator=(const WholeAppHome&) = delete;

    fs::path root;
    std::uint16_t localPort = 0;
    std::string socket;
};

// Quits as main() does: the shared executors end before the launch goes, so that no store read still
// running on them meets the stores the launch frees. They do not start again: the caller's launch is
// the last of its process.
void quitWholeApp(std::unique_ptr<AppLaunch>& launch) {
    launch->terminate();
    platform::runtime::stopSharedExecutors();
    launch.reset();
}

// The application object as main() makes it, and the app launched on it as main() launches it.
std::unique_ptr<AppLaunch> launchWholeApp() {
    QApplication& application = testsupport::qtApplication();
    QApplication::setApplicationName("Muvelo");
    QApplication::setApplicationVersion(MUVELO_TEST_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    MainActorExecutor::install(&application);
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    // No system host serves these stories: the app starts its own, as a user's first launch does.
    const std::string noSystemHost = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/no-system-host";
    auto launch = std::make_unique<AppLaunch>(application, MUVELO_CORE_PATH, noSystemHost, false,
                                              testsupport::localProbeTargets());
    launch->openForUse();
    return launch;
}

// Answers the next file dialog the app opens with `path`, as a user picks a file in it.
void pickInNextFileDialog(const std::string& path) {
    auto* poll = new QTimer(&testsupport::qtApplication());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        QFileDialog* dialog = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* shown = qobject_cast<QFileDialog*>(top); shown && shown->isVisible()) dialog = shown;
        if (!dialog) return;
        poll->stop();
        dialog->setNameFilter(QStringLiteral("*"));
        dialog->setDirectory(QString::fromStdString(fs::path(path).parent_path().string()));
        dialog->selectFile(QString::fromStdString(fs::path(path).filename().string()));
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(QString::fromStdString(path));
        static_cast<QDialog*>(dialog)->accept();
        poll->deleteLater();
    });
    poll->start(50);
}

bool wholeAppWaits(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return testsupport::eventuallyProcessingEvents(condition, limit);
}

QPushButton* wizardNext(OnboardingWizardView& wizard) {
    auto* navigation = wizard.page()->findChild<OnboardingNavigationButtons*>();
    return navigation ? navigation->nextButton() : nullptr;
}

bool wizardReaches(OnboardingWizardView& wizard, OnboardingStep step) {
    return wholeAppWaits([&] { return wizard.model().currentStep() == step; });
}

// Every file under `root` (but `skipped`) that holds one of `secrets` as it is or in Base64: "file: secret".
std::vector<std::string> secretsLeftIn(const fs::path& root, const fs::path& skipped, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error)) continue;
        std::ifstream file(it->path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), {});
        for (const std::string& secret : secrets) {
            const std::string encoded = base64Encoded(Bytes(secret.begin(), secret.end()));
            if (content.find(secret) != std::string::npos || content.find(encoded) != std::string::npos)
                found.push_back(fs::relative(it->path(), root).string() + ": " + secret);
        }
    }
    return found;
}

// Clicks the wizard's Next once it takes a click.
bool wizardNextClicked(OnboardingWizardView& wizard) {
    if (!wholeAppWaits([&] { return wizardNext(wizard) && wizardNext(wizard)->isEnabled(); })) return false;
    QTest::mouseClick(wizardNext(wizard), Qt::LeftButton);
    return true;
}

// The app's shown windows by class and title, for a failure's message.
std::string shownWindows() {
    std::string all;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible()) all += std::string(top->metaObject()->className()) + " '" + top->windowTitle().toStdString() + "'; ";
    return all;
}

// Clicks the button named `name` in `within` once it shows.
void clickNamed(QWidget& within, const char* name) {
    QPushButton* button = nullptr;
    ASSERT_TRUE(wholeAppWaits([&] {
        button = within.findChild<QPushButton*>(QString::fromLatin1(name));
        return button && button->isVisible() && button->isEnabled();
    })) << name << (button ? " found" : " missing") << (button && button->isVisible() ? " visible" : " hidden")
        << (button && button->isEnabled() ? " enabled" : " disabled") << " in a window shown: " << within.window()->isVisible() << " " << shownWindows();
    QTest::mouseClick(button, Qt::LeftButton);
}

void typeInto(QWidget& within, const char* field, const std::string& text) {
    auto* edit = within.findChild<QLineEdit*>(QString::fromLatin1(field));
    ASSERT_NE(edit, nullptr) << field;
    edit->clear();
    QTest::keyClicks(edit, QString::fromStdString(text));
}

// The first widget of type T anywhere in the app's windows (sheets included).
template <class T>
T* shownWidget() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* self = qobject_cast<T*>(top); self && self->isVisible()) return self;
        for (T* found : top->findChildren<T*>())
            if (found->isVisible()) return found;
    }
    return nullptr;
}

template <class T>
T* waitForShown() {
    T* found = nullptr;
    (void)wholeAppWaits([&] { return (found = shownWidget<T>()) != nullptr; }, std::chrono::seconds(30));
    return found;
}

// Clicks the sidebar's row for `item`, as the user picks a page.
bool openPage(AppScenes& scenes, NavigationItem item) {
    for (SidebarRow* row : scenes.mainWindow().findChildren<SidebarRow*>()) {
        if (row->item() != item) continue;
        QTest::mouseClick(row, Qt::LeftButton);
        return true;
    }
    return false;
}

void chooseText(QComboBox& picker, const QString& text) {
    int index = picker.findText(text);
    if (index < 0) index = picker.findText(text, Qt::MatchStartsWith);
    QStringList shown;
    for (int at = 0; at < picker.count(); ++at) shown << picker.itemText(at);
    ASSERT_GE(index, 0) << text.toStdString() << " among " << shown.join(", ").toStdString();
    picker.setCurrentIndex(index);
    emit picker.activated(index);
}

// A rule added on the Rules page's editor: the program's path typed, its action and target chosen.
void addRule(AppScenes& scenes, const std::string& program, ProxyMode action, const QString& target) {
    ASSERT_TRUE(openPage(scenes, NavigationItem::rules));
    RuleListView* page = waitForShown<RuleListView>();
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(&page->addButton(), Qt::LeftButton);
    RuleFormView* editor = waitForShown<RuleFormView>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor->pathField(), QString::fromStdString(program));
    QTest::keyClick(editor->pathField(), Qt::Key_Return);
    ASSERT_TRUE(wholeAppWaits([&] { return editor->model().pathStatus() == RuleFormModel::PathStatus::resolved; }))
        << editor->pathStatusLabel()->text().toStdString();
    QTest::mouseClick(editor->actionButton(action), Qt::LeftButton);
    if (action == ProxyMode::proxy) chooseText(*editor->proxyPicker(), target);
    ASSERT_TRUE(editor->saveButton()->isEnabled()) << editor->conflictLabel()->text().toStdString();
    QPointer<RuleFormView> open(editor);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(wholeAppWaits([&] { return !open || !open->isVisible(); }, std::chrono::seconds(60)));
}

// A proxy added in the Proxies page's add sheet: its kind picked, its name, address and port typed,
// then what its kind asks for (`fill`), and saved.
struct AddedProxy {
    const char* kind;  // as the sheet's type picker shows it
    const char* name;
    std::uint16_t port;
    std::function<void(ProxyFormView&)> fill;
};

void addProxy(AppScenes& scenes, const AddedProxy& proxy) {
    ASSERT_TRUE(openPage(scenes, NavigationItem::proxies));
    ProxyListView* page = waitForShown<ProxyListView>();
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(&page->addButton(), Qt::LeftButton);
    ProxyFormView* sheet = waitForShown<ProxyFormView>();
    ASSERT_NE(sheet, nullptr);
    chooseText(sheet->typePicker(), QString::fromLatin1(proxy.kind));
    if (::testing::Test::HasFatalFailure()) return;
    QTest::keyClicks(&sheet->nameField(), QString::fromLatin1(proxy.name));
    QTest::keyClicks(&sheet->hostField(), "127.0.0.1");
    QTest::keyClicks(&sheet->portField(), QString::number(proxy.port));
    if (proxy.fill) proxy.fill(*sheet);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sheet->saveButton().isEnabled()) << proxy.name;
    QPointer<ProxyFormView> open(sheet);
    QTest::mouseClick(&sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(wholeAppWaits([&] { return !open || !open->isVisible(); }, std::chrono::seconds(60))) << proxy.name;
}

// The field of the form row labelled `label` among `within`'s forms.
template <class T>
T* formField(QWidget& within, const QString& label) {
    for (QFormLayout* form : within.findChildren<QFormLayout*>())
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* title = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            auto* shown = title ? qobject_cast<QLabel*>(title->widget()) : nullptr;
            if (shown && shown->text() == label && field) return qobject_cast<T*>(field->widget());
        }
    return nullptr;
}

// Opens the sheet's "Add Member" menu as a click does and picks `name` in it.
void pickMember(ProxyGroupFormView& sheet, const QString& name) {
    QToolButton& add = sheet.addMemberButton();
    ASSERT_TRUE(add.isEnabled()) << name.toStdString();
    QMenu* menu = add.menu();
    ASSERT_NE(menu, nullptr);
    // The menu runs its own event loop while it shows: the pick is made from inside it, once it shows
    // (or, past a deadline, the menu is closed so that nothing hangs).
    bool picked = false;
    QStringList offered;
    auto* poll = new QTimer(menu);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QObject::connect(poll, &QTimer::timeout, menu, [&, poll, menu, giveUp] {
        const bool late = std::chrono::steady_clock::now() > giveUp;
        if (!menu->isVisible() && !late) return;
        poll->stop();
        poll->deleteLater();
        for (QAction* action : menu->actions()) {
            offered << action->text();
            if (action->text() == name && !late) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                picked = true;
                return;
            }
        }
        menu->close();
    });
    poll->start(20);
    QPointer<QTimer> polling(poll);
    QTest::mouseClick(&add, Qt::LeftButton);
    const bool closed = wholeAppWaits([&] { return !menu->isVisible(); }, std::chrono::seconds(10));
    delete polling.data();
    ASSERT_TRUE(closed);
    ASSERT_TRUE(picked) << name.toStdString() << " among " << offered.join(", ").toStdString() << " (shown: " << shownWindows() << ")";
}

// A fallback group made through the dashboard's policy-group count and its plus (the Policy Groups page
// adds none): its name typed, its kind picked, its members added in order from the member menu and its
// test page typed.
void addFallbackGroup(AppScenes& scenes, const QString& name, const QStringList& members, const std::string& testURL) {
    ASSERT_TRUE(openPage(scenes, NavigationItem::dashboard));
    DashboardView* dashboard = waitForShown<DashboardView>();
    ASSERT_NE(dashboard, nullptr);
    DashboardAddButton* plus = nullptr;
    ASSERT_TRUE(wholeAppWaits([&] {
        for (DashboardStatColumn* column : dashboard->findChildren<DashboardStatColumn*>())
            if (column->stat().page == NavigationItem::policyGroups) plus = column->addButton();
        return plus != nullptr && plus->isVisible() && plus->isEnabled();
    }));
    QTest::mouseClick(plus, Qt::LeftButton);
    ProxyGroupFormView* sheet = waitForShown<ProxyGroupFormView>();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClicks(&sheet->nameField(), name);
    chooseText(sheet->kindPicker(), "Fallback");
    if (::testing::Test::HasFatalFailure()) return;
    for (const QString& member : members) {
        pickMember(*sheet, member);
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(sheet->memberRows(), members);
    auto* url = formField<QLineEdit>(*sheet, "Test URL");
    ASSERT_NE(url, nullptr);
    ASSERT_TRUE(url->isVisible()) << "a fallback group tests its members";
    QTest::keyClicks(url, QString::fromStdString(testURL));
    ASSERT_TRUE(sheet->saveButton().isEnabled()) << sheet->messageLabel().text().toStdString();
    QPointer<ProxyGroupFormView> open(sheet);
    QTest::mouseClick(&sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(wholeAppWaits([&] { return !open || !open->isVisible(); }))
        << (open ? open->messageLabel().text().toStdString() : std::string());
}

// The connections MuveloCore logged for `program`'s TCP fetches.
std::vector<ConnectionLogDTO> loggedFor(ExtensionManager& manager, const std::string& program) {
    std::vector<ConnectionLogDTO> found;
    for (const ConnectionLogDTO& row : testsupport::liveCoreLogs(manager.ipc()))
        if (row.appPath == program && row.protocolType == "TCP") found.push_back(row);
    return found;
}

// Whether `page` shows `text` anywhere: in a label, on a button or in a cell of one of its lists.
bool pageShows(QWidget& page, const QString& text) {
    QStringList shown;
    for (QLabel* label : page.findChildren<QLabel*>())
        if (label->isVisible()) shown << label->text();
    for (QAbstractButton* button : page.findChildren<QAbstractButton*>())
        if (button->isVisible()) shown << button->text();
    for (QAbstractItemView* view : page.findChildren<QAbstractItemView*>()) {
        QAbstractItemModel* model = view->model();
        if (!model || !view->isVisible()) continue;
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column)
                shown << model->data(model->index(row, column)).toString();
    }
    return std::any_of(shown.begin(), shown.end(), [&](const QString& one) { return one.contains(text); });
}

// A configuration added on the Configurations page: its name typed and its default action picked.
void addConfiguration(AppScenes& scenes, const QString& name, const QString& defaultAction) {
    ASSERT_TRUE(openPage(scenes, NavigationItem::configurations));
    ConfigurationListView* page = waitForShown<ConfigurationListView>();
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(&page->addButton(), Qt::LeftButton);
    ConfigurationFormView* form = waitForShown<ConfigurationFormView>();
    ASSERT_NE(form, nullptr);
    QTest::keyClicks(&form->nameField(), name);
    QToolButton* action = nullptr;
    for (QToolButton* segment : form->findChildren<QToolButton*>())
        if (segment->isCheckable() && segment->text() == defaultAction) action = segment;
    ASSERT_NE(action, nullptr) << defaultAction.toStdString();
    QTest::mouseClick(action, Qt::LeftButton);
    ASSERT_TRUE(form->confirmButton().isEnabled()) << form->hintText().toStdString();
    QPointer<ConfigurationFormView> open(form);
    QTest::mouseClick(&form->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(wholeAppWaits([&] { return !open || !open->isVisible(); }))
        << (open ? open->errorMessage().toStdString() : std::string());
}

// Clicks the panel's menu entry that switches to the configuration `name` (the active one is a
// submenu, the others plain entries), as the user picks it in the tray.
bool switchedFromTray(testsupport::FakeStatusNotifierHost& panel, const std::string& service, const std::string& name) {
    std::int32_t id = 0;
    const bool listed = panel.serveUntil([&] {
        for (const testsupport::FakeMenuEntry& entry : panel.menu(service).children)
            if (entry.property("label") == name && entry.children.empty()) id = entry.id;
        return id != 0;
    }, std::chrono::seconds(60));
    return listed && panel.clickMenuEntry(service, id);
}

// The second launch, in the first one's home: run only as the first launch's child.
TEST(WholeApp, RelaunchInTheSameHome) {
    const char* home = std::getenv(wholeAppHomeVariable);
    if (!home) GTEST_SKIP() << "the relaunch runs as the whole-app story's second process";
    WholeAppHome appHome{fs::path(home)};
    std::unique_ptr<AppLaunch> launch = launchWholeApp();
    AppScenes& scenes = launch->scenes();
    // The wizard is done: the dashboard shows, not the wizard.
    ASSERT_TRUE(wholeAppWaits([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; }));
    EXPECT_EQ(scenes.mainWindow().findChild<QWidget*>(QStringLiteral("onboardingHost")), nullptr);
    EXPECT_EQ(platform::defaults::UserDefaults::standard().boolValue(onboardingCompletedKey), std::optional<bool>(true));
    // Every entry as the first launch left it.
    platform::store::ModelContext& context = launch->configuration().switches().modelContainer()->mainContext();
    std::vector<std::string> proxies, groups, rules;
    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context)) proxies.push_back(proxy.name());
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) groups.push_back(group.name());
    for (const AppRule& rule : AppRule::fetchAll(context)) rules.push_back(fs::path(rule.appPath().value_or("")).filename().string());
    std::sort(proxies.begin(), proxies.end());
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(proxies, (std::vector<std::string>{"Closed", "Dante", "SS Relay"}));
    EXPECT_EQ(groups, (std::vector<std::string>{"Safety Net"}));
    EXPECT_EQ(rules, (std::vector<std::string>{"fetch-blocked", "fetch-grouped", "fetch-shadowsocks", "fetch-wizard"}));
    std::vector<std::string> configurations;
    for (const AppConfiguration& configuration : AppConfiguration::fetchAll(context)) configurations.push_back(configuration.name());
    EXPECT_NE(std::find(configurations.begin(), configurations.end(), "Travel"), configurations.end());
    EXPECT_EQ(configurations.size(), 2u);
    std::string leftActive;
    std::getline(std::ifstream(fs::path(home) / "active-configuration"), leftActive);
    EXPECT_EQ(launch->configuration().switches().activeConfigurationName(), leftActive);

    // The pages show them, as the user looks at each.
    struct Shown {
        NavigationItem page;
        const char* text;
    };
    for (const Shown& shown : {Shown{NavigationItem::proxies, "Dante"}, Shown{NavigationItem::proxies, "SS Relay"},
                               Shown{NavigationItem::policyGroups, "Safety Net"}, Shown{NavigationItem::rules, "fetch-grouped"},
                               Shown{NavigationItem::rules, "fetch-blocked"}, Shown{NavigationItem::configurations, "Travel"}}) {
        SCOPED_TRACE(shown.text);
        ASSERT_TRUE(openPage(scenes, shown.page));
        EXPECT_TRUE(wholeAppWaits([&] {
            QWidget* content = scenes.mainWindow().centralWidget();
            return content && pageShows(*content, QString::fromLatin1(shown.text));
        }, std::chrono::seconds(30)));
    }
    // The setting the user turned on shows on, and did its work: the proxy started with the app.
    ASSERT_TRUE(openPage(scenes, NavigationItem::settings));
    GeneralSettingsTab* general = waitForShown<GeneralSettingsTab>();
    ASSERT_NE(general, nullptr);
    EXPECT_TRUE(general->startsProxyRow()->isOn());
    ExtensionManager& manager = launch->extensionManager();
    EXPECT_TRUE(wholeAppWaits([&] { return manager.state().is(ExtensionState::running); })) << manager.state().description();
    quitWholeApp(launch);
}

TEST(WholeApp, TheWizardsProxyAndRuleCarryAFetchAndOutliveARelaunch) {
    if (std::getenv(wholeAppHomeVariable)) GTEST_SKIP() << "this process is the relaunch";
    testsupport::LiveFetchPeers fetchPeers;
    if (fetchPeers.unavailable) GTEST_SKIP() << *fetchPeers.unavailable;
    ASSERT_FALSE(fetchPeers.problem) << *fetchPeers.problem;
    const transporttest::TempDir& peers = fetchPeers.danteDir;
    // ss-server on 127.0.0.1, telling in its log where each stream it carries goes.
    const std::string ssServer = transporttest::executablePath({"ss-server"});
    if (ssServer.empty()) GTEST_SKIP() << "shadowsocks-libev is not installed (scripts/setup installs it)";
    constexpr const char* shadowsocksPassword = "whole-app-ss-4711";
    const std::uint16_t shadowsocksPort = transporttest::freeTCPPort();
    const std::string shadowsocksLog = peers.file("ss-server.out");
    transporttest::ServerProcess shadowsocks({ssServer, "-v", "-s", "127.0.0.1", "-p", std::to_string(shadowsocksPort), "-k",
                                              shadowsocksPassword, "-m", "chacha20-ietf-poly1305", "-t", "60"},
                                             shadowsocksLog);
    ASSERT_TRUE(shadowsocks.waitUntilListening(shadowsocksPort)) << transporttest::readFile(shadowsocksLog);
    // Nothing listens on it: the group's member that is down.
    const std::uint16_t closedPort = transporttest::freeTCPPort();

    const fs::path root = fs::temp_directory_path() / ("muvelo-whole-app-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string& curl = fetchPeers.curl;
    const fs::path programs = root / "programs";
    fs::create_directories(programs);
    const std::string viaWizard = (programs / "fetch-wizard").string();
    const std::string viaShadowsocks = (programs / "fetch-shadowsocks").string();
    const std::string viaGroup = (programs / "fetch-grouped").string();
    const std::string blocked = (programs / "fetch-blocked").string();
    for (const std::string& copy : {viaWizard, viaShadowsocks, viaGroup, blocked}) fs::copy_file(curl, copy);
    testsupport::TempDir busFolder;
    {
        WholeAppHome home{root};
        // The desktop's panel: a status notifier watcher and host on a session bus of the test's own.
        // The bus outlives the app in this process, as a desktop's does: GLib's shared connection to it
        // (the desktop settings' client holds one) ends its process when the bus goes away. Its daemon
        // ends with this process.
        static testsupport::PrivateSessionBus* bus = nullptr;
        bus = new testsupport::PrivateSessionBus(busFolder);
        if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon could not start (scripts/setup installs it)";
        bus->becomeSessionBus();
        testsupport::FakeStatusNotifierHost panel(bus->address(), [] { QCoreApplication::processEvents(); });
        ASSERT_TRUE(panel.startWatcher());
        // The notice before a start is the start notice's own test; this user has turned it off.
        platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
        std::unique_ptr<AppLaunch> launch = launchWholeApp();
        AppScenes& scenes = launch->scenes();
        ExtensionManager& manager = launch->extensionManager();
        ASSERT_NE(launch->panelTray(), nullptr);
        ASSERT_TRUE(panel.serveUntil([&] { return !panel.registeredItems().empty() && launch->panelTray()->isRegistered(); }))
            << "the app's icon never reached the panel";
        const std::string trayItem = panel.registeredItems().front();

        // A first run: the wizard in the main window.
        // (The root view may make its content again while the launch settles: the wizard that shows.)
        // The wizard has no meta-object of its own: it is the one widget its host holds.
        QPointer<OnboardingWizardView> shownWizard;
        ASSERT_TRUE(wholeAppWaits([&] {
            for (QWidget* host : scenes.mainWindow().findChildren<QWidget*>(QStringLiteral("onboardingHost"))) {
                const auto held = host->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
                if (host->isVisible() && held.size() == 1) shownWizard = static_cast<OnboardingWizardView*>(held.front());
            }
            return shownWizard != nullptr;
        })) << shownWindows();
        OnboardingWizardView& wizard = *shownWizard;
        clickNamed(wizard, "getStarted");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::installExtension));
        ASSERT_TRUE(wizardNextClicked(wizard)) << manager.state().description();
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::setupMethod));
        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::addProxy));
        typeInto(wizard, "name", "Dante");
        typeInto(wizard, "server", "127.0.0.1");
        typeInto(wizard, "port", std::to_string(fetchPeers.dante().port));
        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::selectDefaultMode)) << wizard.model().errorMessage().value_or("-");
        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::addRule)) << wizard.model().errorMessage().value_or("-");
        pickInNextFileDialog(viaWizard);
        clickNamed(wizard, "chooseApp");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wholeAppWaits([&] { return wizard.model().hasChosenApp(); })) << wizard.model().errorMessage().value_or("-");
        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::startProxy)) << wizard.model().errorMessage().value_or("-");
        clickNamed(wizard, "startProxy");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wholeAppWaits([&] {
            auto* running = wizard.findChild<QWidget*>("running");
            return running && running->isVisible();
        })) << manager.state().description();

        testsupport::LiveWebPeer web(fetchPeers.address, "answered\r\n");
        const std::string url = "http://" + fetchPeers.hostName + ":" + std::to_string(web.port()) + "/";
        const auto fetch = [&](const std::string& program) {
            return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                            "127.0.0.1:" + std::to_string(home.localPort), url});
        };
        EXPECT_EQ(fetch(viaWizard).output, "answered\r\n");
        EXPECT_EQ(fetch(curl).output, "answered\r\n");
        const std::vector<ConnectionLogDTO> wizardRoute = loggedFor(manager, viaWizard);
        ASSERT_FALSE(wizardRoute.empty());
        EXPECT_EQ(wizardRoute.back().action, ConnectionLogDTO::ConnectionAction::proxy);
        EXPECT_EQ(wizardRoute.back().proxyName, std::optional<std::string>("Dante"));

        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::notifications));
        ASSERT_TRUE(wizardNextClicked(wizard));
        ASSERT_TRUE(wizardReaches(wizard, OnboardingStep::done));
        clickNamed(wizard, "openMuvelo");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wholeAppWaits([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; }));
        // Shortly after, the window introduces what is new to this user in a sheet that holds the
        // window's input (and the menus its pages open) until the user reads on.
        {
            QPointer<WhatsNewView> whatsNew(waitForShown<WhatsNewView>());
            ASSERT_NE(whatsNew, nullptr) << shownWindows();
            QPushButton* readOn = nullptr;
            for (QPushButton* button : whatsNew->findChildren<QPushButton*>())
                if (button->text() == "Continue") readOn = button;
            ASSERT_NE(readOn, nullptr);
            QTest::mouseClick(readOn, Qt::LeftButton);
            ASSERT_TRUE(wholeAppWaits([&] { return !whatsNew || !whatsNew->isVisible(); }));
        }

        // The library: a Shadowsocks proxy and a dead SOCKS5 one from the Proxies page's add sheet, a
        // fallback group of the dead one and dante from the Policy Groups page's add button, a rule to
        // each of the Shadowsocks proxy and the group and a blocking one, each saved while the proxy
        // runs and pushed to MuveloCore by the app.
        const AddedProxy added[] = {
            {"Shadowsocks", "SS Relay", shadowsocksPort,
             [&](ProxyFormView& sheet) {
                 chooseText(sheet.cipherPicker(), "chacha20-ietf-poly1305");
                 QTest::keyClicks(&sheet.passwordField(), shadowsocksPassword);
             }},
            {"SOCKS5", "Closed", closedPort, {}},
        };
        for (const AddedProxy& proxy : added) {
            addProxy(scenes, proxy);
            if (HasFatalFailure()) return;
        }
        addFallbackGroup(scenes, "Safety Net", {"Closed", "Dante"}, url);
        if (HasFatalFailure()) return;
        addRule(scenes, viaShadowsocks, ProxyMode::proxy, "SS Relay");
        if (HasFatalFailure()) return;
        addRule(scenes, viaGroup, ProxyMode::proxy, "Safety Net");
        if (HasFatalFailure()) return;
        addRule(scenes, blocked, ProxyMode::block, {});
        if (HasFatalFailure()) return;
        // The pushes reach MuveloCore in their own time: a copy goes through its proxy once its rule is
        // there (the grouped one once the group's test has moved it past the dead member), and the
        // blocked copy is refused once its rule is.
        const auto routedAs = [&](const std::string& program, ConnectionLogDTO::ConnectionAction action) {
            return wholeAppWaits([&] {
                (void)fetch(program);
                const std::vector<ConnectionLogDTO> rows = loggedFor(manager, program);
                return !rows.empty() && rows.back().action == action;
            });
        };
        const auto answeredThrough = [&](const std::string& program, const std::string& proxy) {
            std::optional<ConnectionLogDTO> last;
            const bool answered = wholeAppWaits([&] {
                const bool got = fetch(program).output == "answered\r\n";
                const std::vector<ConnectionLogDTO> rows = loggedFor(manager, program);
                if (!rows.empty()) last = rows.back();
                return got && last && last->action == ConnectionLogDTO::ConnectionAction::proxy && last->proxyName == proxy;
            });
            EXPECT_TRUE(answered) << fs::path(program).filename().string() << " last logged through "
                                  << (last ? last->proxyName.value_or("-") : std::string("nothing"));
            return answered ? last : std::nullopt;
        };
        if (answeredThrough(viaShadowsocks, "SS Relay"))
            EXPECT_NE(transporttest::readFile(shadowsocksLog).find("connect to " + fetchPeers.hostName + ":" + std::to_string(web.port())),
                      std::string::npos)
                << "ss-server carried the fetch: " << transporttest::readFile(shadowsocksLog);
        if (const std::optional<ConnectionLogDTO> grouped = answeredThrough(viaGroup, "Dante"))
            EXPECT_EQ(grouped->proxyGroups, std::optional<std::string>("Safety Net"));
        EXPECT_TRUE(routedAs(blocked, ConnectionLogDTO::ConnectionAction::block));
        EXPECT_NE(fetch(blocked).exitCode, 0) << "the blocked copy's request is refused";
        EXPECT_EQ(fetch(curl).output, "answered\r\n") << "a program under no rule goes direct";

        // The Connections page, its logging on, shows both copies' rows with the rules that matched.
        ASSERT_TRUE(openPage(scenes, NavigationItem::connections));
        ConnectionsView* connections = waitForShown<ConnectionsView>();
        ASSERT_NE(connections, nullptr);
        if (!connections->loggingSwitch().isChecked()) QTest::mouseClick(&connections->loggingSwitch(), Qt::LeftButton);
        platform::store::ModelContext& context = launch->configuration().switches().modelContainer()->mainContext();
        const auto ruleFor = [&](const std::string& program) -> std::optional<UUID> {
            for (const AppRule& rule : AppRule::fetchAll(context))
                if (rule.appPath() == std::optional<std::string>(program)) return rule.id();
            return std::nullopt;
        };
        ASSERT_TRUE(ruleFor(viaGroup) && ruleFor(blocked));
        const auto rowShown = [&](const std::string& program, ConnectionLogDTO::ConnectionAction action) {
            ConnectionEntriesModel& entries = connections->entries();
            for (int row = 0; row < entries.rowCount(); ++row) {
                const ConnectionLogDTO& log = entries.entry(row).log;
                if (log.appPath == program && log.action == action && log.matchedRuleID == ruleFor(program)) return true;
            }
            return false;
        };
        EXPECT_TRUE(wholeAppWaits([&] {
            (void)fetch(viaGroup);
            (void)fetch(blocked);
            return rowShown(viaGroup, ConnectionLogDTO::ConnectionAction::proxy) &&
                   rowShown(blocked, ConnectionLogDTO::ConnectionAction::block);
        })) << "rows: " << connections->entries().rowCount();

        // The Traffic page, by app, counts what the proxied copy fetched: four bodies of 256 KiB down,
        // its requests up, and no more than the bodies and their heads.
        constexpr std::uint64_t bulkSize = 256 * 1024;
        constexpr int bulkFetches = 4;
        {
            testsupport::LiveWebPeer bulk(fetchPeers.address, std::string(bulkSize, 'x'));
            const std::string bulkURL = "http://" + fetchPeers.hostName + ":" + std::to_string(bulk.port()) + "/";
            for (int round = 0; round < bulkFetches; ++round) {
                EXPECT_EQ(testsupport::runCommand({viaGroup, "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "60",
                                                   "--socks5-hostname", "127.0.0.1:" + std::to_string(home.localPort), bulkURL})
                              .output,
                          std::to_string(bulkSize));
            }
        }
        ASSERT_TRUE(openPage(scenes, NavigationItem::traffic));
        TrafficPageView* traffic = waitForShown<TrafficPageView>();
        ASSERT_NE(traffic, nullptr);
        clickNamed(*traffic, "breakdown:Apps");
        if (HasFatalFailure()) return;
        const auto countedFor = [&](const std::string& program) -> std::optional<TrafficCounts> {
            const std::string name = fs::path(program).filename().string();
            for (const TrafficTableRow& row : traffic->table().rows()) {
                const auto* process = std::get_if<TrafficTableRow::Process>(&row.title);
                if (process && process->key.find(name) != std::string::npos && row.counts) return row.counts;
            }
            return std::nullopt;
        };
        const auto shownKeys = [&] {
            std::string keys;
            for (const TrafficTableRow& row : traffic->table().rows()) {
                if (const auto* process = std::get_if<TrafficTableRow::Process>(&row.title)) keys += process->key;
                keys += row.counts ? " " + std::to_string(row.counts->down) + "; " : " -; ";
            }
            return keys;
        };
        EXPECT_TRUE(wholeAppWaits([&] {
            const std::optional<TrafficCounts> counted = countedFor(viaGroup);
            return counted && counted->down >= bulkFetches * bulkSize;
        })) << shownKeys();
        if (const std::optional<TrafficCounts> counted = countedFor(viaGroup)) {
            EXPECT_LE(counted->down, 2 * bulkFetches * bulkSize);
            EXPECT_GT(counted->up, 0u);
            EXPECT_GE(counted->connections, static_cast<std::uint64_t>(bulkFetches));
            EXPECT_TRUE(std::any_of(traffic->table().lineModel().lines().begin(), traffic->table().lineModel().lines().end(),
                                    [](const TrafficTableLine& line) {
                                        return (line.title.contains("fetch-grouped") || line.titleTip.contains("fetch-grouped")) &&
                                               !line.down.isEmpty();
                                    }))
                << "the app's line is drawn with its bytes";
        }

        // A second configuration that blocks what no rule names, switched to from the tray's menu and
        // back: under it MuveloCore refuses the grouped copy (it has no rule there) and curl; back in the
        // first, the copy goes through dante again.
        ConfigurationSwitchService& switches = launch->configuration().switches();
        const std::string firstConfiguration = switches.activeConfigurationName();
        ASSERT_FALSE(firstConfiguration.empty());
        addConfiguration(scenes, "Travel", "Block");
        if (HasFatalFailure()) return;
        const auto active = [&](const std::string& name) {
            return wholeAppWaits([&] { return !switches.isSwitching() && switches.activeConfigurationName() == name; });
        };
        ASSERT_TRUE(switchedFromTray(panel, trayItem, "Travel"));
        ASSERT_TRUE(active("Travel")) << switches.activeConfigurationName();
        EXPECT_TRUE(routedAs(viaGroup, ConnectionLogDTO::ConnectionAction::block)) << "Travel has no rule for the copy";
        EXPECT_NE(fetch(curl).exitCode, 0) << "under Travel a program under no rule is refused";
        ASSERT_TRUE(switchedFromTray(panel, trayItem, firstConfiguration));
        ASSERT_TRUE(active(firstConfiguration)) << switches.activeConfigurationName();
        (void)answeredThrough(viaGroup, "Dante");
        EXPECT_EQ(fetch(curl).output, "answered\r\n");
        std::ofstream(root / "active-configuration") << firstConfiguration;

        // The user has the proxy start with the app from now on.
        ASSERT_TRUE(openPage(scenes, NavigationItem::settings));
        GeneralSettingsTab* general = waitForShown<GeneralSettingsTab>();
        ASSERT_NE(general, nullptr);
        ASSERT_NE(general->startsProxyRow(), nullptr);
        ASSERT_FALSE(general->startsProxyRow()->isOn());
        QTest::mouseClick(&general->startsProxyRow()->toggle(), Qt::LeftButton);
        EXPECT_TRUE(wholeAppWaits([&] { return general->startsProxyRow()->isOn(); }));

        // The dashboard's action stops the proxy: nothing answers on the local port any more, the
        // blocked copy is refused as every other program is.
        ASSERT_TRUE(openPage(scenes, NavigationItem::dashboard));
        DashboardView* dashboard = waitForShown<DashboardView>();
        ASSERT_NE(dashboard, nullptr);
        ASSERT_TRUE(wholeAppWaits([&] {
            return dashboard->statusActionButton()->text() == "Stop" && dashboard->statusActionButton()->isEnabled();
        })) << dashboard->statusTitle().toStdString();
        QTest::mouseClick(dashboard->statusActionButton(), Qt::LeftButton);
        EXPECT_TRUE(wholeAppWaits([&] { return !manager.state().is(ExtensionState::running); })) << manager.state().description();
        EXPECT_TRUE(wholeAppWaits([&] { return dashboard->statusActionButton()->text() == "Start"; }))
            << dashboard->statusTitle().toStdString();
        EXPECT_NE(fetch(blocked).exitCode, 0);
        EXPECT_NE(fetch(viaGroup).exitCode, 0);

        // Quit, as the app ends once its event loop has.
        quitWholeApp(launch);
    }

    // The relaunch: this program again, its relaunch case alone, in the same home.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const testsupport::CommandResult again = testsupport::runCommand(
        {"/usr/bin/env", std::string(wholeAppHomeVariable) + "=" + root.string(), self,
         "--gtest_filter=WholeApp.RelaunchInTheSameHome"},
        true);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("[  PASSED  ] 1 test"), std::string::npos) << again.output;
    // Of every file the two launches and their MuveloCore wrote (stores, snapshot, backups, settings, logs,
    // crash records, MuveloCore's own), none holds the password the user typed in clear: the store seals it.
    for (const std::string& left : secretsLeftIn(root, programs, {shadowsocksPassword})) ADD_FAILURE() << "in clear: " << left;
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
