#include "shared/transport/QUICRelay.h"

#include "shared/network/OutboundInterfaceError.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

constexpr const char* relayQueueLabel = "com.ravik.Muvelo.quic.relay";
constexpr const char* loopbackAddress = "127.0.0.1";
// The largest datagram a UDP socket can hold.
constexpr std::size_t largestDatagram = 65535;

bool isLoopbackSender(const std::string& address) { return address == loopbackAddress; }

} // namespace

QUICRelay::QUICRelay(Settings settings)
    : settings_(std::move(settings)),
      queue_(relayQueueLabel, rt::Executor::shared().executor(),
             settings_.clock ? *settings_.clock : rt::Clock::system()),
      clock_(settings_.clock ? *settings_.clock : rt::Clock::system()) {}

QUICRelay::UpstreamFactory QUICRelay::platformUpstreams() {
    return [](net::Endpoint destination, net::Parameters parameters) {
        return net::Connection::make(std::move(destination), std::move(parameters));
    };
}

std::shared_ptr<QUICRelay> QUICRelay::make(Settings settings) {
    auto relay = std::make_shared<QUICRelay>(std::move(settings));
    if (relay->settings_.obfuscation) {
        relay->obfuscator_ = Hysteria2PacketObfuscator::make(*relay->settings_.obfuscation);
        if (!relay->obfuscator_) std::rethrow_exception(relay->settings_.failed("the obfuscation settings are not usable"));
    }
    return relay;
}

uint16_t QUICRelay::start() {
    std::weak_ptr<QUICRelay> weak = weak_from_this();
    return queue_.syncOrInline([this, weak]() -> uint16_t {
        if (isStopped_) std::rethrow_exception(settings_.failed("the relay under QUIC was stopped"));
        net::SenderSocket::Options options;
        options.localAddress = loopbackAddress;
        auto opened = net::SenderSocket::open(
            options,
            [weak](Bytes datagram, std::string address, uint16_t port) {
                auto self = weak.lock();
                if (!self) return;
                self->queue_.async([weak, datagram = std::move(datagram), address = std::move(address), port] {
                    if (auto relay = weak.lock()) relay->received(datagram, address, port);
                });
            },
            [](int) {});
        if (const int* error = std::get_if<int>(&opened))
            std::rethrow_exception(
                settings_.failed("the relay under QUIC failed: " + readableNWErrorText(net::NWError::posix(*error))));
        socket_ = std::get<std::shared_ptr<net::SenderSocket>>(opened);
        const std::optional<uint16_t> port = socket_->localPort();
        if (!port) std::rethrow_exception(settings_.failed("the relay under QUIC has no port"));
        if (settings_.ports.count() > 1) scheduleHop();
        return *port;
    });
}

void QUICRelay::serveOnly(std::function<std::optional<net::Endpoint>()> sender) {
    queue_.async([self = shared_from_this(), sender = std::move(sender)]() mutable { self->sender_ = std::move(sender); });
}

void QUICRelay::stop() {
    queue_.async([self = shared_from_this()] { self->stopOnQueue(); });
}

void QUICRelay::stopAfter(double seconds) {
    queue_.asyncAfter(rt::Seconds(seconds), [self = shared_from_this()] { self->stopOnQueue(); });
}

std::optional<uint16_t> QUICRelay::currentPort() const {
    return queue_.syncOrInline([this]() -> std::optional<uint16_t> {
        return current_ ? std::optional<uint16_t>(current_->port) : std::nullopt;
    });
}

std::optional<uint16_t> QUICRelay::previousPort() const {
    return queue_.syncOrInline([this]() -> std::optional<uint16_t> {
        return previous_ ? std::optional<uint16_t>(previous_->port) : std::nullopt;
    });
}

Bytes QUICRelay::randomBytes(std::size_t count) const {
    return settings_.environment.randomBytes(static_cast<int64_t>(count));
}

bool QUICRelay::isServedSender(const std::string& address, uint16_t port) {
    if (!isLoopbackSender(address)) return false;
    if (clientPort_) return *clientPort_ == port;
    if (!sender_) return false;
    const std::optional<net::Endpoint> expected = sender_();
    const auto* hostPort = expected ? expected->asHostPort() : nullptr;
    if (!hostPort || hostPort->port != port || !isLoopbackSender(hostPort->host)) return false;
    clientPort_ = port;
    current_ = openUpstream();
    return true;
}

void QUICRelay::received(Bytes datagram, const std::string& address, uint16_t port) {
    if (isStopped_ || datagram.empty()) return;
    if (!isServedSender(address, port)) return;
    relayToServer(datagram);
}

void QUICRelay::relayToServer(const Bytes& datagram) {
    if (!current_) return;
    auto send = [this](Bytes bytes) {
        current_->connection->send(std::move(bytes), net::ContentContext::defaultMessage, true, nullptr);
    };
    if (!obfuscator_) return send(datagram);
    for (Bytes& piece : obfuscator_->obfuscate(datagram, settings_.environment)) send(std::move(piece));
}

std::optional<QUICRelay::Upstream> QUICRelay::openUpstream() {
    const Bytes drawn = randomBytes(4);
    uint32_t r = 0;
    for (uint8_t b : drawn) r = (r << 8) | b;
    const uint16_t port = settings_.ports.port(r);
    if (port == 0) return std::nullopt;

    net::Parameters parameters = ProxyTransportConnection::makeUDPParameters();
    parameters.requiredInterface = settings_.interface;
    const std::string& host = resolvedHost_ ? *resolvedHost_ : settings_.host;
    net::Endpoint destination = net::Endpoint::hostPort(host, port);
    auto connection = settings_.makeUpstream(std::move(destination), std::move(parameters));
    std::weak_ptr<QUICRelay> weak = weak_from_this();
    std::weak_ptr<net::Connection> weakConnection = connection;
    connection->setStateUpdateHandler([weak, weakConnection](net::ConnectionState state) {
        if (state.kind != net::ConnectionState::Kind::ready) return;
        auto relay = weak.lock();
        auto c = weakConnection.lock();
        if (relay && c) relay->upstreamReady(c);
    });
    auto first = std::make_shared<UpstreamMove::FirstMove>([weak, weakConnection](UpstreamMove) {
        if (auto relay = weak.lock())
            relay->queue_.async([weak, weakConnection] {
                if (auto r = weak.lock()) r->upstreamMoved(weakConnection);
            });
    });
    UpstreamMove::watch(connection, [first](UpstreamMove move) { first->report(move); });
    connection->start(queue_);
    receiveFrom(connection);
    return Upstream{std::move(connection), port};
}

void QUICRelay::upstreamReady(const std::shared_ptr<net::Connection>& connection) {
    if (resolvedHost_) return;
    // The name is resolved once: after a hop the server's address stays the one first reached.
    const std::optional<net::ConnectionPath> path = connection->currentPath();
    if (!path || !path->remoteEndpoint) return;
    if (const auto* remote = path->remoteEndpoint->asHostPort()) resolvedHost_ = remote->host;
}

bool QUICRelay::isLive(const std::shared_ptr<net::Connection>& connection) const {
    return (current_ && current_->connection == connection) || (previous_ && previous_->connection == connection);
}

void QUICRelay::receiveFrom(std::weak_ptr<net::Connection> weak) {
    auto connection = weak.lock();
    if (!connection) return;
    std::weak_ptr<QUICRelay> weakRelay = weak_from_this();
    connection->receive(1, largestDatagram,
                        [weakRelay, weak](std::optional<Bytes> data, std::optional<net::ContentContext>, bool,
                                          std::optional<net::NWError> error) {
                            auto relay = weakRelay.lock();
                            if (!relay || relay->isStopped_) return;
                            if (data && !data->empty()) relay->deliverToClient(*data);
                            auto c = weak.lock();
                            if (error || !c || !relay->isLive(c)) return;
                            relay->receiveFrom(weak);
                        });
}

void QUICRelay::deliverToClient(const Bytes& datagram) {
    if (!clientPort_ || !socket_) return;
    if (!obfuscator_) {
        socket_->sendTo(datagram, loopbackAddress, *clientPort_);
        return;
    }
    if (std::optional<Bytes> plain = obfuscator_->deobfuscate(datagram, settings_.environment.now()))
        socket_->sendTo(*plain, loopbackAddress, *clientPort_);
}

void QUICRelay::upstreamMoved(const std::weak_ptr<net::Connection>& which) {
    auto connection = which.lock();
    if (isStopped_ || !clientPort_ || !connection || !current_ || current_->connection != connection) return;
    connection->cancel();
    current_ = openUpstream();
}

void QUICRelay::scheduleHop() {
    if (isStopped_) return;
    const double delay = settings_.interval.randomDelay([this](std::size_t n) { return randomBytes(n); });
    std::weak_ptr<QUICRelay> weak = weak_from_this();
    timer_ = rt::Timer::once(
        queue_.executor(), rt::Seconds(delay),
        [weak] {
            if (auto relay = weak.lock()) relay->hop();
        },
        rt::ClockKind::uptime, clock_);
}

void QUICRelay::hop() {
    if (isStopped_) return;
    if (clientPort_) {
        if (previous_) previous_->connection->cancel();
        previous_ = std::move(current_);
        // A new socket even when the same port comes up again: the server sees a new source.
        current_ = openUpstream();
    }
    scheduleHop();
}

void QUICRelay::stopOnQueue() {
    if (isStopped_) return;
    isStopped_ = true;
    timer_.cancel();
    if (socket_) socket_->close();
    if (current_) current_->connection->cancel();
    if (previous_) previous_->connection->cancel();
    current_.reset();
    previous_.reset();
    sender_ = nullptr;
}

} // namespace muvelo
