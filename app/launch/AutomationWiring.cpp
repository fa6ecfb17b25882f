#include "app/launch/AutomationWiring.h"

namespace muvelo {

LiveAutomation::LiveAutomation(ConfigurationSwitchService& switches, ActivityLogger& activity,
                               platform::defaults::UserDefaults& defaults, MainActor actor)
    : switches_(switches), actor_(actor), network_(actor), switch_(switches),
      monitor_(network_, switch_, permission_, activity, defaults, actor) {
    // Reading the network's name needs no permission on this platform.
    monitor_.setLocationStatus(static_cast<int>(LocationStatus::authorizedAlways));
    start_ = platform::runtime::Task<void>::spawn(actor_.executor(), [this]() -> asio::awaitable<void> {
        const bool waited = co_await platform::runtime::sleepUnlessCancelled(
            platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, actor_.clock());
        if (!waited) co_return;
        monitor_.setModelContainer(switches_.modelContainer());
        monitor_.startMonitoring();
    });
}

LiveAutomation::~LiveAutomation() {
    if (start_) start_->cancel();
}

} // namespace muvelo
