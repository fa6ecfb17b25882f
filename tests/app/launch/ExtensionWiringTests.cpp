// The app's composition gives the extension manager every service it calls.
#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ConfigurationWiring.h"
#include "app/launch/ExtensionWiring.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ExtensionWiring, TheLiveServicesLeaveNoHookUnset) {
    EXPECT_EQ(liveExtensionServices(ProxyStartupService::shared(), HeartbeatService::shared()).missing(),
              std::vector<std::string>{});
    EXPECT_EQ(ExtensionServices{}.missing().size(), 17u) << "every hook is counted";
}

TEST(ExtensionWiring, TheConfigurationsHooksAreAllSetByTheComposition) {
    ExtensionPushClient::setShared(nullptr);
    ProxyServerProfile::setKeychainPasswordReader({});
    EXPECT_EQ(missingConfigurationHooks().size(), 2u) << "every hook is counted";
    wireConfiguration(ExtensionManager::shared(), ProxyStartupService::shared());
    EXPECT_EQ(missingConfigurationHooks(), std::vector<std::string>{});
    ExtensionPushClient::setShared(nullptr);
    ProxyServerProfile::setKeychainPasswordReader({});
}

} // namespace
} // namespace muvelo
