// The connections page's logic: app labels, the decision explanation, the search terms, the
// encrypted-DNS detector over a recorded sequence, the merge of batches and the page model's polls.
#include "app/connections/ConnectionAppLabel.h"
#include "app/connections/ConnectionDetails.h"
#include "app/connections/ConnectionLogMerge.h"
#include "app/connections/ConnectionSearchFilters.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/connections/EncryptedDNSDetector.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "shared/ipc/IPCError.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Case = ConnectionDetails::Decider::Case;
using platform::runtime::Seconds;

// Builds a distinct, readable id from a number: its decimal digits, padded to twelve, form the
// last group. ids() further down reads the number back, so both must keep to this layout. The
// number must not be negative, since the parsed result is used unchecked.
UUID idOf(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// A minimal TCP row. Time, action, path and SNI are left at their defaults, and a test sets just
// the fields its question depends on.
ConnectionLogDTO row(int n, std::string bundle = "org.example.app", std::string destination = "example.org:443") {
    ConnectionLogDTO log;
    log.id = idOf(n);
    log.bundleID = std::move(bundle);
    log.destination = std::move(destination);
    log.protocolType = "TCP";
    return log;
}

// Stub sources: a fixed table of resolved apps and path kinds; counts resolutions.
struct StubSources final : ConnectionAppLabel::Sources {
    std::map<std::string, ResolvedApp> apps;
    std::map<std::string, ConnectionAppLabel::PathKind> kinds;
    // Counts failed lookups as well as successful ones, because it is raised before the search.
    // The labeler test reads it to tell reuse from fresh work.
    int resolutions = 0;
    std::optional<ResolvedApp> resolveApp(const std::string& identifier) override {
        ++resolutions;
        if (auto it = apps.find(identifier); it != apps.end()) return it->second;
        return std::nullopt;
    }
    // A path missing from the table counts as lying outside any app bundle, so tests have to list
    // only paths inside one.
    ConnectionAppLabel::PathKind pathKind(const std::string& path) override {
        if (auto it = kinds.find(path); it != kinds.end()) return it->second;
        return {ConnectionAppLabel::PathKind::Case::notInApp, {}};
    }
};

// The type defaults to a real app. With the type unknown the result is a placeholder, whose name
// gives way to the app name of a matching rule.
ResolvedApp app(std::string id, std::string name, ResolvedApp::Type type = ResolvedApp::Type::app) {
    ResolvedApp resolved;
    resolved.bundleID = std::move(id);
    resolved.name = std::move(name);
    resolved.type = type;
    return resolved;
}

ConnectionAppLabel::RuleNaming naming(std::string bundle, std::string appName, std::optional<std::string> custom,
                                      AppType type = AppType::app) {
    return {std::move(bundle), std::move(appName), std::move(custom), type};
}

// Each row runs ConnectionAppLabel::make on one log and compares the whole label. The cases cover
// who owns the process (nobody, a parent, the app around the path), what kind it is (app, tool,
// sub-process, script) and where a rule's custom name goes: on the row's own name, or on the
// owner's when the rule belongs to the owner.
TEST(ConnectionAppLabel, KindsAndCustomNamePlacement) {
    StubSources sources;
    sources.apps["org.example.browser"] = app("org.example.browser", "Browser");
    sources.apps["org.example.browser.helper"] = app("org.example.browser.helper", "Browser");
    sources.apps["org.example.tool"] = app("org.example.tool", "tool", ResolvedApp::Type::unknown);
    // Marks the helper as a second executable inside the app. The row that uses this path carries
    // the app's own identifier and no parent, and still gets "Browser" as its parent name and
    // "helper" as its name.
    sources.kinds["/opt/Browser.app/Contents/MacOS/helper"] = {ConnectionAppLabel::PathKind::Case::subProcess, "helper"};

    struct Row {
        const char* what;
        ConnectionLogDTO log;
        std::optional<ConnectionAppLabel::RuleNaming> rule;
        std::optional<std::string> parentName;
        std::string name;
        std::optional<std::string> replacedName;
        bool isCLI;
        std::string symbol;
    };
    // Sets the parent and the path together and overwrites both, so passing std::nullopt clears a
    // field.
    auto with = [](ConnectionLogDTO log, std::optional<std::string> parent, std::optional<std::string> path) {
        log.parentBundleID = std::move(parent);
        log.appPath = std::move(path);
        return log;
    };
    // "P." stands for the parent's identifier with a dot after it. Cutting it from
    // org.example.browser.helper leaves "helper", which tells the child from a parent of the same
    // display name. A file named exactly "P." would be left with nothing, so it keeps its full
    // name. Scripts are named after their file, tool.py giving "tool", but main.py says too little
    // and takes its folder's name, "sync". The flag isCLI is set for tools without an owner; an
    // owned tool gets the terminal symbol but not the flag.
    const std::vector<Row> rows{
        {"an app", row(1, "org.example.browser"), std::nullopt, std::nullopt, "Browser", std::nullopt, false, "app.fill"},
        {"parent equal to itself is no parent", with(row(2, "org.example.browser"), "org.example.browser", std::nullopt),
         std::nullopt, std::nullopt, "Browser", std::nullopt, false, "app.fill"},
        {"own rule's custom name takes the app's name", row(3, "org.example.browser"),
         naming("org.example.browser", "Browser", "Work"), std::nullopt, "Work", "Browser", false, "app.fill"},
        {"empty custom name is ignored", row(4, "org.example.browser"), naming("org.example.browser", "Browser", ""),
         std::nullopt, "Browser", std::nullopt, false, "app.fill"},
        {"display name equal to the parent's: the identifier without P.",
         with(row(5, "org.example.browser.helper"), "org.example.browser", std::nullopt), std::nullopt, "Browser", "helper",
         std::nullopt, false, "app.fill"},
        {"owner's rule puts its custom name on the owner",
         with(row(6, "org.example.browser.helper"), "org.example.browser", std::nullopt),
         naming("org.example.browser", "Browser", "Work"), "Work", "helper", "Browser", false, "app.fill"},
        {"unknown placeholder with a rule shows the rule's app name", row(7, "org.example.tool"),
         naming("org.example.tool", "Tool", std::nullopt, AppType::cli), std::nullopt, "Tool", std::nullopt, true, "terminal"},
        {"unknown placeholder without a rule: last part, question mark", row(8, "org.example.tool"), std::nullopt,
         std::nullopt, "tool", std::nullopt, false, "questionmark.app"},
        {"a command-line tool without a parent", with(row(9, "curl"), std::nullopt, "/usr/bin/curl"), std::nullopt,
         std::nullopt, "curl", std::nullopt, true, "terminal.fill"},
        {"a tool's custom name replaces its file name", with(row(10, "curl"), std::nullopt, "/usr/bin/curl"),
         naming("curl", "curl", "Fetcher"), std::nullopt, "Fetcher", "curl", true, "terminal.fill"},
        {"the P. cut of a tool's file name",
         with(row(11, "x"), "org.example.browser", "/opt/bin/org.example.browser.sync"), std::nullopt, "Browser", "sync",
         std::nullopt, false, "terminal.fill"},
        {"a file named exactly P. keeps its name",
         with(row(12, "x"), "org.example.browser", "/opt/bin/org.example.browser."), std::nullopt, "Browser",
         "org.example.browser.", std::nullopt, false, "terminal.fill"},
        {"a sub-process", with(row(13, "org.example.browser"), std::nullopt, "/opt/Browser.app/Contents/MacOS/helper"),
         std::nullopt, "Browser", "helper", std::nullopt, false, "terminal.fill"},
        {"a script owned by an app", with(row(14, "python3:/home/u/sync/main.py"), "org.example.browser", "/usr/bin/python3"),
         std::nullopt, "Browser", "sync", std::nullopt, false, "doc.text"},
        {"a script's owner with \":\" is none", with(row(15, "python3:/home/u/tool.py"), "node:/x.js", std::nullopt),
         std::nullopt, std::nullopt, "tool", std::nullopt, false, "doc.text"},
    };
    for (const Row& r : rows) {
        std::optional<ConnectionAppLabel::RuleNaming> rule = r.rule;
        const ConnectionAppLabel label = ConnectionAppLabel::make(r.log, rule, sources);
        EXPECT_EQ(label.parentName, r.parentName) << r.what;
        EXPECT_EQ(label.name, r.name) << r.what;
        EXPECT_EQ(label.replacedName, r.replacedName) << r.what;
        EXPECT_EQ(label.isCLI, r.isCLI) << r.what;
        EXPECT_EQ(label.fallbackSymbol, r.symbol) << r.what;
        std::vector<std::string> searchable;
        // The searchable names follow from the other three fields in a fixed order, with absent
        // ones skipped: the case with the owner's rule gives Work, helper, Browser. A name
        // replaced by a custom one thus remains searchable.
        for (const auto& name : {r.parentName, std::optional<std::string>(r.name), r.replacedName}) {
            if (name) searchable.push_back(*name);
        }
        EXPECT_EQ(label.searchableNames, searchable) << r.what;
    }
}

// Nothing resolves in this test, as the stub's tables are empty. A parent's name needs an app
// behind it, but its icon is described by the identifier alone, so the label keeps the icon and
// has no parent name.
TEST(ConnectionAppLabel, ParentNamedByNothingKeepsItsIconOnly) {
    StubSources sources;
    ConnectionLogDTO log = row(1, "org.example.lonely");
    log.parentBundleID = "org.example.ghost";
    const ConnectionAppLabel label = ConnectionAppLabel::make(log, std::nullopt, sources);
    EXPECT_FALSE(label.parentName);
    EXPECT_EQ(label.parentIcon, ConnectionAppLabel::Icon::app("org.example.ghost"));
    EXPECT_EQ(label.icon, ConnectionAppLabel::Icon::app("org.example.lonely"));
}

// The cache lives from one list to the next: each call to labels() keeps the keys it has just seen
// and drops the others. This bounds the cache by the current list and is also the way a renamed
// app gets its new name, namely after its rows have been gone for one call.
TEST(ConnectionAppLabeler, ReusesByKeyAndForgetsKeysThatDisappear) {
    StubSources sources;
    sources.apps["a"] = app("a", "A");
    ConnectionAppLabeler labeler(sources);
    const auto first = labeler.labels({row(1, "a"), row(2, "a"), row(3, "b")}, {});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], first[1]);
    // Three rows with two distinct keys make two resolutions; the failed one for "b" counts too.
    EXPECT_EQ(sources.resolutions, 2) << "equal keys in one list are computed once";
    sources.apps["a"] = app("a", "Renamed");
    const auto again = labeler.labels({row(4, "a")}, {});
    EXPECT_EQ(again[0].name, "A") << "a key that keeps showing up keeps its label";
    // The second list no longer contained "b", so the entry for "a" alone is left.
    EXPECT_EQ(labeler.cachedCount(), 1u);
    labeler.labels({}, {});
    EXPECT_EQ(labeler.cachedCount(), 0u);
    EXPECT_EQ(labeler.labels({row(5, "a")}, {})[0].name, "Renamed") << "a forgotten key is computed afresh";
}

// Both paths for the tool are written in roundabout ways, one with "/./" and one with "/../", and
// both reduce to /opt/Tool.app/Contents/MacOS/Tool. Compared as raw text they would differ, and
// the main executable would pass for a sub-process.
TEST(ConnectionAppLabel, PathKindComparesStandardisedPaths) {
    struct Executables final : ConnectionAppLabel::BundleExecutables {
        std::optional<std::string> mainExecutable(const std::string& bundle) override {
            if (bundle == "/opt/Tool.app") return "/opt/Tool.app/Contents/MacOS/./Tool";
            // A bundle without a known main executable is treated as no app, which is why a path
            // inside /opt/Other.app gives notInApp.
            return std::nullopt;
        }
    } bundles;
    using K = ConnectionAppLabel::PathKind::Case;
    EXPECT_EQ(ConnectionAppLabel::pathKind("/usr/bin/curl", bundles).kind, K::notInApp);
    EXPECT_EQ(ConnectionAppLabel::pathKind("/opt/Other.app/x", bundles).kind, K::notInApp);
    EXPECT_EQ(ConnectionAppLabel::pathKind("/opt/Tool.app/Contents/Helpers/../MacOS/Tool", bundles).kind, K::mainExecutable);
    const auto sub = ConnectionAppLabel::pathKind("/opt/Tool.app/Contents/Helpers/agent", bundles);
    EXPECT_EQ(sub.kind, K::subProcess);
    EXPECT_EQ(sub.childName, "agent");
}

// One row per decision kind MuveloCore logs.
TEST(ConnectionDetails, DecisionOfEachKind) {
    struct Row {
        const char* what;
        std::optional<UUID> rule;
        std::optional<std::string> level;
        std::optional<Case> kind;
        std::optional<MatchLevel> expectedLevel;
    };
    // A matched rule makes the decision a rule decision even if its level text is unknown; then
    // just the level is missing. Without a rule the text alone decides, and "Level 0" names a kind
    // of rule match, so with no rule it explains nothing.
    const std::vector<Row> rows{
        {"rule by path", idOf(7), "Level 0", Case::rule, MatchLevel::exactPath},
        {"rule by desktop entry (the app's identifier)", idOf(7), "Level 3", Case::rule, MatchLevel::topLevelBundleID},
        {"rule with an unknown level", idOf(7), "Level 4", Case::rule, std::nullopt},
        {"default route", std::nullopt, "Level 5", Case::configurationDefault, MatchLevel::defaultRule},
        {"filter miss falls back to the default", std::nullopt, "Filter Miss", Case::configurationDefault,
         MatchLevel::filterMissFallback},
        {"discovery", std::nullopt, "Discovery Fallback", Case::discoveryFallback, std::nullopt},
        {"a level without a rule that decides nothing", std::nullopt, "Level 0", std::nullopt, std::nullopt},
        {"no level", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        ConnectionLogDTO log = row(1);
        log.matchedRuleID = r.rule;
        log.matchLevel = r.level;
        const ConnectionDetails details(log, 1);
        // An ASSERT, because the lines below dereference the decider. It stops the test at the
        // first row where one side has a decider and the other has none.
        ASSERT_EQ(details.decider.has_value(), r.kind.has_value()) << r.what;
        if (!r.kind) continue;
        EXPECT_EQ(details.decider->kind, *r.kind) << r.what;
        EXPECT_EQ(details.decider->level, r.expectedLevel) << r.what;
        // For the default and discovery rows both sides are empty, so this also checks that no
        // rule id is invented.
        EXPECT_EQ(details.decider->ruleID, r.rule) << r.what;
    }
}

// Details are derived from a single log row, each part on its own. The rows below set the least
// that makes a part appear and then the neighbouring case in which it must stay absent.
TEST(ConnectionDetails, OutcomesProcessRouteAndEmptiness) {
    using Action = ConnectionLogDTO::ConnectionAction;
    using Reason = ConnectionLogDTO::FailureReason;
    ConnectionLogDTO blocked = row(1);
    blocked.action = Action::block;
    blocked.failureReason = Reason::proxyTimedOut;
    // A failure reason is present here, so it is the block action that suppresses the outcome:
    // nothing was attempted that could have failed.
    EXPECT_FALSE(ConnectionDetails(blocked, 1).outcome) << "blocked never has an outcome";
    ConnectionLogDTO failed = row(2);
    failed.action = Action::failed;
    // A failed connection has an outcome even without a known reason; the reason inside it is then
    // empty.
    EXPECT_EQ(ConnectionDetails(failed, 1).outcome, (ConnectionDetails::Outcome{ConnectionDetails::Outcome::Case::failed, std::nullopt}));
    ConnectionLogDTO fellBack = row(3);
    fellBack.action = Action::direct;
    fellBack.directFallbackReason = Reason::proxyConnectFailed;
    // The connection itself succeeded, so the action is direct, and only the fallback reason shows
    // that a proxy had been tried first. Once the reason is cleared in the next step, the same row
    // is an ordinary direct connection.
    EXPECT_EQ(ConnectionDetails(fellBack, 1).outcome->kind, ConnectionDetails::Outcome::Case::directOnFailure);
    fellBack.directFallbackReason.reset();
    EXPECT_FALSE(ConnectionDetails(fellBack, 1).outcome);

    ConnectionLogDTO script = row(4, "python3:/srv/job.py");
    script.appPath = "/usr/bin/python3";
    // The identifier of a script has the form interpreter:path. The process shown is the part
    // after the colon, /srv/job.py, and not the interpreter in appPath.
    EXPECT_EQ(ConnectionDetails(script, 1).process,
              (ConnectionDetails::Process{ConnectionDetails::Process::Case::script, "/srv/job.py"}));
    ConnectionLogDTO plain = row(5);
    plain.appPath = "";
    plain.matchedVia = "";
    plain.directEntryName = "";
    const ConnectionDetails entry(plain, 1);
    EXPECT_FALSE(entry.process);
    EXPECT_FALSE(entry.matchedVia);
    ASSERT_TRUE(entry.directEntry) << "an empty direct entry name still gives an entry";

    ConnectionLogDTO routed = row(6);
    routed.frontProxies = "front";
    EXPECT_FALSE(ConnectionDetails(routed, 1).route) << "front proxies without a proxy name";
    routed.proxyName = "exit";
    // The route reads from the front proxies through the exit proxy to the destination. It hangs
    // on the proxy name, so front proxies alone gave none a step earlier.
    EXPECT_EQ(ConnectionDetails(routed, 1).route, (ConnectionDetails::Route{"front", "exit", "example.org:443"}));

    ConnectionLogDTO quiet = row(7);
    quiet.appPath = "/usr/bin/curl";
    quiet.matchedVia = "dns";
    // A path and the way of the match are not enough to make the details worth showing. The second
    // argument is: with 2 instead of 1 the same row is no longer empty.
    EXPECT_TRUE(ConnectionDetails(quiet, 1).isEmpty());
    EXPECT_FALSE(ConnectionDetails(quiet, 2).isEmpty());
}

// Text is trimmed before it is judged, so blanks alone are refused and commit() returns false.
// Repeated terms are kept as separate terms. The kind of a term is taken from nextKind at the
// moment of the commit, so a later change of nextKind leaves earlier terms as they are.
TEST(ConnectionSearchFilters, CommitRemoveAndPartition) {
    ConnectionSearchFilters filters;
    EXPECT_FALSE(filters.commit("   "));
    EXPECT_TRUE(filters.terms.empty());
    EXPECT_TRUE(filters.commit("  music \n"));
    EXPECT_TRUE(filters.commit("music"));
    filters.nextKind = ConnectionSearchTerm::Kind::doesNotContain;
    EXPECT_TRUE(filters.commit("ads"));
    using K = ConnectionSearchTerm::Kind;
    EXPECT_EQ(filters.terms, (std::vector<ConnectionSearchTerm>{{K::contains, "music"}, {K::contains, "music"},
                                                                {K::doesNotContain, "ads"}}));
    const auto parts = filters.partitioned();
    EXPECT_EQ(parts.includes, (std::vector<std::string>{"music", "music"}));
    EXPECT_EQ(parts.excludes, (std::vector<std::string>{"ads"}));
    // With three terms the valid indices are 0 to 2. The two calls try the index just outside each
    // end, and both are ignored.
    filters.remove(-1);
    filters.remove(3);
    EXPECT_EQ(filters.terms.size(), 3u);
    filters.remove(0);
    // The first "music" was removed and the second one moved up, so the front still reads the
    // same; removal goes by position, not by value.
    EXPECT_EQ(filters.terms.front().value, "music");
    filters.removeAll();
    EXPECT_TRUE(filters.terms.empty());
    EXPECT_EQ(filters.nextKind, K::doesNotContain) << "clearing keeps the next kind";
}

// The weight of a single row, without any history. Port 53 counts against suspicion, since it
// shows ordinary DNS. On 443 a known host name gives 5 and a known address 4; with both the result
// is 5, not 9. Host names match without regard to case and also as subdomains, but only at a dot,
// so notdns.google gives 0. On 853 the SNI alone gives nothing. A destination without a numeric
// port gives 0.
TEST(EncryptedDNSDetector, Weights) {
    struct Row {
        const char* destination;
        std::optional<std::string> sni;
        std::int64_t weight;
    };
    const std::vector<Row> rows{
        {"10.0.0.1:53", std::nullopt, -3},
        {"203.0.113.9:443", "dns.google", 5},
        {"203.0.113.9:443", "EU.Dns.Google", 5},
        {"203.0.113.9:443", "notdns.google", 0},
        {"1.1.1.1:443", std::nullopt, 4},
        {"1.1.1.1:443", "cloudflare-dns.com", 5},
        {"9.9.9.9:853", std::nullopt, 5},
        {"203.0.113.9:853", "dns.google", 0},
        {"[2606:4700::1111]:443", "dns.google", 5},
        {"[2606:4700::1111]", "dns.google", 0},
        {"1.1.1.1", std::nullopt, 0},
        {"1.1.1.1:https", std::nullopt, 0},
        {"8.8.8.8:80", std::nullopt, 0},
    };
    for (const Row& r : rows) {
        ConnectionLogDTO log = row(1, "a", r.destination);
        log.sniHostname = r.sni;
        EXPECT_EQ(EncryptedDNSDetector::weight(log), r.weight) << r.destination << " " << r.sni.value_or("");
    }
}

// A recorded sequence of one app's rows, with the time before each and the suspects after it.
TEST(EncryptedDNSDetector, ScoresOverARecordedSequence) {
    // One row fed to the detector. The clock moves by "after" seconds before the row arrives, and
    // the expected values describe the state right after it.
    struct Step {
        double after;
        const char* bundle;
        const char* destination;
        std::optional<std::string> sni;
        bool suspected;
        std::int64_t score; // of the "a" record after the step; -1 for none
    };
    // An older score fades before the new weight is added, and an app is suspected from 7 on. The
    // figures fit a score that halves every 600 seconds and loses its fraction: 5 after 793
    // seconds is just above 2, and 2 + 5 = 7; a second later it is just below 2, so 1 + 5 = 6.
    // Likewise 4 after 249 seconds is just above 3, giving 3 + 4 = 7, and after 250 seconds 2 + 4
    // = 6.
    const std::vector<Step> sequences[] = {
        // Known host: 5, then suspected at 793 s (5 -> 2, + 5 = 7) ...
        {{0, "a", "203.0.113.1:443", "dns.google", false, 5}, {793, "a", "203.0.113.1:443", "dns.google", true, 7}},
        // ... and not at 794 s.
        {{0, "a", "203.0.113.1:443", "dns.google", false, 5}, {794, "a", "203.0.113.1:443", "dns.google", false, 6}},
        // Known address: 4 + 4 within 249 s, not at 250 s.
        {{0, "a", "1.1.1.1:443", std::nullopt, false, 4}, {249, "a", "1.1.1.1:443", std::nullopt, true, 7}},
        {{0, "a", "1.1.1.1:443", std::nullopt, false, 4}, {250, "a", "1.1.1.1:443", std::nullopt, false, 6}},
        // Port 53 on an untracked app leaves nothing; on a tracked one it lowers the score by 3.
        {{0, "a", "10.0.0.1:53", std::nullopt, false, -1},
         {0, "a", "1.1.1.1:853", std::nullopt, false, 5},
         {0, "a", "1.1.1.1:853", std::nullopt, true, 10},
         {0, "a", "10.0.0.1:53", std::nullopt, true, 7},
         {0, "a", "10.0.0.1:53", std::nullopt, false, 4}},
        // The system resolver is ignored.
        {{0, "systemd-resolved", "1.1.1.1:853", std::nullopt, false, -1},
         {0, "/usr/lib/systemd/systemd-resolved", "1.1.1.1:853", std::nullopt, false, -1}},
    };
    for (const auto& sequence : sequences) {
        platform::runtime::testing::ManualClock clock;
        // A new clock and detector for each sequence, since leftover scores would shift the exact
        // limits tested here.
        EncryptedDNSDetector detector(clock);
        int n = 0;
        for (const Step& step : sequence) {
            // Time has to pass before the row is ingested, because the fading is worked out from
            // the clock's time on arrival.
            clock.advance(Seconds(step.after));
            ConnectionLogDTO log = row(++n, step.bundle, step.destination);
            log.sniHostname = step.sni;
            detector.ingest(log);
            EXPECT_EQ(detector.suspectedBundleIDs().contains("a"), step.suspected) << "step " << n << " at " << step.after;
            // The signals are read as well as the suspects, as a score of 5 or 6 is invisible from
            // outside. An absent record is reported as -1, which tells it apart from a record with
            // a low score.
            const auto& records = detector.signalsByBundle();
            const auto found = records.find("a");
            EXPECT_EQ(found == records.end() ? -1 : found->second.score, step.score) << "step " << n;
        }
        EXPECT_EQ(detector.signalsByBundle().count("systemd-resolved"), 0u);
    }
}

// The clock stands still, so nothing fades and each row adds its full 5. The second row reaches 10
// and makes the app suspected, which is the single notice of the first hundred.
TEST(EncryptedDNSDetector, RestartsAtThe101stEventAndNotifiesOnlyOnChange) {
    platform::runtime::testing::ManualClock clock;
    EncryptedDNSDetector detector(clock);
    int notices = 0;
    QObject::connect(&detector, &EncryptedDNSDetector::suspectedBundleIDsChanged, [&] { ++notices; });
    for (int i = 0; i < 100; ++i) detector.ingest(row(i, "a", "9.9.9.9:853"));
    EXPECT_EQ(detector.signalsByBundle().at("a").eventCount, 100);
    EXPECT_EQ(notices, 1) << "suspected once; equal sets are not republished";
    detector.ingest(row(100, "a", "9.9.9.9:853"));
    // The record starts over with the weight of the 101st row alone. Since 5 is below 7, a
    // long-suspected app drops out for a moment, which is a change of the set and so the second
    // notice.
    EXPECT_EQ(detector.signalsByBundle().at("a").score, 5);
    EXPECT_EQ(detector.signalsByBundle().at("a").eventCount, 1);
    EXPECT_FALSE(detector.suspectedBundleIDs().contains("a"));
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(detector.signalsByBundle().at("a").sampleEndpoint, "9.9.9.9:853");
}

// Reads the numbers back out of ids made by idOf: the first 24 characters are the fixed groups
// with their dashes, the rest are decimal digits. Ids from another source may contain letters
// there and do not fit.
std::vector<int> ids(const std::vector<ConnectionLogDTO>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(std::stoi(r.id.uuidString().substr(24)));
    return out;
}

// The fetched batch runs from old to new while the shown list has the newest on top, so new rows
// are put in front in reverse. Known rows are updated where they stand. The limit then cuts from
// the old end.
TEST(ConnectionLogMerge, TableOfBatches) {
    auto rows = [](std::vector<int> numbers, std::string destination = "old:1") {
        std::vector<ConnectionLogDTO> out;
        for (int n : numbers) out.push_back(row(n, "a", destination));
        return out;
    };
    // The numbers stand for rows, in the order of each list; limit is the greatest length of the
    // result.
    struct Row {
        const char* what;
        std::vector<int> incoming;
        std::vector<int> current;
        std::size_t limit;
        std::vector<int> expected;
    };
    // An empty batch returns the list untouched, even beyond the limit, so trimming happens only
    // when something was fetched. In the repeated case, {11, 12, 11} keeps 11 at its first
    // position and reversal gives 12, 11. With limit 3, {12, 11, 1, 2, 3} loses 2 and 3.
    const std::vector<Row> table{
        {"all new go on top, last fetched first", {11, 12, 13}, {1, 2}, 1000, {13, 12, 11, 1, 2}},
        {"an empty batch keeps even an over-long list", {}, {1, 2, 3}, 2, {1, 2, 3}},
        {"a known row keeps its place", {2, 11}, {1, 2, 3}, 1000, {11, 1, 2, 3}},
        {"a repeated new id is one row at the first place", {11, 12, 11}, {1}, 1000, {12, 11, 1}},
        {"the oldest go past the limit", {11, 12}, {1, 2, 3}, 3, {12, 11, 1}},
        {"a limit equal to the length removes nothing", {11}, {1, 2}, 3, {11, 1, 2}},
    };
    for (const Row& r : table) {
        EXPECT_EQ(ids(mergeConnectionLogs(rows(r.incoming, "new:1"), rows(r.current), r.limit)), r.expected) << r.what;
    }
    // The result is 11, 1, 2. Index 0 is the repeated new row and index 2 the known one, and both
    // show the content fetched last while their places stay as described above.
    const auto merged = mergeConnectionLogs({row(2, "a", "late:1"), row(11, "a", "x:1"), row(11, "a", "later:1")},
                                            rows({1, 2}), 1000);
    EXPECT_EQ(merged[0].destination, "later:1") << "the later copy of a repeated id wins";
    EXPECT_EQ(merged[2].destination, "late:1") << "a known row takes the fetched content";

    std::vector<int> shown, fetched;
    for (int i = 0; i < 900; ++i) shown.push_back(i);
    for (int i = 0; i < 200; ++i) fetched.push_back(1000 + i);
    // The 200 new rows take the places 0 to 199, from 1199 down to 1000. That leaves 800 places
    // for the 900 old ones, so the last row kept is 799 and rows 800 to 899 are dropped.
    const auto big = ids(mergeConnectionLogs(rows(fetched), rows(shown), 1000));
    ASSERT_EQ(big.size(), 1000u);
    EXPECT_EQ(big[0], 1199);
    EXPECT_EQ(big[199], 1000);
    EXPECT_EQ(big[999], 799);
}

// MuveloCore as the page model sees it: batches handed out one per fetch.
struct ScriptedCore final : ConnectionsViewModel::Core {
    // A test sets these fields at any time to change how the core behaves from the next call on;
    // the counters and lists record what the model asked of it.
    bool running = true;
    std::vector<std::vector<ConnectionLogDTO>> batches;
    int fetches = 0;
    std::vector<bool> loggingSent;
    std::optional<IPCError::Case> fetchFails, loggingFails;
    bool isRunning() const override { return running; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override {
        // Counted before a failure is thrown, so failed polls are included in fetches.
        ++fetches;
        if (fetchFails) throw IPCError(*fetchFails);
        // Once the prepared batches are used up, a poll succeeds with nothing new, and tests may
        // let time run on without preparing more.
        if (batches.empty()) co_return std::vector<ConnectionLogDTO>{};
        auto batch = batches.front();
        batches.erase(batches.begin());
        co_return batch;
    }
    asio::awaitable<void> setLogging(bool enabled) override {
        // Noted before the failure, so loggingSent lists attempts, including those that end in an
        // error.
        loggingSent.push_back(enabled);
        if (loggingFails) throw IPCError(*loggingFails);
        co_return;
    }
    // What one push carried, kept whole, so tests can check the fallback and the end time as well
    // as the switch.
    struct DiscoveryPush {
        bool enabled;
        std::optional<OutboundReference> fallback;
        std::optional<Date> expiresAt;
    };
    std::vector<DiscoveryPush> discoverySent;
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date> expiresAt) override {
        discoverySent.push_back({enabled, std::move(fallback), expiresAt});
        co_return;
    }
};

struct MemorySettings final : ConnectionsViewModel::Settings {
    // An empty optional means that nothing was ever stored, which is not the same as a stored
    // false: the model then starts with logging on.
    std::optional<bool> value;
    std::optional<bool> loggingEnabled() const override { return value; }
    void setLoggingEnabled(bool enabled) override { value = enabled; }
    std::optional<std::string> kind, proxyID;
    std::optional<std::string> discoveryFallbackKind() const override { return kind; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return proxyID; }
    // Kind and id are replaced together. Choosing a kind without an id therefore clears the id of
    // an earlier proxy.
    void setDiscoveryFallback(const std::string& k, const std::optional<std::string>& id) override {
        kind = k;
        proxyID = id;
    }
};

struct ModelWorld {
    // Tests move time by hand through this executor, so polls every 2 seconds and limits of 600
    // seconds run without waiting.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ScriptedCore> shared = std::make_shared<ScriptedCore>();
    // Refers into the shared pointer above and must stay declared after it, since members are
    // initialised in the order of their declaration.
    ScriptedCore& core = *shared;
    MemorySettings settings;
    StubSources sources;
    EncryptedDNSDetector detector{vt.clock()};
    // Declared last for two reasons: it is built from the members above, and it is destroyed
    // before them, so the settings, sources and detector it refers to outlive it.
    ConnectionsViewModel model{shared, settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "org.muvelo.app"};
};

// MuveloCore names a program outside a bundle by its executable: the app's own rows are left out by
// that name as by its bundle identifier, and never reach the encrypted-DNS detector.
TEST(ConnectionsViewModel, TheAppsOwnRowsAreLeftOutByItsExecutableAsByItsIdentifier) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto core = std::make_shared<ScriptedCore>();
    MemorySettings settings;
    StubSources sources;
    EncryptedDNSDetector detector{vt.clock()};
    // The last two arguments are the app's own identifier and the path of its own executable. A
    // row is the app's own when either one matches.
    ConnectionsViewModel model{core, settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "com.ravik.Muvelo",
                               "/opt/muvelo/bin/Muvelo"};
    // Three rows of the app under three names: the path as identifier, a short name with the path
    // in appPath, and the bundle identifier. Each goes to an address that would give the detector
    // a weight of 5, so a row that slipped through would leave a record.
    ConnectionLogDTO byPath = row(1, "/opt/muvelo/bin/Muvelo", "9.9.9.9:853");
    byPath.appPath = "/opt/muvelo/bin/Muvelo";
    ConnectionLogDTO byEntry = row(2, "muvelo", "9.9.9.9:853");
    byEntry.appPath = "/opt/muvelo/bin/Muvelo";
    ConnectionLogDTO other = row(3, "/usr/bin/curl", "9.9.9.9:853");
    other.appPath = "/usr/bin/curl";
    core->batches = {{byPath, byEntry, row(4, "com.ravik.Muvelo", "9.9.9.9:853"), other}};
    model.activate();
    vt.runUntilIdle();
    EXPECT_EQ(ids(model.connections()), (std::vector<int>{3}));
    EXPECT_EQ(detector.signalsByBundle().count("/opt/muvelo/bin/Muvelo"), 0u);
    EXPECT_EQ(detector.signalsByBundle().count("muvelo"), 0u);
}

TEST(ConnectionsViewModel, PollsEveryTwoSecondsKeepsTheNewestAndFeedsTheDetectorOnce) {
    ModelWorld world;
    std::vector<ConnectionLogDTO> first;
    // 200 rows more than the list holds, each with an address the detector scores. The rows have
    // no SNI or lookup, so they never fold, and entries can be counted like rows.
    for (int i = 0; i < 1200; ++i) first.push_back(row(i, "a", "9.9.9.9:853"));
    // The app's own row is the last one fetched and would stand on top if it were not left out;
    // the check for 1199 at the front covers that.
    first.push_back(row(5000, "org.muvelo.app"));
    world.core.batches = {first, {row(1199, "a", "9.9.9.9:853")}};
    world.model.activate();
    // A second activation must not start a second poll loop, or each later count of fetches would
    // be doubled.
    world.model.activate();
    world.vt.runUntilIdle();
    EXPECT_EQ(world.core.loggingSent, (std::vector<bool>{true, true})) << "each activation sends the logging state";
    EXPECT_EQ(world.core.fetches, 1) << "the first poll comes at once, from one loop after two activations";
    ASSERT_EQ(world.model.connections().size(), 1000u);
    EXPECT_EQ(ids(world.model.connections()).front(), 1199);
    // The detector starts a record over at each 101st event, so 1200 rows end on a full hundred.
    // Had it seen just the 1000 rows kept, the count would be the same; a single row fed twice
    // would show as 1.
    EXPECT_EQ(world.detector.signalsByBundle().at("a").eventCount, 1200 % 100 == 0 ? 100 : 1200 % 100)
        << "each new row once";
    EXPECT_EQ(world.model.filteredEntries().size(), 1000u);
    world.vt.advance(Seconds(2));
    EXPECT_EQ(world.core.fetches, 2);
    EXPECT_EQ(world.model.connections().size(), 1000u);
    // The second batch repeats row 1199. Feeding it again would have been event 101 and set the
    // count back to 1.
    EXPECT_EQ(world.detector.signalsByBundle().at("a").eventCount, 100) << "a repeated id is not fed again";

    world.model.setLive(false);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.settings.value, false);
    world.vt.advance(Seconds(4));
    EXPECT_EQ(world.core.fetches, 2) << "no polls while logging is off";
    world.model.setLive(true);
    // Set before any virtual time passes, so the loop finds logging on but the core gone at its
    // next turn, and no fetch slips in between.
    world.core.running = false;
    world.vt.advance(Seconds(4));
    EXPECT_EQ(world.core.fetches, 2) << "no polls while MuveloCore is not running";
    world.model.deactivate();
    EXPECT_FALSE(world.model.isPolling());
}

TEST(ConnectionsViewModel, FiltersRebuildOnlyOnATermChange) {
    ModelWorld world;
    world.sources.apps["org.example.player"] = app("org.example.player", "Music Player");
    ConnectionLogDTO named = row(1, "org.example.player", "203.0.113.5:443");
    named.sniHostname = "cdn.example.net";
    ConnectionLogDTO looked = row(2, "b", "203.0.113.6:443");
    looked.sniHostname = "ignored.example";
    // This row has both a lookup and an SNI, which lets the checks below tell the two names apart.
    looked.dnsLookup = DNSLookupRecord{"video.example", "A", std::nullopt};
    world.model.setConnections({named, looked, row(3, "c", "198.51.100.1:80")});
    int rebuilds = 0;
    QObject::connect(&world.model, &ConnectionsViewModel::filteredEntriesChanged, [&] { ++rebuilds; });

    // Sets the terms on a copy of the current filters, so the next kind stays as it was, and
    // returns the row numbers that remain. The rows are in the order given to setConnections.
    auto shown = [&](std::vector<ConnectionSearchTerm> terms) {
        ConnectionSearchFilters filters = world.model.filters();
        filters.terms = std::move(terms);
        world.model.setFilters(filters);
        std::vector<int> out;
        for (const auto& entry : world.model.filteredEntries()) out.push_back(std::stoi(entry.id.uuidString().substr(24)));
        return out;
    };
    using K = ConnectionSearchTerm::Kind;
    EXPECT_EQ(shown({{K::contains, "MUSIC"}}), (std::vector<int>{1})) << "the label's names, case-insensitively";
    EXPECT_EQ(shown({{K::contains, "video"}}), (std::vector<int>{2})) << "the DNS name";
    EXPECT_EQ(shown({{K::contains, "ignored"}}), (std::vector<int>{})) << "the SNI name only without a lookup";
    EXPECT_EQ(shown({{K::contains, "cdn"}, {K::contains, "198.51"}}), (std::vector<int>{1, 3}));
    EXPECT_EQ(shown({{K::doesNotContain, "443"}}), (std::vector<int>{3}));
    // Row 1 matches "example" too but is dropped for "player". Row 3 contains neither word, and
    // with an including term present a row has to match one.
    EXPECT_EQ(shown({{K::contains, "example"}, {K::doesNotContain, "player"}}), (std::vector<int>{2}));
    EXPECT_EQ(shown({}), (std::vector<int>{1, 2, 3}));
    // The count is taken after the term changes above, so the check covers just the change of the
    // next kind.
    const int before = rebuilds;
    ConnectionSearchFilters kindOnly = world.model.filters();
    kindOnly.nextKind = K::doesNotContain;
    world.model.setFilters(kindOnly);
    EXPECT_EQ(rebuilds, before) << "a new next kind alone rebuilds nothing";
    world.model.setConnections({});
    EXPECT_TRUE(world.model.filteredEntries().empty());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// The pushes of two activations and a switch, and the poll loop, all outlive a model that goes at once.
TEST(ConnectionsViewModel, TasksThatOutliveTheModelTouchNothingOfIt) {
    // Nothing runs before the model is gone: the executor queues the tasks, and they start at
    // runUntilIdle, after reset(). A task that still used the model would read freed memory.
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto shared = std::make_shared<ScriptedCore>();
    ScriptedCore& core = *shared;
    MemorySettings settings;
    StubSources sources;
    EncryptedDNSDetector detector(vt.clock());
    // Held by pointer so that the test can end the model's life at a chosen moment, before the
    // detector, settings and executor it was built with.
    auto model = std::make_unique<ConnectionsViewModel>(shared, settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "own");
    model->activate();
    model->activate();
    model->setLive(false);
    model.reset();
    vt.runUntilIdle();
    // Three poll intervals pass, enough to show that the loop has ended and is not just waiting
    // for its next turn.
    vt.advance(Seconds(6));
    EXPECT_EQ(core.fetches, 0);
    EXPECT_EQ(core.loggingSent, (std::vector<bool>{true, true, false})) << "the pushes still reach MuveloCore";
}


// MuveloCore's side goes with the page that owns it, right after the model: the pushes already started
// keep it until they end, one still to run as much as one waiting for its answer.
TEST(ConnectionsViewModel, PushesUnderWayKeepTheCoreSideTheyWereStartedOn) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    using Seen = std::vector<std::string>;
    // Unlike ScriptedCore, this core answers late. Its setLogging still uses its own members after
    // the wait, so a push has to keep the core alive until it ends.
    struct SlowCore final : ConnectionsViewModel::Core {
        platform::runtime::Clock& clock;
        // Shared with the test, because the core is expected to be destroyed before the list is
        // compared.
        std::shared_ptr<Seen> seen;
        SlowCore(platform::runtime::Clock& clock, std::shared_ptr<Seen> seen) : clock(clock), seen(std::move(seen)) {}
        bool isRunning() const override { return true; }
        asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return std::vector<ConnectionLogDTO>{}; }
        // The answer comes a second later, and is written down on this side.
        asio::awaitable<void> setLogging(bool enabled) override {
            co_await platform::runtime::sleepFor(Seconds(1), platform::runtime::ClockKind::continuous, clock);
            seen->push_back(std::string("logging ") + (enabled ? "on" : "off"));
        }
        asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference>, std::optional<Date>) override {
            seen->push_back(std::string("discovery ") + (enabled ? "on" : "off"));
            co_return;
        }
    };
    const auto seen = std::make_shared<Seen>();
    MemorySettings settings;
    StubSources sources;
    EncryptedDNSDetector detector(vt.clock());
    auto core = std::make_shared<SlowCore>(vt.clock(), seen);
    auto model = std::make_unique<ConnectionsViewModel>(core, settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "own");
    // Without this the switch to Discovery would first ask for a fallback, and nothing would be
    // pushed.
    model->setDiscoveryFallbackApplies(false);
    model->setDiscoveryMode(true);
    vt.runUntilIdle();
    // One push waits for its answer, one has not started yet.
    model->setLive(false);
    vt.runUntilIdle();
    // This push is queued but not yet started when the model and the test's pointer to the core go
    // away, while the one before it is in the middle of its second.
    model->setLive(true);
    model.reset();
    core.reset();
    vt.runUntilIdle();
    // Two seconds cover both answers, even if the second push had to wait for the first to end.
    vt.advance(Seconds(2));
    EXPECT_EQ(*seen, (Seen{"discovery on", "logging off", "logging on"}));
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Turns the two stored texts into a target. An unknown kind counts as nothing stored. A proxy
// whose id cannot be read becomes block, never direct, so traffic does not go out unprotected
// because of a damaged setting. For block and direct the id is ignored.
TEST(ConnectionsViewModel, StoredDiscoveryFallbacks) {
    const UUID id = idOf(3);
    struct Row {
        std::optional<std::string> kind, proxyID;
        std::optional<OutboundReference> expected;
    };
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt},
        {"other", std::nullopt, std::nullopt},
        {"proxy", id.uuidString(), OutboundReference::entry(id)},
        {"proxy", "not-a-uuid", OutboundReference::block()},
        {"block", std::nullopt, OutboundReference::block()},
        {"direct", id.uuidString(), OutboundReference::direct()},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ConnectionsViewModel::storedFallback(r.kind, r.proxyID), r.expected) << r.kind.value_or("none");
    }
}

// A proxy that was Discovery's fallback holds nothing once Discovery is off: only the running
// Discovery's own choice of an entry keeps a proxy from being deleted.
TEST(ConnectionsViewModel, TheFallbackEntryCountsOnlyWhileDiscoveryRunsWithIt) {
    const UUID stored = idOf(7);
    const UUID chosen = idOf(8);
    // What each case does to the model, from never touching Discovery to choosing an entry and
    // switching off again.
    enum class Step { none, on, onFollowingDefault, onThenOff, chosenEntry, chosenDirect, chosenThenOff };
    struct Row {
        const char* name;
        Step step;
        std::optional<UUID> expected;
    };
    const Row rows[] = {
        {"Discovery never turned on: the stored fallback holds nothing", Step::none, std::nullopt},
        {"turned on, the stored fallback offered again", Step::on, stored},
        {"on, following the configuration's default", Step::onFollowingDefault, std::nullopt},
        {"on, then off", Step::onThenOff, std::nullopt},
        {"on with another entry chosen", Step::chosenEntry, chosen},
        {"on with Allow direct chosen", Step::chosenDirect, std::nullopt},
        {"a chosen entry, then Discovery off", Step::chosenThenOff, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ModelWorld world;
        world.settings.kind = "proxy";
        world.settings.proxyID = stored.uuidString();
        // A second model is built because the settings were filled after the world had built its
        // own; this one finds the stored fallback from its construction on.
        ConnectionsViewModel model{world.shared, world.settings, world.sources, world.detector, world.vt.executor(),
                                   world.vt.executor(), world.vt.clock(), "org.muvelo.app"};
        // Must come before Discovery is turned on, as it decides whether a fallback is asked for
        // at all.
        if (r.step == Step::onFollowingDefault) model.setDiscoveryFallbackApplies(false);
        if (r.step != Step::none) model.setDiscoveryMode(true);
        world.vt.runUntilIdle();
        // The choice is confirmed after Discovery was turned on and the executor went idle, as it
        // would be from the sheet the switch opens.
        if (r.step == Step::chosenEntry || r.step == Step::chosenThenOff) model.confirmDiscoveryFallback(DiscoveryFallbackKind::proxy, chosen);
        if (r.step == Step::chosenDirect) model.confirmDiscoveryFallback(DiscoveryFallbackKind::direct, std::nullopt);
        if (r.step == Step::onThenOff || r.step == Step::chosenThenOff) model.setDiscoveryMode(false);
        world.vt.runUntilIdle();
        EXPECT_EQ(model.discoveryFallbackEntryInUse(), r.expected);
    }
}

// Follows one run of Discovery on virtual time: start, pause, resume and its end at the time
// limit. With setDiscoveryFallbackApplies(false) no question about a fallback comes first.
TEST(ConnectionsViewModel, DiscoveryOnPauseResumeAndAutoOff) {
    ModelWorld world;
    ConnectionsViewModel& model = world.model;
    model.setDiscoveryFallbackApplies(false);
    // Logging is turned off and a row is put in, so that the two effects of the start, logging on
    // and an empty list, are visible.
    model.setLive(false);
    model.setConnections({row(1)});
    model.setDiscoveryMode(true);
    world.vt.runUntilIdle();
    EXPECT_TRUE(model.connections().empty()) << "Discovery starts on an empty log";
    EXPECT_TRUE(model.isLive()) << "and turns logging on";
    ASSERT_EQ(world.core.discoverySent.size(), 1u);
    EXPECT_TRUE(world.core.discoverySent[0].enabled);
    EXPECT_EQ(world.core.discoverySent[0].fallback, OutboundReference::direct()) << "following the default sends direct";
    // Running the queued tasks does not move the virtual clock, so the current time is still the
    // time of the start and the end can be compared exactly.
    EXPECT_EQ(world.core.discoverySent[0].expiresAt, world.vt.clock().wallNow().addingTimeInterval(600));

    model.setDiscoveryPaused(true);
    world.vt.runUntilIdle();
    EXPECT_FALSE(model.discoveryEndsAt());
    // A pause sends Discovery as off and drops the end time, while the mode itself stays on in the
    // model.
    EXPECT_FALSE(world.core.discoverySent.back().enabled);
    world.vt.advance(Seconds(900));
    EXPECT_TRUE(model.isDiscoveryMode()) << "no auto-off while paused";
    // Resuming grants a full new 600 seconds, whatever was used before the pause: the mode is
    // still on after 599 and ends one second later.
    model.setDiscoveryPaused(false);
    world.vt.runUntilIdle();
    EXPECT_TRUE(world.core.discoverySent.back().enabled);
    world.vt.advance(Seconds(599));
    EXPECT_TRUE(model.isDiscoveryMode());
    world.vt.advance(Seconds(1));
    world.vt.runUntilIdle();
    EXPECT_FALSE(model.isDiscoveryMode()) << "off after 600 s";
    EXPECT_FALSE(world.core.discoverySent.back().enabled);
    EXPECT_FALSE(world.core.discoverySent.back().expiresAt);

    const std::size_t sent = world.core.discoverySent.size();
    // Discovery is already off at this point, so this call sets the value it has and pushes
    // nothing.
    model.setDiscoveryMode(false);
    // While a control change applies, the setter stores the new value without starting Discovery;
    // the count of pushes stays the same although the mode reads as on.
    model.setApplyingControlChange(true);
    model.setDiscoveryMode(true);
    world.vt.runUntilIdle();
    EXPECT_TRUE(model.isDiscoveryMode()) << "stored";
    EXPECT_EQ(world.core.discoverySent.size(), sent) << "the same value, or a value while a control change applies, starts nothing";
}

// With no stored fallback, turning Discovery on opens the choice and holds the push back until it
// is confirmed. The confirmed fallback is then both stored and sent.
TEST(ConnectionsViewModel, FallbackChoiceAndConfirmation) {
    ModelWorld world;
    ConnectionsViewModel& model = world.model;
    model.setDiscoveryMode(true);
    world.vt.runUntilIdle();
    EXPECT_TRUE(model.isChoosingDiscoveryFallback()) << "a fallback is asked for first";
    EXPECT_TRUE(world.core.discoverySent.empty());
    model.confirmDiscoveryFallback(DiscoveryFallbackKind::proxy, std::nullopt);
    world.vt.runUntilIdle();
    EXPECT_FALSE(model.isChoosingDiscoveryFallback());
    EXPECT_EQ(model.discoveryFallback(), OutboundReference::block()) << "a proxy without an id is block";
    // The kind that is stored is the one in effect, block, not the proxy that was asked for, so a
    // later start does not find a proxy without an id.
    EXPECT_EQ(world.settings.kind, std::optional<std::string>("block"));
    ASSERT_EQ(world.core.discoverySent.size(), 1u);
    EXPECT_EQ(world.core.discoverySent[0].fallback, OutboundReference::block());
    // Discovery is running by now, so this confirmation changes its fallback and causes a second
    // push.
    model.confirmDiscoveryFallback(DiscoveryFallbackKind::proxy, idOf(4));
    world.vt.runUntilIdle();
    EXPECT_EQ(world.settings.proxyID, idOf(4).uuidString());
    EXPECT_EQ(world.core.discoverySent.back().fallback, OutboundReference::entry(idOf(4)));

    // From here the core does not run. Discovery still goes off in the model, but the count stays
    // at the two pushes made before.
    world.core.running = false;
    model.setDiscoveryMode(false);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.core.discoverySent.size(), 2u) << "nothing is pushed to a MuveloCore that does not run";
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(ConnectionsViewModel, FailedPollsAreWrittenOncePer30SecondsAndKeepTheRows) {
    platform::log::testing::LogCapture logs;
    ModelWorld world;
    // One good batch, so there is a row on the page that the failures could wrongly remove.
    world.core.batches = {{row(1, "a")}};
    world.model.activate();
    world.vt.runUntilIdle();
    ASSERT_EQ(world.model.connections().size(), 1u);
    world.core.fetchFails = IPCError::Case::timeout;
    // Polls fall at seconds 2, 4 and so on up to 20. These ten fail, and with the good one at the
    // start they make 11 fetches.
    world.vt.advance(Seconds(20));
    EXPECT_EQ(world.core.fetches, 11);
    const auto failures = [&] {
        int n = 0;
        // find() returns npos when the text is absent, so the comparison adds 1 for each matching
        // line and 0 otherwise.
        for (const std::string& text : logs.texts()) n += text.find("[event=connections-poll-failed]") != std::string::npos;
        return n;
    };
    EXPECT_EQ(failures(), 1) << "ten failed polls within 20 s";
    EXPECT_EQ(world.model.connections().size(), 1u);
    // Time is now 34 seconds. The first line was written at second 2, so the poll at second 32 is
    // the first allowed to write another, and the one at 34 is silent again.
    world.vt.advance(Seconds(14));
    EXPECT_EQ(failures(), 2) << "the next line 30 s after the first";
    world.model.deactivate();
}

// After a start the core knows nothing of the page's state, so logging is sent first and Discovery
// after it. The first push also serves as a probe: the second follows only if something answered,
// even with an error.
TEST(ConnectionsViewModel, ReachingRunningSendsLoggingThenDiscoveryUnlessNothingAnswered) {
    struct Case {
        const char* name;
        std::optional<IPCError::Case> loggingFails;
        bool discoverySent;
    };
    const Case cases[] = {
        {"answered", std::nullopt, true},
        {"an error reply still reached it", IPCError::Case::extensionError, true},
        {"no reply", IPCError::Case::noReply, false},
        {"timed out", IPCError::Case::timeout, false},
        {"not connected", IPCError::Case::notConnected, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelWorld world;
        world.core.running = false;
        // The state changes, but not to running, so nothing may be sent yet.
        world.model.extensionStateChanged(false);
        world.vt.runUntilIdle();
        EXPECT_TRUE(world.core.loggingSent.empty()) << "nothing while it is starting";
        world.core.running = true;
        // The failure is set before the state change, since the push starts from that notice.
        world.core.loggingFails = c.loggingFails;
        world.model.extensionStateChanged(true);
        world.vt.runUntilIdle();
        EXPECT_EQ(world.core.loggingSent, (std::vector<bool>{true}));
        // The logging push was attempted in each case, as the check above shows, so a missing
        // Discovery push comes from the kind of failure.
        EXPECT_EQ(world.core.discoverySent.size(), c.discoverySent ? 1u : 0u);
        if (c.discoverySent) EXPECT_FALSE(world.core.discoverySent[0].enabled) << "Discovery is off";
    }
}

// A fallback can be changed while Discovery runs. The change counts as a new start: the list is
// cleared, the new fallback is pushed and the time limit begins again. The natural end, by
// contrast, leaves the rows for the user to read.
TEST(ConnectionsViewModel, ChangingTheFallbackOfARunningDiscoveryAndTheTimeLimitLine) {
    platform::log::testing::LogCapture logs;
    ModelWorld world;
    ConnectionsViewModel& model = world.model;
    model.setDiscoveryMode(true);
    world.vt.runUntilIdle();
    model.confirmDiscoveryFallback(DiscoveryFallbackKind::direct, std::nullopt);
    world.vt.runUntilIdle();
    model.setConnections({row(1)});
    // The two flags put the model in the state of a sheet opened again during a run; confirming
    // has to clear both.
    model.setReopeningFallbackSheet(true);
    model.setChoosingDiscoveryFallback(true);
    // Half of the first 600 seconds is used up, so an end time that was merely kept would differ
    // from the fresh one by 300 seconds.
    world.vt.advance(Seconds(300));
    model.confirmDiscoveryFallback(DiscoveryFallbackKind::block, std::nullopt);
    world.vt.runUntilIdle();
    EXPECT_FALSE(model.isReopeningFallbackSheet());
    EXPECT_FALSE(model.isChoosingDiscoveryFallback());
    EXPECT_TRUE(model.connections().empty()) << "a confirmed change clears the list";
    EXPECT_EQ(world.core.discoverySent.back().fallback, OutboundReference::block());
    EXPECT_EQ(world.core.discoverySent.back().expiresAt, world.vt.clock().wallNow().addingTimeInterval(600)) << "a fresh 600 s";
    model.setConnections({row(2)});
    // Counted from the confirmation, this is exactly the new limit, the moment at which Discovery
    // ends by itself.
    world.vt.advance(Seconds(600));
    world.vt.runUntilIdle();
    EXPECT_FALSE(model.isDiscoveryMode());
    EXPECT_EQ(model.connections().size(), 1u) << "ending Discovery keeps the rows";
    bool wrote = false;
    // The capture holds everything logged since the start of the test, so the loop looks for the
    // line anywhere and does not depend on its position.
    for (const std::string& text : logs.texts()) wrote |= text.find("Discovery turned off at its time limit") != std::string::npos;
    EXPECT_TRUE(wrote);
}

} // namespace
} // namespace muvelo
