// The key import against fixed bytes: bcrypt_pbkdf's published vectors, the PEM armour's edge cases,
// containers and DER built here to reach each refusal, and the work-factor limits.
#include "app/proxies/keys/EncryptedKeys.h"
#include "app/proxies/keys/PrivateKeyReader.h"
#include "tests/app/proxies/keys/KeyToolsSupport.h"
#include "platform/crypto/BlockCipher.h"
#include "tests/support/Bytes.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::KeyTools;
using C = KeyImportProblem::Case;
using K = ProxyKeyMaterial::Kind;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

KeyReadOutcome readSSH(const Bytes& bytes, std::optional<std::string> phrase = std::nullopt) {
    return readCatchingProblems(sshPrivateKeyReader(), bytes, phrase);
}

KeyImportProblem problem(const KeyReadOutcome& outcome) {
    if (const auto* p = std::get_if<KeyImportProblem>(&outcome)) return *p;
    ADD_FAILURE() << "read, where a refusal was expected";
    return KeyImportProblem::of(C::unreadable);
}

Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const Bytes length = DERReader::encodeLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes seq(std::initializer_list<Bytes> items) { return DERReader::encodeSequence(items); }
Bytes integer(const Bytes& magnitude) { return DERReader::encodeInteger(magnitude); }
Bytes octets(const Bytes& content) { return tlv(0x04, content); }
Bytes oid(const std::string& hexContent) { return tlv(0x06, hex(hexContent)); }

std::string armour(const std::string& label, const Bytes& der, const std::string& headers = "") {
    std::string body = base64Encoded(der), out = "-----BEGIN " + label + "-----\n" + headers;
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

TEST(BcryptPBKDF, PublishedVectors) {
    struct Row {
        Bytes passphrase, salt;
        uint32_t rounds;
        std::string expected;
    };
    const std::vector<Row> rows{
        {text("password"), text("salt"), 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {text("password"), Bytes{0}, 4, "c12b566235eee04c212598970a579a67"},
        {Bytes{0}, text("salt"), 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {text(std::string_view("password\0", 9)), text(std::string_view("salt\0", 5)), 4,
         "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
    };
    for (const Row& row : rows) {
        const Bytes expected = hex(row.expected);
        const auto out = bcryptPBKDF(row.passphrase, row.salt, row.rounds, expected.size());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->copyBytes(), expected) << row.expected;
    }
    EXPECT_FALSE(bcryptPBKDF(text("p"), text("s"), 0, 16));
    EXPECT_FALSE(bcryptPBKDF({}, text("s"), 1, 16));
    EXPECT_FALSE(bcryptPBKDF(text("p"), {}, 1, 16));
    EXPECT_FALSE(bcryptPBKDF(text("p"), text("s"), 1, 0));
    EXPECT_FALSE(bcryptPBKDF(text("p"), text("s"), 1, 1025));
}

TEST(PEMBlockParse, ArmourEdgeCases) {
    const Bytes der = hex("3003020101");
    const std::string good = armour("EC PRIVATE KEY", der);
    const PEMBlock expected{"EC PRIVATE KEY", {}, der};
    struct Row {
        std::string name, text;
        std::vector<PEMBlock> blocks;
    };
    const std::vector<Row> rows{
        {"LF", good, {expected}},
        {"CRLF, indentation and a blank line",
         "  -----BEGIN EC PRIVATE KEY-----\r\n\r\n\t" + base64Encoded(der) + "  \r\n -----END EC PRIVATE KEY-----\r\n",
         {expected}},
        {"Unicode line and paragraph separators",
         "-----BEGIN EC PRIVATE KEY-----\u2028" + base64Encoded(der) + "\u2029-----END EC PRIVATE KEY-----", {expected}},
        {"END label differs, then a good block",
         "-----BEGIN EC PRIVATE KEY-----\n" + base64Encoded(der) + "\n-----END RSA PRIVATE KEY-----\n" + good, {expected}},
        {"BEGIN without a label", "-----BEGIN -----\n" + base64Encoded(der) + "\n-----END -----\n", {}},
        {"a space inside the body", "-----BEGIN X-----\nMAMC AQE=\n-----END X-----\n", {}},
        {"a header after the body", "-----BEGIN X-----\nMAMC\nA: b\nAQE=\n-----END X-----\n", {}},
        {"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nA:  one \nA: two\n" + base64Encoded(der) + "\n-----END X-----\n",
         {PEMBlock{"X", {{"Proc-Type", "4,ENCRYPTED"}, {"A", "two"}}, der}}},
        {"a block left open", "-----BEGIN X-----\n" + base64Encoded(der) + "\n", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(PEMBlock::parse(row.text), row.blocks) << row.name;
    EXPECT_TRUE(PEMBlock::parse(std::string(PEMBlock::maximumTextByteCount + 1, 'A')).empty());
    // Bytes that are not UTF-8 hold no private-key block.
    Bytes notUTF8 = text(good);
    notUTF8.push_back(0xFF);
    EXPECT_TRUE(privateKeyBlocks(notUTF8).empty());
    EXPECT_EQ(privateKeyBlocks(text(good)).size(), 1u);
}

// An unencrypted OpenSSH container with the given private section.
Bytes openSSHContainer(const Bytes& section, uint32_t keyCount = 1) {
    Bytes out = text(std::string_view("openssh-key-v1\0", 15));
    sshAppendString(out, std::string_view("none"));
    sshAppendString(out, std::string_view("none"));
    sshAppendString(out, std::string_view(""));
    sshAppendUInt32(out, keyCount);
    sshAppendString(out, std::string_view("public"));
    sshAppendString(out, SSHByteView(section));
    return text(armour("OPENSSH PRIVATE KEY", out));
}

Bytes section(uint32_t check1, uint32_t check2, const std::string& type, const std::vector<Bytes>& strings = {}) {
    Bytes out;
    sshAppendUInt32(out, check1);
    sshAppendUInt32(out, check2);
    sshAppendString(out, std::string_view(type));
    for (const Bytes& s : strings) sshAppendString(out, SSHByteView(s));
    return out;
}

TEST(OpenSSHContainer, ChecksKeyCountAndKeyTypes) {
    const platform::crypto::Ed25519::PrivateKey key(Bytes(32, 7));
    const Bytes pub = key.publicKey().rawRepresentation();
    Bytes priv(32, 7);
    priv.insert(priv.end(), pub.begin(), pub.end());
    const Bytes goodSection = section(5, 5, "ssh-ed25519", {pub, priv});
    const KeyReadOutcome good = readSSH(openSSHContainer(goodSection));
    ASSERT_TRUE(std::holds_alternative<ProxyKeyMaterial>(good));
    EXPECT_EQ(std::get<ProxyKeyMaterial>(good), (ProxyKeyMaterial{K::ed25519, Bytes(32, 7), {}}));
    EXPECT_FALSE(sshPrivateKeyReader().needsPassphrase(openSSHContainer(goodSection)));

    Bytes otherPub = pub;
    otherPub[0] ^= 1;
    Bytes mismatched(32, 7);
    mismatched.insert(mismatched.end(), otherPub.begin(), otherPub.end());
    struct Row {
        std::string name;
        Bytes file;
        KeyImportProblem problem;
    };
    const std::vector<Row> rows{
        {"check numbers differ", openSSHContainer(section(5, 6, "ssh-ed25519", {pub, priv})),
         KeyImportProblem::of(C::wrongPassphrase)},
        {"two keys", openSSHContainer(goodSection, 2), KeyImportProblem::of(C::unreadable)},
        {"public key not the seed's", openSSHContainer(section(5, 5, "ssh-ed25519", {otherPub, mismatched})),
         KeyImportProblem::of(C::unreadable)},
        {"ssh-dss", openSSHContainer(section(1, 1, "ssh-dss")), KeyImportProblem::unsupported(UnsupportedKeyKind::dsa)},
        {"security key", openSSHContainer(section(1, 1, "sk-ssh-ed25519@openssh.com")),
         KeyImportProblem::unsupported(UnsupportedKeyKind::securityKey)},
        {"security key certificate", openSSHContainer(section(1, 1, "sk-ssh-ed25519-cert-v01@openssh.com")),
         KeyImportProblem::unsupported(UnsupportedKeyKind::securityKey)},
        {"Ed25519 certificate", openSSHContainer(section(1, 1, "ssh-ed25519-cert-v01@openssh.com")),
         KeyImportProblem::unsupported(UnsupportedKeyKind::certificate)},
        {"ECDSA certificate", openSSHContainer(section(1, 1, "ecdsa-sha2-nistp256-cert-v01@openssh.com", {text("x")})),
         KeyImportProblem::unsupported(UnsupportedKeyKind::other)},
        {"unknown type", openSSHContainer(section(1, 1, "ssh-foo")), KeyImportProblem::unsupported(UnsupportedKeyKind::other)},
        {"cut short", openSSHContainer(section(1, 1, "ssh-ed25519", {pub})), KeyImportProblem::of(C::unreadable)},
        {"no armour", Bytes{'x'}, KeyImportProblem::of(C::unreadable)},
    };
    for (const Row& row : rows) EXPECT_EQ(problem(readSSH(row.file)), row.problem) << row.name;
}

TEST(OpenSSHContainer, RoundsAboveTheLimitAreRefusedBeforeAnyDerivation) {
    Bytes options;
    sshAppendString(options, std::string_view("salt"));
    sshAppendUInt32(options, 1u << 31);
    const Bytes data(32, 1);
    const auto decrypt = [&](std::optional<std::string> phrase, std::string_view cipher, std::string_view kdf) {
        try {
            decryptOpenSSHPrivateSection(data, {}, cipher, kdf, options, phrase);
            return KeyImportProblem::of(C::unsupportedKind);
        } catch (const KeyImportError& error) {
            return error.problem();
        }
    };
    EXPECT_EQ(decrypt("p", "aes256-ctr", "bcrypt"), KeyImportProblem::of(C::tooManyRounds));
    EXPECT_EQ(decrypt(std::nullopt, "aes256-ctr", "bcrypt"), KeyImportProblem::of(C::needsPassphrase));
    EXPECT_EQ(decrypt("", "aes256-ctr", "bcrypt"), KeyImportProblem::of(C::needsPassphrase));
    EXPECT_EQ(decrypt("p", "aes256-cbc", "bcrypt"), KeyImportProblem::of(C::unsupportedEncryption));
    EXPECT_EQ(decrypt("p", "aes256-ctr", "scrypt"), KeyImportProblem::of(C::unsupportedEncryption));
    EXPECT_EQ(decrypt("p", "aes256-gcm@openssh.com", "bcrypt"), KeyImportProblem::of(C::tooManyRounds));
}

// EncryptedPrivateKeyInfo under PBES2 with the given PBKDF2 fields after the salt.
Bytes pbes2(const Bytes& countField, const Bytes& extra = {}, const std::string& kdfOID = "2a864886f70d01050c",
            const Bytes& iv = Bytes(16, 2)) {
    Bytes kdfParameters = octets(text("saltsalt"));
    kdfParameters.insert(kdfParameters.end(), countField.begin(), countField.end());
    kdfParameters.insert(kdfParameters.end(), extra.begin(), extra.end());
    const Bytes kdf = seq({oid(kdfOID), tlv(0x30, kdfParameters)});
    const Bytes scheme = seq({oid("608648016503040102"), octets(iv)});
    return seq({seq({oid("2a864886f70d01050d"), seq({kdf, scheme})}), octets(Bytes(32, 3))});
}

TEST(PBES2Parameters, LimitsAndSchemes) {
    struct Row {
        std::string name;
        Bytes der;
        std::optional<KeyImportProblem> problem;  // none: the parameters parse
    };
    const Bytes hmacSHA256 = seq({oid("2a864886f70d0209"), tlv(0x05, {})});
    const std::vector<Row> rows{
        {"2,048 iterations", pbes2(integer({0x08, 0x00})), std::nullopt},
        {"5,000,000 iterations", pbes2(integer({0x4C, 0x4B, 0x40})), std::nullopt},
        {"5,000,001 iterations", pbes2(integer({0x4C, 0x4B, 0x41})), KeyImportProblem::of(C::tooManyRounds)},
        {"10,000,000 iterations", pbes2(integer({0x98, 0x96, 0x80})), KeyImportProblem::of(C::tooManyRounds)},
        {"a count of five bytes", pbes2(integer({1, 0, 0, 0, 0})), KeyImportProblem::of(C::tooManyRounds)},
        {"zero iterations", pbes2(integer({})), KeyImportProblem::of(C::unreadable)},
        {"matching key length and HMAC-SHA-256", pbes2(integer({8}), join(integer({16}), hmacSHA256)), std::nullopt},
        {"another key length", pbes2(integer({8}), integer({32})), KeyImportProblem::of(C::unsupportedEncryption)},
        {"an unknown function", pbes2(integer({8}), seq({oid("2a864886f70d020c")})),
         KeyImportProblem::of(C::unsupportedEncryption)},
        {"scrypt", pbes2(integer({8}), {}, "2b06010401da47040b"), KeyImportProblem::of(C::unsupportedEncryption)},
        {"a short IV", pbes2(integer({8}), {}, "2a864886f70d01050c", Bytes(8, 2)), KeyImportProblem::of(C::unreadable)},
        {"not DER", Bytes{0x30, 0x05}, KeyImportProblem::of(C::unreadable)},
    };
    for (const Row& row : rows) {
        std::optional<KeyImportProblem> got;
        try {
            const PBES2Parameters parameters = PBES2Parameters::parse(row.der);
            EXPECT_EQ(parameters.prf, row.name.find("SHA-256") != std::string::npos
                                          ? platform::crypto::DigestAlgorithm::sha256
                                          : platform::crypto::DigestAlgorithm::sha1)
                << row.name;
        } catch (const KeyImportError& error) {
            got = error.problem();
        }
        EXPECT_EQ(got, row.problem) << row.name;
        // Only parameters the reader can use ask for a passphrase.
        EXPECT_EQ(privateKeyBlockNeedsPassphrase("ENCRYPTED PRIVATE KEY", {}, row.der), !row.problem) << row.name;
    }
    const std::string tooMany = armour("ENCRYPTED PRIVATE KEY", pbes2(integer({0x98, 0x96, 0x80})));
    EXPECT_EQ(problem(readSSH(text(tooMany), "p")), KeyImportProblem::of(C::tooManyRounds));
}

TEST(LegacyPEM, DEKInfoRules) {
    struct Row {
        std::string dekInfo;
        std::optional<KeyImportProblem> problem;
    };
    const std::vector<Row> rows{
        {"AES-256-CBC,00112233445566778899AABBCCDDEEFF", std::nullopt},
        {" aes-128-cbc , 00112233445566778899aabbccddeeff", std::nullopt},
        {"DES-EDE3-CBC,0011223344556677", std::nullopt},
        {"AES-256-CBC,00112233445566778899AABBCCDDEEF", KeyImportProblem::of(C::unreadable)},
        {"AES-256-CBC,0011223344556677", KeyImportProblem::of(C::unreadable)},
        {"AES-256-CBC,00112233445566778899AABBCCDDEEFG", KeyImportProblem::of(C::unreadable)},
        {"BF-CBC,0011223344556677", KeyImportProblem::of(C::unsupportedEncryption)},
        {"AES-256-CBC", KeyImportProblem::of(C::unsupportedEncryption)},
    };
    for (const Row& row : rows) {
        const PEMHeaders headers{{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", row.dekInfo}};
        std::optional<KeyImportProblem> got;
        try {
            readDEKInfo(headers);
        } catch (const KeyImportError& error) {
            got = error.problem();
        }
        EXPECT_EQ(got, row.problem) << row.dekInfo;
        EXPECT_EQ(privateKeyBlockNeedsPassphrase("RSA PRIVATE KEY", headers, Bytes(16, 0)), !row.problem) << row.dekInfo;
    }
    EXPECT_EQ(problem(readSSH(text(armour("RSA PRIVATE KEY", Bytes(16, 0), "Proc-Type: 4,ENCRYPTED\n")))),
              KeyImportProblem::of(C::unsupportedEncryption));
    EXPECT_EQ(problem(readSSH(text(armour("DSA PRIVATE KEY", Bytes(16, 0))))),
              KeyImportProblem::unsupported(UnsupportedKeyKind::dsa));
}

TEST(CBCDecrypt, PaddingAndAlignment) {
    const auto problemOf = [](const Bytes& data) {
        try {
            cbcDecrypt(data, PEMCipher::aes128CBC, Bytes(16, 1), Bytes(16, 2));
            return KeyImportProblem::of(C::unsupportedKind);
        } catch (const KeyImportError& error) {
            return error.problem();
        }
    };
    EXPECT_EQ(problemOf({}), KeyImportProblem::of(C::unreadable));
    EXPECT_EQ(problemOf(Bytes(15, 0)), KeyImportProblem::of(C::unreadable));
    const Bytes plain(16, 0x10);
    const Bytes sealed = platform::crypto::BlockCipherCBC::encrypt(platform::crypto::CBCAlgorithm::aes, Bytes(16, 1),
                                                                   Bytes(16, 2), plain);
    EXPECT_TRUE(cbcDecrypt(sealed, PEMCipher::aes128CBC, Bytes(16, 1), Bytes(16, 2)).empty());
    const Bytes badPadding = platform::crypto::BlockCipherCBC::encrypt(platform::crypto::CBCAlgorithm::aes, Bytes(16, 1),
                                                                       Bytes(16, 2), Bytes(16, 0x11));
    EXPECT_EQ(problemOf(badPadding), KeyImportProblem::of(C::wrongPassphrase));
}

// The nine INTEGERs of an RSA key openssl made, to be changed and encoded again.
std::vector<Bytes> rsaNumbers(const Bytes& pkcs1) {
    DERReader reader(pkcs1);
    std::optional<DERReader::Element> sequence = reader.next();
    std::vector<Bytes> numbers;
    while (sequence && !sequence->contents.isAtEnd()) numbers.push_back(sequence->contents.readInteger().value());
    return numbers;
}
Bytes pkcs1Of(const std::vector<Bytes>& numbers) {
    std::vector<Bytes> encoded;
    for (const Bytes& n : numbers) encoded.push_back(integer(n));
    return DERReader::encodeSequence(encoded);
}

TEST(RSAKeys, NumbersThatDoNotAgreeAreRefusedAndCRTExponentsAreRecomputed) {
    if (!testsupport::haveTool("openssl")) GTEST_SKIP() << "no openssl";
    KeyTools tools;
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -traditional"
                          " -out a.der 2>/dev/null || (openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out a.pem"
                          " && openssl pkey -in a.pem -traditional -outform DER -out a.der)"));
    ASSERT_TRUE(tools.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out b.pem"
                          " && openssl pkey -in b.pem -traditional -outform DER -out b.der"));
    const Bytes original = tools.bytes("a.der");
    const std::vector<Bytes> a = rsaNumbers(original), b = rsaNumbers(tools.bytes("b.der"));
    ASSERT_EQ(a.size(), 9u);
    ASSERT_EQ(b.size(), 9u);
    EXPECT_EQ(readPKCS1RSAKey(original).privateKey, original);

    std::vector<Bytes> wrongCRT = a;
    wrongCRT[6] = {1};
    wrongCRT[7] = {2};
    EXPECT_EQ(readPKCS1RSAKey(pkcs1Of(wrongCRT)).privateKey, original);

    const auto refusal = [](const std::vector<Bytes>& numbers) {
        try {
            readPKCS1RSAKey(pkcs1Of(numbers));
            return KeyImportProblem::of(C::unsupportedKind);
        } catch (const KeyImportError& error) {
            return error.problem();
        }
    };
    // Another key's primes: the modulus is not their product, though the library still signs with d.
    std::vector<Bytes> otherPrimes = a;
    otherPrimes[4] = b[4];
    otherPrimes[5] = b[5];
    EXPECT_EQ(refusal(otherPrimes), KeyImportProblem::of(C::unreadable));
    std::vector<Bytes> otherExponent = a;
    otherExponent[3] = b[3];
    EXPECT_EQ(refusal(otherExponent), KeyImportProblem::of(C::unreadable));
    std::vector<Bytes> multiPrime = a;
    multiPrime[0] = {1};
    EXPECT_EQ(refusal(multiPrime), KeyImportProblem::of(C::unreadable));
    std::vector<Bytes> primeOne = a;
    primeOne[4] = {1};
    EXPECT_EQ(refusal(primeOne), KeyImportProblem::of(C::unreadable));
}

TEST(KeyNumbers, Arithmetic) {
    EXPECT_EQ(keynumbers::product(hex("ff"), hex("ff")), hex("fe01"));
    EXPECT_EQ(keynumbers::product(hex("0100"), hex("ffffff")), hex("ffffff00"));
    EXPECT_EQ(keynumbers::product(hex("1234"), hex("5678")), hex("06260060"));
    EXPECT_EQ(keynumbers::modulo(hex("06260061"), hex("1234")), hex("01"));
    EXPECT_EQ(keynumbers::modulo(hex("ff"), hex("10")), hex("0f"));
    EXPECT_EQ(keynumbers::minusOne(hex("0100")), hex("ff"));
    EXPECT_EQ(keynumbers::minusOne(hex("01")), Bytes{});
    EXPECT_FALSE(keynumbers::minusOne(hex("00")));
}

TEST(SEC1Keys, CurveByParametersOrScalarLengthAndTheEmbeddedPublicKey) {
    const Bytes scalar32(32, 0x11), scalar48(48, 0x11), scalar65(65, 0x11), scalar40(40, 0x11);
    const auto sec1 = [](const Bytes& scalar, const Bytes& extra = {}) {
        Bytes content = integer({1});
        const Bytes s = octets(scalar);
        content.insert(content.end(), s.begin(), s.end());
        content.insert(content.end(), extra.begin(), extra.end());
        return tlv(0x30, content);
    };
    EXPECT_EQ(readSEC1ECKey(sec1(scalar32), std::nullopt).kind, K::p256);
    EXPECT_EQ(readSEC1ECKey(sec1(scalar48), std::nullopt).kind, K::p384);
    EXPECT_EQ(readSEC1ECKey(sec1(scalar65), std::nullopt).kind, K::p521);
    EXPECT_EQ(readSEC1ECKey(sec1(scalar32, tlv(0xA0, oid("2b81040022"))), std::nullopt).kind, K::p384);
    const auto refusal = [](const Bytes& der) {
        try {
            readSEC1ECKey(der, std::nullopt);
            return KeyImportProblem::of(C::unsupportedKind);
        } catch (const KeyImportError& error) {
            return error.problem();
        }
    };
    EXPECT_EQ(refusal(sec1(scalar40)), KeyImportProblem::of(C::unreadable));
    EXPECT_EQ(refusal(sec1(scalar32, tlv(0xA0, oid("2b8104000a")))), KeyImportProblem::unsupported(UnsupportedKeyKind::other));
    const Bytes ownPublic = ecKeyMaterial(scalar32, platform::crypto::Curve::p256)->publicX963;
    const Bytes otherPublic = ecKeyMaterial(Bytes(32, 0x22), platform::crypto::Curve::p256)->publicX963;
    const auto bits = [](const Bytes& point) {
        Bytes content{0};
        content.insert(content.end(), point.begin(), point.end());
        return tlv(0xA1, tlv(0x03, content));
    };
    EXPECT_EQ(readSEC1ECKey(sec1(scalar32, bits(ownPublic)), std::nullopt).kind, K::p256);
    EXPECT_EQ(refusal(sec1(scalar32, bits(otherPublic))), KeyImportProblem::of(C::unreadable));
    // Zero is no scalar of any curve.
    EXPECT_EQ(refusal(sec1(Bytes(32, 0))), KeyImportProblem::of(C::unreadable));
}

TEST(KeyImportProblem, EqualityAndTheBackgroundRead) {
    EXPECT_NE(KeyImportProblem::unsupported(UnsupportedKeyKind::dsa), KeyImportProblem::unsupported(UnsupportedKeyKind::ed448));
    EXPECT_EQ(KeyImportProblem::of(C::unreadable), KeyImportProblem::of(C::unreadable));
    EXPECT_EQ(rawValue(UnsupportedKeyKind::securityKey), "securityKey");
    const KeyMaterialReader throwsOther{[](KeyBytesView) { return false; },
                                        [](KeyBytesView, const std::optional<std::string>&) -> ProxyKeyMaterial {
                                            throw std::runtime_error("not a key problem");
                                        }};
    asio::io_context io;
    std::optional<KeyReadOutcome> outcome;
    asio::co_spawn(io, readInBackground(throwsOther, Bytes{1}, std::nullopt, io.get_executor()),
                   [&](std::exception_ptr, KeyReadOutcome result) { outcome = std::move(result); });
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<KeyImportProblem>(*outcome), KeyImportProblem::of(C::unreadable));

    // The answer comes from the thread of the executor handed, not the caller's.
    asio::io_context other;
    std::optional<bool> needs;
    asio::co_spawn(io, needsPassphraseInBackground(KeyMaterialReader{[](KeyBytesView b) { return b.size() == 1; }, nullptr},
                                                   Bytes{1}, other.get_executor()),
                   [&](std::exception_ptr, bool result) { needs = result; });
    io.restart();
    io.run_one();
    EXPECT_FALSE(needs);
    other.run();
    io.restart();
    io.run();
    EXPECT_EQ(needs, true);
}

} // namespace
} // namespace muvelo
