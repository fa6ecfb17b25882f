#pragma once

// This computer's Wi-Fi as the Wi-Fi monitor reads it on Linux: the shared path watch says whether a
// Wi-Fi link carries the path, and NetworkManager names the joined network. The name is read on the
// watch's own queue and kept, so the main thread never waits on D-Bus.

#include "app/automation/WiFiMonitorService.h"
#include "app/shell/MainActor.h"
#include "platform/net/PathMonitor.h"
#include "platform/system/NetworkManagerWiFi.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class LiveWiFiNetwork final : public WiFiNetwork {
public:
    explicit LiveWiFiNetwork(MainActor actor = MainActor::current());
    ~LiveWiFiNetwork() override;

    void start(Observer& observer) override;
    std::optional<std::string> currentSSID() override;

private:
    struct Shared {
        std::mutex mutex;
        std::optional<std::string> ssid;
        platform::system::NetworkManagerWiFi networkManager;
        bool alive = true;
    };
    MainActor actor_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<platform::net::PathMonitor> pathMonitor_;
};

// Location permission is not needed to read the network's name here: nothing to ask.
class NoLocationPermission final : public LocationPermission {
public:
    void requestWhenInUse() override {}
};

} // namespace muvelo
