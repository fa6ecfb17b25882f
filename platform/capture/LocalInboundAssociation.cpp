#include "platform/capture/LocalInboundAssociation.h"

#include "platform/capture/detail/DatagramFlowQueue.h"
#include "platform/socks5/SOCKS5Wire.h"

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace muvelo::platform::capture {

Bytes inboundDatagramHeader(const provider::HostEndpoint& endpoint) {
    unsigned port = 0;
    const auto& p = endpoint.port;
    const auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || error != std::errc() || end != p.data() + p.size() || port > 65535) return {};
    const std::optional<socks5::Address> address = socks5::Address::ofHost(endpoint.hostname);
    if (!address || endpoint.hostname.empty()) return {};
    return socks5::encodeDatagramHeader(*address, static_cast<std::uint16_t>(port));
}

bool parseInboundDatagram(const std::uint8_t* data, std::size_t size, provider::HostEndpoint& destination, Bytes& payload) {
    // Fragments are not reassembled: a client may not send them where it was not offered.
    const socks5::Parsed<socks5::DatagramHeader> header = socks5::parseDatagramHeader({data, size});
    if (!header.done() || header.value.reserved != 0 || header.value.port == 0) return false;
    const socks5::Address& address = header.value.address;
    if (address.kind == socks5::Address::Kind::name) {
        if (address.name.empty()) return false;
        for (char c : address.name)
            if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    destination.hostname = address.text();
    destination.port = std::to_string(header.value.port);
    payload.assign(data + header.size, data + size);
    return true;
}

namespace {

using AssociationStrand = asio::strand<asio::any_io_executor>;

class InboundAssociation;

// The association's flow: the client's datagrams queued for the provider, its answers handed to
// the association.
class InboundAssociationFlowIO final : public provider::UDPFlowIO {
public:
    explicit InboundAssociationFlowIO(std::weak_ptr<InboundAssociation> association)
        : association_(std::move(association)) {}

    void open(provider::ErrorCompletion done) override { done(std::nullopt); }

    void readDatagrams(provider::DatagramsCompletion done) override { queue_.read(std::move(done)); }

    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<provider::HostEndpoint> sentBy, provider::ErrorCompletion done) override;
    // The provider declined the flow: the association goes on without it, whatever becomes of the
    // flow object (its release must not end the association).
    void detach() {
        std::lock_guard lock(mutex_);
        detached_ = true;
    }
    void closeRead(const std::optional<provider::ProviderError>&) override {
        {
            std::lock_guard lock(mutex_);
            readClosed_ = true;
        }
        queue_.closeRead();
        endIfClosed();
    }
    void closeWrite(const std::optional<provider::ProviderError>&) override {
        {
            std::lock_guard lock(mutex_);
            writeClosed_ = true;
        }
        endIfClosed();
    }
    void release() override;

    // A datagram of the client (dropped past the bound: UDP may lose it).
    void deliver(Bytes payload, provider::HostEndpoint destination) { queue_.deliver(std::move(payload), std::move(destination)); }

    // The association ended: a waiting read learns the end of the flow.
    void end() { queue_.end(); }

    bool writable() {
        if (queue_.isReleased() || queue_.isEnded()) return false;
        std::lock_guard lock(mutex_);
        return !writeClosed_ && !detached_;
    }

    bool detached() {
        std::lock_guard lock(mutex_);
        return detached_;
    }

private:
    void endIfClosed();

    const std::weak_ptr<InboundAssociation> association_;
    detail::DatagramFlowQueue queue_{1024};
    std::mutex mutex_;
    bool readClosed_ = false, writeClosed_ = false, detached_ = false;
};

class InboundAssociation : public std::enable_shared_from_this<InboundAssociation> {
public:
    InboundAssociation(asio::ip::tcp::socket control, AssociationStrand strand, provider::HostEndpoint requested,
                       InboundAssociationContext context)
        : strand_(std::move(strand)), control_(std::move(control)), relay_(strand_), direct4_(strand_),
          direct6_(strand_), resolver_(strand_), requested_(std::move(requested)), context_(std::move(context)) {}

    void start() {
        asio::error_code ec;
        const auto local = control_.local_endpoint(ec);
        clientAddress_ = control_.remote_endpoint(ec).address();
        if (!ec) relay_.open(local.protocol() == asio::ip::tcp::v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        if (!ec) relay_.bind({local.address(), 0}, ec);
        if (ec) return replyAndEnd(socks5::encodeReply(socks5::reply::generalFailure));
        const auto bound = relay_.local_endpoint(ec);
        const socks5::Address boundAddress = bound.address().is_v4()
                                                 ? socks5::Address::ipv4(bound.address().to_v4().to_bytes())
                                                 : socks5::Address::ipv6(bound.address().to_v6().to_bytes());
        auto data = std::make_shared<Bytes>(
            socks5::encodeReply({socks5::reply::succeeded, boundAddress, bound.port()}));
        asio::async_write(control_, asio::buffer(*data), [self = shared_from_this(), data](const asio::error_code& e,
                                                                                          std::size_t) {
            if (e) return self->end();
            self->watchControl();
            self->receiveFromClient();
        });
    }

    // From any thread: the provider's answers, each as coming from its sender endpoint.
    void send(std::vector<Bytes> datagrams, std::vector<provider::HostEndpoint> sentBy, provider::ErrorCompletion done) {
        asio::post(strand_, [self = shared_from_this(), datagrams = std::move(datagrams), sentBy = std::move(sentBy),
                             done = std::move(done)] {
            std::optional<provider::ProviderError> failure;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                Bytes packet = inboundDatagramHeader(sentBy[i]);
                if (packet.empty()) {
                    if (!failure) failure = flowError(provider::FlowErrorCode::invalidArgument);
                    continue;
                }
                packet.insert(packet.end(), datagrams[i].begin(), datagrams[i].end());
                if (!self->toClient(packet) && !failure) failure = flowError(provider::FlowErrorCode::datagramTooLarge);
            }
            done(failure);
        });
    }

    void finish() {
        asio::post(strand_, [self = shared_from_this()] { self->end(); });
    }

private:
    void replyAndEnd(Bytes reply) {
        auto data = std::make_shared<Bytes>(std::move(reply));
        asio::async_write(control_, asio::buffer(*data),
                          [self = shared_from_this(), data](const asio::error_code&, std::size_t) { self->end(); });
    }

    // The control connection carries nothing more; its end is the association's.
    void watchControl() {
        control_.async_read_some(asio::buffer(controlBuffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                        std::size_t) {
            if (ec) return self->end();
            self->watchControl();
        });
    }

    void receiveFromClient() {
        relay_.async_receive_from(asio::buffer(buffer_), sender_, [self = shared_from_this()](const asio::error_code& ec,
                                                                                             std::size_t n) {
            if (ec) {
                if (ec != asio::error::operation_aborted && self->relay_.is_open()) return self->receiveFromClient();
                return;
            }
            self->fromClient(n);
            self->receiveFromClient();
        });
    }

    bool acceptedSender() {
        if (sender_.address() != clientAddress_) return false;
        if (client_) return sender_ == *client_;
        if (requested_.port != "0" && requested_.port != std::to_string(sender_.port())) return false;
        client_ = sender_;
        return true;
    }

    void fromClient(std::size_t size) {
        provider::HostEndpoint destination;
        Bytes payload;
        if (ended_ || !acceptedSender() || !parseInboundDatagram(buffer_.data(), size, destination, payload)) return;
        if (mode_ == Mode::undecided && !decide(destination)) return end();
        if (mode_ == Mode::taken) return flowIO_->deliver(std::move(payload), std::move(destination));
        sendDirect(destination, std::make_shared<Bytes>(std::move(payload)));
    }

    // False when the association may not go on: the filter drops it, or no provider runs to decide it.
    bool decide(const provider::HostEndpoint& destination) {
        if (context_.filterDrops && context_.filterDrops(destination)) return false;
        const auto provider = context_.provider ? context_.provider() : nullptr;
        if (!provider) return false;
        mode_ = Mode::direct;
        flowIO_ = std::make_shared<InboundAssociationFlowIO>(weak_from_this());
        auto flow = provider::AppProxyUDPFlow::create(context_.who.metaData, context_.who.origin, flowIO_);
        if (provider->handleNewUDPFlow(flow, destination)) {
            mode_ = Mode::taken;
        } else {
            flowIO_->detach();
            flowIO_.reset();
        }
        return true;
    }

    // A handed-back association: the source sends the datagrams itself and relays the answers.
    void sendDirect(const provider::HostEndpoint& destination, std::shared_ptr<Bytes> payload) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(destination.hostname, ec);
        if (!ec) {
            return sendDirectTo({address, static_cast<std::uint16_t>(std::stoul(destination.port))}, *payload);
        }
        resolver_.async_resolve(destination.hostname, destination.port,
                                [self = shared_from_this(), payload](const asio::error_code& e,
                                                                     asio::ip::udp::resolver::results_type results) {
                                    if (e || results.empty() || self->ended_) return;
                                    self->sendDirectTo(results.begin()->endpoint(), *payload);
                                });
    }

    void sendDirectTo(const asio::ip::udp::endpoint& target, const Bytes& payload) {
        asio::ip::udp::socket& socket = target.address().is_v4() ? direct4_ : direct6_;
        asio::error_code ec;
        if (!socket.is_open()) {
            socket.open(target.protocol(), ec);
            if (ec) return;
            const std::uint32_t mark = context_.bypassMark;
            // Without the privilege to mark, the source is not running beside transparent rules anyway.
            (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
            receiveDirect(socket);
        }
        socket.send_to(asio::buffer(payload), target, 0, ec);
    }

    void receiveDirect(asio::ip::udp::socket& socket) {
        auto buffer = std::make_shared<std::array<std::uint8_t, 65536>>();
        auto from = std::make_shared<asio::ip::udp::endpoint>();
        socket.async_receive_from(asio::buffer(*buffer), *from, [self = shared_from_this(), &socket, buffer, from](
                                                                   const asio::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket.is_open() || self->ended_) return;
            if (!ec) {
                Bytes packet = inboundDatagramHeader({from->address().to_string(), std::to_string(from->port())});
                packet.insert(packet.end(), buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
                self->toClient(packet);
            }
            self->receiveDirect(socket);
        });
    }

    bool toClient(const Bytes& packet) {
        if (!client_ || ended_) return true; // nobody to answer yet: lost, as on the network
        asio::error_code ec;
        relay_.send_to(asio::buffer(packet), *client_, 0, ec);
        return ec != asio::error::message_size;
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        asio::error_code ignored;
        control_.close(ignored);
        relay_.close(ignored);
        direct4_.close(ignored);
        direct6_.close(ignored);
        resolver_.cancel();
        if (flowIO_) flowIO_->end();
    }

    enum class Mode { undecided, taken, direct };

    AssociationStrand strand_;
    asio::ip::tcp::socket control_;
    asio::ip::udp::socket relay_;
    asio::ip::udp::socket direct4_, direct6_;
    asio::ip::udp::resolver resolver_;
    const provider::HostEndpoint requested_;
    const InboundAssociationContext context_;
    asio::ip::address clientAddress_;
    std::optional<asio::ip::udp::endpoint> client_;
    asio::ip::udp::endpoint sender_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::array<std::uint8_t, 512> controlBuffer_{};
    std::shared_ptr<InboundAssociationFlowIO> flowIO_;
    Mode mode_ = Mode::undecided;
    bool ended_ = false;
};

void InboundAssociationFlowIO::writeDatagrams(std::vector<Bytes> datagrams, std::vector<provider::HostEndpoint> sentBy,
                                              provider::ErrorCompletion done) {
    const auto association = association_.lock();
    if (!association || !writable()) return done(flowError(provider::FlowErrorCode::notConnected));
    if (datagrams.size() != sentBy.size()) return done(flowError(provider::FlowErrorCode::invalidArgument));
    association->send(std::move(datagrams), std::move(sentBy), std::move(done));
}

void InboundAssociationFlowIO::release() {
    queue_.release();
    if (detached()) return;
    if (auto association = association_.lock()) association->finish();
}

void InboundAssociationFlowIO::endIfClosed() {
    {
        std::lock_guard lock(mutex_);
        if (!readClosed_ || !writeClosed_ || detached_) return;
    }
    if (auto association = association_.lock()) association->finish();
}

} // namespace

void startInboundAssociation(asio::ip::tcp::socket control, AssociationStrand strand, provider::HostEndpoint requestedClient,
                             InboundAssociationContext context) {
    const AssociationStrand executor = strand;
    auto association = std::make_shared<InboundAssociation>(std::move(control), std::move(strand),
                                                            std::move(requestedClient), std::move(context));
    asio::post(executor, [association] { association->start(); });
}

} // namespace muvelo::platform::capture
