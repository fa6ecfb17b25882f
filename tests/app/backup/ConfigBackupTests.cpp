// The backup document: how decodeValidated classifies every kind of file, one row per condition of the
// format version table, the home-folder rewriting with Linux homes, and the error texts.
#include "app/backup/ConfigBackup.h"
#include "tests/support/QtApplication.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Kind = ConfigBackupError::Kind;

ConfigSnapshot backupTestSnapshot() {
    ConfigSnapshot s;
    s.exportedAt = *snapshotDateFromText("2025-02-03T04:05:06Z");
    s.appVersion = "2.2";
    ConfigSnapshot::Configuration home;
    home.id = *UUID::fromString("20000000-0000-0000-0000-000000000001");
    home.name = "Home";
    home.icon = "house";
    home.defaultMode = "direct";
    ConfigSnapshot::Configuration away = home;
    away.id = *UUID::fromString("20000000-0000-0000-0000-000000000002");
    away.name = "Away";
    s.configurations = {home, away};
    ConfigSnapshot::Rule rule;
    rule.id = *UUID::fromString("30000000-0000-0000-0000-000000000001");
    rule.bundleID = "org.example.editor";
    rule.appName = "Editor";
    rule.proxyMode = "block";
    s.rules = {rule};
    return s;
}

nlohmann::json backupTestDocument() {
    ConfigBackup backup;
    backup.exportedAt = *snapshotDateFromText("2025-02-04T00:00:00Z");
    backup.appVersion = "2.3";
    backup.configuration = backupTestSnapshot();
    backup.preferences = ConfigBackup::Preferences{};
    backup.preferences->language = "zh-Hans";
    return nlohmann::json::parse(ConfigBackup::encode(backup));
}

std::optional<ConfigBackupError> backupRefusal(const std::string& text) {
    try {
        ConfigBackup::decodeValidated(text);
        return std::nullopt;
    } catch (const ConfigBackupError& error) {
        return error;
    }
}

TEST(ConfigBackupDecode, EveryFileIsClassifiedAndOnlyConfigBackupErrorLeaves) {
    const nlohmann::json backup = backupTestDocument();
    const nlohmann::json snapshot = nlohmann::json::parse(ConfigSnapshot::encode(backupTestSnapshot()));
    struct Row {
        const char* what;
        std::string text;
        std::optional<ConfigBackupError> refusal; // none: reads
    };
    // The document with each pointer set to its value (a discarded value removes the key).
    const auto with = [](nlohmann::json doc, std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
        for (const auto& [pointer, value] : changes) {
            const nlohmann::json::json_pointer p(pointer);
            if (value.is_discarded()) doc[p.parent_pointer()].erase(p.back());
            else doc[p] = value;
        }
        return doc.dump();
    };
    const nlohmann::json gone = nlohmann::json::value_t::discarded;
    const Row rows[] = {
        {"a backup", backup.dump(), std::nullopt},
        {"version 22", with(backup, {{"/formatVersion", 22}}), std::nullopt},
        {"version 1", with(backup, {{"/formatVersion", 1}}), std::nullopt},
        {"version 23 naming its app", with(backup, {{"/formatVersion", 23}}), ConfigBackupError{Kind::newerVersion, "2.3"}},
        {"version 23 without app", with(backup, {{"/formatVersion", 23}, {"/appVersion", gone}}),
         ConfigBackupError{Kind::newerVersion, std::nullopt}},
        {"version 23, app as a number", with(backup, {{"/formatVersion", 23}, {"/appVersion", 7}}),
         ConfigBackupError{Kind::newerVersion, std::nullopt}},
        {"a huge version", with(backup, {{"/formatVersion", 18446744073709551615ull}}), ConfigBackupError{Kind::newerVersion, "2.3"}},
        {"another format", with(backup, {{"/formatVersion", 99}, {"/format", "other-backup"}}), ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"version as text", with(backup, {{"/formatVersion", "22"}}), ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"version as a fraction", with(backup, {{"/formatVersion", 22.5}}), ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"marker without version", with(backup, {{"/formatVersion", gone}}), ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"format as a number: a bare snapshot", with(snapshot, {{"/format", 3}}), std::nullopt},
        {"a rule share file", with(snapshot, {{"/groups", nlohmann::json::array()}}), ConfigBackupError{Kind::ruleShareFile, std::nullopt}},
        {"a bare snapshot", snapshot.dump(), std::nullopt},
        {"not JSON", "{ nope", ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"an array", "[]", ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"neither", R"({"name":"x"})", ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"damaged preferences", with(backup, {{"/preferences/launchAtLogin", "yes"}}), ConfigBackupError{Kind::unreadable, std::nullopt}},
        {"null preferences", with(backup, {{"/preferences", nullptr}}), std::nullopt},
        {"no configuration", with(backup, {{"/configuration/rules/0/proxyMode", "x"}, {"/configuration/configurations", nlohmann::json::array()}}),
         ConfigBackupError{Kind::noConfiguration, std::nullopt}},
        {"mode in another case", with(backup, {{"/configuration/configurations/1/defaultMode", "Proxy"}}),
         ConfigBackupError{Kind::unknownDefaultMode, "Away"}},
        {"reject", with(backup, {{"/configuration/configurations/1/defaultMode", "reject"}}), std::nullopt},
        {"configurations before rules", with(backup, {{"/configuration/rules/0/proxyMode", "x"}, {"/configuration/configurations/1/defaultMode", "x"}}),
         ConfigBackupError{Kind::unknownDefaultMode, "Away"}},
        {"a rule by its app name", with(backup, {{"/configuration/rules/0/proxyMode", "x"}, {"/configuration/rules/0/customName", ""}}),
         ConfigBackupError{Kind::unknownRuleMode, "Editor"}},
        {"a rule by its own name", with(backup, {{"/configuration/rules/0/proxyMode", "x"}, {"/configuration/rules/0/customName", "Mine"}}),
         ConfigBackupError{Kind::unknownRuleMode, "Mine"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(backupRefusal(row.text), row.refusal) << row.what;
    }

    const ConfigBackup bare = ConfigBackup::decodeValidated(snapshot.dump());
    EXPECT_EQ(bare.formatVersion, 22);
    EXPECT_EQ(bare.format, "muvelo-backup");
    EXPECT_EQ(bare.exportedAt.timeIntervalSince1970(), backupTestSnapshot().exportedAt.timeIntervalSince1970());
    EXPECT_EQ(bare.appVersion, "2.2");
    EXPECT_FALSE(bare.preferences);
    const ConfigBackup full = ConfigBackup::decodeValidated(backup.dump());
    EXPECT_EQ(full.preferences->language, "zh-Hans");
    EXPECT_EQ(ConfigBackup::decodeValidated(ConfigBackup::encode(full)), full);
}

TEST(ConfigBackupDecode, TheFormatVersionIsTheNewestFeatureUsed) {
    using Transport = ProxyStreamOptions::Transport;
    struct Row {
        std::int64_t version;
        void (*apply)(ConfigSnapshot&);
    };
    const auto proxy = [](ConfigSnapshot& s) -> ConfigSnapshot::Proxy& {
        s.proxies.emplace_back();
        return s.proxies.back();
    };
    static const auto& add = proxy;
    const Row rows[] = {
        {1, [](ConfigSnapshot& s) { add(s).type = ProxyType::http; add(s).tls = ProxyTLSOptions{}; }},
        {2, [](ConfigSnapshot& s) { s.rules.emplace_back().appType = AppType::bundlePrefix; }},
        {3, [](ConfigSnapshot& s) { add(s).type = ProxyType::trojan; }},
        {4, [](ConfigSnapshot& s) { add(s).tls.emplace().alpn = {"h2"}; }},
        {5, [](ConfigSnapshot& s) { add(s).type = ProxyType::shadowsocks; }},
        {6, [](ConfigSnapshot& s) { add(s).group.emplace().sources = std::vector<std::string>{}; }},
        {7, [](ConfigSnapshot& s) { add(s).stream.emplace(); }},
        {7, [](ConfigSnapshot& s) { add(s).type = ProxyType::vmess; }},
        {8, [](ConfigSnapshot& s) { add(s).subscription.emplace(); }},
        {8, [](ConfigSnapshot& s) { add(s).group.emplace().sources = std::vector<std::string>{"A"}; }},
        {9, [](ConfigSnapshot& s) { add(s).type = ProxyType::hysteria2; }},
        {10, [](ConfigSnapshot& s) { add(s).type = ProxyType::tuic; }},
        {11, [](ConfigSnapshot& s) { add(s).vless.emplace(); }},
        {11, [](ConfigSnapshot& s) { add(s).stream.emplace().security = StreamSecurity::reality(RealityOptions{}); }},
        {12, [](ConfigSnapshot& s) { add(s).type = ProxyType::socks5TLS; }},
        {13, [](ConfigSnapshot& s) { add(s).type = ProxyType::anytls; }},
        {14, [](ConfigSnapshot& s) { add(s).shadowsocks.emplace().udpPort = 8388; }},
        {15, [](ConfigSnapshot& s) { add(s).stream.emplace().transport = Transport::httpHeader; }},
        {16, [](ConfigSnapshot& s) { add(s).shadowsocks.emplace().obfs.emplace(); }},
        {17, [](ConfigSnapshot& s) { add(s).type = ProxyType::trustTunnel; }},
        {17, [](ConfigSnapshot& s) { add(s).stream.emplace().transport = Transport::grpc; }},
        {18, [](ConfigSnapshot& s) { add(s).type = ProxyType::masque; }},
        {18, [](ConfigSnapshot& s) { add(s).http2.emplace().usesHTTP3 = true; }},
        {19, [](ConfigSnapshot& s) { add(s).vless.emplace().encryption = ""; }},
        {19, [](ConfigSnapshot& s) { add(s).stream.emplace().transport = Transport::xhttp; }},
        {20, [](ConfigSnapshot& s) { add(s).type = ProxyType::ssh; }},
        {20, [](ConfigSnapshot& s) { add(s).tls.emplace().clientIdentity.emplace(); }},
        {21, [](ConfigSnapshot& s) { s.configurations.emplace_back().switchesOnOtherWiFi = true; }},
        {22, [](ConfigSnapshot& s) { add(s).frontProxyID = UUID::random(); add(s).type = ProxyType::ssh; }},
    };
    EXPECT_EQ(ConfigBackup::requiredFormatVersion(ConfigSnapshot{}), 1);
    for (const Row& row : rows) {
        ConfigSnapshot s;
        row.apply(s);
        EXPECT_EQ(ConfigBackup::requiredFormatVersion(s), row.version) << "row of version " << row.version;
    }
}

TEST(ConfigBackupDecode, HomePathsTravelRelativeToTheHomeFolder) {
    struct Row {
        const char* bundleID;
        const char* appPath; // may be null
        const char* abbreviatedBundleID;
        const char* abbreviatedAppPath;
    };
    const Row rows[] = {
        {"org.example.tool", "/home/alpha/Apps/tool", "org.example.tool", "~/Apps/tool"},
        {"dir:/home/alpha/Projects", "/home/alpha", "dir:~/Projects", "~"},
        {"Python3:/home/alpha/s.py", "/home/alphabet/x", "Python3:~/s.py", "/home/alphabet/x"},
        {"cli:/home/alpha/bin/tool", nullptr, "cli:~/bin/tool", nullptr},
        {"notaruntime:/home/alpha/x", "/opt/x", "notaruntime:/home/alpha/x", "/opt/x"},
    };
    ConfigBackup backup;
    for (const Row& row : rows) {
        ConfigSnapshot::Rule rule;
        rule.bundleID = row.bundleID;
        if (row.appPath) rule.appPath = row.appPath;
        backup.configuration.rules.push_back(rule);
    }
    const ConfigBackup abbreviated = backup.abbreviatingHomePaths("/home/alpha");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(abbreviated.configuration.rules[i].bundleID, rows[i].abbreviatedBundleID);
        EXPECT_EQ(abbreviated.configuration.rules[i].appPath.has_value(), rows[i].abbreviatedAppPath != nullptr);
        if (rows[i].abbreviatedAppPath) EXPECT_EQ(*abbreviated.configuration.rules[i].appPath, rows[i].abbreviatedAppPath);
    }
    const ConfigBackup expanded = abbreviated.expandingHomePaths("/home/beta");
    EXPECT_EQ(expanded.configuration.rules[0].appPath, "/home/beta/Apps/tool");
    EXPECT_EQ(expanded.configuration.rules[1].appPath, "/home/beta");
    EXPECT_EQ(expanded.configuration.rules[3].bundleID, "cli:/home/beta/bin/tool");
    EXPECT_EQ(ConfigBackup::expandedPath("~beta/x", "/home/beta"), "~beta/x");
}

TEST(ConfigBackupDecode, EachRefusalHasItsSentenceInBothLanguages) {
    testsupport::qtApplication();
    const auto english = AppLanguage::Case::english, chinese = AppLanguage::Case::simplifiedChinese;
    EXPECT_EQ((ConfigBackupError{Kind::newerVersion, std::nullopt}).errorDescription(english).toStdString(),
              "This backup was made by a newer version of Muvelo. Update Muvelo, then import it again.");
    EXPECT_EQ(ConfigBackupError({Kind::newerVersion, "3.0"}).errorDescription(english).toStdString(),
              "This backup was made by a newer version of Muvelo (3.0). Update Muvelo, then import it again.");
    EXPECT_EQ(ConfigBackupError({Kind::unknownRuleMode, "Sync"}).errorDescription(english).toStdString(),
              "Rule \u201cSync\u201d uses a mode this version of Muvelo does not know. Update Muvelo, then import it again.");
    EXPECT_EQ(ConfigBackupError({Kind::unknownDefaultMode, "Home"}).errorDescription(english).toStdString(),
              "Configuration \u201cHome\u201d has a default mode this version of Muvelo does not know. Update Muvelo, then import it "
              "again.");
    EXPECT_EQ((ConfigBackupError{Kind::unreadable, std::nullopt}).errorDescription(english).toStdString(),
              "This file is not an Muvelo backup, or it is damaged.");
    for (Kind kind : {Kind::newerVersion, Kind::unknownRuleMode, Kind::unknownDefaultMode, Kind::unreadable, Kind::ruleShareFile,
                      Kind::noConfiguration}) {
        const ConfigBackupError error{kind, std::string("Home")};
        EXPECT_NE(error.errorDescription(chinese), error.errorDescription(english)) << int(kind);
        EXPECT_FALSE(error.errorDescription(chinese).contains(QStringLiteral("Update"))) << int(kind);
    }
}

} // namespace
} // namespace muvelo
