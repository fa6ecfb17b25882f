#include "shared/runtime/NetworkPathSignature.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

NetworkPathFacts wifiAndEthernet() {
    NetworkPathFacts path;
    path.statusName = "satisfied";
    path.availableInterfaces = {{"wlp2s0", "wifi"}, {"enp3s0", "wiredEthernet"}};
    path.gateways = {"192.168.1.1:0"};
    path.supportsIPv4 = true;
    path.supportsDNS = true;
    return path;
}

TEST(NetworkPathSignature, EveryFactThatCountsMakesADifferentSignature) {
    const NetworkPathSignature base(wifiAndEthernet());
    EXPECT_EQ(base.interfaces, (std::vector<std::string>{"wlp2s0 wifi", "enp3s0 wiredEthernet"}));
    EXPECT_EQ(NetworkPathSignature(wifiAndEthernet()), base);

    const struct {
        const char* change;
        void (*apply)(NetworkPathFacts&);
    } changes[] = {
        {"status", [](NetworkPathFacts& p) { p.statusName = "unsatisfied"; }},
        {"interface order", [](NetworkPathFacts& p) { std::swap(p.availableInterfaces[0], p.availableInterfaces[1]); }},
        {"interface type", [](NetworkPathFacts& p) { p.availableInterfaces[0].typeName = "other"; }},
        {"one more gateway", [](NetworkPathFacts& p) { p.gateways.push_back("fe80::1:0"); }},
        {"IPv4", [](NetworkPathFacts& p) { p.supportsIPv4 = false; }},
        {"IPv6", [](NetworkPathFacts& p) { p.supportsIPv6 = true; }},
        {"DNS", [](NetworkPathFacts& p) { p.supportsDNS = false; }},
        {"expensive", [](NetworkPathFacts& p) { p.isExpensive = true; }},
        {"constrained", [](NetworkPathFacts& p) { p.isConstrained = true; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        NetworkPathFacts path = wifiAndEthernet();
        c.apply(path);
        EXPECT_NE(NetworkPathSignature(path), base);
    }
}

TEST(InitialPathUpdateGate, AbsorbsEachMonitorsFirstUpdateAndIgnoresStaleOnes) {
    const NetworkPathSignature one(wifiAndEthernet());
    NetworkPathFacts moreGateways = wifiAndEthernet();
    moreGateways.gateways.push_back("192.168.1.254:0");
    const NetworkPathSignature two(moreGateways);

    InitialPathUpdateGate gate;
    const struct {
        std::int64_t generation;
        std::int64_t current;
        const NetworkPathSignature* signature;
        PathUpdateVerdict verdict;
    } steps[] = {
        {3, 3, &one, PathUpdateVerdict::first},
        {3, 3, &one, PathUpdateVerdict::unchanged},
        {3, 3, &two, PathUpdateVerdict::changed},
        {3, 3, &two, PathUpdateVerdict::unchanged},
        {2, 3, &one, PathUpdateVerdict::stale},
        {3, 3, &two, PathUpdateVerdict::unchanged}, // the stale update left the gate as it was
        {4, 4, &one, PathUpdateVerdict::first},     // a restarted monitor's first update, though it differs
        {4, 4, &one, PathUpdateVerdict::unchanged},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        const InitialPathUpdateGate before = gate;
        EXPECT_EQ(gate.admit(step.generation, step.current, *step.signature), step.verdict);
        if (step.verdict == PathUpdateVerdict::stale) {
            EXPECT_EQ(gate, before);
        }
    }
}

} // namespace
} // namespace muvelo
