#include "app/screenshots/DashboardScreenshots.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/dashboard/DashboardStats.h"
#include "app/dashboard/DashboardView.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/screenshots/PictureSettling.h"
#include "app/settings/AppearanceMode.h"
#include "app/window/AppNavigation.h"


#include <QApplication>
#include <QDir>

#include <string_view>

namespace muvelo {

namespace {

// The pictures' page does nothing when clicked.
struct ShownOnlyActions final : DashboardActions {
    void install() override {}
    void openSettings() override {}
    void start() override {}
    void stop() override {}
    void reopen() override {}
    void update() override {}
    // Finishes as soon as it is awaited, so a page that shows an update waiting for approval
    // starts no real polling.
    asio::awaitable<void> watchApproval(platform::runtime::Seconds, platform::runtime::Seconds, platform::runtime::Seconds) override {
        co_return;
    }
};

// The loop writes `count` before each picture; nullopt means that no number of held apps is known,
// which is different from zero.
struct ShownHeldApps final : DashboardKillSwitch {
    std::optional<int> count;
    std::optional<int> heldAppCount() override { return count; }
};

// Both fields are rewritten for each picture. The reading is about the traffic and the condition
// about the core itself, so a row of the table can set either one alone.
struct ShownHealth final : DashboardDataPlaneHealth {
    DashboardHealthReading reading;
    CoreCondition condition;
    DashboardHealthReading healthState() override { return reading; }
    CoreCondition coreCondition() override { return condition; }
};

// The name and icon are fixed here, so the pictures say "Default" whichever configuration is
// active in the store.
struct ShownSwitching final : DashboardConfigurationSwitching {
    bool isSwitching() override { return false; }
    void switchTo(const UUID&) override {}
    std::optional<UUID> unappliedConfiguration() override { return std::nullopt; }
    std::string activeConfigurationName() override { return "Default"; }
    std::string activeConfigurationIcon() override { return "network"; }
};

struct ShownWiFi final : DashboardWiFi {
    bool autoActivateEnabled() override { return true; }
    std::optional<std::string> currentSSID() override { return "Office Wi-Fi"; }
};

// The plus buttons show; nothing opens.
struct ShownLibrary final : DashboardLibrary {
    void openAddProxy(QWidget*) override {}
    void openAddRule(QWidget*) override {}
    void openAddConfiguration(QWidget*) override {}
    void openAddSubscription(QWidget*) override {}
    void openAddPolicyGroup(QWidget*) override {}
};

// Answers within the call itself, before fetch returns, so a page has its address without another
// turn of the event loop. One object is shared by the pages, and its two flags must be set before
// a page is made.
struct SampleAddress final : LocalProxyAddressModel::Source {
    bool listening = false;
    // MuveloCore takes the ask and says nothing (frozen).
    bool silent = false;
    // Looks at `listening` alone. The loop keeps that false while `silent` is true, so both ways
    // of asking agree that there is no address.
    void fetch(std::function<void(std::vector<std::string>)> answer) override {
        answer(listening ? std::vector<std::string>{"127.0.0.1:24180", "[::1]:24180"} : std::vector<std::string>{});
    }
    // An empty list can mean two things: with a reason the core did not answer, without one it
    // answered that nothing is listening.
    void fetchWithReason(std::function<void(std::vector<std::string>, std::optional<std::string>)> answer) override {
        if (silent) return answer({}, std::string("MuveloCore does not answer on its control socket"));
        fetch([answer](std::vector<std::string> addresses) { answer(std::move(addresses), std::nullopt); });
    }
};

} // namespace

bool saveDashboardScreenshots(AppScenes& scenes, const QDir& folder, const QString& suffix) {
    DashboardSummary summary;
    // Without a store the summary is never started, and the pictures are still taken with what it
    // holds then.
    if (std::shared_ptr<platform::store::ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        summary.start(store);
    }
    ShownOnlyActions actions;
    ShownHeldApps killSwitch;
    AppNavigation navigation;
    ShownHealth health;
    ShownSwitching switching;
    ShownWiFi wifi;
    // Built on the objects above, which are declared first so that they outlive it.
    DashboardPageModel model(summary, killSwitch, health, switching, wifi, actions);
    auto address = std::make_shared<SampleAddress>();

    // The plain case the table varies: the first check is done and the installed and bundled
    // versions are equal, so no update shows unless a row asks for it.
    auto readings = [](ExtensionState state) {
        DashboardExtensionReadings r;
        r.state = std::move(state);
        r.firstStateCheckPending = false;
        r.installedVersion = "1.0 (1)";
        r.bundledVersion = "1.0 (1)";
        return r;
    };
    // Filled by position in the table, so the order of the fields matters. A row may stop early:
    // what it leaves out means healthy, no shortfall card and a default core condition.
    struct Shot {
        const char* name;
        DashboardExtensionReadings readings;
        std::optional<int> held;
        DashboardHealthReading health = {};
        // The kill switch's card above the page's, when it shows one.
        std::optional<KillSwitchShortfall> shortfall = std::nullopt;
        CoreCondition condition = {};
    };
    platform::runtime::Clock& clock = scenes.configuration().actor().clock();
    const Date now = clock.wallNow();
    DashboardExtensionReadings unchecked = readings(ExtensionState::notInstalled);
    // The state alone cannot tell "not running" from "not looked yet"; this flag is the only
    // difference between the first two pictures.
    unchecked.firstStateCheckPending = true;
    DashboardExtensionReadings failed = readings(ExtensionState::installed);
    failed.lastStartFailure = ExtensionStartFailure{ExtensionStartFailure::TimedOut{20.0}};
    DashboardExtensionReadings update = readings(ExtensionState::installed);
    update.needsUpgrade = true;
    update.bundledVersion = "1.1 (2)";
    // Awaiting approval together with needsUpgrade and isLoading makes this an update in progress
    // and not a first installation.
    DashboardExtensionReadings updating = readings(ExtensionState::awaitingApproval());
    updating.needsUpgrade = true;
    updating.isLoading = true;
    updating.bundledVersion = "1.1 (2)";
    DashboardExtensionReadings reopen = readings(ExtensionState::running);
    reopen.mustReopen = true;
    reopen.installedVersion = "1.2 (3)";
    DashboardExtensionReadings running = readings(ExtensionState::running);
    // Started 26 hours, 4 minutes and 5 seconds before `now`, which is 93845 seconds, so the
    // running time shown is longer than a day.
    running.sessionStartDate = Date{now.timeIntervalSinceReferenceDate - (26 * 3600 + 4 * 60 + 5)};
    // Root's MuveloCore killed under held apps: stopped outside the app, its return awaited.
    DashboardExtensionReadings hostFailed = readings(ExtensionState::notInstalled);
    hostFailed.coreStoppedOutside = true;
    hostFailed.coreEndedWithoutWord = true;
    // The same while systemd starts it again by itself.
    DashboardExtensionReadings hostRestarting = hostFailed;
    // Copied from hostFailed, so it is still stopped outside the app and ended without a word;
    // only who owns the core and that it restarts are added.
    hostRestarting.coreIsRoots = true;
    hostRestarting.coreRestartsItself = true;
    // The app launched while root's installed MuveloCore was stopped, and while it ran frozen.
    DashboardExtensionReadings hostStopped = readings(ExtensionState::notInstalled);
    hostStopped.coreStoppedOutside = true;
    DashboardExtensionReadings hostFrozen = hostStopped;
    // Built on hostStopped and not on hostFailed, so coreEndedWithoutWord stays unset: this core
    // is there but does not answer.
    hostFrozen.coreNotAnswering = true;
    DashboardExtensionReadings runningOnRoots = running;
    runningOnRoots.coreIsRoots = true;
    // The name becomes part of the file name, so two rows with the same one would overwrite each
    // other. "narrow" and "two-rows" are also looked for in the loop, which gives them their own
    // widths.
    const Shot shots[] = {
        {"unchecked", unchecked, {}},
        {"not-running", readings(ExtensionState::notInstalled), {}},
        {"ready", readings(ExtensionState::installed), {}},
        {"starting", readings(ExtensionState::starting), {}},
        {"running", running, {}},
        {"stalled", running, {}, {DashboardHealthReading::Kind::backoff, Date{now.timeIntervalSinceReferenceDate + 300}}},
        {"network-problem", running, {}, {DashboardHealthReading::Kind::networkUnreachable, std::nullopt}},
        // MuveloCore does not answer its control channel; then the heartbeat is bringing it up again.
        {"not-responding", running, {}, {}, std::nullopt, CoreCondition{true, false, false, false}},
        {"not-responding-restarting", running, {}, {}, std::nullopt, CoreCondition{true, true, false, false}},
        // Root's MuveloCore does not answer: not the app's to end.
        {"not-responding-system-host", runningOnRoots, {}, {}, std::nullopt, CoreCondition{true, true, false, false}},
        // The path monitor finds no network.
        {"network-away", running, {}, {}, std::nullopt, CoreCondition{false, false, true, false}},
        // Root's MuveloCore went without a word while the kill switch held apps.
        {"system-host-failed", hostFailed, {}, {}, KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 3}},
        {"system-host-restarting", hostRestarting, {}, {}, KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 3}},
        {"system-host-stopped", hostStopped, {}, {}, KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 3}},
        {"system-host-frozen", hostFrozen, {}, {}, KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 3}},
        {"stopping", readings(ExtensionState::stopping), {}},
        {"start-failed", failed, {}},
        {"error", readings(ExtensionState::error("MuveloCore ended as it started; its log is "
                                                           "/home/alice/.local/state/muvelo/MuveloCore.log")), {}},
        {"start-refused",
         readings(ExtensionState::error("MuveloCore could not start: The local proxy's port 24180 (local_port in "
                                        "/home/alice/.config/muvelo/core.conf) is in use by another program: set local_port "
                                        "there to a free port, such as 24182")),
         {}},
        {"held-apps", readings(ExtensionState::installed), 3},
        // The filter was enabled, then MuveloCore stopped answering for it: nothing is said to be held.
        {"kill-switch-unanswered", readings(ExtensionState::installed), {}, {},
         KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 3}},
        {"update", update, {}},
        {"updating", updating, {}},
        {"reopen", reopen, {}},
        // Too narrow for the three cards side by side: the first above the other two.
        {"two-rows", running, {}},
        // Too narrow for the counts in one row, and the cards one below the other.
        {"narrow", running, {}},
    };
    ShownLibrary library;
    bool allSaved = true;
    for (const Shot& shot : shots) {
        // Each source is written for each row, also when the row leaves the field out, so nothing
        // from the picture before stays behind.
        killSwitch.count = shot.held;
        health.reading = shot.health;
        health.condition = shot.condition;
        // Counts appear only with a session start. The "reopen" row is running but has no start
        // date, so it shows an address and no counts.
        model.setLiveCounts(shot.readings.sessionStartDate ? std::optional(DashboardLiveCounts{42, 7}) : std::nullopt);
        address->silent = shot.condition.notResponding;
        // While stopping the address is still shown. A running core that does not answer gives
        // `silent` true and `listening` false, so the page gets an empty list and the reason.
        address->listening = !address->silent &&
                             (shot.readings.state.is(ExtensionState::running) || shot.readings.state.is(ExtensionState::stopping));
        model.setReadings(shot.readings);
        // A new page for each row, made after the model and the sources are set, so it is laid out
        // in the state it shows and keeps nothing from the row before.
        DashboardView page(model, navigation, address, &library, nullptr, clock);
        // The page is the card's parent and deletes it. The card's callback is empty, so its
        // button does nothing.
        if (shot.shortfall) page.setShortfallCard(new KillSwitchShortfallCard(*shot.shortfall, [] {}, &page));
        // A string_view makes the comparisons below compare text; on the plain char pointers they
        // would compare addresses.
        const std::string_view name = shot.name;
        page.resize(name == "narrow" ? 440 : name == "two-rows" ? 560 : 960, 720);
        page.show();
        // Ten rounds of up to 20 milliseconds each, so the wait is bounded even if the page keeps
        // producing events.
        for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
        allSaved = saveSettledPicture(page, folder, "dashboard-" + QString(shot.name) + suffix) && allSaved;
    }
    {
        // Made in the light look, pictured after a switch to the dark one: the Stop button's square and
        // the texts in the new look's colours.
        auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
        // Changing the look needs a widget application. Without one the result is false, although
        // the pictures of the table are already saved.
        if (!application) return false;
        ApplicationAppearance look(*application);
        // Applied before the page is made: the picture is meant to show that colours chosen in the
        // light look are replaced, which a page born dark would not show.
        look.apply(AppearanceMode::light);
        model.setLiveCounts(DashboardLiveCounts{42, 7});
        // `silent`, the held count and the health are not set again here. They keep the values of
        // the table's last row, "narrow", which are the defaults; a last row with a core that does
        // not answer would leave this picture without an address.
        address->listening = true;
        model.setReadings(running);
        DashboardView page(model, navigation, address, &library, nullptr, clock);
        page.resize(960, 720);
        page.show();
        for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Comes after the page was shown and drawn in the light look, and the events after it
        // carry the change to the widgets before the picture.
        look.apply(AppearanceMode::dark);
        for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
        allSaved = saveSettledPicture(page, folder, "dashboard-switched-to-dark" + suffix) && allSaved;
        // The look belongs to the whole application and not to this page, so leaving it dark would
        // colour whatever is shown afterwards.
        look.apply(AppearanceMode::system);
    }
    return allSaved;
}

} // namespace muvelo
