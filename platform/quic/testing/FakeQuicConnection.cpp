/*
 * Scripted states, extracted streams and datagrams pass through here without any network. State
 * changes and callbacks go through handlers_, while mutex_ guards the stream lists, counters,
 * recorded datagrams and ended_. Apart from keying material, whose completion then gets nothing,
 * traffic in either direction is dropped or refused unless handlers_ reports ready. ended_ lets
 * just one of a failed start, failWith() and cancel() end the connection.
 */
#include "platform/quic/testing/FakeQuicConnection.h"

#include <cerrno>

namespace muvelo::platform::quic::testing {

using net::ConnectionState;
using Kind = net::ConnectionState::Kind;

FakeQuicConnection::FakeQuicConnection(Behavior behavior, net::Endpoint endpoint)
    : behavior_(std::move(behavior)),
      endpoint_(std::move(endpoint)),
      handlers_(runtime::SerialQueue("com.ravik.Muvelo.fake-quic-connection")) {}

FakeQuicConnection::~FakeQuicConnection() {
    // Both ends are cancelled because callers may still hold shared pointers to them after this
    // object is gone.
    for (auto& c : ours_) c->cancel();
    for (auto& c : peers_) c->cancel();
}

void FakeQuicConnection::setStateUpdateHandler(StateHandler handler) { handlers_.setStateHandler(std::move(handler)); }

void FakeQuicConnection::setNewConnectionHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) {
    std::lock_guard lock(mutex_);
    newConnectionHandler_ = std::move(handler);
}

void FakeQuicConnection::setReceiveHandler(std::size_t maximumMessageSize, std::function<void(Bytes)> handler) {
    std::lock_guard lock(mutex_);
    datagramLimit_ = maximumMessageSize;
    datagramHandler_ = std::move(handler);
}

void FakeQuicConnection::start(runtime::SerialQueue queue) {
    if (!handlers_.start(std::move(queue))) return;
    std::lock_guard lock(mutex_);
    // With neverReady the state stays short of ready, so extractConnection() returns null, yet
    // cancel() still ends the connection.
    if (ended_ || behavior_.neverReady) return;
    if (behavior_.failAtStart) {
        ended_ = true;
        return handlers_.emit(ConnectionState::failed(*behavior_.failAtStart));
    }
    handlers_.emit(ConnectionState::ready());
}

ConnectionState FakeQuicConnection::state() const { return handlers_.state(); }

bool FakeQuicConnection::isReady() const { return handlers_.state().kind == Kind::ready; }

bool FakeQuicConnection::endedKind() const {
    Kind k = handlers_.state().kind;
    return k == Kind::failed || k == Kind::cancelled;
}

// Bypasses ended_: after a failed state emitted here, a later cancel() still cancels the streams
// and emits cancelled.
void FakeQuicConnection::emitState(ConnectionState state) { handlers_.emit(state); }

void FakeQuicConnection::failWith(net::NWError error) {
    std::vector<std::shared_ptr<net::Connection>> streams;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        // Copied so that the streams are cancelled without holding mutex_.
        streams = ours_;
    }
    // The failure is emitted before the streams are torn down; cancel() uses the opposite order.
    handlers_.emit(ConnectionState::failed(error));
    for (auto& c : streams) c->forceCancel();
}

void FakeQuicConnection::openPeerStream(std::shared_ptr<net::Connection> stream) {
    std::function<void(std::shared_ptr<net::Connection>)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = newConnectionHandler_;
    }
    // A stream arriving with no handler or before ready is dropped, not queued. It never joins
    // ours_, so the stream counts ignore it.
    if (handler && isReady()) handlers_.deliver([handler, stream] { handler(stream); });
}

void FakeQuicConnection::deliverDatagram(Bytes payload) {
    std::function<void(Bytes)> handler;
    {
        std::lock_guard lock(mutex_);
        // The limit is 0 until setReceiveHandler() runs. With a limit of 1200, a payload of 1200
        // bytes passes and one of 1201 is dropped.
        if (payload.size() > datagramLimit_) return;
        handler = datagramHandler_;
    }
    if (handler && isReady())
        handlers_.deliver([handler, payload = std::move(payload)]() mutable { handler(std::move(payload)); });
}

std::shared_ptr<net::Connection> FakeQuicConnection::extractConnection(StreamKind kind) {
    if (!isReady()) return nullptr;
    std::lock_guard lock(mutex_);
    uint64_t& taken = kind == StreamKind::bidirectional ? bidirectionalTaken_ : unidirectionalTaken_;
    uint64_t limit =
        kind == StreamKind::bidirectional ? behavior_.bidirectionalStreams : behavior_.unidirectionalStreams;
    if (taken >= limit) return nullptr;
    // Credit is never given back when a stream closes: with bidirectionalStreams at 2, a third
    // bidirectional call returns null even if both earlier streams have ended.
    ++taken;
    auto [ours, peer] = net::makeLocalPair();
    ours_.push_back(ours);
    // Pushed in step with ours_, so an index names the same pair in both lists; the two stream
    // kinds share one numbering.
    peers_.push_back(peer);
    return ours;
}

std::optional<std::size_t> FakeQuicConnection::maximumDatagramSize() const {
    if (!isReady()) return std::nullopt;
    return behavior_.maximumDatagramSize;
}

void FakeQuicConnection::sendDatagram(Bytes payload) {
    // An oversized or early datagram vanishes without an error and is missing from
    // sentDatagrams().
    if (!isReady() || !behavior_.maximumDatagramSize || payload.size() > *behavior_.maximumDatagramSize) return;
    std::lock_guard lock(mutex_);
    sentDatagrams_.push_back(std::move(payload));
}

std::optional<QuicMetadata> FakeQuicConnection::metadata() const {
    if (!isReady()) return std::nullopt;
    return behavior_.metadata;
}

void FakeQuicConnection::setKeepAlive(double seconds) {
    std::lock_guard lock(mutex_);
    keepAlive_ = seconds;
}

void FakeQuicConnection::exportKeyingMaterial(Bytes, Bytes, std::size_t length,
                                              std::function<void(std::optional<Bytes>)> completion) {
    std::optional<Bytes> out;
    if (isReady() && behavior_.exporterOutput) {
        out = *behavior_.exporterOutput;
        // The scripted bytes ignore label and context; 32 of them with a length of 16 yield the
        // first 16.
        out->resize(length);
    }
    if (completion)
        handlers_.deliver([completion = std::move(completion), out = std::move(out)]() mutable {
            completion(std::move(out));
        });
}

void FakeQuicConnection::cancel() {
    std::vector<std::shared_ptr<net::Connection>> streams;
    {
        std::lock_guard lock(mutex_);
        // Counted before the ended_ check, so cancelCount() includes repeated calls and those
        // after a failure.
        ++cancels_;
        if (ended_) return;
        ended_ = true;
        streams = ours_;
    }
    for (auto& c : streams) c->cancel();
    handlers_.emit(ConnectionState::cancelled());
}

std::size_t FakeQuicConnection::openStreams() const {
    std::size_t n = 0;
    for (const auto& c : ours_) {
        Kind k = c->state().kind;
        // Adds 1 for any state but failed or cancelled, so a stream not yet started counts as
        // open. The caller holds mutex_, which is not recursive, so locking here would deadlock.
        n += k != Kind::failed && k != Kind::cancelled;
    }
    return n;
}

bool FakeQuicConnection::hasEnded() const { return endedKind(); }

bool FakeQuicConnection::isIdle() const {
    std::lock_guard lock(mutex_);
    return isReady() && openStreams() == 0;
}

bool FakeQuicConnection::isSaturated() const {
    std::lock_guard lock(mutex_);
    // Compares streams ever taken, not those still open, and leaves unidirectional credit out.
    return isReady() && bidirectionalTaken_ >= behavior_.bidirectionalStreams;
}

std::size_t FakeQuicConnection::activeStreamCount() const {
    std::lock_guard lock(mutex_);
    return openStreams();
}

std::shared_ptr<net::Connection> FakeQuicConnection::peerOfStream(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < peers_.size() ? peers_[index] : nullptr;
}

std::size_t FakeQuicConnection::extractedCount() const {
    std::lock_guard lock(mutex_);
    // Ended streams stay in ours_, so this total never falls, unlike activeStreamCount().
    return ours_.size();
}

std::vector<Bytes> FakeQuicConnection::sentDatagrams() const {
    std::lock_guard lock(mutex_);
    return sentDatagrams_;
}

std::optional<double> FakeQuicConnection::keepAlive() const {
    std::lock_guard lock(mutex_);
    return keepAlive_;
}

int FakeQuicConnection::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

}  // namespace muvelo::platform::quic::testing
