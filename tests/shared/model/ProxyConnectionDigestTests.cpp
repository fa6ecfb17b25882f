#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyConnectionDigest.h"
#include "shared/model/ProxyCredentialError.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using testing::parsed;
using testing::uuid;
namespace Digest = ProxyConnectionDigest;

ProxyProfileDTO baseProfile() {
    ProxyProfileDTO p;
    p.id = uuid("11111111-2222-3333-4444-555555555555");
    p.name = "Tokyo";
    p.type = ProxyType::trojan;
    p.host = "proxy.example";
    p.port = 443;
    p.password = "secret";
    p.isEnabled = true;
    p.createdAt = Date{1};
    p.updatedAt = Date{2};
    return p;
}

ProxyKeyMaterial identity(uint8_t lastKeyByte) {
    ProxyKeyMaterial key;
    key.kind = ProxyKeyMaterial::Kind::ed25519;
    key.privateKey = Bytes(32, 0x5A);
    key.privateKey.back() = lastKeyByte;
    key.certificateChain = {Bytes{0x30, 0x01}};
    return key;
}

bool isDigestText(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(ProxyConnectionDigest, SensitivityTable) {
    struct Row {
        const char* change;
        std::function<void(ProxyProfileDTO&)> apply;
        bool changesDigest;
    };
    const Row rows[] = {
        {"name", [](ProxyProfileDTO& p) { p.name = "Osaka"; }, false},
        {"id", [](ProxyProfileDTO& p) { p.id = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"); }, false},
        {"isEnabled", [](ProxyProfileDTO& p) { p.isEnabled = false; }, false},
        {"failureBehavior", [](ProxyProfileDTO& p) { p.failureBehavior = ProxyFailureBehavior::direct; }, false},
        {"supportedProtocols", [](ProxyProfileDTO& p) { p.supportedProtocols = SupportedProtocols::both; }, false},
        {"vmess", [](ProxyProfileDTO& p) { p.vmess = VMessOptions{VMessSecurity::zero}; }, false},
        {"dates", [](ProxyProfileDTO& p) { p.createdAt = p.updatedAt = Date{99}; }, false},
        {"front identifier", [](ProxyProfileDTO& p) { p.frontProxyID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"); },
         false},
        {"resolved front", [](ProxyProfileDTO& p) { p.front = ProxyFront::direct({}); }, true},
        {"password", [](ProxyProfileDTO& p) { p.password = "other"; }, true},
        {"no password", [](ProxyProfileDTO& p) { p.password = std::nullopt; }, true},
        {"username", [](ProxyProfileDTO& p) { p.username = std::string("u"); }, true},
        {"host", [](ProxyProfileDTO& p) { p.host = "other.example"; }, true},
        {"port", [](ProxyProfileDTO& p) { p.port = 8443; }, true},
        {"type", [](ProxyProfileDTO& p) { p.type = ProxyType::vless; }, true},
        {"TLS pin", [](ProxyProfileDTO& p) { p.tls.certificateSHA256 = std::string(64, 'a'); }, true},
        {"stream", [](ProxyProfileDTO& p) { p.stream = ProxyStreamOptions{}; }, true},
        {"interface", [](ProxyProfileDTO& p) { p.outboundInterface = OutboundInterface{"wg0", "wg0", false}; }, true},
        {"interface fallback",
         [](ProxyProfileDTO& p) { p.outboundInterface = OutboundInterface{"wg0", "wg0", true}; }, true},
        {"client identity", [](ProxyProfileDTO& p) { p.tls.clientIdentity = identity(1); }, true},
        {"ssh", [](ProxyProfileDTO& p) { p.ssh = SSHOptions{{"ssh-ed25519 AAAA"}, false, std::nullopt}; }, true},
        {"anytls", [](ProxyProfileDTO& p) { p.anytls = AnyTLSOptions{"client"}; }, true},
    };
    const std::string base = Digest::digest(baseProfile());
    EXPECT_TRUE(isDigestText(base));
    EXPECT_EQ(Digest::digest(baseProfile()), base);
    for (const Row& r : rows) {
        ProxyProfileDTO p = baseProfile();
        r.apply(p);
        std::string changed = Digest::digest(p);
        EXPECT_TRUE(isDigestText(changed)) << r.change;
        EXPECT_EQ(changed != base, r.changesDigest) << r.change;
    }
}

TEST(ProxyConnectionDigest, FrontsEnterTheDigestByText) {
    ProxyProfileDTO q = baseProfile();
    q.host = "front.example";
    struct Row {
        ProxyFront front;
        std::string text;
    };
    const Row rows[] = {
        {ProxyFront::direct({}), "direct"},
        {ProxyFront::unresolvable(ProxyChainResolution::Failure::tooDeep()), "unresolvable"},
        {ProxyFront::directEntry(DirectEntryDTO{{}, "E", true, {"wg0", "VPN", false}}, {}), "entry:wg0:false"},
        {ProxyFront::directEntry(DirectEntryDTO{{}, "E", true, {"wg0", "VPN", true}}, {}), "entry:wg0:true"},
        {ProxyFront::proxy(q, {}), "proxy:" + Digest::digest(q)},
    };
    for (const Row& r : rows) EXPECT_EQ(Digest::frontText(r.front), r.text);

    // The groups on the way do not enter it.
    ProxyProfileDTO withGroup = baseProfile();
    withGroup.front = ProxyFront::direct({ProxyGroupDTO{}});
    ProxyProfileDTO withoutGroup = baseProfile();
    withoutGroup.front = ProxyFront::direct({});
    EXPECT_EQ(Digest::digest(withGroup), Digest::digest(withoutGroup));

    // The digest covers the whole chain of front proxies.
    ProxyProfileDTO inner = q;
    inner.front = ProxyFront::direct({});
    ProxyProfileDTO p = baseProfile();
    p.front = ProxyFront::proxy(q, {});
    ProxyProfileDTO deeper = baseProfile();
    deeper.front = ProxyFront::proxy(inner, {});
    EXPECT_NE(Digest::digest(p), Digest::digest(deeper));
}

TEST(ProxyConnectionDigest, RecordHoldsNoKeyMaterial) {
    nlohmann::json minimal;
    ProxyProfileDTO p = baseProfile();
    p.password = std::nullopt;
    to_json(minimal, Digest::Opened::of(p));
    EXPECT_EQ(minimal, parsed(R"({"host":"proxy.example","port":443,"tls":{"omitsServerName":false,"alpn":[],)"
                              R"("skipsCertificateVerification":false},"type":"Trojan"})"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : minimal.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "tls", "type"}));

    ProxyProfileDTO a = baseProfile();
    ProxyProfileDTO b = baseProfile();
    a.tls.clientIdentity = identity(1);
    b.tls.clientIdentity = identity(2);
    a.ssh = SSHOptions{{}, true, identity(3)};
    EXPECT_NE(Digest::digest(a), Digest::digest(b));
    nlohmann::json record;
    to_json(record, Digest::Opened::of(a));
    EXPECT_FALSE(record["tls"].contains("clientIdentity"));
    EXPECT_EQ(record["clientIdentity"], a.tls.clientIdentity->sha256Digest());
    EXPECT_EQ(record["ssh"], a.ssh->sha256Digest());
    const std::string keyText = base64Encoded(a.tls.clientIdentity->privateKey);
    EXPECT_EQ(record.dump().find(keyText), std::string::npos);
    EXPECT_EQ(record.dump().find(base64Encoded(a.ssh->privateKey->privateKey)), std::string::npos);
}

TEST(ProxyConnectionDigest, UnencodableSettingsNeverShareADigest) {
    ProxyProfileDTO p = baseProfile();
    p.type = static_cast<ProxyType>(99);  // a kind no text stands for
    const std::string emptyInput = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string first = Digest::digest(p);
    ProxyProfileDTO other = p;
    other.password = "other";
    EXPECT_TRUE(isDigestText(first));
    EXPECT_NE(first, emptyInput);
    EXPECT_NE(first, Digest::digest(p));
    EXPECT_NE(first, Digest::digest(other));
}

TEST(ProxyCodecEnvironment, SystemSources) {
    ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    EXPECT_TRUE(environment.randomBytes(0).empty());
    EXPECT_EQ(environment.randomBytes(48).size(), 48u);
    EXPECT_NE(environment.randomBytes(16), environment.randomBytes(16));
    Date before = Date::now();
    EXPECT_GE(environment.now(), before);

    ProxyCodecEnvironment fixed = environment;
    fixed.now = [] { return Date{5}; };
    EXPECT_EQ(fixed.now(), Date{5});
}

TEST(ProxyCredentialError, OneCaseWithItsText) {
    const ProxyCredentialError error = ProxyCredentialError::storedPasswordUnreadable();
    EXPECT_EQ(error.description(), "The proxy's password could not be read from the secret store");
    EXPECT_EQ(error, ProxyCredentialError::storedPasswordUnreadable());
}

} // namespace
} // namespace muvelo
