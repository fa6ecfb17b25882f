/*
 * Tests the snapshot that a writer publishes and readers query through states they take from it.
 * The first tests rebuild it with a few candidates and check which entry, prefix rule or default
 * answers a query. The two threaded tests write the round number into the published parts, so a
 * reader can tell from one state alone whether its parts belong together. There the readers only
 * count mismatches, and the main thread checks the totals after joining them.
 */
#include "extension/rules/RuleStoreSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using Candidate = RuleStoreSnapshot::PathCandidate;

// Kill switch and inheritance are on for each candidate, active or not. A verdict that reports
// them as off therefore shows that the snapshot withheld them, and not that they were never set.
Candidate candidate(std::string path, bool active, bool filter = false, PrivateNetworkReach reach = {}) {
    Candidate c;
    c.path = std::move(path);
    c.hasActiveRule = active;
    c.hasFilter = filter;
    c.privateReach = std::move(reach);
    c.killSwitch = true;
    c.spawnedProcessesInherit = true;
    return c;
}

// Varies only the paths and prefix rules; the default stays direct with private networks bypassed,
// so a different answer in a test comes from one of the two.
void rebuild(RuleStoreSnapshot& snapshot, std::vector<Candidate> candidates,
             PrefixRuleTable<SnapshotState::PrefixRule> prefixes = {}) {
    snapshot.rebuild(candidates, ProxyMode::direct, PrivateNetworkReach::bypass(), false, std::move(prefixes), {}, false, {});
}

// A state can be taken before the first rebuild and gives complete answers: no coverage, direct
// mode and private networks bypassed. With no server paths set, the empty path is not taken for
// one either.
TEST(Snapshot, BeforeAnyRebuildNothingIsCovered) {
    RuleStoreSnapshot snapshot;
    SnapshotState state = snapshot.state();
    PathVerdict verdict = state.pathVerdict("/Apps/Any.app/x");
    EXPECT_EQ(verdict.coverage, RuleCoverage::none);
    EXPECT_EQ(verdict.privateReach, PrivateNetworkReach::bypass());
    EXPECT_EQ(state.fallback("org.a.b"), (SnapshotFallback{ProxyMode::direct, PrivateNetworkReach::bypass(), false, false}));
    EXPECT_FALSE(snapshot.isProxyServerPath(""));
}

TEST(Snapshot, TheLongestCoveringPathDecides) {
    RuleStoreSnapshot snapshot;
    rebuild(snapshot, {candidate("/Apps/Foo.app", true), candidate("/Apps/Foo.app/Contents/Library/Bar.app", false),
                       candidate("/Apps/Baz.app", true, true), candidate("/Apps/Qux.app", true, false)});
    SnapshotState state = snapshot.state();
    // Entries are ordered by falling path length, so the Bar path comes first although it was
    // given second. The first entry that covers a path is then also the longest.
    EXPECT_EQ(state.entries()[0].path, "/Apps/Foo.app/Contents/Library/Bar.app");
    // Equal lengths keep their given order.
    EXPECT_EQ(state.entries()[2].path, "/Apps/Baz.app");
    EXPECT_EQ(state.entries()[3].path, "/Apps/Qux.app");

    // Bar has no active rule but lies inside Foo, which has one. The longer path still decides, so
    // the result is directRule and not Foo's specific coverage.
    PathVerdict bar = state.pathVerdict("/Apps/Foo.app/Contents/Library/Bar.app/Contents/MacOS/Bar");
    EXPECT_EQ(bar.coverage, RuleCoverage::directRule);
    // The candidate carried both flags as true; without an active rule the verdict reports
    // neither.
    EXPECT_FALSE(bar.killSwitch);
    EXPECT_FALSE(bar.spawnedProcessesInherit);
    PathVerdict foo = state.pathVerdict("/Apps/Foo.app/Contents/MacOS/Foo");
    EXPECT_EQ(foo.coverage, RuleCoverage::specific);
    EXPECT_TRUE(foo.killSwitch);
    EXPECT_FALSE(foo.isExactPath);
    EXPECT_TRUE(state.pathVerdict("/Apps/Foo.app").isExactPath);
    // Sharing all characters of "/Apps/Foo.app" is not enough, because the path goes on with "le"
    // and not with a slash.
    EXPECT_EQ(state.pathVerdict("/Apps/Foo.apple").coverage, RuleCoverage::none);

    // The reach handed in by the caller counts only for an entry with a filter: Baz has one and
    // returns it, Qux has none and keeps its own.
    PrivateNetworkReach all = PrivateNetworkReach::routeAll();
    EXPECT_EQ(state.pathVerdict("/Apps/Baz.app/x", &all).privateReach, all);
    EXPECT_EQ(state.pathVerdict("/Apps/Qux.app/x", &all).privateReach, PrivateNetworkReach::bypass());
}

TEST(Snapshot, PathsAreStoredUnderTheirLinksTargets) {
    // mkdtemp writes the generated name into this array, so it cannot be a string literal. The
    // result is made canonical because /tmp may itself be a link, and the stored paths would then
    // differ from the expected ones.
    char pattern[] = "/tmp/snapshot-XXXXXX";
    fs::path root = fs::canonical(mkdtemp(pattern));
    fs::create_directories(root / "Real.app");
    fs::create_symlink(root / "Real.app", root / "Link.app");
    RuleStoreSnapshot snapshot;
    // The second candidate has an empty path and is dropped, which leaves the single entry
    // expected below.
    rebuild(snapshot, {candidate((root / "Link.app").string(), true), candidate("", true)});
    SnapshotState state = snapshot.state();
    ASSERT_EQ(state.entries().size(), 1u);
    EXPECT_EQ(state.entries()[0].path, (root / "Real.app").string());
    // Only the stored side is resolved, during the rebuild. A query is compared as given, so a
    // caller has to pass the real path to find the entry.
    EXPECT_EQ(state.pathVerdict((root / "Link.app" / "x").string()).coverage, RuleCoverage::none);
    EXPECT_EQ(state.pathVerdict((root / "Real.app" / "x").string()).coverage, RuleCoverage::specific);
    fs::remove_all(root);
}

TEST(Snapshot, PrefixFallbackNeedsALongerKey) {
    RuleStoreSnapshot snapshot;
    std::vector<std::pair<BundleIDPrefix, SnapshotState::PrefixRule>> prefixes{
        {BundleIDPrefix::parse("org.sample.*"), SnapshotState::PrefixRule{ProxyMode::block, PrivateNetworkReach::routeAll(), true}}};
    rebuild(snapshot, {}, PrefixRuleTable<SnapshotState::PrefixRule>(prefixes));
    SnapshotState state = snapshot.state();
    // The pattern "org.sample.*" needs at least one character after its last dot, so the bare
    // "org.sample." gets the default while "org.sample.app" gets the rule.
    EXPECT_FALSE(state.fallback("org.sample.").isPrefixRule);
    SnapshotFallback hit = state.fallback("org.sample.app");
    EXPECT_TRUE(hit.isPrefixRule);
    EXPECT_TRUE(hit.holdsKillSwitch);
    EXPECT_EQ(hit.mode, ProxyMode::block);
    EXPECT_FALSE(state.fallback(std::nullopt).isPrefixRule);
}

// Readers on other threads while the writer publishes: every part a reader sees is whole, and a
// state once taken never changes under the reader.
TEST(Snapshot, ConsistentUnderConcurrentUpdates) {
    RuleStoreSnapshot snapshot;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    auto reader = [&] {
        while (!done) {
            SnapshotState state = snapshot.state();
            // The number of entries doubles as the round number: round 12 publishes 12 entries,
            // each with "/round12/" in its path. Before the first rebuild n is 0 and the checks
            // hold with nothing to compare.
            std::size_t n = state.entries().size();
            // The writer publishes n entries together with n identifier rules and n proxy-server paths
            // of the same round, in two separate parts.
            if (state.identifierRules().size() != n) ++torn;
            for (const auto& entry : state.entries())
                if (entry.path.find("/round" + std::to_string(n) + "/") == std::string::npos) ++torn;
            if (state.entries().size() != n) ++torn;
            // The result is ignored; the call makes lookups of server paths run while the writer
            // replaces them.
            snapshot.isProxyServerPath("/round1/server");
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    for (int round = 1; round <= 60; ++round) {
        std::vector<Candidate> candidates;
        TextMap<SnapshotState::IdentifierRule> identifiers;
        for (int i = 0; i < round; ++i) {
            candidates.push_back(candidate("/round" + std::to_string(round) + "/app" + std::to_string(i), i % 2 == 0));
            identifiers.emplace("id" + std::to_string(i), SnapshotState::IdentifierRule{});
        }
        snapshot.rebuild(candidates, ProxyMode::proxy, PrivateNetworkReach::bypass(), false, {}, std::move(identifiers),
                         false, {});
        snapshot.setProxyServerPaths({"/round" + std::to_string(round) + "/server"});
    }
    while (reads < 100) std::this_thread::yield();
    // Set only after at least 100 reads, so the result does not rest on readers that hardly ran.
    // It has to come before the joins, because the readers loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(snapshot.isProxyServerPath("/round60/server"));
}

// Each change is its own publication, and a reader's state is one of them whole: with the writer
// changing the parts in a fixed order every round, the rounds a reader sees, in that order, never
// rise and span at most two neighbouring rounds; parts published together agree.
TEST(Snapshot, EveryReadIsOnePublication) {
    RuleStoreSnapshot snapshot;
    // The order of these five publications is what the readers check: ports, server paths, server
    // names, measurement, rules. If a reader looks in after the paths of round 8 went out, it
    // finds 8, 8, 7, 7, 7.
    auto publishRound = [&](int round) {
        const std::string text = std::to_string(round);
        snapshot.setLocalProxyPorts({static_cast<std::uint16_t>(round)});
        snapshot.setProxyServerPaths({"/round" + text + "/server"});
        snapshot.setProxyServerNames(ProxyServerNames{{"round" + text}});
        OwnMeasurementDestinations measured;
        // The round goes in as the port, where a reader can take it out again without parsing
        // text.
        measured.endpoints = {{"round" + text, round}};
        snapshot.setOwnMeasurement(std::move(measured));
        snapshot.rebuild({candidate("/round" + text + "/app", true)}, round % 2 ? ProxyMode::proxy : ProxyMode::direct,
                         PrivateNetworkReach::bypass(), false, {}, {}, false, {});
    };
    // Returns the number between prefix and suffix, 12 for "/round12/app", or -1 when either is
    // absent. A -1 always fails the reader's check, because no part may be below the rules' round
    // and that must be above 0.
    auto roundOf = [](std::string_view text, std::string_view prefix, std::string_view suffix) {
        if (!text.starts_with(prefix) || !text.ends_with(suffix)) return -1;
        text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        return std::atoi(std::string(text).c_str());
    };
    // Fills each part before a reader starts; otherwise the parts still empty would be counted as
    // mixed.
    publishRound(1);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixed{0};
    auto reader = [&] {
        while (!done) {
            const SnapshotState state = snapshot.state();
            ++reads;
            // Guards the front() and begin() calls below, which are undefined on empty containers.
            if (state.entries().size() != 1 || state.proxyServerPaths().size() != 1 ||
                state.proxyServerNames().names.size() != 1 || state.ownMeasurement().endpoints.size() != 1) {
                ++mixed;
                continue;
            }
            const int rules = roundOf(state.entries().front().path, "/round", "/app");
            const int measured = static_cast<int>(state.ownMeasurement().endpoints.begin()->port);
            const int names = roundOf(*state.proxyServerNames().names.begin(), "round", "");
            const int paths = roundOf(*state.proxyServerPaths().begin(), "/round", "/server");
            // The ports are read through a membership test, so the two rounds allowed are tried:
            // one ahead of the rules, or the same. Any other round gives -1 and fails the order
            // check.
            const int ports = state.isLocalProxyPort(static_cast<std::uint16_t>(rules + 1)) ? rules + 1
                              : state.isLocalProxyPort(static_cast<std::uint16_t>(rules)) ? rules
                                                                                          : -1;
            // Each part may be at most as new as the one published before it, and the first at
            // most one round ahead of the last. 8, 8, 7, 7, 7 passes, while 8, 7, 8, 7, 7 does
            // not.
            const bool ordered = ports >= paths && paths >= names && names >= measured && measured >= rules &&
                                 ports - rules <= 1 && rules > 0;
            // Default mode and entries go out in the same rebuild, so an odd round must always
            // show proxy and an even one direct.
            const bool together = (state.defaultMode() == ProxyMode::proxy) == (rules % 2 == 1);
            if (!ordered || !together) ++mixed;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    for (int round = 2; round <= 150; ++round) publishRound(round);
    while (reads < 100) std::this_thread::yield();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_TRUE(snapshot.state().isLocalProxyPort(150));
    // The last round, 150, is even and so leaves the direct mode.
    EXPECT_EQ(snapshot.state().defaultMode(), ProxyMode::direct);
}

} // namespace
} // namespace muvelo
