#include "app/killswitch/KillSwitchWatchServices.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/window/UserNotifier.h"

namespace muvelo {

namespace {

// The extension's state as the kill switch reads it: root's MuveloCore gone outside the app (stopped or
// killed, its return awaited) is installed, only not running, and its held apps are refused meanwhile.
ExtensionState killSwitchReadState(const ExtensionManager& extension) {
    return extension.coreStoppedOutside() ? ExtensionState(ExtensionState::installed) : extension.state();
}

} // namespace

class KillSwitchWatchServices::HoldWorld final : public KillSwitchHoldWatch::Dependencies {
public:
    HoldWorld(KillSwitchCoordinator& coordinator, ExtensionManager& extension, UserNotifier& notifier,
              ActivityLogger& activity, const KillSwitchRunningApps& runningApps)
        : coordinator_(coordinator), extension_(extension), notifier_(notifier), activity_(activity),
          runningApps_(runningApps) {}

    std::optional<ExtensionState> extensionState() override {
        if (!extension_.stateKnown()) return std::nullopt;
        return killSwitchReadState(extension_);
    }
    bool needsUpgrade() override { return extension_.needsUpgrade(); }
    // A read of the filter under way may still find that MuveloCore no longer answers for it.
    bool isSettling() override { return extension_.isTransitionUnderWay() || coordinator_.isReadingFilter(); }
    // While root's MuveloCore is gone nothing answers for its filter, but MuveloFilter holds the kill
    // switch's apps whenever MuveloCore does not serve: the filter as last read holds them.
    std::optional<RoutingConfiguration> heldRouting() override {
        if (heldByFilterAlone()) return coordinator_.carriedRouting();
        return coordinator_.heldRouting();
    }
    int heldApps() override { return heldByFilterAlone() ? coordinator_.protectedAppCount() : coordinator_.heldAppCount(); }
    std::vector<KillSwitchWatchedApp> runningApps() override { return runningApps_.read(); }
    void post(const KillSwitchHoldNotice& notice) override {
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::extension, "Kill Switch Holding", notice.message());
        if (const auto* one = std::get_if<KillSwitchHoldNotice::App>(&notice.subject))
            notifier_.notifyKillSwitchHolding(one->name, false, notice.startNeedsUpdate);
        else
            notifier_.notifyKillSwitchHolding(std::get<KillSwitchHoldNotice::Apps>(notice.subject).first, true,
                                              notice.startNeedsUpdate);
    }
    void withdraw() override { notifier_.withdraw(UserNotificationKind::killSwitchHolding); }

private:
    bool heldByFilterAlone() const {
        return extension_.awaitingCoreReturn() && coordinator_.filter() == KillSwitchFilterState::enabled;
    }

    KillSwitchCoordinator& coordinator_;
    ExtensionManager& extension_;
    UserNotifier& notifier_;
    ActivityLogger& activity_;
    const KillSwitchRunningApps& runningApps_;
};

class KillSwitchWatchServices::ShortfallWorld final : public KillSwitchShortfallAnnouncer::Sources {
public:
    ShortfallWorld(KillSwitchCoordinator& coordinator, ExtensionManager& extension, UserNotifier& notifier,
                   ActivityLogger& activity)
        : coordinator_(coordinator), extension_(extension), notifier_(notifier), activity_(activity) {}

    bool stateKnown() override { return extension_.stateKnown(); }
    ExtensionState extensionState() override { return extension_.state(); }
    std::optional<KillSwitchShortfall> currentShortfall() override { return coordinator_.shortfall(); }
    void record(const KillSwitchShortfall& shortfall, const std::string& details) override {
        activity_.record(ActivityLogLevel::warning, ActivityLogCategory::extension, killSwitchShortfallTitle(shortfall.cause),
                         details);
    }
    void notify(const KillSwitchShortfall& shortfall) override {
        // The notifier's notice asks to enable the filter, which is no fix for a silent MuveloCore: the
        // entry and the dashboard's card tell that one.
        if (shortfall.cause == KillSwitchShortfall::Cause::unanswered) return;
        notifier_.notifyKillSwitchNotInEffect();
    }

private:
    KillSwitchCoordinator& coordinator_;
    ExtensionManager& extension_;
    UserNotifier& notifier_;
    ActivityLogger& activity_;
};

KillSwitchWatchServices::KillSwitchWatchServices(KillSwitchCoordinator& coordinator, ExtensionManager& extension,
                                                 UserNotifier& notifier, ActivityLogger& activity,
                                                 const KillSwitchRunningApps& runningApps, Timing timing, MainActor actor,
                                                 QObject* parent)
    : QObject(parent), extension_(extension),
      holdWorld_(std::make_unique<HoldWorld>(coordinator, extension, notifier, activity, runningApps)),
      shortfallWorld_(std::make_unique<ShortfallWorld>(coordinator, extension, notifier, activity)),
      watch_(std::make_unique<KillSwitchHoldWatch>(timing.hold, *holdWorld_, actor)),
      announcer_(std::make_unique<KillSwitchShortfallAnnouncer>(*shortfallWorld_)),
      hostCheck_(std::make_unique<KillSwitchHostCheck>(coordinator, timing.hostCheck, actor)) {
    connect(&extension, &ExtensionManager::stateChanged, this, [this] {
        // The check first: its read of the filter is under way when the watch's look asks.
        hostCheck_->extensionStateChanged(extension_.state());
        watch_->extensionStateChanged(killSwitchReadState(extension_));
    });
    connect(&extension, &ExtensionManager::stateKnownChanged, this, [this] {
        if (extension_.stateKnown()) announcer_->stateBecameKnown();
    });
    connect(&coordinator, &KillSwitchCoordinator::shortfallFound, this,
            [this](KillSwitchShortfall shortfall) { announcer_->announce(shortfall); });
    // A filter nothing answers for since root's MuveloCore went is still held by MuveloFilter: its apps
    // stay blocked, and the notice that says so stays.
    connect(&coordinator, &KillSwitchCoordinator::holdEnded, this, [this] {
        if (!extension_.awaitingCoreReturn()) watch_->takeNoticeBack();
    });
}

KillSwitchWatchServices::~KillSwitchWatchServices() = default;

void KillSwitchWatchServices::start() {
    if (watch_->isStarted()) return;
    hostCheck_->extensionStateChanged(extension_.state());
    watch_->extensionStateChanged(killSwitchReadState(extension_));
    watch_->start();
    hostCheck_->start();
}

} // namespace muvelo
