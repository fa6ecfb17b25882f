// Flow meters and the ledger: what a flow books into the hourly rows at its end, when the ledger is
// woken, and the host a flow counts under.

#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLane.h"
#include "shared/traffic/TrafficLedger.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// Half past the start of hour 500,000 since 1970.
const Date meterLedgerNow = Date::fromTimeIntervalSince1970(1'800'000'000.0 + 1800);

// Sets just the process and the outcome and leaves the other fields at their defaults, so two
// calls with equal arguments give equal attributions. The sharing and reattribution tests rest on
// that. The configuration ID stays unset here, since the ledger stamps it.
TrafficAttribution meterLedgerAttribution(std::string process, TrafficOutcome outcome) {
    TrafficAttribution attribution;
    attribution.process = std::move(process);
    attribution.outcome = outcome;
    return attribution;
}

// Normalising trims blanks, drops trailing dots and lowercases. The blanks have to go before the
// dots: in "  Example.COM..\t" the tab stands behind the dots and would otherwise shield them.
// Text with nothing left, such as "..." or " \t ", gives no host rather than an empty one.
TEST(TrafficHost, Normalisation) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"  Example.COM..\t", "example.com"},
        {"example.com", "example.com"},
        {"...", std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
        // Only spaces and tabs are trimmed.
        {"host\n", "host\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedTrafficHost(c.text), c.host) << c.text;
}

// Runs a whole flow per case on a ledger of its own: create, register, add, finish. The return
// value of finish, the hourly row, the host row and the retired bytes must then all tell the same
// story.
TEST(FlowTrafficMeter, FinishBooksBytesAndOneConnection) {
    struct Case {
        std::string name;
        // Matters just for a flow that moved no bytes: true books a row with one connection, false
        // books nothing. Once a byte has been counted, both kinds book a connection.
        bool countsWithoutBytes;
        std::vector<std::int64_t> up;
        std::vector<std::int64_t> down;
        bool registers;
        // Expected row; none: nothing booked.
        std::optional<TrafficCounts> row;
    };
    // In the first case 100 + 20 gives 120 up, 4000 down and one connection, however many adds
    // there were. In the mixed case 0 and -5 are skipped and only the 3 is counted.
    const std::vector<Case> cases{
        {"tcp flow with bytes", true, {100, 20}, {4000}, true, TrafficCounts{120, 4000, 1}},
        {"tcp flow without bytes", true, {}, {}, true, TrafficCounts{0, 0, 1}},
        {"udp flow without bytes", false, {}, {}, true, std::nullopt},
        {"udp flow with bytes", false, {7}, {}, true, TrafficCounts{7, 0, 1}},
        {"zero and negative counts ignored", true, {0, -5, 3}, {0}, true, TrafficCounts{3, 0, 1}},
        // A negative count must not wrap into a huge unsigned one, in either direction.
        {"negative down counts ignored", true, {}, {-7, 2, INT64_MIN}, true, TrafficCounts{0, 2, 1}},
        {"never registered", true, {100}, {100}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        TrafficLedger ledger([] { return meterLedgerNow; });
        const UUID configuration = UUID::random();
        // Has to come before the meter is built, because the attribution takes its configuration
        // ID when the meter is created. Set later, the row would not carry this ID.
        ledger.setConfigurationID(configuration);
        auto meter = std::make_shared<FlowTrafficMeter>(meterLedgerAttribution("com.example.app", TrafficOutcome::proxied),
                                                        std::string(" WWW.Example.com. "), c.countsWithoutBytes, ledger);
        // The case that skips this still adds 100 bytes each way, yet its finish books nothing:
        // counts reach the rows only through a registered meter.
        if (c.registers) ledger.registerMeter(meter);
        for (auto n : c.up) meter->addUp(n);
        for (auto n : c.down) meter->addDown(n);
        // The result says whether this call booked something. The second call returns false, so
        // closing a flow from two places cannot count it twice.
        EXPECT_EQ(ledger.finish(*meter), c.row.has_value()) << c.name;
        EXPECT_FALSE(ledger.finish(*meter)) << c.name << ": a second finish books nothing";
        // The rows are read after this add, so 50 late bytes that slipped through would show up in
        // the comparisons below.
        meter->addUp(50);  // after the end: ignored
        EXPECT_EQ(ledger.liveMeterCount(), 0u) << c.name;

        const auto rows = ledger.rows();
        if (!c.row) {
            EXPECT_TRUE(rows.empty()) << c.name;
            continue;
        }
        // An assertion, not an expectation, because the lines below index the first row. A failure
        // here ends the whole test, including the cases still to come.
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].counts, *c.row) << c.name;
        EXPECT_EQ(rows[0].hour, 500'000);
        EXPECT_EQ(rows[0].attribution.configurationID, configuration) << c.name << ": stamped at creation";
        EXPECT_EQ(rows[0].attribution.outcome, TrafficOutcome::proxied);
        const auto hosts = ledger.hostRows();
        ASSERT_EQ(hosts.size(), 1u) << c.name;
        EXPECT_EQ(hosts[0].host, "www.example.com");
        EXPECT_EQ(hosts[0].counts, *c.row);
        EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{c.row->up, c.row->down})) << c.name;
    }
}

// Drives the state directly, without a ledger. The result of add tells the caller whether the
// ledger has to be woken, which should happen once per quiet spell and not for every chunk of a
// busy flow.
TEST(FlowTrafficMeter, OnlyTheFirstAddAfterRegistrationWakesTheLedger) {
    FlowTrafficMeter::State state;
    state.attribution = std::make_shared<const TrafficAttribution>(meterLedgerAttribution("a", TrafficOutcome::direct));
    // False means only that nobody is to be woken. The 5 bytes are kept, and they are part of the
    // 10 that the first collect hands out.
    EXPECT_FALSE(state.add(FlowTrafficMeter::Direction::up, 5)) << "not registered yet";
    state.registered = true;
    // With this cleared the meter has nothing outstanding, so the next add is the one that reports
    // true. The down add after it returns false, as the wake-up is already due.
    state.unsettled = false;
    EXPECT_TRUE(state.add(FlowTrafficMeter::Direction::up, 5));
    EXPECT_FALSE(state.add(FlowTrafficMeter::Direction::down, 5));
    // Collecting hands out what moved since the last collect: 5 + 5 up, 5 down and the connection.
    // The later collect gives {0, 1, 0}, as the connection was already handed out and must not be
    // booked again.
    EXPECT_EQ(state.collect(true), (std::vector<FlowTrafficMeter::Counted>{{*state.attribution, {10, 5, 1}}}));
    EXPECT_TRUE(state.add(FlowTrafficMeter::Direction::down, 1)) << "first add after a take";
    EXPECT_EQ(state.collect(true), (std::vector<FlowTrafficMeter::Counted>{{*state.attribution, {0, 1, 0}}}));
    EXPECT_TRUE(state.collect(true).empty()) << "nothing moved";

    // A state without an attribution has no row to count for, so even when registered it wakes
    // nobody and yields neither counts nor totals.
    FlowTrafficMeter::State unattributed;
    unattributed.registered = true;
    EXPECT_FALSE(unattributed.add(FlowTrafficMeter::Direction::up, 5));
    EXPECT_TRUE(unattributed.collect(true).empty());
    EXPECT_TRUE(unattributed.totals().empty());
}

// Comparing shared pointers compares addresses, so these checks show that equal attributions are
// one object in memory and not merely equal copies. A shared object must never be changed in
// place, or every meter holding it would move along.
TEST(TrafficLedger, MetersOfEqualAttributionsShareOneAndEachStaysItsOwnOnceReattributed) {
    // The last argument turns scheduled sealing off, so no seal gets armed while the test looks at
    // the meters. The empty braces take the default limits.
    TrafficLedger ledger([] { return meterLedgerNow; }, {}, false);
    const auto meterOf = [&ledger](std::optional<TrafficAttribution> attribution) {
        return std::make_shared<FlowTrafficMeter>(std::move(attribution), std::nullopt, true, ledger);
    };
    // Returns a copy of the shared pointer taken inside withState. The copy keeps the attribution
    // alive even when the meter was a temporary, as it is for the stamped one further down.
    const auto attributionOf = [](FlowTrafficMeter& meter) {
        return meter.withState([](FlowTrafficMeter::State& state) { return state.attribution; });
    };
    const auto first = meterOf(meterLedgerAttribution("a", TrafficOutcome::direct));
    const auto second = meterOf(meterLedgerAttribution("a", TrafficOutcome::direct));
    const auto other = meterOf(meterLedgerAttribution("b", TrafficOutcome::direct));
    EXPECT_EQ(attributionOf(*first), attributionOf(*second));
    EXPECT_NE(attributionOf(*first), attributionOf(*other));
    EXPECT_EQ(attributionOf(*other)->process, "b");
    EXPECT_EQ(meterOf(std::nullopt)->withState([](FlowTrafficMeter::State& state) { return state.attribution; }), nullptr);

    // One meter moved to another program's attribution leaves the other meter's as it was.
    ledger.registerMeter(first);
    ledger.registerMeter(second);
    first->addUp(10);
    second->addUp(5);
    // Moves the first meter onto the object that the "b" meter already holds, and books its 10
    // bytes at once instead of at its finish.
    first->reattribute(meterLedgerAttribution("b", TrafficOutcome::direct));
    EXPECT_EQ(attributionOf(*first), attributionOf(*other));
    EXPECT_EQ(attributionOf(*second)->process, "a");
    second->addUp(1);
    EXPECT_TRUE(ledger.finish(*second));
    // 16 is the first meter's 10, booked when it was reattributed, plus the second's 5 + 1, booked
    // when it finished.
    EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{16, 0}));

    // Another configuration stamps another attribution, never the one kept for the last.
    const UUID configuration = UUID::random();
    // The same process and outcome now give a different object, because the configuration ID is
    // part of what makes attributions equal. Meters created earlier keep the stamp they had.
    ledger.setConfigurationID(configuration);
    const auto stamped = attributionOf(*meterOf(meterLedgerAttribution("a", TrafficOutcome::direct)));
    EXPECT_EQ(stamped->configurationID, configuration);
    EXPECT_NE(stamped, attributionOf(*second));
}

// Two ledgers that differ in the scheduling argument: with it off, registering a meter arms
// nothing, while by default the same call arms sealing.
TEST(TrafficLedger, RegistrationAndCountsArmSealing) {
    TrafficLedger quiet([] { return meterLedgerNow; }, {}, false);
    auto unscheduled = std::make_shared<FlowTrafficMeter>(meterLedgerAttribution("a", TrafficOutcome::direct),
                                                          std::nullopt, true, quiet);
    quiet.registerMeter(unscheduled);
    EXPECT_FALSE(quiet.sealArmed());

    TrafficLedger ledger([] { return meterLedgerNow; });
    EXPECT_FALSE(ledger.sealArmed());
    auto meter = std::make_shared<FlowTrafficMeter>(meterLedgerAttribution("a", TrafficOutcome::direct), std::nullopt,
                                                    true, ledger);
    ledger.registerMeter(meter);
    EXPECT_TRUE(ledger.sealArmed());
    EXPECT_EQ(ledger.liveMeterCount(), 1u);

    // A meter closed before it registers stays out of the live set.
    auto closed = std::make_shared<FlowTrafficMeter>(meterLedgerAttribution("b", TrafficOutcome::direct), std::nullopt,
                                                     true, ledger);
    // A flow can end before its registration arrives. Finishing leaves a mark on the meter, and
    // registerMeter must heed it: a closed meter let into the live set would have no later finish
    // to take it out.
    EXPECT_FALSE(ledger.finish(*closed));
    ledger.registerMeter(closed);
    EXPECT_EQ(ledger.liveMeterCount(), 1u);
}

// A blocked connection has no meter. Each recordConnection call books one connection and no bytes,
// so the six calls make one row of {0, 0, 6}.
TEST(TrafficLedger, BlockedConnectionsAndTheHostCap) {
    TrafficLedger::Limits limits;
    // With room for two hosts in the hour, a.example and b.example get rows of their own.
    // c.example and d.example fall together into "(other)", and the second a.example still finds
    // its row.
    limits.hostsPerHour = 2;
    TrafficLedger ledger([] { return meterLedgerNow; }, limits);
    const UUID configuration = UUID::random();
    ledger.setConfigurationID(configuration);
    auto blocked = meterLedgerAttribution("com.example.app", TrafficOutcome::blocked);
    blocked.configurationID = UUID::random();  // replaced by the ledger's
    for (const char* host : {"a.example", "b.example", "c.example", "d.example", "a.example"}) {
        ledger.recordConnection(blocked, std::string(host));
    }
    // A connection without a host counts in the attribution row but in no host row, which is why
    // the host counts add up to 5 and not to 6.
    ledger.recordConnection(blocked, std::nullopt);
    EXPECT_TRUE(ledger.sealArmed());

    const auto rows = ledger.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].counts, (TrafficCounts{0, 0, 6}));
    EXPECT_EQ(rows[0].attribution.configurationID, configuration);
    std::map<std::string, std::uint64_t> byHost;
    for (const auto& row : ledger.hostRows()) byHost[row.host] += row.counts.connections;
    // Hosts admitted before the cap keep their rows; later ones share "(other)".
    EXPECT_EQ(byHost, (std::map<std::string, std::uint64_t>{{"a.example", 2}, {"b.example", 1}, {"(other)", 2}}));
}

// A lane's attribution is worked out from the flow's own one. The table pins each field that a
// lane keeps, clears or moves, since these fields are part of the row key.
TEST(TrafficLane, EachLaneCountsForItsDerivedAttribution) {
    const UUID rule = UUID::random();
    const UUID group = UUID::random();
    const UUID exit = UUID::random();
    const UUID fallbackProxy = UUID::random();
    TrafficAttribution flow = meterLedgerAttribution("com.example.app", TrafficOutcome::proxied);
    flow.ruleID = rule;
    flow.ruleKind = TrafficRuleKind::childRule;
    flow.groupPath = {group};
    flow.targetID = group;
    flow.exitID = exit;

    struct Case {
        std::string name;
        TrafficLane lane;
        TrafficOutcome outcome;
        std::optional<UUID> ruleID;
        TrafficRuleKind ruleKind;
        std::optional<UUID> filterMissRuleID;
        std::vector<UUID> groupPath;
        std::optional<UUID> targetID;
        std::optional<UUID> exitID;
    };
    // Going direct keeps the rule but clears group path, target and exit. A filter miss moves the
    // rule's ID into filterMissRuleID and turns the kind into defaultRule. With a default proxy,
    // that proxy becomes both target and exit.
    const std::vector<Case> cases{
        {"route", TrafficLane::route, TrafficOutcome::proxied, rule, TrafficRuleKind::childRule, std::nullopt, {group},
         group, exit},
        {"direct instead", TrafficLane::directInstead, TrafficOutcome::direct, rule, TrafficRuleKind::childRule,
         std::nullopt, {}, std::nullopt, std::nullopt},
        {"filter missed, default direct", TrafficLane::filterMissed(TrafficDefaultRoute::direct()),
         TrafficOutcome::direct, std::nullopt, TrafficRuleKind::defaultRule, rule, {}, std::nullopt, std::nullopt},
        {"filter missed, default proxy", TrafficLane::filterMissed(TrafficDefaultRoute::proxy(fallbackProxy)),
         TrafficOutcome::proxied, std::nullopt, TrafficRuleKind::defaultRule, rule, {}, fallbackProxy, fallbackProxy},
    };
    for (const auto& c : cases) {
        const TrafficAttribution derived = laneAttribution(flow, c.lane);
        EXPECT_EQ(derived.outcome, c.outcome) << c.name;
        EXPECT_EQ(derived.ruleID, c.ruleID) << c.name;
        EXPECT_EQ(derived.ruleKind, c.ruleKind) << c.name;
        EXPECT_EQ(derived.filterMissRuleID, c.filterMissRuleID) << c.name;
        EXPECT_EQ(derived.groupPath, c.groupPath) << c.name;
        EXPECT_EQ(derived.targetID, c.targetID) << c.name;
        EXPECT_EQ(derived.exitID, c.exitID) << c.name;
        EXPECT_EQ(derived.process, flow.process) << c.name;
    }

    // Unlike the directInstead lane, which clears path, target and exit alike, the fallback gives
    // up the exit only.
    const TrafficAttribution fallback = directFallbackAttribution(flow);
    EXPECT_EQ(fallback.outcome, TrafficOutcome::directFallback);
    EXPECT_FALSE(fallback.exitID);
    EXPECT_EQ(fallback.targetID, group) << "still shown under what the route named";
    EXPECT_EQ(fallback.groupPath, flow.groupPath);

    // Another order of the same groups is another row key.
    TrafficAttribution reordered = flow;
    reordered.groupPath = {UUID::random(), group};
    TrafficAttribution swapped = reordered;
    std::swap(swapped.groupPath[0], swapped.groupPath[1]);
    EXPECT_NE(reordered, swapped);
}

// Bytes added without a lane go to the route. Every lane that carries bytes gets its own counts
// and its own single connection, so one flow can book several connections.
TEST(FlowTrafficMeter, OtherLanesCountTheirOwnConnectionOnce) {
    TrafficLedger ledger([] { return meterLedgerNow; }, {}, false);
    TrafficAttribution flow = meterLedgerAttribution("com.example.app", TrafficOutcome::proxied);
    flow.exitID = UUID::random();
    auto meter = std::make_shared<FlowTrafficMeter>(flow, std::nullopt, false, ledger);
    ledger.registerMeter(meter);
    meter->addUp(40);
    meter->addUp(30, TrafficLane::directInstead);
    meter->addDown(5, TrafficLane::directInstead);
    const auto missed = TrafficLane::filterMissed(TrafficDefaultRoute::direct());
    meter->addUp(0, missed);  // no bytes: no lane, no connection

    // This collect passes false, yet it uses up the counts too: the next one reports just the
    // single byte that came after it, {0, 1, 0}, and not {30, 6, 1}.
    auto counted = meter->withState([](FlowTrafficMeter::State& state) { return state.collect(false); });
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0].attribution.outcome, TrafficOutcome::proxied) << "the route comes first";
    EXPECT_EQ(counted[0].counts, (TrafficCounts{40, 0, 1}));
    // Derived from the route's attribution as the meter holds it, not from the local flow, so
    // anything stamped onto it is part of the comparison.
    EXPECT_EQ(counted[1].attribution, laneAttribution(counted[0].attribution, TrafficLane::directInstead));
    EXPECT_EQ(counted[1].counts, (TrafficCounts{30, 5, 1}));

    meter->addDown(1, TrafficLane::directInstead);
    counted = meter->withState([](FlowTrafficMeter::State& state) { return state.collect(true); });
    ASSERT_EQ(counted.size(), 1u) << "quiet lanes are left out";
    EXPECT_EQ(counted[0].counts, (TrafficCounts{0, 1, 0}));

    // Totals run over the whole life of the flow and are not reset by collecting: the lane's 5 + 1
    // down bytes are still 6 here, and the quiet route keeps its 40.
    const auto totals = meter->withState([](FlowTrafficMeter::State& state) { return state.totals(); });
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].up, 40u);
    EXPECT_EQ(totals[1].down, 6u);
}

TEST(FlowTrafficMeter, ReattributionBooksTheOldCountsAndStartsAfresh) {
    TrafficLedger ledger([] { return meterLedgerNow; }, {}, false);
    const UUID configuration = UUID::random();
    ledger.setConfigurationID(configuration);
    auto meter = std::make_shared<FlowTrafficMeter>(meterLedgerAttribution("a", TrafficOutcome::direct), std::nullopt,
                                                    false, ledger);
    ledger.registerMeter(meter);
    meter->addUp(10);

    // The same attribution once stamped: nothing changes.
    meter->reattribute(meterLedgerAttribution("a", TrafficOutcome::direct));
    EXPECT_TRUE(ledger.rows().empty());
    EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{0, 0}));

    // A real change books the old counts under "a" right away, without waiting for the end of the
    // flow. The meter then starts from zero, so the next 3 bytes bring a connection of their own
    // under "b".
    meter->reattribute(meterLedgerAttribution("b", TrafficOutcome::direct));
    auto rows = ledger.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attribution.process, "a");
    EXPECT_EQ(rows[0].counts, (TrafficCounts{10, 0, 1}));
    EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{10, 0}));

    meter->addUp(3);
    meter->setAttribution(std::nullopt);  // counting stops for the rest of the flow
    meter->addUp(1000);
    // False because dropping the attribution already booked the 3 bytes for "b", and the 1000 that
    // followed were not counted, so nothing is left to book.
    EXPECT_TRUE(ledger.finish(*meter) == false);
    std::map<std::string, TrafficCounts> byProcess;
    for (const auto& row : ledger.rows()) byProcess[row.attribution.process] = row.counts;
    EXPECT_EQ(byProcess["b"], (TrafficCounts{3, 0, 1}));
    EXPECT_EQ(byProcess.size(), 2u);
    for (const auto& row : ledger.rows()) EXPECT_EQ(row.attribution.configurationID, configuration);
}

} // namespace
} // namespace muvelo
