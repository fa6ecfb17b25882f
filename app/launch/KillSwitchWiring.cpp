/*
 * Builds the kill switch over the app graph and answers the questions of the rules and the
 * dashboard from its coordinator. Construction only connects the parts; the launch then calls
 * runLaunchStep by step name to hand over the store, start the coordinator with its system events,
 * and start the hold watch. Later changes reach followers through the coordinator's signals, and
 * followers read the new state back from here. A failed quiet install is remembered so that the
 * install sheet can show it in full.
 */
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/KillSwitchViewsWiring.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionApprovalProbe.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/launch/AppGraph.h"
#include "app/launch/ExtensionWiring.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/window/UserNotifier.h"
#include "platform/provider/FilterManager.h"
#include "platform/runtime/MainQueue.h"

#include <QGuiApplication>

namespace muvelo {

// What the coordinator asks of the rest of the app. Passwords and subscription secrets are read
// through the sources at each call, and nothing is kept here.
class LiveKillSwitch::Dependencies final : public KillSwitchCoordinator::Dependencies {
public:
    Dependencies(ExtensionManager& manager, ActiveConfigurationPush::LiveSources& sources, ActivityLogger& activity)
        : manager_(manager), sources_(sources), activity_(activity) {}

    // Asks the system afresh through the approval probe, unlike
    // LiveKillSwitch::extensionAvailable, which judges by what the manager already knows.
    asio::awaitable<bool> extensionIsAvailable() override {
        ExtensionManager* manager = &manager_;
        auto asking = ExtensionApprovalProbe::report(manager->platform(), manager->queryGate(), HostFilterSystem::extensionBundleIdentifier,
                                                     platform::runtime::Seconds(5.0));
        // A missing report is passed on as nullopt and not as an empty list of records: no answer
        // is not the same as an answer that lists nothing.
        const std::optional<ExtensionSystemReport> report = co_await std::move(asking);
        co_return killSwitchExtensionIsAvailable(
            report ? std::optional<std::vector<ExtensionSystemRecord>>(report->records) : std::nullopt, manager->bundledVersion());
    }
    bool extensionUpgradePending() override { return manager_.needsUpgrade(); }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override {
        return sources_.detectProxyServerPaths(std::move(proxies));
    }
    void recordActivity(std::string title, std::optional<std::string> details) override {
        // The time comes from the main actor's clock, so entries follow the clock the actor runs
        // on.
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::extension, std::move(title), std::move(details),
                         MainActor::current().clock().wallNow());
    }
    std::optional<std::string> readPassword(const ProxyServerProfile& proxy) override { return sources_.readPassword(proxy); }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID& subscription) override {
        return sources_.subscriptionSecrets(subscription);
    }

private:
    ExtensionManager& manager_;
    ActiveConfigurationPush::LiveSources& sources_;
    ActivityLogger& activity_;
};

// The initialisers lean on one another: sources_ goes into dependencies_, whose target goes by
// reference into coordinator_, which in turn goes into dashboard_. The members must be declared in
// that order. The graph's platform and notifier are captured as plain pointers and must outlive
// this object.
LiveKillSwitch::LiveKillSwitch(AppGraph& configuration)
    : configuration_(configuration), sources_(configuration.background(), configuration.keychain()),
      dependencies_(std::make_unique<Dependencies>(configuration.extensionManager(), sources_, configuration.activity())),
      system_(platform::provider::FilterManager::shared(),
              [platform = &configuration.extensionPlatform()](std::function<void(std::vector<std::string>)> answer) {
                  platform->fetchLocalProxyAddresses(std::move(answer));
              }),
      coordinator_(KillSwitchConfigurationService(system_, KillSwitchCoordinator::liveBudget), *dependencies_, consent_),
      dashboard_(coordinator_) {
    // The notice is taken back when the shortfall ends, so it does not go on claiming that the
    // kill switch is not in effect.
    UserNotifier* notifier = &configuration.notifier();
    QObject::connect(&coordinator_, &KillSwitchCoordinator::shortfallEnded, &coordinator_,
                     [notifier] { notifier->withdraw(UserNotificationKind::killSwitchNotInEffect); });
}

// The application object can outlive this one, so the activation handler is cut off before the
// coordinator it points to is destroyed. If none was connected, the disconnect does nothing.
LiveKillSwitch::~LiveKillSwitch() { QObject::disconnect(activation_); }

// Two outside events make the coordinator look again: a change of the filter configuration,
// delivered on the main executor, and the app becoming active.
void LiveKillSwitch::followEvents() {
    KillSwitchCoordinator* coordinator = &coordinator_;
    filterChanges_ = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        platform::provider::filterConfigurationDidChangeNotification, MainActor::current().executor(),
        [coordinator](const platform::runtime::Notification&) { coordinator->filterConfigurationChanged(); });
    // The cast gives null both without an application and with one that has no GUI; activation is
    // then not followed.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activation_ = QObject::connect(application, &QGuiApplication::applicationStateChanged, &coordinator_,
                                       [coordinator](Qt::ApplicationState state) {
                                           if (state == Qt::ApplicationActive) coordinator->applicationBecameActive();
                                       });
    }
}

// Steps are matched by their exact names and any other name is ignored, so a caller may offer
// steps that are not meant for the kill switch. Only the container step uses the store.
void LiveKillSwitch::runLaunchStep(std::string_view step, const std::shared_ptr<ModelContainer>& store) {
    if (step == "KillSwitchCoordinator.container") {
        coordinator_.setContainer(store);
        return;
    }
    if (step == "KillSwitchHoldWatch.start") {
        // A repeated step keeps the watch already running.
        if (!holdWatch_)
            holdWatch_ = startKillSwitchHoldWatch(coordinator_, configuration_.extensionManager(), configuration_.notifier(),
                                                  configuration_.activity());
        return;
    }
    // The two start steps differ only in the flag given to the coordinator: true for the current
    // store, false for the recovered one.
    const bool current = step == "KillSwitchCoordinator.start current store";
    if (!current && step != "KillSwitchCoordinator.start recovered store") return;
    // Events are followed before the start, so a change that comes while the coordinator is
    // starting is not missed.
    followEvents();
    (void)coordinator_.start(current);
}

std::optional<int> LiveKillSwitch::heldAppCount() { return dashboard_.heldAppCount(); }

std::shared_ptr<void> LiveKillSwitch::followChanges(std::function<void()> changed) {
    return dashboard_.followChanges(std::move(changed));
}

bool LiveKillSwitch::extensionAvailable() {
    return killSwitchExtensionReadiness(configuration_.extensionManager()) == KillSwitchExtensionReadiness::available;
}

// Nullopt means the filter's state is not known yet, which is kept apart from notInstalled.
std::optional<RuleKillSwitchFilter::State> LiveKillSwitch::state() {
    const auto filter = coordinator_.filter();
    if (!filter) return std::nullopt;
    switch (*filter) {
    case KillSwitchFilterState::notInstalled: return State::notInstalled;
    // An enabled filter alone is not enough: while the host does not answer, the state is
    // unconfirmed.
    case KillSwitchFilterState::enabled: return coordinator_.hostAnswers() ? State::enabled : State::unconfirmed;
    case KillSwitchFilterState::disabled: return State::disabled;
    }
    // Reached only by a value outside the enumerators, which is treated as not known.
    return std::nullopt;
}

bool LiveKillSwitch::hasConsent() { return consent_.isRecorded(); }

void LiveKillSwitch::readAgain() { (void)coordinator_.reloadFilter(); }

// The names differ in one case: unconfirmed, an enabled filter whose host does not answer, becomes
// the cause unanswered. A value outside the enumerators gets the same cause.
KillSwitchShortfall::Cause ruleShortfallCause(RuleKillSwitchShortfall shortfall) {
    switch (shortfall) {
    case RuleKillSwitchShortfall::filterOff: return KillSwitchShortfall::Cause::filterOff;
    case RuleKillSwitchShortfall::filterMissing: return KillSwitchShortfall::Cause::filterMissing;
    case RuleKillSwitchShortfall::unconfirmed: return KillSwitchShortfall::Cause::unanswered;
    }
    return KillSwitchShortfall::Cause::unanswered;
}

QAbstractButton* LiveKillSwitch::makeShortfallMark(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) {
    return new KillSwitchShortfallMark(ruleShortfallCause(shortfall), std::move(onFix), parent);
}

QWidget* LiveKillSwitch::makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) {
    return new KillSwitchShortfallWarning(ruleShortfallCause(shortfall), std::move(onFix), parent);
}

// Following lasts as long as the caller keeps the token. It is a QObject serving as context for
// both connections, and it is still deleted as one through the void pointer, since the shared
// pointer keeps the deleter it was made with.
std::shared_ptr<void> LiveKillSwitch::followState(std::function<void()> changed) {
    // The connections end with the token.
    auto token = std::make_shared<QObject>();
    // Both signals are needed because state() draws on both values: with the filter still enabled,
    // a host that stops answering turns enabled into unconfirmed without any change of the filter.
    QObject::connect(&coordinator_, &KillSwitchCoordinator::filterChanged, token.get(), changed);
    QObject::connect(&coordinator_, &KillSwitchCoordinator::hostAnswersChanged, token.get(), changed);
    return token;
}

// Calls done with nullopt on success, or with the explanation in the current language on failure.
// The callbacks hold this, so it must outlive the install.
void LiveKillSwitch::enableQuietly(std::function<void(std::optional<QString>)> done) {
    startKillSwitchFilterInstall(
        coordinator_, [done] { done(std::nullopt); },
        [this, done](KillSwitchInstallFailureCopy copy) {
            // Stored before done runs, so that a caller who opens the install sheet from done
            // already finds the full failure there.
            lastQuietFailure_ = copy;
            done(AppLanguage::localizedForCurrentChoice(copy.explanation));
        });
}

// Without a failure the sheet opens with none shown.
void LiveKillSwitch::openInstallSheet(QWidget* page, const std::optional<QString>& failure, std::function<void()> onInstalled) {
    std::optional<KillSwitchInstallFailureCopy> initial;
    if (failure) {
        // The quiet install's own failure comes back as its text: the sheet shows it whole, with the
        // refusing side's words and the settings button.
        const bool quiet = lastQuietFailure_ && AppLanguage::localizedForCurrentChoice(lastQuietFailure_->explanation) == *failure;
        // Text that matches the remembered failure brings back its whole copy; any other text is
        // shown alone. The match is made in the language in use now, so if the language has
        // changed since the quiet install, its text no longer matches and is shown as plain text.
        initial = quiet ? *lastQuietFailure_ : KillSwitchInstallFailureCopy{failure->toStdString(), false, std::nullopt};
    }
    presentKillSwitchInstallSheet(coordinator_, *dependencies_, configuration_.extensionManager(), page, std::move(initial),
                                  std::move(onInstalled));
}

} // namespace muvelo
