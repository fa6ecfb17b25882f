#include "shared/transport/QUICProxyConnection.h"

#include "platform/foundation/Error.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace quic = platform::quic;
namespace rt = platform::runtime;
using E = ProxyTransportConnectionError;

namespace {

constexpr const char* relayHost = "127.0.0.1";
// The datagrams of a connection that goes through the relay stay small enough for an obfuscation's
// overhead and a hop's new path.
constexpr std::size_t relayedUDPPayload = 1200;
// A stream from the peer is read this much at a time when nobody takes it.
constexpr std::size_t drainChunk = 65536;

// The lists hold weak pointers, so entries of released streams stay until they are swept. Sweeping
// before each append keeps a long-lived connection's lists from growing with every stream it has
// had.
template <class List>
void dropGone(List& list) {
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
}

} // namespace

// Fewer than two ports leave nothing to hop between, so the result is none. Without an interval,
// both of its bounds are 30.
std::optional<QUICProxyConnection::Hopping> QUICProxyConnection::Hopping::over(const std::optional<HopPortSet>& ports,
                                                                            const std::optional<HopInterval>& interval) {
    if (!ports || ports->count() < 2) return std::nullopt;
    return Hopping{*ports, interval.value_or(HopInterval{{30, 30}})};
}

QUICProxyConnection::QUICProxyConnection(Settings settings, std::string label, Failures failures, QuicFactory quic)
    : settings_(std::move(settings)), queue_(std::move(label)), failures_(std::move(failures)),
      makeQuic_(std::move(quic)) {}

QUICProxyConnection::Sockets QUICProxyConnection::Sockets::platform() {
    return {QuicFactory(&quic::QuicConnection::make), QUICRelay::platformUpstreams()};
}

std::shared_ptr<QUICProxyConnection> QUICProxyConnection::make(Settings settings, std::string label,
                                                               Failures failures, Sockets sockets) {
    auto connection = std::make_shared<QUICProxyConnection>(std::move(settings), std::move(label),
                                                            std::move(failures), std::move(sockets.quic));
    // Read from the stored copy, because the parameter has been moved from.
    const Settings& s = connection->settings_;
    const std::vector<std::string> alpn = s.tls.alpn.empty() ? std::vector<std::string>{"h3"} : s.tls.alpn;
    quic::QuicOptions& options = connection->options_;
    // verification_ is shared with the TLS options so that a certificate rejection recorded during
    // the handshake can later be read by groupFailure and timeoutFailure.
    options.tls = *makeProxyTLSOptions(TLSClientSettings{s.host, s.tls}, alpn, connection->verification_,
                                       s.identities.get());
    // Milliseconds to seconds: 30000 becomes 30.0, and dividing as a double keeps fractions such
    // as 2.5.
    options.idleTimeout = static_cast<double>(s.tuning.idleTimeoutMilliseconds) / 1000;
    options.initialMaxData = static_cast<uint64_t>(s.tuning.connectionReceiveWindow);
    options.initialMaxStreamDataBidiLocal = static_cast<uint64_t>(s.tuning.streamReceiveWindow);
    options.initialMaxStreamDataBidiRemote = static_cast<uint64_t>(s.tuning.streamReceiveWindow);
    options.initialMaxStreamDataUni = static_cast<uint64_t>(s.tuning.streamReceiveWindow);
    options.initialMaxStreamsUni = static_cast<uint64_t>(s.tuning.incomingUnidirectionalStreams);
    options.maxDatagramFrameSize = static_cast<uint64_t>(s.tuning.largestDatagramFrame);
    if (s.clock) options.clock = s.clock;

    // The relay is needed to hop over two or more ports, or to obfuscate; with an obfuscation alone it
    // serves the one server port and never hops.
    std::optional<QUICRelay::Settings> relay;
    if (s.hopping && s.hopping->ports.count() > 1) {
        relay = QUICRelay::Settings{s.host, s.hopping->ports, s.hopping->interval, s.obfuscation, s.interface,
                                    s.environment, connection->failures_.closed, s.clock, sockets.upstreams};
    } else if (s.obfuscation) {
        // The port set is built from text, so port 443 is parsed as "443". The interval is filled
        // in because the relay's settings take one, though one port gives it nothing to hop to.
        std::optional<HopPortSet> single = HopPortSet::parse(std::to_string(s.port));
        if (!single) throw E(E::InvalidEndpoint{});
        const HopInterval interval = s.hopping ? s.hopping->interval : HopInterval{{30, 30}};
        relay = QUICRelay::Settings{s.host, *single, interval, s.obfuscation, s.interface, s.environment,
                                    connection->failures_.closed, s.clock, sockets.upstreams};
    }
    if (relay) {
        options.maxUDPPayloadSize = relayedUDPPayload;
        connection->relay_ = QUICRelay::make(std::move(*relay));
    }
    return connection;
}

// Can be called once: a second call throws "already started", and a call after the end rethrows
// the error that ended the connection. The handlers are all installed before the platform
// connection starts, so no early state, stream or datagram is missed.
asio::awaitable<void> QUICProxyConnection::start(double timeout) {
    {
        std::lock_guard guard(lock_);
        // finish() stores endError_ under the same lock as the closed stage, so the error is there
        // whenever this stage is seen.
        if (stage_ == Stage::closed) std::rethrow_exception(endError_);
        if (started_) std::rethrow_exception(failures_.closed("already started"));
        started_ = true;
    }
    net::Endpoint endpoint = net::Endpoint::hostPort(settings_.host, settings_.port);
    // With a relay, QUIC connects to the loopback address on the port that the relay's start
    // returns, and the relay holds the real host and ports.
    if (relay_) {
        endpoint = net::Endpoint::hostPort(relayHost, relay_->start());
    } else if (settings_.port == 0) {
        throw E(E::InvalidEndpoint{});
    }
    // The platform's own handshake deadline comes after the race's, which words the time-out.
    options_.handshakeTimeout = std::max(timeout, 0.0) + 1;
    // The interface is passed on only without a relay. The relay has it in its own settings, and
    // binding the loopback leg to an outside interface would be wrong for 127.0.0.1.
    std::shared_ptr<quic::QuicConnection> connection =
        makeQuic_(endpoint, options_, relay_ ? std::nullopt : settings_.interface);
    {
        std::lock_guard guard(lock_);
        quic_ = connection;
    }
    std::weak_ptr<QUICProxyConnection> weak = weak_from_this();
    if (relay_) {
        std::weak_ptr<quic::QuicConnection> weakQuic = connection;
        // The local endpoint is asked for at each call, as it may not be known yet. The weak
        // pointer keeps the relay from holding the QUIC connection alive.
        relay_->serveOnly([weakQuic]() -> std::optional<net::Endpoint> {
            auto q = weakQuic.lock();
            return q ? q->localEndpoint() : std::nullopt;
        });
    }
    // This object owns the platform connection, so the handlers hold the object weakly; a strong
    // capture would form a cycle and neither would be released.
    connection->setNewConnectionHandler([weak](std::shared_ptr<net::Connection> stream) {
        if (auto self = weak.lock()) self->acceptIncomingStream(std::move(stream));
    });
    connection->setReceiveHandler(static_cast<std::size_t>(std::max<int64_t>(settings_.tuning.largestDatagramFrame, 0)),
                                  [weak](Bytes datagram) {
                                      auto self = weak.lock();
                                      if (!self || datagram.empty()) return;
                                      std::function<void(Bytes)> handler;
                                      {
                                          std::lock_guard guard(self->lock_);
                                          // Datagrams that arrive before ready or after the end
                                          // are dropped, as are empty ones.
                                          if (self->stage_ != Stage::ready) return;
                                          // Copied under the lock and called after it is released,
                                          // so a handler may call methods such as sendDatagram
                                          // that take the lock themselves.
                                          handler = self->datagramHandler_;
                                      }
                                      if (handler) handler(std::move(datagram));
                                  });
    std::function<void(QUICAwait::Settle<void>)> body = [weak, connection](QUICAwait::Settle<void> settle) {
        auto self = weak.lock();
        if (!self) return;
        // A null error settles the wait as a success, any other one is thrown from start().
        std::function<void(std::exception_ptr)> settleWith = [settle](std::exception_ptr error) {
            error ? settle.throwing(std::move(error)) : settle.returning();
        };
        // Must be set before the start on the next line, or a quick failure could pass unseen and
        // leave only the time-out to end the wait.
        connection->setStateUpdateHandler(self->stateHandler(std::move(settleWith)));
        connection->start(self->queue_);
    };
    // Asks the object first, because a recorded certificate rejection explains more than a bare
    // time-out.
    std::function<std::exception_ptr()> onTimeout = [weak, handshake = failures_.handshakeTimedOut] {
        auto self = weak.lock();
        return self ? self->timeoutFailure() : handshake();
    };
    // The owner closes a connection whose start failed.
    std::function<void()> onAbandon = [] {};
    co_await QUICAwait::first<void>(rt::Seconds(timeout), std::move(onTimeout), std::move(onAbandon), std::move(body),
                                    settings_.clock ? *settings_.clock : rt::Clock::system());
}

std::function<void(net::ConnectionState)> QUICProxyConnection::stateHandler(
    std::function<void(std::exception_ptr)> settle) {
    std::weak_ptr<QUICProxyConnection> weak = weak_from_this();
    return [weak, settle = std::move(settle)](net::ConnectionState state) {
        if (auto self = weak.lock()) self->stateChanged(state, settle);
    };
}

// Runs for states during the handshake and long after it. A failure after ready therefore calls
// settle a second time, which settle has to accept.
void QUICProxyConnection::stateChanged(const net::ConnectionState& state,
                                       const std::function<void(std::exception_ptr)>& settle) {
    using K = net::ConnectionState::Kind;
    switch (state.kind) {
    case K::failed: {
        bool connecting;
        {
            std::lock_guard guard(lock_);
            // Read before finish() runs, which sets the stage to closed. The flag separates a
            // connection that never came up from one that was lost.
            connecting = stage_ == Stage::connecting;
        }
        std::exception_ptr error = groupFailure(state.error.value_or(net::NWError::posix(ECONNABORTED)), connecting);
        settle(error);
        finish(error);
        return;
    }
    case K::ready: {
        std::shared_ptr<quic::QuicConnection> connection;
        {
            std::lock_guard guard(lock_);
            // Only the step from connecting to ready is allowed, so a ready state that comes after
            // a close cannot reopen the connection.
            if (stage_ != Stage::connecting) return;
            stage_ = Stage::ready;
            connection = quic_;
            // The limit is the peer's initial one for bidirectional streams. Without metadata it
            // keeps its earlier value.
            if (auto metadata = connection->metadata()) streamLimit_ = metadata->peerInitialMaxStreamsBidi;
        }
        if (settings_.tuning.keepAliveSeconds)
            connection->setKeepAlive(static_cast<double>(*settings_.tuning.keepAliveSeconds));
        // Comes after the stage is set to ready, since watchMoves keeps its watch only in that
        // stage.
        watchMoves();
        settle(nullptr);
        return;
    }
    // finish() cancels the platform connection itself, and the cancelled state that follows finds
    // the stage closed and changes nothing, so the first error remains the recorded one.
    case K::cancelled:
        settle(failures_.closed("cancelled"));
        finish(failures_.closed("cancelled"));
        return;
    default: return;
    }
}

// The most specific explanation wins. A TLS error with a stored rejection becomes
// CertificateRejected and one without becomes TLSHandshakeFailed, whatever the stage. Other errors
// become ConnectionFailed while connecting and the caller's own closed failure afterwards.
std::exception_ptr QUICProxyConnection::groupFailure(const net::NWError& error, bool connecting) const {
    const std::string text = readableNWErrorText(error);
    if (error.domain == net::NWError::Domain::tls) {
        if (std::optional<TLSPeerRejection> rejection = verification_->stored())
            return std::make_exception_ptr(E(E::CertificateRejected{*rejection}));
        return std::make_exception_ptr(E(E::TLSHandshakeFailed{text}));
    }
    if (connecting) return std::make_exception_ptr(E(E::ConnectionFailed{text}));
    return failures_.closed(text);
}

// A rejected certificate may show itself only as a handshake that does not complete, so the stored
// rejection is looked up before a time-out is reported.
std::exception_ptr QUICProxyConnection::timeoutFailure() const {
    if (std::optional<TLSPeerRejection> rejection = verification_->stored())
        return std::make_exception_ptr(E(E::CertificateRejected{*rejection}));
    return failures_.handshakeTimedOut();
}

// Does nothing with a relay, because the QUIC socket then talks only to the loopback address and
// its path says nothing about the outside network.
void QUICProxyConnection::watchMoves() {
    if (relay_ || !settings_.moves) return;
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard guard(lock_);
        connection = quic_;
    }
    std::weak_ptr<quic::QuicConnection> weakQuic = connection;
    NetworkMoveWatcher::Socket socket{[weakQuic]() -> std::optional<net::Endpoint> {
                                          auto q = weakQuic.lock();
                                          return q ? q->localEndpoint() : std::nullopt;
                                      },
                                      settings_.interface};
    std::weak_ptr<QUICProxyConnection> weak = weak_from_this();
    // The move is handled on queue_, in order with the connection's states. The block locks the
    // weak pointer again, so a queued move does not keep the connection alive.
    NetworkMoveWatcher::Watch watch = settings_.moves->watch(std::move(socket), [weak](UpstreamMove move) {
        if (auto self = weak.lock())
            self->queue_.async([weak, move] {
                if (auto s = weak.lock()) s->moved(move);
            });
    });
    // The guard is declared after the watch and so is destroyed first: a watch that is not kept is
    // released without the lock held.
    std::lock_guard guard(lock_);
    // An end that came first has nothing left to watch.
    if (stage_ == Stage::ready) moveWatch_ = std::move(watch);
}

// With one counted stream open, a betterPath move is ignored while any other move ends the
// connection. With none open, betterPath ends it too.
void QUICProxyConnection::moved(UpstreamMove move) {
    // Open work keeps the old path while it still works; any later move is judged afresh.
    if (move == UpstreamMove::betterPath && activeStreamCount() > 0) return;
    // Has to come before finish(), because the mark is refused once the stage is closed.
    markEndedHere();
    finish(failures_.closed(std::string(move.description())));
}

// The stage check keeps an end that has already been recorded from being claimed as our own
// afterwards.
void QUICProxyConnection::markEndedHere() {
    std::lock_guard guard(lock_);
    if (stage_ != Stage::closed) endedHere_ = true;
}

// The first call decides the end and its error, and later calls return at once. Everything to be
// released is moved into locals under the lock and acted on after it, because cancelling and
// calling handlers can lead back into methods that take the lock.
void QUICProxyConnection::finish(std::exception_ptr error) {
    std::vector<std::weak_ptr<net::Connection>> streams;
    std::vector<std::function<void(std::exception_ptr)>> handlers;
    std::shared_ptr<quic::QuicConnection> connection;
    NetworkMoveWatcher::Watch watch;
    {
        std::lock_guard guard(lock_);
        if (stage_ == Stage::closed) return;
        stage_ = Stage::closed;
        // A second later, so that the QUIC close can still leave through it. Armed before anyone can
        // see the connection closed: whoever waits on the relay's clock after the end finds it counting.
        if (relay_) relay_->stopAfter(1);
        endError_ = error;
        // Gathers the streams opened here and those opened by the peer. The counted ones are
        // already among the taken ones, so they are cleared without being added.
        streams = std::move(taken_);
        streams.insert(streams.end(), incoming_.begin(), incoming_.end());
        taken_.clear();
        counted_.clear();
        incoming_.clear();
        datagramHandler_ = nullptr;
        incomingStreamHandler_ = nullptr;
        handlers = std::move(endHandlers_);
        endHandlers_.clear();
        connection = quic_;
        watch = std::move(moveWatch_);
    }
    watch.reset();
    for (auto& weak : streams)
        if (auto stream = weak.lock()) stream->cancel();
    if (connection) connection->cancel();
    // Called last, when the stage is closed and the streams and the connection have been
    // cancelled, so a handler that asks isClosed() gets true. All of them receive the same error.
    for (auto& handler : handlers) handler(error);
}

// Returns null when the connection is not ready or the platform gives no stream. The stream is
// returned unstarted, and the caller has to hold it, as the lists here keep weak pointers. Pass
// counted as true for streams that should hold off a betterPath move and show up in
// activeStreamCount.
std::shared_ptr<net::Connection> QUICProxyConnection::openStream(StreamKind kind, bool counted) {
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard guard(lock_);
        if (stage_ != Stage::ready || !quic_) return nullptr;
        connection = quic_;
    }
    std::shared_ptr<net::Connection> stream = connection->extractConnection(
        kind == StreamKind::bidirectional ? quic::QuicConnection::StreamKind::bidirectional
                                          : quic::QuicConnection::StreamKind::unidirectional);
    if (!stream) return nullptr;
    std::lock_guard guard(lock_);
    // The stage is checked again because the lock was released while the stream was extracted. A
    // finish() in that gap could not have seen the stream, so it is cancelled here.
    if (stage_ != Stage::ready) {
        stream->cancel();
        return nullptr;
    }
    dropGone(taken_);
    taken_.push_back(stream);
    if (counted) {
        dropGone(counted_);
        counted_.push_back(stream);
    }
    return stream;
}

// Waits until a stream is usable, on queue_. Cancelling the wait throws CancellationError, the
// other failures use the caller's closed error, and a negative timeout counts as zero.
asio::awaitable<void> QUICProxyConnection::awaitStream(std::shared_ptr<net::Connection> stream, double timeout) {
    using Settlement = ConnectionReadiness::Settlement<net::NWError>;
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline =
        [closed = failures_.closed](std::optional<net::NWError>) { return closed("a stream did not open"); };
    std::function<std::exception_ptr()> onCancel = [] { return std::make_exception_ptr(CancellationError()); };
    auto settle = [closed = failures_.closed](const net::ConnectionState& state) -> std::optional<Settlement> {
        using K = net::ConnectionState::Kind;
        switch (state.kind) {
        case K::ready: return Settlement::ready();
        // Waiting is not a failure: the wait goes on until ready, a final state or the deadline.
        case K::waiting: return Settlement::stillWaiting(state.error.value_or(net::NWError::posix(ETIMEDOUT)));
        case K::failed:
            return Settlement::failure(
                closed("a stream failed: " + readableNWErrorText(state.error.value_or(net::NWError::posix(ECONNABORTED)))));
        case K::cancelled: return Settlement::failure(closed("a stream was cancelled"));
        default: return std::nullopt;
        }
    };
    co_await ConnectionReadiness::wait<net::NWError>(std::move(stream), queue_, rt::Seconds(std::max(timeout, 0.0)),
                                                     std::move(onDeadline), std::move(onCancel), std::move(settle));
}

// None unless the connection is ready. The platform is asked each time, outside the lock, so the
// answer is the current one.
std::optional<std::size_t> QUICProxyConnection::usableDatagramFrameSize() const {
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard guard(lock_);
        if (stage_ != Stage::ready) return std::nullopt;
        connection = quic_;
    }
    return connection->maximumDatagramSize();
}

// Datagrams are unreliable by nature, so one sent before ready or after the end is dropped without
// an error.
void QUICProxyConnection::sendDatagram(Bytes payload) {
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard guard(lock_);
        if (stage_ != Stage::ready) return;
        connection = quic_;
    }
    connection->sendDatagram(std::move(payload));
}

// May be set before the connection is ready. Once closed it is ignored: finish() has already
// cleared the handlers, and one stored later would keep its captures for as long as this object
// lives.
void QUICProxyConnection::setDatagramHandler(std::function<void(Bytes)> handler) {
    std::lock_guard guard(lock_);
    if (stage_ != Stage::closed) datagramHandler_ = std::move(handler);
}

// Set this before start() to receive every stream, because one that arrives without a handler is
// drained and not handed over later.
void QUICProxyConnection::setIncomingStreamHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) {
    std::lock_guard guard(lock_);
    if (stage_ != Stage::closed) incomingStreamHandler_ = std::move(handler);
}

void QUICProxyConnection::exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                                               std::function<void(std::optional<Bytes>)> completion) {
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard guard(lock_);
        if (stage_ == Stage::ready) connection = quic_;
    }
    if (!connection) {
        // Answered through the queue, so that the completion does not run inside the caller's own
        // call when there is no ready connection.
        queue_.async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    connection->exportKeyingMaterial(std::move(label), std::move(context), length, std::move(completion));
}

// A handler receives the stream unstarted and takes over holding it. The stream is listed in
// incoming_ either way, so finish() cancels it if it is still alive.
void QUICProxyConnection::acceptIncomingStream(std::shared_ptr<net::Connection> stream) {
    std::function<void(std::shared_ptr<net::Connection>)> handler;
    {
        std::lock_guard guard(lock_);
        if (stage_ == Stage::closed) {
            stream->cancel();
            return;
        }
        dropGone(incoming_);
        incoming_.push_back(stream);
        handler = incomingStreamHandler_;
    }
    if (handler) return handler(std::move(stream));
    // The server's control and QPACK streams are never interpreted, only read so that their credit flows.
    stream->setStateUpdateHandler([](net::ConnectionState) {});
    stream->start(queue_);
    drain(std::move(stream));
}

void QUICProxyConnection::drain(std::shared_ptr<net::Connection> stream) {
    // The completion holds the stream: nobody else does, and letting go of it would reset it. It runs
    // once at the latest when the connection ends.
    net::Connection& reading = *stream;
    // Each receive takes between 1 and 65536 bytes, discards them and asks for the next, until the
    // stream completes or fails. With 150000 bytes waiting, at least three rounds are needed.
    reading.receive(1, drainChunk, [stream](std::optional<Bytes>, std::optional<net::ContentContext>, bool isComplete,
                                            std::optional<net::NWError> error) {
        if (error || isComplete) return;
        drain(stream);
    });
}

// The handler runs once, on queue_, even if the connection has already ended, in which case it
// gets the stored error. The check and the append share one lock, so an end cannot slip between
// them and leave the handler uncalled.
void QUICProxyConnection::onEnd(std::function<void(std::exception_ptr)> handler) {
    queue_.async([self = shared_from_this(), handler = std::move(handler)]() mutable {
        std::exception_ptr ended;
        {
            std::lock_guard guard(self->lock_);
            if (self->stage_ != Stage::closed) {
                self->endHandlers_.push_back(std::move(handler));
                return;
            }
            ended = self->endError_;
        }
        handler(ended);
    });
}

void QUICProxyConnection::close(std::string reason) {
    // Marked at once: an end of the server's arriving before the close runs is still ours to explain.
    markEndedHere();
    // The strong reference keeps the object alive until the queued finish() has run, even if the
    // caller lets go of it right after closing. If another end gets there first, its error is kept
    // and this reason is dropped.
    queue_.async([self = shared_from_this(), reason = std::move(reason)] { self->finish(self->failures_.closed(reason)); });
}

bool QUICProxyConnection::isReady() const {
    std::lock_guard guard(lock_);
    return stage_ == Stage::ready;
}

// Can be true while endError() is still null, in the short time before finish() has run.
bool QUICProxyConnection::isClosed() const {
    std::lock_guard guard(lock_);
    // The platform's connection may have ended a moment before its end reaches the queue.
    return stage_ == Stage::closed || (quic_ && quic_->hasEnded());
}

std::exception_ptr QUICProxyConnection::endError() const {
    std::lock_guard guard(lock_);
    return endError_;
}

bool QUICProxyConnection::endedHere() const {
    std::lock_guard guard(lock_);
    return endedHere_;
}

// A limit of zero means no known limit, so the connection is not reported as saturated then.
bool QUICProxyConnection::isSaturated() const {
    std::lock_guard guard(lock_);
    return stage_ == Stage::ready && streamLimit_ > 0 && quic_->isSaturated();
}

// Released, failed and cancelled streams do not count: of five listed, with one released and one
// cancelled, three are active. Streams opened with counted false are left out altogether.
std::size_t QUICProxyConnection::activeStreamCount() const {
    std::lock_guard guard(lock_);
    std::size_t active = 0;
    for (const auto& weak : counted_) {
        auto stream = weak.lock();
        if (!stream) continue;
        const auto kind = stream->state().kind;
        if (kind != net::ConnectionState::Kind::failed && kind != net::ConnectionState::Kind::cancelled) ++active;
    }
    return active;
}

// Taken once, when the connection becomes ready; credit that the peer grants later does not change
// it.
uint64_t QUICProxyConnection::streamLimit() const {
    std::lock_guard guard(lock_);
    return streamLimit_;
}

} // namespace muvelo
