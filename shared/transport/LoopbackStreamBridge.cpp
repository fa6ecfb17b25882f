#include "shared/transport/LoopbackStreamBridge.h"

#include "platform/foundation/Error.h"
#include "platform/runtime/EventLoop.h"
#include "shared/runtime/QUICAwait.h"
#include "platform/net/InProcessPair.h"

#include <utility>

namespace muvelo {

namespace net = platform::net;

namespace {
// A loop other than the caller's for the client: the relay over it copies there while the carrier,
// on the bridge's loop, seals and writes.
platform::runtime::SerialQueue otherLoop() {
    namespace rt = platform::runtime;
    const auto current = rt::EventLoop::current();
    auto loop = rt::EventLoop::next();
    if (current && loop == *current && rt::EventLoop::count() > 1) loop = rt::EventLoop::next();
    return rt::EventLoop::sharedQueue(loop);
}
} // namespace

LoopbackStreamBridge::LoopbackStreamBridge(platform::runtime::SerialQueue queue, std::shared_ptr<ProxyLayerRecord> record,
                                           std::string clientLabel,
                                           std::function<std::exception_ptr(std::string)> openFailure,
                                           Protocols clientLayers, bool serverFinishEndsStream, ClientLoop clientLoop)
    : queue_(std::move(queue)), record_(std::move(record)), clientLabel_(std::move(clientLabel)),
      openFailure_(std::move(openFailure)), clientLayers_(std::move(clientLayers)),
      serverFinishEndsStream_(serverFinishEndsStream), clientLoop_(clientLoop) {}

asio::awaitable<void> LoopbackStreamBridge::open(std::shared_ptr<LoopbackStreamBridge> bridge, double timeout) {
    std::function<std::exception_ptr()> onTimeout = [bridge] {
        return bridge->openFailure_("the local hand-over did not connect in time");
    };
    std::function<void()> onAbandon = [bridge] { bridge->close(); };
    std::function<void(QUICAwait::Settle<void>)> body = [bridge](QUICAwait::Settle<void> settle) {
        bridge->start([settle](std::exception_ptr error) {
            if (error) settle.throwing(error);
            else settle.returning();
        });
    };
    co_await QUICAwait::first<void>(platform::runtime::Seconds(timeout), std::move(onTimeout), std::move(onAbandon),
                                    std::move(body));
}

std::shared_ptr<net::Connection> LoopbackStreamBridge::client() const {
    std::lock_guard guard(clientLock_);
    return client_;
}

void LoopbackStreamBridge::start(std::function<void(std::exception_ptr)> opened) {
    auto self = shared_from_this();
    queue_.async([self, opened = std::move(opened)]() mutable {
        self->opened_ = std::move(opened);
        if (self->isFinished_) return self->failOpening("the hand-over was closed");
        net::Parameters parameters = net::Parameters::tcp();
        parameters.applicationProtocols = self->clientLayers_;
        // The other end lives on the carrier's own queue, so that a chunk goes from the pair into the
        // carrier and its completion back without crossing threads.
        auto pair = net::makeInProcessPair(std::move(parameters),
                                           self->clientLoop_ == ClientLoop::bridges ? self->queue_ : otherLoop(),
                                           self->queue_);
        {
            std::lock_guard guard(self->clientLock_);
            self->client_ = pair.first;
        }
        self->accepted_ = std::move(pair.second);
        std::weak_ptr<LoopbackStreamBridge> weak = self;
        pair.first->setStateUpdateHandler([weak](net::ConnectionState state) {
            if (auto bridge = weak.lock()) bridge->queue_.async([bridge, state] { bridge->clientStateChanged(state); });
        });
        self->accepted_->start(self->queue_);
        if (self->carrier_) self->startUpload();
        // Its completions come on its own loop, where the relay over it runs too: none is handed to
        // another thread, and no queue is made per flow.
        pair.first->start(pair.first->makeSameThreadQueue(std::exchange(self->clientLabel_, {})));
    });
}

void LoopbackStreamBridge::failOpening(const std::string& text) {
    if (auto opened = std::exchange(opened_, nullptr)) {
        opened(openFailure_(text));
        closeOnQueue();
    }
}

void LoopbackStreamBridge::clientStateChanged(net::ConnectionState state) {
    if (state.kind == net::ConnectionState::Kind::failed) {
        failOpening("the local connection failed: " + (state.error ? state.error->readableText() : std::string()));
    } else if (state.kind == net::ConnectionState::Kind::ready) {
        if (auto opened = std::exchange(opened_, nullptr)) opened(nullptr);
    }
}

void LoopbackStreamBridge::attach(std::shared_ptr<SessionStreamCarrier> carrier) {
    auto self = shared_from_this();
    queue_.async([self, carrier = std::move(carrier)] {
        self->carrier_ = carrier;
        if (!self->accepted_ || self->isFinished_) return;
        self->startUpload();
    });
}

// Each completed read is followed by one more: the reads taken at the start stay under way together, so
// the next chunk is read while the one before is handed over.
void LoopbackStreamBridge::startUpload() {
    for (std::size_t i = 0; i < carrier_->readsAhead(); ++i) upload();
}

void LoopbackStreamBridge::upload() {
    // The bridge's end was started on the bridge's queue: its completions already run there.
    accepted_->receive(1, carrier_->sendChunk(), [self = shared_from_this()](std::optional<Bytes> data,
                                                                   std::optional<net::ContentContext>, bool isComplete,
                                                                   std::optional<net::NWError> error) {
        self->uploadReceived(std::move(data), isComplete || error.has_value());
    });
}

void LoopbackStreamBridge::uploadReceived(std::optional<Bytes> data, bool ends) {
    // A read still under way when another ended the upload brings nothing more to send.
    if (isFinished_ || !accepted_ || uploadHasEnded_) return;
    const bool forward =
        data && !data->empty() && carrier_ && !(serverHasFinished_ && serverFinishEndsStream_);
    if (!forward) return ends ? uploadEnded() : upload();
    carrier_->send(std::move(*data), [self = shared_from_this(), ends](std::exception_ptr sendError) {
        auto next = [self, ends, sendError] {
            if (self->isFinished_ || !self->accepted_) return;
            if (sendError || ends) return self->uploadEnded();
            self->upload();
        };
        // A carrier on the bridge's own queue completes there; any other is handed over.
        if (self->queue_.isCurrent()) return next();
        self->queue_.async(std::move(next));
    });
}

// The client ended its sending direction (or the upload failed): the carrier's stream is finished, but
// the download goes on until the remote side ends it too.
void LoopbackStreamBridge::uploadEnded() {
    if (uploadHasEnded_) return;
    uploadHasEnded_ = true;
    if (carrier_) carrier_->finish();
    endIfBothDirectionsDone();
}

void LoopbackStreamBridge::endIfBothDirectionsDone() {
    if (!uploadHasEnded_ || !serverHasFinished_ || isFinished_) return;
    isFinished_ = true;
    if (accepted_) accepted_->cancel();
}

void LoopbackStreamBridge::deliver(Bytes bytes, std::function<void()> completion) {
    if (!accepted_ || isFinished_) {
        completion();
        return;
    }
    accepted_->send(std::move(bytes), net::ContentContext::defaultMessage, true,
                    [completion = std::move(completion)](std::optional<net::NWError>) { completion(); });
}

void LoopbackStreamBridge::finish() {
    serverHasFinished_ = true;
    if (accepted_ && !isFinished_) accepted_->send(std::nullopt, net::ContentContext::finalMessage, true, {});
    endIfBothDirectionsDone();
}

void LoopbackStreamBridge::abort(std::exception_ptr error) {
    if (record_) record_->recordFailure(error);
    isFinished_ = true;
    if (accepted_) accepted_->forceCancel();
}

void LoopbackStreamBridge::close() {
    auto self = shared_from_this();
    queue_.async([self] { self->closeOnQueue(); });
}

void LoopbackStreamBridge::closeOnQueue() {
    isFinished_ = true;
    if (accepted_) accepted_->cancel();
    if (auto c = client()) c->cancel();
}

} // namespace muvelo
