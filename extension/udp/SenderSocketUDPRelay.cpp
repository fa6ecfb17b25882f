#include "extension/udp/SenderSocketUDPRelay.h"

#include "extension/dns/DestinationAttributionCache.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace muvelo {

namespace pp = platform::provider;
namespace net = platform::net;

namespace {

class PlatformSenderSockets final : public SenderSockets {
public:
    std::variant<std::shared_ptr<net::SenderSocket>, int> open(const net::SenderSocket::Options& options,
                                                               net::SenderSocket::Received received,
                                                               std::function<void(int)> failed) override {
        return net::SenderSocket::open(options, std::move(received), std::move(failed));
    }
};

} // namespace

SenderSockets& SenderSockets::live() {
    static PlatformSenderSockets* const sockets = new PlatformSenderSockets();
    return *sockets;
}

SenderSocketUDPRelay::SenderSocketUDPRelay(const std::shared_ptr<pp::AppProxyUDPFlow>& flow, std::string bundleID,
                                           std::shared_ptr<OutboundDrain> drain, std::shared_ptr<FlowTrafficMeter> traffic,
                                           std::shared_ptr<SharedPassThroughTally> tally, Sender sender, SenderSockets& sockets,
                                           platform::runtime::Clock* clock, DestinationAttributionCache* attribution)
    : flow_(flow),
      bundleID_(std::move(bundleID)),
      drain_(std::move(drain)),
      traffic_(std::move(traffic)),
      tally_(std::move(tally)),
      sender_(std::move(sender)),
      sockets_(sockets),
      clock_(clock ? *clock : platform::runtime::Clock::system()),
      attribution_(attribution) {}

SenderSocketUDPRelay::~SenderSocketUDPRelay() { cancel(); }

std::uint64_t SenderSocketUDPRelay::uptimeNanoseconds() const {
    const auto since = clock_.uptimeNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool SenderSocketUDPRelay::holdsSockets() const {
    std::lock_guard lock(lock_);
    return ipv4_ || ipv6_;
}

std::shared_ptr<net::SenderSocket> SenderSocketUDPRelay::socketFor(bool ipv6) {
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || socketUnavailable_) return nullptr;
        if (auto& held = ipv6 ? ipv6_ : ipv4_) return held;
    }
    std::weak_ptr<SenderSocketUDPRelay> weak = weak_from_this();
    net::SenderSocket::Options options;
    options.ipv6 = ipv6;
    options.interface = sender_.interface;
    // The app's address serves only a socket of its own family.
    if (sender_.appAddress) {
        const auto bytes = ipAddressBytes(*sender_.appAddress);
        if (bytes && (bytes->size() == 16) == ipv6) options.appAddress = ipAddressText(*bytes);
    }
    auto opened = sockets_.open(
        options,
        [weak](Bytes datagram, std::string address, std::uint16_t port) {
            if (auto self = weak.lock()) self->received(std::move(datagram), address, port);
        },
        [weak](int error) {
            if (auto self = weak.lock()) self->socketFailed(error, SocketFailure::keeping);
        });
    if (const int* error = std::get_if<int>(&opened)) {
        socketFailed(*error, SocketFailure::making);
        return nullptr;
    }
    auto socket = std::get<std::shared_ptr<net::SenderSocket>>(std::move(opened));
    std::lock_guard lock(lock_);
    if (cancelled_ || socketUnavailable_) {
        socket->close();
        return nullptr;
    }
    (ipv6 ? ipv6_ : ipv4_) = socket;
    if (!idleTimerArmed_) {
        idleTimerArmed_ = true;
        lastActivity_ = clock_.uptimeNow();
        idleTimer_ = platform::runtime::Timer::repeating(
            platform::runtime::Executor::shared().executor(), platform::runtime::Seconds(idleLookInterval),
            platform::runtime::Seconds(idleLookInterval),
            [weak] {
                if (auto self = weak.lock()) self->releaseIfIdle();
            },
            platform::runtime::ClockKind::uptime, clock_);
    }
    return socket;
}

void SenderSocketUDPRelay::releaseIfIdle() {
    std::shared_ptr<net::SenderSocket> v4, v6;
    {
        std::lock_guard lock(lock_);
        if (!ipv4_ && !ipv6_) return;
        const std::chrono::duration<double> quiet = clock_.uptimeNow() - lastActivity_;
        if (quiet.count() <= idleTimeout) return;
        v4 = std::exchange(ipv4_, nullptr);
        v6 = std::exchange(ipv6_, nullptr);
        peers_.clear();
        idleTimer_.cancel();
        idleTimerArmed_ = false;
    }
    if (v4) v4->close();
    if (v6) v6->close();
}

bool SenderSocketUDPRelay::letSocketsGo(bool& flag) {
    std::shared_ptr<net::SenderSocket> v4, v6;
    {
        std::lock_guard lock(lock_);
        if (flag) return false;
        flag = true;
        v4 = std::exchange(ipv4_, nullptr);
        v6 = std::exchange(ipv6_, nullptr);
        if (cancelled_) peers_.clear();
        idleTimer_.cancel();
        idleTimerArmed_ = false;
    }
    if (v4) v4->close();
    if (v6) v6->close();
    return true;
}

void SenderSocketUDPRelay::socketFailed(int error, SocketFailure when) {
    if (!letSocketsGo(socketUnavailable_)) return;
    if (when == SocketFailure::making) {
        PubLog::flow().warning("[" + bundleID_ + "] sender socket relay could not make its socket: errno " +
                               std::to_string(error) + "; relaying as the extension");
        return;
    }
    // Linux keeps no BSD socket state word; the errno (or its absence, an end of file) says what happened.
    PubLog::flow().warning("[" + bundleID_ + "] sender socket relay: its socket can receive no more (" +
                           (error ? "errno " + std::to_string(error) : std::string("end of file")) +
                           ", so_state unreadable); relaying as the extension");
}

void SenderSocketUDPRelay::send(Bytes datagram, const std::string& address, std::uint16_t port,
                                const std::function<void(Bytes)>& fallback) {
    const auto bytes = ipAddressBytes(address);
    auto socket = bytes ? socketFor(bytes->size() == 16) : nullptr;
    if (!socket) {
        bool cancelled = false;
        {
            std::lock_guard lock(lock_);
            cancelled = cancelled_;
        }
        if (!cancelled && fallback) fallback(std::move(datagram));
        return;
    }
    const std::string peer = *ipAddressText(*bytes) + ":" + std::to_string(port);
    {
        std::lock_guard lock(lock_);
        lastActivity_ = clock_.uptimeNow();
        peers_[peer] = {address, ++uses_};
        if (peers_.size() > peerLimit) {
            auto oldest = peers_.begin();
            for (auto it = peers_.begin(); it != peers_.end(); ++it)
                if (it->second.second < oldest->second.second) oldest = it;
            peers_.erase(oldest);
        }
    }
    if (tally_) {
        const std::uint64_t at = uptimeNanoseconds();
        tally_->with([&](PassThroughTally& t) { t.noteSent(datagram, address, port, at); });
    }
    if (drain_) drain_->begin();
    const int error = socket->sendTo(datagram, *ipAddressText(*bytes), port);
    if (drain_) {
        if (auto settled = drain_->finishOne()) settled();
    }
    if (!error) {
        if (traffic_) traffic_->addUp(static_cast<std::int64_t>(datagram.size()), TrafficLane::route);
        return;
    }
    if (tally_) tally_->with([](PassThroughTally& t) { ++t.sendFailures; });
    bool first = false;
    {
        std::lock_guard lock(lock_);
        first = !std::exchange(loggedSendFailure_, true);
    }
    if (first) {
        PubLog::flow().warning("[" + bundleID_ + "] sender socket relay: send failed, errno " + std::to_string(error));
    }
}

void SenderSocketUDPRelay::received(Bytes datagram, const std::string& address, std::uint16_t port) {
    std::optional<std::string> host;
    {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        if (auto it = peers_.find(address + ":" + std::to_string(port)); it != peers_.end()) {
            host = it->second.first;
            lastActivity_ = clock_.uptimeNow();
        }
    }
    // Only what answers a destination the app sent to goes back to it.
    if (!host) return;
    if (tally_) {
        const std::uint64_t at = uptimeNanoseconds();
        tally_->with([&](PassThroughTally& t) { t.noteReply(datagram, at); });
    }
    // The names a resolver answers are the app's, whether or not the answer still reaches it.
    if (port == 53 && attribution_) attribution_->record(datagram, bundleID_);
    auto flow = flow_.lock();
    if (!flow || (drain_ && drain_->hasEnded())) {
        if (tally_) tally_->with([](PassThroughTally& t) { ++t.repliesAfterAppClosed; });
        return;
    }
    const auto size = static_cast<std::int64_t>(datagram.size());
    flow->writeDatagrams({std::move(datagram)}, {pp::HostEndpoint{*host, std::to_string(port)}},
                         [traffic = traffic_, tally = tally_, size](std::optional<pp::ProviderError> error) {
                             if (tally) tally->with([&](PassThroughTally& t) { ++(error ? t.writeBackFailures : t.repliesWrittenBack); });
                             if (error) PubLog::flow().error("[SenderSocketUDP] writeDatagrams error: " + error->description());
                             if (!error && traffic) traffic->addDown(size, TrafficLane::route);
                         });
}

void SenderSocketUDPRelay::cancel() { letSocketsGo(cancelled_); }

} // namespace muvelo
