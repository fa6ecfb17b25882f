// Client identities from PEM texts and PKCS #12 files made by openssl, and the certificate facts shown.
#include "app/proxies/keys/ClientIdentity.h"
#include "tests/app/proxies/keys/KeyToolsSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::KeyTools;
using C = KeyImportProblem::Case;
using K = ProxyKeyMaterial::Kind;

// The outcome holds either the key material or the problem, and std::get throws on the wrong one,
// so most tests assert which it is first. No phrase at all is a case of its own, different from a
// wrong phrase.
KeyReadOutcome readIdentity(const Bytes& bytes, std::optional<std::string> phrase = std::nullopt) {
    return readCatchingProblems(clientIdentityReader(), bytes, phrase);
}

// Puts a newline between files, so that one file's END line and the next one's BEGIN line cannot
// run together. Files "A" and "B" give "A", a newline, then "B", with nothing added at either end.
Bytes join(const std::vector<Bytes>& files) {
    Bytes out;
    for (const Bytes& file : files) {
        if (!out.empty()) out.push_back('\n');
        out.insert(out.end(), file.begin(), file.end());
    }
    return out;
}

// Only the first block is taken, which is enough for the files made here with one certificate
// each. Text without a block gives empty bytes, so a comparison fails and nothing is read out of
// range.
Bytes derOfPEM(const Bytes& pem) {
    const std::vector<PEMBlock> blocks = PEMBlock::parse(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
    return blocks.empty() ? Bytes{} : blocks[0].der;
}

// A test CA and a leaf under it for each key type, made once for the suite.
class ClientIdentities : public ::testing::Test {
protected:
    // Without openssl the tools pointer stays null and SetUp skips each test. If a command fails,
    // ready_ stays false and each test fails in SetUp, so no test works on half-made files.
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("openssl")) return;
        tools_ = new KeyTools;
        // The CA's key is written unencrypted by -nodes, because the signing below runs with
        // nobody there to type a passphrase.
        ready_ = tools_->run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
            " -subj '/CN=Test CA' -days 2 2>/dev/null");
        for (const char* name : {"p256", "p384", "p521", "rsa", "ed"}) {
            const std::string n = name;
            const std::string make = n == "rsa"    ? "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                                     : n == "ed"   ? "openssl genpkey -algorithm ed25519"
                                     : n == "p256" ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                                     : n == "p384" ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384"
                                                   : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521";
            // For each name this makes a key, a request and a certificate signed by the CA, such
            // as p256.key, p256.csr and p256.crt. The subject "p256 client" is read back by the
            // display name test. After a first failure the && keeps later commands from running.
            ready_ = ready_ && tools_->run(make + " -out " + n + ".key 2>/dev/null && openssl req -new -key " + n +
                                           ".key -subj '/CN=" + n + " client' -out " + n + ".csr && openssl x509 -req -in " +
                                           n + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + n +
                                           ".crt 2>/dev/null");
        }
    }
    static void TearDownTestSuite() {
        delete tools_;
        // Back to null, because SetUp takes a pointer that is set to mean that the files exist.
        tools_ = nullptr;
    }
    void SetUp() override {
        if (!tools_) GTEST_SKIP() << "no openssl";
        ASSERT_TRUE(ready_);
    }
    static Bytes file(const std::string& name) { return tools_->bytes(name); }

    // Static because gtest makes a new fixture object for each test, while the files are made
    // once. Tests add files of their own beside them, so a new test needs names that are not
    // taken.
    static KeyTools* tools_;
    static bool ready_;
};
KeyTools* ClientIdentities::tools_ = nullptr;
bool ClientIdentities::ready_ = false;

TEST_F(ClientIdentities, PEMTextsOfKeyAndCertificates) {
    for (const char* name : {"p256", "p384", "rsa"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        // The CA first, the leaf second, the key last, as two files joined by the key row.
        const KeyReadOutcome outcome = readIdentity(join({join({file("ca.crt"), file(n + ".crt")}), file(n + ".key")}));
        ASSERT_TRUE(std::holds_alternative<ProxyKeyMaterial>(outcome)) << std::get<KeyImportProblem>(outcome);
        const ProxyKeyMaterial& identity = std::get<ProxyKeyMaterial>(outcome);
        EXPECT_EQ(identity.kind, n == "rsa" ? K::rsa : n == "p256" ? K::p256 : K::p384);
        // The text had the CA first, yet the leaf must come first in the chain: TLS sends the
        // certificate that belongs to the key before its issuers.
        EXPECT_EQ(identity.certificateChain, (std::vector<Bytes>{derOfPEM(file(n + ".crt")), derOfPEM(file("ca.crt"))}));
        EXPECT_FALSE(clientIdentityReader().needsPassphrase(join({file(n + ".crt"), file(n + ".key")})));
    }
    struct Row {
        std::string name;
        Bytes text;
        KeyImportProblem problem;
    };
    // Each row lacks or breaks one thing. The Ed25519 key comes with no certificate, and the
    // problem named is still its kind; the P-521 pair matches and is refused for its kind too. The
    // last row starts like PEM but holds no whole block.
    const std::vector<Row> rows{
        {"another key's certificate", join({file("p384.crt"), file("p256.key")}),
         KeyImportProblem::of(C::keyDoesNotMatchCertificate)},
        {"certificates only", join({file("ca.crt"), file("p256.crt")}), KeyImportProblem::of(C::noPrivateKey)},
        {"a key only", file("p256.key"), KeyImportProblem::of(C::noCertificate)},
        {"Ed25519, before the certificates are looked at", file("ed.key"), KeyImportProblem::of(C::clientKeyUnsupportedKind)},
        {"P-521", join({file("p521.crt"), file("p521.key")}), KeyImportProblem::of(C::clientKeyUnsupportedKind)},
        {"neither", Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'x'}, KeyImportProblem::of(C::unreadable)},
    };
    for (const Row& row : rows) {
        const KeyReadOutcome outcome = readIdentity(row.text);
        ASSERT_TRUE(std::holds_alternative<KeyImportProblem>(outcome)) << row.name;
        EXPECT_EQ(std::get<KeyImportProblem>(outcome), row.problem) << row.name;
    }
}

// The certificate in this text can be read by anyone, and only the key is locked. That must lead
// to a question for the passphrase and not to an unreadable file.
TEST_F(ClientIdentities, AnEncryptedKeyInThePEMTextAsksForItsPassphrase) {
    ASSERT_TRUE(tools_->run("openssl pkcs8 -topk8 -in p256.key -v2 aes-256-cbc -iter 1000 -passout pass:pw -out p256.enc"));
    const Bytes text = join({file("p256.crt"), file("p256.enc")});
    EXPECT_TRUE(clientIdentityReader().needsPassphrase(text));
    EXPECT_EQ(std::get<KeyImportProblem>(readIdentity(text)), KeyImportProblem::of(C::needsPassphrase));
    const KeyReadOutcome outcome = readIdentity(text, "pw");
    ASSERT_TRUE(std::holds_alternative<ProxyKeyMaterial>(outcome));
    // Only the leaf was in the text, so the chain has one entry: the CA is not looked for
    // elsewhere.
    EXPECT_EQ(std::get<ProxyKeyMaterial>(outcome).certificateChain.size(), 1u);
}

// The same reader takes these binary files as well as PEM texts. An export with "-passout pass:"
// has an empty password, which is not the same as having none.
TEST_F(ClientIdentities, PKCS12FilesWithAndWithoutAPassword) {
    ASSERT_TRUE(tools_->run("openssl pkcs12 -export -inkey p256.key -in p256.crt -certfile ca.crt -passout pass: -out empty.p12"
                            " && openssl pkcs12 -export -inkey rsa.key -in rsa.crt -certfile ca.crt -passout pass:pw -out rsa.p12"
                            " && openssl pkcs12 -export -inkey p521.key -in p521.crt -passout pass: -out p521.p12"
                            " && openssl pkcs12 -export -inkey ed.key -in ca.crt -passout pass: -out ed.p12 2>/dev/null; true"));
    const KeyMaterialReader reader = clientIdentityReader();
    const Bytes empty = file("empty.p12");
    // The empty password opens this file, so there is nothing to ask for and the read below
    // succeeds without a phrase.
    EXPECT_FALSE(reader.needsPassphrase(empty));
    const KeyReadOutcome fromEmpty = readIdentity(empty);
    ASSERT_TRUE(std::holds_alternative<ProxyKeyMaterial>(fromEmpty)) << std::get<KeyImportProblem>(fromEmpty);
    EXPECT_EQ(std::get<ProxyKeyMaterial>(fromEmpty).kind, K::p256);
    EXPECT_EQ(std::get<ProxyKeyMaterial>(fromEmpty).certificateChain.front(), derOfPEM(file("p256.crt")));

    const Bytes withPassword = file("rsa.p12");
    EXPECT_TRUE(reader.needsPassphrase(withPassword));
    // A wrong password has its own problem, apart from a file that cannot be read, so it can be
    // asked for again.
    EXPECT_EQ(std::get<KeyImportProblem>(readIdentity(withPassword, "nope")), KeyImportProblem::of(C::pkcs12WrongPassword));
    const KeyReadOutcome fromRSA = readIdentity(withPassword, "pw");
    ASSERT_TRUE(std::holds_alternative<ProxyKeyMaterial>(fromRSA)) << std::get<KeyImportProblem>(fromRSA);
    EXPECT_EQ(std::get<ProxyKeyMaterial>(fromRSA).kind, K::rsa);
    // The key's own certificate comes first and the one from -certfile after it, the same order as
    // for PEM texts.
    EXPECT_EQ(std::get<ProxyKeyMaterial>(fromRSA).certificateChain,
              (std::vector<Bytes>{derOfPEM(file("rsa.crt")), derOfPEM(file("ca.crt"))}));

    EXPECT_EQ(std::get<KeyImportProblem>(readIdentity(file("p521.p12"))), KeyImportProblem::of(C::clientKeyUnsupportedKind));
    EXPECT_EQ(std::get<KeyImportProblem>(readIdentity(Bytes{1, 2, 3})), KeyImportProblem::of(C::unreadable));
}

// Every INTEGER 100,000 of the file (its key derivations' counts) made 8,388,607, which is over the limit.
Bytes withLargerCounts(Bytes file, bool* changed) {
    // In DER, 02 is the tag of an INTEGER and 03 its length. 01 86 A0 is 65,536 + 34,304 + 160 =
    // 100,000, and 7F FF FF is 8,388,607, the largest positive number in three bytes. Both take
    // five bytes in all, so the lengths of the structures around them stay right.
    const Bytes from{0x02, 0x03, 0x01, 0x86, 0xA0}, to{0x02, 0x03, 0x7F, 0xFF, 0xFF};
    // The search starts again at the place just changed. Those bytes no longer match, so the loop
    // moves on and ends.
    for (auto at = std::search(file.begin(), file.end(), from.begin(), from.end()); at != file.end();
         at = std::search(at, file.end(), from.begin(), from.end())) {
        // The flag is only ever set to true, so the caller has to start it at false.
        std::copy(to.begin(), to.end(), at);
        *changed = true;
    }
    return file;
}

TEST_F(ClientIdentities, PKCS12WorkFactorsOverTheLimitAreRefusedBeforeAnyPasswordIsTried) {
    ASSERT_TRUE(tools_->run("openssl pkcs12 -export -inkey p256.key -in p256.crt -iter 100000 -passout pass:pw -out many.p12"));
    const Bytes file = this->file("many.p12");
    // No password is given here: the counts can be read from the file before any key is derived.
    EXPECT_EQ(pkcs12LargestIterationCount(file), 100000u);
    bool changed = false;
    const Bytes tooMany = withLargerCounts(file, &changed);
    // Had openssl written the count in another way, nothing would be changed and the lines below
    // would test an ordinary file.
    ASSERT_TRUE(changed);
    EXPECT_EQ(pkcs12LargestIterationCount(tooMany), 0x7FFFFFu);
    // No passphrase could make this file acceptable, so none is asked for.
    EXPECT_FALSE(clientIdentityReader().needsPassphrase(tooMany));
    // The password is the one the file was made with, but the changed counts would now derive
    // other keys from it. Getting tooManyRounds and not a wrong password shows that the limit is
    // looked at first.
    EXPECT_EQ(std::get<KeyImportProblem>(readIdentity(tooMany, "pw")), KeyImportProblem::of(C::tooManyRounds));
}

TEST(CertificateFacts, ExpiryDates) {
    using testsupport::hex;
    // Builds just enough of a certificate to reach its dates: version, serial number, two empty
    // sequences for the algorithm and the issuer, then the validity. No subject, key or signature
    // follows, so the expiry has to be found without reading further.
    const auto certificate = [](uint8_t tag, const std::string& notAfter) {
        const Bytes time(notAfter.begin(), notAfter.end());
        // The start of validity is the same in every row: tag 23 is UTCTime, and "240101000000Z"
        // has 13 characters.
        Bytes validity = DERReader::encodeSequence({Bytes{23, 13, '2', '4', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'},
                                                    [&] {
                                                        // A single length byte is enough below 128, and the
                                                        // longest date here has 15 characters.
                                                        Bytes t{tag, static_cast<uint8_t>(time.size())};
                                                        t.insert(t.end(), time.begin(), time.end());
                                                        return t;
                                                    }()});
        const Bytes tbs = DERReader::encodeSequence({hex("a003020102"), hex("020101"), hex("3000"), hex("3000"), validity});
        return DERReader::encodeSequence({tbs});
    };
    struct Row {
        uint8_t tag;
        std::string notAfter;
        std::optional<std::string> day;
    };
    // UTCTime (23) has a two-digit year, where 49 means 2049 and 50 means 1950; GeneralizedTime
    // (24) needs four digits. 2032 is a leap year and 2030 is not, so only one 29 February is a
    // date. The others fail for a missing Z, missing seconds, a letter among the digits, a tag
    // that is not a time, or month 13.
    const std::vector<Row> rows{
        {23, "491231235959Z", "2049-12-31"}, {23, "500101000000Z", "1950-01-01"}, {24, "20300229120000Z", std::nullopt},
        {24, "20320229120000Z", "2032-02-29"}, {23, "491231235959", std::nullopt}, {23, "4912312359Z", std::nullopt},
        {24, "491231235959Z", std::nullopt},   {23, "49123123595aZ", std::nullopt}, {22, "491231235959Z", std::nullopt},
        {23, "491331235959Z", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<CertificateDate> date = certificateExpiry(certificate(row.tag, row.notAfter));
        EXPECT_EQ(date ? std::optional(isoDay(*date)) : std::nullopt, row.day) << row.notAfter;
    }
    // An empty sequence is well-formed DER with no certificate body in it, and must give no date.
    EXPECT_FALSE(certificateExpiry(Bytes{0x30, 0x00}));
}

TEST_F(ClientIdentities, DisplayNameAndExpiryOfARealCertificate) {
    const Bytes der = derOfPEM(file("p256.crt"));
    EXPECT_EQ(certificateDisplayName(der), "p256 client");
    // Only that a date is found is tested, since the date itself depends on the day the suite
    // runs.
    EXPECT_TRUE(certificateExpiry(der));
    EXPECT_FALSE(certificateDisplayName(Bytes{0x30, 0x00}));
}

} // namespace
} // namespace muvelo
