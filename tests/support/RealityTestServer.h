#pragma once

// Header-only, for tests and benchmarks (no test framework): a REALITY server on 127.0.0.1. It opens the
// sealed session id of each ClientHello with its X25519 private key and accepts only its own short ids; a
// client it accepts gets a TLS 1.3 handshake with the throw-away Ed25519 certificate that proves the
// server's key, then has every application record echoed, or is handed to the application behind it (a
// VLESS server, say) as a ServerStream. Any other hello is relayed, byte for byte both ways, to the
// fallback server (a real web server in production, openssl s_server here), as a REALITY server does.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/Curve25519.h"
#include "platform/crypto/KeyDerivation.h"
#include "shared/protocols/tls/TLS13Authentication.h"
#include "platform/tls/TLS13Error.h"
#include "platform/tls/TLS13Records.h"
#include "tests/support/RealityCertificates.h"
#include "tests/support/ServerStream.h"
#include "tests/support/TcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace muvelo::realitytest {

// What a REALITY server reads from the session id of a ClientHello: the authentication key from its
// X25519 share and the 16 bytes the client sealed (version, time, short id); none when it does not open.
struct OpenedSessionID {
    platform::crypto::SecureBytes authKey;
    Bytes plaintext;
};

// `message` is the ClientHello handshake message, `x25519Share` its X25519 key share.
inline std::optional<OpenedSessionID> openSessionID(const platform::crypto::X25519::PrivateKey& serverKey,
                                                    const Bytes& message, const Bytes& x25519Share) {
    namespace crypto = platform::crypto;
    // type, length, version, random, then the session id's length and the session id.
    if (message.size() < 71 || message[38] != 32) return std::nullopt;
    const ByteView random = ByteView(message).subspan(6, 32);
    const ByteView sessionID = ByteView(message).subspan(39, 32);
    const crypto::X25519::Agreement agreement = serverKey.sharedSecret(x25519Share);
    if (agreement.outcome != crypto::X25519::Agreement::Outcome::ok) return std::nullopt;
    static const uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    OpenedSessionID opened{crypto::HKDF::deriveKey(crypto::DigestAlgorithm::sha256, agreement.sharedSecret.view(),
                                                   random.first(20), info, 32),
                           {}};
    Bytes zeroed = message;
    std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
    try {
        crypto::AESGCM aead(opened.authKey.view());
        opened.plaintext = aead.open(random.subspan(20), sessionID.first(16), sessionID.subspan(16), zeroed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return opened;
}

// An accepted client after the handshake, one record at a time: the bytes after the record last read
// stay unparsed, for a raw read.
class RealityServerStream final : public testsupport::ServerStream {
public:
    RealityServerStream(int fd, TLS13RecordReader& reader, TLS13RecordWriter& writer, Bytes pending)
        : fd_(fd), reader_(reader), writer_(writer), pending_(std::move(pending)) {}

    int socket() const override { return fd_; }
    bool hasBuffered() override { return raw_ ? !pending_.empty() : wholeRecord().has_value(); }
    std::optional<Bytes> read() override {
        if (raw_) {
            if (pending_.empty() && !receive()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        for (;;) {
            std::optional<std::size_t> length;
            while (!(length = wholeRecord()))
                if (!receive()) return std::nullopt;
            reader_.receive(ByteView(pending_).first(*length));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
            std::optional<TLS13Record> record;
            try {
                record = reader_.next();
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (!record || record->contentType == TLS13ContentType::alert) return std::nullopt;
            if (record->contentType == TLS13ContentType::applicationData) return std::move(record->payload);
        }
    }
    bool write(const Bytes& bytes) override {
        return testsupport::sendWhole(fd_, writer_.write(TLS13ContentType::applicationData, bytes));
    }
    void readRaw() override { raw_ = true; }
    bool writeRaw(const Bytes& bytes) override { return testsupport::sendWhole(fd_, bytes); }

private:
    // The length of the whole record at the front of what came, header included.
    std::optional<std::size_t> wholeRecord() const {
        if (pending_.size() < TLS13RecordLimits::headerByteCount) return std::nullopt;
        const std::size_t length = TLS13RecordLimits::headerByteCount + (std::size_t(pending_[3]) << 8 | pending_[4]);
        if (pending_.size() < length) return std::nullopt;
        return length;
    }
    bool receive() {
        uint8_t buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.insert(pending_.end(), buffer, buffer + n);
        return true;
    }

    const int fd_;
    TLS13RecordReader& reader_;
    TLS13RecordWriter& writer_;
    Bytes pending_;
    bool raw_ = false;
};

class RealityTestServer {
public:
    struct Settings {
        Bytes privateKey;             // X25519, 32 bytes
        std::vector<Bytes> shortIDs;  // accepted short ids, each of at most 8 bytes
        uint16_t fallbackPort = 0;
        TLS13CipherSuite suite = TLS13CipherSuite::aes128GCM;
        // As a Vision server does: after echoing the first application record, the text follows
        // unprotected in the same write, and from then on the raw stream is echoed as it comes.
        std::optional<std::string> rawAfterFirstRecord;
        // Takes each accepted client after the handshake, in place of the echo.
        std::function<void(testsupport::ServerStream&)> application;
    };

    explicit RealityTestServer(Settings settings, int connections = 1)
        : settings_(std::move(settings)), key_(settings_.privateKey),
          peer_([this](int fd) { serve(fd); }, connections) {}

    uint16_t port() const { return peer_.port(); }
    const Bytes& publicKey() const { return key_.publicKey(); }
    int authenticated() const { return authenticated_; }
    int relayed() const { return relayed_; }

private:
    struct Hello {
        Bytes record;   // as received, header included
        Bytes message;  // the handshake message
        Bytes random;
        Bytes sessionID;
        std::optional<Bytes> x25519Share;
    };

    void serve(int fd) {
        timeval timeout{60, 0};  // a deadline for a stuck client, far beyond any loaded machine's delay
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::optional<Hello> hello = readHello(fd);
        if (!hello) return;
        if (auto authKey = authenticate(*hello)) {
            ++authenticated_;
            try {
                handshakeAndEcho(fd, *hello, *authKey);
            } catch (const std::exception&) {
            }
        } else {
            ++relayed_;
            relay(fd, hello->record);
        }
    }

    static bool readExactly(int fd, Bytes& into, std::size_t count) {
        const std::size_t start = into.size();
        into.resize(start + count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::recv(fd, into.data() + start + done, count - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static void sendAll(int fd, const Bytes& bytes) { testsupport::sendWhole(fd, bytes); }

    // One ClientHello in one record, as the client under test sends it.
    static std::optional<Hello> readHello(int fd) {
        Hello hello;
        if (!readExactly(fd, hello.record, 5) || hello.record[0] != TLS13ContentType::handshake) return std::nullopt;
        const std::size_t length = std::size_t(hello.record[3]) << 8 | hello.record[4];
        if (length > TLS13RecordLimits::plaintext || !readExactly(fd, hello.record, length)) return std::nullopt;
        hello.message.assign(hello.record.begin() + 5, hello.record.end());
        try {
            TLSReader message(hello.message, "ClientHello");
            if (message.readByte() != 1 || message.readNumber(3) != message.remaining()) return std::nullopt;
            message.readUInt16();
            hello.random = message.read(32);
            TLSReader sessionID = message.readVector(1);
            hello.sessionID = sessionID.read(sessionID.remaining());
            message.readVector(2);
            message.readVector(1);
            TLSReader extensions = message.readVector(2);
            while (!extensions.atEnd()) {
                const uint16_t type = extensions.readUInt16();
                TLSReader body = extensions.readVector(2);
                if (type != 51) continue;
                TLSReader shares = body.readVector(2);
                while (!shares.atEnd()) {
                    const uint16_t group = shares.readUInt16();
                    TLSReader share = shares.readVector(2);
                    if (group == 0x001d) hello.x25519Share = share.read(share.remaining());
                }
            }
        } catch (const TLS13Error&) {
            return std::nullopt;
        }
        return hello;
    }

    // The authentication key when the session id opens and carries an accepted short id.
    std::optional<platform::crypto::SecureBytes> authenticate(const Hello& hello) const {
        if (!hello.x25519Share) return std::nullopt;
        std::optional<OpenedSessionID> opened = openSessionID(key_, hello.message, *hello.x25519Share);
        if (!opened) return std::nullopt;
        const Bytes& plaintext = opened->plaintext;
        if (plaintext.size() != 16 || plaintext[0] != 0x1A || plaintext[1] != 0x0A || plaintext[2] != 0x0A) return std::nullopt;
        for (Bytes shortID : settings_.shortIDs) {
            shortID.resize(8, 0);
            if (std::equal(shortID.begin(), shortID.end(), plaintext.begin() + 8)) return std::move(opened->authKey);
        }
        return std::nullopt;
    }

    static Bytes handshakeMessage(uint8_t type, const Bytes& body) {
        Bytes message = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(body.size())};
        message.insert(message.end(), body.begin(), body.end());
        return message;
    }

    static Bytes withLength(std::size_t lengthBytes, const Bytes& body) {
        Bytes out;
        for (std::size_t i = lengthBytes; i-- > 0;) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    void handshakeAndEcho(int fd, const Hello& hello, const platform::crypto::SecureBytes& authKey) const {
        namespace crypto = platform::crypto;
        const TLS13CipherSuite suite = settings_.suite;
        const bool wide = TLS13Suites::usesSHA384(suite);
        const crypto::X25519::PrivateKey ephemeral = crypto::X25519::PrivateKey::generate();
        const uint16_t suiteCode = static_cast<uint16_t>(suite);

        Bytes serverHello = {3, 3};
        const Bytes random = crypto::X25519::PrivateKey::generate().publicKey();
        serverHello.insert(serverHello.end(), random.begin(), random.end());
        const Bytes echoedID = withLength(1, hello.sessionID);
        serverHello.insert(serverHello.end(), echoedID.begin(), echoedID.end());
        serverHello.insert(serverHello.end(), {static_cast<uint8_t>(suiteCode >> 8), static_cast<uint8_t>(suiteCode), 0});
        Bytes extensions = {0, 43, 0, 2, 3, 4, 0, 51, 0, 36, 0, 0x1d, 0, 32};
        extensions.insert(extensions.end(), ephemeral.publicKey().begin(), ephemeral.publicKey().end());
        const Bytes extensionBlock = withLength(2, extensions);
        serverHello.insert(serverHello.end(), extensionBlock.begin(), extensionBlock.end());
        const Bytes serverHelloMessage = handshakeMessage(2, serverHello);

        TLS13TranscriptHash transcript(wide);
        transcript.update(hello.message);
        transcript.update(serverHelloMessage);
        TLS13KeySchedule schedule(suite);
        schedule.deriveHandshakeSecrets(ephemeral.sharedSecret(*hello.x25519Share).sharedSecret.view(), transcript.current());

        TLS13RecordWriter writer;
        Bytes output = writer.write(TLS13ContentType::handshake, serverHelloMessage);
        writer.append(TLS13ContentType::changeCipherSpec, Bytes{1}, output);
        writer.setKeys(TLS13TrafficKeys(suite, schedule.serverHandshakeSecret()));

        const crypto::Ed25519::PrivateKey signingKey = crypto::Ed25519::PrivateKey::generate();
        const Bytes certificate = signedCertificate(authKey.view(), signingKey.publicKey().rawRepresentation());
        Bytes flight = handshakeMessage(8, {0, 0});
        Bytes certificateEntry = withLength(3, certificate);
        certificateEntry.insert(certificateEntry.end(), {0, 0});
        Bytes certificateBody = {0};
        const Bytes certificateList = withLength(3, certificateEntry);
        certificateBody.insert(certificateBody.end(), certificateList.begin(), certificateList.end());
        const Bytes certificateMessage = handshakeMessage(11, certificateBody);
        flight.insert(flight.end(), certificateMessage.begin(), certificateMessage.end());
        transcript.update(flight);

        Bytes verifyBody = {0x08, 0x07};
        const Bytes signature = withLength(2, signingKey.signature(serverCertificateVerifyContent(transcript.current())));
        verifyBody.insert(verifyBody.end(), signature.begin(), signature.end());
        const Bytes verifyMessage = handshakeMessage(15, verifyBody);
        transcript.update(verifyMessage);
        const Bytes finishedMessage =
            handshakeMessage(20, TLS13KeySchedule::finishedMAC(schedule.serverHandshakeSecret(), transcript.current(), wide));
        transcript.update(finishedMessage);
        flight.insert(flight.end(), verifyMessage.begin(), verifyMessage.end());
        flight.insert(flight.end(), finishedMessage.begin(), finishedMessage.end());
        writer.append(TLS13ContentType::handshake, flight, output);
        sendAll(fd, output);

        const Bytes clientFinished = TLS13KeySchedule::finishedMAC(schedule.clientHandshakeSecret(), transcript.current(), wide);
        schedule.deriveApplicationSecrets(transcript.current());
        TLS13RecordReader reader;
        reader.setKeys(TLS13TrafficKeys(suite, schedule.clientHandshakeSecret()));
        bool finished = false;
        uint8_t buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            reader.receive(ByteView(buffer, static_cast<std::size_t>(n)));
            while (auto record = reader.next()) {
                if (record->contentType == TLS13ContentType::changeCipherSpec) continue;
                if (record->contentType == TLS13ContentType::alert) return;
                if (!finished) {
                    // The client's Finished, then the application keys both ways.
                    if (record->payload != handshakeMessage(20, clientFinished)) return;
                    finished = true;
                    reader.setKeys(TLS13TrafficKeys(suite, schedule.clientApplicationSecret()));
                    writer.setKeys(TLS13TrafficKeys(suite, schedule.serverApplicationSecret()));
                    if (settings_.application) {
                        RealityServerStream stream(fd, reader, writer, reader.takeBuffered());
                        return settings_.application(stream);
                    }
                    continue;
                }
                if (record->contentType != TLS13ContentType::applicationData) continue;
                Bytes answer = writer.write(TLS13ContentType::applicationData, record->payload);
                if (!settings_.rawAfterFirstRecord) {
                    sendAll(fd, answer);
                    continue;
                }
                answer.insert(answer.end(), settings_.rawAfterFirstRecord->begin(), settings_.rawAfterFirstRecord->end());
                sendAll(fd, answer);
                return echoRaw(fd, reader.takeBuffered());
            }
        }
    }

    static void echoRaw(int fd, const Bytes& received) {
        sendAll(fd, received);
        uint8_t buffer[16384];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) sendAll(fd, Bytes(buffer, buffer + n));
    }

    // Hands the connection to the fallback server as it came, then copies both ways until one side ends.
    void relay(int fd, const Bytes& received) const {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings_.fallbackPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            return;
        }
        sendAll(upstream, received);
        pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        uint8_t buffer[16384];
        for (;;) {
            if (::poll(fds, 2, 60000) <= 0) break;
            bool ended = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                sendAll(fds[1 - i].fd, Bytes(buffer, buffer + n));
            }
            if (ended) break;
        }
        ::close(upstream);
    }

    Settings settings_;
    platform::crypto::X25519::PrivateKey key_;
    std::atomic<int> authenticated_{0};
    std::atomic<int> relayed_{0};
    platform::net::test::TcpPeer peer_;  // last: it serves with the members above
};

} // namespace muvelo::realitytest
