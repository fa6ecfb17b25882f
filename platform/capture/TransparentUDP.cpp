#include "platform/capture/TransparentUDP.h"

#include "platform/capture/SocketAttribution.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/capture/detail/DatagramFlowQueue.h"
#include "platform/runtime/Executor.h"
#include "platform/system/SocketTable.h"

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>
#include <list>
#include <map>
#include <mutex>

namespace muvelo::platform::capture {

namespace {

using RelayStrand = asio::strand<asio::any_io_executor>;
using RelaySocket = std::shared_ptr<asio::ip::udp::socket>;

std::string relayKey(const sockaddr_storage& address) {
    const provider::HostEndpoint e = hostEndpointOf(address);
    return e.hostname + "|" + e.port;
}

// The address of a host endpoint given as an IP literal, in the app socket's family (an IPv4
// sender is mapped for an IPv6 app); false for a name or an IPv6 sender to an IPv4 app.
bool relayAddress(const provider::HostEndpoint& endpoint, int family, sockaddr_storage& out, socklen_t& length) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(endpoint.port.c_str(), &end, 10);
    if (endpoint.port.empty() || *end != '\0' || port > 65535) return false;
    out = {};
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, endpoint.hostname.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && ::inet_pton(AF_INET6, endpoint.hostname.c_str(), &v6) == 1;
    if (family == AF_INET) {
        if (!isV4) return false;
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_addr = v4;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof a;
        return true;
    }
    if (!isV4 && !isV6) return false;
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    if (isV4) {
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
    } else {
        a.sin6_addr = v6;
    }
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a;
    return true;
}

// A transparent datagram socket that reports each datagram's original destination.
int relayTransparentSocket(int family, std::uint32_t mark) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    const bool v6 = family == AF_INET6;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &on, sizeof on) != 0 ||
        ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &on,
                     sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t relayChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An ICMP port unreachable to the app, quoting the headers of a datagram from the app to
// `destination`: the kernel hands it to the app's socket as if the destination had refused. Needs
// CAP_NET_RAW; false when it could not be sent.
bool relaySendRefusal(const sockaddr_storage& app, const sockaddr_storage& destination, std::uint32_t mark) {
    if (app.ss_family != destination.ss_family) return false;
    const bool v6 = app.ss_family == AF_INET6;
    std::vector<std::uint8_t> packet(8); // type, code, checksum, unused
    packet[0] = v6 ? 1 : 3;             // destination unreachable
    packet[1] = v6 ? 4 : 3;             // port unreachable
    std::uint16_t appPort = 0, destinationPort = 0;
    if (v6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(app);
        const auto& d = reinterpret_cast<const sockaddr_in6&>(destination);
        appPort = a.sin6_port;
        destinationPort = d.sin6_port;
        std::uint8_t inner[40] = {0x60, 0, 0, 0, 0, 8, IPPROTO_UDP, 64};
        std::memcpy(inner + 8, &a.sin6_addr, 16);
        std::memcpy(inner + 24, &d.sin6_addr, 16);
        packet.insert(packet.end(), inner, inner + sizeof inner);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(app);
        const auto& d = reinterpret_cast<const sockaddr_in&>(destination);
        appPort = a.sin_port;
        destinationPort = d.sin_port;
        std::uint8_t inner[20] = {0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, IPPROTO_UDP};
        std::memcpy(inner + 12, &a.sin_addr, 4);
        std::memcpy(inner + 16, &d.sin_addr, 4);
        const std::uint16_t sum = relayChecksum(inner, sizeof inner);
        inner[10] = static_cast<std::uint8_t>(sum >> 8);
        inner[11] = static_cast<std::uint8_t>(sum);
        packet.insert(packet.end(), inner, inner + sizeof inner);
    }
    std::uint8_t udp[8] = {0, 0, 0, 0, 0, 8, 0, 0};
    std::memcpy(udp, &appPort, 2);
    std::memcpy(udp + 2, &destinationPort, 2);
    packet.insert(packet.end(), udp, udp + sizeof udp);
    if (!v6) {
        // The kernel fills in the ICMPv6 checksum itself, not the ICMP one.
        const std::uint16_t sum = relayChecksum(packet.data(), packet.size());
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
    }
    const int fd = ::socket(app.ss_family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (fd < 0) return false;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_storage target = app;
    if (v6) reinterpret_cast<sockaddr_in6&>(target).sin6_port = 0;
    else reinterpret_cast<sockaddr_in&>(target).sin_port = 0;
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                                  v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    ::close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}

class CaptureUDPFlowIO;

} // namespace

struct TransparentUDPRelay::Impl : std::enable_shared_from_this<TransparentUDPRelay::Impl> {
    explicit Impl(TransparentUDPOptions o)
        : options(o), strand(asio::make_strand(runtime::Executor::shared().executor())) {}

    struct Entry {
        std::uint64_t cookie = 0;
        bool taken = false;
        std::weak_ptr<CaptureUDPFlowIO> flow;
    };

    const TransparentUDPOptions options;
    RelayStrand strand;
    mutable std::mutex mutex; // entries
    std::map<std::string, Entry> entries;
    // On the strand only.
    std::vector<RelaySocket> listeners;
    std::list<std::pair<std::string, RelaySocket>> senders; // most recently used first
    std::map<std::string, std::list<std::pair<std::string, RelaySocket>>::iterator> senderByEndpoint;
    std::uint16_t port4 = 0, port6 = 0;

    void deliver(const sockaddr_storage& source, const sockaddr_storage& destination, Bytes datagram);
    void forget(const std::string& key, const CaptureUDPFlowIO* flow);
    void send(const sockaddr_storage& app, std::vector<Bytes> datagrams, std::vector<provider::HostEndpoint> sentBy,
              provider::ErrorCompletion done);
    bool appSocketAlive(const sockaddr_storage& app, std::uint64_t cookie) const;

    RelaySocket adopt(int fd, int family) {
        auto socket = std::make_shared<asio::ip::udp::socket>(
            strand, family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd);
        arm(socket);
        return socket;
    }

    void arm(const RelaySocket& socket) {
        socket->async_wait(asio::socket_base::wait_read, asio::bind_executor(strand, [self = shared_from_this(), socket](
                                                                                         const asio::error_code& ec) {
                               if (ec || !socket->is_open()) return;
                               self->drain(*socket);
                               self->arm(socket);
                           }));
    }

    // Reads what is waiting (a bounded number, so one busy socket cannot hold the strand).
    void drain(asio::ip::udp::socket& socket) {
        std::vector<std::uint8_t> buffer(65536);
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage source{};
            alignas(cmsghdr) char control[256];
            iovec io{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
            if (n < 0) return;
            if (message.msg_flags & MSG_TRUNC) continue;
            sockaddr_storage destination{};
            bool haveDestination = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_ORIGDSTADDR &&
                     c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
                     c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in6)))) {
                    std::memcpy(&destination, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
                    haveDestination = true;
                }
            }
            if (!haveDestination) continue;
            deliver(source, destination, Bytes(buffer.begin(), buffer.begin() + n));
        }
    }

    // The reply socket bound to `from` (made on first use; the least recently used one goes when
    // there are too many).
    RelaySocket sender(const sockaddr_storage& from, socklen_t length) {
        const std::string key = std::to_string(from.ss_family) + "|" + relayKey(from);
        if (const auto it = senderByEndpoint.find(key); it != senderByEndpoint.end()) {
            senders.splice(senders.begin(), senders, it->second);
            return it->second->second;
        }
        const int fd = relayTransparentSocket(from.ss_family, options.bypassMark);
        if (fd < 0) return nullptr;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), length) != 0) {
            ::close(fd);
            return nullptr;
        }
        // A TPROXY lookup may pick a bound transparent socket for the app's next datagrams to this
        // endpoint: those are read here too.
        auto socket = adopt(fd, from.ss_family);
        senders.emplace_front(key, socket);
        senderByEndpoint[key] = senders.begin();
        while (senders.size() > options.senderLimit) {
            asio::error_code ignored;
            senders.back().second->close(ignored);
            senderByEndpoint.erase(senders.back().first);
            senders.pop_back();
        }
        return socket;
    }
};

namespace {

// One app socket's flow: datagrams queued by the relay, replies sent through it.
class CaptureUDPFlowIO final : public provider::UDPFlowIO, public std::enable_shared_from_this<CaptureUDPFlowIO> {
public:
    CaptureUDPFlowIO(std::weak_ptr<TransparentUDPRelay::Impl> relay, const sockaddr_storage& app, std::uint64_t cookie,
                     const sockaddr_storage& destination, std::size_t queueLimit, std::chrono::milliseconds livenessInterval)
        : relay_(std::move(relay)), app_(app), cookie_(cookie), key_(relayKey(app)), interval_(livenessInterval),
          queue_(queueLimit), destination_(destination) {}

    void open(provider::ErrorCompletion done) override { done(std::nullopt); }

    void readDatagrams(provider::DatagramsCompletion done) override {
        if (!queue_.read(std::move(done))) return;
        bool watch = false;
        {
            std::lock_guard lock(mutex_);
            watch = !watching_;
            watching_ = true;
        }
        if (watch) watchLiveness();
    }

    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<provider::HostEndpoint> sentBy, provider::ErrorCompletion done) override {
        std::shared_ptr<TransparentUDPRelay::Impl> relay;
        // The queue's lock is never taken under ours: a delivery holds the queue's while it takes ours.
        const bool released = queue_.isReleased();
        {
            std::lock_guard lock(mutex_);
            if (!writeClosed_ && !released) relay = relay_.lock();
        }
        if (!relay) return done(flowError(provider::FlowErrorCode::notConnected));
        if (datagrams.size() != sentBy.size()) return done(flowError(provider::FlowErrorCode::invalidArgument));
        relay->send(app_, std::move(datagrams), std::move(sentBy), std::move(done));
    }

    void closeRead(const std::optional<provider::ProviderError>&) override { queue_.closeRead(); }

    void closeWrite(const std::optional<provider::ProviderError>& error) override {
        {
            std::lock_guard lock(mutex_);
            writeClosed_ = true;
        }
        auto relay = relay_.lock();
        if (!relay) return;
        relay->forget(key_, this);
        // Only a refusal reaches the app; other errors end the flow silently, as lost datagrams would.
        if (error && error->is(provider::errorDomain::posix, ECONNREFUSED)) {
            sockaddr_storage destination;
            {
                std::lock_guard lock(mutex_);
                destination = destination_;
            }
            relaySendRefusal(app_, destination, relay->options.bypassMark);
        }
    }

    void release() override {
        queue_.release();
        if (auto relay = relay_.lock()) relay->forget(key_, this);
    }

    void deliver(Bytes datagram, const sockaddr_storage& destination) {
        // A refusal quotes the latest destination the app sent to.
        queue_.deliver(std::move(datagram), hostEndpointOf(destination), [this, &destination] {
            std::lock_guard lock(mutex_);
            destination_ = destination;
        });
    }

private:
    // While a read waits on an empty queue, the flow ends once the app's socket is gone.
    void watchLiveness() {
        auto timer = std::make_shared<asio::steady_timer>(runtime::Executor::shared().executor());
        timer->expires_after(interval_);
        timer->async_wait([timer, weak = weak_from_this()](const asio::error_code&) {
            auto self = weak.lock();
            if (!self) return;
            if (!self->queue_.readWaits()) {
                std::lock_guard lock(self->mutex_);
                self->watching_ = false;
                return;
            }
            const auto relay = self->relay_.lock();
            if (relay && relay->appSocketAlive(self->app_, self->cookie_)) return self->watchLiveness();
            {
                std::lock_guard lock(self->mutex_);
                self->watching_ = false;
            }
            self->queue_.end();
        });
    }

    const std::weak_ptr<TransparentUDPRelay::Impl> relay_;
    const sockaddr_storage app_;
    const std::uint64_t cookie_;
    const std::string key_;
    const std::chrono::milliseconds interval_;
    detail::DatagramFlowQueue queue_;
    std::mutex mutex_;
    sockaddr_storage destination_; // guarded by mutex_
    bool watching_ = false;        // guarded by mutex_
    bool writeClosed_ = false;     // guarded by mutex_
};

} // namespace

void TransparentUDPRelay::Impl::deliver(const sockaddr_storage& source, const sockaddr_storage& destination,
                                        Bytes datagram) {
    std::shared_ptr<CaptureUDPFlowIO> flow;
    {
        std::lock_guard lock(mutex);
        const auto it = entries.find(relayKey(source));
        if (it != entries.end() && it->second.taken) flow = it->second.flow.lock();
    }
    // A datagram of a connection no flow waits for any more is dropped, as the network might.
    if (flow) flow->deliver(std::move(datagram), destination);
}

void TransparentUDPRelay::Impl::forget(const std::string& key, const CaptureUDPFlowIO* flow) {
    std::lock_guard lock(mutex);
    const auto it = entries.find(key);
    if (it != entries.end() && it->second.taken && it->second.flow.lock().get() == flow) entries.erase(it);
}

void TransparentUDPRelay::Impl::send(const sockaddr_storage& app, std::vector<Bytes> datagrams,
                                     std::vector<provider::HostEndpoint> sentBy, provider::ErrorCompletion done) {
    asio::post(strand, [self = shared_from_this(), app, datagrams = std::move(datagrams), sentBy = std::move(sentBy),
                        done = std::move(done)] {
        std::optional<provider::ProviderError> failure;
        const socklen_t appLength = app.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            sockaddr_storage from{};
            socklen_t fromLength = 0;
            RelaySocket socket;
            if (!relayAddress(sentBy[i], app.ss_family, from, fromLength)) {
                if (!failure) failure = flowError(provider::FlowErrorCode::invalidArgument);
                continue;
            }
            if (!(socket = self->sender(from, fromLength))) {
                if (!failure) failure = socketFlowError(errno);
                continue;
            }
            const Bytes& d = datagrams[i];
            if (::sendto(socket->native_handle(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&app),
                         appLength) >= 0)
                continue;
            // A full send buffer loses the datagram, as the network might.
            if (errno == EAGAIN || errno == ENOBUFS) continue;
            if (!failure)
                failure = errno == EMSGSIZE ? flowError(provider::FlowErrorCode::datagramTooLarge) : socketFlowError(errno);
        }
        done(failure);
    });
}

bool TransparentUDPRelay::Impl::appSocketAlive(const sockaddr_storage& app, std::uint64_t cookie) const {
    if (cookie == 0) {
        sockaddr_storage none{};
        none.ss_family = app.ss_family;
        return findAppSocket(IPPROTO_UDP, app, none).has_value();
    }
    const system::SocketTable table = system::SocketTable::readUDP();
    for (const system::SocketInfo& socket : table.sockets())
        if (socket.protocol == IPPROTO_UDP && socket.cookie == cookie) return true;
    return false;
}

TransparentUDPRelay::TransparentUDPRelay(TransparentUDPOptions options) : impl_(std::make_shared<Impl>(options)) {}

TransparentUDPRelay::~TransparentUDPRelay() { close(); }

bool TransparentUDPRelay::open() {
    auto listen = [this](int family) -> std::uint16_t {
        const int fd = relayTransparentSocket(family, impl_->options.bypassMark);
        if (fd < 0) return 0;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return 0;
        }
        const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        auto impl = impl_;
        asio::post(impl->strand, [impl, fd, family] { impl->listeners.push_back(impl->adopt(fd, family)); });
        return port;
    };
    impl_->port4 = listen(AF_INET);
    if (!impl_->port4) return false;
    impl_->port6 = listen(AF_INET6);
    return true;
}

void TransparentUDPRelay::close() {
    auto impl = impl_;
    asio::post(impl->strand, [impl] {
        asio::error_code ignored;
        for (auto& socket : impl->listeners) socket->close(ignored);
        for (auto& sender : impl->senders) sender.second->close(ignored);
        impl->listeners.clear();
        impl->senders.clear();
        impl->senderByEndpoint.clear();
    });
    std::lock_guard lock(impl->mutex);
    impl->entries.clear();
}

std::uint16_t TransparentUDPRelay::port4() const { return impl_->port4; }
std::uint16_t TransparentUDPRelay::port6() const { return impl_->port6; }

TransparentUDPRelay::Decision TransparentUDPRelay::remembered(const sockaddr_storage& app, std::uint64_t cookie) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->entries.find(relayKey(app));
    if (it == impl_->entries.end() || it->second.cookie != cookie) return Decision::unknown;
    if (!it->second.taken) return Decision::handedBack;
    return it->second.flow.expired() ? Decision::unknown : Decision::taken;
}

void TransparentUDPRelay::rememberHandedBack(const sockaddr_storage& app, std::uint64_t cookie) {
    std::lock_guard lock(impl_->mutex);
    // Handed-back sockets are only remembered to spare the provider a second question; past a
    // bound they are asked again.
    if (impl_->entries.size() >= 8192) {
        for (auto it = impl_->entries.begin(); it != impl_->entries.end();)
            it = it->second.taken ? std::next(it) : impl_->entries.erase(it);
    }
    impl_->entries[relayKey(app)] = {cookie, false, {}};
}

std::shared_ptr<provider::UDPFlowIO> TransparentUDPRelay::begin(const sockaddr_storage& app, std::uint64_t cookie,
                                                      const sockaddr_storage& destination) {
    auto io = std::make_shared<CaptureUDPFlowIO>(impl_, app, cookie, destination, impl_->options.queueLimit,
                                                 impl_->options.livenessInterval);
    std::lock_guard lock(impl_->mutex);
    impl_->entries[relayKey(app)] = {cookie, true, io};
    return io;
}

} // namespace muvelo::platform::capture
