#include "app/killswitch/KillSwitchWatchServices.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/window/UserNotifier.h"

namespace muvelo {

class KillSwitchWatchServices::HoldWorld final : public KillSwitchHoldWatch::Dependencies {
public:
    HoldWorld(KillSwitchCoordinator& coordinator, ExtensionManager& extension, UserNotifier& notifier,
              ActivityLogger& activity, const KillSwitchRunningApps& runningApps)
        : coordinator_(coordinator), extension_(extension), notifier_(notifier), activity_(activity),
          runningApps_(runningApps) {}

    std::optional<ExtensionState> extensionState() override {
        if (!extension_.stateKnown()) return std::nullopt;
        return extension_.state();
    }
    bool needsUpgrade() override { return extension_.needsUpgrade(); }
    // A read of the filter under way may still find that MuveloCore no longer answers for it.
    bool isSettling() override { return extension_.isTransitionUnderWay() || coordinator_.isReadingFilter(); }
    std::optional<RoutingConfiguration> heldRouting() override { return coordinator_.heldRouting(); }
    int heldApps() override { return coordinator_.heldAppCount(); }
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
        watch_->extensionStateChanged(extension_.state());
    });
    connect(&extension, &ExtensionManager::stateKnownChanged, this, [this] {
        if (extension_.stateKnown()) announcer_->stateBecameKnown();
    });
    connect(&coordinator, &KillSwitchCoordinator::shortfallFound, this,
            [this](KillSwitchShortfall shortfall) { announcer_->announce(shortfall); });
    connect(&coordinator, &KillSwitchCoordinator::holdEnded, this, [this] { watch_->takeNoticeBack(); });
}

KillSwitchWatchServices::~KillSwitchWatchServices() = default;

void KillSwitchWatchServices::start() {
    if (watch_->isStarted()) return;
    hostCheck_->extensionStateChanged(extension_.state());
    watch_->extensionStateChanged(extension_.state());
    watch_->start();
    hostCheck_->start();
}

} // namespace muvelo
