#include "shared/transport/HTTP3ProxyConnection.h"

#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2ProxyHeaders.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/LoopbackStreamBridge.h"
#include "shared/transport/QUICSessionSupport.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

constexpr const char* closeReason = "closed by Muvelo";
constexpr uint64_t settingsH3Datagram = 0x33;

std::exception_ptr handOverFailure(const std::string& text) {
    return std::make_exception_ptr(HTTP3ProxyError::connectionClosed("the local hand-over: " + text));
}

bool hasUserName(const std::optional<std::string>& username) { return username && !username->empty(); }

// The request stream as the bridge's carrier.
class RequestStreamCarrier final : public SessionStreamCarrier {
public:
    explicit RequestStreamCarrier(std::shared_ptr<HTTP3RequestStream> stream) : stream_(std::move(stream)) {}
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        stream_->send(std::move(bytes), std::move(completion));
    }
    void finish() override { stream_->finish(); }
    // A DATA frame carries any length: a read of what the local side holds ahead goes out as one. Against
    // one read of 32 KiB at a time an upload ran about 1.3 times as fast, the hand-over per read being
    // the cost.
    std::size_t sendChunk() const override { return 256 * 1024; }
    // Sends are queued in order whenever they are given, and bounded by the request stream's window.
    std::size_t readsAhead() const override { return 2; }

private:
    const std::shared_ptr<HTTP3RequestStream> stream_;
};

} // namespace

HTTP3ProxyConnection::HTTP3ProxyConnection(Settings settings, std::shared_ptr<QUICProxyConnection> quic)
    : settings_(std::move(settings)), quic_(std::move(quic)) {}

asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> HTTP3ProxyConnection::open(Settings settings, double timeout,
                                                                                 QUICProxyConnection::Sockets sockets) {
    QUICProxyConnection::Settings quicSettings;
    quicSettings.host = settings.host;
    quicSettings.port = settings.port;
    quicSettings.tls = settings.tls;
    quicSettings.interface = settings.interface;
    quicSettings.hopping = settings.hopping;
    quicSettings.environment = settings.environment;
    quicSettings.clock = settings.clock;
    quicSettings.moves = settings.moves;
    quicSettings.identities = settings.identities;
    QUICProxyConnection::Failures failures{
        [](std::string text) { return std::make_exception_ptr(HTTP3ProxyError::connectionClosed(std::move(text))); },
        [] { return std::make_exception_ptr(HTTP3ProxyError::handshakeTimedOut()); }};
    auto quic = QUICProxyConnection::make(std::move(quicSettings), queueLabel, std::move(failures), std::move(sockets));
    auto connection = std::make_shared<HTTP3ProxyConnection>(std::move(settings), quic);
    std::weak_ptr<HTTP3ProxyConnection> weak = connection;
    quic->onEnd([weak](std::exception_ptr error) {
        if (auto self = weak.lock()) self->connectionEnded(std::move(error));
    });
    quic->setDatagramHandler([weak](Bytes datagram) {
        if (auto self = weak.lock()) self->routeDatagram(datagram);
    });

    std::exception_ptr failure;
    try {
        co_await quic->start(timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        quic->close(closeReason);
        std::rethrow_exception(failure);
    }
    quic->queue().syncOrInline([&connection] { connection->writeControlStream(); });
    co_return connection;
}

void HTTP3ProxyConnection::writeControlStream() {
    control_ = quic_->openStream(QUICProxyConnection::StreamKind::unidirectional, false);
    if (!control_) return;  // the connection lives on without one, and without a sweeper
    control_->setStateUpdateHandler([](net::ConnectionState) {});
    control_->start(quic_->queue());
    std::vector<std::pair<uint64_t, uint64_t>> announced;
    if (settings_.carriesUDP) announced.emplace_back(settingsH3Datagram, 1);
    // Never ended: the control stream lives as long as the connection.
    control_->send(HTTP3Frame::controlStreamPreface(announced), net::ContentContext::defaultMessage, false, nullptr);
    if (settings_.carriesUDP) startSweeper();
}

std::vector<HTTP3HeaderField> HTTP3ProxyConnection::connectRequest(const std::string& host, uint16_t port) const {
    std::vector<HTTP3HeaderField> fields{{":method", "CONNECT"}, {":authority", authorityText(host, port)}};
    if (hasUserName(settings_.username))
        fields.push_back({"proxy-authorization",
                          "Basic " + *basicAuthorizationValue(settings_.username,
                                                              settings_.password ? settings_.password : std::string())});
    if (settings_.sendsUserAgent) fields.push_back({"user-agent", defaultUserAgent()});
    for (auto& field : expandedHeaders(settings_.options)) fields.push_back({std::move(field.name), std::move(field.value)});
    return fields;
}

std::vector<HTTP3HeaderField> HTTP3ProxyConnection::connectUDPRequest(const std::string& host, uint16_t port) const {
    std::vector<HTTP3HeaderField> fields{{":method", "CONNECT"},
                                         {":protocol", "connect-udp"},
                                         {":scheme", "https"},
                                         {":authority", authorityText(settings_.host, settings_.port)},
                                         {":path", connectUDPPath(host, port)},
                                         {"capsule-protocol", "?1"}};
    if (hasUserName(settings_.username))
        fields.push_back({"proxy-authorization",
                          "Basic " + *basicAuthorizationValue(settings_.username,
                                                              settings_.password ? settings_.password : std::string())});
    return fields;
}

void HTTP3ProxyConnection::checkAnswer(const std::vector<HTTP3HeaderField>& answer) const {
    std::vector<HTTP2HeaderField> fields;
    fields.reserve(answer.size());
    for (const auto& field : answer) fields.push_back({field.name, field.value});
    checkConnectResponse(fields, hasUserName(settings_.username));
}

asio::awaitable<std::shared_ptr<net::Connection>> HTTP3ProxyConnection::openRequestStream(
    std::shared_ptr<net::Connection> stream, std::string host, uint16_t port, double timeout,
    std::shared_ptr<ProxyLayerRecord> record) {
    const rt::UptimeInstant deadline = quicDeadlineIn(timeout);
    auto request = std::make_shared<HTTP3RequestStream>(stream, quic_->queue());
    std::shared_ptr<LoopbackStreamBridge> bridge;
    std::exception_ptr failure;
    try {
        auto ready = quic_->awaitStream(stream, quicSecondsLeft(deadline));
        co_await std::move(ready);
        request->sendHead(connectRequest(host, port));

        std::function<std::exception_ptr()> onTimeout = [] {
            return std::make_exception_ptr(HTTP2ConnectError::timedOut());
        };
        std::function<void()> onAbandon = [] {};
        std::function<void(QUICAwait::Settle<HTTP3RequestStream::Fields>)> reading =
            [request](QUICAwait::Settle<HTTP3RequestStream::Fields> settle) {
                request->readAnswer([settle](std::exception_ptr error, HTTP3RequestStream::Fields fields) {
                    error ? settle.throwing(std::move(error)) : settle.returning(std::move(fields));
                });
            };
        auto answering = QUICAwait::first<HTTP3RequestStream::Fields>(
            rt::Seconds(quicSecondsLeft(deadline)), std::move(onTimeout), std::move(onAbandon), std::move(reading));
        const HTTP3RequestStream::Fields answer = co_await std::move(answering);
        checkAnswer(answer);

        try {
            bridge = std::make_shared<LoopbackStreamBridge>(quic_->queue(), record, "com.ravik.Muvelo.http3.stream",
                                                            handOverFailure, LoopbackStreamBridge::Protocols{}, false);
        } catch (const std::exception& error) {
            std::rethrow_exception(handOverFailure(error.what()));
        }
        auto handOver = LoopbackStreamBridge::open(bridge, quicSecondsLeft(deadline));
        co_await std::move(handOver);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (bridge) bridge->close();
        request->cancel();
        std::rethrow_exception(failure);
    }
    // The reader holds the bridge for the download direction, as the upload loop holds it for its own.
    request->readBody([bridge](Bytes bytes, std::function<void()> done) { bridge->deliver(std::move(bytes), std::move(done)); },
                      [bridge] { bridge->finish(); }, [bridge](std::exception_ptr error) { bridge->abort(std::move(error)); });
    bridge->attach(std::make_shared<RequestStreamCarrier>(request));
    co_return bridge->client();
}

std::shared_ptr<net::Connection> HTTP3ProxyConnection::openStream() {
    if (quic_->isReady()) {
        auto stream = quic_->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
        if (stream) return stream;
        if (!quic_->isClosed()) throw HTTP3ProxyError::connectionClosed("no stream left on the connection");
    }
    if (std::exception_ptr ended = quic_->endError()) std::rethrow_exception(ended);
    // Ended a moment ago: its reason has not reached the queue yet.
    if (quic_->isClosed()) throw HTTP3ProxyError::connectionClosed("the connection ended");
    throw HTTP3ProxyError::connectionClosed("not connected");
}

bool HTTP3ProxyConnection::hasEnded() const { return quic_->isClosed(); }

bool HTTP3ProxyConnection::isIdle() const {
    // The control stream is not counted: a connection that holds nothing else is idle.
    return quic_->activeStreamCount() < 1 && sessionCount_.load() == 0;
}

bool HTTP3ProxyConnection::isAtStreamLimit() const { return quic_->isSaturated(); }

std::exception_ptr HTTP3ProxyConnection::endError() const { return quic_->endError(); }

void HTTP3ProxyConnection::onEnd(std::function<void(std::exception_ptr)> handler) { quic_->onEnd(std::move(handler)); }

void HTTP3ProxyConnection::close(std::string reason) { quic_->close(std::move(reason)); }

} // namespace muvelo
