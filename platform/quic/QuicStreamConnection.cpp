/*
 * Presents a QUIC connection and its first bidirectional stream as one net::Connection. start()
 * starts the QUIC connection; once that is ready, groupState() takes a stream from it and starts
 * it, and only when the stream is ready does the whole report ready. From then on sends and
 * receives go straight to the stream. Errors from either level go through end(), which lets one
 * final state out, while cancelling acts on the QUIC connection and comes back as its cancelled
 * state.
 */
#include <cerrno>
#include <mutex>

#include "platform/net/ConnectionHandlers.h"
#include "platform/quic/QuicConnection.h"

namespace muvelo::platform::quic {

namespace {

using net::ConnectionState;

// One QUIC connection and its first bidirectional stream, seen as a single connection.
class QuicStreamConnection final : public net::Connection {
public:
    // Members are initialised in the order they are declared, so group_ gets its copy of endpoint
    // before endpoint_ moves from it. Swapping the two declarations would hand over an emptied
    // endpoint.
    QuicStreamConnection(net::Endpoint endpoint, QuicOptions options, std::optional<net::Interface> interface)
        : handlers_(runtime::SerialQueue("com.ravik.Muvelo.quic-stream")),
          group_(QuicConnection::make(endpoint, std::move(options), std::move(interface))),
          endpoint_(std::move(endpoint)),
          parameters_(net::Parameters::udp()) {}

    // The owner is the only one who can reach the QUIC connection: letting go of it ends it.
    ~QuicStreamConnection() override { group_->cancel(); }

    void setStateUpdateHandler(StateHandler handler) override { handlers_.setStateHandler(std::move(handler)); }
    // These three events are never reported, so their handlers are dropped.
    void setViabilityUpdateHandler(std::function<void(bool)>) override {}
    void setBetterPathUpdateHandler(std::function<void(bool)>) override {}
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)>) override {}

    void start(runtime::SerialQueue queue) override {
        if (!handlers_.start(queue)) return;
        // The QUIC connection keeps this handler and this object keeps the QUIC connection, so a
        // strong pointer would form a cycle and the destructor, which cancels, would never run.
        // The handler is set before group_->start() so that no state is missed.
        std::weak_ptr<QuicStreamConnection> weak =
            std::static_pointer_cast<QuicStreamConnection>(shared_from_this());
        group_->setStateUpdateHandler([weak](ConnectionState state) {
            if (auto self = weak.lock()) self->groupState(state);
        });
        group_->start(std::move(queue));
    }

    ConnectionState state() const override { return handlers_.state(); }

    void send(std::optional<Bytes> content, net::ContentContext context, bool isComplete,
              net::SendCompletion completion) override {
        auto stream = currentStream();
        // ready_ is never reset, so after the end calls still go to the stream, which gives the
        // answer.
        if (!stream) return handlers_.completeSend(std::move(completion), net::NWError::posix(ENOTCONN));
        stream->send(std::move(content), context, isComplete, std::move(completion));
    }

    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        auto stream = currentStream();
        if (!stream) return handlers_.failReceive(std::move(completion), net::NWError::posix(ENOTCONN));
        stream->receive(minimum, maximum, std::move(completion));
    }

    // Emits nothing itself: the cancelled state arrives through groupState(), as the QUIC
    // connection reports it.
    void cancel() override { group_->cancel(); }
    void forceCancel() override { group_->cancel(); }

    const net::Endpoint& endpoint() const override { return endpoint_; }
    const net::Parameters& parameters() const override { return parameters_; }
    std::optional<net::ConnectionPath> currentPath() const override {
        net::ConnectionPath path;
        path.remoteEndpoint = endpoint_;
        return path;
    }
    std::optional<net::TLSMetadata> tlsMetadata() const override {
        auto metadata = group_->metadata();
        if (!metadata) return std::nullopt;
        // 0x0304 is the protocol number of TLS 1.3, the version QUIC uses.
        return net::TLSMetadata{0x0304, metadata->negotiatedApplicationProtocol};
    }
    std::optional<net::TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<net::PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

private:
    // Returns its own reference, so the stream stays alive for the caller and is used after the
    // lock is released.
    std::shared_ptr<net::Connection> currentStream() const {
        std::lock_guard lock(mutex_);
        return ready_ ? stream_ : nullptr;
    }

    // On the queue given to start().
    void groupState(const ConnectionState& state) {
        using K = ConnectionState::Kind;
        switch (state.kind) {
            // The handshake is still going on, so this state is passed on without ending anything.
            case K::waiting: return emitUnlessEnded(state);
            case K::failed:
            case K::cancelled:
                return end(state);
            case K::ready: break;
            default: return;
        }
        auto stream = group_->extractConnection(QuicConnection::StreamKind::bidirectional);
        if (!stream) {
            // Ends before cancelling: end() keeps the first final state, so EAGAIN is reported and
            // the cancelled state that follows is dropped. In the other order the cancellation
            // could win.
            end(ConnectionState::failed(net::NWError::posix(EAGAIN)));
            group_->cancel();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Stored while ready_ is still false, so sends go on failing with ENOTCONN until the
            // stream itself is ready.
            stream_ = stream;
        }
        std::weak_ptr<QuicStreamConnection> weak =
            std::static_pointer_cast<QuicStreamConnection>(shared_from_this());
        stream->setStateUpdateHandler([weak](ConnectionState s) {
            if (auto self = weak.lock()) self->streamState(s);
        });
        // Uses the same queue as the QUIC connection's handler, so groupState() and streamState()
        // do not overlap.
        stream->start(handlers_.queue());
    }

    void streamState(const ConnectionState& state) {
        if (state.kind == ConnectionState::Kind::ready) {
            {
                std::lock_guard lock(mutex_);
                if (ended_) return;
                // Set before the state goes out, so that a handler reacting to ready can send at
                // once. A stream that gets ready after the end changes nothing.
                ready_ = true;
            }
            handlers_.emit(state);
        } else if (state.kind == ConnectionState::Kind::failed) {
            end(state);
            group_->cancel();
        }
        // A cancelled stream follows the connection's own end, which is reported from there.
    }

    void emitUnlessEnded(const ConnectionState& state) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
        }
        handlers_.emit(state);
    }

    // Tests and sets ended_ under one lock, so a single caller gets to report the final state. The
    // lock is released before emit(), since mutex_ is not recursive and must not be held while
    // other code is called.
    void end(const ConnectionState& state) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
        }
        handlers_.emit(state);
    }

    net::ConnectionHandlers handlers_;
    std::shared_ptr<QuicConnection> group_;
    const net::Endpoint endpoint_;
    const net::Parameters parameters_;
    // Guards stream_, ready_ and ended_, which the queue writes while send() and receive() may
    // read from other threads.
    mutable std::mutex mutex_;
    std::shared_ptr<net::Connection> stream_;
    bool ready_ = false;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<net::Connection> makeQuicStreamConnection(net::Endpoint endpoint, QuicOptions options,
                                                          std::optional<net::Interface> requiredInterface) {
    // Shared ownership is required, because the object calls shared_from_this() when it starts.
    return std::make_shared<QuicStreamConnection>(std::move(endpoint), std::move(options), std::move(requiredInterface));
}

}  // namespace muvelo::platform::quic
