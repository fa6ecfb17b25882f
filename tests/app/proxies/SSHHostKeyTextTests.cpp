// The Host Keys text read into pins, its stored form, validation of the SSH fields, pinning a fetched
// key, and the three text forms of a key, against keys made by ssh-keygen and its -lf fingerprints.
#include "app/entities/ProxyDraft.h"
#include "app/entities/SSHHostKeyText.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

constexpr const char* ed25519Line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4";
constexpr const char* ed25519Fingerprint = "SHA256:zczesrNwqMnABfx7dMKj8z4ho47iQgzC8Uuy0j1DXBg";
constexpr const char* ecdsaLine =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBwLesJY8BqKbUYXiiVT1kcOTrS9mKRSuOVunl2gkaxBAgkMu99Ww9Q"
    "7mszqJjJ7tBGNhuA3Fh7RPR7E0ymEaYk=";
constexpr const char* ecdsaFingerprint = "SHA256:Ph+bALpWHkX9FrPf6dLR73jiAWGHPN0TzGQE/twy974";

SSHPublicKey keyOf(const std::string& line) {
    auto parsed = SSHHostKeyPin::parse(line);
    const auto& pin = std::get<SSHHostKeyPin>(parsed);
    return std::get<SSHPublicKey>(pin.value);
}

TEST(SSHHostKeyText, TextFormsAreThoseOfSSHKeygen) {
    struct Row {
        const char* line;
        const char* type;
        const char* fingerprint;
    };
    for (const Row& r : {Row{ed25519Line, "ssh-ed25519", ed25519Fingerprint}, Row{ecdsaLine, "ecdsa-sha2-nistp256", ecdsaFingerprint}}) {
        SCOPED_TRACE(r.type);
        const SSHPublicKey key = keyOf(std::string(r.line) + " a comment");
        EXPECT_EQ(SSHHostKeyText::typeName(key), r.type);
        EXPECT_EQ(SSHHostKeyText::keyLine(key), r.line);
        EXPECT_EQ(SSHHostKeyText::fingerprintText(key), r.fingerprint);
        EXPECT_EQ(SSHHostKeyText::fingerprintText(key).size(), 7u + 43u);
    }
}

TEST(SSHHostKeyText, LinesThatCountAndTheirResults) {
    using Problem = SSHHostKeyPinProblem;
    struct Row {
        const char* name;
        std::string text;
        std::size_t results;
        std::size_t pins;
        bool malformed;
    };
    const std::string ed = ed25519Line;
    const Row rows[] = {
        {"empty", "", 0, 0, false},
        {"blank lines, spaces and comments", "\n   \n\t# a comment\n#" + ed + "\n", 0, 0, false},
        {"one key with spaces and a comment", "  " + ed + " admin@host \t", 1, 1, false},
        {"a known_hosts line", "[proxy.example]:2222 " + ed, 1, 1, false},
        {"CR LF, vertical tab, form feed, NEL, LS and PS break lines",
         ed + "\r\n" + ecdsaLine + "\v" + ed25519Fingerprint + "\f" + ecdsaFingerprint + "\xC2\x85" + ed + "\xE2\x80\xA8" + ed +
             "\xE2\x80\xA9" + ed,
         7, 7, false},
        {"one good, one bad", ed + "\nnonsense", 2, 1, true},
        {"a fingerprint with its padding and trailing dots", std::string(ed25519Fingerprint) + "=.", 1, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SSHHostKeyText::parseText(r.text).size(), r.results);
        EXPECT_EQ(SSHHostKeyText::pins(r.text).size(), r.pins);
        EXPECT_EQ(ProxyDraft::SSHFields::hasMalformedHostKeys(r.text), r.malformed);
    }
    // A text past the bound is one malformed line, its start cut before a character.
    const std::string huge = std::string(63, 'a') + "\u00e9" + std::string(SSHHostKeyText::maximumTextBytes, '\n') + ed;
    const auto tooLong = SSHHostKeyText::parseText(huge);
    ASSERT_EQ(tooLong.size(), 1u);
    EXPECT_EQ(std::get<SSHHostKeyPinProblem>(tooLong[0]),
              SSHHostKeyPinProblem{SSHHostKeyPinProblem::Malformed{std::string(63, 'a') + "\u2026"}});
    EXPECT_TRUE(SSHHostKeyText::pins(huge).empty());

    // Private-key text anywhere is one problem, however many lines it has.
    const std::string privateKey = ed + "\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                                        "-----END OPENSSH PRIVATE KEY-----\n";
    const auto results = SSHHostKeyText::parseText(privateKey);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<Problem>(results[0]), Problem{Problem::PrivateKeyGiven{}});
    EXPECT_TRUE(ProxyDraft::SSHFields::hasMalformedHostKeys(privateKey));
    ProxyDraft::SSHFields fields;
    fields.hostKeys = privateKey;
    EXPECT_TRUE(fields.options().hostKeys.empty());
    ASSERT_TRUE(fields.problem());
    EXPECT_EQ(fields.problem()->kind, ProxyDraft::Problem::Case::sshHostKeyIsPrivateKey);
}

TEST(SSHHostKeyText, StoredOptionsKeepThePinsAloneAndLoadBackAsLines) {
    ProxyDraft::SSHFields fields;
    fields.hostKeys = "# the office server\n  " + std::string(ed25519Line) + " admin@office  \n\nnot a key\n" + ecdsaFingerprint + "=\n";
    EXPECT_EQ(fields.options().hostKeys, (std::vector<std::string>{ed25519Line, ecdsaFingerprint}));

    SSHOptions stored;
    stored.hostKeys = {"a", "b"};
    EXPECT_EQ(ProxyDraft::SSHFields(stored).hostKeys, "a\nb");
    stored.hostKeys = {};
    EXPECT_EQ(ProxyDraft::SSHFields(stored).hostKeys, "");
    EXPECT_EQ(ProxyDraft::SSHFields(std::nullopt), ProxyDraft::SSHFields{});
}

// A comment or a blank line in the Host Keys text once made the whole draft unsavable: every line
// the user kept was read as a key.
TEST(SSHHostKeyText, ValidationInItsOrder) {
    using C = ProxyDraft::Problem::Case;
    struct Row {
        const char* name;
        std::string hostKeys;
        std::optional<KeyImportProblem::Case> keyProblem;
        std::optional<C> expected;
        std::string value;
    };
    const Row rows[] = {
        {"a comment and a key", "# office\n" + std::string(ed25519Line), std::nullopt, std::nullopt, ""},
        {"the first bad line, trimmed", std::string(ed25519Line) + "\n  nonsense here \nmore nonsense", std::nullopt,
         C::sshHostKeyMalformed, "nonsense here"},
        {"an unsupported type gives its word", "ssh-dss AAAAB3NzaC1kc3M=", std::nullopt, C::sshHostKeyUnsupportedType,
         "ssh-dss"},
        {"a marker line", "@revoked * " + std::string(ed25519Line), std::nullopt, C::sshHostKeyUnsupportedType, "@revoked"},
        {"the key problem comes first", "nonsense", KeyImportProblem::Case::needsPassphrase, C::sshPrivateKeyNeedsPassphrase, ""},
        {"wrong passphrase", "", KeyImportProblem::Case::wrongPassphrase, C::sshPrivateKeyWrongPassphrase, ""},
        {"too many rounds", "", KeyImportProblem::Case::tooManyRounds, C::privateKeyEncryptionUnsupported, ""},
        {"unsupported kind", "", KeyImportProblem::Case::unsupportedKind, C::sshPrivateKeyUnsupportedKind, ""},
        {"no certificate", "", KeyImportProblem::Case::noCertificate, C::sshPrivateKeyUnreadable, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyDraft::SSHFields fields;
        fields.hostKeys = r.hostKeys;
        if (r.keyProblem) fields.keyProblem = KeyImportProblem{*r.keyProblem};
        const auto problem = fields.problem();
        ASSERT_EQ(problem.has_value(), r.expected.has_value());
        if (!problem) continue;
        EXPECT_EQ(problem->kind, *r.expected);
        EXPECT_EQ(problem->text, r.value);

        ProxyDraft draft;
        draft.name = "SSH";
        draft.type = ProxyType::ssh;
        draft.host = "ssh.example";
        draft.port = 22;
        draft.username = "me";
        draft.ssh = fields;
        ASSERT_TRUE(draft.validate());
        EXPECT_EQ(draft.validate()->kind, *r.expected);
    }
}

TEST(SSHHostKeyText, PinningAddsOneLineOnce) {
    const SSHPublicKey ed = keyOf(ed25519Line);
    const SSHPublicKey ecdsa = keyOf(ecdsaLine);
    struct Row {
        const char* name;
        std::string before;
        SSHPublicKey key;
        std::string after;
    };
    const Row rows[] = {
        {"into an empty text", "", ed, ed25519Line},
        {"into white space only", " \n\t\n ", ed, ed25519Line},
        {"below what is there, kept as typed", "# office\n  nonsense  \n\n", ed, "# office\n  nonsense\n" + std::string(ed25519Line)},
        {"already there as a key line with a comment", std::string(ed25519Line) + " me@host", ed, std::string(ed25519Line) + " me@host"},
        {"already there as its fingerprint", ed25519Fingerprint, ed, ed25519Fingerprint},
        {"another key is added", ed25519Fingerprint, ecdsa, std::string(ed25519Fingerprint) + "\n" + ecdsaLine},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyDraft::SSHFields fields;
        fields.hostKeys = r.before;
        fields.pin(r.key);
        EXPECT_EQ(fields.hostKeys, r.after);
        EXPECT_TRUE(SSHHostKeyText::isPinned(fields.pins(), r.key));
    }
    EXPECT_FALSE(SSHHostKeyText::isPinned(SSHHostKeyText::pins(ed25519Line), ecdsa));
}

} // namespace
} // namespace muvelo
