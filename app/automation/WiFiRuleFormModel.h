#pragma once

// The form that adds one Wi-Fi rule: a name, checked while it is typed against every configuration's
// names, and the configuration it activates. It only adds; a name some configuration already holds is
// refused. A save that fails keeps the form open and says why under the name. Main actor only.

#ifndef Q_MOC_RUN
#include "app/automation/AutomationPageModel.h"
#include "app/automation/WiFiMonitorService.h"
#include "app/configuration/EditingEnvironment.h"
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

class WiFiRuleFormModel : public QObject {
    Q_OBJECT
public:
    // An interface text and, for "Already assigned to "%1"", the configuration's name.
    struct Message {
        std::string text;
        std::optional<std::string> argument;
        friend bool operator==(const Message&, const Message&) = default;
    };

    // The store, the editing environment and the monitor outlive the model.
    WiFiRuleFormModel(std::shared_ptr<ModelContainer> store, EditingEnvironment& editing, WiFiMonitorService& monitor,
                      MainActor actor = MainActor::current(), QObject* parent = nullptr);

    const std::vector<AutomationConfigurationChoice>& configurations() const noexcept { return configurations_; }
    const std::string& ssidInput() const noexcept { return ssidInput_; }
    const std::optional<UUID>& selectedConfigID() const noexcept { return selectedConfigID_; }
    // The joined network, shown only while the permission is granted and a name is known.
    std::optional<std::string> currentNetwork() const;
    bool canUseCurrentNetwork() const;
    // The warning under the name: none for an acceptable, empty or blank name.
    std::optional<Message> validationMessage() const;
    bool canSave() const;
    // Why the last "Add" did not save; cleared by the next edit.
    const std::optional<Message>& saveFailure() const noexcept { return saveFailure_; }

    void setSSIDInput(std::string text);
    void useCurrentNetwork();
    void selectConfiguration(const UUID& id);
    // The first active configuration, else the first; none without configurations.
    void preselectConfiguration();
    // True when the rule was stored and the form is to close.
    bool saveRule();

    void reload();

signals:
    void changed();

private:
    std::vector<AppConfiguration> current();
    void failSave(const std::string& reason);

    std::shared_ptr<ModelContainer> store_;
    EditingEnvironment& editing_;
    WiFiMonitorService& monitor_;
    MainActor actor_;
    std::vector<AutomationConfigurationChoice> configurations_;
    std::vector<AppConfiguration> live_;
    std::string ssidInput_;
    std::optional<UUID> selectedConfigID_;
    std::optional<Message> saveFailure_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
