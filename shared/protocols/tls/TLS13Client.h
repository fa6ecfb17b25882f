#pragma once

// The own TLS 1.3 client of one connection: a passive state machine that turns the server's bytes
// into events (bytes to send, application data, "established", "peer closed") and never touches the
// connection itself. Full (EC)DHE handshakes on X25519 or X25519MLKEM768 only: no pre-shared keys,
// no early data, session tickets ignored, a HelloRetryRequest refused.

#include "shared/protocols/tls/TLS13Authentication.h"
#include "shared/protocols/tls/TLS13ClientHello.h"
#include "platform/tls/TLS13Error.h"
#include "platform/tls/TLS13KeySchedule.h"
#include "platform/tls/TLS13Records.h"

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class TLS13Client {
public:
    struct Event {
        enum class Kind { send, data, established, closeNotify };
        Kind kind;
        TLSBytes bytes;  // send: to write to the server; data: from the server
    };

    struct Negotiated {
        TLS13CipherSuite suite;
        uint16_t group;
        std::array<uint8_t, 32> serverRandom;
        std::optional<TLSBytes> alpn;
    };

    // The bounds of one handshake message, checked on its 4-byte header.
    static constexpr std::size_t maxCertificateMessage = 262144;
    static constexpr std::size_t maxHandshakeMessage = 65536;
    static constexpr uint64_t defaultRecordsPerKey = uint64_t(1) << 24;

    TLS13Client(TLS13ClientHello hello, std::shared_ptr<TLS13ServerAuthenticator> authenticator,
                std::optional<TLS13ClientIdentity> clientIdentity, uint64_t recordsPerKey = defaultRecordsPerKey);

    // The ClientHello record. Only once.
    TLSBytes start();
    void receive(TLSByteView bytes);
    // Throws the TLS13Error that failed the client; the client is then failed for good.
    std::optional<Event> nextEvent();
    // Received bytes once established, read without a copy per record: the whole records are opened
    // where they stand and their application data gathered at the front of `bytes`, which is cut to it.
    // A record cut off at the end is kept for the next call; after a record of another kind the rest
    // waits as after receive, and what follows comes from nextEvent, as does a failure behind data
    // already gathered. False, with nothing taken, while the client is not in that state.
    bool receiveApplicationData(TLSBytes& bytes);
    // Application-data records, with a KeyUpdate first whenever the write key has sealed its share.
    TLSBytes write(TLSByteView data);
    // Empty unless established and not yet closed.
    TLSBytes closeNotifyRecord();
    // The fatal alert answering `error`, at most once per client.
    std::optional<TLSBytes> alertRecord(const TLS13Error& error);

    // Callers may set the legacy session id in the hello's message until `start`.
    TLS13ClientHello& hello() noexcept { return hello_; }
    const std::optional<Negotiated>& negotiated() const noexcept { return negotiated_; }
    const std::vector<TLSBytes>& certificates() const noexcept { return certificates_; }
    bool isEstablished() const noexcept { return stage_ == Stage::established; }
    bool hasFailed() const noexcept { return stage_ == Stage::failed; }
    bool peerClosed() const noexcept { return peerClosed_; }
    bool receivedCompressedCertificate() const noexcept { return receivedCompressedCertificate_; }
    bool presentedClientCertificate() const noexcept { return presentedClientCertificate_; }
    bool receivedCertificateRequest() const noexcept { return certificateRequest_.has_value(); }
    // For a layer that stops decrypting and copies the rest of the stream as it is.
    TLS13RecordReader& reader() noexcept { return reader_; }

private:
    enum class Stage { notStarted, serverHello, encryptedExtensions, certificate, certificateVerify, finished,
                       established, failed };

    void handleRecord(TLS13Record& record);
    void handleAlert(const TLSBytes& payload);
    void handleMessage(uint8_t type, TLSByteView body, TLSByteView message);
    void handleServerHello(TLSByteView body, TLSByteView message);
    platform::crypto::SecureBytes sharedSecret(uint16_t group, TLSByteView share) const;
    void handleEncryptedExtensions(TLSByteView body);
    void handleCertificateRequest(TLSByteView body);
    void handleCertificate(TLSByteView body);
    void handleCompressedCertificate(TLSByteView body);
    void handleCertificateVerify(TLSByteView body);
    void handleFinished(TLSByteView body, TLSByteView message);
    void handleKeyUpdate(TLSByteView body);
    TLSBytes clientCertificateMessages();
    TLSBytes keyUpdateRecord();
    void addToTranscript(TLSByteView message) { transcript_->update(message); }

    TLS13ClientHello hello_;
    std::shared_ptr<TLS13ServerAuthenticator> authenticator_;
    std::optional<TLS13ClientIdentity> clientIdentity_;
    uint64_t recordsPerKey_;
    Stage stage_ = Stage::notStarted;
    TLS13RecordReader reader_;
    TLS13RecordWriter writer_;
    std::optional<TLS13KeySchedule> schedule_;
    TLSBytes helloTranscript_;
    std::optional<TLS13TranscriptHash> transcript_;
    TLSBytes handshakeBuffer_;
    std::vector<TLSBytes> certificates_;
    std::optional<std::vector<uint16_t>> certificateRequest_;
    std::deque<Event> events_;
    // A failure met behind data handed out first; nextEvent throws it once that data is taken.
    std::exception_ptr pendingFailure_;
    bool peerClosed_ = false;
    bool closed_ = false;
    std::optional<Negotiated> negotiated_;
    bool receivedCompressedCertificate_ = false;
    bool presentedClientCertificate_ = false;
};

} // namespace muvelo
