// The configuration snapshot's coding: its exact bytes for a document of every entry kind, what a reader
// refuses and accepts, equality against the content fingerprint, and the date form.
#include "app/snapshot/ConfigSnapshot.h"
#include "platform/system/FileRead.h"
#include "shared/json/CodingError.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace muvelo {
namespace {

// For literals in these tests that are known to parse: the result is dereferenced without a check.
UUID uuid(const char* text) { return *UUID::fromString(text); }

Date at(const char* text) { return *snapshotDateFromText(text); }

// One of every entry kind, a configuration with its settings and a rule with a child.
ConfigSnapshot everyKindSnapshot() {
    // The fixture file holds the encoding of exactly these values, so a change here needs the same
    // change there. The tests below also reach entries by index: proxies 0 to 3 are server,
    // direct, group and subscription, and rule 1 is the child.
    ConfigSnapshot s;
    s.exportedAt = at("2025-03-04T05:06:07Z");
    s.appVersion = "2.4.1";

    ConfigSnapshot::Proxy server;
    server.id = uuid("10000000-0000-0000-0000-000000000001");
    server.name = "Trojan west";
    server.type = ProxyType::trojan;
    server.host = "west.example.net";
    server.port = 443;
    server.username = "ann";
    server.passwordInKeychain = true;
    // The slashes matter: JSON allows them to be written with a backslash in front, and the byte
    // comparison has to show that the encoder leaves them plain.
    server.password = "s3cret/with/slashes";
    server.supportedProtocols = SupportedProtocols::both;
    server.failureBehavior = ProxyFailureBehavior::direct;
    server.canReachPrivateNetwork = true;
    server.privateNetworkRoutes = "10.0.0.0/8";
    ProxyTLSOptions tls;
    tls.serverName = "cdn.example.net";
    tls.alpn = {"h2"};
    server.tls = tls;
    // Points to the second entry, which is listed after this one, so a reference may run forward
    // in the list.
    server.frontProxyID = uuid("10000000-0000-0000-0000-000000000002");
    server.sortOrder = 0;
    server.createdAt = at("2024-01-01T00:00:00Z");
    server.updatedAt = at("2024-02-01T12:30:00Z");

    ConfigSnapshot::Proxy direct;
    direct.id = uuid("10000000-0000-0000-0000-000000000002");
    direct.name = "Wired";
    // The kind is set as plain text for this and the next two entries, while the server above
    // keeps the default.
    direct.entryKind = "direct";
    direct.supportedProtocols = SupportedProtocols::both;
    direct.failureBehavior = ProxyFailureBehavior::block;
    direct.canReachPrivateNetwork = false;
    direct.outboundInterface = OutboundInterface{"enp3s0", "Ethernet", true};
    direct.dnsFollowsInterface = true;
    direct.sortOrder = 1;
    direct.createdAt = at("2024-01-02T00:00:00Z");
    direct.updatedAt = at("2024-01-02T00:00:00Z");

    ConfigSnapshot::Proxy group;
    group.id = uuid("10000000-0000-0000-0000-000000000003");
    group.name = "Fastest";
    group.entryKind = "group";
    group.supportedProtocols = SupportedProtocols::tcpOnly;
    ConfigSnapshot::Proxy::Group settings;
    settings.kind = "url-test";
    // Members are text, not UUIDs: the list mixes an entry's id with the word DIRECT.
    settings.members = {"10000000-0000-0000-0000-000000000001", "DIRECT"};
    settings.testURL = "https://www.example.com/generate_204";
    settings.intervalSeconds = 300;
    settings.toleranceMilliseconds = 50;
    // Refers to the subscription entry below by its id, again as text.
    settings.sources = std::vector<std::string>{"10000000-0000-0000-0000-000000000004"};
    group.group = settings;
    group.createdAt = at("2024-01-03T00:00:00Z");
    group.updatedAt = at("2024-01-03T00:00:00Z");

    ConfigSnapshot::Proxy subscription;
    subscription.id = uuid("10000000-0000-0000-0000-000000000004");
    subscription.name = "Provider";
    subscription.entryKind = "subscription";
    subscription.supportedProtocols = SupportedProtocols::tcpOnly;
    // Set although no password is given. The coding keeps the two fields apart and does not
    // compare them.
    subscription.passwordInKeychain = true;
    ConfigSnapshot::Proxy::Subscription sub;
    sub.intervalHours = 24;
    sub.udp = "";
    sub.link = "https://sub.example.org/api/v1/client?token=abc";
    subscription.subscription = sub;
    subscription.createdAt = at("2024-01-04T00:00:00Z");
    subscription.updatedAt = at("2024-01-05T00:00:00Z");
    s.proxies = {server, direct, group, subscription};

    ConfigSnapshot::Configuration home;
    home.id = uuid("20000000-0000-0000-0000-000000000001");
    home.name = "Home";
    home.icon = "house";
    home.isActive = true;
    home.triggerSSIDs = "HomeNet,HomeNet 5G";
    home.defaultMode = "proxy";
    home.defaultProxyID = group.id;
    // Taken from the program's defaults, so changing one of those alters the encoded bytes and the
    // fixture has to follow.
    home.proxySettings = ProxySettings::defaultSettings();
    home.createdAt = at("2024-01-01T00:00:00Z");
    home.updatedAt = at("2024-01-06T00:00:00Z");
    s.configurations = {home};

    ConfigSnapshot::Rule browser;
    browser.id = uuid("30000000-0000-0000-0000-000000000001");
    browser.bundleID = "org.mozilla.firefox";
    browser.appName = "Firefox";
    browser.proxyMode = "proxy";
    browser.appPath = "/usr/lib/firefox/firefox";
    browser.targetProxyID = server.id;
    browser.configurationID = home.id;
    browser.childrenInherit = true;
    browser.killSwitch = true;
    browser.targetHosts = "*.example.com";
    browser.targetPorts = "443";
    browser.sortOrder = 0;
    browser.createdAt = at("2024-01-07T00:00:00Z");
    ConfigSnapshot::Rule helper;
    helper.id = uuid("30000000-0000-0000-0000-000000000002");
    helper.bundleID = "python3:/home/alpha/bin/sync.py";
    helper.appName = "sync.py";
    helper.customName = "Sync";
    // The child differs from its parent in the fields that have defaults, such as enabled, app
    // type and inheritance, so the fixture shows these with other values too.
    helper.isEnabled = false;
    helper.proxyMode = "direct";
    // Names the rule before it as the parent. Both carry the same configuration id, so the child
    // does not depend on its parent for that.
    helper.parentRuleID = browser.id;
    helper.configurationID = home.id;
    helper.appType = AppType::script;
    helper.spawnedProcessesInherit = false;
    helper.createdAt = at("2024-01-08T00:00:00Z");
    s.rules = {browser, helper};
    return s;
}

// The path is built from a source folder fixed at compile time, so the fixture is found whatever
// directory the test is run from.
std::string fixturePath() { return std::string(MUVELO_SOURCE_DIR) + "/tests/app/snapshot/every-entry-kind.json"; }

TEST(ConfigSnapshotCoding, EveryEntryKindEncodesToTheFixtureByteForByte) {
    const ConfigSnapshot snapshot = everyKindSnapshot();
    const std::string bytes = ConfigSnapshot::encode(snapshot);
    auto fixture = platform::system::readFile(fixturePath(), 1 << 20);
    ASSERT_TRUE(fixture) << fixturePath();
    // Compares text and not parsed JSON, so key order, indentation and line ends count as well.
    EXPECT_EQ(bytes, *fixture.value);
    // Slashes stay as they are; the sorted top level begins with the app version.
    EXPECT_NE(bytes.find("\"https://sub.example.org/api/v1/client?token=abc\""), std::string::npos);
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    // `rfind` with position 0 can match at the very start alone, so this asks whether the text
    // begins this way.
    EXPECT_EQ(bytes.rfind("{\n  \"appVersion\"", 0), 0u);

    // A fixed point: decoding the bytes gives the value, and encoding it again the same bytes.
    const ConfigSnapshot back = ConfigSnapshot::decodeOrThrow(bytes);
    EXPECT_EQ(back, snapshot);
    EXPECT_EQ(ConfigSnapshot::encode(back), bytes);

    // The fingerprint is the encoding with year 1 in place of the export time.
    ConfigSnapshot timeless = snapshot;
    // Only the export time is replaced. Two snapshots of the same content taken at different
    // moments therefore share a fingerprint, which is what lets a writer skip unchanged content.
    timeless.exportedAt = snapshotDistantPast();
    EXPECT_EQ(ConfigSnapshot::fingerprint(snapshot), ConfigSnapshot::encode(timeless));
    EXPECT_NE(ConfigSnapshot::fingerprint(snapshot).find("\"exportedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
    // The writer's one encoding gives both.
    const ConfigSnapshot::Encoded both = ConfigSnapshot::encodeWithFingerprint(snapshot);
    // Both results must equal those of the separate calls; otherwise a fingerprint kept by a
    // writer would not match one computed later from the file.
    EXPECT_EQ(both.bytes, bytes);
    EXPECT_EQ(both.fingerprint, ConfigSnapshot::encode(timeless));
}

TEST(ConfigSnapshotCoding, EqualityCountsEveryFieldButTheFingerprintOnlyTheContent) {
    const ConfigSnapshot a = everyKindSnapshot();
    ConfigSnapshot later = a;
    // More than a second, so the encoded export time differs too, and the equal fingerprints are
    // not just the effect of dropped fractions.
    later.exportedAt = a.exportedAt.addingTimeInterval(3600.25);
    EXPECT_NE(later, a);
    EXPECT_EQ(ConfigSnapshot::fingerprint(later), ConfigSnapshot::fingerprint(a));

    struct Row {
        const char* change;
        void (*apply)(ConfigSnapshot&);
    };
    // App and schema version count as content, so a new version alone gives a new fingerprint.
    // Order counts as well, both of the entries and of a group's members.
    const Row rows[] = {
        {"app version", [](ConfigSnapshot& s) { s.appVersion = "2.4.2"; }},
        {"schema version", [](ConfigSnapshot& s) { s.schemaVersion = "1.1"; }},
        {"entry order", [](ConfigSnapshot& s) { std::swap(s.proxies[0], s.proxies[1]); }},
        {"member order", [](ConfigSnapshot& s) { std::swap(s.proxies[2].group->members[0], s.proxies[2].group->members[1]); }},
        {"a password", [](ConfigSnapshot& s) { s.proxies[0].password = "other"; }},
        {"a rule's date", [](ConfigSnapshot& s) { s.rules[1].createdAt = s.rules[1].createdAt.addingTimeInterval(1); }},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so the changes do not add up and each one has to make the
        // difference by itself.
        ConfigSnapshot changed = a;
        row.apply(changed);
        EXPECT_NE(changed, a) << row.change;
        EXPECT_NE(ConfigSnapshot::fingerprint(changed), ConfigSnapshot::fingerprint(a)) << row.change;
    }
}

TEST(ConfigSnapshotCoding, AFileRoundTripLosesFractionsButKeepsTheFingerprint) {
    ConfigSnapshot snapshot = everyKindSnapshot();
    // The export time becomes 05:06:07.75 and is written as 05:06:07Z; the proxy's 12:30:00.5
    // below is written as 12:30:00Z.
    snapshot.exportedAt = snapshot.exportedAt.addingTimeInterval(0.75);
    snapshot.proxies[0].updatedAt = snapshot.proxies[0].updatedAt.addingTimeInterval(0.5);
    testsupport::TempDir dir;
    dir.write("config-snapshot.json", ConfigSnapshot::encode(snapshot));
    const std::optional<ConfigSnapshot> back = ConfigSnapshot::read(dir.file("config-snapshot.json"));
    ASSERT_TRUE(back);
    // Compared as values, the file and the snapshot it came from differ by the lost fractions. To
    // ask whether a file still holds the current content, compare fingerprints, as below.
    EXPECT_NE(*back, snapshot);
    EXPECT_EQ(ConfigSnapshot::encode(*back), ConfigSnapshot::encode(snapshot));
    EXPECT_EQ(ConfigSnapshot::fingerprint(*back), ConfigSnapshot::fingerprint(snapshot));
    EXPECT_FALSE(ConfigSnapshot::read(dir.file("missing.json")));
}

TEST(ConfigSnapshotCoding, EmptyListsAndEmptySettingsAreWritten) {
    // The schema version is left at its default, which the expected document shows as 1.0.
    ConfigSnapshot empty;
    empty.exportedAt = at("2025-01-02T03:04:05Z");
    empty.appVersion = "unknown";
    const nlohmann::json doc = nlohmann::json::parse(ConfigSnapshot::encode(empty));
    // Compared as parsed JSON, so layout does not matter here, but a key too many or too few does:
    // the three empty lists must be present.
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"appVersion":"unknown","configurations":[],"exportedAt":"2025-01-02T03:04:05Z",
                                            "proxies":[],"rules":[],"schemaVersion":"1.0"})"));
    // Empty refers to the lists: the version and the export time set above do not count.
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(ConfigSnapshot::decodeOrThrow(ConfigSnapshot::encode(empty)), empty);

    ConfigSnapshot s = everyKindSnapshot();
    // A subscription with nothing set is still a subscription. It has to appear as an empty
    // object, because leaving the key out would read back as no subscription at all.
    s.proxies[3].subscription = ConfigSnapshot::Proxy::Subscription{};
    s.proxies[2].group->members.clear();
    const nlohmann::json written = nlohmann::json::parse(ConfigSnapshot::encode(s));
    EXPECT_EQ(written["proxies"][3]["subscription"], nlohmann::json::object());
    EXPECT_EQ(written["proxies"][2]["group"]["members"], nlohmann::json::array());
    EXPECT_FALSE(s.isEmpty());
}

TEST(ConfigSnapshotCoding, NonFiniteNumbersFailTheEncoding) {
    ConfigSnapshot s = everyKindSnapshot();
    // JSON has no form for NaN or infinity, and the library would by default write null in their
    // place. The encoder has to throw instead, or the number would be lost without notice.
    s.configurations[0].proxySettings->timeouts.tcpConnectTimeout = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(ConfigSnapshot::encode(s), json::EncodingError);
    s.configurations[0].proxySettings->timeouts.tcpConnectTimeout = std::numeric_limits<double>::infinity();
    // The fingerprint is an encoding as well and must fail in the same way, here for infinity.
    EXPECT_THROW(ConfigSnapshot::fingerprint(s), json::EncodingError);
}

// Small documents: one proxy, configuration or rule edited by a JSON patch of the fixture's entries.
TEST(ConfigSnapshotCoding, ReadingRefusesEveryFaultAndAcceptsWhatIsOptional) {
    // Each row changes one place in this document, which reads as it stands, so a refusal can be
    // put down to that one change.
    const nlohmann::json base = nlohmann::json::parse(ConfigSnapshot::encode(everyKindSnapshot()));
    struct Row {
        const char* pointer; // into the document
        nlohmann::json value; // discarded: remove the key
        bool reads;
    };
    // A marker for removing a key. Null cannot serve for this, since rows also set a key to null
    // and the two are separate cases.
    const nlohmann::json discarded = nlohmann::json::value_t::discarded;
    // Some limits at work: 9223372036854775808 is 2^63, one more than a signed 64-bit integer can
    // hold, so it is refused although it is a whole number. A proxy's port of -1 reads, but the
    // DNS port inside the settings is held to its range and 70000 is refused. February 30 is
    // refused even in 2024, a leap year.
    const Row rows[] = {
        {"/proxies/0/name", nullptr, false},              // required as null
        {"/proxies/0/name", discarded, false},            // required missing
        {"/proxies/0/username", nullptr, true},           // optional as null reads as absent
        {"/proxies/0/type", "socks5", false},             // the case name, not the raw text
        {"/proxies/0/type", "SOCKS5", true},
        {"/proxies/0/port", 1.5, false},
        {"/proxies/0/port", 9223372036854775808ull, false},
        {"/proxies/0/port", -1, true},                    // an integer; its range is not the coding's business
        {"/proxies/0/port", "443", false},
        {"/proxies/0/supportedProtocols", "UDP", false},
        {"/proxies/0/failureBehavior", "reject", false},
        {"/proxies/0/id", "not-a-uuid", false},
        {"/proxies/0/id", "10000000-0000-0000-0000-00000000000a", true}, // lower case reads
        {"/proxies/0/createdAt", "2024-01-01T00:00:00.5Z", false},
        {"/proxies/0/createdAt", "2024-01-01 00:00:00Z", false},
        {"/proxies/0/createdAt", "2024-02-30T00:00:00Z", false},
        {"/proxies/0/createdAt", "2024-01-01T00:00:00+01:00", false},
        {"/proxies/0/createdAt", 725846400, false},
        {"/proxies/0/passwordInKeychain", false, true},   // not cross-checked with the password
        {"/proxies/0/tls/alpn", "h2", false},             // inside an option record
        {"/proxies/1/entryKind", "Group", true},          // not checked by the decoder
        {"/proxies/1/entryKind", "vpn", true},
        {"/proxies/2/group/members", nullptr, false},
        {"/proxies/2/group/sources", nullptr, true},
        {"/proxies/2/group/extra", 1, true},
        {"/proxies/3/subscription", nullptr, true},
        {"/proxies/3/subscription/selection", "A", true},
        {"/configurations/0/defaultMode", "sideways", true}, // the import checks modes
        {"/configurations/0/sortOrder", discarded, false},
        {"/configurations/0/proxySettings/remoteDNSPort", 70000, false},
        {"/rules/0/appType", "app", false},
        {"/rules/0/childrenInherit", nullptr, false},
        {"/rules/1/sortOrder", nullptr, true},
        {"/schemaVersion", "7.3", true},
        {"/schemaVersion", discarded, false},
        {"/rules", nullptr, false},
        {"/configurations", nlohmann::json::object(), false},
        {"/unknown", nlohmann::json::object(), true},
    };
    for (const Row& row : rows) {
        nlohmann::json doc = base;
        const nlohmann::json::json_pointer pointer(row.pointer);
        // Erasing needs the object that holds the key: for "/proxies/0/name" the parent is
        // "/proxies/0" and the last part is "name". The other branch assigns through the pointer,
        // which also creates a key that is not there yet, such as "/unknown".
        if (row.value.is_discarded()) doc[pointer.parent_pointer()].erase(pointer.back());
        else doc[pointer] = row.value;
        // `decode` answers a refusal with an empty optional, so one loop can cover both outcomes;
        // `decodeOrThrow` is the form that throws.
        const std::optional<ConfigSnapshot> read = ConfigSnapshot::decode(doc.dump());
        EXPECT_EQ(read.has_value(), row.reads) << row.pointer << " = " << row.value.dump();
        if (read && std::string(row.pointer).find("extra") != std::string::npos) {
            EXPECT_EQ(nlohmann::json::parse(ConfigSnapshot::encode(*read)), base) << "an unknown key is dropped on writing";
        }
    }
    // In turn: no text, three wrong kinds of top level value and null, an object without its
    // required keys, an object that is cut off, and a second document after the first.
    for (const char* text : {"", "[]", "null", "\"text\"", "{}", "{\"schemaVersion\":\"1.0\"", "{} {}"}) {
        EXPECT_FALSE(ConfigSnapshot::decode(text)) << text;
    }
    // Well-formed brackets, ten thousand deep. The call has to come back with a refusal and not
    // use up the stack on the way down.
    EXPECT_FALSE(ConfigSnapshot::decode(std::string(10000, '[') + std::string(10000, ']'))) << "nesting is bounded";
}

TEST(ConfigSnapshotCoding, DatesAreUTCToTheSecondFromYearOne) {
    struct Row {
        double since1970;
        const char* text;
    };
    // Fractions are cut towards the past, not towards zero: -0.5 gives the last second of 1969.
    // 951782400 falls on the leap day of 2000, a century year that has one because it divides by
    // 400, and the row before it is the earliest date the form can hold.
    const Row rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1735787045.999, "2025-01-02T03:04:05Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {-62135596800, "0001-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(snapshotDateText(Date::fromTimeIntervalSince1970(row.since1970)), row.text);
        // Reading back gives the whole second at or before the original, so -0.5 returns as -1 and
        // 1735787045.999 as 1735787045.
        EXPECT_EQ(snapshotDateFromText(row.text)->timeIntervalSince1970(), std::floor(row.since1970)) << row.text;
    }
    EXPECT_EQ(snapshotDateText(snapshotDistantPast()), "0001-01-01T00:00:00Z");
    // The form is fixed: besides year 0 and values out of range, it refuses a month of one digit,
    // a sign in the place of a digit, a small z and a missing Z.
    for (const char* text : {"0000-01-01T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-01T24:00:00Z", "2025-01-01T00:60:00Z",
                             "2025-1-01T00:00:00Z", "+025-01-01T00:00:00Z", "2025-01-01T00:00:00z", "2025-01-01T00:00:00"}) {
        EXPECT_FALSE(snapshotDateFromText(text)) << text;
    }
}

} // namespace
} // namespace muvelo
