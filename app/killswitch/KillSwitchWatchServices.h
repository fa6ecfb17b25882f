#pragma once

// The hold watch and the shortfall announcement as the running app has them: over the coordinator, the
// extension manager, this computer's running programs, the activity log and the notifier, and connected
// to the signals that drive them. Made once by the launch after the coordinator has started. Main actor only.

#include "app/killswitch/HeldAppMatching.h"
#include "app/killswitch/KillSwitchHoldWatch.h"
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
    // Everything handed in outlives the services.
    KillSwitchWatchServices(KillSwitchCoordinator& coordinator, ExtensionManager& extension, UserNotifier& notifier,
                            ActivityLogger& activity, const KillSwitchRunningApps& runningApps,
                            MainActor actor = MainActor::current(), QObject* parent = nullptr);
    ~KillSwitchWatchServices() override;

    // Starts the hold watch (once).
    void start();
    KillSwitchHoldWatch& holdWatch() noexcept { return *watch_; }
    KillSwitchShortfallAnnouncer& announcer() noexcept { return *announcer_; }

private:
    class HoldWorld;
    class ShortfallWorld;

    ExtensionManager& extension_;
    std::unique_ptr<HoldWorld> holdWorld_;
    std::unique_ptr<ShortfallWorld> shortfallWorld_;
    std::unique_ptr<KillSwitchHoldWatch> watch_;
    std::unique_ptr<KillSwitchShortfallAnnouncer> announcer_;
};

} // namespace muvelo
