#include "platform/capture/detail/HandedBackRelay.h"

#include "platform/net/Connection.h"
#include "platform/net/Splice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace muvelo::platform::capture::detail {

namespace {

using net::Connection;
using net::ConnectionState;
using net::NWError;

// Lives while either side waits to be ready or either direction runs. Everything it does runs on
// the one queue both sides were started with, so nothing of it needs a lock.
class HandedBackRelay : public std::enable_shared_from_this<HandedBackRelay> {
public:
    HandedBackRelay(std::shared_ptr<Connection> client, std::shared_ptr<Connection> upstream,
                    runtime::SerialQueue queue)
        : client_(std::move(client)), upstream_(std::move(upstream)), queue_(std::move(queue)) {}

    void start() {
        for (const auto& side : {client_, upstream_}) {
            side->setStateUpdateHandler([self = shared_from_this()](ConnectionState state) { self->sideState(state); });
            side->start(queue_);
        }
    }

private:
    void sideState(const ConnectionState& state) {
        using Kind = ConnectionState::Kind;
        if (state.kind != Kind::ready && state.kind != Kind::failed && state.kind != Kind::cancelled) return;
        if (state.kind == Kind::ready && ++ready_ < 2) return;
        if (started_) return;
        started_ = true;
        // The handlers hold the relay: let go of them once it runs, or is over.
        client_->setStateUpdateHandler({});
        upstream_->setStateUpdateHandler({});
        if (state.kind != Kind::ready) return abort();
        leg(client_, upstream_);
        leg(upstream_, client_);
    }

    void leg(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to) {
        net::spliceRelay(from, to, queue_, [self = shared_from_this()](std::uint64_t, std::optional<NWError> error) {
            if (error) return self->abort();
            // Both ends of stream were passed on: both sides close gracefully.
            if (++self->legsEnded_ == 2) {
                self->client_->cancel();
                self->upstream_->cancel();
            }
        });
    }

    // One side failed, or a direction could not run: the other side learns of it as a reset.
    void abort() {
        client_->forceCancel();
        upstream_->forceCancel();
    }

    std::shared_ptr<Connection> client_, upstream_;
    runtime::SerialQueue queue_;
    int ready_ = 0;
    int legsEnded_ = 0;
    bool started_ = false;
};

} // namespace

void relayHandedBack(int client, int upstream) {
    auto clientSide = net::adoptConnectedStream(client);
    if (!clientSide) {
        // The client is gone already (reset before the relay began): its destination learns it alike.
        const linger abortive{1, 0};
        ::setsockopt(upstream, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(upstream);
        return;
    }
    // The upstream is taken over on the client's own thread, so that it joins the same event loop:
    // both directions then run there without a hand-off.
    runtime::SerialQueue queue = clientSide->makeSameThreadQueue("com.ravik.Muvelo.handed-back");
    queue.async([clientSide, upstream, queue]() mutable {
        auto upstreamSide = net::adoptConnectedStream(upstream);
        if (!upstreamSide) {
            clientSide->forceCancel();
            return;
        }
        std::make_shared<HandedBackRelay>(std::move(clientSide), std::move(upstreamSide), std::move(queue))->start();
    });
}

} // namespace muvelo::platform::capture::detail
