// The dashboard page offscreen, by state: the status card's texts and its one action, the busy, hidden
// and updating looks, the reopen and update banners, the rule-error notice and the counts that open
// their pages, in both languages.
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardView.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Motion.h"
#include "app/window/AppNavigation.h"
#include "app/window/NavigationItem.h"
#include "tests/app/dashboard/DashboardStoreFixture.h"
#include "tests/support/QtApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTimer>
#include <QMenu>
#include <QToolButton>
#include <QProgressBar>
#include <QPushButton>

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
    DashboardHealthReading healthState() override { return reading; }
};

struct Switching final : DashboardConfigurationSwitching {
    bool switching = false;
    std::vector<UUID> asked;
    bool isSwitching() override { return switching; }
    void switchTo(const UUID& configuration) override { asked.push_back(configuration); }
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
    const Row rows[] = {
        {"not running", readings(ExtensionState::notInstalled), {}, "Setup Required", "Install", true, true, "install"},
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
    for (auto* button : child("dashboardRuleErrorNotice")->findChildren<QPushButton*>()) button->click();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::rules);
    EXPECT_EQ(labelText("dashboardConfigurationName"), "Work");
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Default: Direct");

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

    // Idle: no figures. Live without statistics: zeros. Then the reported counts and the whole minutes.
    model->setReadings(readings(ExtensionState::installed));
    EXPECT_EQ(view->uptimeText(), "Uptime\n\u2014");
    DashboardExtensionReadings live = readings(ExtensionState::running);
    live.sessionStartDate = Date{now.timeIntervalSinceReferenceDate - (3 * 3600 + 4 * 60 + 30)};
    model->setReadings(live);
    EXPECT_EQ(view->uptimeText(), "Uptime\n3h 4m");
    EXPECT_EQ(view->connectionsText(), "Connections\n0");
    model->setLiveCounts(DashboardLiveCounts{12, 3});
    EXPECT_EQ(view->connectionsText(), "Connections\n12");
    // A stop under way still shows the session; a start under way shows none yet.
    model->setReadings([&] { auto r = live; r.state = ExtensionState::stopping; return r; }());
    EXPECT_EQ(view->uptimeText(), "Uptime\n3h 4m");
    model->setReadings([&] { auto r = live; r.state = ExtensionState::starting; return r; }());
    EXPECT_EQ(view->uptimeText(), "Uptime\n\u2014");
}

TEST_F(Page, TheConfigurationCardSwitchesAndNamesTheDefault) {
    const UUID proxyID = proxy("Tokyo", ProxyType::socks5, "127.0.0.1", 1080).id();
    const AppConfiguration work = configuration("Work", true, 0, OutboundReference::entry(proxyID));
    context.save();
    vt.runUntilIdle();
    EXPECT_FALSE(view->configurationMenu()->isVisible()) << "one configuration: nothing to change to";
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Default: Tokyo");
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
    EXPECT_EQ(labelText("dashboardConfigurationDefault"), "Default: Not found");
}

TEST_F(Page, TheAutomationCardReportsTheNetworkAndItsTarget) {
    AppConfiguration::Values office;
    office.name = "Office";
    office.triggerSSIDs = "Corp";
    AppConfiguration::insert(context, office);
    context.save();
    vt.runUntilIdle();
    struct Row {
        const char* name;
        bool on;
        std::optional<std::string> ssid;
        QString badge;
        QString network;
        bool targetShown;
        QString target;
    };
    const Row rows[] = {
        {"off on a known network", false, "Corp", "Off", "Wi-Fi Network: Corp", false, ""},
        {"on, off Wi-Fi", true, std::nullopt, "On", "Wi-Fi Network: No Wi-Fi", false, ""},
        {"on a listed network", true, "Corp", "On", "Wi-Fi Network: Corp", true, "Configuration: Office"},
        {"on another network", true, "Cafe", "On", "Wi-Fi Network: Cafe", true, "Configuration: Unchanged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wifi.on = row.on;
        wifi.ssid = row.ssid;
        model->wifiChanged();
        EXPECT_EQ(labelText("dashboardAutomationBadge"), row.badge);
        EXPECT_EQ(labelText("dashboardWiFiNetwork"), row.network);
        EXPECT_EQ(child("dashboardWiFiTarget")->isVisible(), row.targetShown);
        if (row.targetShown) EXPECT_EQ(labelText("dashboardWiFiTarget"), row.target);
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

} // namespace
} // namespace muvelo
