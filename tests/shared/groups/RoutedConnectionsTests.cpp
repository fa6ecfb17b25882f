/*
 * Checks how running connections learn that a group switched its member or that the rules were
 * replaced. Relays register with the generation their route was decided at, and the registry
 * compares it with the generations of the recorded switches and of the last replacement. A relay
 * already registered is interrupted by the switch itself; one that joins late gets the answer when
 * it registers, and joinRouted turns that answer into a call on the relay. The tests use recording
 * relays in place of real ones, and the last one calls back into the registry from inside its own
 * callbacks.
 */
#include "shared/groups/RoutedConnections.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// Fills the last group with zeros to twelve digits, so 10 becomes ten zeros and "10". n must not
// be negative.
UUID routedID(int n) { return *UUID::fromString("6B1F4D2E-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n)); }
OutboundReference routedMember(int n) { return OutboundReference::entry(routedID(n)); }

// A relay whose passage the test sets, and which records what it was told.
class RoutedProbe final : public RoutedConnection {
public:
    explicit RoutedProbe(std::optional<ProxyGroupPassage> passage) : passage_(std::move(passage)) {}
    std::optional<ProxyGroupPassage> passage() const override { return passage_; }
    void interrupt(const std::string& groupName) override { interrupted.push_back(groupName); }
    void reconsider() override { ++reconsidered; }

    std::vector<std::string> interrupted;
    int reconsidered = 0;

private:
    std::optional<ProxyGroupPassage> passage_;
};

// Through group 1 ("Auto") to member 10, decided at `decidedAt`.
ProxyGroupPassage throughAuto(std::uint64_t decidedAt, OutboundReference member = routedMember(10)) {
    // A passage is a list of legs, each with the groups crossed from the outside in and the member
    // reached, followed by the generation of the decision.
    return ProxyGroupPassage{{{{routedID(1)}, std::move(member)}}, decidedAt};
}

TEST(RoutedConnections, LateJoinersAreInterruptedOrDecidedAgainAsTheRegistrySays) {
    struct Case {
        const char* name;
        bool interruptsOnSwitch;
        std::optional<OutboundReference> through;  // none: the passage crosses no group
        std::optional<std::uint64_t> decidedAt;
        std::optional<std::uint64_t> replacedAt;
        std::vector<std::string> interrupted;
        int reconsidered;
    };
    // The recorded switch has generation 7 and leads to member 11. A route decided at 6 through
    // member 10 is out of date and gets interrupted; one decided at 7 already knew of the switch.
    // A replacement at 7 makes a route from 6 decide again, while one at 5 does not. Without a
    // generation there is no route to judge.
    const std::vector<Case> cases = {
        {"decided before the switch, through the old member", true, routedMember(10), 6, std::nullopt, {"Auto"}, 0},
        {"decided at the switch's generation", true, routedMember(10), 7, std::nullopt, {}, 0},
        {"decided after the switch", true, routedMember(10), 8, std::nullopt, {}, 0},
        {"through the member switched to", true, routedMember(11), 6, std::nullopt, {}, 0},
        {"switches not recorded", false, routedMember(10), 6, std::nullopt, {}, 0},
        {"not through the group, rules replaced later", true, std::nullopt, 6, 7, {}, 1},
        {"switches off, rules replaced later", false, routedMember(10), 6, 7, {}, 1},
        {"switched and replaced: the switch wins", true, routedMember(10), 6, 7, {"Auto"}, 0},
        {"rules replaced before the decision", true, std::nullopt, 6, 5, {}, 0},
        {"no route", true, std::nullopt, std::nullopt, 7, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutedConnections registry;
        // Must come before the switch is reported, because with the flag off the registry does not
        // record it.
        registry.setInterruptsOnSwitch(c.interruptsOnSwitch);
        registry.groupsSwitched({{routedID(1), routedMember(11)}}, 7, {{routedID(1), "Auto"}});
        if (c.replacedAt) registry.markReplaced(*c.replacedAt);
        std::optional<ProxyGroupPassage> passage;
        if (c.through) passage = throughAuto(c.decidedAt.value_or(0), *c.through);
        auto probe = std::make_shared<RoutedProbe>(passage);
        // The relay joins after both events, so whatever it is told comes from what the registry
        // remembers.
        joinRouted(registry, probe, c.decidedAt);
        EXPECT_EQ(probe->interrupted, c.interrupted);
        EXPECT_EQ(probe->reconsidered, c.reconsidered);
        // Held from now on: a later replacement reaches it.
        EXPECT_EQ(registry.markReplaced(100).size(), 1u);
    }
}

TEST(RoutedConnections, ASwitchInterruptsExactlyTheRelaysThroughAnotherMemberOnceEach) {
    // Interrupting on a switch is on from the start; no call here turns it on.
    RoutedConnections registry;
    const UUID autoGroup = routedID(1), outer = routedID(2);
    // Outer → Auto → 10; Auto → 10; Auto → 11; no group; Outer → Auto → 11 in the front chain's leg.
    auto both = std::make_shared<RoutedProbe>(ProxyGroupPassage{{{{outer, autoGroup}, routedMember(10)}}, 1});
    auto old = std::make_shared<RoutedProbe>(throughAuto(1));
    auto kept = std::make_shared<RoutedProbe>(throughAuto(1, routedMember(11)));
    auto none = std::make_shared<RoutedProbe>(std::nullopt);
    auto front = std::make_shared<RoutedProbe>(
        ProxyGroupPassage{{{{routedID(3)}, routedMember(20)}, {{outer, autoGroup}, routedMember(11)}}, 1});
    auto freed = std::make_shared<RoutedProbe>(throughAuto(1));
    for (const auto& relay : {both, old, kept, none, front, freed}) registry.registerConnection(relay, 1, relay->passage());
    // The registry does not own its relays. This drops the last owner, so the entry stays behind
    // with no object until a pass removes it.
    freed.reset();

    // Outer moves to a group other than Auto; Auto moves to 11. The relay through both counts for
    // Outer, the first on its passage; the relay through the switched-to member is left alone.
    const auto counts = registry.groupsSwitched({{autoGroup, routedMember(11)}, {outer, routedMember(30)}}, 2,
                                                {{autoGroup, "Auto"}});
    EXPECT_EQ(counts, (std::map<UUID, int>{{autoGroup, 1}, {outer, 2}}));
    EXPECT_EQ(both->interrupted, std::vector<std::string>{outer.uuidString()});  // no name given: its id
    EXPECT_EQ(old->interrupted, std::vector<std::string>{"Auto"});
    EXPECT_EQ(front->interrupted, std::vector<std::string>{outer.uuidString()});
    EXPECT_TRUE(kept->interrupted.empty());
    EXPECT_TRUE(none->interrupted.empty());
    // The freed relay was dropped at that pass.
    EXPECT_EQ(registry.liveConnections().size(), 5u);
    // Being interrupted does not unregister a relay; that takes this call, which identifies it by
    // its address.
    registry.forget(none.get());
    EXPECT_EQ(registry.liveConnections().size(), 4u);

    // A report without switches changes nothing on record: Auto keeps member 11 and generation 2.
    EXPECT_TRUE(registry.groupsSwitched({}, 3, {}).empty());
    EXPECT_EQ(registry.switches().at(autoGroup), (ProxyGroupSwitch{routedMember(11), 2}));
}

TEST(RoutedConnections, SwitchesRecordedWhileOnStillCountAfterTurningOffUntilReset) {
    RoutedConnections registry;
    registry.groupsSwitched({{routedID(1), routedMember(11)}}, 7, {{routedID(1), "Auto"}});
    registry.setInterruptsOnSwitch(false);
    // Nothing recorded or interrupted while off.
    auto running = std::make_shared<RoutedProbe>(throughAuto(1));
    // Registering only returns an answer and does not call the relay, so nothing is interrupted
    // here although the route from generation 1 is older than the switch at 7.
    registry.registerConnection(running, 1, running->passage());
    EXPECT_TRUE(registry.groupsSwitched({{routedID(1), routedMember(12)}}, 8, {}).empty());
    EXPECT_TRUE(running->interrupted.empty());
    EXPECT_EQ(registry.switches().at(routedID(1)).generation, 7u);

    auto late = std::make_shared<RoutedProbe>(throughAuto(5));
    // Decided at 5, before the switch at 7, and through member 10 instead of 11, so the old switch
    // still applies with the flag off.
    EXPECT_EQ(registry.registerConnection(late, 5, late->passage()).switchedGroup,
              (std::pair<UUID, std::string>{routedID(1), "Auto"}));

    // Sets a replacement later than the relay's generation 5, so the registration after the reset
    // would report it if the reset had kept it.
    registry.markReplaced(9);
    registry.reset();
    EXPECT_FALSE(registry.replacedAt());
    EXPECT_TRUE(registry.switches().empty());
    EXPECT_TRUE(registry.liveConnections().empty());
    const auto after = registry.registerConnection(late, 5, late->passage());
    EXPECT_FALSE(after.switchedGroup);
    EXPECT_FALSE(after.replaced);
    // The flag survived the reset.
    EXPECT_FALSE(registry.interruptsOnSwitch());
}

// Interruption calls back into the relay, which may ask the registry again (a pump that finishes
// forgets itself): the registry's lock must not be held then.
TEST(RoutedConnections, RelaysAreCalledWithoutTheRegistryLockHeld) {
    // Each callback that enters the registry would block forever on a plain mutex already held by
    // the same thread, so a lock kept during calls shows up as a test that hangs.
    struct Reentrant final : RoutedConnection {
        RoutedConnections* registry = nullptr;
        int calls = 0;
        std::optional<ProxyGroupPassage> passage() const override {
            registry->liveConnections();
            return throughAuto(1);
        }
        void interrupt(const std::string&) override {
            ++calls;
            registry->forget(this);
        }
        void reconsider() override { ++calls; }
    };
    RoutedConnections registry;
    auto relay = std::make_shared<Reentrant>();
    relay->registry = &registry;
    joinRouted(registry, relay, 1);
    // The relay removes itself while the registry is still handling the switch; it must still be
    // counted once, and the list must be empty afterwards.
    EXPECT_EQ(registry.groupsSwitched({{routedID(1), routedMember(11)}}, 2, {}), (std::map<UUID, int>{{routedID(1), 1}}));
    EXPECT_EQ(relay->calls, 1);
    EXPECT_TRUE(registry.liveConnections().empty());
}

} // namespace
} // namespace muvelo
