#pragma once

// The app's editing environment: the context saved as it is, activity recorded on the activity log,
// pushes performed on the main actor through the extension's push client and the switch service, the
// main actor's wall clock. Main actor only.

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/shell/MainActor.h"

namespace muvelo {

class ConfigurationSwitchService;
class ExtensionPushClient;

class LiveEditingEnvironment final : public EditingEnvironment {
public:
    // All four are kept by reference and outlive the environment; `sources` gives the settings a
    // default-rule push sends after the rule.
    LiveEditingEnvironment(ExtensionPushClient& client, ConfigurationSwitchService& switches,
                           ActiveConfigurationPush::Sources& sources, ActivityLogger& activity, MainActor actor);

    void save(platform::store::ModelContext& context) override;
    // An info entry at the current time.
    void recordActivity(ActivityLogCategory category, const std::string& title,
                        const std::optional<std::string>& details) override;
    PushTask startPush(ExtensionPush push, platform::store::ModelContext& context) override;
    Date now() override;
    void activeConfigurationEdited() override;

    // Sends it; every failure is logged on "ipc" and absorbed.
    asio::awaitable<void> perform(ExtensionPush push, platform::store::ModelContext& context);

private:
    // One proxy's or the default rule's push, its turn in the switch service's queue come.
    asio::awaitable<void> performInQueue(ExtensionPush push, platform::store::ModelContext& context);
    asio::awaitable<void> pushDefaultRule(const UUID& id, platform::store::ModelContext& context);

    ExtensionPushClient& client_;
    ConfigurationSwitchService& switches_;
    ActiveConfigurationPush::Sources& sources_;
    ActivityLogger& activity_;
    MainActor actor_;
};

} // namespace muvelo
