/*
 * Checks what a store does when its configuration is replaced, changed one item at a time or
 * refused. The tests hand a configuration to syncConfiguration or apply(), or call a single
 * update, then look at three things: the verdicts, the log lines, and what env recorded, such as
 * events, the generation and replaced decisions. Before a step that must stay silent they clear
 * the log, so that earlier lines do not count. The ProxySettingsStore tests are separate and check
 * that settings are replaced whole and can be read while the queue is blocked.
 */
#include "tests/support/RuleStoreSupport.h"

#include "extension/rules/ProxySettingsStore.h"

#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A live connection that counts how often it is asked to reconsider; it reports no group passage
// and ignores interruptions.
struct Recheck : RoutedConnection {
    int rechecks = 0;
    void reconsider() override { ++rechecks; }
    std::optional<ProxyGroupPassage> passage() const override { return std::nullopt; }
    void interrupt(const std::string&) override {}
};

using ConfigurationSync = StoreFixture;

// A sync carries the session it belongs to and is refused once another session is live. Refusal
// has to leave everything as it was: ownership, ledger, generation, log and verdicts.
TEST_F(ConfigurationSync, SessionThatIsNoLongerLiveChangesNothing) {
    env->liveSession = 2;
    config.proxies.wrappedValue = {proxy(1, "Tokyo")};
    config.rules = {appRule(10, "com.a", OutboundReference::block())};
    config.configurationID = id(50);
    config.defaultTarget = OutboundReference::direct();
    ASSERT_TRUE(on([&](RuleStore& s) { return s.syncConfiguration(config, 2); }));
    EXPECT_EQ(store.ownership().tunnelSession, 2u);
    EXPECT_EQ(env->ledgerConfigurationID, id(50));

    env->liveSession = 3;  // a newer start is live now
    RoutingConfiguration other;
    other.defaultTarget = OutboundReference::block();
    logs.sink().clear();
    // Cleared after the accepted sync has written the ledger, so that a write by the refused one
    // would show.
    env->ledgerWritten = false;
    std::int64_t generation = env->generation;
    // Still passes session 2 while 3 is live, as a late call from the earlier start would.
    EXPECT_FALSE(on([&](RuleStore& s) { return s.syncConfiguration(other, 2); }));
    EXPECT_EQ(store.ownership().tunnelSession, 2u);
    EXPECT_FALSE(env->ledgerWritten);
    EXPECT_EQ(env->generation, generation);
    EXPECT_TRUE(lines().empty());
    // The earlier configuration still decides: its proxy, its rule, its default.
    EXPECT_TRUE(on([](RuleStore& s) { return s.outbounds().enabledProxy(id(1)).has_value(); }));
    EXPECT_EQ(ruleFor("com.a").first, id(10));
    // The refused configuration would block here, so a direct route shows that the first default
    // is still in force.
    EXPECT_TRUE(on([](RuleStore& s) { return s.verdict("com.other").route.isDirect(); }));
}

// With nothing configured the indexes are still rebuilt and take version 1, and the summary states
// each count as zero.
TEST_F(ConfigurationSync, EmptyConfigurationLogsZeroCounts) {
    config.defaultTarget = OutboundReference::direct();
    apply();
    EXPECT_TRUE(logged("Replaced configuration: 0 proxies, 0 direct entries, 0 rules, default=direct, proxyID=none, "
                       "0 proxy server paths (none visible to the app's unprivileged lsof; root-run proxies are learned "
                       "from socket ownership instead)"));
    EXPECT_TRUE(logged("Indexes rebuilt: 0 main, 0 child, 0 paths, 0 exactPaths (0 from earlier symlink targets), "
                       "0 prefixes, 0 filters, version=1"));
}

// Mixes usable, duplicate and unreadable entries in one configuration. None of them stops the
// sync: each problem gets its own line, and rules that depend on an unreadable entry block.
TEST_F(ConfigurationSync, UnreadableEntriesAndDuplicatesAreReported) {
    auto first = proxy(1, "First");
    first.canReachPrivateNetwork = true;
    first.privateNetworkRoutes = "10.0.0.0/8, x_y";
    auto second = first;
    second.name = "Second";
    // The placeholder shares id 2 with the undecodable record below. The first keeps the id known
    // to rules, the second supplies the reason that is logged.
    config.proxies.wrappedValue = {first, second, ProxyProfileDTO::placeholder(id(2), "Odd")};
    config.proxies.undecodable = {UndecodableProxy{id(2), "Odd", "unknown kind"}};
    config.proxyGroups.wrappedValue = {group(5, "Auto", ProxyGroupKind::urlTest, {OutboundReference::entry(id(1))})};
    config.proxyGroups.undecodable = {UndecodableProxy{id(6), "Strange", "bad kind"}};
    config.proxyServerPaths = {"/opt/proxy/bin/server"};
    config.defaultTarget = OutboundReference::entry(id(1));
    config.rules = {appRule(7, "com.odd", OutboundReference::entry(id(2)))};
    apply();
    // The later of two proxies with one id is the one in force.
    EXPECT_EQ(on([](RuleStore& s) { return s.verdict("com.other").route.logLabel(); }), "proxy(Second)");
    // A flow its rule sends to the unreadable entry is blocked, and the line says which entry and why.
    EXPECT_TRUE(on([](RuleStore& s) { return s.matchRule("com.odd", std::nullopt, std::nullopt, std::nullopt); }).route.isBlock());
    EXPECT_TRUE(logged("[com.odd] references proxy \"Odd\", which could not be read (unknown kind), blocking"));
    // Both proxies with id 1 are checked and reported, although only the later one is in force.
    EXPECT_TRUE(logged("Proxy \"First\" has an unusable private-network list (invalid host token: x_y) \u2014 falling back "
                       "to every private network except this computer's own"));
    EXPECT_TRUE(logged("Proxy \"Second\" has an unusable private-network list (invalid host token: x_y) \u2014 falling back "
                       "to every private network except this computer's own"));
    EXPECT_TRUE(logged("Proxy \"Odd\" (" + id(2).uuidString() +
                       ") is of a kind this extension cannot read (unknown kind) \u2014 kept disabled, so the rules naming "
                       "it block until the extension is updated"));
    // Unlike the unreadable proxy, which stays as a disabled entry, an unreadable group is
    // dropped, so the list of groups below names Auto alone.
    EXPECT_TRUE(logged("Policy group \"Strange\" (" + id(6).uuidString() +
                       ") is of a kind this extension cannot read (bad kind) \u2014 left out, so the rules naming it block "
                       "until the extension is updated"));
    EXPECT_TRUE(logged("Policy groups: Auto (url-test, 1 members)"));
    // The count of 3 is that of the entries received, including the duplicate and the placeholder.
    EXPECT_TRUE(logged("Replaced configuration: 3 proxies, 0 direct entries, 1 rules, default=proxy, proxyID=" +
                       id(1).uuidString() + ", 1 proxy server paths: [\"/opt/proxy/bin/server\"]"));
    EXPECT_EQ(env->testerUpdates, 1);
}

// The store remembers which proxies it has reported as unreadable. A proxy stays in that set over
// repeated syncs and leaves it when a sync brings a readable password, so only the next failure is
// news.
TEST_F(ConfigurationSync, UnreadablePasswordIsReportedOncePerSpell) {
    env->liveSession = 1;
    auto locked = proxy(1, "Vault");
    locked.storedPasswordUnreadable = true;
    config.proxies.wrappedValue = {locked};
    auto sync = [&] { on([&](RuleStore& s) { s.syncConfiguration(config, 1); }); };
    sync();
    // The same configuration again: the proxy is already in the set, so the count below stays at
    // one.
    sync();
    ASSERT_EQ(env->events.size(), 1u);
    EXPECT_EQ(env->events[0].title, "Proxy Password Unreadable");
    EXPECT_EQ(env->events[0].level, "warning");
    EXPECT_EQ(env->events[0].details,
              "\"Vault\": Muvelo could not read the password from the secret store, so traffic through it is blocked "
              "instead of going out without one. Enter the password again in the proxy's settings.");
    EXPECT_TRUE(logged("Proxy \"Vault\": the app could not read its password from the secret store \u2014 refusing to "
                       "connect through it, its traffic is blocked"));
    // An update of the same unreadable proxy is not news; a readable one leaves the set.
    on([&](RuleStore& s) { s.updateProxy(locked); });
    EXPECT_EQ(env->events.size(), 1u);
    config.proxies.wrappedValue[0].storedPasswordUnreadable = false;
    // This readable sync ends the first spell, which is why the unreadable one after it brings the
    // total to two.
    sync();
    config.proxies.wrappedValue[0].storedPasswordUnreadable = true;
    sync();
    EXPECT_EQ(env->events.size(), 2u);
}

// Forgetting the reports makes a password that is still unreadable count as new. The event total
// goes 1, 2, 3 and then stays, because the last forget is followed by a readable password.
TEST_F(ConfigurationSync, ForgottenPasswordReportsAreMadeAgainWhileThePasswordStaysUnreadable) {
    env->liveSession = 1;
    auto locked = proxy(1, "Vault");
    locked.storedPasswordUnreadable = true;
    // The second proxy is readable and must add no event, so the totals below belong to Vault
    // alone.
    config.proxies.wrappedValue = {locked, proxy(2, "Open")};
    auto sync = [&] { on([&](RuleStore& s) { s.syncConfiguration(config, 1); }); };
    auto forget = [&] { on([](RuleStore& s) { s.forgetUnreadablePasswordReports(); }); };
    sync();
    ASSERT_EQ(env->events.size(), 1u);
    // After a stop the next start's sync, or a single update, tells of it again, once.
    forget();
    sync();
    sync();
    ASSERT_EQ(env->events.size(), 2u);
    EXPECT_EQ(env->events[1].title, "Proxy Password Unreadable");
    // Nine characters cover the quoted name, the colon and the space. Absent details become an
    // empty string, which fails the comparison instead of throwing.
    EXPECT_EQ(env->events[1].details.value_or("").substr(0, 9), "\"Vault\": ");
    forget();
    // A single update reports as a sync does, and the second one is silent because the first put
    // the proxy back in the set.
    on([&](RuleStore& s) { s.updateProxy(locked); });
    on([&](RuleStore& s) { s.updateProxy(locked); });
    EXPECT_EQ(env->events.size(), 3u);
    // Nothing to tell once the password can be read.
    forget();
    config.proxies.wrappedValue[0].storedPasswordUnreadable = false;
    sync();
    EXPECT_EQ(env->events.size(), 3u);
}

TEST_F(ConfigurationSync, RuleOrderOfSingleChangesAndAbsentDeletes) {
    // A new rule goes after the others; a changed one keeps its place. With two rules for one app
    // the earlier place wins, whatever the ids' own order.
    on([](RuleStore& s) { s.updateRule(appRule(11, "com.b", OutboundReference::block())); });
    on([](RuleStore& s) { s.updateRule(appRule(10, "com.a", OutboundReference::direct())); });
    EXPECT_EQ(ruleFor("com.a").first, id(10));
    // Rule 11 came first and keeps that place when it changes its app to com.a, so it now wins
    // over rule 10, which was the only one for com.a until then.
    on([](RuleStore& s) { s.updateRule(appRule(11, "com.a", OutboundReference::block())); });
    EXPECT_EQ(ruleFor("com.a").first, id(11));
    // The change moved the rule, so its former identifier must no longer lead to it.
    EXPECT_EQ(ruleFor("com.b").first, std::nullopt);

    logs.sink().clear();
    int testerUpdates = env->testerUpdates;
    // Neither id exists. Deleting something absent has to end early, without rebuilding an index
    // or updating the tester.
    on([](RuleStore& s) {
        s.deleteRule(id(90));
        s.deleteProxy(id(91));
    });
    EXPECT_TRUE(lines().empty());  // no index was rebuilt
    EXPECT_EQ(env->testerUpdates, testerUpdates);
}

// Counts build up per rule id, even for ids that no rule has, and are handed over once: taking
// them empties the store's tally, so the second take finds nothing.
TEST_F(ConfigurationSync, MatchCountsAreTakenAndSurviveChanges) {
    on([](RuleStore& s) {
        s.countMatch(id(10));
        s.countMatch(id(10));
        s.countMatch(id(11));
    });
    apply();  // a configuration change does not reset them
    auto counts = on([](RuleStore& s) { return s.takeMatchCounts(); });
    EXPECT_EQ(counts.at(id(10)), 2);
    EXPECT_EQ(counts.at(id(11)), 1);
    EXPECT_TRUE(on([](RuleStore& s) { return s.takeMatchCounts(); }).empty());
}

// After a configuration change the cached decisions are computed again for the known identities.
// The proxy server's own path gets no entry, so three identities give two decisions.
TEST_F(ConfigurationSync, PendingDecisionsSkipProxyServersButCountThem) {
    config.proxyServerPaths = {"/opt/proxy/server"};
    config.rules = {appRule(10, "com.a", OutboundReference::block())};
    env->identities = {CachedIdentity{"com.a", "/opt/a/a", "", std::nullopt},
                       CachedIdentity{"srv", "/opt/proxy/server", "", std::nullopt},
                       CachedIdentity{"b", "", "", HostIdentity{"com.host", "/h", {}}}};
    apply();
    ASSERT_TRUE(env->replacedDecisions);
    EXPECT_EQ(env->replacedDecisions->size(), 2u);
    EXPECT_EQ(env->replacedDecisions->at("com.a").intercept, (InterceptVerdict{true, true, true}));
    // The key joins b and the host's identifier with a zero byte between them. The length is given
    // explicitly (1 + 1 + 1 + 8 = 11), because a plain C string would end at that byte and leave
    // just b.
    EXPECT_TRUE(env->replacedDecisions->contains(std::string("b\0@com.host", 11)));
    EXPECT_TRUE(logged("Rebuilt flow decision cache for 3 identities"));
    // Every change passes through the rebuild and advances the generation.
    std::int64_t generation = env->generation;
    on([](RuleStore& s) { s.syncDefaultRule(OutboundReference::block()); });
    // Changing the default alone advances the generation by exactly one, so one change means one
    // rebuild.
    EXPECT_EQ(env->generation, generation + 1);
    EXPECT_EQ(env->ownSnapshot.state().defaultMode(), ProxyMode::block);
    EXPECT_TRUE(logged("Updated default rule: mode=block, proxyID=none"));
}

// Replacing the whole configuration asks live connections to reconsider their route and records
// the generation at which it happened. Updating a single proxy does not ask them again, so the
// count stays at 1.
TEST_F(ConfigurationSync, ReplacementAsksLiveRelaysToRecheck) {
    auto relay = std::make_shared<Recheck>();
    env->connections = {relay};
    apply();
    EXPECT_EQ(relay->rechecks, 1);
    EXPECT_EQ(env->replacedAt, env->generation);
    on([](RuleStore& s) { s.updateProxy(proxy(1, "Tokyo")); });
    EXPECT_EQ(relay->rechecks, 1);
}

// Paths learned from sockets are valid only for the set of local ports under which they were
// learned. The test learns one, looks it up through a link, then changes the ports and expects it
// to be gone from the store and the snapshot.
TEST_F(ConfigurationSync, LearnedProxyServersAndLocalPorts) {
    char pattern[] = "/tmp/rulestore-XXXXXX";
    fs::path root = mkdtemp(pattern);
    std::ofstream(root / "server") << "x";
    fs::create_symlink(root / "server", root / "link");

    // True means that the path was new. The link leads to the same file, so the second call adds
    // nothing, and an empty path is refused.
    EXPECT_TRUE(on([&](RuleStore& s) { return s.learnProxyServerPath((root / "server").string()); }));
    EXPECT_FALSE(on([&](RuleStore& s) { return s.learnProxyServerPath((root / "link").string()); }));
    EXPECT_FALSE(on([](RuleStore& s) { return s.learnProxyServerPath(""); }));
    EXPECT_TRUE(logged("Learned proxy server path from socket ownership: " + (root / "server").string() +
                       " \u2014 its own egress is forced direct to prevent a routing loop"));
    EXPECT_TRUE(env->ownSnapshot.isProxyServerPath((root / "server").string()));
    // The question is resolved like the learned path, so asking by the link finds the file.
    EXPECT_TRUE(on([&](RuleStore& s) { return s.isProxyServer((root / "link").string()); }));

    logs.sink().clear();
    on([](RuleStore& s) { s.refreshLocalProxyPorts(); });  // unchanged (empty): nothing
    EXPECT_TRUE(lines().empty());
    // Given out of order; the log line below lists them in ascending order.
    env->localPorts = {7890, 1080};
    on([](RuleStore& s) { s.refreshLocalProxyPorts(); });
    EXPECT_TRUE(logged("Local proxy ports changed \u2014 discarding 1 learned proxy server path(s); they will be "
                       "re-learned if still serving"));
    EXPECT_TRUE(logged("Proxy endpoints served by this computer: ports [1080, 7890]"));
    // A change of the served ports forgets the learned paths.
    EXPECT_FALSE(on([&](RuleStore& s) { return s.isProxyServer((root / "link").string()); }));
    EXPECT_FALSE(env->ownSnapshot.isProxyServerPath((root / "server").string()));
    EXPECT_TRUE(on([](RuleStore& s) { return s.isLocalProxyPort(1080); }));
    // Port 0 is not taken for a served port even while others are known.
    EXPECT_FALSE(on([](RuleStore& s) { return s.isLocalProxyPort(0); }));
    // Going from two ports to none is a change as well and has its own message.
    env->localPorts = {};
    on([](RuleStore& s) { s.refreshLocalProxyPorts(); });
    EXPECT_TRUE(logged("No proxy endpoint is served by this computer \u2014 self-loop detection is inert"));
    fs::remove_all(root);
}

// Checks that hosts are brought to one spelling before they are published, because a later lookup
// compares text: letters become lower case, one final dot is dropped and enclosing brackets are
// removed.
TEST_F(ConfigurationSync, ProxyEndpointsArePublishedWithNormalisedHosts) {
    auto bracketed = proxy(1, "V6");
    bracketed.host = "[FE80::1]";
    auto dotted = proxy(2, "Dot");
    dotted.host = "Proxy.Example.";
    auto both = proxy(3, "Both");
    // The brackets do not enclose the whole text, as a dot follows them. Only the dot is removed
    // and the result is [::1], still with its brackets.
    both.host = "[::1].";
    config.proxies.wrappedValue = {bracketed, dotted, both};
    // This endpoint joins the measurement destinations but not the proxy server names checked
    // further down.
    config.subscriptionEndpoints = {OwnMeasurementDestinations::Endpoint{"sub.example.org", 443}};
    apply();
    SnapshotState state = env->ownSnapshot.state();
    const auto& endpoints = state.ownMeasurement().endpoints;
    EXPECT_TRUE(endpoints.contains({"fe80::1", 1080}));
    EXPECT_TRUE(endpoints.contains({"proxy.example", 1080}));
    EXPECT_TRUE(endpoints.contains({"[::1]", 1080}));
    EXPECT_TRUE(endpoints.contains({"sub.example.org", 443}));
    // The app's own checks are among them, and a flow of the app to one of them is its measurement.
    for (const auto& builtIn : OwnMeasurementDestinations::builtIn()) EXPECT_TRUE(endpoints.contains(builtIn)) << builtIn.host;
    const auto& firstBuiltIn = OwnMeasurementDestinations::builtIn().front();
    EXPECT_EQ(state.ownMeasurement().tcpMatch(MeasurementFlowSource::installedApp, std::nullopt, firstBuiltIn.host,
                                              firstBuiltIn.port),
              OwnMeasurementMatch::measurement);
    // The set of names has to cover each endpoint's host, so a lookup by name alone cannot miss a
    // destination that a lookup by name and port would find.
    for (const auto& endpoint : endpoints) EXPECT_TRUE(state.ownMeasurement().names.contains(endpoint.host)) << endpoint.host;
    // Names are compared with questions normalised the same way, whatever their case or final dot.
    EXPECT_EQ(state.proxyServerNames().names, (std::set<std::string>{"fe80::1", "proxy.example", "[::1]"}));
    for (const char* asked : {"PROXY.example.", "proxy.example", "FE80::1"})
        EXPECT_TRUE(state.proxyServerNames().names.contains(normalizeHostText(asked))) << asked;
}

TEST(ProxySettingsStore, StartsAtTheDefaultsAndIsReplacedWhole) {
    ProxySettingsStore store;
    EXPECT_EQ(store.settingsNow(), ProxySettings::defaultSettings());
    ProxySettings changed = ProxySettings::maxPrivacy();
    store.replaceNow(changed);
    EXPECT_EQ(store.settingsNow(), changed);
    // Replaces the earlier settings with ones converted from the default DNS configuration. Its
    // timeouts equal the defaults, so nothing of the previous settings is mixed in.
    store.replaceNow(ProxySettings::fromLegacy(DNSConfig::defaultConfig()));
    EXPECT_EQ(store.settingsNow().timeouts, ProxySettings::defaultSettings().timeouts);
}

// Every flow's start reads the settings: a read never waits behind the store's queue, busy as it may
// be, and sees what the last write left.
TEST(ProxySettingsStore, AReadDoesNotWaitForTheQueue) {
    ProxySettingsStore store;
    const ProxySettings changed = ProxySettings::maxPrivacy();
    store.replaceNow(changed);
    // Two signals control the blocked queue: entered tells that the task is running, and release
    // lets it finish.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    store.queue().async([&entered, released] {
        entered.set_value();
        released.wait();
    });
    // Without this wait the read could run before the queue is occupied, and the test would pass
    // without showing anything.
    entered.get_future().wait();
    // The async policy forces a separate thread. A deferred call would not start until get(), and
    // wait_for would report it as deferred, not ready.
    auto read = std::async(std::launch::async, [&store] { return store.settingsNow(); });
    // The limit turns a read that is stuck behind the queue into a failure instead of a test that
    // never ends.
    const bool answered = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The queue is released before the assertion. If the assertion returned early with the queue
    // still blocked, the destructor of read would wait for its thread, and that thread for the
    // queue, without end.
    release.set_value();
    ASSERT_TRUE(answered) << "the read waited for the queue";
    EXPECT_EQ(read.get(), changed);
}

} // namespace
} // namespace muvelo
