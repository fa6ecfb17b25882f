// Feeds server bytes to the own TLS 1.3 client. The first input byte picks what the rest is:
//  0: raw bytes after the ClientHello (record reader, ServerHello, alerts);
//  1: handshake messages after a valid ServerHello, sealed with the server's handshake keys, so the
//     EncryptedExtensions, CertificateRequest, Certificate and CompressedCertificate readers see them;
//  2: raw records for a record reader holding read keys (size, type and padding checks).
// Besides staying in bounds, a client that failed must report nothing more.
#include "shared/protocols/tls/TLS13Client.h"

#include <cstdlib>

namespace {

using namespace muvelo;

struct AcceptAll : TLS13ServerAuthenticator {
    void authenticate(const std::vector<TLSBytes>&, uint16_t, TLSByteView, TLSByteView) override {}
};

std::unique_ptr<TLS13Client> newClient() {
    ProxyCodecEnvironment environment;
    environment.randomBytes = [](int64_t count) { return TLSBytes(static_cast<std::size_t>(count), 0x11); };
    auto hello = TLS13ClientHello::make("example.com", std::nullopt, environment, TLS13ClientHello::defaultALPN());
    return std::make_unique<TLS13Client>(std::move(hello), std::make_shared<AcceptAll>(), std::nullopt, 4);
}

void pull(TLS13Client& client, TLSByteView bytes) {
    client.receive(bytes);
    try {
        while (client.nextEvent()) {
        }
    } catch (const TLS13Error& error) {
        if (!client.hasFailed() || client.nextEvent()) std::abort();
        (void)client.alertRecord(error);
    }
}

// A ServerHello choosing X25519 with a fixed server key, and the server's handshake write keys.
TLSBytes serverHello(TLS13Client& client, std::optional<TLS13RecordWriter>& serverWriter) {
    static const platform::crypto::X25519::PrivateKey serverKey(TLSBytes(32, 0x42));
    const TLSBytes& hello = client.hello().message;
    TLSBytes body = {3, 3};
    body.insert(body.end(), 32, 0x5e);
    body.push_back(32);
    body.insert(body.end(), hello.begin() + 39, hello.begin() + 71);
    body.insert(body.end(), {0x13, 0x01, 0, 0, 46, 0, 43, 0, 2, 3, 4, 0, 51, 0, 36, 0, 0x1d, 0, 32});
    body.insert(body.end(), serverKey.publicKey().begin(), serverKey.publicKey().end());
    TLSBytes message = {2, 0, 0, static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());

    TLS13TranscriptHash transcript(false);
    transcript.update(hello);
    transcript.update(message);
    TLS13KeySchedule schedule(TLS13CipherSuite::aes128GCM);
    schedule.deriveHandshakeSecrets(serverKey.sharedSecret(client.hello().x25519Key.publicKey()).sharedSecret,
                                    transcript.current());
    serverWriter.emplace();
    serverWriter->setKeys(TLS13TrafficKeys(TLS13CipherSuite::aes128GCM, schedule.serverHandshakeSecret()));
    return TLS13RecordWriter().write(TLS13ContentType::handshake, message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const TLSByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto client = newClient();
        client->start();
        pull(*client, input);
        break;
    }
    case 1: {
        auto client = newClient();
        client->start();
        std::optional<TLS13RecordWriter> serverWriter;
        pull(*client, serverHello(*client, serverWriter));
        if (client->hasFailed()) std::abort();
        pull(*client, serverWriter->write(TLS13ContentType::handshake, input));
        break;
    }
    case 2: {
        TLS13RecordReader reader;
        reader.setKeys(TLS13TrafficKeys(TLS13CipherSuite::chacha20Poly1305, TLSBytes(32, 7)));
        reader.receive(input);
        try {
            while (auto record = reader.next()) {
                if (record->payload.size() > TLS13RecordLimits::plaintext) std::abort();
            }
        } catch (const TLS13Error&) {
        }
        (void)reader.takeBuffered();
        break;
    }
    }
    return 0;
}
