#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/tls/Options.h"

namespace muvelo::platform::tls {

// One client TLS session over memory buffers: the transport feeds the peer's bytes in and writes
// out what the session produces. Not thread-safe: drive it from one queue.
class ClientSession {
public:
    // host: the host dialled (the verification name when the options carry no server name).
    // Sessions are resumed only between connections of the same privacy context, name, port and
    // ALPN list, and never for connections with a verify hook or a client identity, whose decisions
    // a resumption would skip.
    static std::unique_ptr<ClientSession> make(std::shared_ptr<const Options> options, const std::string& host,
                                               uint16_t port = 0,
                                               const std::optional<std::string>& privacyContext = std::nullopt);
    ~ClientSession();

    enum class Progress { needsInput, awaitingVerification, done, failed };
    // Advances the handshake; afterwards take any output and, on needsInput, feed more.
    Progress handshake();
    // Status of a failed handshake or record (see TLSStatus.h).
    int32_t failureStatus() const { return failureStatus_; }

    // Bytes received from the peer.
    void feed(const uint8_t* data, std::size_t size);
    // The same, taking the buffer itself when nothing fed earlier is left over; returns a spent
    // buffer (the old input, or `data` once copied) for the caller to reuse. Its size is kept, its
    // contents are meaningless, so reusing it fills nothing.
    Bytes feed(Bytes&& data);
    // Bytes fed and not yet taken in by the session.
    std::size_t bufferedInput() const;
    // The peer closed the transport: a close_notify is no longer required for a clean end.
    void feedEndOfStream() { transportEnded_ = true; }
    // Moves pending output for the peer into `out` (appended); false when there is none.
    bool takeOutput(Bytes& out);
    // A buffer taken with takeOutput, once written, kept for the session's next output: the same two
    // buffers then alternate instead of a fresh one growing for every batch of records. An empty
    // one drops the buffer kept (an idle session holds none).
    void recycleOutput(Bytes&& spent);
    // Room for the records of `plainBytes` more application bytes (in the kept buffer if it is
    // larger), made before writing them.
    void reserveOutput(std::size_t plainBytes);
    // The transport has nothing more to read or write for now: the record buffers are given back
    // unless a record is half read or written, and the input buffer, once every byte of it was read,
    // is returned for the caller to reuse (else nothing is). An idle session keeps no buffer, nor
    // the key schedules of its own record layer.
    Bytes releaseIdleBuffers();

    enum class ReadResult { data, needsInput, closed, failed };
    // Appends decrypted bytes to `out` (at most maxBytes); `closed` after close_notify or after the
    // transport ended with every record consumed.
    ReadResult read(Bytes& out, std::size_t maxBytes);
    // Decrypts into `into` (up to `capacity` bytes), setting `produced`; `data` when the space filled
    // up and more may follow, else what stopped it (bytes produced before a stop are valid).
    ReadResult read(uint8_t* into, std::size_t capacity, std::size_t& produced);
    // Encrypts application bytes; the records are taken with takeOutput. False after a failure.
    bool write(const uint8_t* data, std::size_t size);
    // Queues close_notify.
    void close();

    // Called once (from any thread) when the verify hook has answered; the owner then calls
    // handshake() again on its own queue.
    void setVerificationResumer(std::function<void()> resumer);

    // 0x0303 or 0x0304 once the handshake is done.
    uint16_t negotiatedProtocolVersion() const;
    std::optional<std::string> negotiatedApplicationProtocol() const;
    // The handshake resumed an earlier session.
    bool resumedSession() const;
    // The records are carried by our own TLS 1.3 record layer, OpenSSL's connection freed.
    bool ownRecordLayer() const;

    struct Impl;

private:
    ClientSession() = default;
    void dropConsumedInput();
    // What a read that SSL_read ended with `result` (not > 0) reports.
    ReadResult readStopped(int result);
    ReadResult endOfTransport();
    // Once a TLS 1.3 handshake is done and OpenSSL sits at a record boundary with nothing buffered,
    // the records move to our own layer and OpenSSL's connection is freed.
    void carryRecordsIfQuiet();
    ReadResult readOwnRecords(uint8_t* into, std::size_t capacity, std::size_t& produced);
    bool writeOwnRecords(const uint8_t* data, std::size_t size);
    std::unique_ptr<Impl> impl_;
    int32_t failureStatus_ = 0;
    bool transportEnded_ = false;
};

}  // namespace muvelo::platform::tls
