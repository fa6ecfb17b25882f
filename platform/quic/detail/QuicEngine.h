#pragma once

// Internal to platform/quic: the only door to the QUIC library (ngtcp2 with GnuTLS), so that an
// upgrade of its API touches one file. Not thread-safe: driven from the connection's queue.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/quic/QuicConnection.h"

namespace muvelo::platform::quic::detail {

// What the engine reports while it reads packets; called inside QuicEngine's calls.
class QuicEngineEvents {
public:
    virtual ~QuicEngineEvents() = default;
    virtual void engineHandshakeCompleted() = 0;
    // The peer's chain (DER, leaf first); false fails the handshake at once.
    virtual bool engineVerifyChain(std::vector<Bytes> chain) = 0;
    virtual void engineStreamOpened(int64_t id) = 0;  // by the peer
    virtual void engineStreamData(int64_t id, const uint8_t* data, std::size_t size, bool fin) = 0;
    virtual void engineStreamAcked(int64_t id, uint64_t offset, uint64_t length) = 0;
    virtual void engineStreamReset(int64_t id) = 0;  // RESET_STREAM or STOP_SENDING from the peer
    virtual void engineStreamClosed(int64_t id) = 0;
    virtual void engineSendCredit() = 0;  // stream data or streams may be sent again
    virtual void engineDatagram(const uint8_t* data, std::size_t size) = 0;
};

struct QuicEngineSetup {
    sockaddr_storage local{};
    socklen_t localLength = 0;
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    const QuicOptions* options = nullptr;
    std::optional<std::string> sentServerName;  // SNI, none for an address literal or none set
    uint64_t now = 0;                           // nanoseconds on the connection's uptime clock
};

class QuicEngine {
public:
    // None with `error` set when the library refuses the set-up.
    static std::unique_ptr<QuicEngine> make(const QuicEngineSetup& setup, QuicEngineEvents& events,
                                            std::string& error);
    ~QuicEngine();

    // Why a call failed, as the connection's states need it.
    enum class Failure {
        none,
        peerClosed,        // CONNECTION_CLOSE or stateless reset from the peer
        idle,              // idle timeout
        handshakeTimeout,  // handshake not done in time
        crypto,            // the TLS handshake failed here
        other,
    };

    Failure read(const uint8_t* packet, std::size_t size, uint64_t now);
    // A CRYPTO_ERROR the peer closed with: the TLS alert it carries.
    std::optional<uint8_t> peerCloseAlert() const;
    // The alert our own handshake failure produced, if any.
    std::optional<uint8_t> localAlert() const;

    struct Written {
        enum class Kind { packet, nothing, streamBlocked, streamGone, writeMore, failed } kind = Kind::nothing;
        std::size_t packetSize = 0;
        // Stream bytes taken into the packet (-1: none); with fin, the FIN went too when all were taken.
        int64_t streamBytes = -1;
        Failure failure = Failure::none;
    };
    // One packet into `out`; `streamID` -1 writes no stream data. `more` asks to coalesce
    // (answered writeMore when the packet has room left).
    Written write(uint8_t* out, std::size_t capacity, int64_t streamID, const uint8_t* data, std::size_t size,
                  bool fin, bool more, uint64_t now);
    // One packet, which may carry other frames before the datagram and then lack room for it:
    // such a packet must still go out, and the datagram be offered again.
    struct WrittenDatagram {
        std::size_t packetSize = 0;  // 0: nothing to send now (congestion, or the datagram is refused)
        bool accepted = false;
    };
    WrittenDatagram writeDatagram(uint8_t* out, std::size_t capacity, const uint8_t* data, std::size_t size,
                                  uint64_t now);
    // CONNECTION_CLOSE: with an alert a CRYPTO_ERROR carrying it; else with a library error the
    // transport error of that failure; else an application close with the reason.
    std::size_t writeClose(uint8_t* out, std::size_t capacity, const std::string& reason, int libraryError,
                           std::optional<uint8_t> alert, uint64_t now);
    // The library error behind the last failure (for writeClose).
    int lastError() const { return lastError_; }

    uint64_t expiry() const;  // nanoseconds; UINT64_MAX: none
    Failure handleExpiry(uint64_t now);

    // -1 when the peer's credit is used up.
    int64_t openStream(bool bidirectional);
    void resetStream(int64_t id, uint64_t applicationError);
    void consumed(int64_t id, std::size_t bytes);
    void setKeepAlive(uint64_t nanoseconds);

    bool handshakeCompleted() const;
    bool isClosingOrDraining() const;
    uint64_t streamsLeft(bool bidirectional) const;
    QuicMetadata metadata() const;
    std::size_t maximumDatagramPayload() const;  // 0: none fits
    std::optional<Bytes> exportKeyingMaterial(const Bytes& label, const Bytes& context, std::size_t length) const;

    struct Native;

private:
    QuicEngine() = default;
    Failure classify(int error);
    std::unique_ptr<Native> native_;
    int lastError_ = 0;
};

}  // namespace muvelo::platform::quic::detail
