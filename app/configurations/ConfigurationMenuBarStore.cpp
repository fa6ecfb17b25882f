#include "app/configurations/ConfigurationMenuBarStore.h"

#include "app/shell/LeastVersionCalls.h"

#include <stdexcept>

namespace muvelo {

// Nothing is stored, so nothing can be edited: an edit is refused, never reported as made.
void ConfigurationMenuBarStore::updateDefault(const Configuration&, ProxyMode, std::optional<UUID>) {
    throw std::runtime_error("the configuration store cannot be edited yet");
}

void ConfigurationMenuBarStore::saveSelection(const UUID&, const std::optional<OutboundReference>&) {
    throw std::runtime_error("the configuration store cannot be edited yet");
}

void ConfigurationMenuBarStore::startRoutingPush() {
    LeastVersionCalls::record("ConfigurationSwitchService.pushRouting");
}

} // namespace muvelo
