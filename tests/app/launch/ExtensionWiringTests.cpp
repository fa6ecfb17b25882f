// The app's composition gives the extension manager every service it calls.
#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ExtensionWiring, TheLiveServicesLeaveNoHookUnset) {
    EXPECT_EQ(liveExtensionServices(ProxyStartupService::shared(), HeartbeatService::shared()).missing(),
              std::vector<std::string>{});
    EXPECT_EQ(ExtensionServices{}.missing().size(), 17u) << "every hook is counted";
}

} // namespace
} // namespace muvelo
