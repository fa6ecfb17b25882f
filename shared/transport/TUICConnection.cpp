/*
 * Speaks TUIC over one QUIC connection: it authenticates with a token drawn from the TLS session,
 * asks for TCP targets on bidirectional streams, and relays UDP in datagrams or on unidirectional
 * streams. make checks the credentials and wires the QUIC handlers, connect starts QUIC and
 * authenticates, and streams and UDP sessions can be opened after that. Incoming packets are
 * routed by association ID to a session, which joins fragments before calling its receiver. The
 * connection owns its sessions and they point back weakly; session callbacks run with the locks
 * released. When QUIC ends, connectionEnded settles one reason and hands it to the sessions still
 * open.
 */
#include "shared/transport/TUICConnection.h"

#include "platform/foundation/UUID.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/QUICSessionSupport.h"
#include "shared/transport/TUICError.h"

#include <utility>
#include <vector>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

constexpr const char* tuicNoToken = "the TLS session gave no token";
constexpr std::size_t tuicServerStreamReadSize = 65536;

// An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, since
// rethrowing a null one is undefined.
bool isTUICConnectionClosed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TUICError& e) {
        return e.errorCase() == TUICError::Case::connectionClosed;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- the session ----

void TUICUDPSession::setReceiver(Receiver receiver) {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
}

void TUICUDPSession::setEndHandler(EndHandler handler) {
    std::exception_ptr ended;
    {
        std::lock_guard guard(lock_);
        // A handler set after the end is called at once on this thread, and one set before is kept
        // for end(), so either order tells the caller. The call is made outside the lock.
        if (!endReason_) {
            ender_ = std::move(handler);
            return;
        }
        ended = endReason_;
    }
    if (handler) handler(ended);
}

void TUICUDPSession::send(const Bytes& payload, const std::string& host, std::uint16_t port) {
    // The encoded address is discarded; this only tests that the destination can be encoded, so
    // the caller gets an error here where sendUDP would drop the packet silently.
    if (!TUICEndpoint::encode(host, port)) throw TUICError::destinationNameTooLong();
    {
        std::lock_guard guard(lock_);
        if (endReason_) std::rethrow_exception(endReason_);
    }
    auto connection = connection_.lock();
    if (!connection) throw TUICError::connectionClosed("the connection is gone");
    connection->sendUDP(payload, host, port, id_);
}

void TUICUDPSession::close() {
    // The session leaves the connection's map first, so a later connectionEnded no longer finds it
    // and the end handler is not run for a session its user closed.
    if (auto connection = connection_.lock()) connection->releaseSession(id_);
    std::lock_guard guard(lock_);
    receiver_ = nullptr;
    ender_ = nullptr;
}

void TUICUDPSession::deliver(TUICPacket packet) {
    Receiver receiver;
    std::optional<TUICDefragmenter::Datagram> datagram;
    {
        std::lock_guard guard(lock_);
        receiver = receiver_;
        // Gives a datagram only once its fragments are complete. The push happens even without a
        // receiver, and a datagram completed at that point is dropped.
        datagram = defragmenter_.push(std::move(packet));
    }
    if (receiver && datagram) receiver(std::move(datagram->payload), std::move(datagram->source.host), datagram->source.port);
}

void TUICUDPSession::end(std::exception_ptr reason) {
    EndHandler ender;
    {
        std::lock_guard guard(lock_);
        // The first reason stands. The handler is moved out under the lock, so it runs at most
        // once.
        if (endReason_) return;
        endReason_ = reason;
        ender = std::move(ender_);
        ender_ = nullptr;
    }
    if (ender) ender(reason);
}

// ---- the connection ----

TUICConnection::TUICConnection(Settings settings, std::array<uint8_t, 16> userID, std::shared_ptr<QUICProxyConnection> quic)
    : settings_(std::move(settings)), userID_(userID), quic_(std::move(quic)) {}

std::optional<std::array<uint8_t, 16>> TUICConnection::parseUserID(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    // The last position is inclusive, hence the + 1: an ID found at positions 2 to 37 gives 37 - 2
    // + 1 = 36 characters, the length of a UUID written with its hyphens.
    const std::string_view trimmed = std::string_view(text).substr(first, text.find_last_not_of(" \t") - first + 1);
    if (trimmed.size() != 36) return std::nullopt;
    auto uuid = UUID::fromString(trimmed);
    if (!uuid) return std::nullopt;
    return uuid->bytes();
}

// Bad credentials are refused before any QUIC object exists. The connection returned is not
// started; that is connect's work.
std::shared_ptr<TUICConnection> TUICConnection::make(Settings settings, QUICProxyConnection::Sockets sockets) {
    const auto userID = parseUserID(settings.userID);
    if (!userID) throw TUICError::userIDInvalid();
    if (settings.password.empty()) throw TUICError::passwordMissing();
    QUICProxyConnection::Settings quicSettings;
    quicSettings.host = settings.host;
    quicSettings.port = settings.port;
    quicSettings.tls = settings.tls;
    quicSettings.interface = settings.interface;
    if (settings.options)
        quicSettings.hopping = QUICProxyConnection::Hopping::over(settings.options->ports, settings.options->hopInterval);
    quicSettings.tuning.connectionReceiveWindow = 16777216;
    quicSettings.tuning.incomingUnidirectionalStreams = 256;
    // No keep-alive is asked of QUIC, because heartbeatTick sends one while there is something to
    // keep alive.
    quicSettings.tuning.keepAliveSeconds = std::nullopt;
    quicSettings.environment = settings.environment;
    quicSettings.clock = settings.clock;
    quicSettings.moves = settings.moves;
    quicSettings.identities = settings.identities;
    QUICProxyConnection::Failures failures{
        [](std::string text) { return std::make_exception_ptr(TUICError::connectionClosed(std::move(text))); },
        [] { return std::make_exception_ptr(TUICError::handshakeTimedOut()); }};
    auto quic = QUICProxyConnection::make(std::move(quicSettings), queueLabel, std::move(failures), std::move(sockets));
    auto connection = std::make_shared<TUICConnection>(std::move(settings), *userID, quic);
    // The connection owns quic_, so a strong capture in the handlers stored there would make a
    // cycle and neither object would be freed.
    std::weak_ptr<TUICConnection> weak = connection;
    quic->onEnd([weak](std::exception_ptr error) {
        if (auto self = weak.lock()) self->connectionEnded(std::move(error));
    });
    quic->setDatagramHandler([weak](Bytes datagram) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            // Set for any datagram, even one that does not parse: a server that talks back has not
            // refused the credentials, and reportedEndReason relies on that.
            self->heardFromServer_ = true;
        }
        self->handleDatagram(datagram);
    });
    quic->setIncomingStreamHandler([weak](std::shared_ptr<net::Connection> stream) {
        if (auto self = weak.lock()) self->acceptServerStream(std::move(stream));
        else stream->cancel();
    });
    return connection;
}

asio::awaitable<std::shared_ptr<TUICConnection>> TUICConnection::open(Settings settings, double timeout,
                                                                     QUICProxyConnection::Sockets sockets) {
    auto connection = make(std::move(settings), std::move(sockets));
    std::exception_ptr failure;
    try {
        auto connecting = connection->connect(timeout);
        co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed attempt closes its QUIC connection before the error is passed on, so nothing
        // half open is left behind.
        connection->close("closed by Muvelo");
        std::rethrow_exception(failure);
    }
    co_return connection;
}

asio::awaitable<void> TUICConnection::connect(double timeout) {
    // One deadline covers both steps: with a timeout of 10 seconds and a start that takes 4, the
    // token export below has 6 left.
    const rt::UptimeInstant deadline = quicDeadlineIn(timeout);
    auto starting = quic_->start(timeout);
    co_await std::move(starting);
    using Token = std::optional<Bytes>;
    std::function<std::exception_ptr()> onTimeout = [] { return std::make_exception_ptr(TUICError::connectionClosed(tuicNoToken)); };
    std::function<void()> onAbandon = [] {};
    // The exporter's label is the 16 raw bytes of the user ID and its context is the password. The
    // server can derive the same token from the same TLS session, so the password itself is not
    // sent.
    const Bytes label(userID_.begin(), userID_.end());
    const Bytes context(settings_.password.begin(), settings_.password.end());
    std::function<void(QUICAwait::Settle<Token>)> exporting = [quic = quic_, label, context](QUICAwait::Settle<Token> settle) {
        quic->exportKeyingMaterial(label, context, tokenLength, [settle](Token token) { settle.returning(std::move(token)); });
    };
    auto exported = QUICAwait::first<Token>(rt::Seconds(quicSecondsLeft(deadline)), std::move(onTimeout),
                                            std::move(onAbandon), std::move(exporting));
    const Token token = co_await std::move(exported);
    authenticate(token);
}

void TUICConnection::authenticate(const std::optional<Bytes>& token) {
    // The size has to be checked before the fixed-length span is formed, as a shorter buffer would
    // make that undefined.
    if (!token || token->size() != tokenLength) throw TUICError::connectionClosed(tuicNoToken);
    const Bytes command = encodeTUICAuthenticate(userID_, std::span<const uint8_t, tokenLength>(token->data(), tokenLength));
    {
        // Before the command goes: a refusing server's close can end the connection before this thread
        // runs on, and that end must already read as the refusal.
        std::lock_guard guard(lock_);
        authenticatedAt_ = settings_.environment.now();
    }
    if (!sendCommand(command)) {
        // The QUIC connection's own end reason says more than a stream that would not open, so it
        // is preferred.
        if (std::exception_ptr ended = quic_->endError()) std::rethrow_exception(ended);
        throw TUICError::connectionClosed("not connected");
    }
    std::lock_guard guard(lock_);
    // connectionEnded may already have run on the queue and cancelled the heartbeat. Testing
    // endReason_ under the same lock keeps a timer from being started after that.
    if (!endReason_) startHeartbeat();
}

// Sends one command on a unidirectional stream of its own. True means the command was handed to
// the stream, not that the server has it. lock_ must not be held by the caller, since it is taken
// here.
bool TUICConnection::sendCommand(Bytes command) {
    std::shared_ptr<net::Connection> stream = quic_->openStream(QUICProxyConnection::StreamKind::unidirectional, false);
    if (!stream) return false;
    {
        std::lock_guard guard(lock_);
        // The map holds the stream until its send completes, as the completion handler carries
        // just a key.
        commandStreams_[stream.get()] = stream;
    }
    stream->setStateUpdateHandler([](net::ConnectionState) {});
    stream->start(quic_->queue());
    std::weak_ptr<TUICConnection> weak = weak_from_this();
    // Used for the lookup and not dereferenced, so it does not matter whether the stream still
    // exists.
    const net::Connection* key = stream.get();
    // Once the stream took the command it is let go of, not reset: it closes by itself when the server
    // has every byte, where a reset could still discard a command in flight.
    stream->send(std::move(command), net::ContentContext::finalMessage, true, [weak, key](std::optional<net::NWError>) {
        if (auto self = weak.lock()) {
            // Declared before the guard and so destroyed after it: if this is the last reference,
            // the stream is torn down with lock_ already released.
            std::shared_ptr<net::Connection> released;
            std::lock_guard guard(self->lock_);
            if (auto it = self->commandStreams_.find(key); it != self->commandStreams_.end()) {
                released = std::move(it->second);
                self->commandStreams_.erase(it);
            }
        }
    });
    return true;
}

// Called with lock_ held, which guards heartbeat_ against connectionEnded. The first tick comes
// after one full interval.
void TUICConnection::startHeartbeat() {
    std::weak_ptr<TUICConnection> weak = weak_from_this();
    rt::Clock& clock = settings_.clock ? *settings_.clock : rt::Clock::system();
    heartbeat_ = rt::Timer::repeating(
        quic_->queue().executor(), rt::Seconds(heartbeatSeconds), rt::Seconds(heartbeatSeconds),
        [weak] {
            if (auto self = weak.lock()) self->heartbeatTick();
        },
        rt::ClockKind::uptime, clock);
}

void TUICConnection::heartbeatTick() {
    if (!quic_->isReady()) return;
    // An idle connection sends no heartbeat. Streams are counted by QUIC, but a UDP session in
    // native mode uses none, so the session map has to be asked as well.
    bool carries = quic_->activeStreamCount() > 0;
    if (!carries) {
        std::lock_guard guard(lock_);
        carries = !sessions_.empty();
    }
    if (carries) quic_->sendDatagram(tuicHeartbeatCommand());
}

TUICOptions::UDPRelayMode TUICConnection::relayMode() const {
    if (settings_.options && settings_.options->udpRelayMode == TUICOptions::UDPRelayMode::quic)
        return TUICOptions::UDPRelayMode::quic;
    return TUICOptions::UDPRelayMode::native;
}

// Looks for the most telling reason first: the settled one, then QUIC's error as reportedEndReason
// reads it, then a general text. The lock is released in between because reportedEndReason takes
// it.
void TUICConnection::throwUnlessReady() const {
    if (quic_->isReady()) return;
    {
        std::lock_guard guard(lock_);
        if (endReason_) std::rethrow_exception(endReason_);
    }
    if (std::exception_ptr ended = quic_->endError()) std::rethrow_exception(reportedEndReason(ended));
    // Ended a moment ago: its reason has not reached the queue yet.
    if (quic_->isClosed()) throw TUICError::connectionClosed("the connection ended");
    throw TUICError::connectionClosed("not connected");
}

std::shared_ptr<net::Connection> TUICConnection::openStream() {
    throwUnlessReady();
    if (auto stream = quic_->openStream(QUICProxyConnection::StreamKind::bidirectional, true)) return stream;
    // The connection may have ended between the first check and the attempt to open. Asking again
    // reports that end instead of claiming that the streams ran out.
    throwUnlessReady();
    throw TUICError::connectionClosed("no stream left on the connection");
}

asio::awaitable<void> TUICConnection::requestTCP(std::shared_ptr<net::Connection> stream, std::string host, uint16_t port,
                                                 double timeout) {
    // Encoded before the wait, so a name that is too long fails at once. Each path that throws
    // from here on cancels the stream first.
    std::optional<Bytes> command = encodeTUICConnect(host, port);
    if (!command) {
        stream->cancel();
        throw TUICError::destinationNameTooLong();
    }
    std::exception_ptr failure;
    try {
        auto ready = quic_->awaitStream(stream, timeout);
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        // If the whole connection went down, its reason replaces the stream's own error, which
        // would be a mere symptom.
        if (std::exception_ptr ended = endError()) std::rethrow_exception(ended);
        std::rethrow_exception(failure);
    }
    // Sent as a default message, not a final one as in sendCommand, so the stream stays open for
    // the payload. No reply is awaited: returning means the request was handed over, not that the
    // server reached the target.
    stream->send(std::move(*command), net::ContentContext::defaultMessage, true, nullptr);
}

std::shared_ptr<TUICUDPSession> TUICConnection::openUDPSession() {
    throwUnlessReady();
    std::lock_guard guard(lock_);
    // The lock is held from the search to the insertion, so two callers cannot be given the same
    // ID.
    const auto id = takeSessionIdentifier(nextAssociationID_, [this](uint16_t i) { return sessions_.count(i) > 0; });
    if (!id) throw TUICError::connectionClosed("all 65,535 association IDs are in use");
    auto session = std::make_shared<TUICUDPSession>(*id, weak_from_this());
    sessions_[*id] = session;
    return session;
}

// Like UDP itself, it drops what cannot go: a connection that is not ready, a payload that cannot
// be split or a packet that cannot be encoded raises no error.
void TUICConnection::sendUDP(const Bytes& payload, const std::string& host, uint16_t port, uint16_t associationID) {
    if (!quic_->isReady()) return;
    uint16_t packetID;
    {
        std::lock_guard guard(lock_);
        // All fragments of one payload carry this number so that the receiver can join them. It
        // has 16 bits, so 0 follows 65535.
        packetID = nextPacketID_++;
    }
    const TUICOptions::UDPRelayMode mode = relayMode();
    // The space one packet may take in a datagram, with a default for when QUIC does not yet
    // report a size.
    const auto room = static_cast<int64_t>(quic_->usableDatagramFrameSize().value_or(defaultDatagramRoom));
    std::vector<TUICPacket> packets;
    try {
        packets = makeTUICPackets(payload, host, port, associationID, packetID, room, mode);
    } catch (const TUICError&) {
        return;
    }
    for (const auto& packet : packets) {
        std::optional<Bytes> encoded = packet.encode();
        if (!encoded) continue;
        if (mode == TUICOptions::UDPRelayMode::native) quic_->sendDatagram(std::move(*encoded));
        else sendCommand(std::move(*encoded));
    }
}

void TUICConnection::releaseSession(uint16_t id) {
    bool released;
    {
        std::lock_guard guard(lock_);
        released = sessions_.erase(id) > 0;
    }
    // The server is told only if the ID was still registered, so a second close, or one after
    // connectionEnded took the sessions, sends nothing.
    if (released && quic_->isReady()) sendCommand(encodeTUICDissociate(id));
}

void TUICConnection::handleDatagram(const Bytes& datagram) {
    // The length test comes first because it guards the read of byte 1.
    if (datagram.size() < 2 || datagram[1] == 0x04) return;  // the server's heartbeat carries nothing
    TUICPacket packet;
    try {
        packet = TUICPacket::parse(datagram);
    } catch (const TUICError&) {
        return;
    }
    std::shared_ptr<TUICUDPSession> session;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(packet.associationID);
        if (it == sessions_.end()) return;
        // Copied out so that deliver runs without lock_: the receiver may call send or close, and
        // both lead back to it. Packets for an ID no longer registered are dropped.
        session = it->second;
    }
    session->deliver(std::move(packet));
}

void TUICConnection::acceptServerStream(std::shared_ptr<net::Connection> stream) {
    {
        std::lock_guard guard(lock_);
        if (serverStreams_.size() >= maximumServerStreams) {
            stream->cancel();
            return;
        }
        // This reference keeps the stream alive between reads, since the receive callback holds it
        // weakly.
        serverStreams_[stream.get()] = stream;
    }
    stream->setStateUpdateHandler([](net::ConnectionState) {});
    stream->start(quic_->queue());
    readServerStream(std::move(stream), std::make_shared<Bytes>());
}

void TUICConnection::readServerStream(std::shared_ptr<net::Connection> stream, std::shared_ptr<Bytes> received) {
    std::weak_ptr<TUICConnection> weak = weak_from_this();
    std::weak_ptr<net::Connection> weakStream = stream;
    net::Connection& reading = *stream;
    reading.receive(1, tuicServerStreamReadSize,
                    [weak, weakStream, received](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                 bool isComplete, std::optional<net::NWError> error) {
                        auto self = weak.lock();
                        auto stream = weakStream.lock();
                        if (!self || !stream) return;
                        if (data && !data->empty()) {
                            received->insert(received->end(), data->begin(), data->end());
                            std::lock_guard guard(self->lock_);
                            self->heardFromServer_ = true;
                        }
                        bool parsed = true;
                        try {
                            // The whole buffer is parsed again after each read, so a failure may
                            // just mean that more is to come. A 3000-byte packet arriving as 1200,
                            // 1200 and 600 fails twice and parses on the third read.
                            TUICPacket::parse(*received);
                        } catch (const TUICError&) {
                            parsed = false;
                        }
                        if (parsed) {
                            self->handleDatagram(*received);
                        } else if (!isComplete && !error && received->size() < largestPacket) {
                            return self->readServerStream(std::move(stream), received);
                        }
                        stream->cancel();
                        self->forgetServerStream(stream);
                    });
}

void TUICConnection::forgetServerStream(const std::shared_ptr<net::Connection>& stream) {
    std::lock_guard guard(lock_);
    serverStreams_.erase(stream.get());
}

// Rewords a plain close soon after authentication as a refusal of the credentials. It takes lock_
// itself, so callers must not hold it.
std::exception_ptr TUICConnection::reportedEndReason(std::exception_ptr quicError) const {
    // A close of our own, or a network move under the connection, is no refusal of the credentials.
    const bool endedHere = quic_->endedHere();
    std::lock_guard guard(lock_);
    // Once connectionEnded has stored a reason, it is returned unchanged, so later callers get the
    // same answer however much time has passed.
    if (endReason_) return endReason_;
    // QUIC's own error stands if the end was ours, the server had sent something, no
    // authentication was sent, or the error is of another kind.
    if (endedHere || heardFromServer_ || !authenticatedAt_ || !isTUICConnectionClosed(quicError))
        return quicError;
    const double since =
        settings_.environment.now().timeIntervalSinceReferenceDate - authenticatedAt_->timeIntervalSinceReferenceDate;
    return since < rejectionWindowSeconds ? std::make_exception_ptr(TUICError::authenticationRejected()) : quicError;
}

void TUICConnection::connectionEnded(std::exception_ptr error) {
    // Worked out before the lock is taken, because reportedEndReason locks too.
    const std::exception_ptr reason = reportedEndReason(std::move(error));
    std::map<uint16_t, std::shared_ptr<TUICUDPSession>> ending;
    {
        std::lock_guard guard(lock_);
        heartbeat_.cancel();
        endReason_ = reason;
        // Forgotten, not cancelled: the QUIC connection's end has ended them.
        serverStreams_.clear();
        commandStreams_.clear();
        // Moved out so that the end handlers run unlocked. A handler that closes its session then
        // finds an empty map and sends no command.
        ending.swap(sessions_);
    }
    for (auto& [id, session] : ending) session->end(reason);
}

// Can turn true before connectionEnded has stored endReason_; throwUnlessReady has a case for that
// gap.
bool TUICConnection::hasEnded() const { return quic_->isClosed(); }

bool TUICConnection::isIdle() const {
    if (quic_->activeStreamCount() >= 1) return false;
    std::lock_guard guard(lock_);
    return sessions_.empty();
}

bool TUICConnection::isAtStreamLimit() const { return quic_->isSaturated(); }

std::exception_ptr TUICConnection::endError() const {
    std::exception_ptr quicError = quic_->endError();
    // Null while QUIC reports no end.
    return quicError ? reportedEndReason(std::move(quicError)) : nullptr;
}

void TUICConnection::onEnd(std::function<void(std::exception_ptr)> handler) {
    std::weak_ptr<TUICConnection> weak = weak_from_this();
    quic_->onEnd([weak, handler = std::move(handler)](std::exception_ptr error) {
        auto self = weak.lock();
        // Gives the handler the same reading of the error that the sessions get. If this object is
        // already gone, the QUIC error is passed on as it is.
        handler(self ? self->reportedEndReason(error) : error);
    });
}

// Sessions are not ended here; connectionEnded does that when QUIC reports the end.
void TUICConnection::close(std::string reason) { quic_->close(std::move(reason)); }

} // namespace muvelo
