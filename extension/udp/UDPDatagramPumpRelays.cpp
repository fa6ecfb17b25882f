// The pump's relay slots: one relay per key (per destination, or one shared by all), built on the
// first datagram that needs it while later ones wait in a short queue, within the per-flow limits;
// and the watch of every built relay, which replaces a relay that ends once some relay answered and
// ends the flow when none has.

#include "extension/udp/UDPDatagramPump.h"

#include "platform/foundation/Error.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/UpstreamMove.h"

#include <cerrno>

namespace muvelo {

namespace net = platform::net;
using platform::runtime::Executor;
using platform::runtime::Task;

std::string UDPDatagramPump::kindName() const { return std::string(displayName(route_.proxy.type)); }

void UDPDatagramPump::sendThroughRelay(RelayDatagram datagram, RelayWriteRun* run) {
    const UDPRelayKey key = UDPRelayKey::forProfile(route_.proxy, datagram.destHost, datagram.destPort);
    Decision decision = route(datagram, key);
    switch (decision.kind) {
    case Decision::Kind::write: write(datagram, *decision.tunnel, run); return;
    case Decision::Kind::establish: {
        PubLog::proxy().infoDeferred([&] {
            return tag() + " First proxied datagram \u2192 " + datagram.destHost + ":" + std::to_string(datagram.destPort) +
                   " \u2014 establishing " + kindName() + " UDP relay via " + route_.proxy.name;
        });
        publishSlots();
        startBuildingRelay(key, datagram);
        return;
    }
    case Decision::Kind::dropped:
        if (decision.log) PubLog::proxy().warning(tag() + " " + *decision.log);
        return;
    case Decision::Kind::queued: return;
    }
}

UDPDatagramPump::Decision UDPDatagramPump::route(RelayDatagram& datagram, const UDPRelayKey& key) {
    Decision decision;
    if (!isRunning_) return decision;
    auto it = relaySlots_.find(key);
    if (it != relaySlots_.end()) {
        RelaySlot& slot = it->second;
        switch (slot.state) {
        case TunnelState::connecting:
            if (slot.pending.size() >= pendingLimit) {
                ++droppedOverPendingLimit_;
                if (!hasLoggedPendingOverflow_) {
                    decision.log = "Pending queue full (" + std::to_string(pendingLimit) +
                                   ") while establishing the UDP relay \u2014 dropping datagrams until it is ready "
                                   "(clients retry)";
                }
                hasLoggedPendingOverflow_ = true;
                return decision;
            }
            slot.pending.push_back(datagram);
            drain_->begin();
            decision.kind = Decision::Kind::queued;
            return decision;
        case TunnelState::ready:
            if (!slot.tunnel) return decision;
            drain_->begin();
            decision.kind = Decision::Kind::write;
            decision.tunnel = slot.tunnel;
            return decision;
        case TunnelState::failed: return decision;
        case TunnelState::idle:
            if (slot.retryAfter && *slot.retryAfter > now()) return decision;
            slot.state = TunnelState::connecting;
            slot.retryAfter.reset();
            slot.pending.push_back(datagram);
            drain_->begin();
            decision.kind = Decision::Kind::establish;
            return decision;
        }
        return decision;
    }
    if (relaySlots_.size() >= relayLimit) {
        ++droppedOverRelayLimit_;
        if (!hasLoggedRelayLimit_) {
            decision.log = "This flow has " + std::to_string(relayLimit) + " " + kindName() +
                           " UDP relays, one per destination \u2014 dropping datagrams to further destinations (XUDP "
                           "carries any number on one)";
        }
        hasLoggedRelayLimit_ = true;
        return decision;
    }
    RelaySlot slot;
    slot.pending.push_back(datagram);
    relaySlots_.emplace(key, std::move(slot));
    drain_->begin();
    decision.kind = Decision::Kind::establish;
    return decision;
}

void UDPDatagramPump::startBuildingRelay(const UDPRelayKey& key, const RelayDatagram& first) {
    if (!isRunning_) return;
    auto it = relaySlots_.find(key);
    if (it == relaySlots_.end()) return;
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    UDPRelayBuilder* builder = &relays();
    auto task = work_->spawn(
        [weak, key, first, builder, home = queue_]() -> asio::awaitable<void> {
            // The task is made on the queue, and stored in its slot there; it runs on once that is done.
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(0));
            ProxyProfileDTO proxy;
            std::string bundleID;
            {
                auto self = weak.lock();
                if (!self) co_return;
                proxy = self->route_.proxy;
                bundleID = self->route_.attribution.bundleID;
            }
            std::optional<UDPRelayTunnel> tunnel;
            std::exception_ptr failure;
            try {
                tunnel = co_await builder->build(proxy, key, first, bundleID, home);
            } catch (...) {
                failure = std::current_exception();
            }
            auto self = weak.lock();
            if (tunnel) {
                if (!self) {
                    tunnel->end();
                    co_return;
                }
                // A relay that finds the pump gone by the time the queue runs it is ended there.
                self->queue_.async([weak, held = self->work_->hold(), tunnel = std::move(*tunnel), key]() mutable {
                    if (auto pump = weak.lock()) pump->relayBuilt(std::move(tunnel), key);
                    else tunnel.end();
                });
                co_return;
            }
            bool stop = !self || isCancellationError(failure);
            if (!stop) stop = co_await platform::runtime::isTaskCancelled();
            if (stop) co_return;
            self->laterOnQueue([pump = self.get(), key, failure] { pump->relayBuildFailed(key, failure); });
        });
    it->second.task = task;
}

void UDPDatagramPump::relayBuilt(UDPRelayTunnel tunnel, const UDPRelayKey& key) {
    std::optional<std::vector<RelayDatagram>> queued;
    auto it = relaySlots_.find(key);
    if (isRunning_ && it != relaySlots_.end()) {
        RelaySlot& slot = it->second;
        slot.tunnel = tunnel;
        slot.state = TunnelState::ready;
        slot.task.reset();
        queued = std::exchange(slot.pending, {});
    }
    if (!queued) {
        tunnel.end();
        return;
    }
    watchTunnel(tunnel);
    startReadingRelay(tunnel);
    // A relay that had ended by the time it was watched (a session the server closed at once) was
    // judged there: it ended the flow, or it was replaced. It is not announced and takes nothing.
    const bool stopped = !isRunning_;
    const bool installed = !stopped && slotKey(tunnel) == key;
    if (!installed) {
        // Dropped: at a stop, unreported like the rest of the slots' queues.
        if (!stopped) finishWrites(queued->size());
        return;
    }
    PubLog::proxy().infoDeferred([&] {
        return tag() + " " + kindName() + " UDP relay ready via " + route_.proxy.name + ", flushing " +
               std::to_string(queued->size()) + " queued datagram(s)";
    });
    RelayWriteRun run;
    for (const RelayDatagram& datagram : *queued) write(datagram, tunnel, &run);
    flushWrites(run);
}

void UDPDatagramPump::write(const RelayDatagram& datagram, const UDPRelayTunnel& tunnel, RelayWriteRun* run) {
    const std::size_t bytes = datagram.datagram.size();
    try {
        if (tunnel.session) {
            tunnel.session->send(datagram.datagram, datagram.destHost, datagram.destPort);
            if (traffic_) traffic_->addUp(static_cast<std::int64_t>(bytes), TrafficLane::route);
            finishWrites(1);
        } else if (run) {
            Bytes message = tunnel.codec->encapsulate(datagram.datagram, datagram.destHost, datagram.destPort);
            if (run->tunnel && run->tunnel->id != tunnel.id) flushWrites(*run);
            if (!run->tunnel) run->tunnel = tunnel;
            run->messages.push_back(std::move(message));
            run->payloadBytes.push_back(bytes);
            // Noted once it has left, as a single write is (a note can end the pump).
            run->destinations.emplace_back(datagram.destPort, datagram.isDNS);
            return;
        } else {
            Bytes message = tunnel.codec->encapsulate(datagram.datagram, datagram.destHost, datagram.destPort);
            std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
            auto traffic = traffic_;
            auto drain = drain_;
            tunnel.connection->send(std::move(message), net::ContentContext::defaultMessage, true,
                                    [weak, traffic, drain, bytes, held = tunnel.weak()](std::optional<net::NWError> error) {
                                        if (!error && traffic) traffic->addUp(static_cast<std::int64_t>(bytes), TrafficLane::route);
                                        if (auto settled = drain->finishOne()) settled();
                                        if (!error) return;
                                        auto self = weak.lock();
                                        auto tunnel = held.lock();
                                        if (self && tunnel)
                                            self->onQueue([pump = self.get(), error, bytes, tunnel = std::move(*tunnel)] {
                                                pump->relaySendCompleted(error, bytes, tunnel);
                                            });
                                    });
        }
    } catch (...) {
        const std::string text = exceptionText(std::current_exception());
        finishWrites(1);
        // A session that ended meanwhile refuses the datagram: its end is judged on its own.
        if (!isRunning_) return;
        PubLog::proxy().error(tag() + " Encapsulate error: " + text);
        recordEvent("UDP Encapsulation Error", text);
        return;
    }
    noteWritten(datagram.destPort, datagram.isDNS);
}

void UDPDatagramPump::noteWritten(std::uint16_t port, bool isDNS) {
    if (isDNS) armDNSWatchdog();
    if (!drain_->hasEnded()) noteUnansweredWrite(port);
}

void UDPDatagramPump::flushWrites(RelayWriteRun& run) {
    if (!run.tunnel) return;
    const UDPRelayTunnel tunnel = *std::exchange(run.tunnel, std::nullopt);
    std::vector<Bytes> messages = std::exchange(run.messages, {});
    std::vector<std::size_t> sizes = std::exchange(run.payloadBytes, {});
    const std::vector<std::pair<std::uint16_t, bool>> destinations = std::exchange(run.destinations, {});
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    // Each message was counted as a write of its own when routed: each is finished on its own.
    tunnel.connection->sendDatagrams(std::move(messages), [weak, traffic = traffic_, drain = drain_, sizes = std::move(sizes),
                                                           held = tunnel.weak()](net::DatagramBatchResult result) {
        std::size_t failedBytes = 0;
        for (const auto& [index, error] : result.failures) failedBytes += sizes[index];
        std::size_t payload = 0;
        for (const std::size_t size : sizes) payload += size;
        if (result.sent != 0 && traffic) traffic->addUp(static_cast<std::int64_t>(payload - failedBytes), TrafficLane::route);
        for (std::size_t i = 0; i < sizes.size(); ++i)
            if (auto settled = drain->finishOne()) settled();
        if (result.failures.empty()) return;
        auto self = weak.lock();
        auto live = held.lock();
        if (!self || !live) return;
        self->onQueue([pump = self.get(), failures = std::move(result.failures), sizes, live = std::move(*live)] {
            for (const auto& [index, error] : failures) pump->relaySendCompleted(error, sizes[index], live);
        });
    });
    for (const auto& [port, isDNS] : destinations) noteWritten(port, isDNS);
}

std::optional<UDPRelayKey> UDPDatagramPump::slotKey(const UDPRelayTunnel& tunnel) const {
    for (const auto& [key, slot] : relaySlots_)
        if (slot.tunnel && slot.tunnel->id == tunnel.id) return key;
    return std::nullopt;
}

UDPDatagramPump::RelayEndOutcome UDPDatagramPump::judgeRelayEnd(const UDPRelayTunnel& tunnel) {
    if (!isRunning_) return RelayEndOutcome::stale;
    auto key = slotKey(tunnel);
    if (!key) return RelayEndOutcome::stale;
    if (!sawRelayResponse_) return RelayEndOutcome::stopPump;
    relaySlots_.erase(*key);
    publishSlots();
    return RelayEndOutcome::replace;
}

void UDPDatagramPump::relayReplaced(const UDPRelayTunnel& tunnel, const std::string& reason) const {
    tunnel.end();
    PubLog::proxy().infoDeferred([&] {
        return tag() + " " + kindName() + " UDP relay via " + route_.proxy.name + " " + reason +
               " \u2014 replaced: the flow stays open, and the next datagram builds a new relay";
    });
}

void UDPDatagramPump::watchTunnel(const UDPRelayTunnel& tunnel) {
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    const UDPRelayTunnel::Weak held = tunnel.weak();
    if (tunnel.control) {
        tunnel.control->setStateUpdateHandler([weak, held](net::ConnectionState state) {
            auto self = weak.lock();
            auto tunnel = held.lock();
            if (self && tunnel)
                self->onQueue([pump = self.get(), tunnel = std::move(*tunnel), state] {
                    pump->controlConnectionChanged(tunnel, state);
                });
        });
        readControlConnection(tunnel);
    }
    if (tunnel.session) {
        tunnel.session->setEndHandler([weak, held](std::exception_ptr error) {
            auto self = weak.lock();
            auto tunnel = held.lock();
            if (self && tunnel)
                self->onQueue([pump = self.get(), tunnel = std::move(*tunnel), error] {
                    pump->relaySessionEnded(tunnel, error);
                });
        });
    } else if (tunnel.connection) {
        tunnel.connection->setStateUpdateHandler([weak, held](net::ConnectionState state) {
            auto self = weak.lock();
            auto tunnel = held.lock();
            if (self && tunnel)
                self->onQueue([pump = self.get(), tunnel = std::move(*tunnel), state] {
                    pump->relayConnectionChanged(tunnel, state);
                });
        });
    }
    auto moved = [weak, held](UpstreamMove move) {
        auto self = weak.lock();
        auto locked = held.lock();
        if (!self || !locked) return;
        self->onQueue([pump = self.get(), tunnel = std::move(*locked), move] {
            if (!pump->isRunning_) return;
            auto key = pump->slotKey(tunnel);
            if (!key) return;
            pump->relaySlots_.erase(*key);
            pump->publishSlots();
            pump->relayReplaced(tunnel, "was left behind: " + std::string(move.description()));
        });
    };
    // The first move of each connection, once.
    for (const auto& connection : {tunnel.control, tunnel.connection}) {
        if (!connection) continue;
        auto first = std::make_shared<UpstreamMove::FirstMove>(moved);
        UpstreamMove::watch(connection, [first](UpstreamMove move) { first->report(move); });
    }
}

void UDPDatagramPump::relayConnectionChanged(const UDPRelayTunnel& tunnel, const net::ConnectionState& state) {
    using K = net::ConnectionState::Kind;
    if (state.kind != K::failed && state.kind != K::cancelled) return;
    const RelayEndOutcome outcome = judgeRelayEnd(tunnel);
    if (state.kind == K::failed) {
        const std::string text = state.error ? state.error->readableText() : std::string("failed");
        if (outcome == RelayEndOutcome::stopPump) relayFailedBeforeAnswer(text, tunnel);
        else if (outcome == RelayEndOutcome::replace) relayReplaced(tunnel, "failed: " + text);
        return;
    }
    if (outcome == RelayEndOutcome::stopPump) {
        PubLog::proxy().infoDeferred([&] { return tag() + " UDP relay connection cancelled, stopping pump"; });
        endFlow(FlowCloseReason::finished());
    } else if (outcome == RelayEndOutcome::replace) {
        relayReplaced(tunnel, "was cancelled");
    }
}

void UDPDatagramPump::relaySessionEnded(const UDPRelayTunnel& tunnel, std::exception_ptr error) {
    const std::string text = exceptionText(error);
    const RelayEndOutcome outcome = judgeRelayEnd(tunnel);
    if (outcome == RelayEndOutcome::stopPump) {
        // A session learns from its first destination that the server relays no UDP: marked as the
        // build would have marked it.
        UDPRelayBuilder* builder = &relays();
        work_->spawn([builder, proxy = route_.proxy, error, bundleID = route_.attribution.bundleID]() -> asio::awaitable<void> {
            co_await builder->sessionEndedUnanswered(proxy, error, bundleID);
        });
        relayFailedBeforeAnswer(text, tunnel);
    } else if (outcome == RelayEndOutcome::replace) {
        relayReplaced(tunnel, "ended: " + text);
    }
}

void UDPDatagramPump::controlConnectionChanged(const UDPRelayTunnel& tunnel, const net::ConnectionState& state) {
    using K = net::ConnectionState::Kind;
    if (state.kind != K::failed && state.kind != K::cancelled) return;
    const RelayEndOutcome outcome = judgeRelayEnd(tunnel);
    const std::string text = state.kind == K::failed && state.error ? state.error->readableText() : std::string();
    if (outcome == RelayEndOutcome::stopPump) {
        if (state.kind == K::failed) {
            PubLog::proxy().infoDeferred(
                [&] { return tag() + " TCP control connection failed (" + text + "), stopping UDP pump"; });
        } else {
            PubLog::proxy().infoDeferred([&] { return tag() + " TCP control connection closed, stopping UDP pump"; });
        }
        endFlow(FlowCloseReason::finished());
    } else if (outcome == RelayEndOutcome::replace) {
        relayReplaced(tunnel, state.kind == K::failed ? "lost its TCP control connection (" + text + ")"
                                                      : std::string("lost its TCP control connection"));
    }
}

void UDPDatagramPump::readControlConnection(const UDPRelayTunnel& tunnel) {
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    tunnel.control->receive(1, 512, [weak, held = tunnel.weak()](std::optional<Bytes>, std::optional<net::ContentContext>,
                                                                 bool isComplete, std::optional<net::NWError> error) {
        auto pump = weak.lock();
        auto locked = held.lock();
        if (!pump || !locked) return;
        pump->onQueue([self = pump.get(), tunnel = std::move(*locked), isComplete, error] {
            self->controlConnectionRead(tunnel, isComplete, error);
        });
    });
}

void UDPDatagramPump::controlConnectionRead(const UDPRelayTunnel& tunnel, bool isComplete,
                                            const std::optional<net::NWError>& error) {
    if (!isRunning_) return;
    if (!isComplete && !error) {
        readControlConnection(tunnel);
        return;
    }
    const RelayEndOutcome outcome = judgeRelayEnd(tunnel);
    if (outcome == RelayEndOutcome::stopPump) {
        PubLog::proxy().infoDeferred(
            [&] { return tag() + " TCP control connection closed, stopping UDP pump"; });
        endFlow(FlowCloseReason::finished());
    } else if (outcome == RelayEndOutcome::replace) {
        relayReplaced(tunnel, "lost its TCP control connection (closed by the proxy)");
    }
}

void UDPDatagramPump::relayFailedBeforeAnswer(const std::string& errorText, const UDPRelayTunnel& tunnel) {
    PubLog::proxy().error(tag() + " UDP relay connection failed: " + errorText);
    recordEvent("UDP Session Error", "UDP relay connection failed: " + errorText);
    judgeStreamRelayEnd(tunnel);
    endFlow(FlowCloseReason::finished());
}

void UDPDatagramPump::judgeStreamRelayEnd(const UDPRelayTunnel& tunnel) {
    if (!tunnel.isStream || !isRunning_ || streamRelayEndJudged_) return;
    streamRelayEndJudged_ = true;
    if (sawRelayResponse_) return;
    markClosedRelayUnhealthy();
}

} // namespace muvelo
