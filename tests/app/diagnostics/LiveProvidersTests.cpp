// The providers end to end over an in-memory store holding every kind of entry: the exact snapshot, the
// reachability plan, and no secret or home folder in any section.
#include "app/activity/ActivityLogger.h"
#include "app/diagnostics/LiveDiagnosticProviders.h"
#include "app/diagnostics/ReachabilityPlan.h"
#include "app/diagnostics/Redaction.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCError.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

// The first byte is fixed and the last is the argument, so equal arguments give equal ids and
// different ones differ. That lets an entry be referenced by number before it is inserted, as the
// group does with its own id. A new entry needs a number not yet taken: fill() uses 1 to 5, 10,
// 11, 20 and 21, and a later test adds 6 and 12.
UUID fixedID(std::uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xA0;
    bytes[15] = last;
    return UUID(bytes);
}

// These strings are searched for verbatim in the report's sections, so each has to be odd enough
// that ordinary report wording cannot contain it by chance.
constexpr const char* socksPassword = "hunter2-socks-secret";
constexpr const char* shadowPassword = "ss-shadow-tls-secret";
constexpr const char* userName = "alice-the-user";

// Stands in for the machine with fixed answers, so the sections depend on the store and on the two
// fields below. The providers hold a pointer to it, which means a field changed after they are
// built still takes effect on the next call.
class FakeFacts final : public DiagnosticSystemFacts {
public:
    // Stays empty unless a test points it at a folder; storageInputs() passes it on unchanged.
    std::optional<std::string> appGroupFolder;
    bool extensionRunning = false;

    asio::awaitable<std::optional<ExtensionSystemReport>> extensionReport() override {
        co_return ExtensionSystemReport{{{"1.0", "1.0", true, false, false}}};
    }
    asio::awaitable<std::optional<std::vector<ProxyConfigurationInfo>>> tunnelConfigurations() override {
        co_return std::vector<ProxyConfigurationInfo>{{true, tunnelStatusText(1)}};
    }
    std::optional<std::string> lastStartFailure() override { return std::nullopt; }
    // Takes its refusal text from packetFilterNotReadReason, the function under test further down,
    // so the section shows the real wording and not a copy kept here.
    asio::awaitable<PacketFilterReading> packetFilter() override {
        if (extensionRunning) co_return PacketFilterReading::read({"table inet muvelo {", "}"});
        co_return PacketFilterReading::notRead(packetFilterNotReadReason(IPCError(IPCError::Case::extensionNotRunning)));
    }
    asio::awaitable<EnvironmentTexts> environmentTexts() override {
        EnvironmentTexts texts;
        // The port 3128 is also in the secrets test's list of forbidden strings, so the
        // environment section may say that a proxy is set but must not print its port.
        texts.proxy = "HTTPEnable : 1\nHTTPProxy : proxy.example\nHTTPPort : 3128\n";
        // The default route's interface is also named in tunnelInterfaces. That match is what the
        // full-tunnel warning in the environment section is checked against.
        texts.routeV4 = "interface: wg0\n";
        texts.interfaces = "lo eth0 wg0";
        texts.tunnelInterfaces = {"wg0"};
        co_return texts;
    }
    asio::awaitable<NetworkSoftwareOutputs> networkSoftwareOutputs() override { co_return NetworkSoftwareOutputs{}; }
    std::set<std::string> connectedInterfaceNames() override { return {"eth0"}; }
    storagesnapshot::Inputs storageInputs() override {
        storagesnapshot::Inputs inputs;
        inputs.appGroupFolder = appGroupFolder;
        return inputs;
    }
    // Empty on purpose of the expected crash block: with no exceptions the section is just the
    // app's text, a newline and the extension's text.
    std::string exceptionReport() override { return ""; }
    std::string extensionCrashReports() override { return "crash of the extension"; }
    std::string appCrashReports() override { return "crash of the app"; }
};

// Answers at once with a successful TCP step and opens no connection, so a test sees which targets
// were chosen, and in which order, without a network.
class RecordingProber final : public ProxyProbing {
public:
    // Mutable because probe() is const in the interface, yet has to note its calls.
    mutable std::vector<std::string> probed;
    asio::awaitable<ProxyProbeResult> probe(ProxyProbeTarget target, std::string, uint16_t) const override {
        probed.push_back(target.name);
        ProxyProbeResult result;
        result.name = target.name;
        result.type = "socks5";
        result.hostTag = "local";
        result.tcp = ProbeStep::okMillis(1);
        co_return result;
    }
};

// Members are destroyed in reverse order, so the executor goes last and the container outlives the
// context reference taken from it. Keep vt first and container before context when adding members.
struct ProvidersFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    FakeFacts facts;
    std::shared_ptr<RecordingProber> prober = std::make_shared<RecordingProber>();

    // The main actor is installed for the whole process, not per fixture. On the virtual executor
    // its work runs only while a test drives vt.
    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Work still queued is run while the container and the fakes exist. Only then is the real
        // main queue put back; left installed, the actor would go on using an executor that dies
        // with this fixture.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs a coroutine to its end from plain test code: one task runs the body, a second awaits it
    // and stores the value, and draining the executor moves both. It suits only bodies that finish
    // on virtual time. One that waits for real work leaves the result empty, which fails the
    // expectation and returns T{}, so T needs a default constructor.
    template <class T>
    T run(asio::awaitable<T> body) {
        auto task = platform::runtime::Task<T>::spawn(vt.executor(), std::move(body));
        std::optional<T> result;
        auto waiter = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            result = co_await task.value();
        });
        vt.runUntilIdle();
        EXPECT_TRUE(result.has_value());
        return result.value_or(T{});
    }

    // Every kind of entry: two proxies with secrets, a direct entry, a group, a subscription, and rules of
    // the active configuration and of another one.
    void fill() {
        ProxyServerProfile::Values socks;
        socks.id = fixedID(1);
        socks.name = "Home SOCKS";
        socks.type = ProxyType::socks5;
        // A private address, which the snapshot reduces to [LAN]; the host names of the other two
        // servers become [remote]. The address itself is not in the expected text.
        socks.host = "192.168.1.20";
        socks.port = 1080;
        socks.username = userName;
        const auto socksProfile = ProxyServerProfile::insert(context, socks);
        // The password is not part of Values and is set on the inserted profile. The providers get
        // it back through the readPassword function they are handed.
        socksProfile.setPassword(std::string(socksPassword));

        ProxyServerProfile::Values ss;
        ss.id = fixedID(2);
        ss.name = "SS";
        ss.type = ProxyType::shadowsocks;
        ss.host = "ss.example";
        ss.port = 8388;
        ss.supportedProtocols = SupportedProtocols::both;
        const auto ssProfile = ProxyServerProfile::insert(context, ss);
        ssProfile.setPassword(std::string("ss-main-secret"));
        ShadowsocksOptions options;
        options.method = ShadowsocksMethod::aes256GCM;
        // The snapshot may only say that the server name and the password are set, next to the
        // version v3.
        options.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cover.example", shadowPassword};
        ssProfile.setShadowsocksOptions(options);
        // Refers to the SOCKS entry by id, which the snapshot has to resolve to the name "Home
        // SOCKS".
        ssProfile.setFrontProxyID(fixedID(1));

        // Its type is left at the default, which the snapshot shows as socks5. Only a disabled
        // rule and a rule of the other configuration point here, so its name in a reachability
        // plan means that one of them was followed by mistake.
        ProxyServerProfile::Values unused;
        unused.id = fixedID(3);
        unused.name = "Unused";
        unused.host = "unused.example";
        unused.port = 1;
        ProxyServerProfile::insert(context, unused);

        DirectEntryProfile::Values direct;
        direct.id = fixedID(4);
        direct.name = "Wired";
        const auto directEntry = DirectEntryProfile::insert(context, direct);
        // The true is what the snapshot prints as "falls back". eth1 is not among the connected
        // interfaces used by the tests, where only eth0 is.
        directEntry.setOutboundInterface(OutboundInterface{"eth1", "Ethernet", true});

        ProxyGroupProfile::Values group;
        group.id = fixedID(5);
        group.name = "Auto";
        const auto groupProfile = ProxyGroupProfile::insert(context, group);
        ProxyGroupSettings settings;
        settings.kind = ProxyGroupKind::fallback;
        // The last member is the group itself. The snapshot lists it like any other member, while
        // a walk over the members has to notice that it has been here before or it would not end.
        settings.members = {OutboundReference::entry(fixedID(2)), OutboundReference::entry(fixedID(4)),
                            OutboundReference::entry(fixedID(5))};
        groupProfile.setSettings(settings);

        // Has no nodes and was never fetched, so it shows as "0 nodes; never updated" and adds
        // nothing to the proxy inputs.
        SubscriptionProfile::create(context, "Feed", Date{0});

        AppConfiguration::Values home;
        home.id = fixedID(10);
        home.name = "Home";
        home.icon = "house";
        home.isActive = true;
        // The default target is the group, so SS is reached only through it; no rule names SS.
        home.defaultTarget = OutboundReference::entry(fixedID(5));
        AppConfiguration::insert(context, home);
        AppConfiguration::Values away;
        away.id = fixedID(11);
        away.name = "Away";
        // Gives the snapshot its "Other Wi-Fi networks" line, the only place where this
        // configuration may appear there.
        away.switchesOnOtherWiFi = true;
        AppConfiguration::insert(context, away);

        AppRule::Values browser;
        browser.id = fixedID(20);
        browser.bundleID = "org.mozilla.firefox";
        browser.appName = "Firefox";
        browser.proxyMode = ProxyMode::proxy;
        browser.targetProxyID = fixedID(1);
        // The path holds a user's folder. The snapshot keeps the part behind it and writes
        // /home/<user>/.local/bin/firefox.
        browser.appPath = "/home/anne/.local/bin/firefox";
        browser.configurationID = fixedID(10);
        AppRule::insert(context, browser);
        AppRule::Values disabled;
        disabled.id = fixedID(21);
        disabled.appName = "Tool";
        disabled.isEnabled = false;
        disabled.proxyMode = ProxyMode::proxy;
        disabled.targetProxyID = fixedID(3);
        disabled.configurationID = fixedID(10);
        // Makes this rule a child of the browser's, shown as "(child of Firefox)".
        disabled.parentRuleID = fixedID(20);
        // Root's home lies outside /home but counts as a home folder too: the expected path is
        // /home/<user>/tool.
        disabled.appPath = "/root/tool";
        AppRule::insert(context, disabled);
        // Belongs to "Away", so it must be missing from the snapshot's two rules and must not
        // bring "Unused" into the plan.
        AppRule::Values other;
        other.appName = "Elsewhere";
        other.proxyMode = ProxyMode::proxy;
        other.targetProxyID = fixedID(3);
        other.configurationID = fixedID(11);
        AppRule::insert(context, other);
        // Saved once at the end, after the setters that follow the inserts, so the tests start
        // with no pending changes from here.
        context.save();
    }

    // The sources point at the fixture's own context and facts, so the returned object must not
    // outlive the fixture. The activity source stays unset; the activity test builds its own
    // sources.
    LiveDiagnosticProviders providers() {
        DiagnosticProviderSources sources;
        sources.storeContext = &context;
        sources.readPassword = [](const ProxyServerProfile& profile) { return profile.readPassword({}); };
        sources.prober = prober;
        sources.facts = &facts;
        sources.appVersion = "1.0";
        return LiveDiagnosticProviders(sources);
    }
};

// Compares the whole text, so a change of wording, spacing or order in the snapshot has to be made
// here as well. "Proxies (4)" counts the three servers and the direct entry; the group and the
// subscription have counts of their own, though all six share one list.
TEST_F(ProvidersFixture, SnapshotOfEveryEntryKind) {
    fill();
    auto live = providers();
    EXPECT_EQ(live.snapshot(),
              "## Configuration Snapshot (active configuration only)\n"
              "\n"
              "Active configuration: \"Home\"  (icon: house)\n"
              "  Default mode: proxy \u2192 \"Auto\"\n"
              "  Trigger SSIDs: \u2014\n"
              "\n"
              "Effective settings (global \u2014 Settings \u2192 General; identical for every configuration):\n"
              "  DNS routing: Apps using proxy   \u00B7   Resolve via: Proxy\n"
              "  Remote DNS: 8.8.8.8:53   \u00B7   Proxy failure: Block   \u00B7   Bypass private nets: on (master switch; "
              "each proxy may opt in above)\n"
              "  Always real IP: \u2014\n"
              "  Close connections when switching a group: on\n"
              "  Timeouts(s): TCP 30 \u00B7 UDP idle 60 \u00B7 DNS 10 \u00B7 SOCKS5 10\n"
              "\n"
              "Other Wi-Fi networks \u2192 \"Away\"\n"
              "\n"
              "Proxies (4), policy groups (1), subscriptions (1):\n"
              "  \u2022 \"Home SOCKS\"  socks5  [LAN]  UDP: on  enabled  on-fail: block  private nets: bypassed  interface: auto\n"
              "  \u2022 \"SS\"  shadowsocks  [remote]  UDP: on  enabled  on-fail: block  private nets: bypassed  interface: auto"
              "  cipher: aes-256-gcm  shadow-tls: v3, server name set, password set, UDP on the proxy's port  front proxy: "
              "\"Home SOCKS\"\n"
              "  \u2022 \"Unused\"  socks5  [remote]  UDP: on  enabled  on-fail: block  private nets: bypassed  interface: auto\n"
              "  \u2022 \"Wired\"  direct  enabled  DNS: through the interface  private nets: system routing  interface: eth1, "
              "falls back\n"
              "  \u2022 \"Auto\"  group  enabled  fallback: SS, Wired, Auto\n"
              "  \u2022 \"Feed\"  subscription  enabled  0 nodes; never updated; every 24 h\n"
              "\n"
              "Rules in \"Home\" (2):\n"
              "  \u2022 Firefox   org.mozilla.firefox   enabled   proxy \u2192 \"Home SOCKS\"\n"
              "      path: /home/<user>/.local/bin/firefox\n"
              "  \u2022 Tool (child of Firefox)   \u2014   disabled   proxy \u2192 \"Unused\"\n"
              "      path: /home/<user>/tool\n");
}

TEST_F(ProvidersFixture, NoStoreGivesTheUnavailableSnapshotAndNoProbe) {
    DiagnosticProviderSources sources;
    sources.prober = prober;
    LiveDiagnosticProviders live(sources);
    EXPECT_EQ(live.snapshot(), "Configuration snapshot unavailable.\n");
    // An unfinished body would also come back as an empty string, but then run() has already
    // failed its own expectation, so this does prove an empty section.
    EXPECT_EQ(run(live.proxyProbe()), "");
    EXPECT_TRUE(live.proxyInputs().empty());
}

TEST_F(ProvidersFixture, ReachabilityPlanFollowsEnabledRulesAndGroups) {
    fill();
    // Built directly, without the providers, to look at its parts. The set is the connected
    // interfaces, and the last two values are the DNS server and its port.
    const auto plan = makeReachabilityPlan({&context, {}, {}, {"eth0"}, "9.9.9.9", 53});
    ASSERT_TRUE(plan);
    std::vector<std::string> names;
    for (const auto& target : plan->targets) names.push_back(target.name);
    // The default reaches the group, the group SS and the direct entry; the enabled rule Home SOCKS. The
    // disabled rule's and the other configuration's proxy are not probed; the group's cycle ends.
    EXPECT_EQ(names, (std::vector<std::string>{"Home SOCKS", "SS"}));
    // Asserted, not just expected, because the next line indexes the list.
    ASSERT_EQ(plan->directEntries.size(), 1u);
    // eth1 is not in the {"eth0"} handed to the plan, which gives the false; the true is the
    // fallback flag from fill().
    EXPECT_EQ(plan->directEntries[0], (DirectEntryReachability{"Wired", "eth1", false, true}));
    EXPECT_EQ(plan->dnsServer, "9.9.9.9");
    // The plan carries the password in plain text for the probe's use, so it is not something to
    // print; only the section made from the results goes into a report.
    EXPECT_EQ(plan->targets[0].password, socksPassword);

    auto live = providers();
    const std::string section = run(live.proxyProbe());
    EXPECT_FALSE(section.empty());
    // The same names in the same order as above, now by way of the providers, which build the plan
    // themselves and hand each target to the prober.
    EXPECT_EQ(prober->probed, (std::vector<std::string>{"Home SOCKS", "SS"}));
}

TEST_F(ProvidersFixture, NoSectionCarriesASecretOrAHomeFolder) {
    fill();
    testsupport::TempDir group;
    std::filesystem::create_directories(group.file("Muvelo"));
    // Five bytes, which the storage section has to report as "5 B" under the path relative to the
    // group folder.
    group.write("Muvelo/Configuration.store", "12345");
    facts.appGroupFolder = group.path();
    auto live = providers();
    const auto inputs = live.proxyInputs();
    // Three servers. The direct entry, the group and the subscription without nodes add no input.
    ASSERT_EQ(inputs.size(), 3u);
    // Shows that the providers really do hold the secrets. Without this the search below would
    // also pass if no password had ever been read.
    EXPECT_EQ(inputs[0].password, socksPassword);
    EXPECT_EQ(inputs[0].username, userName);

    // The order matters, as the checks below pick sections by index: 1 is storage, 2 the
    // environment, 3 the network software and 5 the crash reports. Add a new section at the end.
    std::vector<std::string> sections = {live.snapshot(), live.storage(), run(live.environment()),
                                         run(live.networkSoftware()), run(live.proxyProbe()), run(live.crashReports())};
    for (const std::string& section : sections) {
        // The two folders come from the rules' paths in fill(), and 3128 from the system proxy
        // text of the facts.
        for (const char* secret : {socksPassword, shadowPassword, "ss-main-secret", userName, "/home/anne", "/root", "3128"})
            EXPECT_EQ(section.find(secret), std::string::npos) << secret << " in\n" << section;
    }
    EXPECT_NE(sections[1].find("  Muvelo/Configuration.store  5 B  "), std::string::npos) << sections[1];
    EXPECT_NE(sections[2].find("  Default route (IPv4): wg0  \u26A0 full-tunnel active\n"), std::string::npos) << sections[2];
    // The host proxy.example must appear only as [remote].
    EXPECT_NE(sections[2].find("  HTTP: on \u2192 [remote]"), std::string::npos);
    EXPECT_NE(sections[3].find("Packet filter (pf): not read \u2014 the proxy is not running; only its extension, as root, "
                               "can read pf\n"),
              std::string::npos);
    EXPECT_EQ(sections[5], "crash of the app\ncrash of the extension") << "the app's own records before MuveloCore's";
    // The providers were built before this change, so the next call passes only if they ask the
    // facts again and do not keep the first answer.
    facts.extensionRunning = true;
    EXPECT_NE(run(live.networkSoftware()).find("Packet filter (pf, read by the extension as root):\n  table inet muvelo {\n"),
              std::string::npos);
}

// MuveloCore logs the server it dials, a subscription's node as much as a proxy of the user's own: the
// report hides both.
TEST_F(ProvidersFixture, TheRedactionHidesSubscriptionNodesToo) {
    fill();
    SubscriptionProfile feed = SubscriptionProfile::create(context, "Provider", Date{0});
    SubscriptionNode node;
    // The name is the link to the password: the secrets below are keyed by "HK 1", and a different
    // spelling there would leave the node without one.
    node.name = "HK 1";
    node.type = ProxyType::trojan;
    node.host = "hk1.provider.example";
    node.port = 8443;
    SubscriptionContent content;
    content.nodes = {node};
    content.fetchedAt = Date{0};
    // Written straight to the record in encoded form, in place of a fetch, so the providers have
    // to decode it as they would stored content.
    feed.record().setValue("contentData", content.encoded());
    feed.setSecrets({"https://provider.example/sub?token=feed-token", {{"HK 1", "feed-node-secret"}}});
    context.save();

    auto live = providers();
    // Holds the node's host, port and password in one line, so each of the three needs a rule made
    // from the subscription's input.
    const std::string line = "Connecting to Trojan server hk1.provider.example:8443 (password=feed-node-secret;)";
    const std::string redacted = LogRedactor::redact(line, proxyRedactionRules(live.proxyInputs()));
    EXPECT_EQ(redacted.find("hk1.provider.example"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("8443"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("feed-node-secret"), std::string::npos) << redacted;
    // Nodes have to come after the user's own proxies. Put in front, they would shift the numbers
    // those proxies have in a redacted log.
    EXPECT_EQ(live.proxyInputs().front().password, socksPassword) << "the user's own proxies keep their numbers";
}

TEST_F(ProvidersFixture, OnlyTheFirstActiveConfigurationCountsAndEmptyPoolsPickNothing) {
    fill();
    AppConfiguration::Values second;
    second.id = fixedID(12);
    second.name = "Second";
    second.isActive = true;
    // If this configuration counted as well, its default target would add "Unused" to the names
    // below.
    second.defaultTarget = OutboundReference::entry(fixedID(3));
    AppConfiguration::insert(context, second);
    ProxyGroupProfile::Values fed;
    fed.id = fixedID(6);
    fed.name = "Fed";
    const auto fedGroup = ProxyGroupProfile::insert(context, fed);
    ProxyGroupSettings settings;
    // No subscription has this random id, so the group's pool is empty. The rule below does reach
    // the group and must still add no target.
    settings.subscriptionSources = {UUID::random()};
    fedGroup.setSettings(settings);
    AppRule::Values toFed;
    toFed.appName = "Fed app";
    toFed.proxyMode = ProxyMode::proxy;
    toFed.targetProxyID = fixedID(6);
    toFed.configurationID = fixedID(10);
    AppRule::insert(context, toFed);
    context.save();
    const auto plan = makeReachabilityPlan({&context, {}, {}, {}, "9.9.9.9", 53});
    ASSERT_TRUE(plan);
    std::vector<std::string> names;
    for (const auto& target : plan->targets) names.push_back(target.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Home SOCKS", "SS"}));
    // Without a store there is no plan at all, as opposed to a plan without targets.
    EXPECT_FALSE(makeReachabilityPlan({nullptr, {}, {}, {}, "9.9.9.9", 53}));
}

TEST_F(ProvidersFixture, ActivityOfTheWindowKeepsTheNewest500) {
    auto log = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    ActivityLogger::Limits limits;
    // Far above the 621 rows written here, so the logger's own cleanup cannot run in between and
    // change the number of rows left out.
    limits.cleanupEveryInserts = 100000;
    ActivityLogger logger;
    logger.configure(log, limits);
    const Date from = Date::fromTimeIntervalSince1970(1714557600);
    // One second before the start, so it must be missing from the text and from the count of older
    // rows as well.
    logger.record(ActivityLogLevel::info, ActivityLogCategory::app, "before the window", std::nullopt,
                                    from.addingTimeInterval(-1));
    // One row per second, so the last is 619 seconds after the start and all lie within the span
    // of 1800. The newest 500 are 120 to 619, which leaves out the 120 rows from 0 to 119.
    for (int i = 0; i < 620; ++i)
        logger.record(ActivityLogLevel::info, ActivityLogCategory::app, "entry " + std::to_string(i),
                                        std::nullopt, from.addingTimeInterval(i));
    DiagnosticProviderSources sources;
    sources.activity = &logger;
    sources.appVersion = "1.0";
    LiveDiagnosticProviders live(sources);
    const ActivityLookBackSection section = live.activity(from);
    // Comes after the section was taken: from here on the logger has no store, which the last
    // check of this test relies on.
    logger.reset();
    EXPECT_EQ(section.span, 1800);
    ASSERT_TRUE(section.text);
    EXPECT_TRUE(section.text->starts_with("(120 older rows in the span left out: the newest 500 are kept)\n")) << *section.text;
    EXPECT_NE(section.text->find("entry 619"), std::string::npos);
    // The newest of the rows left out, so this pins the exact edge of the cut.
    EXPECT_EQ(section.text->find("entry 119\n"), std::string::npos);
    EXPECT_EQ(section.text->find("before the window"), std::string::npos);

    LiveDiagnosticProviders unreadable(sources);
    // The source is still set but its store is gone. The text is then absent and not empty, which
    // tells an unreadable log from a quiet one.
    EXPECT_FALSE(unreadable.activity(from).text);
}

TEST(PacketFilterReason, NamesTheLikelyCause) {
    // The same words as for extensionNotRunning, which the fixture's facts use.
    EXPECT_EQ(packetFilterNotReadReason(IPCError(IPCError::Case::notConnected)),
              "the proxy is not running; only its extension, as root, can read pf");
    const std::string timeout = packetFilterNotReadReason(IPCError(IPCError::Case::timeout));
    // Only the beginning and the end are fixed; the part in brackets may change freely.
    EXPECT_TRUE(timeout.starts_with("the extension did not answer (")) << timeout;
    EXPECT_TRUE(timeout.ends_with("); one older than 0.0.386 does not read it")) << timeout;
}


// The crash-report block of a report: the app's exceptions first, then MuveloCore's newest records from
// the folder the facts were handed (the system host's, when it runs for this user).
TEST(LiveCrashReports, TheExceptionsThenTheNewestRecordsOfTheHandedFolder) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir records;
    // Written out of date order. Going by the time of writing, the record of the 2nd would come
    // first, so the expected order has to come from the stamp in the name.
    for (const char* stamp : {"2026-01-01-100000-7", "2026-01-03-100000-9", "2026-01-02-100000-8"})
        records.write(std::string("com.ravik.Muvelo.MuveloCore-") + stamp + ".ips", std::string("Signal: SIGSEGV ") + stamp + "\n");
    // The app's own, in the user's folder beside them.
    records.write("com.ravik.Muvelo-2026-01-04-100000-5.ips", "Signal: SIGSEGV (11)\nBuild: 2.4\n");
    ObjCExceptionRecorder exceptions({}, 8, vt.clock(), "/home/nobody");
    exceptions.record(ObjCExceptionRecorder::Thrown{"std::runtime_error", std::string("the store went away"), {}}, true);

    LiveDiagnosticSystemFacts::Sources sources;
    sources.exceptions = &exceptions;
    // Both kinds are read from one folder, so the file name alone separates them: after
    // "com.ravik.Muvelo" comes "-" for the app and ".MuveloCore-" for the extension.
    sources.crashRecordFolder = records.path();
    sources.appCrashRecordFolder = records.path();
    LiveDiagnosticSystemFacts facts(std::move(sources));
    EXPECT_EQ(facts.appCrashReports(), "== Muvelo crash reports (newest 1 on disk) ==\n"
                                       "--- com.ravik.Muvelo-2026-01-04-100000-5.ips ---\nSignal: SIGSEGV (11)\nBuild: 2.4\n\n");
    EXPECT_EQ(facts.exceptionReport(), exceptions.report());
    // Keeps the comparison above from passing with two empty reports.
    EXPECT_NE(facts.exceptionReport(), "");
    // Three records are on disk but only the newest two are listed, the 3rd before the 2nd; the
    // one of the 1st is dropped.
    EXPECT_EQ(facts.extensionCrashReports(),
              "== Extension crash reports (newest 2 on disk) ==\n"
              "--- com.ravik.Muvelo.MuveloCore-2026-01-03-100000-9.ips ---\nSignal: SIGSEGV 2026-01-03-100000-9\n\n"
              "--- com.ravik.Muvelo.MuveloCore-2026-01-02-100000-8.ips ---\nSignal: SIGSEGV 2026-01-02-100000-8\n\n");

    // With nothing handed over, each block is an empty string, without even a heading that counts
    // zero.
    LiveDiagnosticSystemFacts none(LiveDiagnosticSystemFacts::Sources{});
    EXPECT_EQ(none.exceptionReport(), "");
    EXPECT_EQ(none.extensionCrashReports(), "");
    EXPECT_EQ(none.appCrashReports(), "");
}

// The storage block counts the automatic backups as they are on disk in the folder it was handed, not
// a fixed none; a folder that is not there (or none handed) counts none.
TEST(LiveStorageSection, TheBackupsAreCountedAndListedFromTheArchiveFolder) {
    testsupport::TempDir backups;
    backups.write("config-2026-01-01T10-00-00Z.json", "{}");
    backups.write("config-2026-01-02T10-00-00Z.json", "{\"a\":1}");
    backups.write("config-2026-01-03T10-00-00Z.json", "{\"ab\":12}");
    struct Row {
        std::optional<std::string> folder;
        std::string heading;
        std::size_t listed;
    };
    // The second path lies inside the folder but was never created. It must read the same as no
    // folder at all, and its name must not add a row.
    const Row rows[] = {{backups.path(), "Backups outside the container (3):\n", 3},
                        {backups.file("absent"), "Backups outside the container (0):\n  (none)\n", 0},
                        {std::nullopt, "Backups outside the container (0):\n  (none)\n", 0}};
    for (const Row& row : rows) {
        LiveDiagnosticSystemFacts::Sources sources;
        sources.backupsFolder = row.folder;
        LiveDiagnosticSystemFacts facts(std::move(sources));
        const std::string text = storagesnapshot::collect(facts.storageInputs());
        EXPECT_NE(text.find(row.heading), std::string::npos) << text;
        std::size_t listed = 0;
        // Counts the rows by their line start. The heading's own line break serves the first row,
        // and going on from at + 1 finds the next one without meeting the same match again.
        for (std::size_t at = text.find("\n  config-"); at != std::string::npos; at = text.find("\n  config-", at + 1)) ++listed;
        EXPECT_EQ(listed, row.listed) << text;
    }
}

} // namespace
} // namespace muvelo
