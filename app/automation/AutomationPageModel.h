#pragma once

// The Automation page's state: the Wi-Fi rules (each name a configuration lists, in configuration
// order), the configuration for every other Wi-Fi network, the automatic-switching toggle and the
// location permission. It keeps no data of its own: it follows the configuration store and the Wi-Fi
// monitor. Main actor only.

#ifndef Q_MOC_RUN
#include "app/automation/WiFiMonitorService.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// One configuration as the page's pickers and lists show it.
struct AutomationConfigurationChoice {
    UUID id;
    std::string name;
    std::string icon;
    bool isActive = false;
    friend bool operator==(const AutomationConfigurationChoice&, const AutomationConfigurationChoice&) = default;
};

// The configurations of the store by ascending sortOrder alone (equal orders keep the store's order).
std::vector<AppConfiguration> automationConfigurations(platform::store::ModelContext& context);

class AutomationPageModel : public QObject {
    Q_OBJECT
public:
    struct Rule {
        std::string ssid;
        AutomationConfigurationChoice configuration;
        friend bool operator==(const Rule&, const Rule&) = default;
    };
    enum class Location { authorized, refused, undecided };

    // The store, the editing environment and the monitor outlive the model.
    AutomationPageModel(std::shared_ptr<ModelContainer> store, EditingEnvironment& editing, WiFiMonitorService& monitor,
                        MainActor actor = MainActor::current(), QObject* parent = nullptr);

    const std::vector<Rule>& rules() const noexcept { return rules_; }
    const std::vector<AutomationConfigurationChoice>& configurations() const noexcept { return configurations_; }
    const std::optional<UUID>& otherNetworksTarget() const noexcept { return otherNetworksTarget_; }
    bool autoActivateEnabled() const { return monitor_.autoActivateEnabled(); }
    Location location() const;
    // Why the last removal or choice failed, shown under the rules until the next one succeeds: the
    // interface text of what failed ("Failed to remove Wi-Fi rule: ") and the reason as told.
    struct Failure {
        std::string what;
        std::string reason;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    const std::optional<Failure>& failure() const noexcept { return failure_; }

    // Writes nothing when the monitor already holds the value.
    void setAutoActivateEnabled(bool enabled);
    // Drops every entry of the name from the configuration; false (with failure() set) when the name
    // is no longer there or the save failed (then nothing is changed).
    bool removeRule(const std::string& ssid, const UUID& configurationID);
    // None, or an id that matches no configuration: no configuration for other networks.
    bool selectOtherNetworksConfiguration(const std::optional<UUID>& id);
    void requestLocationPermission() { monitor_.requestLocationPermission(); }

    platform::store::ModelContext& context() { return store_->mainContext(); }
    const std::shared_ptr<ModelContainer>& storeContainer() const noexcept { return store_; }
    EditingEnvironment& editing() noexcept { return editing_; }
    WiFiMonitorService& monitor() noexcept { return monitor_; }

    void reload();

signals:
    void changed();

private:
    std::shared_ptr<ModelContainer> store_;
    EditingEnvironment& editing_;
    WiFiMonitorService& monitor_;
    MainActor actor_;
    std::vector<Rule> rules_;
    std::vector<AutomationConfigurationChoice> configurations_;
    std::optional<UUID> otherNetworksTarget_;
    std::optional<Failure> failure_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
