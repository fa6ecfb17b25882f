// The handshake state machine against a scripted server written here: the order of messages, every
// check on what the server sends, the client's second flight, key updates, alerts and closing.

#include "shared/protocols/tls/TLS13Client.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Bytes.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;
using tlstest::errorOf;

// Accepts every chain and remembers what it was asked.
struct RecordingAuthenticator : TLS13ServerAuthenticator {
    // The return type is void, so a refusal could only be thrown. Returning normally accepts the
    // chain, and that is why the junk signature in certificateVerify() gets through.
    void authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme, TLSByteView signature,
                      TLSByteView transcriptHash) override {
        seenCertificates = certificates;
        seenScheme = scheme;
        // The signature and the hash arrive as views, so their bytes are copied to outlast the
        // call.
        seenSignature.assign(signature.begin(), signature.end());
        seenHash.assign(transcriptHash.begin(), transcriptHash.end());
    }
    std::vector<TLSBytes> seenCertificates;
    uint16_t seenScheme = 0;
    TLSBytes seenSignature, seenHash;
};

// Puts the four-byte handshake header, a type and a 24-bit big-endian length, in front of the
// body. A ticket body of nine bytes under type 4 begins 04 00 00 09.
TLSBytes message(uint8_t type, const TLSBytes& body) {
    TLSBytes out = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                    static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The left operand is taken by value and grown, so neither original changes and sums can be
// chained. The operands of one `+` may be evaluated in either order, so at most one of them should
// have side effects such as sealing a record.
TLSBytes operator+(TLSBytes a, const TLSBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big-endian, keeping only the low 16 bits: 0x0304 becomes 03 04.
TLSBytes u16(std::size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
TLSBytes u24(std::size_t v) { return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Type, length, data: extension(43, u16(0x0304)) gives 00 2b 00 02 03 04.
TLSBytes extension(uint16_t type, const TLSBytes& data) { return u16(type) + u16(data.size()) + data; }

// Five bytes of DER, a SEQUENCE around the INTEGER 1. It need not be a real certificate, because
// RecordingAuthenticator accepts whatever it is given.
const TLSBytes certificateDER = hex("3003020101");
// Same bytes as ScriptedServer::encryptedExtensions(), but callable without a server, so that case
// tables can be filled before one exists.
TLSBytes encrypted(const TLSBytes& extensions) { return message(8, u16(extensions.size()) + extensions); }

// An empty request context, the list length, then one entry without extensions. The entry takes 3
// length bytes, 5 certificate bytes and 2 extension-length bytes, so the list length is 10 and the
// whole body 14 bytes. It is built from certificateDER at start-up and therefore has to stay below
// it.
const TLSBytes certificateBody = TLSBytes{0} + u24(certificateDER.size() + 5) + u24(certificateDER.size()) + certificateDER + u16(0);

// The server end of one handshake: it builds its messages from the client's hello and keeps the
// transcript and keys a real server would.
class ScriptedServer {
public:
    // The client is held by reference and must outlive the server. The private key is fixed, so
    // the server's share is the same in every run, and the suite decides whether the transcript
    // uses SHA-384.
    explicit ScriptedServer(TLS13Client& client, TLS13CipherSuite suite = TLS13CipherSuite::aes128GCM)
        : client_(client), suite_(suite), key_(TLSBytes(32, 0x42)), transcript_(TLS13Suites::usesSHA384(suite)) {}

    // The tests fill this with positional braces, for example {TLSBytes(32, 1), 0x0304, 0x11ec},
    // so reordering the fields would silently change what those cases send.
    struct HelloShape {
        TLSBytes random = TLSBytes(32, 0x5e);
        // Empty leaves out the supported_versions extension, which is how a server that chose TLS
        // 1.2 looks.
        std::optional<uint16_t> version = 0x0304;
        uint16_t group = 0x001d;
        std::optional<TLSBytes> share;  // default: the server's X25519 key
        // Empty echoes the client's own session id, as TLS 1.3 requires of a server.
        std::optional<TLSBytes> sessionID;
        // Zero stands for the suite the server was built with.
        uint16_t suiteCode = 0;
    };

    // Also starts the transcript with the client's hello and this message, so call it once per
    // server, and before deriveHandshakeKeys().
    TLSBytes serverHello(const HelloShape& shape) {
        const TLSBytes& hello = client_.hello().message;
        // The session id starts after the 4-byte header, 2-byte version, 32-byte random and its
        // own length byte: 4 + 2 + 32 + 1 = 39. It is 32 bytes long and so ends at 71.
        const TLSBytes sessionID = shape.sessionID ? *shape.sessionID : TLSBytes(hello.begin() + 39, hello.begin() + 71);
        TLSBytes extensions;
        if (shape.version) extensions = extensions + extension(43, u16(*shape.version));
        const TLSBytes share = shape.share ? *shape.share : key_.publicKey();
        extensions = extensions + extension(51, u16(shape.group) + u16(share.size()) + share);
        const uint16_t code = shape.suiteCode ? shape.suiteCode : static_cast<uint16_t>(suite_);
        // The version field in the body stays 0x0303 even for TLS 1.3; the real choice travels in
        // extension 43. The single zero after the suite is the null compression method.
        const TLSBytes body = u16(0x0303) + shape.random + TLSBytes{static_cast<uint8_t>(sessionID.size())} + sessionID +
                              u16(code) + TLSBytes{0} + u16(extensions.size()) + extensions;
        const TLSBytes sh = message(2, body);
        // The hash depends on order: the client's hello first, then the answer to it.
        transcript_.update(hello);
        transcript_.update(sh);
        return sh;
    }

    // Derives the handshake keys as the server does, from a shared secret the test chooses or X25519.
    void deriveHandshakeKeys(std::optional<TLSBytes> sharedSecret = std::nullopt) {
        // Without a given secret, the server's private key is combined with the public half of the
        // client's X25519 key, read straight from the client object rather than parsed out of its
        // hello.
        const TLSBytes secret = sharedSecret ? *sharedSecret
                                             : key_.sharedSecret(client_.hello().x25519Key.publicKey()).sharedSecret.copyBytes();
        schedule_.emplace(suite_);
        // The transcript must hold exactly the ClientHello and ServerHello here. Calling this
        // before serverHello(), or after a later message was added, would give keys the client
        // does not share.
        schedule_->deriveHandshakeSecrets(secret, transcript_.current());
        // The server writes with its own secret and reads with the client's, the mirror image of
        // what the client does.
        writer_.setKeys(TLS13TrafficKeys(suite_, schedule_->serverHandshakeSecret()));
        reader_.setKeys(TLS13TrafficKeys(suite_, schedule_->clientHandshakeSecret()));
    }

    // A fresh writer without keys produces an unencrypted record and leaves the state of writer_
    // untouched.
    TLSBytes plainRecord(uint8_t type, const TLSBytes& payload) {
        TLS13RecordWriter plain;
        return plain.write(type, payload);
    }
    // Leaves the transcript alone, unlike handshake(). It suits alerts, data, messages after the
    // handshake and input that is meant to be refused.
    TLSBytes sealed(uint8_t type, const TLSBytes& payload) { return writer_.write(type, payload); }
    // Each sealed record takes the writer's next sequence number, and the operands of `+` are evaluated
    // in no fixed order (g++ takes the right one first), so several records are sealed here, in order.
    TLSBytes sealedInOrder(const std::vector<std::pair<uint8_t, TLSBytes>>& records) {
        TLSBytes out;
        for (const auto& [type, payload] : records) out = out + sealed(type, payload);
        return out;
    }
    // Records the messages in the transcript as well as sealing them. A finished() called
    // afterwards covers them, one called before does not.
    TLSBytes handshake(const TLSBytes& messages) {
        transcript_.update(messages);
        return sealed(TLS13ContentType::handshake, messages);
    }

    TLSBytes encryptedExtensions(const TLSBytes& extensions = {}) { return message(8, u16(extensions.size()) + extensions); }
    // Scheme 0x0403 with a three-byte signature that signs nothing; the shape is valid and the
    // authenticator does not verify it.
    TLSBytes certificateVerify() { return message(15, u16(0x0403) + u16(3) + TLSBytes{1, 2, 3}); }
    // The MAC covers the transcript up to this moment, so every earlier message must already be in
    // it and the Finished itself must not. It needs the schedule that deriveHandshakeKeys()
    // creates.
    TLSBytes finished() {
        return message(20, TLS13KeySchedule::finishedMAC(schedule_->serverHandshakeSecret(), transcript_.current(),
                                                         TLS13Suites::usesSHA384(suite_)));
    }

    // The whole first flight after the ServerHello, in one record.
    TLSBytes flight() {
        const TLSBytes first = encryptedExtensions() + message(11, certificateBody) + certificateVerify();
        // The three messages enter the transcript before the MAC is taken, and the Finished enters
        // it after. Swapping these steps would make the client reject the MAC.
        transcript_.update(first);
        const TLSBytes last = finished();
        transcript_.update(last);
        return sealed(TLS13ContentType::handshake, first + last);
    }

    // Reads the client's second flight (after its ChangeCipherSpec) and switches to application keys.
    std::vector<TLS13Record> readClientFlight(const TLSBytes& bytes) {
        // The caller strips the unencrypted ChangeCipherSpec first and has called
        // noteServerFinished(), since the application keys come from the hash saved there.
        reader_.receive(bytes);
        std::vector<TLS13Record> records;
        while (auto record = reader_.next()) {
            records.push_back(*record);
            // The client's handshake record is the last one under handshake keys. Both directions
            // switch before the next record is asked for, so whatever follows is opened with
            // application keys.
            if (record->contentType == TLS13ContentType::handshake) {
                schedule_->deriveApplicationSecrets(applicationHash_);
                reader_.setKeys(TLS13TrafficKeys(suite_, schedule_->clientApplicationSecret()));
                writer_.setKeys(TLS13TrafficKeys(suite_, schedule_->serverApplicationSecret()));
            }
        }
        return records;
    }
    // Application secrets cover the transcript through the server's Finished, so this must be
    // called right after that message is added and before anything else is.
    void noteServerFinished() { applicationHash_ = transcript_.current(); }
    // Opens everything under the reader's current keys. Where the client changes keys in the
    // middle of the bytes, step through reader() instead and set the next keys at the KeyUpdate.
    std::vector<TLS13Record> read(const TLSBytes& bytes) {
        reader_.receive(bytes);
        std::vector<TLS13Record> records;
        while (auto record = reader_.next()) records.push_back(*record);
        return records;
    }
    TLS13RecordReader& reader() { return reader_; }
    TLS13RecordWriter& writer() { return writer_; }

private:
    TLS13Client& client_;
    TLS13CipherSuite suite_;
    platform::crypto::X25519::PrivateKey key_;
    TLS13TranscriptHash transcript_;
    // Empty until deriveHandshakeKeys(); finished() and readClientFlight() dereference it without
    // a check.
    std::optional<TLS13KeySchedule> schedule_;
    TLS13RecordWriter writer_;
    TLS13RecordReader reader_;
    TLSBytes applicationHash_;
};

// The defaults give a client with no ALPN and a key limit no test reaches. KeyUpdatesBothWays
// lowers the limit to 2, and only the hybrid test passes a kem key.
std::unique_ptr<TLS13Client> makeClient(std::vector<TLSBytes> alpn = {}, uint64_t recordsPerKey = 1u << 24,
                                        std::optional<platform::crypto::MLKEM768::PrivateKey> kem = std::nullopt) {
    auto hello = TLS13ClientHello::make("example.com", std::move(kem), ProxyCodecEnvironment::system(), alpn);
    return std::make_unique<TLS13Client>(std::move(hello), std::make_shared<RecordingAuthenticator>(), std::nullopt,
                                         recordsPerKey);
}

// Hands over the bytes and collects events until none is left. A TLS13Error passes through to the
// caller, and the events gathered before it are lost; readInPieces() exists for tests that need
// them.
std::vector<TLS13Client::Event> drain(TLS13Client& client, const TLSBytes& bytes) {
    client.receive(bytes);
    std::vector<TLS13Client::Event> events;
    while (auto event = client.nextEvent()) events.push_back(std::move(*event));
    return events;
}

// Checks two things at once: the error that was thrown, which it returns for comparison, and that
// the client marked itself as failed.
TLS13Error failure(TLS13Client& client, const TLSBytes& bytes) {
    const TLS13Error error = errorOf([&] { drain(client, bytes); });
    EXPECT_TRUE(client.hasFailed());
    return error;
}

// Starts the client and hands it a valid ServerHello; both sides then hold the handshake keys.
void passServerHello(TLS13Client& client, ScriptedServer& server) {
    // The order matters: the client must have started before it can take a ServerHello, and the
    // server can derive keys only once serverHello() has filled its transcript.
    client.start();
    drain(client, server.plainRecord(22, server.serverHello({})));
    server.deriveHandshakeKeys();
}

// Runs a whole handshake; returns the client's second flight as the server read it.
std::vector<TLS13Record> establish(TLS13Client& client, ScriptedServer& server) {
    passServerHello(client, server);
    // The flight goes into the transcript in this statement, so that finished() below covers it.
    const TLSBytes flight = server.handshake(server.encryptedExtensions() + message(11, certificateBody) +
                                             server.certificateVerify());
    const TLSBytes finished = server.finished();
    // Sealed in a statement of its own because it needs the sequence number after the flight's. It
    // also adds the Finished to the transcript, which noteServerFinished() then captures.
    const TLSBytes finishedRecord = server.handshake(finished);
    server.noteServerFinished();
    const auto events = drain(client, flight + finishedRecord);
    // The client's second flight has to come out before the news that the connection is
    // established.
    EXPECT_EQ(events.size(), 2u);
    // EXPECT does not stop the function, so this keeps the indexing below in bounds.
    if (events.size() != 2) return {};
    EXPECT_EQ(events[0].kind, TLS13Client::Event::Kind::send);
    EXPECT_EQ(events[1].kind, TLS13Client::Event::Kind::established);
    // An unencrypted ChangeCipherSpec record: type 0x14, version 0303, length 1, payload 01. These
    // six bytes are cut off before the server opens the rest.
    EXPECT_EQ(toHex(TLSByteView(events[0].bytes).first(6)), "140303000101");
    return server.readClientFlight(TLSBytes(events[0].bytes.begin() + 6, events[0].bytes.end()));
}

TEST(TLS13ClientTest, CompletesAHandshakeAndExchangesData) {
    // Each suite gets a fresh pair, since both ends keep keys, sequence numbers and a transcript
    // that cannot be reused.
    for (TLS13CipherSuite suite : TLS13Suites::all) {
        auto client = makeClient();
        ScriptedServer server(*client, suite);
        const auto flight = establish(*client, server);
        ASSERT_EQ(flight.size(), 1u);
        // The first payload byte is the message type. A 20 here means that no Certificate was
        // sent, as the server did not ask for one.
        EXPECT_EQ(flight[0].payload.front(), 20) << "only the client's Finished";
        EXPECT_TRUE(client->isEstablished());
        EXPECT_EQ(client->negotiated()->suite, suite);
        EXPECT_EQ(client->certificates(), std::vector<TLSBytes>{certificateDER});

        const auto records = server.read(client->write(TLSBytes{'h', 'i'}));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload, (TLSBytes{'h', 'i'}));
        // Tickets are ignored, empty application records dropped, data handed up.
        const auto events =
            drain(*client, server.sealedInOrder({{22, message(4, TLSBytes(9, 1))}, {23, {}}, {23, TLSBytes{'o', 'k'}}}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, TLS13Client::Event::Kind::data);
        EXPECT_EQ(events[0].bytes, (TLSBytes{'o', 'k'}));
    }
}

TEST(TLS13ClientTest, ServerHelloChecks) {
    using Shape = ScriptedServer::HelloShape;
    // A HelloRetryRequest has the same message type as a ServerHello, and only this fixed random
    // tells them apart.
    TLSBytes hrr = hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
    TLSBytes downgraded(32, 7);
    // The downgrade mark takes the last eight of the random's 32 bytes, 24 to 31. With the version
    // extension also left out, it turns the plain "older version" error into the one with the
    // mark.
    std::copy_n(hex("444f574e47524401").begin(), 8, downgraded.begin() + 24);
    const struct {
        const char* what;
        Shape shape;
        TLS13Error error;
        uint8_t alert;
    } cases[] = {
        {"a HelloRetryRequest", {hrr}, TLS13Error::helloRetryRequest(), 40},
        {"TLS 1.2 with the downgrade mark", {downgraded, std::nullopt}, TLS13Error::olderVersion(true), 47},
        {"TLS 1.2", {TLSBytes(32, 1), std::nullopt}, TLS13Error::olderVersion(false), 70},
        {"another version", {TLSBytes(32, 1), 0x0303}, TLS13Error::illegalParameter("version 0x0303"), 47},
        {"an unoffered group", {TLSBytes(32, 1), 0x0304, 0x11ec}, TLS13Error::illegalParameter("group 0x11ec"), 47},
        {"an unknown suite", {TLSBytes(32, 1), 0x0304, 0x001d, std::nullopt, std::nullopt, 0x1304},
         TLS13Error::illegalParameter("cipher suite 0x1304"), 47},
        {"a short X25519 share", {TLSBytes(32, 1), 0x0304, 0x001d, TLSBytes(31, 9)},
         TLS13Error::illegalParameter("an X25519 share that gives no secret"), 47},
        {"a share of small order", {TLSBytes(32, 1), 0x0304, 0x001d, TLSBytes(32, 0)},
         TLS13Error::illegalParameter("an X25519 share that gives no secret"), 47},
    };
    for (const auto& c : cases) {
        auto client = makeClient();
        ScriptedServer server(*client);
        client->start();
        // The record is unencrypted, because no keys exist before a ServerHello is accepted.
        const TLS13Error error = failure(*client, server.plainRecord(22, server.serverHello(c.shape)));
        EXPECT_EQ(error, c.error) << c.what << ": " << error.description();
        const auto alert = client->alertRecord(error);
        ASSERT_TRUE(alert) << c.what;
        // The alert is unencrypted for the same reason: type 0x15, version 0303, length 2, level 2
        // for fatal, then the code. Alert 47, for instance, ends in 2f.
        EXPECT_EQ(toHex(*alert), "150303000202" + toHex(TLSBytes{c.alert})) << c.what;
        // Asking again for the same error yields nothing.
        EXPECT_FALSE(client->alertRecord(error)) << "only one alert";
    }

    // One byte of the echoed session id differs.
    auto client = makeClient();
    ScriptedServer server(*client);
    client->start();
    // The same 32 bytes that serverHello() would echo by default, with one bit then flipped so
    // that the length stays right and only the comparison can fail.
    TLSBytes echoed(client->hello().message.begin() + 39, client->hello().message.begin() + 71);
    echoed[5] ^= 1;
    EXPECT_EQ(failure(*client, server.plainRecord(22, server.serverHello({TLSBytes(32, 1), 0x0304, 0x001d, std::nullopt, echoed}))),
              TLS13Error::illegalParameter("a session id that is not the client's"));
}

TEST(TLS13ClientTest, MessagesMustEndTheirRecordsWhereTheKeysChange) {
    {
        auto client = makeClient();
        ScriptedServer server(*client);
        client->start();
        const TLSBytes sh = server.serverHello({});
        // Whatever follows a ServerHello is protected with new keys, so bytes sharing its
        // unencrypted record must be refused rather than read as the next message.
        EXPECT_EQ(failure(*client, server.plainRecord(22, sh + server.encryptedExtensions())),
                  TLS13Error::unexpectedMessage("handshake data after the ServerHello in its record"));
    }
    {
        // A ChangeCipherSpec between ServerHello and EncryptedExtensions is dropped; with payload 01 01 it is refused.
        auto client = makeClient();
        ScriptedServer server(*client);
        client->start();
        drain(*client, server.plainRecord(22, server.serverHello({})) + hex("140303000101"));
        EXPECT_EQ(failure(*client, hex("14030300020101")), TLS13Error::unexpectedMessage("ChangeCipherSpec"));
    }
    {
        // A handshake message spread over records may not be interrupted by another type.
        auto client = makeClient();
        ScriptedServer server(*client);
        client->start();
        const TLSBytes sh = server.serverHello({});
        // Ten bytes are the four-byte header and six bytes of body, so the client is left waiting
        // in the middle of a message.
        drain(*client, server.plainRecord(22, TLSBytes(sh.begin(), sh.begin() + 10)));
        // The same record that is dropped between messages in the block above is an error here,
        // because a message is still incomplete.
        EXPECT_EQ(failure(*client, hex("140303000101")),
                  TLS13Error::unexpectedMessage("a record of type 20 inside a handshake message"));
    }
}

TEST(TLS13ClientTest, HandshakeMessagesAreBoundedOnTheirHeader) {
    // The limit depends on the type: 262144 bytes for both kinds of certificate message (11 and
    // 25), 65536 for EncryptedExtensions (8). The rows sit at a limit or one byte past it.
    const struct {
        uint8_t type;
        std::size_t length;
        bool refused;
    } cases[] = {{11, 262144, false}, {11, 262145, true}, {25, 262145, true}, {8, 65536, false}, {8, 65537, true}};
    for (const auto& c : cases) {
        auto client = makeClient();
        ScriptedServer server(*client);
        passServerHello(*client, server);
        // Only the four header bytes are sent, so a refusal has to come from the announced length,
        // before any body is buffered.
        const TLSBytes header = TLSBytes{c.type} + u24(c.length);
        if (c.refused) {
            EXPECT_EQ(failure(*client, server.sealed(22, header)), TLS13Error::handshakeMessageTooLong(c.length));
        } else {
            // An allowed length gives neither an event nor a failure; the client waits for the
            // body. That holds even for type 11, which is not due yet, so order is not judged on
            // the header alone.
            EXPECT_TRUE(drain(*client, server.sealed(22, header)).empty());
            EXPECT_FALSE(client->hasFailed());
        }
    }
}

TEST(TLS13ClientTest, EncryptedExtensionsAndCertificateChecks) {
    const TLSBytes h2 = {'h', '2'};
    // Despite its name this holds bytes, not a function: the lambda is called on the spot. The
    // result is a certificate body whose entry carries the empty extension 0x2a, four bytes long,
    // so the list length is 5 + 5 + 4 = 14.
    const TLSBytes entryWith = [](const TLSBytes& extensions) {
        return TLSBytes{0} + u24(certificateDER.size() + 5 + extensions.size()) + u24(certificateDER.size()) +
               certificateDER + u16(extensions.size()) + extensions;
    }(extension(0x2a, {}));
    // Rows that test something after EncryptedExtensions begin with an empty one, message(8,
    // u16(0)), to bring the client to the state in which the message under test is read.
    const struct {
        const char* what;
        TLSBytes messages;
        TLS13Error error;
    } cases[] = {
        {"ALPN not offered", encrypted(extension(16, u16(3) + TLSBytes{2} + h2)),
         TLS13Error::illegalParameter("an ALPN protocol not offered")},
        {"two ALPN protocols", encrypted(extension(16, u16(6) + TLSBytes{2} + h2 + TLSBytes{2} + h2)),
         TLS13Error::malformed("EncryptedExtensions")},
        {"an unknown extension", encrypted(extension(0x2b, {})), TLS13Error::unsupportedExtension(0x2b)},
        {"an extension twice", encrypted(extension(10, {}) + extension(10, {})),
         TLS13Error::illegalParameter("a second extension 0x000a")},
        {"a server_name with content", encrypted(extension(0, {1})), TLS13Error::malformed("EncryptedExtensions")},
        {"empty trust anchors", encrypted(extension(51764, u16(0))), TLS13Error::malformed("EncryptedExtensions")},
        {"a certificate request context",
         message(8, u16(0)) + message(13, TLSBytes{1, 9} + u16(8) + extension(13, u16(2) + u16(0x0403))),
         TLS13Error::illegalParameter("a certificate request context in the handshake")},
        {"a certificate request without schemes", message(8, u16(0)) + message(13, TLSBytes{0} + u16(4) + extension(5, {})),
         TLS13Error::missingExtension("CertificateRequest")},
        {"a second certificate request",
         message(8, u16(0)) + message(13, TLSBytes{0} + u16(8) + extension(13, u16(2) + u16(0x0403))) +
             message(13, TLSBytes{0} + u16(8) + extension(13, u16(2) + u16(0x0403))),
         TLS13Error::unexpectedMessage("handshake message 13")},
        {"an empty certificate list", message(8, u16(0)) + message(11, TLSBytes{0, 0, 0, 0}),
         TLS13Error::malformed("an empty certificate list")},
        {"an unknown certificate extension", message(8, u16(0)) + message(11, entryWith), TLS13Error::unsupportedExtension(0x2a)},
        {"a Finished before the certificate", message(8, u16(0)) + message(20, TLSBytes(32, 0)),
         TLS13Error::unexpectedMessage("handshake message 20")},
    };
    for (const auto& c : cases) {
        // The client offers only http/1.1, so the h2 in the first row is a protocol it did not ask
        // for.
        auto client = makeClient({{'h', 't', 't', 'p', '/', '1', '.', '1'}});
        ScriptedServer server(*client);
        passServerHello(*client, server);
        const TLS13Error error = failure(*client, server.handshake(c.messages));
        EXPECT_EQ(error, c.error) << c.what << ": " << error.description();
        // Alerts go out encrypted once the handshake keys exist.
        const auto alert = client->alertRecord(error);
        ASSERT_TRUE(alert);
        // An encrypted record shows type 23 on the outside whatever it carries, so the alert is
        // recognisable only once opened.
        EXPECT_EQ((*alert)[0], 23) << c.what;
        // The handshake never finished, so the server's reader still holds the client's handshake
        // keys, which are the ones the alert must be sealed with.
        const auto seen = server.read(*alert);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, (TLSBytes{2, *error.alert()})) << c.what;
    }
}

TLSBytes brotli(const TLSBytes& input) {
    // Compressed output can be longer than a tiny input, so 64 spare bytes are allowed. `size`
    // goes in as the capacity and comes back as the length written.
    TLSBytes out(input.size() + 64);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      input.data(), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(TLS13ClientTest, CompressedCertificatesDecodeToExactlyTheirAnnouncedLength) {
    const TLSBytes compressed = brotli(certificateBody);
    // The body is 14 bytes, so the first three rows announce 14, 15 and 13: one byte off in either
    // direction is refused. In the last row the announced 262145 is also wrong for the data, yet
    // the error is about length, so the limit is checked before the decoded size.
    const struct {
        std::size_t announced;
        uint16_t algorithm;
        std::optional<TLS13Error> error;
    } cases[] = {
        {certificateBody.size(), 2, std::nullopt},
        {certificateBody.size() + 1, 2, TLS13Error::badCompressedCertificate()},
        {certificateBody.size() - 1, 2, TLS13Error::badCompressedCertificate()},
        {certificateBody.size(), 1, TLS13Error::illegalParameter("certificate compression 0x0001")},
        {262145, 2, TLS13Error::handshakeMessageTooLong(262145)},
    };
    for (const auto& c : cases) {
        auto client = makeClient();
        ScriptedServer server(*client);
        passServerHello(*client, server);
        // The body is the algorithm, the decoded length in three bytes, the compressed length in
        // three bytes, then the data. Algorithm 2 is brotli.
        const TLSBytes compressedMessage =
            message(25, u16(c.algorithm) + u24(c.announced) + u24(compressed.size()) + compressed);
        if (c.error) {
            EXPECT_EQ(failure(*client, server.handshake(server.encryptedExtensions() + compressedMessage)), *c.error);
            continue;
        }
        // The transcript takes the compressed message as sent, not the certificate inside it. The
        // Finished below matches only if the client hashes the same bytes.
        const TLSBytes flight = server.handshake(server.encryptedExtensions() + compressedMessage + server.certificateVerify());
        const TLSBytes finished = server.handshake(server.finished());
        EXPECT_EQ(drain(*client, flight + finished).size(), 2u);
        EXPECT_TRUE(client->receivedCompressedCertificate());
        EXPECT_EQ(client->certificates(), std::vector<TLSBytes>{certificateDER});
    }
}

TEST(TLS13ClientTest, AWrongFinishedFails) {
    auto client = makeClient();
    ScriptedServer server(*client);
    passServerHello(*client, server);
    const TLSBytes flight = server.handshake(server.encryptedExtensions() + message(11, certificateBody) +
                                             server.certificateVerify());
    TLSBytes finished = server.finished();
    // One bit of the last MAC byte changes, so the message is still well formed and only the
    // comparison can fail. The altered message is what enters the transcript, which no longer
    // matters here.
    finished.back() ^= 1;
    EXPECT_EQ(failure(*client, flight + server.handshake(finished)), TLS13Error::finishedMismatch());
    // A failed client reads nothing more.
    EXPECT_FALSE(client->nextEvent());
    EXPECT_EQ(errorOf([&] { client->write(TLSBytes{1}); }), TLS13Error::notWritable());
}

TEST(TLS13ClientTest, AnswersACertificateRequestWithoutAnIdentityWithAnEmptyCertificate) {
    auto client = makeClient();
    ScriptedServer server(*client);
    passServerHello(*client, server);
    // An empty context and eight bytes of extensions: a four-byte extension header, a two-byte
    // list length and the one scheme 0x0403.
    const TLSBytes request = message(13, TLSBytes{0} + u16(8) + extension(13, u16(2) + u16(0x0403)));
    // The request belongs between EncryptedExtensions and the certificate; the client refuses it
    // elsewhere or twice.
    const TLSBytes flight = server.handshake(server.encryptedExtensions() + request + message(11, certificateBody) +
                                             server.certificateVerify());
    const TLSBytes finished = server.handshake(server.finished());
    server.noteServerFinished();
    const auto events = drain(*client, flight + finished);
    ASSERT_EQ(events.size(), 2u);
    const auto records = server.readClientFlight(TLSBytes(events[0].bytes.begin() + 6, events[0].bytes.end()));
    ASSERT_EQ(records.size(), 1u);
    // Type 0b, length 4, an empty context and a list length of zero.
    EXPECT_EQ(toHex(TLSByteView(records[0].payload).first(8)), "0b00000400000000");
    // Index 8 is where the next message starts, after four header bytes and four body bytes.
    EXPECT_EQ(records[0].payload[8], 20) << "the Finished follows, no CertificateVerify";
    EXPECT_FALSE(client->presentedClientCertificate());
}

TEST(TLS13ClientTest, KeyUpdatesBothWays) {
    // A limit of two records per key makes the client change its sending keys after little data.
    auto client = makeClient({}, 2);
    ScriptedServer server(*client);
    establish(*client, server);

    // Three pieces with two records per key: record, record, KeyUpdate, record.
    const TLSBytes big(2 * 16384 + 1, 'x');
    // The records are taken one at a time rather than with read(), because the last one is sealed
    // with keys that only apply after the KeyUpdate.
    server.reader().receive(client->write(big));
    std::vector<uint8_t> types;
    while (auto record = server.reader().next()) {
        types.push_back(record->contentType);
        if (record->contentType == 22) {
            // Type 0x18, length 1, value 0: the client announces new keys without asking for the
            // same in return.
            EXPECT_EQ(toHex(record->payload), "1800000100");
            server.reader().setKeys(server.reader().keys()->next());
        }
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{23, 23, 22, 23}));

    // update_requested makes the client answer with a KeyUpdate of its own.
    const TLSBytes request = server.sealed(22, hex("1800000101"));
    // The request goes out under the old keys and the writer moves on straight after, so the data
    // that follows already uses the next ones.
    server.writer().setKeys(server.writer().keys()->next());
    const auto events = drain(*client, request + server.sealed(23, TLSBytes{'n', 'e', 'w'}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, TLS13Client::Event::Kind::send);
    // A KeyUpdate is sealed with the keys it retires, so the reader opens this answer with the
    // keys it has.
    const auto answer = server.read(events[0].bytes);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(toHex(answer[0].payload), "1800000100");
    EXPECT_EQ(events[1].bytes, (TLSBytes{'n', 'e', 'w'}));

    // Only 0 and 1 are defined as request values.
    EXPECT_EQ(failure(*client, server.sealed(22, hex("1800000102"))), TLS13Error::illegalParameter("KeyUpdate request 2"));
}

// What a client made of one server stream handed over in pieces: its data, the payloads of what it
// sent back, whether the server closed, and the failure it ended with.
struct ReadOutcome {
    TLSBytes data;
    std::vector<std::string> sent;
    bool closed = false;
    std::optional<TLS13Error> error;
};

// Feeds the stream in slices of `piece` bytes and stops at the first error. The server is needed
// to open what the client sends back.
ReadOutcome readInPieces(TLS13Client& client, ScriptedServer& server, const TLSBytes& stream, std::size_t piece,
                         bool inBulk) {
    ReadOutcome outcome;
    for (std::size_t at = 0; at < stream.size() && !outcome.error; at += piece) {
        // A copy of its own for each slice, with the last one cut short at the end of the stream.
        TLSBytes bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece)));
        try {
            // When receiveApplicationData() returns true, `bytes` holds the opened data. When it
            // returns false, the same buffer goes through the ordinary receive().
            if (inBulk && client.receiveApplicationData(bytes)) outcome.data.insert(outcome.data.end(), bytes.begin(), bytes.end());
            else client.receive(bytes);
            // Events are drained after either path, as both may leave some waiting.
            while (auto event = client.nextEvent()) {
                if (event->kind == TLS13Client::Event::Kind::data)
                    outcome.data.insert(outcome.data.end(), event->bytes.begin(), event->bytes.end());
                if (event->kind == TLS13Client::Event::Kind::send)
                    for (const auto& record : server.read(event->bytes)) outcome.sent.push_back(toHex(record.payload));
                if (event->kind == TLS13Client::Event::Kind::closeNotify) outcome.closed = true;
            }
        } catch (const TLS13Error& error) {
            // The outcome outlives the exception, so data delivered before the failure can still
            // be compared.
            outcome.error = error;
        }
    }
    return outcome;
}

// Whole reads opened at once give what record-by-record reading gives, wherever the reads are cut:
// inside a header, inside a body, at a boundary, across a change of keys, after the end.
TEST(TLS13ClientTest, ReadingInBulkMatchesReadingRecordByRecord) {
    const TLSBytes full(16384, 'f');
    const TLSBytes some(5000, 's');
    struct Case {
        const char* name;
        // A function rather than bytes, because every run has its own server and its records must
        // be sealed with that server's keys.
        std::function<TLSBytes(ScriptedServer&)> stream;
        TLSBytes data;
        bool closed;
        std::optional<TLS13Error> error;
        std::vector<std::string> sent;
    };
    // The last row's header announces 0x4101, or 16641 bytes: one more than the 16384 of content
    // plus 256 of expansion that TLS 1.3 permits. Only nine body bytes follow it, so the header
    // alone must be enough for the refusal.
    const std::vector<Case> cases = {
        {"data only",
         [&](ScriptedServer& server) {
             return server.sealedInOrder({{23, full}, {23, {'a'}}, {23, {}}, {23, some}, {23, full}});
         },
         full + TLSBytes{'a'} + some + full, false, std::nullopt, {}},
        {"a ticket, a key update asked for, close_notify and bytes after it",
         [&](ScriptedServer& server) {
             TLSBytes out = server.sealedInOrder({{23, some}, {22, message(4, TLSBytes(9, 1))}, {23, {'b'}}});
             out = out + server.sealed(22, hex("1800000101"));
             // The two records sealed next must use the new keys, so the switch has to stand
             // between the statements.
             server.writer().setKeys(server.writer().keys()->next());
             out = out + server.sealedInOrder({{23, full}, {21, {1, 0}}});
             // A record that could not be opened. The case expects no error, which shows that
             // reading stopped at close_notify.
             return out + TLSBytes{23, 3, 3, 0, 17} + TLSBytes(17, 0);
         },
         some + TLSBytes{'b'} + full, true, std::nullopt, {"1800000100"}},
        {"a record that does not open, behind data",
         [&](ScriptedServer& server) {
             TLSBytes out = server.sealedInOrder({{23, some}, {23, {'c'}}, {23, some}});
             // An encrypted record adds 5 header bytes, 1 type byte and a 16-byte tag, so the
             // first one ends at 5 + 5000 + 17 = 5022. Index 5033 is then 11 bytes into the second
             // record, past its header and in its tag. That record fails, so 'c' is not delivered
             // and the third is not reached.
             out[5 + some.size() + 22 + 6] ^= 1;
             return out;
         },
         some, false, TLS13Error::badRecordMAC(), {}},
        {"a header announcing too much",
         [&](ScriptedServer& server) { return server.sealed(23, some) + TLSBytes{23, 3, 3, 0x41, 0x01} + TLSBytes(9, 0); },
         some, false, TLS13Error::recordOverflow(0x4101), {}},
    };
    for (const Case& c : cases) {
        // One and three bytes cut inside headers. A full record is 5 + 16384 + 17 = 16406 bytes,
        // so that size lands on a boundary, 16389 stops just short of the type byte and tag, and
        // the largest hands over the whole stream at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{16389},
                                        std::size_t{16406}, std::size_t{20000}, std::size_t{1} << 20}) {
            for (const bool inBulk : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + (inBulk ? ", in bulk" : ""));
                auto client = makeClient();
                ScriptedServer server(*client);
                // A new handshake for each combination, since a stream uses up sequence numbers
                // and may end or break the connection.
                establish(*client, server);
                const ReadOutcome outcome = readInPieces(*client, server, c.stream(server), piece, inBulk);
                EXPECT_EQ(outcome.data, c.data);
                EXPECT_EQ(outcome.closed, c.closed);
                EXPECT_EQ(outcome.error, c.error);
                EXPECT_EQ(outcome.sent, c.sent);
                EXPECT_EQ(client->hasFailed(), c.error.has_value());
            }
        }
    }
}

TEST(TLS13ClientTest, AlertsAndClosing) {
    {
        auto client = makeClient();
        ScriptedServer server(*client);
        establish(*client, server);
        // user_canceled is ignored; close_notify ends reading, so the record after it is never opened.
        const auto events =
            drain(*client, server.sealedInOrder({{21, {1, 90}}, {21, {1, 0}}}) + TLSBytes{23, 3, 3, 0, 17} + TLSBytes(17, 0));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, TLS13Client::Event::Kind::closeNotify);
        EXPECT_TRUE(client->peerClosed());
        EXPECT_FALSE(client->hasFailed());
        // The server's close ends only the reading side; the client can still send its own
        // close_notify, once.
        const TLSBytes close = client->closeNotifyRecord();
        const auto seen = server.read(close);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, (TLSBytes{1, 0}));
        EXPECT_TRUE(client->closeNotifyRecord().empty());
        EXPECT_FALSE(client->alertRecord(TLS13Error::badRecordMAC())) << "closed already";
        EXPECT_EQ(errorOf([&] { client->write(TLSBytes{1}); }), TLS13Error::notWritable());
    }
    {
        auto client = makeClient();
        ScriptedServer server(*client);
        establish(*client, server);
        // An alert is exactly two bytes, so a third makes it malformed even though the first two
        // are plausible.
        EXPECT_EQ(failure(*client, server.sealed(21, {2, 0, 0})), TLS13Error::malformed("alert"));
    }
    {
        // close_notify before the handshake ends is a failure; so is any fatal alert.
        auto client = makeClient();
        client->start();
        // Unencrypted, level 1 and code 0. The low level does not help: closing this early would
        // cut the handshake off.
        EXPECT_EQ(failure(*client, hex("15030300020100")), TLS13Error::alertReceived(0));
        EXPECT_EQ(errorOf([&] { client->start(); }), TLS13Error::unexpectedMessage("a second start"));
    }
    {
        auto client = makeClient();
        EXPECT_EQ(errorOf([&] { client->write(TLSBytes{1}); }), TLS13Error::notWritable());
        // Before the handshake there is nothing to close, so an empty record comes back instead of
        // an error.
        EXPECT_TRUE(client->closeNotifyRecord().empty());
        client->start();
        // Type 23 arriving without encryption while the client still waits for a ServerHello.
        EXPECT_EQ(failure(*client, hex("170303000101")), TLS13Error::unexpectedMessage("application data during the handshake"));
    }
}

TEST(TLS13ClientTest, TheHybridGroupCombinesBothSecrets) {
    tlstest::StandInMLKEMScope kem;
    for (const bool valid : {true, false}) {
        auto client = makeClient({}, 1u << 24, platform::crypto::MLKEM768::PrivateKey::generate());
        ScriptedServer server(*client);
        // A key pair other than the server's built-in one, so the share has to be passed to
        // serverHello() explicitly.
        const platform::crypto::X25519::PrivateKey serverKey(TLSBytes(32, 0x24));
        TLSBytes ciphertext(1088, 0x61);
        const TLSBytes share = ciphertext + serverKey.publicKey();
        client->start();
        // A valid share is 1088 ciphertext bytes and a 32-byte X25519 key, 1120 in all; the other
        // case is one byte short.
        const TLSBytes sh = server.serverHello({TLSBytes(32, 1), 0x0304, 0x11ec, valid ? share : TLSBytes(1119, 0x61)});
        if (!valid) {
            EXPECT_EQ(failure(*client, server.plainRecord(22, sh)),
                      TLS13Error::illegalParameter("an X25519MLKEM768 share of 1119 bytes"));
            continue;
        }
        drain(*client, server.plainRecord(22, sh));
        // The stand-in's secret (ciphertext bytes XOR 0x5a) comes first, the X25519 secret second.
        TLSBytes secret(32, 0x61 ^ 0x5a);
        // The hybrid group has its own X25519 key in the hello. Using x25519Key here would give a
        // secret the client does not compute.
        const TLSBytes x25519 = serverKey.sharedSecret(client->hello().hybridX25519Key->publicKey()).sharedSecret.copyBytes();
        server.deriveHandshakeKeys(secret + x25519);
        const TLSBytes flight = server.flight();
        // The flight opens only if both ends joined the two secrets in the same order, so the two
        // events confirm the combination.
        const auto events = drain(*client, flight);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(client->negotiated()->group, 0x11ec);
    }
}

} // namespace
} // namespace muvelo
