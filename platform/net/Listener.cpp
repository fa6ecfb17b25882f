/*
 * Accepts TCP connections on one local endpoint and hands each, wrapped in a framed stack, to the
 * owner's handler. Socket work (opening, accepting, closing) runs on the listener's own strand,
 * while handlers run on the queue given to start(). A mutex covers what both sides and outside
 * callers touch. Control goes from start() to open(), then round the accept loop until a cancel or
 * a lasting error sets `finished_`, after which nothing more is accepted.
 */
#include "platform/net/Listener.h"

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <fcntl.h>

#include <mutex>

#include "platform/net/IOExecutor.h"
#include "platform/net/detail/FreshSocket.h"
#include "platform/net/detail/SocketConnection.h"
#include "platform/net/SocketSetup.h"
#include "platform/runtime/EventLoop.h"

namespace muvelo::platform::net {

std::shared_ptr<Connection> makeFramedStack(std::shared_ptr<Connection> lower);

namespace {

class SocketListener final : public Listener {
public:
    SocketListener(Parameters parameters, uint16_t port, std::optional<runtime::SerialQueue> acceptedLoopOf)
        : parameters_(std::move(parameters)), requestedPort_(port), acceptedLoopOf_(std::move(acceptedLoopOf)),
          strand_(makeOwnQueue("com.ravik.Muvelo.listener")), acceptor_(strand_.executor()) {}

    void setStateUpdateHandler(std::function<void(ListenerState)> handler) override {
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(std::function<void(std::shared_ptr<Connection>)> handler) override {
        std::lock_guard lock(mutex_);
        connectionHandler_ = std::move(handler);
    }
    // Only the first call counts. The queue is stored before open() is posted, so the states
    // open() emits have somewhere to go.
    void start(runtime::SerialQueue queue) override {
        {
            std::lock_guard lock(mutex_);
            if (queue_) return;
            queue_ = std::move(queue);
        }
        asio::post(strand_.executor(), [self = self()] { self->open(); });
    }
    // The work is posted, so the state changes after this returns. A listener that has already
    // failed keeps that state. Closing the acceptor completes the pending accept with an error,
    // and its handler returns at once because `finished_` is already set.
    void cancel() override {
        asio::post(strand_.executor(), [self = self()] {
            if (self->finished_) return;
            self->finished_ = true;
            std::error_code ignored;
            self->acceptor_.close(ignored);
            self->emit({ListenerState::Kind::cancelled, {}});
        });
    }
    std::optional<uint16_t> port() const override {
        std::lock_guard lock(mutex_);
        return port_;
    }
    ListenerState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    // Needs the object to be owned by a shared_ptr, as make() provides. Posted work holds the
    // result, so the listener outlives whatever is still queued or pending.
    std::shared_ptr<SocketListener> self() { return std::static_pointer_cast<SocketListener>(shared_from_this()); }

    void open() {
        if (finished_) return;
        std::error_code ec;
        asio::ip::address address = asio::ip::address_v4::loopback();
        uint16_t port = requestedPort_;
        if (parameters_.requiredLocalEndpoint) {
            if (const auto* hp = parameters_.requiredLocalEndpoint->asHostPort()) {
                // The host must be a numeric address, since make_address resolves no names.
                address = asio::ip::make_address(hp->host, ec);
                if (ec) return failWith(EADDRNOTAVAIL);
                // A port given to make() wins over the endpoint's: 0 with an endpoint port of 8080
                // listens on 8080, while 9000 with the same endpoint listens on 9000.
                if (port == 0) port = hp->port;
            }
        }
        asio::ip::tcp::endpoint endpoint(address, port);
        detail::openCloseOnExec(acceptor_, endpoint.protocol(), ec);
        if (ec) return failWith(errnoOf(ec));
        applyBypassMark(acceptor_.native_handle());
        // Address reuse affects only a later bind, so it has to be set here.
        if (parameters_.allowLocalEndpointReuse) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return failWith(errnoOf(ec));
        {
            std::lock_guard lock(mutex_);
            // Read back from the socket because the kernel picks the number when port 0 was asked
            // for. It is stored before `ready` is emitted, so a state handler can already call
            // port().
            port_ = acceptor_.local_endpoint(ec).port();
        }
        emit({ListenerState::Kind::ready, {}});
        accept();
    }

    // One accept is outstanding at a time, and its handler starts the next. The handler's `self`
    // keeps a listening object alive even when its owner drops it, until cancel() or a failure
    // ends the loop.
    void accept() {
        acceptor_.async_accept(asio::bind_executor(strand_.executor(), [self = self()](std::error_code ec, asio::ip::tcp::socket socket) {
            if (self->finished_) return;
            if (ec) {
                // A full descriptor table or an aborted handshake is not the listener's end.
                if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                    ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
                    return self->acceptLater();
                self->finished_ = true;
                std::error_code ignored;
                self->acceptor_.close(ignored);
                return self->emit({ListenerState::Kind::failed, NWError::posix(errnoOf(ec))});
            }
            self->accepted(std::move(socket));
            self->accept();
        }));
    }

    // With descriptors or memory short, a new accept would likely fail at once and spin the loop,
    // hence the 100 ms pause. The handler captures the timer to keep it alive until it fires.
    // cancel() does not stop the timer, so `finished_` is checked again.
    void acceptLater() {
        auto timer = std::make_shared<asio::steady_timer>(strand_.executor(), std::chrono::milliseconds(100));
        timer->async_wait([self = self(), timer](std::error_code) {
            if (!self->finished_) self->accept();
        });
    }

    void accepted(asio::ip::tcp::socket socket) {
        std::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        // A peer that has already gone has no remote endpoint. The connection is dropped, the
        // socket closes as it leaves scope, and the accept loop carries on.
        if (ec) return;
        applyBypassMark(socket.native_handle());
        // asio accepts without close-on-exec.
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (parameters_.noDelay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
        Parameters p = parameters_;
        p.tlsOptions = nullptr;
        // From here the descriptor no longer belongs to the asio socket, which will not close it;
        // it is passed on to the SocketConnection.
        const int fd = socket.release(ec);
        if (ec) return;
        // Accepted connections are spread over the event loops unless one was asked for.
        auto connection = makeFramedStack(std::make_shared<SocketConnection>(
            fd, remote.protocol().family(), IPPROTO_TCP, Endpoint::hostPort(remote.address().to_string(), remote.port()),
            std::move(p), acceptedLoopOf_ ? acceptedLoopOf_->executor() : runtime::EventLoop::next()));
        // The handler is looked up when the work runs, so one replaced in the meantime is
        // honoured. It is called outside the lock because it may call back into the listener, and
        // the mutex is not recursive. Without a handler the connection is cancelled.
        deliver([self = self(), connection] {
            std::function<void(std::shared_ptr<Connection>)> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->connectionHandler_;
            }
            if (handler) handler(connection);
            else connection->cancel();
        });
    }

    // Ends the listener while it is still opening. Setting `finished_` keeps a later cancel() from
    // reporting a second final state.
    void failWith(int error) {
        finished_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        emit({ListenerState::Kind::failed, NWError::posix(error)});
    }

    // state() shows the new value at once, while the handler hears of it later on the queue. Each
    // delivery carries its own copy, so `ready` is still reported as `ready` even if `cancelled`
    // has followed by then.
    void emit(ListenerState state) {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        deliver([self = self(), state] {
            std::function<void(ListenerState)> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->stateHandler_;
            }
            if (handler) handler(state);
        });
    }

    // Before start() there is no queue and the work is dropped: a cancel() at that point changes
    // state() but calls no handler.
    void deliver(std::function<void()> work) {
        std::optional<runtime::SerialQueue> queue;
        {
            std::lock_guard lock(mutex_);
            queue = queue_;
        }
        if (queue) queue->async(std::move(work));
    }

    const Parameters parameters_;
    const uint16_t requestedPort_;
    const std::optional<runtime::SerialQueue> acceptedLoopOf_;
    // Must stay declared before `acceptor_`, which is constructed from its executor.
    runtime::SerialQueue strand_;
    asio::ip::tcp::acceptor acceptor_;
    // Read and written only on the strand, so it needs no lock.
    bool finished_ = false;

    // Guards the members declared below it, which are reached from the strand, the delivery queue
    // and callers' threads.
    mutable std::mutex mutex_;
    std::function<void(ListenerState)> stateHandler_;
    std::function<void(std::shared_ptr<Connection>)> connectionHandler_;
    std::optional<runtime::SerialQueue> queue_;
    std::optional<uint16_t> port_;
    ListenerState state_;
};

}  // namespace

std::shared_ptr<Listener> Listener::make(Parameters parameters, uint16_t port, std::optional<runtime::SerialQueue> acceptedLoopOf) {
    return std::make_shared<SocketListener>(std::move(parameters), port, std::move(acceptedLoopOf));
}

}  // namespace muvelo::platform::net
