// MASQUE UDP sessions and the per-destination CONNECT-UDP streams their connection keeps for them.

#include "shared/transport/HTTP3ProxyConnection.h"

#include "platform/foundation/Error.h"
#include "platform/quic/QuicConnection.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/quic/QUICWire.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/QUICSessionSupport.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

struct HTTP3ProxyConnection::CapsuleStream {
    std::mutex lock;
    HTTPCapsuleReader reader;
    bool broken = false;

    // The payloads the bytes complete; nothing once the stream could not be read.
    std::vector<Bytes> feed(const Bytes& bytes) {
        std::lock_guard guard(lock);
        if (broken) return {};
        try {
            return reader.feed(bytes);
        } catch (const QUICWireError&) {
            broken = true;
            return {};
        }
    }
};

struct HTTP3ProxyConnection::Destination {
    enum class State { opening, open, refused };

    DestinationKey key;
    std::weak_ptr<MASQUEUDPSession> session;
    std::shared_ptr<HTTP3RequestStream> request;
    State state = State::opening;
    uint64_t streamID = 0;
    std::vector<Bytes> queued;
    Date lastUsed;
    std::shared_ptr<CapsuleStream> capsules;

    const std::string& host() const { return std::get<1>(key); }
    uint16_t port() const { return std::get<2>(key); }
};

namespace {

bool showsNoUDP(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP3ProxyError& e) {
        return e.errorCase() == HTTP3ProxyError::Case::udpNotSupported;
    } catch (const HTTP2ConnectError& e) {
        return e.kind() == HTTP2ConnectError::Case::refused &&
               (e.status() == 400 || e.status() == 405 || e.status() == 501);
    } catch (...) {
        return false;
    }
}

bool failsAuthentication(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP2ConnectError& e) {
        return e.kind() == HTTP2ConnectError::Case::authenticationRequired ||
               e.kind() == HTTP2ConnectError::Case::authenticationFailed;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- the session ----

void MASQUEUDPSession::setReceiver(Receiver receiver) {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
}

void MASQUEUDPSession::setEndHandler(EndHandler handler) {
    std::exception_ptr ended;
    {
        std::lock_guard guard(lock_);
        if (!endReason_) {
            ender_ = std::move(handler);
            return;
        }
        ended = endReason_;
    }
    if (handler) handler(ended);
}

void MASQUEUDPSession::send(const Bytes& payload, const std::string& host, std::uint16_t port) {
    if (payload.size() > maximumPayload)
        throw HTTP3ProxyError::datagramTooLarge(static_cast<int64_t>(payload.size()));
    {
        std::lock_guard guard(lock_);
        if (endReason_) std::rethrow_exception(endReason_);
    }
    auto connection = connection_.lock();
    if (!connection) throw HTTP3ProxyError::connectionClosed("the connection is gone");
    connection->quic()->queue().async([connection, self = shared_from_this(), payload, host, port]() mutable {
        connection->sendDatagram(self, std::move(payload), std::move(host), port);
    });
}

void MASQUEUDPSession::close() {
    if (auto connection = connection_.lock())
        connection->quic()->queue().async([connection, self = shared_from_this()] { connection->releaseSession(self.get()); });
    std::lock_guard guard(lock_);
    receiver_ = nullptr;
    ender_ = nullptr;
}

void MASQUEUDPSession::end(std::exception_ptr reason) {
    EndHandler ender;
    {
        std::lock_guard guard(lock_);
        if (endReason_) return;
        endReason_ = reason;
        ender = std::move(ender_);
        ender_ = nullptr;
    }
    if (ender) ender(reason);
}

MASQUEUDPSession::Receiver MASQUEUDPSession::receiver() const {
    std::lock_guard guard(lock_);
    return receiver_;
}

std::exception_ptr MASQUEUDPSession::endReason() const {
    std::lock_guard guard(lock_);
    return endReason_;
}

// ---- the connection's side ----

std::shared_ptr<MASQUEUDPSession> HTTP3ProxyConnection::openUDPSession() {
    return quic_->queue().syncOrInline([this]() -> std::shared_ptr<MASQUEUDPSession> {
        if (quic_->isReady()) {
            if (!settings_.carriesUDP || datagramSupport_ == DatagramSupport::none)
                throw HTTP3ProxyError::udpNotSupported();
            auto session = std::make_shared<MASQUEUDPSession>(weak_from_this());
            sessions_[session.get()] = session;
            sessionCount_ = sessions_.size();
            return session;
        }
        if (std::exception_ptr ended = quic_->endError()) std::rethrow_exception(ended);
        throw HTTP3ProxyError::connectionClosed("not connected");
    });
}

bool HTTP3ProxyConnection::isCurrent(const std::shared_ptr<Destination>& destination) const {
    auto it = destinations_.find(destination->key);
    return it != destinations_.end() && it->second == destination;
}

void HTTP3ProxyConnection::sendDatagram(const std::shared_ptr<MASQUEUDPSession>& session, Bytes payload,
                                        std::string host, uint16_t port) {
    if (!quic_->isReady() || !sessions_.contains(session.get())) return;
    DestinationKey key{session.get(), std::move(host), port};
    std::shared_ptr<Destination> destination;
    if (auto it = destinations_.find(key); it != destinations_.end()) destination = it->second;
    else destination = openDestination(session, std::move(key));
    destination->lastUsed = settings_.environment.now();
    switch (destination->state) {
    case Destination::State::open: return sendHTTPDatagram(payload, destination->streamID);
    case Destination::State::opening:
        if (destination->queued.size() < maximumQueued) destination->queued.push_back(std::move(payload));
        return;
    case Destination::State::refused: return;
    }
}

std::shared_ptr<HTTP3ProxyConnection::Destination> HTTP3ProxyConnection::openDestination(
    const std::shared_ptr<MASQUEUDPSession>& session, DestinationKey key) {
    auto destination = std::make_shared<Destination>();
    destination->key = key;
    destination->session = session;
    destination->lastUsed = settings_.environment.now();
    destinations_[key] = destination;
    auto stream = quic_->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
    if (!stream) {
        destination->state = Destination::State::refused;
        return destination;
    }
    destination->request = std::make_shared<HTTP3RequestStream>(stream, quic_->queue());
    rt::Task<void>::spawn(rt::Executor::shared().executor(),
                          [self = shared_from_this(), destination, request = destination->request] {
                              return exchange(self, destination, request);
                          });
    return destination;
}

asio::awaitable<void> HTTP3ProxyConnection::exchange(std::shared_ptr<HTTP3ProxyConnection> self,
                                                     std::shared_ptr<Destination> destination,
                                                     std::shared_ptr<HTTP3RequestStream> request) {
    const rt::UptimeInstant deadline = quicDeadlineIn(connectUDPSeconds);
    std::exception_ptr failure;
    uint64_t streamID = 0;
    try {
        auto ready = self->quic_->awaitStream(request->stream(), quicSecondsLeft(deadline));
        co_await std::move(ready);
        const std::optional<int64_t> id = platform::quic::quicStreamID(*request->stream());
        if (!id) throw HTTP3ProxyError::connectionClosed("the request stream has no ID");
        streamID = static_cast<uint64_t>(*id);
        request->sendHead(self->connectUDPRequest(destination->host(), destination->port()));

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
        self->checkAnswer(answer);
        const bool carries = self->quic_->queue().syncOrInline([&self] { return self->settleDatagramSupport(); });
        if (!carries) throw HTTP3ProxyError::udpNotSupported();
    } catch (...) {
        failure = std::current_exception();
    }
    self->quic_->queue().async([self, destination, failure, streamID] {
        failure ? self->destinationFailed(destination, failure) : self->destinationOpened(destination, streamID);
    });
}

bool HTTP3ProxyConnection::settleDatagramSupport() {
    // The QUIC layer knows once the handshake is done whether the server takes datagrams; its SETTINGS
    // are not read.
    if (datagramSupport_ == DatagramSupport::unknown) {
        datagramSupport_ = quic_->usableDatagramFrameSize() ? DatagramSupport::room : DatagramSupport::none;
        if (datagramSupport_ == DatagramSupport::none) refusesUDP_ = true;
    }
    return datagramSupport_ == DatagramSupport::room;
}

void HTTP3ProxyConnection::destinationOpened(const std::shared_ptr<Destination>& destination, uint64_t streamID) {
    if (!isCurrent(destination) || !destination->request) return;
    destination->state = Destination::State::open;
    destination->streamID = streamID;
    routes_[streamID] = destination;
    std::vector<Bytes> queued = std::move(destination->queued);
    destination->queued.clear();
    for (const Bytes& payload : queued) sendHTTPDatagram(payload, streamID);

    destination->capsules = std::make_shared<CapsuleStream>();
    std::weak_ptr<HTTP3ProxyConnection> weak = weak_from_this();
    std::weak_ptr<Destination> weakDestination = destination;
    auto forget = [weak, weakDestination] {
        auto self = weak.lock();
        if (!self) return;
        self->quic_->queue().async([weak, weakDestination] {
            auto connection = weak.lock();
            auto x = weakDestination.lock();
            if (connection && x) connection->forgetDestination(x);
        });
    };
    destination->request->readBody(
        [weak, weakDestination](Bytes bytes, std::function<void()> done) {
            done();  // no back-pressure on capsules
            auto self = weak.lock();
            auto x = weakDestination.lock();
            if (!self || !x || !x->capsules) return;
            for (Bytes& payload : x->capsules->feed(bytes)) {
                x->lastUsed = self->settings_.environment.now();
                self->deliverToSession(*x, std::move(payload));
            }
        },
        forget, [forget](std::exception_ptr) { forget(); });
}

void HTTP3ProxyConnection::destinationFailed(const std::shared_ptr<Destination>& destination, std::exception_ptr error) {
    if (destination->request) destination->request->cancel();
    destination->request.reset();
    destination->queued.clear();
    if (!isCurrent(destination)) return;
    if (showsNoUDP(error)) {
        if (settings_.log)
            settings_.log("CONNECT-UDP to " + settings_.host + ":" + std::to_string(settings_.port) +
                          ": the server carries no UDP (" + exceptionText(error) + ")");
        datagramSupport_ = DatagramSupport::none;
        refusesUDP_ = true;
        return endSessions(std::make_exception_ptr(HTTP3ProxyError::udpNotSupported()));
    }
    if (failsAuthentication(error)) {
        if (auto session = destination->session.lock()) session->end(error);
        return releaseSession(std::get<0>(destination->key));
    }
    if (settings_.log)
        settings_.log("CONNECT-UDP to " + destination->host() + ":" + std::to_string(destination->port()) +
                      " refused: " + exceptionText(error));
    destination->state = Destination::State::refused;
}

void HTTP3ProxyConnection::sendHTTPDatagram(const Bytes& payload, uint64_t streamID) {
    Bytes datagram = encodeHTTP3Datagram(streamID, payload);
    const std::optional<std::size_t> room = quic_->usableDatagramFrameSize();
    if (room && datagram.size() > *room) return;
    quic_->sendDatagram(std::move(datagram));
}

void HTTP3ProxyConnection::routeDatagram(const Bytes& datagram) {
    auto parsed = parseHTTP3Datagram(datagram);
    if (!parsed) return;
    auto it = routes_.find(parsed->first);
    if (it == routes_.end()) return;
    Destination& destination = *it->second;
    destination.lastUsed = settings_.environment.now();
    deliverToSession(destination, std::move(parsed->second));
}

void HTTP3ProxyConnection::deliverToSession(Destination& destination, Bytes payload) {
    auto session = destination.session.lock();
    if (!session) return;
    if (MASQUEUDPSession::Receiver receiver = session->receiver())
        receiver(std::move(payload), destination.host(), destination.port());
}

void HTTP3ProxyConnection::forgetDestination(const std::shared_ptr<Destination>& destination) {
    if (destination->request) destination->request->cancel();
    destination->request.reset();
    if (destination->state == Destination::State::open) {
        auto route = routes_.find(destination->streamID);
        if (route != routes_.end() && route->second == destination) routes_.erase(route);
    }
    if (isCurrent(destination)) destinations_.erase(destination->key);
}

void HTTP3ProxyConnection::releaseSession(const MASQUEUDPSession* session) {
    sessions_.erase(session);
    sessionCount_ = sessions_.size();
    std::vector<std::shared_ptr<Destination>> owned;
    for (const auto& [key, destination] : destinations_)
        if (std::get<0>(key) == session) owned.push_back(destination);
    for (const auto& destination : owned) forgetDestination(destination);
}

void HTTP3ProxyConnection::endSessions(std::exception_ptr error) {
    std::vector<std::shared_ptr<MASQUEUDPSession>> ending;
    for (const auto& [identity, session] : sessions_) ending.push_back(session);
    for (const auto& session : ending) releaseSession(session.get());
    for (const auto& session : ending) session->end(error);
}

void HTTP3ProxyConnection::startSweeper() {
    std::weak_ptr<HTTP3ProxyConnection> weak = weak_from_this();
    rt::Clock& clock = settings_.clock ? *settings_.clock : rt::Clock::system();
    sweeper_ = rt::Timer::repeating(
        quic_->queue().executor(), rt::Seconds(sweepSeconds), rt::Seconds(sweepSeconds),
        [weak] {
            if (auto self = weak.lock()) self->sweepDestinations();
        },
        rt::ClockKind::uptime, clock);
}

void HTTP3ProxyConnection::sweepDestinations() {
    const Date now = settings_.environment.now();
    std::vector<std::shared_ptr<Destination>> quiet;
    for (const auto& [key, destination] : destinations_)
        if (now.timeIntervalSinceReferenceDate - destination->lastUsed.timeIntervalSinceReferenceDate >=
            destinationIdleSeconds)
            quiet.push_back(destination);
    for (const auto& destination : quiet) forgetDestination(destination);
}

void HTTP3ProxyConnection::connectionEnded(std::exception_ptr error) {
    control_.reset();
    sweeper_.cancel();
    routes_.clear();
    for (auto& [key, destination] : destinations_)
        if (destination->request) destination->request->cancel();
    destinations_.clear();
    std::vector<std::shared_ptr<MASQUEUDPSession>> ending;
    for (const auto& [identity, session] : sessions_) ending.push_back(session);
    sessions_.clear();
    sessionCount_ = 0;
    for (const auto& session : ending) session->end(error);
}

} // namespace muvelo
