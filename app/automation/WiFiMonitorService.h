#pragma once

// The app's Wi-Fi monitor: follows whether this computer's network path uses Wi-Fi and the name of the
// Wi-Fi network it is joined to, and, while automatic switching is on, makes the configuration the
// Wi-Fi triggers pick the active one. One switch attempt per network join. Main actor only.

#ifndef Q_MOC_RUN
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardAutomation.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/LogThrottle.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// What the monitor reads of this computer's Wi-Fi.
class WiFiNetwork {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // On the main actor; whether the network path now uses a Wi-Fi interface.
        virtual void pathUpdated(bool usesWiFi) = 0;
    };
    virtual ~WiFiNetwork() = default;
    // Delivers path updates to `observer` from now on, the first one soon after; the observer
    // outlives the network.
    virtual void start(Observer& observer) = 0;
    // The joined network's name as last known; none without a Wi-Fi device or network. Never blocks.
    virtual std::optional<std::string> currentSSID() = 0;
};

// The configuration switch the monitor asks: true when the configuration is active afterwards.
class WiFiConfigurationSwitch {
public:
    virtual ~WiFiConfigurationSwitch() = default;
    virtual asio::awaitable<bool> switchTo(UUID id) = 0;
};

// Asking for the permission to read the network's name. On this platform none is needed.
class LocationPermission {
public:
    virtual ~LocationPermission() = default;
    virtual void requestWhenInUse() = 0;
};

enum class LocationStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorizedAlways = 3 };

class WiFiMonitorService : public QObject, public WiFiNetwork::Observer, public DashboardWiFi {
    Q_OBJECT
public:
    static constexpr const char* autoActivateKey = "autoActivateConfiguration";
    static constexpr const char* legacyAutoActivateKey = "autoActivateScene";

    // Everything handed here outlives the service.
    WiFiMonitorService(WiFiNetwork& network, WiFiConfigurationSwitch& switcher, LocationPermission& permission,
                       ActivityLogger& activity, platform::defaults::UserDefaults& defaults,
                       MainActor actor = MainActor::current(), QObject* parent = nullptr);
    ~WiFiMonitorService() override;

    std::optional<std::string> currentSSID() override { return currentSSID_; }
    bool autoActivateEnabled() override { return autoActivateEnabled_; }
    std::shared_ptr<void> followChanges(std::function<void()> changed) override;
    bool isMonitoring() const noexcept { return isMonitoring_; }
    int locationStatus() const noexcept { return locationStatus_; }
    bool isLocationDenied() const noexcept;
    const std::optional<std::string>& lastKnownSSID() const noexcept { return lastKnownSSID_; }

    // Stored on every assignment; starts no read and no switch.
    void setAutoActivateEnabled(bool enabled);
    void setModelContainer(std::shared_ptr<ModelContainer> container) { modelContainer_ = std::move(container); }
    void setLocationStatus(int status);

    void startMonitoring();
    void requestLocationPermission();
    // The permission changed to `status` (the raw values of LocationStatus; others are unknown).
    void locationAuthorizationChanged(int status);

    void pathUpdated(bool usesWiFi) override;

    // "notDetermined", "restricted", "denied", "authorizedAlways", else "unknown(N)".
    static std::string locationStatusText(int status);

signals:
    void currentSSIDChanged();
    void isMonitoringChanged();
    void locationStatusChanged();
    void autoActivateEnabledChanged();

private:
    bool authorized() const noexcept { return locationStatus_ == static_cast<int>(LocationStatus::authorizedAlways); }
    void scheduleSSIDRefresh();
    void refreshSSID();
    void setCurrentSSID(std::optional<std::string> ssid);
    asio::awaitable<void> handleSSIDChange(std::string ssid);

    WiFiNetwork& network_;
    WiFiConfigurationSwitch& switcher_;
    LocationPermission& permission_;
    ActivityLogger& activity_;
    platform::defaults::UserDefaults& defaults_;
    MainActor actor_;
    std::optional<std::string> currentSSID_;
    bool isMonitoring_ = false;
    int locationStatus_ = static_cast<int>(LocationStatus::notDetermined);
    bool autoActivateEnabled_ = true;
    std::shared_ptr<ModelContainer> modelContainer_;
    std::optional<std::string> lastKnownSSID_;
    std::optional<platform::runtime::Task<void>> switchDebounceTask_;
    platform::runtime::Seconds debounceInterval_{2.0};
    LogThrottle noisySSIDLogThrottle_;
    // Lets a task that outlived the service end without touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
