/*
 * Builds the Wi-Fi monitor over the network, switch and permission members declared before it, and
 * starts it at most once.
 */
#include "app/launch/AutomationWiring.h"

namespace muvelo {

LiveAutomation::LiveAutomation(ConfigurationSwitchService& switches, ActivityLogger& activity,
                               platform::defaults::UserDefaults& defaults, MainActor actor)
    : switches_(switches), actor_(actor), network_(actor), switch_(switches),
      monitor_(network_, switch_, permission_, activity, defaults, actor) {
    // Reading the network's name needs no permission on this platform.
    monitor_.setLocationStatus(static_cast<int>(LocationStatus::authorizedAlways));
}

void LiveAutomation::start() {
    if (started_) return;
    started_ = true;
    // The monitor gets the store before it starts watching, as it stands at this call.
    monitor_.setModelContainer(switches_.modelContainer());
    monitor_.startMonitoring();
}

LiveAutomation::~LiveAutomation() = default;

} // namespace muvelo
