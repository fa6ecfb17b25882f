// The routing snapshot of the active configuration, read from an in-memory store, and the routing
// message made of it, compared as the exact JSON the extension receives.
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionSecrets.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/ConfigurationTestSupport.h"

#include <nlohmann/json.hpp>

namespace muvelo {
namespace {

using namespace configtest;

// Each test fills the in-memory context, saves it and then calls load(), which hands the context
// and two stub functions to StoredActiveRouting::load. The stubs replace the lookups that would
// leave the store: one for secrets kept elsewhere, one for the places where an app is installed.
// That way the outcome depends on nothing but the objects the test inserted.
struct RoutingSnapshot : StoreFixture {
    // Bundle identifiers the locator was asked for, in the order of the calls. The list is not
    // cleared between loads, so a test has to compare it before it loads a second time.
    std::vector<std::string> located;
    // The three paths for the editor are out of order, and the last one is not an .app bundle. The
    // expected message holds the two .app paths sorted, so this one answer covers both the sorting
    // and the dropping. An identifier with no known place yields an empty list, and such a bundle
    // gets no key in appLocations. The lambda captures this, so it must not outlive the fixture.
    StoredActiveRouting::AppLocator locator = [this](const std::string& bundleID) {
        located.push_back(bundleID);
        if (bundleID == "com.example.editor") return std::vector<std::string>{"/opt/Z/Editor.app", "/opt/Editor.app", "/opt/editor"};
        return std::vector<std::string>{};
    };
    SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };

    std::optional<StoredActiveRouting> load() { return StoredActiveRouting::load(context, noSecrets, locator); }

    // Inserts an enabled subscription whose link lives inside the encoded secrets, not in a plain
    // attribute. With std::nullopt the secretsData attribute stays unset, which gives a
    // subscription that has no link to read.
    void subscription(const UUID& id, std::optional<std::string> link) {
        auto object = context.insert(ConfigurationModel::subscriptionProfile, id);
        object->setValue("name", std::string("Sub"));
        object->setValue("isEnabled", true);
        object->setValue("createdAt", Date{1});
        object->setValue("updatedAt", Date{1});
        if (link) object->setValue("secretsData", SubscriptionSecrets{*link, {}}.encoded());
    }
};

// An inactive configuration does not count: load() returns no snapshot at all, not an empty one,
// and it gives up before it asks the locator for anything.
TEST_F(RoutingSnapshot, WithoutAnActiveConfigurationThereIsNothing) {
    configuration("Idle", false, 0);
    context.save();
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_TRUE(located.empty());
}

// The store gets one object for each way an item can be kept, changed or left out. The snapshot is
// then checked first and the message made of it second, because the two differ: the snapshot holds
// five rules, the message four.
TEST_F(RoutingSnapshot, TheMessageOfAWholeConfigurationIsExactlyThisJSON) {
    platform::log::testing::LogCapture capture;
    const UUID work = uuid(1);
    // These numbers come back as the last digits of the ids in the JSON, written in hexadecimal,
    // so uuid(10) below ends in 0A. The underscore in auto_ is needed because auto is a keyword.
    const UUID local = uuid(2), remote = uuid(3), phone = uuid(4), cable = uuid(5), auto_ = uuid(6);
    // The default target is the group, not a single proxy. In the message it turns into
    // defaultMode "proxy" plus defaultProxyID, so a group's id travels in the same field as a
    // proxy's.
    configuration("Work", true, 0, OutboundReference::entry(auto_), work);
    configuration("Home", false, 1);
    auto socks = proxy("Local", ProxyType::socks5, "127.0.0.1", 1080, local);
    auto trojan = proxy("Remote", ProxyType::trojan, "remote.example", 443, remote);
    trojan.setPassword(std::string("pw"));
    // A disabled proxy stays in the message with isEnabled false; it is not filtered out as a
    // disabled rule is.
    trojan.setEnabled(false);
    // The two stream attributes are written straight to the stored object. They are what gives
    // this proxy a "stream" object in the message, with the remaining stream fields at their
    // defaults; the SOCKS5 proxy sets neither and has no such key.
    trojan.object()->setValue("streamTransport", std::string("ws"));
    trojan.object()->setValue("streamPath", std::string("/tunnel"));
    DirectEntryProfile::Values entry;
    entry.id = phone;
    entry.name = "Phone";
    DirectEntryProfile::insert(context, entry).setOutboundInterface(OutboundInterface{"usb0", "USB", false});
    entry.id = cable;
    entry.name = "No interface";
    // Without an outbound interface the entry has nothing to route through, and directEntries in
    // the message lists only "Phone".
    DirectEntryProfile::insert(context, entry);
    ProxyGroupProfile::Values group;
    group.id = auto_;
    group.name = "Auto";
    ProxyGroupSettings settings;
    settings.kind = ProxyGroupKind::urlTest;
    // The group names itself as its second member. The message carries that reference unchanged,
    // so neither the snapshot nor the conversion to JSON resolves group membership or breaks
    // cycles.
    settings.members = {OutboundReference::entry(local), OutboundReference::entry(auto_), OutboundReference::direct()};
    ProxyGroupProfile::insert(context, group).setSettings(settings);
    group.id = uuid(7);
    group.name = "Broken";
    // No settings are stored for this group, and it does not appear in proxyGroups. The Values
    // object is reused, which is why the id and the name are both replaced first.
    ProxyGroupProfile::insert(context, group);

    auto editor = rule(work, "com.example.editor", std::nullopt, true, uuid(10));
    editor->setValue("sortOrder", std::int64_t{1});
    editor->setValue("proxyMode", std::string("proxy"));
    // A rule's own target goes out as targetProxyID beside its mode. The rules that set no target
    // have no such key in the message.
    editor->setValue("targetProxyID", local);
    // The helper's parent is the editor's rule. It is sent as a rule of its own with parentRuleID,
    // but its bundle is not looked up by the locator.
    auto helper = rule(work, "com.example.editor.helper", editor->id(), true, uuid(11));
    helper->setValue("sortOrder", std::int64_t{2});
    // The third argument is the parent and the fourth switches the rule on or off. This disabled
    // rule is counted in the snapshot's five and is missing from the message's four.
    auto off = rule(work, "com.example.off", std::nullopt, false, uuid(12));
    off->setValue("sortOrder", std::int64_t{3});
    auto filtered = rule(work, "com.example.filtered", std::nullopt, true, uuid(13));
    filtered->setValue("customName", std::string("Filtered"));
    // The port range runs downwards, from 443 to 80, so it does not validate. The rule is then
    // sent with proxyMode "block" and without its hosts and ports: dropping just the filter would
    // have made the rule match more than was asked for.
    filtered->setValue("targetPorts", std::string("443-80"));
    filtered->setValue("targetHosts", std::string("example.com"));
    // Neither this rule nor the filtered one gets a sortOrder here. The message lists this one
    // first although it was inserted later, so insertion order must not be relied on.
    auto star = rule(work, "com.example.*", std::nullopt, true, uuid(14));
    star->setValue("appType", std::string(rawValue(AppType::bundlePrefix)));
    // This rule belongs to configuration 99, which is not the active one, so it must not raise the
    // count of five.
    rule(uuid(99), "com.elsewhere");
    // Only the endpoint of the link is sent: the host in lower case and 443, the standard port of
    // https. The path and the token stay out of the message. The ftp link and the subscription
    // without a link add no endpoint.
    subscription(uuid(20), "HTTPS://Subs.Example/path?token=secret");
    subscription(uuid(21), "ftp://files.example/list");
    subscription(uuid(22), std::nullopt);
    context.save();

    const auto routing = load();
    ASSERT_TRUE(routing);
    EXPECT_EQ(routing->rules.size(), 5u) << "every rule of the active configuration, child and disabled ones included";
    EXPECT_EQ(routing->proxies.size(), 2u) << "disabled proxies included";
    // This comparison has to stand before the second load() below, which is given the same locator
    // and could lengthen the list.
    EXPECT_EQ(located, (std::vector<std::string>{"com.example.editor", "com.example.filtered"}))
        << "each bundle once, not for child rules, disabled ones or prefixes";
    EXPECT_TRUE(contains(capture.texts(), "Rule Filtered (com.example.filtered): its Target Hosts or Target Ports does not "
                                          "validate — sent as Block until corrected"));
    EXPECT_EQ(load(), routing) << "the same store reads as the same snapshot";

    nlohmann::json message;
    // The argument is handed through as proxyServerPaths. It is no part of the stored snapshot, so
    // the caller supplies it at the moment of conversion.
    to_json(message, routing->routingConfiguration({"/usr/bin/local-proxy"}));
    // Comparing text works because nlohmann::json keeps object keys sorted, so the order in which
    // fields are set does not matter. The order of arrays does matter, and a renamed, added or
    // dropped key fails the test as well. Whole-numbered doubles print as 10.0, integers as 443,
    // which pins the number types too.
    EXPECT_EQ(message.dump(2), R"JSON({
  "appLocations": {
    "com.example.editor": [
      "/opt/Editor.app",
      "/opt/Z/Editor.app"
    ]
  },
  "configurationID": "C0000000-0000-0000-0000-000000000001",
  "defaultMode": "proxy",
  "defaultProxyID": "C0000000-0000-0000-0000-000000000006",
  "directEntries": [
    {
      "dnsFollowsInterface": true,
      "id": "C0000000-0000-0000-0000-000000000004",
      "isEnabled": true,
      "name": "Phone",
      "outboundInterface": {
        "displayName": "USB",
        "fallsBackToDefault": false,
        "name": "usb0"
      },
      "routesPrivateNetworks": false
    }
  ],
  "proxies": [
    {
      "canReachPrivateNetwork": false,
      "createdAt": 10.0,
      "failureBehavior": "block",
      "host": "127.0.0.1",
      "id": "C0000000-0000-0000-0000-000000000002",
      "isEnabled": true,
      "name": "Local",
      "port": 1080,
      "storedPasswordUnreadable": false,
      "supportedProtocols": "TCP+UDP",
      "tls": {
        "alpn": [],
        "omitsServerName": false,
        "skipsCertificateVerification": false
      },
      "type": "SOCKS5",
      "updatedAt": 20.0
    },
    {
      "canReachPrivateNetwork": false,
      "createdAt": 10.0,
      "failureBehavior": "block",
      "host": "remote.example",
      "id": "C0000000-0000-0000-0000-000000000003",
      "isEnabled": false,
      "name": "Remote",
      "password": "pw",
      "port": 443,
      "storedPasswordUnreadable": false,
      "stream": {
        "earlyDataHeaderName": "Sec-WebSocket-Protocol",
        "fastOpen": false,
        "headers": [],
        "maxEarlyData": 0,
        "path": "/tunnel",
        "security": "tls",
        "transport": "ws",
        "usesTLS": true
      },
      "supportedProtocols": "TCP",
      "tls": {
        "alpn": [],
        "omitsServerName": false,
        "skipsCertificateVerification": false
      },
      "type": "Trojan",
      "updatedAt": 20.0
    }
  ],
  "proxyGroups": [
    {
      "balanceStrategy": "consistent-hashing",
      "id": "C0000000-0000-0000-0000-000000000006",
      "intervalSeconds": 600,
      "isEnabled": true,
      "kind": "url-test",
      "members": [
        "C0000000-0000-0000-0000-000000000002",
        "C0000000-0000-0000-0000-000000000006",
        "DIRECT"
      ],
      "name": "Auto",
      "notifiesOnChange": true,
      "testURL": "http://connectivitycheck.gstatic.com/generate_204",
      "timeoutMilliseconds": 5000,
      "toleranceMilliseconds": 100
    }
  ],
  "proxyServerPaths": [
    "/usr/bin/local-proxy"
  ],
  "rules": [
    {
      "appName": "com.example.editor",
      "appType": "App",
      "bundleID": "com.example.editor",
      "childrenInherit": false,
      "configurationID": "C0000000-0000-0000-0000-000000000001",
      "createdAt": 100.0,
      "id": "C0000000-0000-0000-0000-00000000000A",
      "isEnabled": true,
      "killSwitch": false,
      "matchCount": 0,
      "proxyMode": "proxy",
      "spawnedProcessesInherit": false,
      "targetProxyID": "C0000000-0000-0000-0000-000000000002"
    },
    {
      "appName": "com.example.editor.helper",
      "appType": "App",
      "bundleID": "com.example.editor.helper",
      "childrenInherit": false,
      "configurationID": "C0000000-0000-0000-0000-000000000001",
      "createdAt": 100.0,
      "id": "C0000000-0000-0000-0000-00000000000B",
      "isEnabled": true,
      "killSwitch": false,
      "matchCount": 0,
      "parentRuleID": "C0000000-0000-0000-0000-00000000000A",
      "proxyMode": "direct",
      "spawnedProcessesInherit": false
    },
    {
      "appName": "com.example.*",
      "appType": "Prefix",
      "bundleID": "com.example.*",
      "childrenInherit": false,
      "configurationID": "C0000000-0000-0000-0000-000000000001",
      "createdAt": 100.0,
      "id": "C0000000-0000-0000-0000-00000000000E",
      "isEnabled": true,
      "killSwitch": false,
      "matchCount": 0,
      "proxyMode": "direct",
      "spawnedProcessesInherit": false
    },
    {
      "appName": "com.example.filtered",
      "appType": "App",
      "bundleID": "com.example.filtered",
      "childrenInherit": false,
      "configurationID": "C0000000-0000-0000-0000-000000000001",
      "createdAt": 100.0,
      "customName": "Filtered",
      "id": "C0000000-0000-0000-0000-00000000000D",
      "isEnabled": true,
      "killSwitch": false,
      "matchCount": 0,
      "proxyMode": "block",
      "spawnedProcessesInherit": false
    }
  ],
  "subscriptionEndpoints": [
    {
      "host": "subs.example",
      "port": 443
    }
  ]
})JSON");
}

// A group's test URL is looked for in three places: the group's own settings, then the user
// default, then the built-in connectivity check. "Pick" sets none of its own and shows the last
// two steps, "Own" the first.
TEST_F(RoutingSnapshot, GroupsWithoutATestURLTakeTheUserDefaultOrTheConnectivityCheck) {
    configuration("Work", true, 0);
    ProxyGroupProfile::Values group;
    group.name = "Pick";
    ProxyGroupProfile::insert(context, group).setSettings(ProxyGroupSettings{});
    // The Values object still holds the first group's id, so the second group needs a fresh one to
    // be a separate object.
    group.id = UUID::random();
    group.name = "Own";
    ProxyGroupSettings own;
    own.testURL = "http://own.example/";
    ProxyGroupProfile::insert(context, group).setSettings(own);
    context.save();
    auto& defaults = platform::defaults::UserDefaults::standard();
    // The standard defaults are shared by the whole process, so a value left there by something
    // else would decide the first half of the test.
    defaults.removeObject(StoredActiveRouting::testURLDefaultsKey);
    std::map<std::string, std::string> urls;
    auto routing = load();
    for (const auto& dto : routing->proxyGroups) urls[dto.name] = dto.testURL;
    EXPECT_EQ(urls["Pick"], StoredActiveRouting::defaultConnectivityCheckURL);
    EXPECT_EQ(urls["Own"], "http://own.example/");
    // The decision depends on whether a value is stored under the key, not on what it says:
    // whatever is there replaces the connectivity check.
    defaults.set(StoredActiveRouting::testURLDefaultsKey, std::string(""));
    routing = load();
    for (const auto& dto : routing->proxyGroups) urls[dto.name] = dto.testURL;
    EXPECT_EQ(urls["Pick"], "") << "an empty text counts as stored";
    // Removed again so that later tests in the same process start without a stored URL; the exact
    // JSON above expects the connectivity check.
    defaults.removeObject(StoredActiveRouting::testURLDefaultsKey);
}

// Two active configurations are not an error. The two default targets differ on purpose, so a
// snapshot that mixed the id of one with the target of the other would be noticed.
TEST_F(RoutingSnapshot, TwoActiveConfigurationsTheFirstTheStoreReturnsIsUsed) {
    configuration("A", true, 0, OutboundReference::block(), uuid(1));
    configuration("B", true, 1, OutboundReference::direct(), uuid(2));
    context.save();
    const auto routing = load();
    ASSERT_TRUE(routing);
    // Either id is accepted, because the test does not assume an order of the objects the store
    // returns.
    EXPECT_TRUE(routing->configurationID == uuid(1) || routing->configurationID == uuid(2));
    EXPECT_EQ(routing->defaultTarget, routing->configurationID == uuid(1) ? OutboundReference::block() : OutboundReference::direct());
    EXPECT_TRUE(routing->rules.empty());
    EXPECT_TRUE(routing->appLocations.empty());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Pool members are not stored as proxies of their own. They are derived from the subscription's
// content, joined with their passwords by node name, and put among the snapshot's proxies, where a
// group can refer to them by id.
TEST_F(RoutingSnapshot, ASubscriptionsPoolMembersGoToTheRoutingWithTheirPasswordsAndGroupsTakeThem) {
    configuration("Work", true, 0);
    const UUID source = uuid(30);
    subscription(source, "https://subs.example/t");
    // The test inserts a single subscription, so the first object fetched is the right one. The
    // profile is a view on that record, and writes through either of them reach the same object.
    auto record = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)).front();
    SubscriptionProfile profile(record);
    SubscriptionContent content;
    // Both nodes share host, port and type and differ in the name alone, so the password and the
    // filter can be matched by nothing else.
    for (const char* name : {"HK 1", "JP 1"}) {
        SubscriptionNode node;
        node.name = name;
        node.type = ProxyType::trojan;
        node.host = "n.example";
        node.port = 443;
        content.nodes.push_back(node);
    }
    record->setValue("contentData", content.encoded());
    // Replaces the secrets written by subscription(), which held the link without passwords. The
    // link has to be given again, since the whole value is overwritten.
    profile.setSecrets(SubscriptionSecrets{"https://subs.example/t", {{"HK 1", "pw1"}, {"JP 1", "pw2"}}});
    ProxyGroupProfile::Values values;
    values.name = "Auto";
    auto group = ProxyGroupProfile::insert(context, values);
    ProxyGroupSettings settings;
    settings.kind = ProxyGroupKind::select;
    settings.subscriptionSources = {source};
    // The filter narrows the group, not the proxies: both nodes are sent, while the group's
    // members hold just "HK 1".
    settings.nodeFilter = "HK";
    group.setSettings(settings);
    context.save();

    auto routing = load();
    ASSERT_TRUE(routing.has_value());
    ASSERT_EQ(routing->proxies.size(), 2u);
    EXPECT_EQ(routing->proxies[0].name, "HK 1");
    EXPECT_EQ(routing->proxies[0].password, "pw1");
    // The id is compared with the one the profile computes, since the group's member reference is
    // only useful if both sides arrive at the same id.
    EXPECT_EQ(routing->proxies[0].id, profile.pool().members[0].id);
    ASSERT_EQ(routing->proxyGroups.size(), 1u);
    EXPECT_EQ(routing->proxyGroups[0].members, std::vector<OutboundReference>{OutboundReference::entry(profile.pool().members[0].id)});
}

} // namespace
} // namespace muvelo
