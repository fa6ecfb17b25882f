#include "shared/transport/SSHChannelStream.h"

#include "shared/runtime/QUICAwait.h"
#include "shared/transport/LoopbackStreamBridge.h"

namespace muvelo {

namespace {

// What the relay writes into the bridge goes into the channel.
class SSHChannelCarrier final : public SessionStreamCarrier {
public:
    SSHChannelCarrier(std::shared_ptr<SSHConnection> connection, uint32_t channel)
        : connection_(std::move(connection)), channel_(channel) {}
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        connection_->write(channel_, std::move(bytes), std::move(completion));
    }
    void finish() override { connection_->finishChannel(channel_); }
    // One chunk of the packet size in flight per channel: while the server's window is shut, what a
    // channel holds stays at one packet, and a connection's whole share at its channels times that.
    std::size_t sendChunk() const override { return connection_->tuning().channels.maximumPacket; }
    std::size_t readsAhead() const override { return 1; }

private:
    std::shared_ptr<SSHConnection> connection_;
    uint32_t channel_;
};

std::exception_ptr bridgeFailure(std::string text) {
    return std::make_exception_ptr(SSHError(SSHError::BridgeFailed{std::move(text)}));
}

} // namespace

asio::awaitable<std::shared_ptr<platform::net::Connection>> openSSHStream(std::shared_ptr<SSHConnection> connection,
                                                                         std::string host, uint16_t port,
                                                                         std::shared_ptr<ProxyLayerRecord> record,
                                                                         double timeout) {
    std::shared_ptr<LoopbackStreamBridge> bridge;
    try {
        // The channel's end on the connection's own loop: the relay over it, the sealing and the
        // opening share one thread, as one chunk in flight per channel leaves nothing to overlap.
        bridge = std::make_shared<LoopbackStreamBridge>(connection->queue(), std::move(record),
                                                        "com.ravik.Muvelo.ssh.channel", &bridgeFailure,
                                                        LoopbackStreamBridge::Protocols{}, false,
                                                        LoopbackStreamBridge::ClientLoop::bridges);
    } catch (const std::exception& error) {
        connection->releaseChannel();
        throw SSHError(SSHError::BridgeFailed{error.what()});
    }
    try {
        auto handOver = LoopbackStreamBridge::open(bridge, timeout);
        co_await std::move(handOver);
    } catch (...) {
        connection->releaseChannel();
        throw;
    }

    auto opening = std::make_shared<SSHConnection::ChannelOpening>();
    std::weak_ptr<SSHConnection> weak = connection;
    const std::string target = host + ":" + std::to_string(port);
    std::function<std::exception_ptr()> timedOut = [target, timeout] {
        return std::make_exception_ptr(
            SSHError(SSHError::TimedOut{"the channel to " + target, SSHConnection::wholeSeconds(timeout)}));
    };
    std::function<void()> onAbandon = [weak, opening] {
        if (auto alive = weak.lock()) alive->abandonOpening(opening);
    };
    auto endpoint = std::make_shared<BridgeEndpointAs<SSHConnection::Endpoint>>(bridge);
    std::function<void(QUICAwait::Settle<uint32_t>)> body = [connection, endpoint, host, port,
                                                              opening](QUICAwait::Settle<uint32_t> settle) {
        connection->requestChannel(endpoint, host, port, opening,
                                   [settle](std::optional<uint32_t> channel, std::exception_ptr error) {
                                       if (channel) {
                                           settle.returning(*channel);
                                       } else {
                                           settle.throwing(error);
                                       }
                                   });
    };
    std::optional<uint32_t> channel;
    std::exception_ptr failure;
    try {
        auto request = QUICAwait::first<uint32_t>(platform::runtime::Seconds(timeout), std::move(timedOut),
                                                  std::move(onAbandon), std::move(body));
        channel = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bridge->close();
        // A channel that reached the table gives its reservation back when it ends.
        connection->queue().async([connection, opening] {
            if (!opening->reachedTable) connection->releaseChannel();
        });
        std::rethrow_exception(failure);
    }
    bridge->attach(std::make_shared<SSHChannelCarrier>(connection, *channel));
    co_return bridge->client();
}

} // namespace muvelo
