#include "app/launch/AutomationWiring.h"

namespace muvelo {

LiveAutomation::LiveAutomation(ConfigurationSwitchService& switches, ActivityLogger& activity,
                               platform::defaults::UserDefaults& defaults, MainActor actor)
    : switches_(switches), actor_(actor), network_(actor), switch_(switches),
      monitor_(network_, switch_, permission_, activity, defaults, actor) {
    // Reading the network's name needs no permission on this platform.
    monitor_.setLocationStatus(static_cast<int>(LocationStatus::authorizedAlways));
    std::weak_ptr<bool> alive = alive_;
    platform::runtime::Clock* clock = &actor_.clock();
    // Touches nothing of this before the first check: the task may first run after this is gone.
    start_ = platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive, clock]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        const bool waited = co_await platform::runtime::sleepUnlessCancelled(
            platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, *clock);
        if (!waited || alive.expired()) co_return;
        monitor_.setModelContainer(switches_.modelContainer());
        monitor_.startMonitoring();
    });
}

LiveAutomation::~LiveAutomation() {
    alive_.reset();
    if (start_) start_->cancel();
}

} // namespace muvelo
