/*
 * Each operation here notes its call with LeastVersionCalls and does nothing more: switchTo
 * answers false whatever identifier it gets, and activeConfigurationChanged is not emitted.
 */
#include "app/configurations/ConfigurationSwitchService.h"

#include "app/shell/LeastVersionCalls.h"

namespace muvelo {

ConfigurationSwitchService& ConfigurationSwitchService::shared() {
    // Allocated once and not deleted, so no static destructor runs for this QObject at exit.
    static ConfigurationSwitchService* service = new ConfigurationSwitchService();
    return *service;
}

void ConfigurationSwitchService::refresh() {
    LeastVersionCalls::record("ConfigurationSwitchService.refresh");
}

asio::awaitable<void> ConfigurationSwitchService::pushActiveConfiguration() {
    LeastVersionCalls::record("ConfigurationSwitchService.pushActiveConfiguration");
    co_return;
}

asio::awaitable<bool> ConfigurationSwitchService::switchTo(std::string configurationID) {
    LeastVersionCalls::record("ConfigurationSwitchService.switchTo " + configurationID);
    co_return false;
}

} // namespace muvelo
