// What keeps secrets out of the logs: links' user parts and password-like keys' values, as a table.
#include "app/shell/SecretScrub.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(SecretScrub, LinksUserPartsAndPasswordLikeValuesAreReplacedAndProseIsLeftAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"connect socks5://me:hunter2@tokyo.example:1080 failed", "connect socks5://<redacted>@tokyo.example:1080 failed"},
        {"trojan://0123abcd@host:443?sni=x#Tokyo", "trojan://<redacted>@host:443?sni=x#Tokyo"},
        {"see https://example.com/a@b", "see https://example.com/a@b"},
        {"https://@host", "https://@host"},
        {"password=hunter2 user=me", "password=<redacted> user=me"},
        {"Password = \"hunter 2\", next", "Password = \"<redacted>\", next"},
        {"{\"password\": \"p\\\"w\", \"port\": 1}", "{\"password\": \"<redacted>\", \"port\": 1}"},
        {"{\"privateKey\":\"AAAA\"}", "{\"privateKey\":\"<redacted>\"}"},
        {"token:abc;psk=xyz&secret=s", "token:<redacted>;psk=<redacted>&secret=<redacted>"},
        {"Failed to read password: -25308", "Failed to read password: -25308"},
        {"passwordKeychainMigrated=true", "passwordKeychainMigrated=true"},
        {"mypassword=x", "mypassword=x"},
        {"The extension did not answer", "The extension did not answer"},
        {"", ""},
        {"password=", "password="},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(withoutSecrets(text), expected) << text;
}

TEST(SecretScrub, ALongTextIsReadInOnePass) {
    std::string text(1 << 20, 'a');
    text += " password=x";
    EXPECT_EQ(withoutSecrets(text).substr(text.size() - 11), " password=<redacted>");
}

} // namespace
} // namespace muvelo
