// The backup document: how decodeValidated classifies every kind of file, one row per condition of the
// format version table, the home-folder rewriting with Linux homes, and the error texts.
#include "app/backup/ConfigBackup.h"
#include "platform/system/FileRead.h"
#include "shared/json/Coding.h"
#include "tests/support/QtApplication.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Kind = ConfigBackupError::Kind;

// Builds a small valid backup, damages or extends it, and checks how ConfigBackup reads, refuses,
// versions, rewrites and describes it. The two builder functions make the snapshot and the
// envelope around it, backupRefusal turns a decode into a comparable value, and the tests mostly
// walk tables of rows through these. The snapshot carries date and app version 2.2 while the
// envelope carries a later date and 2.3, so an assertion can tell which of the two a value came
// from. Rows address entries by position: configuration 1 is Away and rule 0 is Editor, so
// reordering these lists breaks them.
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

// Goes through the real encoder and parses its text again, so the rows edit what an export writes
// and not a hand-made imitation. Preferences are filled in because rows change members below
// /preferences, and the language is read back at the end of the classification test.
nlohmann::json backupTestDocument() {
    ConfigBackup backup;
    backup.exportedAt = *snapshotDateFromText("2025-02-04T00:00:00Z");
    backup.appVersion = "2.3";
    backup.configuration = backupTestSnapshot();
    backup.preferences = ConfigBackup::Preferences{};
    backup.preferences->language = "zh-Hans";
    return nlohmann::json::parse(ConfigBackup::encode(backup));
}

// Returns nothing when the text decodes, otherwise the refusal itself, so one equality check
// covers both outcomes. Another exception type is deliberately not caught here: it leaves the
// helper and makes the calling test fail.
std::optional<ConfigBackupError> backupRefusal(const std::string& text) {
    try {
        ConfigBackup::decodeValidated(text);
        return std::nullopt;
    } catch (const ConfigBackupError& error) {
        return error;
    }
}

// Starts from one good backup and one good bare snapshot and changes as little as a row needs, so
// the outcome can be put down to that change. Rows with two defects fix which one is reported
// first.
TEST(ConfigBackupDecode, EveryFileIsClassifiedAndOnlyConfigBackupErrorLeaves) {
    const nlohmann::json backup = backupTestDocument();
    const nlohmann::json snapshot = nlohmann::json::parse(ConfigSnapshot::encode(backupTestSnapshot()));
    // The refusal holds both the kind and the name or version it should carry, so a row can fail
    // for naming the wrong entry as well as for the wrong kind.
    struct Row {
        const char* what;
        std::string text;
        std::optional<ConfigBackupError> refusal; // none: reads
    };
    // The document with each pointer set to its value (a discarded value removes the key).
    const auto with = [](nlohmann::json doc, std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
        // The document comes in by value, so changes made for one row never reach another. They
        // are applied in the order listed, and setting a pointer whose last member is absent, such
        // as /groups, adds that member.
        for (const auto& [pointer, value] : changes) {
            const nlohmann::json::json_pointer p(pointer);
            // A member can't be erased through its own pointer, so the parent is looked up and the
            // last token removed from it. For /appVersion the parent is the document root and the
            // token is appVersion.
            if (value.is_discarded()) doc[p.parent_pointer()].erase(p.back());
            else doc[p] = value;
        }
        return doc.dump();
    };
    // A marker for removal has to differ from null, because null is itself a value a row writes:
    // null preferences must read, which is a separate case from a missing key.
    const nlohmann::json gone = nlohmann::json::value_t::discarded;
    // Version 22 reads and 23 is newer, but only behind the right marker: 99 with another format
    // is unreadable, not newer. 18446744073709551615 is above the signed 64-bit maximum, so it
    // checks that a version too big for that type still counts as newer. With an empty
    // configuration list and a bad rule mode together, the empty list is reported; with a bad mode
    // in both a configuration and a rule, the configuration is.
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
    // All rows run even after one fails, and the row's description is printed because the line
    // number is the same for each.
    for (const Row& row : rows) {
        EXPECT_EQ(backupRefusal(row.text), row.refusal) << row.what;
    }

    // A bare snapshot has no envelope, so decoding must supply one: the version and format marker
    // are filled in, while date and app version come from the snapshot, hence 2.2 and not the 2.3
    // of the full backup.
    const ConfigBackup bare = ConfigBackup::decodeValidated(snapshot.dump());
    EXPECT_EQ(bare.formatVersion, 22);
    EXPECT_EQ(bare.format, "muvelo-backup");
    EXPECT_EQ(bare.exportedAt.timeIntervalSince1970(), backupTestSnapshot().exportedAt.timeIntervalSince1970());
    EXPECT_EQ(bare.appVersion, "2.2");
    // Absent preferences must stay absent rather than become a set of defaults, so a caller can
    // tell that the file brought none.
    EXPECT_FALSE(bare.preferences);
    const ConfigBackup full = ConfigBackup::decodeValidated(backup.dump());
    EXPECT_EQ(full.preferences->language, "zh-Hans");
    // Encoding what was decoded and decoding it again must give an equal value, which covers
    // members that the single checks above don't look at.
    EXPECT_EQ(ConfigBackup::decodeValidated(ConfigBackup::encode(full)), full);
}

// The required version is the highest one needed by anything in the snapshot. An options block
// counts by being present: a row that sets only a Shadowsocks UDP port expects 14 without setting
// the proxy type.
TEST(ConfigBackupDecode, TheFormatVersionIsTheNewestFeatureUsed) {
    using Transport = ProxyStreamOptions::Transport;
    // The change is a plain function pointer, so the row lambdas can't capture anything and must
    // work on the snapshot they are handed.
    struct Row {
        std::int64_t version;
        void (*apply)(ConfigSnapshot&);
    };
    // Appends a new proxy on every call and returns a reference to it. A row that calls it twice
    // gets two proxies, and the first reference should not be kept across the second call, since
    // growing the list may move its elements.
    const auto proxy = [](ConfigSnapshot& s) -> ConfigSnapshot::Proxy& {
        s.proxies.emplace_back();
        return s.proxies.back();
    };
    static const auto& add = proxy;
    // Several rows refine one block to show that the detail raises the number: a bare stream needs
    // 7, with the reality security 11, httpHeader 15, grpc 17 and xhttp 19. A group with no
    // sources needs 6, with source A it needs 8. The last row puts a front proxy (22) before an
    // ssh proxy (20) and expects 22, so a later, lower feature must not pull the result down.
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
    // The floor: a snapshot that uses none of the features still gets version 1, not 0.
    EXPECT_EQ(ConfigBackup::requiredFormatVersion(ConfigSnapshot{}), 1);
    for (const Row& row : rows) {
        // A fresh snapshot for each row keeps features from adding up. With a shared one, the
        // second row of version 8 would pass on the strength of the first even if its own feature
        // went unnoticed.
        ConfigSnapshot s;
        row.apply(s);
        EXPECT_EQ(ConfigBackup::requiredFormatVersion(s), row.version) << "row of version " << row.version;
    }
}

// Rewrites paths below one user's home to the ~ form and then expands that result under another
// user's home, as happens when a backup moves between machines.
TEST(ConfigBackupDecode, HomePathsTravelRelativeToTheHomeFolder) {
    struct Row {
        const char* bundleID;
        const char* appPath; // may be null
        const char* abbreviatedBundleID;
        const char* abbreviatedAppPath;
    };
    // The home folder must match as whole path components: /home/alphabet/x starts with the text
    // /home/alpha but stays unchanged, and the home folder itself becomes a lone ~. Inside a
    // bundleID the path is rewritten after dir:, Python3: and cli:, while the unknown prefix
    // notaruntime: leaves the text alone.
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
        // A null path leaves the member unset. It must not be assigned, since building a string
        // from a null pointer is undefined.
        if (row.appPath) rule.appPath = row.appPath;
        backup.configuration.rules.push_back(rule);
    }
    const ConfigBackup abbreviated = backup.abbreviatingHomePaths("/home/alpha");
    // Rules were appended in row order, so the same index serves both lists; the rewriting has to
    // keep that order.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(abbreviated.configuration.rules[i].bundleID, rows[i].abbreviatedBundleID);
        EXPECT_EQ(abbreviated.configuration.rules[i].appPath.has_value(), rows[i].abbreviatedAppPath != nullptr);
        if (rows[i].abbreviatedAppPath) EXPECT_EQ(*abbreviated.configuration.rules[i].appPath, rows[i].abbreviatedAppPath);
    }
    // Traced for the first rule: /home/alpha/Apps/tool became ~/Apps/tool and now becomes
    // /home/beta/Apps/tool. A lone ~ expands to /home/beta with no trailing slash.
    const ConfigBackup expanded = abbreviated.expandingHomePaths("/home/beta");
    EXPECT_EQ(expanded.configuration.rules[0].appPath, "/home/beta/Apps/tool");
    EXPECT_EQ(expanded.configuration.rules[1].appPath, "/home/beta");
    EXPECT_EQ(expanded.configuration.rules[3].bundleID, "cli:/home/beta/bin/tool");
    // ~beta/x is the shell's form for a named user's home, not the current one's, so the tilde is
    // expanded only when it stands alone or before a slash.
    EXPECT_EQ(ConfigBackup::expandedPath("~beta/x", "/home/beta"), "~beta/x");
}

TEST(ConfigBackupDecode, EachRefusalHasItsSentenceInBothLanguages) {
    testsupport::qtApplication();
    const auto english = AppLanguage::Case::english, chinese = AppLanguage::Case::simplifiedChinese;
    // The parentheses around the braced value are needed: the preprocessor doesn't treat braces as
    // grouping, so the comma inside would split the macro's arguments.
    EXPECT_EQ((ConfigBackupError{Kind::newerVersion, std::nullopt}).errorDescription(english).toStdString(),
              "This backup was made by a newer version of Muvelo. Update Muvelo, then import it again.");
    // With a version the sentence gains it in brackets, and without one, as above, it must not
    // leave empty brackets behind.
    EXPECT_EQ(ConfigBackupError({Kind::newerVersion, "3.0"}).errorDescription(english).toStdString(),
              "This backup was made by a newer version of Muvelo (3.0). Update Muvelo, then import it again.");
    EXPECT_EQ(ConfigBackupError({Kind::unknownRuleMode, "Sync"}).errorDescription(english).toStdString(),
              "Rule \u201cSync\u201d uses a mode this version of Muvelo does not know. Update Muvelo, then import it again.");
    EXPECT_EQ(ConfigBackupError({Kind::unknownDefaultMode, "Home"}).errorDescription(english).toStdString(),
              "Configuration \u201cHome\u201d has a default mode this version of Muvelo does not know. Update Muvelo, then import it "
              "again.");
    EXPECT_EQ((ConfigBackupError{Kind::unreadable, std::nullopt}).errorDescription(english).toStdString(),
              "This file is not an Muvelo backup, or it is damaged.");
    // Two cheap checks for a forgotten or half-finished translation: the Chinese sentence must
    // differ from the English one and must not contain the English word Update. The same name is
    // given to all the listed kinds, so a sentence that names an entry has something to show.
    for (Kind kind : {Kind::newerVersion, Kind::unknownRuleMode, Kind::unknownDefaultMode, Kind::unreadable, Kind::ruleShareFile,
                      Kind::noConfiguration, Kind::repeatedIdentifier, Kind::tooLarge}) {
        const ConfigBackupError error{kind, std::string("Home")};
        EXPECT_NE(error.errorDescription(chinese), error.errorDescription(english)) << int(kind);
        EXPECT_FALSE(error.errorDescription(chinese).contains(QStringLiteral("Update"))) << int(kind);
    }
}

// A file with two proxies, two configurations and two of its five rules under one id each: the store
// keys entries by id, so such a file would import as one of each. It is refused, naming an entry.
TEST(ConfigBackupDecode, RepeatedIdsAreRefusedNamingTheSecondEntry) {
    // The read is capped at 1,048,576 bytes, and the path is built from the source folder, so the
    // test doesn't depend on the directory it is started in.
    const auto read = platform::system::readFile(std::string(MUVELO_SOURCE_DIR) + "/tests/app/backup/repeated-ids.json", 1u << 20);
    // Has to stop the test, since the next line dereferences the value.
    ASSERT_TRUE(read.value);
    const nlohmann::json file = nlohmann::json::parse(*read.value);
    // Each call edits a new copy of the parsed file, so a row must list all the ids it wants
    // repaired, not just the one it adds.
    const auto changed = [&](std::initializer_list<std::pair<const char*, const char*>> ids) {
        nlohmann::json doc = file;
        for (const auto& [pointer, id] : ids) doc[nlohmann::json::json_pointer(pointer)] = id;
        return doc.dump();
    };
    // Positions count from zero: these point at the second proxy, the second configuration and the
    // fifth rule, the later entry of each repeated pair.
    const char* proxy = "/configuration/proxies/1/id";
    const char* configuration = "/configuration/configurations/1/id";
    const char* rule = "/configuration/rules/4/id";
    struct Row {
        std::string text;
        std::optional<ConfigBackupError> refusal;
    };
    // The repeats are repaired one at a time, which shows the order of the search: proxies first
    // (Office copy), then configurations (Away), then rules (Notes). With all three ids distinct
    // the file reads.
    const Row rows[] = {
        {*read.value, ConfigBackupError{Kind::repeatedIdentifier, "Office copy"}},
        {changed({{proxy, "10000000-0000-0000-0000-0000000000a2"}}), ConfigBackupError{Kind::repeatedIdentifier, "Away"}},
        {changed({{proxy, "10000000-0000-0000-0000-0000000000a2"}, {configuration, "20000000-0000-0000-0000-000000000002"}}),
         ConfigBackupError{Kind::repeatedIdentifier, "Notes"}},
        {changed({{proxy, "10000000-0000-0000-0000-0000000000a2"},
                  {configuration, "20000000-0000-0000-0000-000000000002"},
                  {rule, "30000000-0000-0000-0000-000000000005"}}),
         std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(backupRefusal(row.text), row.refusal);
    // Row 3 is the fully repaired file. The counts show that decoding keeps all entries and
    // doesn't merge any.
    const ConfigBackup distinct = ConfigBackup::decodeValidated(rows[3].text);
    EXPECT_EQ(distinct.configuration.proxies.size(), 2u);
    EXPECT_EQ(distinct.configuration.configurations.size(), 2u);
    EXPECT_EQ(distinct.configuration.rules.size(), 5u);
    EXPECT_EQ(ConfigBackupError({Kind::repeatedIdentifier, "Notes"}).errorDescription(AppLanguage::Case::english).toStdString(),
              "This backup is damaged: \u201cNotes\u201d has the same id as another entry, and importing it would lose one of them.");
}

// Counts a value and everything nested in it, without counting object keys: {"a":[1,2]} gives 4,
// for the object, the array and the two numbers.
std::size_t backupTestValueCount(const nlohmann::json& value) {
    std::size_t count = 1;
    if (value.is_structured()) {
        for (const auto& element : value) count += backupTestValueCount(element);
    }
    return count;
}

// The largest backup an export writes is read back whole; one rule more is refused on export, and a
// file past the bound is called too large on import, not damaged.
TEST(ConfigBackupDecode, TheLargestExportReadsBackAndALargerOneIsRefusedAsTooLarge) {
    ConfigBackup backup;
    backup.exportedAt = *snapshotDateFromText("2025-02-04T00:00:00Z");
    backup.appVersion = "2.3";
    backup.configuration = backupTestSnapshot();
    // Must be a copy, not a reference, because the list it comes from is grown and refilled below.
    const ConfigSnapshot::Rule model = backup.configuration.rules.front();
    // The count for the whole document less its single rule, so what remains is the fixed part
    // that doesn't grow with the rules.
    const std::size_t base = backupTestValueCount(json::encode(backup)) - backupTestValueCount(json::encode(model));
    const std::size_t perRule = backupTestValueCount(json::encode(model));
    // Every rule's text has the same length (ids of one length, no order numbers), so the text grows
    // by one rule's bytes a rule.
    const std::size_t oneRuleBytes = ConfigBackup::encode(backup).size();
    backup.configuration.rules.push_back(model);
    backup.configuration.rules.back().id = UUID::unique();
    // The difference between two rules and one, so it includes the separator that a rule measured
    // alone would lack.
    const std::size_t ruleBytes = ConfigBackup::encode(backup).size() - oneRuleBytes;
    // Two limits apply and the tighter one decides. With one rule at 1000 bytes and two at 1200, a
    // rule costs 200 and the rest 800; a bound of 10000 then allows (10000 - 800) / 200 = 46
    // rules, and a 47th would need 10200. Division rounds down, so the result fits and one more
    // does not.
    const std::size_t largest = std::min((ConfigBackup::maximumValues - base) / perRule,
                                         (ConfigBackup::maximumFileSize - (oneRuleBytes - ruleBytes)) / ruleBytes);
    ASSERT_GE(largest, 100'000u) << "an export of a hundred thousand rules must be readable";
    backup.configuration.rules.assign(largest, model);
    // The fill copied the model's id into all the rules, and repeated ids are refused on import,
    // so each rule needs its own before encoding.
    for (ConfigSnapshot::Rule& rule : backup.configuration.rules) rule.id = UUID::unique();

    const std::string text = ConfigBackup::encode(backup);
    EXPECT_LE(text.size(), ConfigBackup::maximumFileSize);
    // Held as an optional so that it compares both with what backupRefusal returns and with an
    // error caught directly.
    const std::optional<ConfigBackupError> tooLarge = ConfigBackupError{Kind::tooLarge, std::nullopt};
    // Caught here so that a refusal is reported with its sentence and the rest of the test still
    // runs.
    try {
        EXPECT_EQ(ConfigBackup::decodeValidated(text).configuration.rules.size(), largest);
    } catch (const ConfigBackupError& error) {
        ADD_FAILURE() << "the largest export is refused: " << error.errorDescription(AppLanguage::Case::english).toStdString();
    }

    backup.configuration.rules.push_back(model);
    backup.configuration.rules.back().id = UUID::unique();
    // Refusing at export matters because the user would otherwise hold a file that can't be
    // imported. The failure line is reached only if encode returns normally.
    try {
        ConfigBackup::encode(backup);
        ADD_FAILURE() << "an export past the bound is written";
    } catch (const ConfigBackupError& error) {
        EXPECT_EQ(error, tooLarge);
    }
    // Blank text is not JSON and would otherwise count as unreadable, so this also shows that the
    // size is judged ahead of the content.
    EXPECT_EQ(backupRefusal(std::string(ConfigBackup::maximumFileSize + 1, ' ')), tooLarge);
    // Aims at the value bound: the loop starts at 1 because one zero is already written, giving
    // maximumValues zeros. The object, the two members before the list and the list itself take
    // the total past the limit.
    std::string manyValues = R"({"format":"muvelo-backup","formatVersion":22,"padding":[0)";
    for (std::size_t i = 1; i < ConfigBackup::maximumValues; ++i) manyValues += ",0";
    EXPECT_EQ(backupRefusal(manyValues + "]}"), tooLarge);

    ConfigBackup oneLongName;
    oneLongName.configuration = backupTestSnapshot();
    // One name as long as the whole file bound goes over it once the surrounding text is added,
    // although the document holds few values, so here the byte limit alone must stop the export.
    oneLongName.configuration.rules.front().appName.assign(ConfigBackup::maximumFileSize, 'a');
    try {
        ConfigBackup::encode(oneLongName);
        ADD_FAILURE() << "an export past the file bound is written";
    } catch (const ConfigBackupError& error) {
        EXPECT_EQ(error, tooLarge);
    }
}

} // namespace
} // namespace muvelo
