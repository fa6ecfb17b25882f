/*
 * Checks that SharedRelayRoutes hands out one shared record per distinct route while someone holds
 * it, and keeps no growing list of routes that were let go. routeOf builds routes that differ in
 * chosen fields, and the tests compare pointers for identity and values for content. The table
 * does not own its records: the shared_ptr a caller keeps is what holds one alive.
 */
#include "extension/tcp/SharedRelayRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

RelayRoute routeOf(std::string app, std::uint64_t decidedAt, std::string host = "a.example") {
    RelayRoute route;
    route.decision.bundleID = std::move(app);
    route.decision.route = FlowRoute::proxy(SharedProxyProfile(ProxyProfileDTO{}));
    route.decision.question = FlowQuestion{host, 443, std::nullopt};
    route.decidedAt = decidedAt;
    return route;
}

TEST(SharedRelayRoutes, EqualRoutesShareOneRecordAndOthersGetTheirOwn) {
    SharedRelayRoutes routes;
    const auto first = routes.share(routeOf("cli:/usr/bin/curl", 3));
    EXPECT_EQ(*first, routeOf("cli:/usr/bin/curl", 3));
    // Compares shared_ptr values, so it passes only for the same record and not for an equal copy.
    EXPECT_EQ(routes.share(routeOf("cli:/usr/bin/curl", 3)), first);
    // Each field the hash reads, and one it does not (the kill switch).
    auto killSwitch = routeOf("cli:/usr/bin/curl", 3);
    killSwitch.decision.killSwitch = true;
    auto direct = routeOf("cli:/usr/bin/curl", 3);
    direct.decision.route = FlowRoute::direct();
    const std::vector<RelayRoute> others{routeOf("cli:/usr/bin/wget", 3), routeOf("cli:/usr/bin/curl", 4),
                                         routeOf("cli:/usr/bin/curl", 3, "b.example"), killSwitch, direct};
    for (const auto& other : others) {
        const auto made = routes.share(other);
        EXPECT_NE(made, first);
        EXPECT_EQ(*made, other);
    }
}

TEST(SharedRelayRoutes, ARouteNoRelayHoldsIsMadeAgainAndItsListingsAreSwept) {
    SharedRelayRoutes routes;
    // The shared_ptr returned by share is a temporary that dies at the end of this statement, so
    // the weak_ptr expires at once.
    std::weak_ptr<const RelayRoute> gone = routes.share(routeOf("cli:/usr/bin/curl", 1));
    EXPECT_TRUE(gone.expired());
    const auto again = routes.share(routeOf("cli:/usr/bin/curl", 1));
    EXPECT_EQ(*again, routeOf("cli:/usr/bin/curl", 1));
    std::vector<std::shared_ptr<const RelayRoute>> held;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        routes.share(routeOf("cli:/usr/bin/curl", 100 + i));  // let go at once
        if (i % 10 == 0) held.push_back(routes.share(routeOf("cli:/usr/bin/wget", i)));
    }
    // held has 100 records and again is one more, so the limit is 2 * 101 + 64 = 266, far below
    // the 1000 routes let go in the loop.
    EXPECT_LE(routes.listed(), 2 * (held.size() + 1) + 64);
    // Every tenth i was stored, so i = 250 is found at held[25]. The sweeps must not have dropped
    // listings still in use.
    for (std::uint64_t i = 0; i < 1000; i += 10) EXPECT_EQ(routes.share(routeOf("cli:/usr/bin/wget", i)), held[i / 10]);
}

TEST(SharedRelayRoutes, FlowsOfOneRouteOneAfterAnotherLeaveOneListing) {
    SharedRelayRoutes routes;
    // Each finds the last one's listing let go and drops it, long before a sweep would.
    for (int i = 0; i < 50; ++i) routes.share(routeOf("cli:/usr/bin/curl", 7));
    EXPECT_EQ(routes.listed(), 1u);
}

} // namespace
} // namespace muvelo
