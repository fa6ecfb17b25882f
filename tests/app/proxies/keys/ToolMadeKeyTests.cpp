// Private keys made by ssh-keygen and openssl, in every format the reader takes, encrypted and not, read
// back and compared with the public key the tool itself derives; and the keys the reader refuses.
#include "app/proxies/keys/PrivateKeyReader.h"
#include "tests/app/proxies/keys/KeyToolsSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::KeyTools;
using C = KeyImportProblem::Case;
using K = ProxyKeyMaterial::Kind;

const std::string passphrase = "correct horse";

KeyImportProblem problemOf(const KeyMaterialReader& reader, const Bytes& bytes, std::optional<std::string> phrase) {
    const KeyReadOutcome outcome = readCatchingProblems(reader, bytes, phrase);
    if (const auto* problem = std::get_if<KeyImportProblem>(&outcome)) return *problem;
    return KeyImportProblem::of(C::unsupportedKind);  // stands for "read", which no row expects here
}

std::optional<ProxyKeyMaterial> read(const Bytes& bytes, std::optional<std::string> phrase) {
    const KeyReadOutcome outcome = readCatchingProblems(sshPrivateKeyReader(), bytes, phrase);
    if (const auto* key = std::get_if<ProxyKeyMaterial>(&outcome)) return *key;
    ADD_FAILURE() << "refused: " << std::get<KeyImportProblem>(outcome);
    return std::nullopt;
}

struct SSHKeyRow {
    std::string name;
    std::string keygenArguments;  // type and size
    std::string cipher;           // empty: not encrypted
    int rounds;
    K kind;
};

TEST(ToolMadeKeys, OpenSSHKeysOfEveryTypeReadPlainAndEncrypted) {
    if (!testsupport::haveTool("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    const std::vector<SSHKeyRow> rows{
        {"ed", "-t ed25519", "", 0, K::ed25519},
        {"p256", "-t ecdsa -b 256", "", 0, K::p256},
        {"p384", "-t ecdsa -b 384", "", 0, K::p384},
        {"p521", "-t ecdsa -b 521", "", 0, K::p521},
        {"rsa2048", "-t rsa -b 2048", "", 0, K::rsa},
        {"rsa3072", "-t rsa -b 3072", "", 0, K::rsa},
        {"ed-ctr256", "-t ed25519", "aes256-ctr", 2, K::ed25519},
        {"ed-ctr16", "-t ed25519", "aes256-ctr", 16, K::ed25519},
        {"p256-ctr128", "-t ecdsa -b 256", "aes128-ctr", 1, K::p256},
        {"p384-ctr192", "-t ecdsa -b 384", "aes192-ctr", 1, K::p384},
        {"p521-gcm256", "-t ecdsa -b 521", "aes256-gcm@openssh.com", 1, K::p521},
        {"rsa-gcm128", "-t rsa -b 2048", "aes128-gcm@openssh.com", 1, K::rsa},
    };
    KeyTools tools;
    const KeyMaterialReader reader = sshPrivateKeyReader();
    for (const SSHKeyRow& row : rows) {
        SCOPED_TRACE(row.name);
        const bool encrypted = !row.cipher.empty();
        std::string command = "ssh-keygen -q " + row.keygenArguments + " -C 'a comment' -f " + row.name;
        command += encrypted ? " -N '" + passphrase + "' -a " + std::to_string(row.rounds) + " -Z " + row.cipher
                             : " -N ''";
        ASSERT_TRUE(tools.run(command));
        const Bytes file = tools.bytes(row.name);
        EXPECT_EQ(reader.needsPassphrase(file), encrypted);
        if (encrypted) {
            EXPECT_EQ(problemOf(reader, file, std::nullopt), KeyImportProblem::of(C::needsPassphrase));
            EXPECT_EQ(problemOf(reader, file, ""), KeyImportProblem::of(C::needsPassphrase));
            EXPECT_EQ(problemOf(reader, file, "wrong"), KeyImportProblem::of(C::wrongPassphrase));
        }
        const std::optional<ProxyKeyMaterial> key = read(file, encrypted ? std::optional(passphrase) : std::nullopt);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->kind, row.kind);
        EXPECT_TRUE(key->certificateChain.empty());
        EXPECT_TRUE(ProxyKeyMaterial::isPlausiblePrivateKey(key->kind, key->privateKey));
        EXPECT_EQ(testsupport::sshBlobOf(*key), tools.sshPublicBlob(row.name, encrypted ? passphrase : ""));
    }
}

TEST(ToolMadeKeys, OpenSSHWorkFactorsAndCiphersTheReaderDoesNotOpen) {
    if (!testsupport::haveTool("ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
    KeyTools tools;
    const KeyMaterialReader reader = sshPrivateKeyReader();
    ASSERT_TRUE(tools.run("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -a 257 -f rounds257"));
    ASSERT_TRUE(tools.run("ssh-keygen -q -t ed25519 -N '" + passphrase +
                          "' -a 1 -Z chacha20-poly1305@openssh.com -f chacha"));
    const Bytes rounds257 = tools.bytes("rounds257");
    EXPECT_TRUE(reader.needsPassphrase(rounds257));
    EXPECT_EQ(problemOf(reader, rounds257, std::nullopt), KeyImportProblem::of(C::needsPassphrase));
    EXPECT_EQ(problemOf(reader, rounds257, passphrase), KeyImportProblem::of(C::tooManyRounds));
    const Bytes chacha = tools.bytes("chacha");
    EXPECT_TRUE(reader.needsPassphrase(chacha));
    EXPECT_EQ(problemOf(reader, chacha, passphrase), KeyImportProblem::of(C::unsupportedEncryption));
}

struct OpenSSLRow {
    std::string name;
    std::string make;    // commands that write `name` from the key files made first
    std::string source;  // the key file the public key is taken from
    bool encrypted;
    K kind;
};

TEST(ToolMadeKeys, OpenSSLKeysInEveryPEMFormReadPlainAndEncrypted) {
    if (!testsupport::haveTool("openssl")) GTEST_SKIP() << "no openssl";
    KeyTools tools;
    const std::string pass = " -passout pass:'" + passphrase + "'";
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.p8 2>/dev/null"));
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out rsa3072.p8 2>/dev/null"));
    for (const char* curve : {"P-256", "P-384", "P-521"})
        ASSERT_TRUE(tools.run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve +
                              " -out " + curve + ".p8"));
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm ed25519 -out ed.p8"));
    const std::vector<OpenSSLRow> rows{
        {"rsa.p8", "", "rsa.p8", false, K::rsa},
        {"rsa.p1", "openssl pkey -in rsa.p8 -traditional -out rsa.p1", "rsa.p8", false, K::rsa},
        {"rsa3072.p1", "openssl pkey -in rsa3072.p8 -traditional -out rsa3072.p1", "rsa3072.p8", false, K::rsa},
        {"rsa.legacy", "openssl pkey -in rsa.p8 -traditional -aes256 -out rsa.legacy" + pass, "rsa.p8", true, K::rsa},
        {"rsa.des3", "openssl pkey -in rsa.p8 -traditional -des3 -out rsa.des3" + pass, "rsa.p8", true, K::rsa},
        {"rsa.pbes2", "openssl pkcs8 -topk8 -in rsa.p8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 2048 -out rsa.pbes2" + pass,
         "rsa.p8", true, K::rsa},
        {"p256.p8", "cp P-256.p8 p256.p8", "P-256.p8", false, K::p256},
        {"p384.p8", "cp P-384.p8 p384.p8", "P-384.p8", false, K::p384},
        {"p521.p8", "cp P-521.p8 p521.p8", "P-521.p8", false, K::p521},
        {"p256.sec1", "openssl pkey -in P-256.p8 -traditional -out p256.sec1", "P-256.p8", false, K::p256},
        {"p384.sec1", "openssl pkey -in P-384.p8 -traditional -out p384.sec1", "P-384.p8", false, K::p384},
        {"p521.sec1", "openssl pkey -in P-521.p8 -traditional -out p521.sec1", "P-521.p8", false, K::p521},
        {"p256.legacy", "openssl pkey -in P-256.p8 -traditional -aes128 -out p256.legacy" + pass, "P-256.p8", true, K::p256},
        {"p384.legacy", "openssl pkey -in P-384.p8 -traditional -aes192 -out p384.legacy" + pass, "P-384.p8", true, K::p384},
        {"p521.legacy", "openssl pkey -in P-521.p8 -traditional -aes256 -out p521.legacy" + pass, "P-521.p8", true, K::p521},
        {"p256.pbes2", "openssl pkcs8 -topk8 -in P-256.p8 -v2 des3 -v2prf hmacWithSHA1 -iter 1000 -out p256.pbes2" + pass,
         "P-256.p8", true, K::p256},
        {"p384.pbes2", "openssl pkcs8 -topk8 -in P-384.p8 -v2 aes-192-cbc -v2prf hmacWithSHA512 -iter 1000 -out p384.pbes2" + pass,
         "P-384.p8", true, K::p384},
        {"p521.pbes2", "openssl pkcs8 -topk8 -in P-521.p8 -v2 aes-128-cbc -v2prf hmacWithSHA384 -iter 1000 -out p521.pbes2" + pass,
         "P-521.p8", true, K::p521},
        {"ed.p8", "", "ed.p8", false, K::ed25519},
        {"ed.pbes2", "openssl pkcs8 -topk8 -in ed.p8 -v2 aes-256-cbc -v2prf hmacWithSHA224 -iter 1000 -out ed.pbes2" + pass,
         "ed.p8", true, K::ed25519},
    };
    const KeyMaterialReader reader = sshPrivateKeyReader();
    for (const OpenSSLRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.make.empty()) ASSERT_TRUE(tools.run(row.make));
        const Bytes file = tools.bytes(row.name);
        EXPECT_EQ(reader.needsPassphrase(file), row.encrypted);
        if (row.encrypted) {
            EXPECT_EQ(problemOf(reader, file, std::nullopt), KeyImportProblem::of(C::needsPassphrase));
            EXPECT_EQ(problemOf(reader, file, "wrong"), KeyImportProblem::of(C::wrongPassphrase));
        }
        const std::optional<ProxyKeyMaterial> key = read(file, row.encrypted ? std::optional(passphrase) : std::nullopt);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->kind, row.kind);
        EXPECT_EQ(testsupport::publicKeyOf(*key), tools.opensslPublicKey(row.source));
    }
}

TEST(ToolMadeKeys, OpenSSLKeysOfKindsAndSchemesTheReaderRefuses) {
    if (!testsupport::haveTool("openssl")) GTEST_SKIP() << "no openssl";
    KeyTools tools;
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm ed448 -out ed448.p8"));
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm x25519 -out x25519.p8"));
    ASSERT_TRUE(tools.run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.params"
                          " && openssl genpkey -paramfile dsa.params -out dsa.p8"
                          " && openssl pkey -in dsa.p8 -traditional -out dsa.trad"));
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.p8"
                          " && openssl pkcs8 -topk8 -in ec.p8 -scrypt -out ec.scrypt -passout pass:x"
                          " && openssl pkey -in ec.p8 -traditional -aria128 -out ec.aria -passout pass:x 2>/dev/null"
                          " || openssl pkey -in ec.p8 -traditional -camellia128 -out ec.aria -passout pass:x"));
    struct Row {
        std::string name;
        std::optional<std::string> passphrase;
        bool needsPassphrase;
        KeyImportProblem problem;
    };
    const std::vector<Row> rows{
        {"ed448.p8", std::nullopt, false, KeyImportProblem::unsupported(UnsupportedKeyKind::ed448)},
        {"x25519.p8", std::nullopt, false, KeyImportProblem::unsupported(UnsupportedKeyKind::other)},
        {"dsa.p8", std::nullopt, false, KeyImportProblem::unsupported(UnsupportedKeyKind::dsa)},
        {"dsa.trad", "x", false, KeyImportProblem::unsupported(UnsupportedKeyKind::dsa)},
        {"ec.scrypt", "x", false, KeyImportProblem::of(C::unsupportedEncryption)},
        {"ec.scrypt", std::nullopt, false, KeyImportProblem::of(C::unsupportedEncryption)},
        {"ec.aria", std::nullopt, false, KeyImportProblem::of(C::unsupportedEncryption)},
    };
    const KeyMaterialReader reader = sshPrivateKeyReader();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes file = tools.bytes(row.name);
        EXPECT_EQ(reader.needsPassphrase(file), row.needsPassphrase);
        EXPECT_EQ(problemOf(reader, file, row.passphrase), row.problem);
    }
}

} // namespace
} // namespace muvelo
