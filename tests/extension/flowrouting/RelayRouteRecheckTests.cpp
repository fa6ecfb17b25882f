// A running relay's route checked again after the rules were replaced: what a change of its proxy or
// direct entry in the store makes of it, and the re-check a relay is given reporting the change.

#include "extension/flowrouting/RelayRouteRecheck.h"

#include "tests/support/RuleStoreSupport.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "tests/support/RuntimeTestSupport.h"
#include "platform/system/Bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace testing_support;

// A store holding the proxy "Tokyo" and the direct entry "Office", and an engine over it. The
// flows carry no sender, so deciding them again keeps their decision: what changes is the store's.
struct RelayRecheckFixture : StoreFixture {
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity sender{SenderIdentity::liveSources(attribution.responsible)};
    AppIdentifier identifier{AppIdentifier::liveSources(sender, attribution.bundles),
                             platform::runtime::Executor::shared().executor()};
    ExtensionEventLogger events;
    RoutingLoopGuard guard{[this] {
        RoutingLoopGuard::Sources sources;
        sources.sender = &sender;
        sources.events = &events;
        return sources;
    }()};
    FlowDecisionEngine engine{identifier, store, guard, nullptr, &env->ownSnapshot};
    platform::provider::testing::TestFlowDriver driver;
    ProxyProfileDTO tokyo = proxy(1, "Tokyo");
    DirectEntryDTO office = directEntry(2, "Office");

    void SetUp() override {
        config.proxies.wrappedValue = {tokyo};
        config.directEntries = {office};
        apply();
    }
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow() {
        platform::provider::testing::TestFlowOptions options;
        options.remoteEndpoint = {"203.0.113.5", "443"};
        return driver.tcp(options).flow;
    }
};

TEST_F(RelayRecheckFixture, EditsOfTheRoutesProxyOrEntryAreChangesAndRenamesAreNot) {
    struct Case {
        const char* name;
        bool throughProxy;
        std::function<void(RoutingConfiguration&)> edit;
        std::optional<std::string> change;
    };
    const std::vector<Case> cases{
        {"entry untouched", false, [](RoutingConfiguration&) {}, std::nullopt},
        {"entry renamed", false, [](RoutingConfiguration& c) { c.directEntries[0].name = "Desk"; }, std::nullopt},
        {"entry now falls back", false,
         [](RoutingConfiguration& c) { c.directEntries[0].outboundInterface.fallsBackToDefault = true; },
         "direct entry \"Office\" was changed"},
        {"entry turned off", false, [](RoutingConfiguration& c) { c.directEntries[0].isEnabled = false; },
         "direct entry \"Office\" was removed or turned off"},
        {"entry removed", false, [](RoutingConfiguration& c) { c.directEntries.clear(); },
         "direct entry \"Office\" was removed or turned off"},
        {"proxy renamed", true, [](RoutingConfiguration& c) { c.proxies.wrappedValue[0].name = "Osaka"; }, std::nullopt},
        {"proxy port edited", true, [](RoutingConfiguration& c) { c.proxies.wrappedValue[0].port = 1081; },
         "proxy \"Tokyo\" was changed"},
        {"proxy turned off", true, [](RoutingConfiguration& c) { c.proxies.wrappedValue[0].isEnabled = false; },
         "proxy \"Tokyo\" was removed or turned off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.proxies.wrappedValue = {tokyo};
        config.directEntries = {office};
        apply();
        FlowDecision kept;
        kept.route = c.throughProxy ? FlowRoute::proxy(SharedProxyProfile(tokyo)) : FlowRoute::directEntry(office);
        c.edit(config);
        apply();
        const auto change = platform::runtime::testsupport::blockOn(relayRouteChange(flow(), kept, engine, store));
        EXPECT_EQ(change ? std::optional<std::string>(change->description()) : std::nullopt, c.change);
    }
}

TEST_F(RelayRecheckFixture, TheRelaysRecheckInterruptsItWithTheChange) {
    auto held = flow();
    EngineRouteRechecks rechecks(engine, store, platform::runtime::Executor::shared().executor());
    FlowDecision kept;
    kept.route = FlowRoute::directEntry(office);
    config.directEntries.clear();
    apply();
    std::promise<std::string> told;
    rechecks.recheck(held, RelayRoute{kept, 1}, [&told](std::string change) { told.set_value(std::move(change)); });
    auto said = told.get_future();
    ASSERT_EQ(said.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(said.get(), "direct entry \"Office\" was removed or turned off");
}

} // namespace
} // namespace muvelo
