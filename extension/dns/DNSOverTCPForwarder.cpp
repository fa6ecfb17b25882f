#include "extension/dns/DNSOverTCPForwarder.h"

#include "extension/dns/DNSResponseParser.h"
#include "shared/logging/PubLog.h"

#include <mutex>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {
bool forwarderSameProxyButName(ProxyProfileDTO a, const ProxyProfileDTO& b) {
    a.name = b.name;
    return a == b;
}
} // namespace

template <class Work>
void DNSOverTCPForwarder::hop(const std::weak_ptr<DNSOverTCPForwarder>& weak, Work work) {
    auto self = weak.lock();
    if (!self) return;
    self->queue().async([self, work = std::move(work)]() mutable { work(*self); });
}

DNSOverTCPForwarder::DNSOverTCPForwarder(Dial dial, rt::Clock& clock, DestinationAttributionCache& attribution)
    : Actor("com.ravik.Muvelo.dns-over-tcp", rt::Executor::shared().executor(), clock),
      dial_(std::move(dial)),
      clock_(clock),
      attribution_(attribution) {}

std::shared_ptr<DNSOverTCPForwarder> DNSOverTCPForwarder::make(Dial dial, rt::Clock& clock,
                                                               DestinationAttributionCache& attribution) {
    return std::make_shared<DNSOverTCPForwarder>(std::move(dial), clock, attribution);
}

asio::awaitable<void> DNSOverTCPForwarder::forward(Bytes query, ProxyProfileDTO proxy, ProxySettings settings,
                                                   CountUp countUp, std::string bundleID, Writeback writeback) {
    auto body = [&]() {
        forwardNow(std::move(query), proxy, settings, std::move(countUp), std::move(bundleID), std::move(writeback));
    };
    co_await isolated(std::move(body));
}

asio::awaitable<void> DNSOverTCPForwarder::closeAllChannels() {
    auto body = [this]() {
        for (auto& [id, channel] : channels_)
            for (auto& slot : channel->slots)
                if (slot.connection) slot.connection->cancel();
        channels_.clear();
    };
    co_await isolated(std::move(body));
}

asio::awaitable<std::optional<DNSOverTCPForwarder::ChannelView>> DNSOverTCPForwarder::channelView(UUID proxyID) {
    auto body = [this, proxyID]() -> std::optional<ChannelView> {
        auto it = channels_.find(proxyID);
        if (it == channels_.end()) return std::nullopt;
        ChannelView view;
        for (const auto& s : it->second->slots)
            view.slots.push_back({s.isReady, s.isConnecting, s.hasDeliveredResponse, s.generation});
        view.inFlight = it->second->routing.entries.size();
        view.pending = it->second->pending.entries.size();
        view.roundRobin = it->second->roundRobin;
        view.remoteHost = it->second->remoteHost;
        return view;
    };
    co_return co_await isolated(std::move(body));
}

DNSOverTCPForwarder::Channel& DNSOverTCPForwarder::channel(const ProxyProfileDTO& proxy, const ProxySettings& settings) {
    auto it = channels_.find(proxy.id);
    if (it != channels_.end()) {
        if (forwarderSameProxyButName(it->second->proxy, proxy)) return *it->second;
        for (auto& slot : it->second->slots)
            if (slot.connection) slot.connection->cancel();
        channels_.erase(it);
    }
    auto fresh = std::make_unique<Channel>();
    fresh->proxy = proxy;
    fresh->remoteHost = settings.remoteDNSServer;
    fresh->remotePort = settings.remoteDNSPort;
    fresh->dnsTimeout = settings.timeouts.dnsTimeout;
    Channel& made = *fresh;
    channels_.emplace(proxy.id, std::move(fresh));
    return made;
}

DNSOverTCPForwarder::Channel* DNSOverTCPForwarder::channelFor(const UUID& id, std::size_t slot, int generation) {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second->slots[slot].generation != generation) return nullptr;
    return it->second.get();
}

void DNSOverTCPForwarder::forwardNow(Bytes query, const ProxyProfileDTO& proxy, const ProxySettings& settings,
                                     CountUp countUp, std::string bundleID, Writeback writeback) {
    if (query.size() < 12) return;
    std::uint16_t originalID = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
    Channel& ch = channel(proxy, settings);
    Date start = now();
    ch.routing.removeExpired(start);
    OutgoingQuery outgoing{std::move(query), originalID, std::move(bundleID), std::move(countUp), std::move(writeback), false};
    for (std::size_t i = 0; i < slotCount; ++i) {
        std::size_t s = (std::size_t(ch.roundRobin) + i) % slotCount;
        if (ch.slots[s].isReady && ch.slots[s].connection) {
            send(std::move(outgoing), s, ch);
            return;
        }
    }
    startFirstAllowedSlot(ch);
    bool connecting = std::any_of(ch.slots.begin(), ch.slots.end(), [](const Slot& s) { return s.isConnecting; });
    if (connecting) ch.pending.enqueue(std::move(outgoing), start.addingTimeInterval(ch.dnsTimeout), start);
}

bool DNSOverTCPForwarder::startFirstAllowedSlot(Channel& ch) {
    Date at = now();
    for (std::size_t s = 0; s < slotCount; ++s) {
        Slot& slot = ch.slots[s];
        if (!slot.isReady && !slot.isConnecting && slot.backoff.allowsAttempt(at)) {
            startConnecting(ch, s);
            return true;
        }
    }
    return false;
}

void DNSOverTCPForwarder::send(OutgoingQuery outgoing, std::size_t s, Channel& ch) {
    auto connection = ch.slots[s].connection;
    if (!connection) return;
    Date deadline = now().addingTimeInterval(ch.dnsTimeout);
    Bytes framed;
    std::int64_t length = static_cast<std::int64_t>(outgoing.query.size());
    CountUp countUp = outgoing.countUp;
    {
        Bytes original = outgoing.query;
        auto id = ch.routing.insert(QueryContext{std::move(outgoing), s}, deadline);
        if (!id) return;
        framed = tcpFramed(replacingDNSMessageID(original, *id));
    }
    connection->send(std::move(framed), net::ContentContext::defaultMessage, true, {});
    if (countUp) countUp(length);
    ch.roundRobin = static_cast<int>((s + 1) % slotCount);
}

void DNSOverTCPForwarder::startConnecting(Channel& ch, std::size_t s) {
    Slot& slot = ch.slots[s];
    slot.isConnecting = true;
    slot.hasDeliveredResponse = false;
    slot.deframer.reset();
    slot.generation = ++connectAttempts_;
    int generation = slot.generation;
    UUID id = ch.proxy.id;
    auto self = shared_from_this();
    auto attempt = [self, proxy = ch.proxy, host = ch.remoteHost, port = ch.remotePort, id, s,
                    generation]() -> asio::awaitable<void> {
        std::optional<Established> established;
        try {
            established = co_await self->dial_(proxy, host, port);
        } catch (...) {
            // Dial errors are not kept: the backoff decides when to try again.
        }
        std::weak_ptr<DNSOverTCPForwarder> weak = self;
        if (established) {
            hop(weak, [id, s, generation, e = std::move(*established)](DNSOverTCPForwarder& f) mutable {
                f.connectionReady(id, s, generation, std::move(e));
            });
        } else {
            hop(weak, [id, s, generation](DNSOverTCPForwarder& f) { f.connectFailed(id, s, generation); });
        }
    };
    rt::Task<>::spawn(queue().executor(), std::move(attempt));
}

void DNSOverTCPForwarder::connectionReady(UUID id, std::size_t s, int generation, Established established) {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second->slots[s].generation != generation) {
        if (established.connection) established.connection->cancel();
        return;
    }
    Channel& ch = *it->second;
    Slot& slot = ch.slots[s];
    auto connection = established.connection;
    slot.connection = connection;
    slot.isReady = true;
    slot.isConnecting = false;
    if (!established.receivedAhead.empty()) {
        handleReceived(id, s, generation, established.receivedAhead);
        if (channelFor(id, s, generation) != &ch || ch.slots[s].connection != connection) return;
    }
    receiveNext(id, s, generation, connection);
    std::weak_ptr<DNSOverTCPForwarder> weak = weak_from_this();
    connection->setStateUpdateHandler([weak, id, s, generation](net::ConnectionState state) {
        using K = net::ConnectionState::Kind;
        if (state.kind == K::waiting || state.kind == K::failed || state.kind == K::cancelled)
            hop(weak, [id, s, generation](DNSOverTCPForwarder& f) { f.connectionEnded(id, s, generation); });
    });
    scheduleIdleCheck(id, s, generation);
    auto waiting = ch.pending.drain(now());
    if (!waiting.empty()) {
        PubLog::proxy().debugDNSTCPSentWaitingQueries(waiting.size(), static_cast<std::int64_t>(s));
        for (auto& q : waiting) send(std::move(q), s, ch);
    }
}

void DNSOverTCPForwarder::receiveNext(UUID id, std::size_t s, int generation, std::shared_ptr<net::Connection> connection) {
    std::weak_ptr<DNSOverTCPForwarder> weak = weak_from_this();
    connection->receive(1, 65535, [weak, id, s, generation, connection](std::optional<Bytes> data,
                                                                          std::optional<net::ContentContext>,
                                                                          bool isComplete, std::optional<net::NWError> error) {
        if (weak.expired()) return;
        if (data && !data->empty())
            hop(weak, [id, s, generation, bytes = std::move(*data)](DNSOverTCPForwarder& f) {
                f.handleReceived(id, s, generation, bytes);
            });
        if (!error && !isComplete)
            hop(weak, [id, s, generation, connection](DNSOverTCPForwarder& f) {
                f.receiveNext(id, s, generation, connection);
            });
        else
            hop(weak, [id, s, generation](DNSOverTCPForwarder& f) { f.connectionEnded(id, s, generation); });
    });
}

void DNSOverTCPForwarder::handleReceived(UUID id, std::size_t s, int generation, const Bytes& bytes) {
    Channel* ch = channelFor(id, s, generation);
    if (!ch) return;
    Slot& slot = ch->slots[s];
    auto messages = slot.deframer.append(bytes);
    if (slot.deframer.isCorrupt) {
        connectionEnded(id, s, generation);
        return;
    }
    for (auto& message : messages) {
        if (message.size() < 12) continue;
        auto context = ch->routing.take(static_cast<std::uint16_t>((message[0] << 8) | message[1]));
        if (!context) continue;
        if (!slot.hasDeliveredResponse) {
            slot.hasDeliveredResponse = true;
            slot.backoff.recordSuccess();
        }
        slot.lastActivityAt = now();
        message[0] = static_cast<std::uint8_t>(context->outgoing.originalID >> 8);
        message[1] = static_cast<std::uint8_t>(context->outgoing.originalID);
        auto records = DNSResponseParser::parse(message);
        if (!records.empty()) attribution_.record(records, context->outgoing.bundleID);
        if (context->outgoing.writeback) context->outgoing.writeback(std::move(message));
    }
}

void DNSOverTCPForwarder::connectFailed(UUID id, std::size_t s, int generation) {
    if (Channel* ch = channelFor(id, s, generation)) takeSlotDown(*ch, s, false);
}

void DNSOverTCPForwarder::connectionEnded(UUID id, std::size_t s, int generation) {
    if (Channel* ch = channelFor(id, s, generation)) takeSlotDown(*ch, s, ch->slots[s].hasDeliveredResponse);
}

void DNSOverTCPForwarder::takeSlotDown(Channel& ch, std::size_t s, bool answered) {
    Slot& slot = ch.slots[s];
    if (slot.connection) {
        slot.connection->setStateUpdateHandler({});
        slot.connection->cancel();
    } else if (!slot.isConnecting) {
        return;
    }
    slot.connection.reset();
    slot.isReady = false;
    slot.isConnecting = false;
    slot.idleTimer.cancel();
    Date at = now();
    if (!answered) slot.backoff.recordFailure(at);
    auto orphans = ch.routing.removeAll([s](const QueryContext& c) { return c.slotIndex == s; });
    std::size_t resent = 0;
    for (auto& context : orphans) {
        if (context.outgoing.isResent) continue;
        context.outgoing.isResent = true;
        ch.pending.enqueue(std::move(context.outgoing), at.addingTimeInterval(ch.dnsTimeout), at);
        ++resent;
    }
    if (resent > 0) PubLog::proxy().debugDNSTCPResentUnanswered(resent);
    if (!ch.pending.empty()) {
        bool sent = false;
        for (std::size_t i = 0; i < slotCount && !sent; ++i) {
            std::size_t other = (std::size_t(ch.roundRobin) + i) % slotCount;
            if (ch.slots[other].isReady && ch.slots[other].connection) {
                for (auto& q : ch.pending.drain(at)) send(std::move(q), other, ch);
                sent = true;
            }
        }
        if (!sent && answered) startFirstAllowedSlot(ch);
    }
    bool alive = std::any_of(ch.slots.begin(), ch.slots.end(),
                             [](const Slot& x) { return x.isConnecting || (x.isReady && x.connection); });
    if (!alive) ch.pending.entries.clear();
}

void DNSOverTCPForwarder::scheduleIdleCheck(UUID id, std::size_t s, int generation) {
    Channel* ch = channelFor(id, s, generation);
    if (!ch) return;
    std::weak_ptr<DNSOverTCPForwarder> weak = weak_from_this();
    auto check = [weak, id, s, generation] {
        if (auto self = weak.lock()) self->checkIdle(id, s, generation);
    };
    ch->slots[s].idleTimer = rt::Timer::once(queue().executor(), rt::Seconds(idleSeconds), std::move(check),
                                             rt::ClockKind::continuous, clock_);
}

void DNSOverTCPForwarder::checkIdle(UUID id, std::size_t s, int generation) {
    Channel* ch = channelFor(id, s, generation);
    if (!ch || !ch->slots[s].isReady) return;
    Slot& slot = ch->slots[s];
    bool busy = ch->routing.contains([s](const QueryContext& c) { return c.slotIndex == s; });
    bool quiet = !slot.lastActivityAt || now().timeIntervalSince(*slot.lastActivityAt) >= idleSeconds;
    if (!busy && quiet) {
        PubLog::proxy().infoDNSTCPIdleTimeout(static_cast<std::int64_t>(s));
        takeSlotDown(*ch, s, slot.hasDeliveredResponse);
        return;
    }
    scheduleIdleCheck(id, s, generation);
}

} // namespace muvelo
