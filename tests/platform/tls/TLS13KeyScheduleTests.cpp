// The key schedule and record protection against the published example handshake (RFC 8448, the
// simple 1-RTT handshake with TLS_AES_128_GCM_SHA256), byte for byte.

#include "platform/tls/TLS13Error.h"
#include "platform/tls/TLS13KeySchedule.h"
#include "platform/tls/TLS13Records.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;

// The values of the trace, in the order the handshake meets them.
struct Trace {
    // The shared secret and the hash of the hello messages are the two inputs to the handshake
    // secrets. The three values after them are expected results.
    static constexpr const char* sharedSecret = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";
    static constexpr const char* helloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
    static constexpr const char* handshakeSecret = "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca";
    static constexpr const char* clientHandshake = "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
    static constexpr const char* serverHandshake = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
    // The transcript hash that the server's Finished is computed over. It stops at
    // CertificateVerify, because a Finished message cannot cover itself.
    static constexpr const char* throughCertificateVerify =
        "edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed";
    static constexpr const char* serverFinished = "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";
    // Used twice: as input to the application secrets and as the transcript hash under the
    // client's Finished.
    static constexpr const char* throughServerFinished =
        "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
    static constexpr const char* clientFinished = "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";
    static constexpr const char* clientApplication = "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
    static constexpr const char* serverApplication = "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";
};

// Runs both derivations in the order TLS 1.3 requires, since the application secrets grow out of
// the handshake secret. The three tests that start from this schedule can read any of its secrets.
TLS13KeySchedule traceSchedule() {
    TLS13KeySchedule schedule(TLS13CipherSuite::aes128GCM);
    schedule.deriveHandshakeSecrets(hex(Trace::sharedSecret), hex(Trace::helloHash));
    schedule.deriveApplicationSecrets(hex(Trace::throughServerFinished));
    return schedule;
}

TEST(TLS13KeyScheduleTest, SecretsAndFinishedValuesMatchTheTrace) {
    // The flag picks the hash, false being SHA-256 with its 32-byte output. No handshake value
    // goes in, so the result is a constant for each hash.
    EXPECT_EQ(toHex(TLS13KeySchedule::derivedEarlySecret(false)),
              "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
    const TLS13KeySchedule schedule = traceSchedule();
    EXPECT_EQ(toHex(schedule.handshakeSecret()), Trace::handshakeSecret);
    EXPECT_EQ(toHex(schedule.clientHandshakeSecret()), Trace::clientHandshake);
    EXPECT_EQ(toHex(schedule.serverHandshakeSecret()), Trace::serverHandshake);
    EXPECT_EQ(toHex(schedule.clientApplicationSecret()), Trace::clientApplication);
    EXPECT_EQ(toHex(schedule.serverApplicationSecret()), Trace::serverApplication);
    // Each side's MAC is keyed from its own handshake secret. The server's covers the transcript
    // through CertificateVerify and the client's goes on through the server's Finished, so
    // exchanging either the secrets or the hashes would change the result.
    EXPECT_EQ(toHex(TLS13KeySchedule::finishedMAC(schedule.serverHandshakeSecret(),
                                                  hex(Trace::throughCertificateVerify), false)),
              Trace::serverFinished);
    EXPECT_EQ(toHex(TLS13KeySchedule::finishedMAC(schedule.clientHandshakeSecret(),
                                                  hex(Trace::throughServerFinished), false)),
              Trace::clientFinished);
}

// Expands each of the four traffic secrets into a 16-byte key and a 12-byte IV, which every record
// under that secret depends on.
TEST(TLS13KeyScheduleTest, TrafficKeysMatchTheTrace) {
    const TLS13KeySchedule schedule = traceSchedule();
    const struct {
        // A reference, so the schedule is kept in a local that lives as long as the rows are read.
        const platform::crypto::SecureBytes& secret;
        const char* key;
        const char* iv;
    } cases[] = {
        {schedule.serverHandshakeSecret(), "3fdd5724dfc39e0aff66cc9fe23529ca", "5d5842c99dd585ac1462a9a9"},
        {schedule.clientHandshakeSecret(), "dbc42514e65a0e193820632cb56f54cc", "5b4233a1fca02a3370061679"},
        {schedule.serverApplicationSecret(), "9fc82cf90b25301572a49a645b2fc454", "cfee100aacdf08fe741316e7"},
        {schedule.clientApplicationSecret(), "17b8d4e290f1698e40eb45e33eec7bfc", "5bae4c9ff02b624070aa21fb"},
    };
    for (const auto& c : cases) {
        const TLS13TrafficKeys keys(TLS13CipherSuite::aes128GCM, c.secret);
        EXPECT_EQ(toHex(keys.key()), c.key);
        EXPECT_EQ(toHex(keys.iv()), c.iv);
        // New keys count their records from zero.
        EXPECT_EQ(keys.sequence(), 0u);
    }
}

TEST(TLS13KeyScheduleTest, RecordsAreSealedAndOpenedAsInTheTrace) {
    const TLS13KeySchedule schedule = traceSchedule();
    TLS13RecordWriter writer;
    writer.setKeys(TLS13TrafficKeys(TLS13CipherSuite::aes128GCM, schedule.clientHandshakeSecret()));
    // A whole handshake message: type 0x14 (Finished), the three-byte length 0x000020, then the 32
    // bytes of the MAC. That makes 36 bytes, and with one byte for the inner type and 16 for the
    // tag the record body is 53, the 0x35 in the expected header.
    const TLSBytes finished = hex(std::string("14000020") + Trace::clientFinished);
    EXPECT_EQ(toHex(writer.write(TLS13ContentType::handshake, finished)),
              "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeacab"
              "6867d726c40546");

    // New keys replace the old ones together with their sequence number, so the next record is
    // number 0 again although the writer has already sent one.
    writer.setKeys(TLS13TrafficKeys(TLS13CipherSuite::aes128GCM, schedule.clientApplicationSecret()));
    // The bytes 0x00 to 0x31. With the type byte and the tag the body is 50 + 1 + 16 = 67, or 0x43
    // in the header.
    TLSBytes fifty(50);
    for (std::size_t i = 0; i < fifty.size(); ++i) fifty[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(toHex(writer.write(TLS13ContentType::applicationData, fifty)),
              "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b62974e"
              "1f5a6292a2977014bd1e3deae63aeebb21694915e4");
    // One record under the application keys. It would be 2 if the count had carried over from the
    // handshake keys.
    EXPECT_EQ(writer.keys()->sequence(), 1u);

    // The server's close_notify is its third record under its application keys.
    TLS13RecordReader reader;
    TLS13TrafficKeys serverKeys(TLS13CipherSuite::aes128GCM, schedule.serverApplicationSecret());
    // Records count from 0, so the third has number 2. The number goes into the nonce, and with a
    // different one the record would not decrypt.
    serverKeys.setSequence(2);
    reader.setKeys(serverKeys);
    // The body length 0x13 is 19: two bytes of alert, one of inner type and the 16-byte tag. The
    // outer type is 0x17, so the alert type checked below can only come from inside the
    // encryption.
    reader.receive(hex("1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9"));
    const auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->contentType, TLS13ContentType::alert);
    EXPECT_EQ(toHex(record->payload), "0100");
    EXPECT_TRUE(record->isProtected);
    // Opening the record moved the reader's count from 2 to 3.
    EXPECT_EQ(reader.keys()->sequence(), 3u);
}

// Goes through every supported suite with filler inputs. What counts here is the length of each
// result and that sealing and opening agree, not particular values.
TEST(TLS13KeyScheduleTest, SuitesTakeTheirHashAndKeyLengths) {
    for (TLS13CipherSuite suite : TLS13Suites::all) {
        // Only the AES-256 suite uses SHA-384. Its secrets and transcript hashes are 48 bytes,
        // those of the other two 32.
        const bool wide = suite == TLS13CipherSuite::aes256GCM;
        TLS13KeySchedule schedule(suite);
        schedule.deriveHandshakeSecrets(TLSBytes(32, 7), TLSBytes(wide ? 48 : 32, 9));
        schedule.deriveApplicationSecrets(TLSBytes(wide ? 48 : 32, 3));
        const std::size_t hashLength = wide ? 48 : 32;
        EXPECT_EQ(schedule.clientHandshakeSecret().size(), hashLength);
        EXPECT_EQ(schedule.serverApplicationSecret().size(), hashLength);
        EXPECT_EQ(TLS13KeySchedule::finishedMAC(schedule.serverHandshakeSecret(), TLSBytes(hashLength), wide).size(),
                  hashLength);
        EXPECT_EQ(TLS13KeySchedule::nextTrafficSecret(schedule.clientApplicationSecret(), wide).size(), hashLength);
        const TLS13TrafficKeys keys(suite, schedule.clientApplicationSecret());
        // Key length does not follow the hash: ChaCha20-Poly1305 pairs a 32-byte key with SHA-256.
        // The IV is 12 bytes for all suites.
        EXPECT_EQ(keys.key().size(), suite == TLS13CipherSuite::aes128GCM ? 16u : 32u);
        EXPECT_EQ(keys.iv().size(), 12u);
        // A round trip through each AEAD, and the next generation no longer opens the old one's records.
        TLS13TrafficKeys sealer = keys, opener = keys;
        // The content is 1, 2, 3 followed by the inner type 22. The additional data is the record
        // header, whose length 20 is those 4 bytes plus the 16-byte tag. Sealer and opener are
        // separate copies, each starting at sequence 0, so their nonces agree.
        const TLSBytes sealed = sealer.seal(TLSBytes{1, 2, 3, 22}, TLSBytes{23, 3, 3, 0, 20});
        EXPECT_EQ(opener.open(sealed, TLSBytes{23, 3, 3, 0, 20}), (TLSBytes{1, 2, 3, 22}));
        // A key update derives fresh keys from the current secret; the old record must then fail
        // authentication.
        TLS13TrafficKeys updated = keys.next();
        EXPECT_NE(updated.key(), keys.key());
        EXPECT_THROW(updated.open(sealed, TLSBytes{23, 3, 3, 0, 20}), TLS13Error);
    }
    // The codes on either side of the supported range 0x1301 to 0x1303.
    EXPECT_FALSE(TLS13Suites::fromCode(0x1304));
    EXPECT_FALSE(TLS13Suites::fromCode(0x1300));
}

TEST(TLS13KeyScheduleTest, NonceAndFailedOpensKeepTheSequence) {
    TLS13TrafficKeys keys(TLS13CipherSuite::chacha20Poly1305, TLSBytes(32, 5));
    const auto iv = keys.iv();
    keys.setSequence(1);
    // The nonce is the IV with the sequence number XORed into its end, big-endian. For sequence 1
    // that changes the last byte only, so the first eleven must equal the IV.
    auto nonce = keys.nonce();
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(nonce[i], iv[i]);
    EXPECT_EQ(nonce[11], iv[11] ^ 1);

    // Reset before the copy is made, so that sealer and opener both start at 0.
    keys.setSequence(0);
    TLS13TrafficKeys sealer = keys;
    const TLSBytes good = sealer.seal(TLSBytes{9, 23}, {});
    // The lambda turns the thrown error into a value that can be compared. Fifteen bytes cannot
    // even hold the 16-byte tag and must give the same error as a failed decryption. If nothing is
    // thrown, the lambda returns a different error and the comparison fails.
    EXPECT_EQ(TLS13Error::badRecordMAC(), [&] {
        try {
            keys.open(TLSBytes(15, 0), {});
        } catch (const TLS13Error& e) {
            return e;
        }
        return TLS13Error::notWritable();
    }());
    TLSBytes tampered = good;
    tampered[0] ^= 1;
    // Neither the short input nor the altered one may use up a sequence number. Had either done
    // so, the untouched record, sealed as number 0, would no longer open below.
    EXPECT_THROW(keys.open(tampered, {}), TLS13Error);
    EXPECT_EQ(keys.sequence(), 0u);
    EXPECT_EQ(keys.open(good, {}), (TLSBytes{9, 23}));
    EXPECT_EQ(keys.sequence(), 1u);

    // The last sequence number is never used, in either direction.
    keys.setSequence(UINT64_MAX);
    EXPECT_THROW(keys.seal(TLSBytes{1}, {}), TLS13Error);
    EXPECT_THROW(keys.open(good, {}), TLS13Error);
}

} // namespace
} // namespace muvelo
