#pragma once

// The app's Wi-Fi monitor over this computer's Wi-Fi, switching through the configuration switch
// service. It starts watching one second after it is made and watches until the app quits.

#include "app/automation/LiveWiFiNetwork.h"
#include "app/automation/WiFiMonitorService.h"
#include "app/configuration/ConfigurationSwitchService.h"

#include <memory>
#include <optional>

namespace muvelo {

class LiveAutomation {
public:
    // The switch service, the activity log and the defaults outlive this.
    LiveAutomation(ConfigurationSwitchService& switches, ActivityLogger& activity, platform::defaults::UserDefaults& defaults,
                   MainActor actor = MainActor::current());
    ~LiveAutomation();

    WiFiMonitorService& wifi() noexcept { return monitor_; }

private:
    class Switch final : public WiFiConfigurationSwitch {
    public:
        explicit Switch(ConfigurationSwitchService& switches) : switches_(switches) {}
        asio::awaitable<bool> switchTo(UUID id) override { co_return co_await switches_.switchTo(id); }

    private:
        ConfigurationSwitchService& switches_;
    };

    ConfigurationSwitchService& switches_;
    MainActor actor_;
    LiveWiFiNetwork network_;
    Switch switch_;
    NoLocationPermission permission_;
    WiFiMonitorService monitor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<platform::runtime::Task<void>> start_;
};

} // namespace muvelo
