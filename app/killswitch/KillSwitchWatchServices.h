#pragma once

// The hold watch, the shortfall announcement and the check that MuveloCore still answers for the filter,
// as the running app has them: over the coordinator, the extension manager, this computer's running
// programs, the activity log and the notifier, and connected to the signals that drive them. Made once
// by the launch after the coordinator has started. Main actor only.

#include "app/killswitch/HeldAppMatching.h"
#include "app/killswitch/KillSwitchHoldWatch.h"
#include "app/killswitch/KillSwitchHostCheck.h"
#include "app/killswitch/KillSwitchShortfallAnnouncer.h"

#include <QObject>

#include <memory>

namespace muvelo {

class ActivityLogger;
class ExtensionManager;
class KillSwitchCoordinator;
class UserNotifier;

class KillSwitchWatchServices : public QObject {
    Q_OBJECT
public:
    struct Timing {
        KillSwitchHoldWatch::Timing hold;
        KillSwitchHostCheck::Timing hostCheck;
    };

    // Everything handed in outlives the services.
    KillSwitchWatchServices(KillSwitchCoordinator& coordinator, ExtensionManager& extension, UserNotifier& notifier,
                            ActivityLogger& activity, const KillSwitchRunningApps& runningApps, Timing timing = {},
                            MainActor actor = MainActor::current(), QObject* parent = nullptr);
    ~KillSwitchWatchServices() override;

    // Starts the hold watch and the host check (once).
    void start();
    KillSwitchHoldWatch& holdWatch() noexcept { return *watch_; }
    KillSwitchShortfallAnnouncer& announcer() noexcept { return *announcer_; }
    KillSwitchHostCheck& hostCheck() noexcept { return *hostCheck_; }

private:
    class HoldWorld;
    class ShortfallWorld;

    ExtensionManager& extension_;
    std::unique_ptr<HoldWorld> holdWorld_;
    std::unique_ptr<ShortfallWorld> shortfallWorld_;
    std::unique_ptr<KillSwitchHoldWatch> watch_;
    std::unique_ptr<KillSwitchShortfallAnnouncer> announcer_;
    std::unique_ptr<KillSwitchHostCheck> hostCheck_;
};

} // namespace muvelo
