#include "shared/transport/Hysteria2Connection.h"

#include "shared/network/OutboundInterfaceError.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/quic/QUICWire.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/QUICSessionSupport.h"

#include <utility>
#include <vector>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

constexpr const char* hysteria2CloseReason = "closed by Muvelo";

using Hysteria2AuthFields = std::vector<HTTP3HeaderField>;

// Reads the request stream until its HEADERS frame is whole, re-parsing everything read so far each time.
void readHysteria2AuthReply(std::weak_ptr<Hysteria2Connection> weak, std::shared_ptr<net::Connection> stream,
                   std::shared_ptr<Bytes> received, QUICAwait::Settle<Hysteria2AuthFields> settle) {
    net::Connection& reading = *stream;
    reading.receive(1, Hysteria2Connection::authReadSize,
                    [weak, stream, received, settle](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                     bool isComplete, std::optional<net::NWError> error) {
                        if (data) received->insert(received->end(), data->begin(), data->end());
                        try {
                            if (auto head = Hysteria2Auth::replyHead(*received)) {
                                settle.returning(std::move(*head));
                                return;
                            }
                        } catch (...) {
                            settle.throwing(std::current_exception());
                            return;
                        }
                        // A server that streams bytes and never completes its head must not hold them all.
                        if (received->size() > Hysteria2Connection::largestAuthReply) {
                            settle.throwing(std::make_exception_ptr(Hysteria2Error::malformedReply(
                                "an auth reply of " + std::to_string(received->size()) + " bytes without its head")));
                            return;
                        }
                        if (error) {
                            settle.throwing(std::make_exception_ptr(
                                Hysteria2Error::connectionClosed("the auth stream: " + readableNWErrorText(*error))));
                            return;
                        }
                        if (isComplete) {
                            settle.throwing(std::make_exception_ptr(
                                Hysteria2Error::malformedReply("the auth stream ended without a reply")));
                            return;
                        }
                        if (weak.lock()) readHysteria2AuthReply(weak, stream, received, settle);
                    });
}

} // namespace

// ---- the session ----

void Hysteria2UDPSession::setReceiver(Receiver receiver) {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
}

void Hysteria2UDPSession::setEndHandler(EndHandler handler) {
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

void Hysteria2UDPSession::send(const Bytes& payload, const std::string& host, std::uint16_t port) {
    Hysteria2UDPMessage message;
    message.sessionID = id_;
    message.address = hysteria2Address(host, port);
    const int64_t size = message.headerSize() + static_cast<int64_t>(payload.size());
    if (size > largestMessage) throw Hysteria2Error::datagramTooLarge(size);
    {
        std::lock_guard guard(lock_);
        if (endReason_) std::rethrow_exception(endReason_);
    }
    auto connection = connection_.lock();
    if (!connection) throw Hysteria2Error::connectionClosed("the connection is gone");
    message.payload = payload;
    connection->sendMessage(std::move(message));
}

void Hysteria2UDPSession::close() {
    if (auto connection = connection_.lock()) connection->releaseSession(id_);
    std::lock_guard guard(lock_);
    receiver_ = nullptr;
    ender_ = nullptr;
}

void Hysteria2UDPSession::receive(Hysteria2UDPMessage message) {
    Receiver receiver;
    std::optional<Hysteria2UDPMessage> whole;
    {
        std::lock_guard guard(lock_);
        receiver = receiver_;
        whole = defragmenter_.add(std::move(message));
    }
    if (!receiver || !whole) return;
    auto source = hysteria2SplitAddress(whole->address);
    if (!source) return;
    receiver(std::move(whole->payload), std::move(source->first), source->second);
}

void Hysteria2UDPSession::end(std::exception_ptr reason) {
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

// ---- the connection ----

Hysteria2Connection::Hysteria2Connection(Settings settings, std::shared_ptr<QUICProxyConnection> quic)
    : settings_(std::move(settings)), quic_(std::move(quic)) {}

std::shared_ptr<Hysteria2Connection> Hysteria2Connection::make(Settings settings, QUICProxyConnection::Sockets sockets) {
    if (settings.password.empty()) throw Hysteria2Error::passwordMissing();
    QUICProxyConnection::Settings quicSettings;
    quicSettings.host = settings.host;
    quicSettings.port = settings.port;
    quicSettings.tls = settings.tls;
    quicSettings.interface = settings.interface;
    if (settings.options) {
        quicSettings.hopping = QUICProxyConnection::Hopping::over(settings.options->ports, settings.options->hopInterval);
        quicSettings.obfuscation = settings.options->obfuscation;
    }
    quicSettings.environment = settings.environment;
    quicSettings.clock = settings.clock;
    quicSettings.moves = settings.moves;
    quicSettings.identities = settings.identities;
    QUICProxyConnection::Failures failures{
        [](std::string text) { return std::make_exception_ptr(Hysteria2Error::connectionClosed(std::move(text))); },
        [] { return std::make_exception_ptr(Hysteria2Error::handshakeTimedOut()); }};
    auto quic = QUICProxyConnection::make(std::move(quicSettings), queueLabel, std::move(failures), std::move(sockets));
    auto connection = std::make_shared<Hysteria2Connection>(std::move(settings), quic);
    std::weak_ptr<Hysteria2Connection> weak = connection;
    quic->onEnd([weak](std::exception_ptr error) {
        if (auto self = weak.lock()) self->connectionEnded(std::move(error));
    });
    quic->setDatagramHandler([weak](Bytes datagram) {
        if (auto self = weak.lock()) self->routeDatagram(datagram);
    });
    return connection;
}

asio::awaitable<std::shared_ptr<Hysteria2Connection>> Hysteria2Connection::open(Settings settings, double timeout,
                                                                               QUICProxyConnection::Sockets sockets) {
    auto connection = make(std::move(settings), std::move(sockets));
    const rt::UptimeInstant deadline = quicDeadlineIn(timeout);
    std::exception_ptr failure;
    try {
        auto starting = connection->quic_->start(timeout);
        co_await std::move(starting);
        auto authenticating = connection->authenticate(quicSecondsLeft(deadline));
        co_await std::move(authenticating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->quic_->close(hysteria2CloseReason);
        std::rethrow_exception(failure);
    }
    co_return connection;
}

bool Hysteria2Connection::usesSalamander() const {
    return settings_.options && settings_.options->obfuscation &&
           settings_.options->obfuscation->kind == Hysteria2Obfuscation::Kind::salamander;
}

asio::awaitable<void> Hysteria2Connection::authenticate(double timeout) {
    const rt::UptimeInstant deadline = quicDeadlineIn(timeout);
    // The control stream announces no setting and lives as long as the connection; without one the
    // connection goes on.
    if (auto control = quic_->openStream(QUICProxyConnection::StreamKind::unidirectional, false)) {
        {
            std::lock_guard guard(lock_);
            control_ = control;
        }
        control->setStateUpdateHandler([](net::ConnectionState) {});
        control->start(quic_->queue());
        control->send(Hysteria2Auth::controlStreamPreface(), net::ContentContext::defaultMessage, false, nullptr);
    }
    std::shared_ptr<net::Connection> request = quic_->openStream(QUICProxyConnection::StreamKind::bidirectional, false);
    if (!request) throw Hysteria2Error::connectionClosed("no stream for the auth request");

    std::exception_ptr failure;
    Hysteria2AuthFields head;
    try {
        auto ready = quic_->awaitStream(request, quicSecondsLeft(deadline));
        co_await std::move(ready);
        const std::optional<int64_t> download = settings_.options ? settings_.options->downloadMbps : std::nullopt;
        request->send(Hysteria2Auth::requestHeadFrame(settings_.password, download, usesSalamander(), settings_.environment),
                      net::ContentContext::defaultMessage, true, nullptr);
        std::function<std::exception_ptr()> onTimeout = [] {
            return std::make_exception_ptr(Hysteria2Error::malformedReply("no reply to the auth request"));
        };
        std::function<void()> onAbandon = [request] { request->cancel(); };
        std::weak_ptr<Hysteria2Connection> weak = weak_from_this();
        std::function<void(QUICAwait::Settle<Hysteria2AuthFields>)> reading = [weak, request](QUICAwait::Settle<Hysteria2AuthFields> settle) {
            readHysteria2AuthReply(weak, request, std::make_shared<Bytes>(), std::move(settle));
        };
        auto answering = QUICAwait::first<Hysteria2AuthFields>(rt::Seconds(quicSecondsLeft(deadline)), std::move(onTimeout),
                                                      std::move(onAbandon), std::move(reading));
        head = co_await std::move(answering);
    } catch (...) {
        failure = std::current_exception();
    }
    request->cancel();
    if (failure) std::rethrow_exception(failure);
    const Hysteria2Auth::Reply reply = Hysteria2Auth::reply(head);
    if (reply.status != Hysteria2Auth::successStatus) throw Hysteria2Error::authenticationFailed(reply.status);
    std::lock_guard guard(lock_);
    authReply_ = reply;
}

asio::awaitable<void> Hysteria2Connection::requestTCP(std::shared_ptr<net::Connection> stream, std::string host,
                                                      uint16_t port, double timeout) {
    const rt::UptimeInstant deadline = quicDeadlineIn(timeout);
    std::exception_ptr failure;
    std::optional<Hysteria2TCPResponse::Parsed> response;
    try {
        Bytes request = hysteria2TCPRequest(host, port, settings_.environment);
        auto ready = quic_->awaitStream(stream, quicSecondsLeft(deadline));
        co_await std::move(ready);
        stream->send(std::move(request), net::ContentContext::defaultMessage, true, nullptr);
        std::function<std::exception_ptr()> onTimeout = [] { return tcpResponseTimeout(); };
        std::function<void()> onAbandon = [] {};
        using Answer = std::optional<Hysteria2TCPResponse::Parsed>;
        std::function<void(QUICAwait::Settle<Answer>)> reading = [self = shared_from_this(), stream](QUICAwait::Settle<Answer> settle) {
            self->readTCPResponse(stream, {}, [settle](std::exception_ptr error, Answer parsed) {
                error ? settle.throwing(std::move(error)) : settle.returning(std::move(parsed));
            });
        };
        auto answering = QUICAwait::first<Answer>(rt::Seconds(quicSecondsLeft(deadline)), std::move(onTimeout),
                                                  std::move(onAbandon), std::move(reading));
        response = co_await std::move(answering);
        if (response->status != 0) throw Hysteria2Error::destinationRefused(response->message);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        std::rethrow_exception(failure);
    }
}

void Hysteria2Connection::readTCPResponse(std::shared_ptr<net::Connection> stream, Bytes buffer,
                                          ResponseCompletion completion) {
    Hysteria2TCPResponse::Front front;
    try {
        front = Hysteria2TCPResponse::front(buffer);
    } catch (const std::exception& error) {
        return completion(std::make_exception_ptr(Hysteria2Error::malformedReply("the TCP response: " + std::string(error.what()))),
                          std::nullopt);
    }
    if (front.complete) return completion(nullptr, std::move(front.complete));
    const std::size_t missing = static_cast<std::size_t>(front.atLeast) - buffer.size();
    std::weak_ptr<Hysteria2Connection> weak = weak_from_this();
    net::Connection& reading = *stream;
    reading.receive(missing, missing,
                    [weak, stream, buffer = std::move(buffer), completion = std::move(completion)](
                        std::optional<Bytes> data, std::optional<net::ContentContext>, bool isComplete,
                        std::optional<net::NWError> error) mutable {
                        const bool added = data && !data->empty();
                        if (added) buffer.insert(buffer.end(), data->begin(), data->end());
                        if (!added && error)
                            return completion(std::make_exception_ptr(Hysteria2Error::connectionClosed(
                                                  "the TCP stream: " + readableNWErrorText(*error))),
                                              std::nullopt);
                        if (!added && isComplete)
                            return completion(std::make_exception_ptr(Hysteria2Error::connectionClosed(
                                                  "the server ended the stream before its response")),
                                              std::nullopt);
                        if (auto self = weak.lock()) self->readTCPResponse(stream, std::move(buffer), std::move(completion));
                    });
}

std::exception_ptr Hysteria2Connection::tcpResponseTimeout() {
    return std::make_exception_ptr(Hysteria2Error::malformedReply("no response to the TCP request"));
}

void Hysteria2Connection::throwUnlessReady() const {
    if (quic_->isReady()) return;
    if (std::exception_ptr ended = quic_->endError()) std::rethrow_exception(ended);
    // Ended a moment ago: its reason has not reached the queue yet.
    if (quic_->isClosed()) throw Hysteria2Error::connectionClosed("the connection ended");
    throw Hysteria2Error::connectionClosed("not connected");
}

std::shared_ptr<net::Connection> Hysteria2Connection::openStream() {
    throwUnlessReady();
    if (auto stream = quic_->openStream(QUICProxyConnection::StreamKind::bidirectional, true)) return stream;
    throwUnlessReady();
    throw Hysteria2Error::connectionClosed("no stream left on the connection");
}

std::shared_ptr<Hysteria2UDPSession> Hysteria2Connection::openUDPSession() {
    throwUnlessReady();
    std::lock_guard guard(lock_);
    if (!authReply_ || !authReply_->relaysUDP) throw Hysteria2Error::udpUnavailable();
    const auto id = takeSessionIdentifier(nextSessionID_, [this](uint32_t i) { return sessions_.count(i) > 0; });
    if (!id) throw Hysteria2Error::connectionClosed("every session identifier is in use");
    auto session = std::make_shared<Hysteria2UDPSession>(*id, weak_from_this());
    sessions_[*id] = session;
    return session;
}

std::optional<Hysteria2Auth::Reply> Hysteria2Connection::authReply() const {
    std::lock_guard guard(lock_);
    return authReply_;
}

void Hysteria2Connection::sendMessage(Hysteria2UDPMessage message) {
    if (!quic_->isReady()) return;
    int64_t room = static_cast<int64_t>(quic_->usableDatagramFrameSize().value_or(defaultDatagramRoom));
    if (usesSalamander()) room -= salamanderOverhead;
    const auto packetID = static_cast<uint16_t>(1 + hysteria2RandomInteger(0, 65535, settings_.environment));
    for (const auto& fragment : message.fragments(room, packetID)) quic_->sendDatagram(fragment.encoded());
}

void Hysteria2Connection::releaseSession(uint32_t id) {
    std::lock_guard guard(lock_);
    sessions_.erase(id);
}

void Hysteria2Connection::routeDatagram(const Bytes& datagram) {
    Hysteria2UDPMessage message;
    try {
        message = Hysteria2UDPMessage::decode(datagram);
    } catch (const QUICWireError&) {
        return;
    }
    std::shared_ptr<Hysteria2UDPSession> session;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(message.sessionID);
        if (it == sessions_.end()) return;
        session = it->second;
    }
    session->receive(std::move(message));
}

void Hysteria2Connection::connectionEnded(std::exception_ptr error) {
    std::map<uint32_t, std::shared_ptr<Hysteria2UDPSession>> ending;
    {
        std::lock_guard guard(lock_);
        control_.reset();
        ending.swap(sessions_);
    }
    for (auto& [id, session] : ending) session->end(error);
}

bool Hysteria2Connection::hasEnded() const { return quic_->isClosed(); }

bool Hysteria2Connection::isIdle() const {
    if (quic_->activeStreamCount() >= 1) return false;
    std::lock_guard guard(lock_);
    return sessions_.empty();
}

bool Hysteria2Connection::isAtStreamLimit() const { return quic_->isSaturated(); }

std::exception_ptr Hysteria2Connection::endError() const { return quic_->endError(); }

void Hysteria2Connection::onEnd(std::function<void(std::exception_ptr)> handler) { quic_->onEnd(std::move(handler)); }

void Hysteria2Connection::close(std::string reason) { quic_->close(std::move(reason)); }

} // namespace muvelo
