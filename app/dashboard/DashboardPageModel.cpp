/*
 * Gathers what the dashboard draws and reports changes in it through one signal, `changed`.
 * followExtensionManager pushes readings and live counts in, and the setters drop values equal to
 * those held, so listeners redraw only for real differences. The status card, banner and session
 * start are not stored but worked out from the readings at each call. Clicks come back through
 * performAction and performBannerAction, which judge the state again before they call the actions.
 * The model also keeps a watch for approval running while the page is shown and the extension's
 * state calls for one.
 */
#include "app/dashboard/DashboardPageModel.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/shell/MainActor.h"

namespace muvelo {

DashboardPageModel::DashboardPageModel(DashboardSummary& summary, DashboardKillSwitch& killSwitch,
                                       DashboardDataPlaneHealth& health, DashboardConfigurationSwitching& switching,
                                       DashboardWiFi& wifi, DashboardActions& actions, QObject* parent)
    : QObject(parent), summary_(summary), killSwitch_(killSwitch), health_(health), switching_(switching), wifi_(wifi),
      actions_(actions) {
    // The list has a single pointer type, so a signal with other parameters cannot join it and
    // needs a connect of its own.
    for (auto signal : {&DashboardSummary::misconfiguredRulesChanged, &DashboardSummary::configurationsChanged,
                        &DashboardSummary::activeDefaultChanged, &DashboardSummary::proxyCountChanged,
                        &DashboardSummary::groupCountChanged, &DashboardSummary::subscriptionCountChanged,
                        &DashboardSummary::rulesChanged, &DashboardSummary::activeRulesChanged}) {
        connect(&summary_, signal, this, &DashboardPageModel::changed);
    }
    // The status card says the filter holds apps only while it does.
    killSwitchFollow_ = killSwitch_.followChanges([this] { killSwitchChanged(); });
    // The automation card names the network the Wi-Fi monitor is on, and leaves it when Wi-Fi goes.
    wifiFollow_ = wifi_.followChanges([this] { wifiChanged(); });
}

DashboardPageModel::~DashboardPageModel() {
    // Cancelled by hand so that a watch begun for this page does not go on calling the actions
    // once the model is gone.
    if (approvalWatch_) approvalWatch_->cancel();
}

void DashboardPageModel::setReadings(DashboardExtensionReadings readings) {
    if (readings == readings_) return;
    readings_ = std::move(readings);
    // Brought into line before the signal, so that listeners find the watch already matching the
    // new readings.
    runApprovalWatch();
    emit changed();
}

// True in the four states from installed to stopping, and in any state at all when MuveloCore was
// stopped outside the app.
bool DashboardPageModel::showsKillSwitchShortfall() const {
    using Case = ExtensionState::Case;
    const ExtensionState& state = readings_.state;
    return state.is(Case::installed) || state.is(Case::starting) || state.is(Case::running) || state.is(Case::stopping) ||
           readings_.coreStoppedOutside;
}

// The states in which approval is awaited from the user, and so may change without a click in the
// app.
bool DashboardPageModel::needsApprovalWatch() const {
    using Case = ExtensionState::Case;
    const ExtensionState& state = readings_.state;
    return state.is(Case::needsUserAction) || state.is(Case::pendingApproval) || state.is(Case::disabled);
}

void DashboardPageModel::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    runApprovalWatch();
}

// The key has three values: none while the page is hidden, false when shown with nothing to await,
// true when shown and awaiting. The watch restarts only when the key changes. Going from
// needsUserAction to pendingApproval keeps it true and the running watch goes on; hiding the page
// cancels it, and showing it again begins a new one.
void DashboardPageModel::runApprovalWatch() {
    const std::optional<bool> key = shown_ ? std::optional(needsApprovalWatch()) : std::nullopt;
    if (key == approvalKey_) return;
    approvalKey_ = key;
    if (approvalWatch_) {
        approvalWatch_->cancel();
        approvalWatch_.reset();
    }
    if (!key || !*key) return;
    using platform::runtime::Seconds;
    // Captures the actions and not `this`, so the coroutine never touches the model; the actions
    // have to live as long as it runs. It runs on the main actor's executor, like the rest of the
    // model.
    approvalWatch_ = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [&actions = actions_]() -> asio::awaitable<void> {
        co_await actions.watchApproval(Seconds(3), Seconds(600), Seconds(30));
    });
}

void DashboardPageModel::setLiveCounts(std::optional<DashboardLiveCounts> counts) {
    // No counts and counts of zero are different values here, so going from one to the other still
    // emits.
    if (counts == liveCounts_) return;
    liveCounts_ = std::move(counts);
    emit changed();
}

std::optional<Date> DashboardPageModel::sessionStart() const {
    // A start date in the readings is not enough: unless the settled state is running it is held
    // back, and the live card then shows "Idle".
    if (!presentation().settled.is(ExtensionState::running)) return std::nullopt;
    return readings_.sessionStartDate;
}

DashboardStatusPresentation DashboardPageModel::presentation() const {
    return DashboardStatusPresentation::make(readings_.state, readings_.firstStateCheckPending, killSwitch_.heldAppCount());
}

DashboardStatusCard DashboardPageModel::statusCard() const {
    // Filled by position, so the order has to match the members of DashboardStatusCard; several
    // neighbours are flags, and two swapped ones would still compile.
    return {presentation(),        readings_.needsUpgrade,         readings_.mustReopen, readings_.lastStartFailure,
            readings_.isLoading,   readings_.coreStoppedOutside,   readings_.coreEndedWithoutWord, health_.coreCondition(),
            readings_.coreNotAnswering, readings_.coreIsRoots, readings_.coreRestartsItself};
}

DashboardBanner DashboardPageModel::banner() const {
    // Reopening comes first: with an upgrade also due, only the reopen banner shows. An update
    // counts only with both versions known, since the banner's text dereferences them.
    if (readings_.mustReopen) return DashboardBanner::reopen;
    if (readings_.needsUpgrade && readings_.installedVersion && readings_.bundledVersion) return DashboardBanner::update;
    return DashboardBanner::none;
}

void DashboardPageModel::performAction() {
    // Worked out anew at the click, so a state that changed after the last redraw decides what is
    // done; an undetermined or disabled card does nothing.
    const DashboardStatusCard card = statusCard();
    if (card.presentation.isUndetermined || !card.actionLook().enabled) return;
    switch (card.action()) {
    case DashboardStatusAction::install:
    case DashboardStatusAction::tryAgain: actions_.install(); break;
    case DashboardStatusAction::enableInSettings:
    case DashboardStatusAction::openSettings: actions_.openSettings(); break;
    case DashboardStatusAction::start:
        // A MuveloCore stopped outside the app is brought up by activating it again.
        if (card.showsCoreStopped()) actions_.install();
        else actions_.start();
        break;
    case DashboardStatusAction::stop: actions_.stop(); break;
    case DashboardStatusAction::reopen: actions_.reopen(); break;
    case DashboardStatusAction::update: actions_.update(); break;
    case DashboardStatusAction::updating: break;
    }
}

void DashboardPageModel::performBannerAction() {
    switch (banner()) {
    case DashboardBanner::reopen: actions_.reopen(); break;
    // While the manager is loading the banner shows progress instead of the button.
    case DashboardBanner::update:
        if (!readings_.isLoading) actions_.update();
        break;
    case DashboardBanner::none: break;
    }
}

// Takes all readings in one go. These too are filled by position and must keep the order of
// DashboardExtensionReadings.
DashboardExtensionReadings readingsOf(ExtensionManager& manager) {
    return {manager.state(),           manager.isFirstStateCheckPending(), manager.needsUpgrade(), manager.installedVersion(),
            manager.bundledVersion(), manager.mustBeReopened(),            manager.lastStartFailure(), manager.isLoading(),
            manager.sessionStartDate(), manager.coreStoppedOutside(), manager.coreEndedWithoutWord(), manager.coreNotAnswering(),
            manager.platform().hostIsRoots(), manager.coreRestartsItself()};
}

void followExtensionManager(DashboardPageModel& model, ExtensionManager& manager) {
    // The signals tell only of later changes, so the present state is pushed once at the start.
    model.setReadings(readingsOf(manager));
    auto follow = [&model, &manager] { model.setReadings(readingsOf(manager)); };
    // Whichever signal fires, the whole set is read again, so readings without a signal in this
    // list, such as coreStoppedOutside, come along with it. Several signals for one change cost
    // little, as setReadings drops the repeats.
    for (auto signal : {&ExtensionManager::stateChanged, &ExtensionManager::isFirstStateCheckPendingChanged,
                        &ExtensionManager::needsUpgradeChanged, &ExtensionManager::installedVersionChanged,
                        &ExtensionManager::bundledVersionChanged, &ExtensionManager::replacedOnDiskChanged,
                        &ExtensionManager::lastStartFailureChanged, &ExtensionManager::isLoadingChanged,
                        &ExtensionManager::sessionStartDateChanged}) {
        // With the model as context, the connection ends when either the model or the manager is
        // destroyed, so the references the lambda captured are not used after that.
        QObject::connect(&manager, signal, &model, follow);
    }
    auto counts = [&model, &manager] {
        const std::optional<StatsPayload>& stats = manager.ipc().stats();
        model.setLiveCounts(stats ? std::optional(DashboardLiveCounts{stats->activeConnections, stats->activeAppsCount})
                                  : std::nullopt);
    };
    // Run once by hand for the same reason as the first setReadings: statistics that are already
    // there send no signal.
    counts();
    QObject::connect(&manager.ipc(), &IPCClient::statsChanged, &model, counts);
}

} // namespace muvelo
