// The dashboard page offscreen, by state: the status card's texts and its one action, the busy, hidden
// and updating looks, the reopen and update banners, the rule-error notice and the counts that open
// their pages, in both languages.
#include "app/dashboard/DashboardCardRow.h"
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardView.h"
#include "tests/support/LookAudit.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/WindowStateReader.h"
#include "app/uikit/Motion.h"
#include "app/window/AppNavigation.h"
#include "app/window/NavigationItem.h"
#include "tests/app/dashboard/DashboardStoreFixture.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QExposeEvent>
#include <QWindow>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <QMenu>
#include <QToolButton>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QDateTime>

namespace muvelo {
namespace {

using namespace dashboardtest;

struct RecordedActions final : DashboardActions {
    std::vector<std::string> calls;
    void install() override { calls.push_back("install"); }
    void openSettings() override { calls.push_back("openSettings"); }
    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    void reopen() override { calls.push_back("reopen"); }
    void update() override { calls.push_back("update"); }
    // A watch runs until it is cancelled, as the manager's does while the state waits for approval.
    int watchesStarted = 0;
    int watchesEnded = 0;
    std::vector<double> schedule;
    asio::awaitable<void> watchApproval(platform::runtime::Seconds every, platform::runtime::Seconds span,
                                        platform::runtime::Seconds thenEvery) override {
        ++watchesStarted;
        schedule = {every.count(), span.count(), thenEvery.count()};
        (void)co_await platform::runtime::sleepUnlessCancelled(platform::runtime::Seconds(86400), platform::runtime::ClockKind::continuous,
                                                               MainActor::current().clock());
        ++watchesEnded;
    }
};

struct HeldApps final : DashboardKillSwitch {
    std::optional<int> count;
    std::function<void()> changed;
    std::weak_ptr<void> followed;
    std::optional<int> heldAppCount() override { return count; }
    std::shared_ptr<void> followChanges(std::function<void()> handler) override {
        changed = std::move(handler);
        auto token = std::make_shared<int>(0);
        followed = token;
        return token;
    }
    // The count moves, as the kill switch's own does when its filter stops or starts holding.
    void move(std::optional<int> to) {
        count = to;
        if (!followed.expired() && changed) changed();
    }
};

struct Health final : DashboardDataPlaneHealth {
    DashboardHealthReading reading;
    CoreCondition condition;
    DashboardHealthReading healthState() override { return reading; }
    CoreCondition coreCondition() override { return condition; }
};

struct Switching final : DashboardConfigurationSwitching {
    bool switching = false;
    std::vector<UUID> asked;
    bool isSwitching() override { return switching; }
    std::optional<UUID> unapplied;
    void switchTo(const UUID& configuration) override { asked.push_back(configuration); }
    std::string activeConfigurationName() override { return "Default"; }
    std::string activeConfigurationIcon() override { return "network"; }
    std::optional<UUID> unappliedConfiguration() override { return unapplied; }
};

struct WiFi final : DashboardWiFi {
    bool on = false;
    std::optional<std::string> ssid;
    bool autoActivateEnabled() override { return on; }
    std::optional<std::string> currentSSID() override { return ssid; }
};

struct NoAddresses final : LocalProxyAddressModel::Source {
    void fetch(std::function<void(std::vector<std::string>)> answer) override { answer({}); }
};

// Answers with what it is told to, counting the asks.
struct CountedAddresses final : LocalProxyAddressModel::Source {
    std::vector<std::string> now;
    int asks = 0;
    void fetch(std::function<void(std::vector<std::string>)> answer) override {
        ++asks;
        answer(now);
    }
};

struct Page : StoreFixture {
    DashboardSummary summary;
    HeldApps killSwitch;
    Health health;
    Switching switching;
    WiFi wifi;
    RecordedActions actions;
    AppNavigation navigation;
    std::unique_ptr<DashboardPageModel> model;
    std::unique_ptr<DashboardView> view;

    void SetUp() override {
        testsupport::qtApplication();
        StoreFixture::SetUp();
        AppLanguage::setStoredChoice("en");
        summary.start(container);
        model = std::make_unique<DashboardPageModel>(summary, killSwitch, health, switching, wifi, actions);
        view = std::make_unique<DashboardView>(*model, navigation, std::make_shared<NoAddresses>());
        view->resize(900, 700);
        view->show();
    }
    void TearDown() override {
        view.reset();
        model.reset();
        AppLanguage::setStoredChoice("system");
        StoreFixture::TearDown();
    }
    DashboardExtensionReadings readings(ExtensionState state) {
        DashboardExtensionReadings r;
        r.state = std::move(state);
        r.firstStateCheckPending = false;
        return r;
    }
    QWidget* child(const char* name) { return view->findChild<QWidget*>(name); }
    QString labelText(const char* name) { return view->findChild<QLabel*>(name)->text(); }
};

TEST_F(Page, TheStatusCardShowsEachStateAndCarriesOutItsAction) {
    struct Row {
        const char* name;
        DashboardExtensionReadings readings;
        std::optional<int> held;
        QString title;
        QString button;
        bool enabled;
        bool visible;
        const char* call;
    };
    DashboardExtensionReadings undetermined = readings(ExtensionState::running);
    undetermined.firstStateCheckPending = true;
    DashboardExtensionReadings failed = readings(ExtensionState::installed);
    failed.lastStartFailure = ExtensionStartFailure{ExtensionStartFailure::Rejected{}};
    DashboardExtensionReadings updating = readings(ExtensionState::error("MuveloCore is out of date"));
    updating.needsUpgrade = true;
    updating.isLoading = true;
    DashboardExtensionReadings stoppedOutside = readings(ExtensionState::notInstalled);
    stoppedOutside.coreStoppedOutside = true;
    const Row rows[] = {
        {"not running", readings(ExtensionState::notInstalled), {}, "Setup Required", "Install", true, true, "install"},
        // Installed and stopped outside the app: Start activates it again.
        {"stopped outside", stoppedOutside, {}, "MuveloCore Stopped", "Start", true, true, "install"},
        {"ready", readings(ExtensionState::installed), {}, "Ready to Start", "Start", true, true, "start"},
        {"held apps", readings(ExtensionState::installed), 2, "Muvelo Proxy Not Running \u00b7 Content Filter Enabled", "Start",
         true, true, "start"},
        {"starting", readings(ExtensionState::starting), {}, "Ready to Start", "", false, true, nullptr},
        {"running", readings(ExtensionState::running), {}, "Proxy Active", "Stop", true, true, "stop"},
        {"stopping", readings(ExtensionState::stopping), {}, "Proxy Active", "", false, true, nullptr},
        {"failed", failed, {}, "Ready to Start", "Start", true, true, "start"},
        // Nothing in the desktop's settings mends a failed MuveloCore: the action brings it up again.
        {"error", readings(ExtensionState::error("MuveloCore exited")), {}, "Error", "Try Again", true, true, "install"},
        {"updating", updating, {}, "Error", "", false, false, nullptr},
        {"undetermined", undetermined, {}, "", "", false, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        killSwitch.count = row.held;
        model->setReadings(row.readings);
        model->killSwitchChanged();
        QPushButton* button = view->statusActionButton();
        if (row.title.isEmpty()) {
            EXPECT_FALSE(child("dashboardStatusTitle")->isVisible()) << "nothing definite while the first check runs";
        } else {
            EXPECT_EQ(labelText("dashboardStatusTitle"), row.title);
        }
        EXPECT_EQ(button->isVisible(), row.visible);
        if (row.visible) EXPECT_EQ(button->text(), row.button);
        EXPECT_EQ(button->isEnabled(), row.enabled);
        if (std::string(row.name) == "starting" || std::string(row.name) == "stopping") {
            EXPECT_GE(button->width(), 88) << "a busy button keeps its size";
            EXPECT_TRUE(button->findChild<QProgressBar*>()->isVisible()) << "and shows progress in place of its label";
        }
        EXPECT_EQ(view->showsUpdatingIndicator(), std::string(row.name) == "updating");
        actions.calls.clear();
        button->click();
        if (row.call) {
            EXPECT_EQ(actions.calls, std::vector<std::string>{row.call});
        } else {
            EXPECT_TRUE(actions.calls.empty());
        }
    }
    model->setReadings(failed);
    EXPECT_EQ(labelText("dashboardStatusMessage"),
              QString::fromStdString(ExtensionStartFailure{ExtensionStartFailure::Rejected{}}.userMessage()));
}

// The card follows what the app knows of MuveloCore beside its state as the health tells it: not
// responding while it runs (Stop still offered), the network away, and "Proxy Active" again after both.
TEST_F(Page, TheStatusCardSaysMuveloCoreDoesNotAnswerOrTheNetworkIsAwayWhileItRuns) {
    model->setReadings(readings(ExtensionState::running));
    ASSERT_EQ(labelText("dashboardStatusTitle"), "Proxy Active");
    health.condition = {true, false, false, false};
    model->healthChanged();
    EXPECT_EQ(labelText("dashboardStatusTitle"), "MuveloCore Not Responding");
    EXPECT_EQ(labelText("dashboardStatusMessage"), dashboardNotRespondingMessage);
    EXPECT_EQ(view->statusActionButton()->text(), "Stop");
    health.condition = {true, true, false, false};
    model->healthChanged();
    EXPECT_EQ(labelText("dashboardStatusMessage"), dashboardRestartingMessage);
    health.condition = {false, false, true, false};
    model->healthChanged();
    EXPECT_EQ(labelText("dashboardStatusTitle"), "Waiting for the Network");
    health.condition = {};
    model->healthChanged();
    EXPECT_EQ(labelText("dashboardStatusTitle"), "Proxy Active");
}

// The card says the filter holds apps only while the kill switch says so, following it by itself: a filter
// whose MuveloCore stopped answering holds nothing the card may claim.
TEST_F(Page, TheStatusCardFollowsTheKillSwitchByItself) {
    model->setReadings(readings(ExtensionState::installed));
    killSwitch.move(2);
    EXPECT_EQ(labelText("dashboardStatusTitle"), "Muvelo Proxy Not Running \u00b7 Content Filter Enabled");
    EXPECT_EQ(labelText("dashboardStatusMessage"), "The content filter blocks network access for apps with this feature enabled.");
    killSwitch.move(std::nullopt);
    EXPECT_EQ(labelText("dashboardStatusTitle"), "Ready to Start");
    view.reset();
    model.reset();
    EXPECT_TRUE(killSwitch.followed.expired()) << "the model lets go of the kill switch with it";
}

// The configuration, automation and live cards open their pages; the pointer lights them over 0.12 seconds
// (the animation's clock set by hand) and dim again as it leaves.
TEST_F(Page, ThePageCardsOpenTheirPagesAndLightUpUnderThePointer) {
    view->show();
    struct Card {
        const char* content;
        NavigationItem page;
    };
    for (const Card& card : {Card{"dashboard-card-Configurations", NavigationItem::configurations},
                             Card{"dashboard-card-Automation", NavigationItem::automation},
                             Card{"dashboard-card-Traffic", NavigationItem::traffic}}) {
        auto* button = qobject_cast<QAbstractButton*>(child(card.content)->parentWidget());
        ASSERT_NE(button, nullptr) << card.content;
        EXPECT_FALSE(button->accessibleDescription().isEmpty());
        navigation.setSelectedItem(NavigationItem::dashboard);
        button->click();
        EXPECT_EQ(navigation.selectedItem(), card.page) << card.content;
        HoverFade* fade = button->findChild<HoverFade*>();
        ASSERT_NE(fade, nullptr);
        QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
        QApplication::sendEvent(button, &enter);
        ASSERT_EQ(fade->animation().state(), QAbstractAnimation::Running);
        EXPECT_EQ(fade->animation().duration(), 120);
        fade->animation().setCurrentTime(120);
        EXPECT_EQ(fade->level(), 1.0);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        fade->animation().setCurrentTime(120);
        EXPECT_EQ(fade->level(), 0.0);
    }
}

TEST_F(Page, BannersAndTheRuleNoticeShowByState) {
    DashboardExtensionReadings r = readings(ExtensionState::installed);
    EXPECT_FALSE(child("dashboardUpdateBanner")->isVisible());
    EXPECT_FALSE(child("dashboardReopenBanner")->isVisible());
    r.needsUpgrade = true;
    r.installedVersion = "1.1 (30)";
    model->setReadings(r);
    EXPECT_FALSE(child("dashboardUpdateBanner")->isVisible()) << "no update banner without both versions";
    r.bundledVersion = "1.2 (31)";
    model->setReadings(r);
    ASSERT_TRUE(child("dashboardUpdateBanner")->isVisible());
    auto bannerTexts = [&](const char* name) {
        QStringList texts;
        for (auto* label : child(name)->findChildren<QLabel*>()) texts << label->text();
        return texts.join("|");
    };
    EXPECT_TRUE(bannerTexts("dashboardUpdateBanner").contains("Extension Update Available"));
    EXPECT_TRUE(bannerTexts("dashboardUpdateBanner").contains("v1.1 (30) \u2192 v1.2 (31)"));
    child("dashboardUpdateBanner")->findChild<QPushButton*>()->click();
    r.isLoading = true;
    model->setReadings(r);
    EXPECT_FALSE(child("dashboardUpdateBanner")->findChild<QPushButton*>()->isVisible()) << "progress while loading";
    r.isLoading = false;
    r.mustReopen = true;
    model->setReadings(r);
    EXPECT_FALSE(child("dashboardUpdateBanner")->isVisible()) << "reopening beats updating";
    ASSERT_TRUE(child("dashboardReopenBanner")->isVisible());
    EXPECT_TRUE(bannerTexts("dashboardReopenBanner").contains("Muvelo Has Been Updated"));
    child("dashboardReopenBanner")->findChild<QPushButton*>()->click();
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"update", "reopen"}));

    EXPECT_FALSE(child("dashboardRuleErrorNotice")->isVisible());
    const AppConfiguration work = configuration("Work", true, 0);
    auto bad = rule(work.id(), "org.example.bad");
    bad->setValue("targetPorts", std::string("70000"));
    auto worse = rule(work.id(), "org.example.worse");
    worse->setValue("targetPorts", std::string("0-99999"));
    context.save();
    vt.runUntilIdle();
    ASSERT_TRUE(child("dashboardRuleErrorNotice")->isVisible()) << "the summary refreshed after the save";
    QStringList noticeTexts;
    for (auto* label : child("dashboardRuleErrorNotice")->findChildren<QLabel*>()) noticeTexts << label->text();
    EXPECT_TRUE(noticeTexts.join("|").contains("2 rules have configuration errors"));
    // "View Rules" is a filled red button, not a plain one.
    auto* viewRules = view->findChild<QPushButton*>("dashboardViewRules");
    ASSERT_NE(viewRules, nullptr);
    const QImage face = viewRules->grab().toImage();
    int red = 0;
    for (int y = 0; y < face.height(); ++y) {
        for (int x = 0; x < face.width(); ++x) {
            const QColor c = face.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 110 && c.blue() < 110) ++red;
        }
    }
    EXPECT_GT(red, face.width() * face.height() / 2) << "the button's face is red";
    for (auto* button : child("dashboardRuleErrorNotice")->findChildren<QPushButton*>()) button->click();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::rules);
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Work");
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Direct");

    auto* rulesStat = view->findChild<DashboardStatColumn*>("dashboard-stat-Rules");
    ASSERT_NE(rulesStat, nullptr);
    EXPECT_EQ(rulesStat->countText(), "2");
    view->findChild<DashboardStatColumn*>("dashboard-stat-Proxies")->click();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::proxies);
}

TEST_F(Page, NoticesFollowTheHeartbeatAndTheLiveCardTheSession) {
    model->setReadings(readings(ExtensionState::running));
    struct Row {
        const char* name;
        DashboardHealthReading reading;
        bool stall;
        bool network;
    };
    const Date now = MainActor::current().clock().wallNow();
    const Row rows[] = {
        {"healthy", {}, false, false},
        {"backing off", {DashboardHealthReading::Kind::backoff, Date{now.timeIntervalSinceReferenceDate + 300}}, true, false},
        {"network unreachable", {DashboardHealthReading::Kind::networkUnreachable, std::nullopt}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        health.reading = row.reading;
        model->healthChanged();
        EXPECT_EQ(child("dashboardStallNotice")->isVisible(), row.stall);
        EXPECT_EQ(child("dashboardNetworkNotice")->isVisible(), row.network);
    }

    // Idle: "Idle" and dashes in the secondary style, whatever was last reported. Live without statistics:
    // zeros in the figures' tints. Then the reported counts, in plain digits, and the whole minutes.
    const QColor secondary = style::secondaryText(view->palette());
    auto tint = [&](const char* name) { return view->findChild<QLabel*>(name)->palette().color(QPalette::WindowText); };
    struct Live {
        const char* name;
        ExtensionState state;
        std::optional<DashboardLiveCounts> counts;
        QString badge;
        QString connections;
        QString apps;
        bool tinted;
    };
    const Live lives[] = {
        {"stopped after a session", ExtensionState::installed, DashboardLiveCounts{12, 3}, "Idle", "\u2014", "\u2014", false},
        {"live, nothing reported yet", ExtensionState::running, std::nullopt, "Up 3h 4m", "0", "0", true},
        {"live, no app count", ExtensionState::running, DashboardLiveCounts{12, std::nullopt}, "Up 3h 4m", "12", "0", true},
        {"live, many", ExtensionState::running, DashboardLiveCounts{12345, 1200}, "Up 3h 4m", "12345", "1200", true},
        // A stop under way still shows the session; a start under way shows none yet.
        {"stopping", ExtensionState::stopping, DashboardLiveCounts{4, 1}, "Up 3h 4m", "4", "1", true},
        {"starting", ExtensionState::starting, DashboardLiveCounts{4, 1}, "Idle", "\u2014", "\u2014", false},
    };
    for (const Live& row : lives) {
        SCOPED_TRACE(row.name);
        DashboardExtensionReadings r = readings(row.state);
        r.sessionStartDate = Date{now.timeIntervalSinceReferenceDate - (3 * 3600 + 4 * 60 + 30)};
        model->setLiveCounts(row.counts);
        model->setReadings(r);
        EXPECT_EQ(view->uptimeText(), row.badge);
        EXPECT_EQ(view->connectionsText(), row.connections);
        EXPECT_EQ(view->appsText(), row.apps);
        EXPECT_EQ(tint("dashboardConnections"), row.tinted ? QColor(0, 122, 255) : secondary);
        EXPECT_EQ(tint("dashboardApps"), row.tinted ? QColor(175, 82, 222) : secondary);
        EXPECT_EQ(tint("dashboardUptimeText"), row.tinted ? QColor(52, 199, 89) : secondary);
    }
}

TEST_F(Page, TheConfigurationCardSwitchesAndNamesTheDefault) {
    const UUID proxyID = proxy("Tokyo", ProxyType::socks5, "127.0.0.1", 1080).id();
    const AppConfiguration work = configuration("Work", true, 0, OutboundReference::entry(proxyID));
    context.save();
    vt.runUntilIdle();
    EXPECT_FALSE(view->configurationMenu()->isVisible()) << "one configuration: nothing to change to";
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Tokyo");
    const AppConfiguration home = configuration("Home", false, 1);
    context.save();
    vt.runUntilIdle();
    ASSERT_TRUE(view->configurationMenu()->isVisible());
    EXPECT_EQ(view->configurationMenu()->text(), "Change\u2026");
    const QList<QAction*> items = view->configurationMenu()->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "Work");
    EXPECT_FALSE(items[0]->isEnabled()) << "the active one";
    items[1]->trigger();
    EXPECT_EQ(switching.asked, std::vector<UUID>{home.id()});
    switching.switching = true;
    model->switchingChanged();
    EXPECT_FALSE(view->configurationMenu()->isEnabled()) << "no second switch while one runs";

    // The default's proxy is deleted: named as not found.
    context.remove(ProxyServerProfile::fetch(context, proxyID)->object());
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Not found");
    EXPECT_EQ(child("dashboardConfigurationDefault")->palette().color(QPalette::WindowText), QColor(255, 59, 48));
}

// A switch MuveloCore did not take leaves the configuration active in the store only: the card says
// so and its entry in the change menu sends it again.
TEST_F(Page, TheCardSaysWhenMuveloCoreDoesNotRunTheActiveConfiguration) {
    const AppConfiguration work = configuration("Work", true, 0);
    configuration("Home", false, 1);
    context.save();
    vt.runUntilIdle();
    switching.unapplied = work.id();
    model->switchingChanged();
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Work (Not Applied)");
    const QList<QAction*> items = view->configurationMenu()->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "Work (Not Applied)");
    ASSERT_TRUE(items[0]->isEnabled());
    items[0]->trigger();
    EXPECT_EQ(switching.asked, std::vector<UUID>{work.id()});

    switching.unapplied.reset();
    model->switchingChanged();
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Work");
    EXPECT_FALSE(view->configurationMenu()->menu()->actions()[0]->isEnabled());
}

// Each statistics report redraws the page: the open change menu keeps its entries and the
// one the keyboard is on, and changes only when the configurations or the switch do.
TEST_F(Page, TheOpenChangeMenuKeepsItsPlaceWhileTheLiveFiguresMove) {
    configuration("Work", true, 0);
    const AppConfiguration home = configuration("Home", false, 1);
    context.save();
    vt.runUntilIdle();
    QMenu* menu = view->configurationMenu()->menu();
    ASSERT_EQ(menu->actions().size(), 2);
    menu->popup(view->mapToGlobal(QPoint(10, 10)));
    QPointer<QAction> chosen = menu->actions()[1];
    menu->setActiveAction(chosen);
    for (std::int64_t connections : {5, 6, 7}) model->setLiveCounts(DashboardLiveCounts{connections, 2});
    ASSERT_FALSE(chosen.isNull()) << "the entries are not made anew";
    EXPECT_EQ(menu->activeAction(), chosen.data());
    menu->hide();

    // A renamed configuration is in the menu at once.
    home.setName("Home 2");
    context.save();
    vt.runUntilIdle();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[1]->text(), "Home 2");
}

TEST_F(Page, TheAutomationCardReportsTheNetworkAndItsTarget) {
    AppConfiguration::Values office;
    office.name = "Office";
    office.icon = "briefcase";
    office.triggerSSIDs = "Corp";
    AppConfiguration::insert(context, office);
    context.save();
    vt.runUntilIdle();
    // A name is the user's own, in the text's colour with itself as the tool tip; what the card says in
    // its place is dimmed.
    struct Row {
        const char* name;
        bool on;
        std::optional<std::string> ssid;
        QString badge;
        QString network;
        bool networkNamed;
        bool targetShown;
        QString target;
        bool targetNamed;
    };
    const Row rows[] = {
        {"off on a known network", false, "Corp", "Off", "Corp", true, false, "", false},
        {"on, off Wi-Fi", true, std::nullopt, "On", "No Wi-Fi", false, false, "", false},
        {"on, an empty name", true, "", "On", "No Wi-Fi", false, false, "", false},
        {"on a listed network", true, "Corp", "On", "Corp", true, true, "Office", true},
        {"on another network", true, "Cafe", "On", "Cafe", true, true, "Unchanged", false},
    };
    const QColor secondary = style::secondaryText(view->palette());
    const QColor plain = view->palette().color(QPalette::WindowText);
    auto* network = view->findChild<QLabel*>("dashboardWiFiNetwork");
    auto* target = view->findChild<QLabel*>("dashboardWiFiTarget");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wifi.on = row.on;
        wifi.ssid = row.ssid;
        model->wifiChanged();
        EXPECT_EQ(labelText("dashboardAutomationBadgeText"), row.badge);
        EXPECT_EQ(view->findChild<QLabel*>("dashboardAutomationBadgeText")->palette().color(QPalette::WindowText),
                  row.on ? QColor(52, 199, 89) : secondary);
        EXPECT_EQ(network->text(), row.network);
        EXPECT_EQ(network->palette().color(QPalette::WindowText), row.networkNamed ? plain : secondary);
        EXPECT_EQ(network->toolTip(), row.networkNamed ? row.network : QString());
        EXPECT_EQ(child("dashboardWiFiTargetRow")->isVisible(), row.targetShown);
        if (!row.targetShown) continue;
        EXPECT_EQ(target->text(), row.target);
        EXPECT_EQ(target->palette().color(QPalette::WindowText), row.targetNamed ? plain : secondary);
        EXPECT_EQ(target->toolTip(), row.targetNamed ? row.target : QString());
        EXPECT_EQ(child("dashboardWiFiTargetSymbol")->isVisible(), row.targetNamed) << "the target's own symbol";
    }
    // A long name stays on one line inside the card, cut rather than wrapped.
    wifi.ssid = std::string(120, 'w') + " guest";
    model->wifiChanged();
    view->resize(500, 900);
    QApplication::processEvents();
    EXPECT_EQ(network->text(), QString::fromStdString(*wifi.ssid));
    EXPECT_LT(network->width(), network->fontMetrics().horizontalAdvance(network->text())) << "drawn cut, not wrapped";
    EXPECT_LE(network->height(), network->fontMetrics().height() + 4);
    EXPECT_LE(network->mapTo(view.get(), QPoint(network->width(), 0)).x(), view->width());
}

// The look switched while the page is open: the action's symbol, drawn in the button text's colour, is
// drawn again in the new one, and every text stands out from what the new look paints.
TEST_F(Page, ALookSwitchedUnderThePageRedrawsItsSymbolAndKeepsEveryTextReadable) {
    // The page's own test has no settings: a dark look of its own, as the appearance setting makes one.
    const QPalette light = QApplication::palette();
    const QPalette dark = testsupport::darkLookOf(light);
    struct Restore {
        QPalette light;
        ~Restore() { QApplication::setPalette(light); }
    } restore{light};
    model->setReadings(readings(ExtensionState::running));
    ASSERT_EQ(view->statusActionButton()->text(), "Stop");
    const auto symbolLightness = [&] {
        const QImage drawn = view->statusActionButton()->icon().pixmap(32, 32).toImage();
        return drawn.pixelColor(16, 16).lightness();
    };
    EXPECT_LT(symbolLightness(), 100) << "dark on the light look's button";
    for (const bool toDark : {true, false, true, false}) {
        SCOPED_TRACE(toDark ? "to dark" : "to light");
        QApplication::setPalette(toDark ? dark : light);
        QCoreApplication::processEvents();
        if (toDark) {
            EXPECT_GT(symbolLightness(), 160) << "the square in the new look's button text colour";
        } else {
            EXPECT_LT(symbolLightness(), 100);
        }
        EXPECT_EQ(testsupport::lookFindingsText(testsupport::unreadableTexts(*view)), "");
    }
}

TEST_F(Page, TextsFollowTheInterfaceLanguage) {
    AppLanguage::setStoredChoice("zh-Hans");
    model->setReadings(readings(ExtensionState::running));
    EXPECT_EQ(labelText("dashboardStatusTitle"), "代理已启用");
    EXPECT_EQ(view->statusActionButton()->text(), "停止");

    // A failed start's sentences are translated around its numbers and the system's own words.
    DashboardExtensionReadings failed = readings(ExtensionState::installed);
    ExtensionStartFailure timedOut;
    timedOut.kind = ExtensionStartFailure::TimedOut{20.0};
    failed.lastStartFailure = timedOut;
    model->setReadings(failed);
    EXPECT_EQ(view->statusMessage(), "代理在 20 秒内没有响应。请稍后再试。");
    model->setReadings(readings(ExtensionState::error("Failed to start proxy: no startup service")));
    EXPECT_EQ(view->statusMessage(), "启动代理失败：no startup service");
    AppLanguage::setStoredChoice("en");
    model->setReadings(failed);
    EXPECT_EQ(view->statusMessage(), "The proxy did not respond within 20 seconds. Try again in a moment.");
}

// The stall notice's next attempt is a time of day only, short, in the interface language's own style,
// whatever the process's locale; a later date is still told by its time.
TEST_F(Page, TheStallNoticeTellsTheNextAttemptAsAShortTimeInTheInterfaceLanguage) {
    model->setReadings(readings(ExtensionState::running));
    const QDateTime tomorrowAt = QDateTime(QDate::currentDate().addDays(1), QTime(14, 5, 37));
    health.reading = {DashboardHealthReading::Kind::backoff,
                      Date::fromTimeIntervalSince1970(static_cast<double>(tomorrowAt.toMSecsSinceEpoch()) / 1000)};
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    struct Row {
        const char* language;
        QString time;
    };
    for (const Row& row : {Row{"en", "2:05[ \\x{202F}]?PM"}, Row{"zh-Hans", QString::fromUtf8("14:05。")}}) {
        SCOPED_TRACE(row.language);
        AppLanguage::setStoredChoice(row.language);
        model->healthChanged();
        const QString detail = labelText("dashboardStallDetail");
        EXPECT_TRUE(detail.contains(QRegularExpression(QString("(^|\\D)") + row.time))) << detail.toStdString();
        EXPECT_FALSE(detail.contains("14:05:37")) << "no seconds";
    }
    AppLanguage::setStoredChoice("en");
    QLocale::setDefault(before);
}

// The local proxy's address is asked again whenever MuveloCore's state moves (a stop, or its death,
// leaves nothing listening), not on every other change; and the uptime keeps counting on a page that
// was hidden when it first drew.
TEST_F(Page, TheAddressFollowsMuveloCoresStateAndTheUptimeTicksOnceShown) {
    auto addresses = std::make_shared<CountedAddresses>();
    addresses->now = {"127.0.0.1:24180"};
    view.reset();
    view = std::make_unique<DashboardView>(*model, navigation, addresses);
    const int first = addresses->asks;
    EXPECT_EQ(first, 1);
    DashboardExtensionReadings live = readings(ExtensionState::running);
    live.sessionStartDate = Date{MainActor::current().clock().wallNow().timeIntervalSinceReferenceDate - 90};
    model->setReadings(live);
    EXPECT_EQ(addresses->asks, first + 1);
    model->setLiveCounts(DashboardLiveCounts{4, 1});
    EXPECT_EQ(addresses->asks, first + 1) << "counts alone ask nothing";
    addresses->now = {};
    model->setReadings(readings(ExtensionState::error("MuveloCore exited unexpectedly (signal 9)")));
    EXPECT_EQ(addresses->asks, first + 2);
    QLabel* shown = view->findChild<QLabel*>("localProxyAddressText");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), "Not listening");

    // Drawn while hidden, then shown: the minute's tick is running.
    model->setReadings(live);
    QTimer* tick = view->findChild<QTimer*>("dashboardUptimeTick");
    ASSERT_NE(tick, nullptr);
    EXPECT_FALSE(tick->isActive()) << "no tick for a page nobody sees";
    view->show();
    EXPECT_TRUE(tick->isActive());
    view->hide();
    EXPECT_FALSE(tick->isActive());
}

// The approval watch polls the system (every 3 s for 600 s, then every 30 s) while the state waits for the
// user and the page is shown: it starts when the page comes on screen in such a state, goes on through a
// change between the waiting states, and is cancelled when the state leaves them or the page goes away.
TEST_F(Page, TheApprovalWatchRunsWhileTheStateWaitsForTheUserAndThePageIsShown) {
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesStarted, 0) << "nothing to wait for";
    model->setReadings(readings(ExtensionState::needsUserAction("Approve in the desktop's settings")));
    vt.runUntilIdle();
    ASSERT_EQ(actions.watchesStarted, 1);
    EXPECT_EQ(actions.schedule, (std::vector<double>{3, 600, 30}));
    model->setReadings(readings(ExtensionState::disabled));
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesStarted, 1) << "still waiting: the same watch goes on";
    EXPECT_EQ(actions.watchesEnded, 0);
    model->setReadings(readings(ExtensionState::installed));
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesEnded, 1) << "approved: the watch is cancelled";
    EXPECT_EQ(actions.watchesStarted, 1);

    view->hide();
    model->setReadings(readings(ExtensionState::pendingApproval));
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesStarted, 1) << "a page nobody sees polls nothing";
    view->show();
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesStarted, 2) << "on screen in a waiting state: at once";
    view->hide();
    vt.runUntilIdle();
    EXPECT_EQ(actions.watchesEnded, 2) << "the page went away";
}

// The sections stand in their order; the kill switch's card shows only while the extension is installed
// and approved, and only while the card itself has something to say.
TEST_F(Page, TheSectionsStandInTheirOrderAndTheShortfallCardOnlyWhereItApplies) {
    auto* shortfall = new QLabel("shortfall");
    view->setShortfallCard(shortfall);
    auto* coexistence = new QLabel("coexistence");
    view->setCoexistenceBanner(coexistence);
    QWidget* slot = child("dashboardShortfallSlot");
    ASSERT_NE(slot, nullptr);
    struct Row {
        ExtensionState state;
        bool shown;
    };
    const Row rows[] = {
        {ExtensionState::error("MuveloCore exited"), false}, {ExtensionState::awaitingApproval(), false},
        {ExtensionState::notInstalled, false},               {ExtensionState::pendingApproval, false},
        {ExtensionState::disabled, false},                   {ExtensionState::installed, true},
        {ExtensionState::starting, true},                    {ExtensionState::running, true},
        {ExtensionState::stopping, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state.description());
        model->setReadings(readings(row.state));
        EXPECT_EQ(slot->isVisible(), row.shown);
    }
    // Installed but gone (root's MuveloCore killed, its return awaited): the apps it held are refused
    // now, and the card says nothing confirms the hold.
    DashboardExtensionReadings gone = readings(ExtensionState::notInstalled);
    gone.coreStoppedOutside = true;
    model->setReadings(gone);
    EXPECT_TRUE(slot->isVisible()) << "a dead MuveloCore keeps the shortfall card";
    model->setReadings(readings(ExtensionState::running));
    shortfall->hide();
    EXPECT_FALSE(slot->isVisible()) << "no shortfall: no card";
    shortfall->show();
    EXPECT_TRUE(slot->isVisible());

    DashboardExtensionReadings r = readings(ExtensionState::running);
    r.mustReopen = true;
    model->setReadings(r);
    const AppConfiguration work = configuration("Work", true, 0);
    rule(work.id(), "org.example.bad")->setValue("targetPorts", std::string("70000"));
    context.save();
    vt.runUntilIdle();
    health.reading = {DashboardHealthReading::Kind::backoff, MainActor::current().clock().wallNow()};
    model->healthChanged();
    finishTransitions(*view);
    view->resize(900, 1600);
    QApplication::processEvents();
    const QWidget* sections[] = {child("dashboardStatusCard"), child("dashboardReopenBanner"), slot, child("dashboardRuleErrorNotice"),
                                 coexistence, child("dashboardStallNotice"), &view->cardRow(), &view->statistics()};
    int above = -1;
    for (const QWidget* section : sections) {
        ASSERT_TRUE(section->isVisible()) << section->objectName().toStdString();
        const int top = section->mapTo(view.get(), QPoint(0, 0)).y();
        EXPECT_GT(top, above) << section->objectName().toStdString();
        above = top;
    }
    // The heartbeat's stall is told in red, its network trouble in orange.
    auto tileTint = [&](const char* notice) { return child(notice)->findChild<QWidget*>("dashboardBannerTile")->property("tint"); };
    EXPECT_EQ(tileTint("dashboardStallNotice").value<QColor>(), QColor(255, 59, 48));
    EXPECT_EQ(tileTint("dashboardNetworkNotice").value<QColor>(), QColor(255, 149, 0));
}

// The three cards side by side while their ideal widths fit with the gaps, else the first above the other
// two, else one below the other; the page follows its width.
// Behind the cards the page is washed to every edge: the primary colour faintly over the control
// background, whatever the scroll area's own background would be.
TEST_F(Page, ThePageIsWashedToEveryEdge) {
    view->resize(720, 900);
    const QImage image = view->grab().toImage();
    const QColor base = style::controlBackground(view->palette());
    const QColor primary = view->palette().color(QPalette::WindowText);
    auto mixed = [](int under, int over) { return under * 0.95 + over * 0.05; };
    for (const QPoint at : {QPoint(2, 2), QPoint(image.width() - 3, 2), QPoint(2, image.height() - 3),
                            QPoint(image.width() - 3, image.height() - 3)}) {
        const QColor shown = image.pixelColor(at);
        EXPECT_NEAR(shown.red(), mixed(base.red(), primary.red()), 2) << at.x() << "," << at.y();
        EXPECT_NEAR(shown.green(), mixed(base.green(), primary.green()), 2) << at.x() << "," << at.y();
        EXPECT_NEAR(shown.blue(), mixed(base.blue(), primary.blue()), 2) << at.x() << "," << at.y();
    }
}

TEST_F(Page, TheCardsSitSideBySideOrInRowsAsTheWidthAllows) {
    using A = DashboardCardRow::Arrangement;
    struct Row {
        int width;
        A arrangement;
    };
    const std::array<int, 3> ideal{300, 200, 250};
    for (const Row& row : {Row{774, A::sideBySide}, Row{773, A::firstAboveTwo}, Row{462, A::firstAboveTwo}, Row{461, A::stacked},
                           Row{100, A::stacked}}) {
        EXPECT_EQ(DashboardCardRow::arrangementFor(ideal, row.width), row.arrangement) << row.width;
    }
    EXPECT_EQ(DashboardCardRow::arrangementFor({500, 100, 100}, 499), A::stacked) << "the first card alone is too wide";

    DashboardCardRow& cards = view->cardRow();
    // Tall enough for no scroll bar at any of the widths below: the page's margins stay the same.
    view->resize(view->width(), 3000);
    QApplication::processEvents();
    const std::array<int, 3> widths = cards.idealWidths();
    const int sideBySide = widths[0] + widths[1] + widths[2] + 2 * DashboardCardRow::spacing;
    const int twoRows = std::max(widths[0], widths[1] + widths[2] + DashboardCardRow::spacing);
    const int margins = view->width() - cards.width();
    struct Width {
        int page;
        A arrangement;
    };
    for (const Width& width : {Width{sideBySide + margins, A::sideBySide}, Width{sideBySide + margins - 1, A::firstAboveTwo},
                               Width{twoRows + margins - 1, A::stacked}}) {
        view->resize(width.page, 3000);
        QApplication::processEvents();
        ASSERT_EQ(view->width() - cards.width(), margins);
        EXPECT_EQ(cards.arrangement(), width.arrangement) << width.page;
        QWidget* configuration = child("dashboard-card-Configurations");
        QWidget* live = child("dashboard-card-Traffic");
        const QPoint first = configuration->mapTo(&cards, QPoint(0, 0));
        const QPoint last = live->mapTo(&cards, QPoint(0, 0));
        EXPECT_EQ(first.y() == last.y(), width.arrangement == A::sideBySide) << width.page;
        EXPECT_LE(live->mapTo(&cards, QPoint(live->width(), 0)).x(), cards.width()) << "no card runs past the page";
        EXPECT_LE(live->mapTo(&cards, QPoint(0, live->height())).y(), cards.height()) << "the row is as tall as its rows";
        if (width.arrangement == A::stacked) continue;
        for (QWidget* card : cards.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_GE(card->width(), card->sizeHint().width()) << "a card of a row is never cut, at " << width.page;
        }
    }
}

// The uptime advances only while the window showing it is seen: covered, it stands still (no tick);
// uncovered, it shows the time now at once.
TEST_F(Page, TheUptimeStandsStillWhileTheWindowIsCovered) {
    ASSERT_TRUE(testsupport::windowExposed(*view));
    DashboardExtensionReadings live = readings(ExtensionState::running);
    live.sessionStartDate = Date{MainActor::current().clock().wallNow().timeIntervalSinceReferenceDate - 90};
    model->setReadings(live);
    EXPECT_EQ(view->uptimeText(), "Up 1m");
    QTimer* tick = view->findChild<QTimer*>("dashboardUptimeTick");
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->windowVisible(); }));
    EXPECT_TRUE(tick->isActive());
    WindowStateProbe* probe = nullptr;
    for (auto* candidate : view->findChildren<WindowStateProbe*>())
        if (candidate->parent() == child("dashboard-card-Traffic")) probe = candidate;
    ASSERT_NE(probe, nullptr);
    // The desktop covers the window: its next exposure says so.
    probe->setMeasure([](QWidget*) { return false; });
    QExposeEvent covered{QRegion()};
    QCoreApplication::sendEvent(view->windowHandle(), &covered);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !view->windowVisible(); }));
    EXPECT_FALSE(tick->isActive());
    vt.advance(platform::runtime::Seconds(300));
    EXPECT_EQ(view->uptimeText(), "Up 1m") << "covered, the minutes do not move";
    probe->setMeasure(&WindowStateProbe::windowUnoccluded);
    QExposeEvent uncovered{QRegion(view->rect())};
    QCoreApplication::sendEvent(view->windowHandle(), &uncovered);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->windowVisible(); }));
    EXPECT_EQ(view->uptimeText(), "Up 6m");
    EXPECT_TRUE(tick->isActive());
}

// A clock put back far behind the session's start (by the user, or set right after long off the network):
// the uptime reads its first minute and the page looks again within a minute, a wait a timer holds.
TEST_F(Page, AClockPutBackBehindTheSessionsStartLooksAgainWithinAMinute) {
    ASSERT_TRUE(testsupport::windowExposed(*view));
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->windowVisible(); }));
    QTimer* tick = view->findChild<QTimer*>("dashboardUptimeTick");
    ASSERT_NE(tick, nullptr);
    for (const double ahead : {30.0, 40.0 * 86400}) {
        DashboardExtensionReadings live = readings(ExtensionState::running);
        live.sessionStartDate = Date{MainActor::current().clock().wallNow().timeIntervalSinceReferenceDate + ahead};
        model->setReadings(live);
        EXPECT_EQ(view->uptimeText(), "Up 0m") << ahead;
        EXPECT_TRUE(tick->isActive()) << ahead;
        EXPECT_GT(tick->interval(), 0) << ahead;
        EXPECT_LE(tick->interval(), 60'000) << ahead;
        model->setReadings(readings(ExtensionState::installed));
    }
}

// The configuration card: the switch service's name while the summary marks none active; a policy group
// as default is marked and named in full on hover; a long default name stays on one line, cut in the middle;
// the change menu keeps its own clicks.
TEST_F(Page, TheConfigurationCardNamesTheActiveOneAndItsDefaultInOneLine) {
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Default") << "the switch service's name";
    ProxyGroupProfile::Values values;
    values.name = std::string(80, 'g') + " fallback group";
    const ProxyGroupProfile group = ProxyGroupProfile::insert(context, values);
    configuration("Work", true, 0, OutboundReference::entry(group.id()));
    configuration("Home", false, 1);
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Work");
    QWidget* marker = child("dashboardGroupMarker");
    EXPECT_TRUE(marker->isVisible());
    EXPECT_EQ(marker->accessibleName(), "Policy Groups");
    auto* shown = view->findChild<QLabel*>("dashboardConfigurationDefault");
    EXPECT_EQ(shown->text(), QString::fromStdString(values.name));
    EXPECT_EQ(shown->toolTip(), QString::fromStdString(values.name));
    view->resize(500, 900);
    QApplication::processEvents();
    EXPECT_LT(shown->width(), shown->fontMetrics().horizontalAdvance(shown->text())) << "drawn cut, not wrapped";
    EXPECT_LE(shown->height(), shown->fontMetrics().height() + 4);
    EXPECT_LE(shown->mapTo(view.get(), QPoint(shown->width(), 0)).x(), view->width());

    navigation.setSelectedItem(NavigationItem::dashboard);
    QTimer::singleShot(0, view->configurationMenu()->menu(), [menu = view->configurationMenu()->menu()] { menu->close(); });
    view->configurationMenu()->click();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::dashboard) << "the menu is not the card";
}

// A message longer than two lines is cut at the end of the second, with "…"; the whole of it stays the
// card's message and its tool tip.
TEST_F(Page, ALongStatusMessageEndsInAnEllipsisOnItsSecondLine) {
    const std::string words = "MuveloCore could not start: " + std::string(60, 'x') + " " + std::string(400, 'y');
    model->setReadings(readings(ExtensionState::error(words)));
    view->resize(600, 700);
    QApplication::processEvents();
    auto* message = view->findChild<QLabel*>("dashboardStatusMessage");
    EXPECT_EQ(message->text().count('\n'), 1);
    EXPECT_TRUE(message->text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(view->statusMessage().contains(QString(400, 'y')));
    EXPECT_TRUE(message->toolTip().contains(QString(400, 'y')));
}

} // namespace
} // namespace muvelo
