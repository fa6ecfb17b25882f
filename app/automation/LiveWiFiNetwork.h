#pragma once

// This computer's Wi-Fi as the Wi-Fi monitor reads it on Linux: the shared path watch says whether a
// Wi-Fi link carries the path, and NetworkManager names the joined network. The name is read on the
// watch's own queue and kept, so the main thread never waits on D-Bus; NetworkManager's property
// changes (a new network on the same link) are followed on a thread of their own, which reads the
// name again and tells the observer as a path update.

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
    // NetworkManager on the system bus when `busAddress` is empty; the shared path watch unless a
    // monitor is handed.
    explicit LiveWiFiNetwork(MainActor actor = MainActor::current(), std::string busAddress = "",
                             std::shared_ptr<platform::net::PathMonitor> pathMonitor = nullptr);
    ~LiveWiFiNetwork() override;

    void start(Observer& observer) override;
    std::optional<std::string> currentSSID() override;

private:
    struct Shared {
        explicit Shared(const std::string& busAddress) : networkManager(busAddress) {}
        std::mutex mutex;
        std::optional<std::string> ssid;
        bool usesWiFi = false;
        platform::system::NetworkManagerWiFi networkManager;
        bool alive = true;
    };
    void followChanges(Observer& observer);

    MainActor actor_;
    std::string busAddress_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(busAddress_);
    std::shared_ptr<platform::net::PathMonitor> handedMonitor_;
    std::shared_ptr<platform::net::PathMonitor> pathMonitor_;
    std::unique_ptr<platform::system::NetworkManagerChangeWatch> changes_;
};

// Location permission is not needed to read the network's name here: nothing to ask.
class NoLocationPermission final : public LocationPermission {
public:
    void requestWhenInUse() override {}
};

} // namespace muvelo
