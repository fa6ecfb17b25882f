// UDP flow sessions in the routed-connection registry: a switch of a policy group reaches exactly the
// sessions whose route went through the group's previous member.

#include "extension/udp/UDPFlowSession.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/groups/RoutedConnections.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace muvelo {
namespace {

class IdleReplanner final : public UDPFlowReplanner {
public:
    std::uint64_t generation() const override { return 1; }
    asio::awaitable<std::optional<PlannedUDPRoute>> replan(const PlannedUDPRoute&) override { co_return std::nullopt; }
    void recheck(const PlannedUDPRoute&, std::function<void(std::string)>) override {}
};

TEST(UDPGroupSwitch, OnlySessionsThroughThePreviousMemberAreInterrupted) {
    ProxyGroupDTO autoGroup;
    autoGroup.id = UUID::random();
    autoGroup.name = "Auto";
    ProxyProfileDTO old, kept;
    old.id = UUID::random();
    kept.id = UUID::random();
    platform::provider::testing::TestFlowDriver driver;
    std::vector<platform::provider::testing::TestFlowDriver::UDP> flows;
    RoutedConnections registry;
    auto session = [&](const ProxyProfileDTO& exit, bool routed) {
        flows.push_back(driver.udp());
        UDPFlowSession::Options options;
        options.flow = flows.back().flow;
        options.bundleID = "com.switch.app";
        options.route.carriage = UDPCarriage{UDPCarriage::PassThrough{}};
        options.route.generation = 1;
        options.route.decision.route = FlowRoute::proxy(SharedProxyProfile(exit));
        options.route.decision.groups = {autoGroup};
        if (routed) options.replanner = std::make_shared<IdleReplanner>();
        auto made = UDPFlowSession::make(std::move(options));
        joinRouted(registry, made, routed ? std::optional<std::uint64_t>(1) : std::nullopt);
        return made;
    };
    // Two through the member the group leaves, one through the member it moves to, and one that
    // never re-plans (it passes no group as far as the registry is concerned).
    std::vector<std::shared_ptr<UDPFlowSession>> sessions{session(old, true), session(old, true), session(kept, true),
                                                          session(old, false)};
    const auto counts = registry.groupsSwitched({{autoGroup.id, OutboundReference::entry(kept.id)}}, 2,
                                                {{autoGroup.id, autoGroup.name}});
    EXPECT_EQ(counts, (std::map<UUID, int>{{autoGroup.id, 2}}));
    // A session that is gone is skipped; the one through the member switched to leaves it now.
    sessions[0].reset();
    EXPECT_EQ(registry.groupsSwitched({{autoGroup.id, OutboundReference::direct()}}, 3, {}),
              (std::map<UUID, int>{{autoGroup.id, 2}}));
    EXPECT_EQ(registry.liveConnections().size(), 3u);
}

} // namespace
} // namespace muvelo
