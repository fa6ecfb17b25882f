#include "shared/transport/FrontProxyRelay.h"

#include "shared/model/FrontProxyError.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/RelayAssociations.h"

#include <algorithm>

namespace muvelo {

namespace net = platform::net;

namespace {
constexpr std::size_t relayChunk = 32768;
}

FrontProxyRelay::FrontProxyRelay(std::shared_ptr<net::Connection> upstream, Bytes receivedAhead, double timeout,
                                 platform::runtime::Clock& clock)
    : queue_("com.ravik.Muvelo.front-proxy-relay", platform::runtime::Executor::shared().executor(), clock),
      upstream_(std::move(upstream)),
      receivedAhead_(std::move(receivedAhead)), timeout_(timeout), endpoint_(net::Endpoint::hostPort("127.0.0.1", 0)) {
    net::Parameters parameters = net::Parameters::tcp();
    parameters.noDelay = true;
    parameters.preferNoProxies = true;
    parameters.privacyContext = RelayAssociations::shared().next();
    parameters.requiredLocalEndpoint = net::Endpoint::hostPort("127.0.0.1", 0);
    listener_ = net::Listener::make(parameters, 0);
}

asio::awaitable<std::shared_ptr<FrontProxyRelay>> FrontProxyRelay::open(std::shared_ptr<net::Connection> upstream,
                                                                        Bytes receivedAhead, double timeout,
                                                                        platform::runtime::Clock& clock) {
    auto relay = std::make_shared<FrontProxyRelay>(std::move(upstream), std::move(receivedAhead), timeout, clock);
    if (!relay->listener_) throw FrontProxyError::relayFailed("the local listener could not be made");
    std::function<std::exception_ptr()> onTimeout = [] {
        return std::make_exception_ptr(FrontProxyError::relayFailed("the local listener did not start in time"));
    };
    std::function<void()> onAbandon = [relay] { relay->close(); };
    std::function<void(QUICAwait::Settle<void>)> body = [relay](QUICAwait::Settle<void> settle) {
        relay->startListening([settle](std::exception_ptr error) {
            if (error) settle.throwing(error);
            else settle.returning();
        });
    };
    co_await QUICAwait::first<void>(platform::runtime::Seconds(std::max(timeout, 0.0)), std::move(onTimeout),
                                    std::move(onAbandon), std::move(body), clock);
    co_return relay;
}

net::Endpoint FrontProxyRelay::endpoint() const {
    // Written on the queue before the opening settled; read after it by the caller.
    return endpoint_;
}

void FrontProxyRelay::startListening(std::function<void(std::exception_ptr)> opened) {
    auto self = shared_from_this();
    queue_.async([self, opened = std::move(opened)]() mutable {
        self->opened_ = std::move(opened);
        std::weak_ptr<FrontProxyRelay> weak = self;
        self->listener_->setNewConnectionHandler([weak](std::shared_ptr<net::Connection> connection) {
            if (auto relay = weak.lock()) {
                relay->queue_.async([relay, connection] {
                    relay->strays_.push_back(connection);
                    relay->pairStrays();
                });
            } else {
                connection->cancel();
            }
        });
        self->listener_->setStateUpdateHandler([weak](net::ListenerState state) {
            if (auto relay = weak.lock()) relay->queue_.async([relay, state] { relay->listenerStateChanged(state); });
        });
        self->listener_->start(self->queue_);
    });
}

void FrontProxyRelay::listenerStateChanged(net::ListenerState state) {
    using K = net::ListenerState::Kind;
    if (state.kind == K::failed) {
        if (auto opened = std::exchange(opened_, nullptr)) {
            opened(std::make_exception_ptr(FrontProxyError::relayFailed(
                "the local listener failed: " + (state.error ? state.error->readableText() : std::string()))));
            closeOnQueue();
        }
    } else if (state.kind == K::ready) {
        std::optional<uint16_t> port = listener_->port();
        if (!port) {
            if (auto opened = std::exchange(opened_, nullptr)) {
                opened(std::make_exception_ptr(FrontProxyError::relayFailed("the local listener has no port")));
                closeOnQueue();
            }
            return;
        }
        endpoint_ = net::Endpoint::hostPort("127.0.0.1", *port);
        if (auto opened = std::exchange(opened_, nullptr)) opened(nullptr);
    }
}

void FrontProxyRelay::expect(std::shared_ptr<net::Connection> hop) {
    auto self = shared_from_this();
    queue_.async([self, hop = std::move(hop)]() mutable {
        if (self->isClosed_) return;
        self->expected_ = std::move(hop);
        // Alive while awaiting its hop; joining or closing lets go.
        self->keepAlive_ = self;
        // Held weakly: a cancelled item stays with the timer until its time.
        std::weak_ptr<FrontProxyRelay> weak = self;
        platform::runtime::WorkItem deadline([weak] {
            auto relay = weak.lock();
            if (relay && !relay->accepted_) relay->closeOnQueue();
        });
        self->joinDeadline_ = deadline;
        self->queue_.asyncAfter(platform::runtime::Seconds(std::max(self->timeout_, 0.0)), deadline);
        self->pairStrays();
    });
}

void FrontProxyRelay::pairStrays() {
    if (strays_.empty()) return;
    if (accepted_ || isClosed_) {
        for (auto& stray : strays_) stray->cancel();
        strays_.clear();
        return;
    }
    std::optional<uint16_t> hopPort;
    if (expected_) {
        if (auto path = expected_->currentPath(); path && path->localEndpoint) {
            if (auto* hp = path->localEndpoint->asHostPort()) hopPort = hp->port;
        }
    }
    if (!hopPort) {
        // The hop has no local port yet; look again shortly.
        std::weak_ptr<FrontProxyRelay> weak = shared_from_this();
        queue_.asyncAfter(platform::runtime::Seconds(0.002), [weak] {
            if (auto relay = weak.lock()) relay->pairStrays();
        });
        return;
    }
    auto strays = std::exchange(strays_, {});
    for (auto& stray : strays) {
        const auto* remote = stray->endpoint().asHostPort();
        if (!accepted_ && remote && remote->port == *hopPort) {
            join(stray);
        } else {
            stray->cancel();
        }
    }
}

void FrontProxyRelay::join(std::shared_ptr<net::Connection> accepted) {
    accepted_ = accepted;
    keepAlive_.reset();
    if (joinDeadline_) joinDeadline_->cancel();
    joinDeadline_.reset();
    listener_->cancel();
    accepted->start(queue_);
    if (!receivedAhead_.empty()) accepted->send(receivedAhead_, net::ContentContext::defaultMessage, true, {});
    copy(upstream_, accepted);
    copy(accepted, upstream_);
}

void FrontProxyRelay::copy(std::shared_ptr<net::Connection> source, std::shared_ptr<net::Connection> target) {
    auto self = shared_from_this();
    source->receive(1, relayChunk, [self, source, target](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                          bool isComplete, std::optional<net::NWError> error) {
        self->queue_.async([self, source, target, data = std::move(data), isComplete, error]() mutable {
            if (self->isClosed_) return;
            if (data && !data->empty()) {
                target->send(std::move(*data), net::ContentContext::defaultMessage, true,
                             [self, source, target, isComplete, error](std::optional<net::NWError> sendError) {
                                 self->queue_.async([self, source, target, isComplete, error, sendError] {
                                     if (self->isClosed_) return;
                                     if (sendError || error) return self->closeOnQueue();
                                     if (isComplete) return self->directionEnded(target);
                                     self->copy(source, target);
                                 });
                             });
                return;
            }
            if (error) return self->closeOnQueue();
            if (isComplete) return self->directionEnded(target);
            self->copy(source, target);
        });
    });
}

void FrontProxyRelay::directionEnded(const std::shared_ptr<net::Connection>& target) {
    target->send(std::nullopt, net::ContentContext::finalMessage, true, {});
    if (++finishedDirections_ == 2) closeOnQueue();
}

void FrontProxyRelay::close() {
    auto self = shared_from_this();
    queue_.async([self] { self->closeOnQueue(); });
}

void FrontProxyRelay::closeOnQueue() {
    if (isClosed_) return;
    isClosed_ = true;
    if (joinDeadline_) joinDeadline_->cancel();
    joinDeadline_.reset();
    listener_->cancel();
    for (auto& stray : strays_) stray->cancel();
    strays_.clear();
    if (accepted_) accepted_->cancel();
    upstream_->cancel();
    expected_.reset();
    keepAlive_.reset();
}

} // namespace muvelo
