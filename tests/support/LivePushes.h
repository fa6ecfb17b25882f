#pragma once

// A live app test's editing environment: the app's own, over the manager's push client, the
// switch service and sources over a secret store of the test's, counting the pushes it starts and
// those that ended, so the test asks MuveloCore only once an edit has reached it.

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/entities/KeychainService.h"
#include "app/extension/ExtensionManager.h"
#include "app/shell/MainActor.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/runtime/Executor.h"
#include "tests/support/QtApplication.h"

#include <chrono>
#include <memory>

namespace muvelo::testsupport {

class LivePushes final : public EditingEnvironment {
public:
    explicit LivePushes(ExtensionManager& manager)
        : keychain_(std::make_shared<platform::keychain::testing::InMemoryKeychain>()), client_(ExtensionPushClient::over(manager)),
          sources_(platform::runtime::Executor::shared().executor(), keychain_),
          switches_(ActiveConfigurationPush(*client_, sources_), followUp_, manager.activity(), manager.recoveryHold()),
          live_(*client_, switches_, sources_, manager.activity(), MainActor::current()) {}

    KeychainService& keychain() noexcept { return keychain_; }
    int started() const noexcept { return *started_; }
    // True once every push started so far has ended, within `patience`.
    bool settled(std::chrono::seconds patience = std::chrono::seconds(60)) {
        return eventuallyProcessingEvents([&] { return *finished_ == *started_; }, patience);
    }

    void save(platform::store::ModelContext& context) override { live_.save(context); }
    void recordActivity(ActivityLogCategory category, const std::string& title, const std::optional<std::string>& details) override {
        live_.recordActivity(category, title, details);
    }
    PushTask startPush(ExtensionPush push, platform::store::ModelContext& context) override {
        ++*started_;
        PushTask task = live_.startPush(push, context);
        auto finished = finished_;
        (void)PushTask::spawn(MainActor::current().executor(), [task, finished] { return countWhenEnded(task, finished); });
        return task;
    }
    Date now() override { return live_.now(); }
    void activeConfigurationEdited() override { live_.activeConfigurationEdited(); }

private:
    struct NoFollowUp final : ConfigurationSwitchService::FollowUp {
        void scheduleCoexistenceRecheck() override {}
    };
    static asio::awaitable<void> countWhenEnded(PushTask push, std::shared_ptr<int> finished) {
        try {
            co_await push.value();
        } catch (const std::exception&) {
        }
        ++*finished;
    }

    KeychainService keychain_;
    std::shared_ptr<ExtensionPushClient> client_;
    ActiveConfigurationPush::LiveSources sources_;
    NoFollowUp followUp_;
    ConfigurationSwitchService switches_;
    LiveEditingEnvironment live_;
    std::shared_ptr<int> started_ = std::make_shared<int>(0), finished_ = std::make_shared<int>(0);
};

} // namespace muvelo::testsupport
