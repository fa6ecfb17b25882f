#pragma once

// simple-obfs under a Shadowsocks stream: the opening disguised as an HTTP WebSocket upgrade or as a
// TLS 1.2 ClientHello carrying the first payload in a session ticket, then the stream passed (http)
// or framed as application-data records (tls). The layer is a passive state machine: bytes go in,
// and what comes out goes to its Sink.

#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/SimpleObfsOptions.h"
#include "shared/protocols/stream/SimpleObfsError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

class ProxyLayerRecord;

struct SimpleObfsLayerSettings {
    SimpleObfsOptions options;
    int port = 0;  // the proxy server's port
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;
};

struct SimpleObfsWire {
    using ByteView = std::span<const uint8_t>;

    // Of the first write, this much rides in the disguise itself.
    static constexpr std::size_t headPayloadLimit = 2048;
    static constexpr std::size_t recordPieceLimit = 16384;
    static constexpr std::size_t serverRecordLimit = 18432;
    static constexpr std::size_t responseHeadLimit = 8192;
    // The longest host whose ClientHello, with the largest head payload, still fits the record's
    // 2-byte length.
    static constexpr std::size_t maximumHostLength = 65535 - 212 - headPayloadLimit;
    static constexpr std::string_view defaultHost = "cloudfront.net";

    // The options' host without surrounding blanks, or the default host when that is empty.
    static std::string host(const SimpleObfsOptions& options);
    // The request path of http mode.
    static std::string path(const SimpleObfsOptions& options);
    // Throws SimpleObfsError hostNotUsable when the host (or the http path) cannot be written as it
    // is; nothing is ever cut short to fit.
    static void checkOptions(const SimpleObfsOptions& options);

    // The whole first write for the bytes handed in (random bytes and the clock from the settings'
    // environment). Throws what checkOptions throws.
    static Bytes firstWrite(const SimpleObfsLayerSettings& settings, ByteView bytes);

    static Bytes tlsClientHello(ByteView headPayload, std::string_view host, uint32_t time, ByteView random28,
                                ByteView sessionID32);
    static Bytes httpRequest(const SimpleObfsOptions& options, int port, ByteView random18,
                             std::size_t headPayloadLength);
    // Pieces of at most 16384 bytes, each as 17 03 03, its length, the piece. Empty gives empty.
    static Bytes applicationData(ByteView bytes);

    // Where the server's http response head ends in the bytes gathered so far: nothing while more
    // is needed; throws SimpleObfsError malformedResponse.
    static std::optional<std::size_t> httpResponseHeadEnd(ByteView gathered);

    struct TLSReader {
        enum class Stage { serverHello, changeCipherSpec, data };
        Stage stage = Stage::serverHello;
        Bytes buffer;

        // The payload of the whole records among the bytes so far; throws SimpleObfsError
        // malformedResponse.
        Bytes read(ByteView bytes);
    };
};

class SimpleObfsLayer {
public:
    // Where the layer's results go: the adapter onto the connection's layer stack.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void emitOutbound(Bytes bytes) = 0;
        virtual void emitInbound(Bytes bytes) = 0;
        // Records the error as the connection's failure and fails the stack.
        virtual void fail(const SimpleObfsError& error) = 0;
    };

    explicit SimpleObfsLayer(std::shared_ptr<SimpleObfsLayerSettings> settings) : settings_(std::move(settings)) {}

    void handleOutbound(Bytes bytes, Sink& sink);
    void handleInbound(Bytes bytes, Sink& sink);

    const std::shared_ptr<SimpleObfsLayerSettings>& settings() const noexcept { return settings_; }
    bool hasFailed() const noexcept { return failed_; }

private:
    void failWith(const SimpleObfsError& error, Sink& sink);

    std::shared_ptr<SimpleObfsLayerSettings> settings_;
    bool firstWritten_ = false;
    bool headRead_ = false;
    Bytes head_;
    SimpleObfsWire::TLSReader reader_;
    bool failed_ = false;
};

} // namespace muvelo
