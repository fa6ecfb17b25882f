/*
 * Checks that proxy secrets can be cut out of a stored startup configuration, travel apart from it
 * in the start options, and be merged back by proxy id. One shared fixture is split into a
 * stripped configuration and its secrets; the secrets become start options, are decoded again, and
 * restoringWithheldSecrets uses the withheld id lists to decide which proxies need what. Other
 * tests feed the decoders damaged input, round-trip the configuration through JSON and a
 * RoutingConfiguration, and confirm that the kill switch copy is stripped in the same way.
 */
#include "shared/ipc/KillSwitchRouting.h"
#include "shared/ipc/ProxyKeyMaterials.h"
#include "shared/ipc/ProxyPasswords.h"
#include "shared/ipc/StartupConfiguration.h"

#include "IPCSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace muvelo::testing;

// Every secret below contains this marker, so a leak shows in any encoded text.
constexpr const char* kMarker = "S3CRET";

// All 32 key bytes equal fill, so two calls with the same number give equal materials with equal
// digests. The shared key in the fixture and the digest tests rely on that.
ProxyKeyMaterial material(uint8_t fill) { return ProxyKeyMaterial{ProxyKeyMaterial::Kind::ed25519, Bytes(32, fill), {}}; }

// Profiles start out enabled, so one that is disabled after a restore was switched off by the
// restore.
ProxyProfileDTO proxy(const char* id, const char* name) {
    ProxyProfileDTO p;
    p.id = uuid(id);
    p.name = name;
    p.host = "h.example";
    p.port = 443;
    p.isEnabled = true;
    return p;
}

// One proxy per kind of secret, one with two kinds, one with none; the ids are out of order on purpose.
std::vector<ProxyProfileDTO> proxiesWithSecrets() {
    // Later checks address this list by position: 0 password, 1 reality, 2 shadowtls, 3 hysteria2,
    // 4 xhttp, 5 ssh, 6 shared key, 7 plain. Inserting or reordering entries breaks those indexes
    // and the expected names. The first character of each id must stay unique, because texts()
    // keeps nothing else of it.
    std::vector<ProxyProfileDTO> list;

    auto password = proxy("C0000000-0000-4000-8000-000000000001", "password");
    password.password = std::string(kMarker) + "-pw";
    list.push_back(password);

    auto reality = proxy("A0000000-0000-4000-8000-000000000002", "reality");
    reality.type = ProxyType::vless;
    reality.vless = VLESSOptions{VLESSFlow::vision, std::string(kMarker) + "-mlkem"};
    ProxyStreamOptions stream;
    // Three 0xfb bytes encode to +/v7 in standard base64 and to -_v7 in the URL-safe alphabet, so
    // this key shows which alphabet a writer used.
    stream.security = StreamSecurity::reality(RealityOptions{"sni.example", Bytes(32, 0xfb), Bytes{0x01, 0xab}});
    reality.stream = stream;
    list.push_back(reality);

    auto shadowTLS = proxy("B0000000-0000-4000-8000-000000000003", "shadowtls");
    shadowTLS.type = ProxyType::shadowsocks;
    shadowTLS.password = std::string(kMarker) + "-ss";
    shadowTLS.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes128GCM,
                                               ShadowTLSOptions{ShadowTLSVersion::v3, "cover.example", std::string(kMarker) + "-stls"},
                                               std::nullopt, std::nullopt};
    list.push_back(shadowTLS);

    auto hysteria2 = proxy("D0000000-0000-4000-8000-000000000004", "hysteria2");
    hysteria2.type = ProxyType::hysteria2;
    hysteria2.hysteria2 = Hysteria2Options{};
    hysteria2.hysteria2->obfuscation = Hysteria2Obfuscation{Hysteria2Obfuscation::Kind::salamander, std::string(kMarker) + "-obfs",
                                                          std::nullopt, std::nullopt};
    list.push_back(hysteria2);

    auto xhttp = proxy("E0000000-0000-4000-8000-000000000005", "xhttp");
    xhttp.type = ProxyType::vless;
    xhttp.vless = VLESSOptions{};
    ProxyStreamOptions xhttpStream;
    xhttpStream.security = StreamSecurity::tls();
    xhttpStream.transport = ProxyStreamOptions::Transport::xhttp;
    // The secret sits inside a JSON text held as a string, so removing it takes parsing, not just
    // clearing a field. The pieces must join into valid JSON, since unparsable text counts as
    // holding no REALITY secrets.
    xhttpStream.xhttpExtra = std::string(R"({"downloadSettings":{"realitySettings":{"shortId":")") + kMarker + R"("}}})";
    xhttp.stream = xhttpStream;
    list.push_back(xhttp);

    auto ssh = proxy("F0000000-0000-4000-8000-000000000006", "ssh");
    ssh.type = ProxyType::ssh;
    // Fills both key slots with different materials. The next proxy reuses material(1), which
    // makes three references to two distinct keys.
    ssh.ssh = SSHOptions{{}, true, material(1)};
    ssh.tls.clientIdentity = material(2);
    list.push_back(ssh);

    auto sharedKey = proxy("10000000-0000-4000-8000-000000000007", "shared key");
    sharedKey.type = ProxyType::ssh;
    sharedKey.ssh = SSHOptions{{}, true, material(1)};
    list.push_back(sharedKey);

    list.push_back(proxy("20000000-0000-4000-8000-000000000008", "plain"));
    return list;
}

StartupConfiguration startupWith(std::vector<ProxyProfileDTO> proxies) {
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = std::move(proxies);
    return StartupConfiguration(routing, ProxySettings::defaultSettings());
}

// Reduces each id to its first character. An absent list and an empty one both give an empty
// vector, so checks through this helper cannot tell them apart.
std::vector<std::string> texts(const std::optional<std::vector<UUID>>& ids) {
    std::vector<std::string> out;
    if (!ids) return out;
    for (const auto& id : *ids) out.push_back(id.uuidString().substr(0, 1));
    return out;
}

TEST(StartOptionSecrets, SplitOutAndMergedBack) {
    const auto original = proxiesWithSecrets();
    auto [stored, secrets] = startupWith(original).splittingSecrets();

    // Nothing secret is left in what is stored.
    const std::string storedText = json::encodeJSON(stored);
    EXPECT_EQ(storedText.find(kMarker), std::string::npos) << storedText;
    // Key materials do not carry the marker, so the search above would miss them. The base64 text
    // of material(1) is searched for instead.
    EXPECT_EQ(storedText.find(base64Encoded(Bytes(32, 1))), std::string::npos);
    // What replaces a secret depends on the field. The password and key slots become absent, the
    // REALITY key becomes empty bytes while serverName stays, the VLESS encryption becomes the
    // word withheld, and the two nested passwords become empty texts. The indexes work because
    // splitting keeps the order of the proxies.
    const auto& copies = stored.proxies.wrappedValue;
    EXPECT_FALSE(copies[0].password);
    EXPECT_TRUE(copies[1].stream->security.realityOptions()->publicKey.empty());
    EXPECT_EQ(copies[1].stream->security.realityOptions()->serverName, "sni.example");
    EXPECT_EQ(copies[1].vless->encryption, "withheld");
    EXPECT_EQ(copies[2].shadowsocks->shadowTLS->password, "");
    EXPECT_EQ(copies[3].hysteria2->obfuscation->password, "");
    EXPECT_EQ(copies[4].stream->xhttpExtra, R"({"downloadSettings":"withheld"})");
    EXPECT_FALSE(copies[5].ssh->privateKey);
    EXPECT_FALSE(copies[5].tls.clientIdentity);
    EXPECT_EQ(copies[7], original[7]);

    // Withheld lists, ascending by id text.
    EXPECT_EQ(texts(stored.withheldPasswordProxyIDs), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(texts(stored.withheldRealityKeyProxyIDs), (std::vector<std::string>{"A"}));
    EXPECT_EQ(texts(stored.withheldShadowTLSPasswordProxyIDs), (std::vector<std::string>{"B"}));
    EXPECT_EQ(texts(stored.withheldHysteria2ObfuscationProxyIDs), (std::vector<std::string>{"D"}));
    EXPECT_EQ(texts(stored.withheldVLESSEncryptionProxyIDs), (std::vector<std::string>{"A"}));
    EXPECT_EQ(texts(stored.withheldXHTTPExtraProxyIDs), (std::vector<std::string>{"E"}));
    // Digits sort before letters, so 1 precedes F although the F proxy comes first in the fixture.
    // F is named once although both of its slots held a key.
    EXPECT_EQ(texts(stored.withheldKeyMaterialProxyIDs), (std::vector<std::string>{"1", "F"}));
    EXPECT_EQ(secrets.keyMaterials.byDigest.size(), 2u);  // the shared key once

    // The start options in the shapes the extension reads.
    StartOptions options = secrets.startOptions();
    const auto& realityEntry = *options.at("proxyRealityKeys").asDictionary()->at(
        "A0000000-0000-4000-8000-000000000002").asDictionary();
    // The expected text is URL-safe base64 without padding. The 32 bytes make ten groups of three,
    // each giving -_v7, and the two bytes left over give -_s, 43 characters in all. The short id
    // becomes lower-case hex with its leading zero kept.
    EXPECT_EQ(*realityEntry.at("publicKey").asString(), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
    EXPECT_EQ(*realityEntry.at("shortId").asString(), "01ab");
    EXPECT_TRUE(options.at("proxyKeyMaterials").asData());

    // Through the stored JSON and the start options, back to the original proxies.
    auto decodedStored = json::decodeJSON<StartupConfiguration>(storedText);
    // Works on the decoded JSON and not on stored, so the withheld lists have to survive encoding
    // too; without them nothing would be put back.
    auto restored = decodedStored.restoringWithheldSecrets(ProxyPasswords::decodeStartOptions(options));
    EXPECT_TRUE(restored.proxiesMissingSecrets.empty());
    EXPECT_EQ(restored.configuration.proxies.wrappedValue, original);
    // Restoring clears the withheld lists, and an absent list leaves no key in the JSON. A list
    // that was merely emptied would still be written as [].
    const auto restoredJSON = json::encode(restored.configuration);
    for (const char* key : {"withheldPasswordProxyIDs", "withheldRealityKeyProxyIDs", "withheldKeyMaterialProxyIDs"})
        EXPECT_FALSE(restoredJSON.contains(key)) << key;
}

TEST(StartOptionSecrets, AProxyWithoutItsSecretEndsDisabled) {
    const auto original = proxiesWithSecrets();
    auto [stored, secrets] = startupWith(original).splittingSecrets();
    const auto all = secrets.startOptions();

    // Pairs one state of the start options with the proxies that must end up disabled. Absent
    // options and an empty dictionary are separate states with the same outcome.
    struct Case {
        const char* what;
        std::optional<StartOptions> options;
        std::vector<std::string> missing;  // names, in list order
    };
    // Copies the full set each time, so rows do not affect one another. Erasing an unknown key
    // does nothing, so a misspelt name leaves the options complete and fails its row.
    auto without = [&](std::initializer_list<const char*> keys) {
        StartOptions options = all;
        for (const char* key : keys) options.erase(key);
        return std::optional(options);
    };
    auto replacing = [&](const char* key, StartOptionValue value) {
        StartOptions options = all;
        options[key] = std::move(value);
        return std::optional(options);
    };
    const std::vector<std::string> everyone = {"password", "reality", "shadowtls", "hysteria2", "xhttp", "ssh", "shared key"};
    // Some rows reach further than the damaged entry. In the password row only C has a number
    // while B has a proper text, yet both are expected missing: one value of the wrong kind spoils
    // the whole text map. A REALITY key of 31 bytes is refused where 32 are accepted. Leaving out
    // proxyVLESSEncryption disables the reality proxy although its REALITY key came.
    const std::vector<Case> cases = {
        {"a start by the system", std::nullopt, everyone},
        {"empty options", StartOptions{}, everyone},
        {"everything came", all, {}},
        {"no passwords", without({"proxyPasswords"}), {"password", "shadowtls"}},
        {"a password that is no text", replacing("proxyPasswords", StartOptionValue{StartOptionValue::Dictionary{
                                                     {"C0000000-0000-4000-8000-000000000001", StartOptionValue{int64_t{1}}},
                                                     {"B0000000-0000-4000-8000-000000000003", StartOptionValue{std::string("x")}}}}),
         {"password", "shadowtls"}},
        {"no REALITY keys", without({"proxyRealityKeys"}), {"reality"}},
        {"a short REALITY key", replacing("proxyRealityKeys", StartOptionValue{StartOptionValue::Dictionary{
                                              {"A0000000-0000-4000-8000-000000000002",
                                               StartOptionValue{StartOptionValue::Dictionary{
                                                   {"publicKey", StartOptionValue{base64Encoded(Bytes(31, 1))}},
                                                   {"shortId", StartOptionValue{std::string("")}}}}}}}),
         {"reality"}},
        {"no ShadowTLS, Hysteria2 or VLESS secrets",
         without({"proxyShadowTLSPasswords", "proxyHysteria2ObfuscationPasswords", "proxyVLESSEncryption"}),
         {"reality", "shadowtls", "hysteria2"}},
        {"no XHTTP extra", without({"proxyXHTTPExtra"}), {"xhttp"}},
        {"key materials as text", replacing("proxyKeyMaterials", StartOptionValue{std::string("{}")}), {"ssh", "shared key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = stored.restoringWithheldSecrets(ProxyPasswords::decodeStartOptions(c.options));
        std::vector<std::string> missing;
        for (const auto& p : restored.proxiesMissingSecrets) {
            missing.push_back(p.name);
            EXPECT_FALSE(p.isEnabled);
        }
        EXPECT_EQ(missing, c.missing);
        const auto& proxies = restored.configuration.proxies.wrappedValue;
        // A proxy without its secret is disabled but keeps its place in the list; it is not
        // removed.
        ASSERT_EQ(proxies.size(), original.size());
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            bool isMissing = std::find(c.missing.begin(), c.missing.end(), proxies[i].name) != c.missing.end();
            EXPECT_EQ(proxies[i].isEnabled, !isMissing) << proxies[i].name;
        }
        // The password list is cleared even when no password arrived. From then on
        // proxiesMissingSecrets is what tells that something was lost.
        EXPECT_FALSE(restored.configuration.withheldPasswordProxyIDs);
    }

    // A secret that came stays put in even when another of the same proxy did not.
    auto partial = stored.restoringWithheldSecrets(ProxyPasswords::decodeStartOptions(without({"proxyVLESSEncryption"})));
    ASSERT_EQ(partial.proxiesMissingSecrets.size(), 1u);
    // Only the encryption text was held back here. The key returns, encryption keeps the word
    // withheld, and one absent secret is enough to count the proxy as missing.
    EXPECT_EQ(partial.proxiesMissingSecrets[0].stream->security.realityOptions()->publicKey, Bytes(32, 0xfb));
    EXPECT_EQ(partial.proxiesMissingSecrets[0].vless->encryption, "withheld");
}

TEST(StartOptionSecrets, RestoreRules) {
    ProxyProfileDTO plain = proxy("C0000000-0000-4000-8000-000000000001", "plain");
    plain.password = "stored";
    ProxyPasswords secrets;
    secrets.byProxyID[plain.id] = "sent";
    secrets.realityKeysByProxyID[plain.id] = RealityKeys{Bytes(32, 1), {}};
    secrets.vlessEncryptionByProxyID[plain.id] = "mlkem";

    // No withheld list: unchanged, even with secrets at hand; an empty password list stays as written.
    auto configuration = startupWith({plain});
    // An empty list is not the same as no list. As it names no proxy, the restore returns an equal
    // configuration, with the empty list still in it.
    configuration.withheldPasswordProxyIDs = std::vector<UUID>{};
    auto untouched = configuration.restoringWithheldSecrets(secrets);
    EXPECT_EQ(untouched.configuration, configuration);
    EXPECT_TRUE(untouched.proxiesMissingSecrets.empty());

    // A secret for a proxy its list does not name is ignored; a kind whose option the proxy lacks disables it.
    configuration.withheldRealityKeyProxyIDs = std::vector<UUID>{plain.id};
    // The profile has no stream options, so there is nowhere to put the REALITY key that was sent,
    // and the proxy counts as missing. Its password is not overwritten, because the password list
    // is still empty.
    auto noReality = configuration.restoringWithheldSecrets(secrets);
    ASSERT_EQ(noReality.proxiesMissingSecrets.size(), 1u);
    EXPECT_EQ(noReality.configuration.proxies.wrappedValue[0].password, "stored");
    EXPECT_FALSE(noReality.configuration.proxies.wrappedValue[0].isEnabled);

    // VLESS encryption is set even where the stored copy had none.
    ProxyProfileDTO vless = plain;
    // The options must exist to give the encryption a place, but they need not hold one already;
    // being named in the withheld list is enough.
    vless.vless = VLESSOptions{};
    auto vlessConfiguration = startupWith({vless});
    vlessConfiguration.withheldVLESSEncryptionProxyIDs = std::vector<UUID>{vless.id};
    auto restored = vlessConfiguration.restoringWithheldSecrets(secrets);
    EXPECT_TRUE(restored.proxiesMissingSecrets.empty());
    EXPECT_EQ(restored.configuration.proxies.wrappedValue[0].vless->encryption, "mlkem");
}

TEST(StartOptionSecrets, TextMapsAndRealityKeysParse) {
    // Keys are parsed as ids, so lower case names the same proxy, and a key that is no UUID is
    // skipped without losing the rest. An empty text is kept, because it differs from no value.
    const StartOptionValue map{StartOptionValue::Dictionary{
        {"c0000000-0000-4000-8000-000000000001", StartOptionValue{std::string("lower-case key")}},
        {"not a uuid", StartOptionValue{std::string("skipped")}},
        {"B0000000-0000-4000-8000-000000000003", StartOptionValue{std::string("")}}}};
    auto texts = ProxyPasswords::decodeTextMap(&map);
    EXPECT_EQ(texts, (std::map<UUID, std::string>{{uuid("C0000000-0000-4000-8000-000000000001"), "lower-case key"},
                                                  {uuid("B0000000-0000-4000-8000-000000000003"), ""}}));
    EXPECT_TRUE(ProxyPasswords::decodeTextMap(nullptr).empty());
    const StartOptionValue notADictionary{std::string("x")};
    EXPECT_TRUE(ProxyPasswords::decodeTextMap(&notADictionary).empty());

    // Wraps the members in complete start options for proxy A and returns only the decoded REALITY
    // map, so an empty result means that the entry was refused.
    auto reality = [](StartOptionValue::Dictionary members) {
        StartOptions options{{"proxyRealityKeys", StartOptionValue{StartOptionValue::Dictionary{
                                                      {"A0000000-0000-4000-8000-000000000002",
                                                       StartOptionValue{std::move(members)}}}}}};
        return ProxyPasswords::decodeStartOptions(options).realityKeysByProxyID;
    };
    // Standard base64 with padding and outer white space, unlike the URL-safe form that
    // startOptions writes; the reader takes both. Upper-case hex in the short id is accepted too.
    const std::string key = " " + base64Encoded(Bytes(32, 0xfb)) + "\t";
    auto standard = reality({{"publicKey", StartOptionValue{key}}, {"shortId", StartOptionValue{std::string("01AB")}}});
    ASSERT_EQ(standard.size(), 1u);
    EXPECT_EQ(standard.begin()->second, (RealityKeys{Bytes(32, 0xfb), Bytes{0x01, 0xab}}));
    // An empty short id is valid and means zero bytes, but it has to be sent. Without the member,
    // with a lone hex digit, which is half a byte, or with a number, the whole entry is dropped
    // despite its good key.
    EXPECT_EQ(reality({{"publicKey", StartOptionValue{key}}, {"shortId", StartOptionValue{std::string("")}}}).size(), 1u);
    EXPECT_TRUE(reality({{"publicKey", StartOptionValue{key}}}).empty());
    EXPECT_TRUE(reality({{"publicKey", StartOptionValue{key}}, {"shortId", StartOptionValue{std::string("0")}}}).empty());
    EXPECT_TRUE(reality({{"publicKey", StartOptionValue{key}}, {"shortId", StartOptionValue{int64_t{1}}}}).empty());
}

// The mere presence of shortId, publicKey or password inside downloadSettings.realitySettings
// decides, whatever the value: an empty text, a number and null all count. Text that is empty, not
// JSON or of another shape answers false and raises no exception.
TEST(StartOptionSecrets, XHTTPExtraHoldsRealitySecrets) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"downloadSettings":{"realitySettings":{"shortId":""}}})", true},
        {R"({"downloadSettings":{"realitySettings":{"publicKey":1}}})", true},
        {R"({"downloadSettings":{"realitySettings":{"password":null}}})", true},
        {R"({"downloadSettings":{"realitySettings":{"serverName":"s"}}})", false},
        {R"({"downloadSettings":{"realitySettings":[]}})", false},
        {R"({"downloadSettings":"withheld"})", false},
        {R"([{"downloadSettings":{}}])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [text, holds] : cases) EXPECT_EQ(xhttpExtraHoldsRealitySecrets(text), holds) << text;
}

TEST(ProxyKeyMaterials, RestoresFromHeldDigests) {
    ProxyProfileDTO ssh = proxy("F0000000-0000-4000-8000-000000000006", "ssh");
    ssh.ssh = SSHOptions{};
    const std::string d1 = material(1).sha256Digest();
    const std::string d2 = material(2).sha256Digest();
    const std::string id = ssh.id.uuidString();

    struct Case {
        const char* what;
        // Held names materials by digest, the SSH private key first and the TLS client identity
        // second, so H{d1, d2} points at two entries of the digest table.
        std::map<std::string, ProxyKeyMaterials::Held> held;
        bool withSSHOptions;
        bool restored;
    };
    using H = ProxyKeyMaterials::Held;
    // Restoring is all or nothing: with d1 known and the other digest unknown, no profile comes
    // back, not even one with its SSH key filled in. The id must match in upper case here, unlike
    // in the text maps. Having no entry is a failure, while an entry that names nothing succeeds
    // because it asks for no key.
    const std::vector<Case> cases = {
        {"both slots", {{id, H{d1, d2}}}, true, true},
        {"no entry", {}, true, false},
        {"lower-case key", {{"f0000000-0000-4000-8000-000000000006", H{d1, std::nullopt}}}, true, false},
        {"a digest not stored", {{id, H{d1, std::string(64, '0')}}}, true, false},
        {"an SSH key without SSH options", {{id, H{d1, std::nullopt}}}, false, false},
        {"naming nothing", {{id, H{}}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyKeyMaterials materials{{{d1, material(1)}, {d2, material(2)}}, c.held};
        ProxyProfileDTO profile = ssh;
        if (!c.withSSHOptions) profile.ssh.reset();
        auto restored = materials.restoredProfile(profile);
        ASSERT_EQ(restored.has_value(), c.restored);
        if (!restored) continue;
        // begin() is valid here because a row with an empty map expects no result and has already
        // left the loop body.
        const auto& held = c.held.begin()->second;
        EXPECT_EQ(restored->tls.clientIdentity.has_value(), held.tlsClientIdentity.has_value());
        if (held.sshPrivateKey) {
            EXPECT_EQ(restored->ssh->privateKey, material(1));
        }
    }
}

TEST(ProxyKeyMaterials, StartOptionAndPrintedForms) {
    const std::string d1 = material(1).sha256Digest();
    ProxyKeyMaterials materials{{{d1, material(1)}},
                                {{"F0000000-0000-4000-8000-000000000006", {d1, std::nullopt}},
                                 {"10000000-0000-4000-8000-000000000007", {d1, std::nullopt}}}};
    StartOptionValue data{json::encodeJSONData(materials)};
    EXPECT_EQ(ProxyKeyMaterials::decodeStartOption(&data), materials);

    // The first value is the right JSON but held as text instead of data. The second lacks
    // heldByProxy, the third has a number where a digest belongs, and the fourth does not parse.
    // Each reads as empty materials and not as an exception.
    const std::vector<StartOptionValue> unreadable = {
        StartOptionValue{std::string(json::encodeJSON(materials))},
        StartOptionValue{bytes(R"({"byDigest":{}})")},
        StartOptionValue{bytes(R"({"byDigest":{},"heldByProxy":{"x":{"sshPrivateKey":1}}})")},
        StartOptionValue{bytes("not json")},
    };
    for (const auto& value : unreadable) EXPECT_EQ(ProxyKeyMaterials::decodeStartOption(&value), ProxyKeyMaterials{});
    EXPECT_EQ(ProxyKeyMaterials::decodeStartOption(nullptr).description(), "ProxyKeyMaterials(0 material(s), 0 proxy(ies))");

    // A null slot and an absent one read alike, and an unset slot is left out when written, so the
    // null does not come back. The digest text is not checked for length.
    auto held = json::decodeJSON<ProxyKeyMaterials::Held>(R"({"sshPrivateKey":"d","tlsClientIdentity":null})");
    EXPECT_EQ(held, (ProxyKeyMaterials::Held{"d", std::nullopt}));
    EXPECT_EQ(json::encode(held), parsed(R"({"sshPrivateKey":"d"})"));

    EXPECT_EQ(materials.description(), "ProxyKeyMaterials(1 material(s), 2 proxy(ies))");
    std::ostringstream debug;
    debug << materials;
    EXPECT_EQ(debug.str(), "ProxyKeyMaterials(materials: 1, proxies: 2)");
}

TEST(StartupConfiguration, CodingAndConversionToRouting) {
    // Two of these rules must fall away on conversion: top is disabled, and child is enabled but
    // hangs under top. Only kRule is expected in the routing.
    const std::string rules = std::string(R"([{"id":"11111111-0000-4000-8000-000000000001","bundleID":"top","appName":"Top",
        "isEnabled":false,"proxyMode":"direct","appType":"App","childrenInherit":true,"matchCount":0,"createdAt":0},
        {"id":"11111111-0000-4000-8000-000000000002","bundleID":"child","appName":"Child","isEnabled":true,
        "parentRuleID":"11111111-0000-4000-8000-000000000001","proxyMode":"direct","appType":"App",
        "childrenInherit":false,"matchCount":0,"createdAt":0},)") + kRule + "]";
    // The proxy of type Future and the group of kind ? cannot be decoded, yet the configuration
    // must still load. The default mode is proxy without a defaultProxyID, which the conversion
    // has to turn into block and not into direct.
    const std::string text = std::string(R"({"proxies":[)") + kProxyA +
                             R"(,{"id":"F0000000-0000-4000-8000-00000000000F","type":"Future"}],"rules":)" + rules +
                             R"(,"defaultMode":"proxy","proxySettings":)" + json::encodeJSON(ProxySettings::defaultSettings()) +
                             R"(,"proxyServerPaths":[],"withheldPasswordProxyIDs":[],"proxyGroups":[{"id":"F1000000-0000-4000-8000-00000000000F","kind":"?"}]})";
    auto configuration = decoded<StartupConfiguration>(text);
    EXPECT_EQ(configuration.proxies.undecodable.size(), 1u);
    EXPECT_FALSE(configuration.appLocations);
    EXPECT_FALSE(configuration.directEntries);
    EXPECT_EQ(configuration.withheldPasswordProxyIDs, std::vector<UUID>{});

    // The empty list is written back as [], while optionals that were absent leave no key, so the
    // two states stay distinct across a round trip.
    auto written = encoded(configuration);
    EXPECT_EQ(written["withheldPasswordProxyIDs"], parsed("[]"));
    for (const char* key : {"defaultProxyID", "dnsConfig", "withheldRealityKeyProxyIDs", "directEntries",
                            "subscriptionEndpoints", "appLocations", "configurationID"})
        EXPECT_FALSE(written.contains(key)) << key;

    RoutingConfiguration routing = configuration.routingConfiguration();
    ASSERT_EQ(routing.proxies.wrappedValue.size(), 2u);
    EXPECT_FALSE(routing.proxies.wrappedValue[1].isEnabled);
    // The store names the entries it could not read, at load and in the flows they block.
    EXPECT_EQ(routing.proxies.undecodable, configuration.proxies.undecodable);
    EXPECT_EQ(routing.proxyGroups.undecodable.size(), 1u);
    ASSERT_EQ(routing.rules.size(), 1u);
    EXPECT_EQ(routing.rules[0].bundleID, "com.example.app");
    EXPECT_EQ(routing.defaultTarget, OutboundReference::block());
    EXPECT_TRUE(routing.appLocations.empty());

    const std::string settings = json::encodeJSON(ProxySettings::defaultSettings());
    // These parts are strict, unlike proxies and proxyGroups. The texts lack proxySettings, lack
    // proxyServerPaths, name a withheld id that is no UUID, and hold an empty direct entry; each
    // fails the whole decoding.
    const std::vector<std::string> bad = {
        R"({"proxies":[],"rules":[],"defaultMode":"direct","proxyServerPaths":[]})",
        R"({"proxies":[],"rules":[],"defaultMode":"direct","proxySettings":)" + settings + "}",
        R"({"proxies":[],"rules":[],"defaultMode":"direct","proxyServerPaths":[],"proxySettings":)" + settings +
            R"(,"withheldPasswordProxyIDs":["x"]})",
        R"({"proxies":[],"rules":[],"defaultMode":"direct","proxyServerPaths":[],"proxySettings":)" + settings +
            R"(,"directEntries":[{}]})",
    };
    for (const auto& text : bad) EXPECT_TRUE(decodingError<StartupConfiguration>(text)) << text;
}

TEST(StartupConfiguration, BuiltFromARoutingAndBack) {
    auto routing = decoded<RoutingConfiguration>(std::string(R"({"proxies":[)") + kProxyB +
                                                 R"(],"proxyServerPaths":["/p"],"rules":[)" + kRule +
                                                 R"(],"defaultMode":"proxy","defaultProxyID":"BBBBBBBB-0000-4000-8000-000000000002",
        "directEntries":[)" + kDirectEntry + R"(],"proxyGroups":[)" + kGroup + R"(],"configurationID":"99999999-0000-4000-8000-000000000009"})");
    StartupConfiguration configuration(routing, ProxySettings::maxPrivacy());
    // The default target is stored as a mode and a separate proxy id, and the way back at the end
    // must join them into the same target.
    EXPECT_EQ(configuration.defaultMode, ProxyMode::proxy);
    EXPECT_EQ(configuration.defaultProxyID, routing.defaultTarget.entryID());
    EXPECT_FALSE(configuration.withheldPasswordProxyIDs);
    EXPECT_FALSE(configuration.dnsConfig);
    EXPECT_EQ(configuration.proxySettings, ProxySettings::maxPrivacy());
    EXPECT_EQ(configuration.routingConfiguration(), routing);
}

TEST(KillSwitchRouting, TheFilterCopyHoldsNoSecret) {
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = proxiesWithSecrets();
    // The routing goes in with all its secrets and the test never strips it, so they must be gone
    // by the time the dictionary is built.
    KillSwitchVendorConfiguration killSwitch{routing, 7};
    auto dictionary = killSwitch.vendorConfiguration();
    const Bytes& data = std::get<Bytes>(dictionary.at("routing"));
    EXPECT_EQ(std::string(data.begin(), data.end()).find(kMarker), std::string::npos);

    auto back = KillSwitchVendorConfiguration::fromVendorConfiguration(dictionary);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->revision, 7);
    // The copy equals the stripped routing, not the original one. The check after it ties
    // withholdingSecrets to splittingSecrets: both have to strip proxies in the same way.
    EXPECT_EQ(back->routing, withholdingSecrets(routing));
    EXPECT_EQ(back->routing.proxies.wrappedValue, startupWith(proxiesWithSecrets()).splittingSecrets().first.proxies.wrappedValue);
}

} // namespace
} // namespace muvelo
