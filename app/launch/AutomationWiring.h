#pragma once

// The app's Wi-Fi monitor over this computer's Wi-Fi, switching through the configuration switch
// service. The app graph holds it; it watches from start() (the app delegate's, shortly after launching)
// until the app quits.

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
    // Over the switch service's store as it is now; a second call does nothing.
    void start();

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
    bool started_ = false;
};

} // namespace muvelo
