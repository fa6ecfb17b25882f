#include "app/automation/WiFiMonitorService.h"

#include "app/automation/WiFiSwitchTarget.h"
#include "app/diagnostics/WiFiMarks.h"
#include "app/entities/AppConfiguration.h"
#include "app/shell/AppLog.h"
#include "app/shell/AppLogMessages.h"
#include "shared/logging/PubLog.h"

#include <QPointer>

namespace muvelo {

namespace {

constexpr platform::runtime::Seconds noisyEventInterval{60};

std::string ssidDetail(std::string_view ssid) {
    return "ssid=" + markWiFiName(ssid);
}

} // namespace

WiFiMonitorService::WiFiMonitorService(WiFiNetwork& network, WiFiConfigurationSwitch& switcher,
                                       LocationPermission& permission, ActivityLogger& activity,
                                       platform::defaults::UserDefaults& defaults, MainActor actor, QObject* parent)
    : QObject(parent), network_(network), switcher_(switcher), permission_(permission), activity_(activity),
      defaults_(defaults), actor_(std::move(actor)), noisySSIDLogThrottle_(noisyEventInterval, actor_.clock()) {
    if (auto stored = defaults_.boolValue(autoActivateKey)) {
        autoActivateEnabled_ = *stored;
    } else if (auto legacy = defaults_.boolValue(legacyAutoActivateKey)) {
        autoActivateEnabled_ = *legacy;
    }
}

WiFiMonitorService::~WiFiMonitorService() {
    alive_.reset();
    if (switchDebounceTask_) switchDebounceTask_->cancel();
}

bool WiFiMonitorService::isLocationDenied() const noexcept {
    return locationStatus_ == static_cast<int>(LocationStatus::denied) ||
           locationStatus_ == static_cast<int>(LocationStatus::restricted);
}

std::string WiFiMonitorService::locationStatusText(int status) { return AppLogMessages::locationStatusName(status); }

void WiFiMonitorService::setAutoActivateEnabled(bool enabled) {
    const bool changed = autoActivateEnabled_ != enabled;
    autoActivateEnabled_ = enabled;
    defaults_.set(autoActivateKey, enabled);
    AppLog::data().debug(PubLog::formatEvent("wifi-auto-activate-toggle", enabled ? "enabled=true" : "enabled=false"));
    if (changed) emit autoActivateEnabledChanged();
}

std::shared_ptr<void> WiFiMonitorService::followChanges(std::function<void()> changed) {
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    connections->push_back(connect(this, &WiFiMonitorService::currentSSIDChanged, this, changed));
    connections->push_back(connect(this, &WiFiMonitorService::autoActivateEnabledChanged, this, changed));
    QPointer<WiFiMonitorService> self(this);
    return std::shared_ptr<void>(nullptr, [connections, self](void*) {
        if (!self) return;
        for (const QMetaObject::Connection& connection : *connections) QObject::disconnect(connection);
    });
}

void WiFiMonitorService::setLocationStatus(int status) {
    if (locationStatus_ == status) return;
    locationStatus_ = status;
    emit locationStatusChanged();
}

void WiFiMonitorService::setCurrentSSID(std::optional<std::string> ssid) {
    if (currentSSID_ == ssid) return;
    currentSSID_ = std::move(ssid);
    emit currentSSIDChanged();
}

void WiFiMonitorService::startMonitoring() {
    if (isMonitoring_) return;
    network_.start(*this);
    isMonitoring_ = true;
    emit isMonitoringChanged();
    AppLog::data().info("WiFiMonitorService started (location: " + locationStatusText(locationStatus_) + ")");
    if (authorized()) {
        refreshSSID();
    } else {
        AppLog::data().info("Wi-Fi SSID detection unavailable \u2014 Location Services not authorized");
    }
}

void WiFiMonitorService::pathUpdated(bool usesWiFi) {
    if (usesWiFi) {
        if (authorized()) scheduleSSIDRefresh();
        return;
    }
    const std::optional<std::string> previous = currentSSID_;
    setCurrentSSID(std::nullopt);
    lastKnownSSID_.reset();
    if (previous) AppLog::data().info("Wi-Fi disconnected (was: " + markWiFiName(*previous) + ")");
}

void WiFiMonitorService::scheduleSSIDRefresh() {
    if (switchDebounceTask_) switchDebounceTask_->cancel();
    std::weak_ptr<bool> alive = alive_;
    platform::runtime::Clock* clock = &actor_.clock();
    const platform::runtime::Seconds delay = debounceInterval_;
    // Touches nothing of this before the check: the task may first run after the service is gone.
    switchDebounceTask_ = platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive, clock, delay]() -> asio::awaitable<void> {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(delay, platform::runtime::ClockKind::continuous, *clock);
        if (!slept || alive.expired() || !*alive.lock()) co_return;
        refreshSSID();
    });
}

void WiFiMonitorService::refreshSSID() {
    if (!authorized()) {
        AppLog::data().debug(PubLog::formatEvent("wifi-ssid-read-skipped", "reason=location-not-authorized"));
        return;
    }
    const std::optional<std::string> ssid = network_.currentSSID();
    AppLog::data().debug(PubLog::formatEvent("wifi-ssid-read", ssid ? ssidDetail(*ssid) : "ssid=nil"));
    const std::optional<std::string> previous = currentSSID_;
    setCurrentSSID(ssid);
    if (!ssid || ssid->empty()) return;
    if (lastKnownSSID_ == ssid) return;
    lastKnownSSID_ = ssid;
    AppLog::data().info("Wi-Fi SSID changed: " + (previous ? markWiFiName(*previous) : std::string("none")) +
                        " \u2192 " + markWiFiName(*ssid));
    std::weak_ptr<bool> alive = alive_;
    std::string name = *ssid;
    platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive, name]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await handleSSIDChange(name);
    });
}

asio::awaitable<void> WiFiMonitorService::handleSSIDChange(std::string ssid) {
    const PubLog& log = AppLog::data();
    if (!autoActivateEnabled_) {
        if (noisySSIDLogThrottle_.shouldLog("auto-disabled-" + ssid)) {
            log.info(PubLog::formatEvent("wifi-switch-skipped-auto-disabled", ssidDetail(ssid)));
        }
        co_return;
    }
    if (!modelContainer_) co_return;
    std::vector<AppConfiguration> configurations;
    try {
        configurations = AppConfiguration::fetchAll(modelContainer_->mainContext());
    } catch (const std::exception& error) {
        log.errorEvent("wifi-switch-error", error.what());
        co_return;
    }
    const auto chosen = WiFiSwitchTarget::resolve(ssid, configurations);
    if (!chosen) {
        if (noisySSIDLogThrottle_.shouldLog("no-match-" + ssid)) {
            log.info(PubLog::formatEvent("wifi-switch-no-matching-config", ssidDetail(ssid)));
        }
        co_return;
    }
    const UUID id = chosen->configuration.id();
    const std::string configurationName = chosen->configuration.name();
    const bool forOtherNetworks = chosen->reason == WiFiSwitchTarget::Reason::otherNetworks;
    const std::string configDetail = ssidDetail(ssid) + ", config=" + configurationName;
    if (chosen->configuration.isActive()) {
        if (noisySSIDLogThrottle_.shouldLog("already-active-" + id.uuidString() + "-" + ssid)) {
            log.info(PubLog::formatEvent("wifi-switch-skipped-already-active", configDetail));
        }
        co_return;
    }
    log.info("Auto-switching to configuration \"" + configurationName + "\" for SSID " + markWiFiName(ssid) +
             (forOtherNetworks ? " (other Wi-Fi networks)" : ""));
    std::weak_ptr<bool> alive = alive_;
    const bool switched = co_await switcher_.switchTo(id);
    if (alive.expired() || !*alive.lock()) co_return;
    // Recorded once the switch has ended, so the activity log never claims a switch that did not happen.
    const std::string details = wifiSwitchText(ssid, configurationName, forOtherNetworks);
    const Date now = actor_.clock().wallNow();
    if (switched) {
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Auto Configuration Switch", details, now);
        log.info(PubLog::formatEvent("wifi-switch-succeeded", configDetail));
    } else {
        activity_.record(ActivityLogLevel::warning, ActivityLogCategory::app, "Auto Configuration Switch Failed", details,
                         now);
        log.errorEvent("wifi-switch-failed", configDetail);
    }
}

void WiFiMonitorService::locationAuthorizationChanged(int status) {
    setLocationStatus(status);
    if (authorized()) {
        AppLog::data().info("Location Services authorized \u2014 refreshing Wi-Fi SSID");
        refreshSSID();
    } else if (isLocationDenied()) {
        AppLog::data().info("Location Services denied \u2014 Wi-Fi auto-switch disabled");
        setCurrentSSID(std::nullopt);
        lastKnownSSID_.reset();
    }
}

void WiFiMonitorService::requestLocationPermission() {
    if (locationStatus_ == static_cast<int>(LocationStatus::notDetermined)) {
        AppLog::data().info("Requesting Location authorization...");
        permission_.requestWhenInUse();
        return;
    }
    AppLog::data().debug(PubLog::formatEvent("wifi-location-status-existing", locationStatusText(locationStatus_)));
}

} // namespace muvelo
