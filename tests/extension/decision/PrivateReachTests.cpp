/*
 * Checks how a list of private routes becomes a PrivateNetworkReach, and how that reach decides
 * whether a route carries a destination or leaves it to the system. Parsing and merging are tested
 * on their own first. Later tests then put hosts to routeCarries and privateDestinationMiss. Those
 * two also depend on a LocalInterfaceAddressStore, filled here from a fixed snapshot so that the
 * machine's real interfaces play no part. The last test derives reaches from stored records.
 */
#include "extension/decision/PrivateNetworkReach.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Text without any entry does not give a RouteOnly reach, so a test that wants one must pass at
// least one network.
PrivateNetworkReach reachOf(const char* routes) { return PrivateNetworkReach::fromRoutes(routes); }

TEST(PrivateNetworkRoutes, AddressesAndNetworksOnly) {
    auto filter = PrivateNetworkReach::routesFilter("10.2.2.0/24, 192.168.8.5");
    ASSERT_TRUE(filter);
    // A single address counts as a host term just like a network, which makes two here.
    EXPECT_EQ(filter->hostTerms.size(), 2u);
    EXPECT_TRUE(filter->portTerms.empty());
    EXPECT_TRUE(filter->matches("10.2.2.9", 0));
    EXPECT_FALSE(filter->matches("10.2.3.9", 0));
    // Blank text, bare separators and an absent list all give no filter, rather than a filter that
    // matches nothing. A reach built from blank text then becomes routeExceptLocalLinks.
    EXPECT_FALSE(PrivateNetworkReach::routesFilter("  \n "));
    EXPECT_FALSE(PrivateNetworkReach::routesFilter(" ,; "));
    EXPECT_FALSE(PrivateNetworkReach::routesFilter(std::nullopt));
    EXPECT_EQ(reachOf(" "), PrivateNetworkReach::routeExceptLocalLinks());

    try {
        PrivateNetworkReach::routesFilter("10.0.0.0/8, *");
        FAIL() << "a match-all entry was taken";
    } catch (const PrivateNetworkRoutesError& error) {
        // The error carries only the offending entry, not the full text.
        EXPECT_EQ(error, PrivateNetworkRoutesError::matchAllNotAllowed("*"));
        EXPECT_EQ(error.description(),
                  "\"*\" means everything — leave this field empty to reach every private network except this computer's own");
    }
    try {
        PrivateNetworkReach::routesFilter("nas.local");
        FAIL() << "a name was taken";
    } catch (const PrivateNetworkRoutesError& error) {
        EXPECT_EQ(error, PrivateNetworkRoutesError::notAnAddress("nas.local"));
        EXPECT_EQ(error.description(),
                  "\"nas.local\" is not an address — this list takes IP addresses and networks only, such as 10.2.2.0/24");
    }
    EXPECT_THROW(PrivateNetworkReach::routesFilter("*.lan"), PrivateNetworkRoutesError);
    // Text the matcher itself cannot parse surfaces as HostPortMatcherError, so code that reads
    // such a list must be ready for that type too.
    EXPECT_THROW(PrivateNetworkReach::routesFilter("x_y"), HostPortMatcherError);
}

TEST(PrivateNetworkReach, MergingKeepsTheWiderReach) {
    auto only10 = reachOf("10.0.0.0/8");
    auto only192 = reachOf("192.168.0.0/16");
    // Merging with bypass adds nothing, while either broad reach replaces the list instead of
    // being joined to it.
    EXPECT_EQ(only10.widened(PrivateNetworkReach::bypass()), only10);
    EXPECT_EQ(only10.widened(PrivateNetworkReach::routeExceptLocalLinks()), PrivateNetworkReach::routeExceptLocalLinks());
    EXPECT_EQ(only10.widened(PrivateNetworkReach::routeAll()), PrivateNetworkReach::routeAll());
    auto both = only10.widened(only192);
    // Two lists merge into one RouteOnly with the receiver's terms first. std::get throws if the
    // merge produced another alternative.
    auto terms = std::get<PrivateNetworkReach::RouteOnly>(both.value)._0.hostTerms;
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0], std::get<PrivateNetworkReach::RouteOnly>(only10.value)._0.hostTerms[0]);
}

TEST(PrivateNetworkReach, RouteCarries) {
    LocalInterfaceAddressStore store([](const std::vector<std::string>&) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.168.1.5"}, {"192.168.1.0/24"}, {});
    });
    store.refresh();
    const PrivateNetworkReach reaches[] = {PrivateNetworkReach::bypass(), PrivateNetworkReach::routeAll(),
                                           PrivateNetworkReach::routeExceptLocalLinks(), reachOf("10.0.0.0/8")};
    for (const auto& reach : reaches) {
        // Loopback, link-local and the machine's own address stay with the system under every
        // reach tried here, routeAll included, and for both values of the flag.
        for (const char* local : {"localhost", "127.0.0.1", "169.254.3.4", "192.168.1.5", "fe80::1"}) {
            EXPECT_FALSE(routeCarries(local, reach, true, store)) << local;
            EXPECT_FALSE(routeCarries(local, reach, false, store)) << local;
        }
        // With the flag false even bypass carries a private address. With it true, public
        // addresses and names are still carried by each reach.
        EXPECT_TRUE(routeCarries("192.168.1.10", reach, false, store));
        EXPECT_TRUE(routeCarries("203.0.113.9", reach, true, store));
        EXPECT_TRUE(routeCarries("example.com", reach, true, store));
    }
    EXPECT_FALSE(routeCarries("192.168.1.10", PrivateNetworkReach::bypass(), true, store));
    EXPECT_TRUE(routeCarries("192.168.1.10", PrivateNetworkReach::routeAll(), true, store));
    EXPECT_FALSE(routeCarries("192.168.1.77", PrivateNetworkReach::routeExceptLocalLinks(), true, store));
    EXPECT_TRUE(routeCarries("192.168.2.77", PrivateNetworkReach::routeExceptLocalLinks(), true, store));
    EXPECT_TRUE(routeCarries("10.9.9.9", reachOf("10.0.0.0/8"), true, store));
    EXPECT_FALSE(routeCarries("172.16.0.1", reachOf("10.0.0.0/8"), true, store));
}

// Why each reach leaves a private destination to the system, as the intake logs it.
TEST(PrivateNetworkReach, WhyAPrivateDestinationIsLeft) {
    LocalInterfaceAddressStore store([](const std::vector<std::string>&) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.168.1.5"}, {"192.168.1.0/24"}, {});
    });
    store.refresh();
    using Miss = PrivateDestinationMiss;
    struct Case {
        PrivateNetworkReach reach;
        const char* host;
        // Empty means that the route carries the host.
        std::optional<Miss> miss;
    };
    const Case cases[] = {
        {PrivateNetworkReach::bypass(), "192.168.2.7", Miss::bypassed},
        {PrivateNetworkReach::routeAll(), "192.168.1.77", std::nullopt},
        {PrivateNetworkReach::routeExceptLocalLinks(), "192.168.1.77", Miss::onLocalLink},
        {PrivateNetworkReach::routeExceptLocalLinks(), "192.168.2.77", std::nullopt},
        {reachOf("10.0.0.0/8"), "10.9.9.9", std::nullopt},
        {reachOf("10.0.0.0/8"), "172.16.0.1", Miss::outsideRoutes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(privateDestinationMiss(c.host, c.reach, store), c.miss) << c.reach.description() << " " << c.host;
        // Keeps the two functions in step: with the flag true, a route carries a host exactly when
        // no miss is reported.
        EXPECT_EQ(routeCarries(c.host, c.reach, true, store), !c.miss) << c.reach.description() << " " << c.host;
    }
}

// A direct entry's and a proxy's reach as their records say; a list that cannot be read reaches
// every private network but this machine's own links.
TEST(PrivateNetworkReach, OfADirectEntryAndOfAProxy) {
    DirectEntryDTO entry;
    EXPECT_EQ(PrivateNetworkReach::ofDirectEntry(entry), PrivateNetworkReach::bypass());
    entry.routesPrivateNetworks = true;
    EXPECT_EQ(PrivateNetworkReach::ofDirectEntry(entry), PrivateNetworkReach::routeExceptLocalLinks());

    ProxyProfileDTO proxy;
    EXPECT_EQ(PrivateNetworkReach::ofProxy(proxy), PrivateNetworkReach::bypass());
    proxy.canReachPrivateNetwork = true;
    EXPECT_EQ(PrivateNetworkReach::ofProxy(proxy), PrivateNetworkReach::routeExceptLocalLinks());
    proxy.privateNetworkRoutes = "10.0.0.0/8";
    EXPECT_EQ(PrivateNetworkReach::ofProxy(proxy), reachOf("10.0.0.0/8"));
    // The error that routesFilter throws for this name does not come out of ofProxy.
    proxy.privateNetworkRoutes = "nas.local";
    EXPECT_EQ(PrivateNetworkReach::ofProxy(proxy), PrivateNetworkReach::routeExceptLocalLinks());
}

} // namespace
} // namespace muvelo
