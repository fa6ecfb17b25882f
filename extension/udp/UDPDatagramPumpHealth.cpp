// What comes back through the pump's relays and what goes wrong with them: replies written to the app
// from the address it sent to, the proxy's UDP health cleared by answers and marked by relays that
// refuse, stay silent or end before answering, and relays that cannot be built.

#include "extension/udp/UDPDatagramPump.h"

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyGroupMemberProbe.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "extension/udp/UDPFlowRows.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <cerrno>
#include <cstdio>

namespace muvelo {

namespace net = platform::net;
namespace pp = platform::provider;
using platform::runtime::Executor;
using platform::runtime::Task;

// A session pushes its payloads, so one receiver set here serves for its whole life. A connection
// has to be asked for each read, which receiveNext does. Both hold the pump weakly and move onto
// its queue before touching any state.
void UDPDatagramPump::startReadingRelay(const UDPRelayTunnel& tunnel) {
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    if (tunnel.session) {
        tunnel.session->setReceiver([weak](Bytes payload, std::string host, std::uint16_t port) {
            auto self = weak.lock();
            if (!self) return;
            self->onQueue([pump = self.get(), payload = std::move(payload), host = std::move(host), port]() mutable {
                pump->receiveFromSession(std::move(payload), std::move(host), port);
            });
        });
        return;
    }
    receiveNext(tunnel);
}

// Arms exactly one read. The completion handlers must call this again to keep the relay flowing,
// and they stop reading simply by returning without doing so. The pending read holds both pump and
// tunnel weakly, so it keeps neither alive, and it does nothing if either is gone.
void UDPDatagramPump::receiveNext(const UDPRelayTunnel& tunnel) {
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    if (!tunnel.isStream) {
        // Every reply that has arrived comes at once, and goes to the app in one write.
        tunnel.connection->receiveDatagrams(
            replyBatch, 65535,
            [weak, held = tunnel.weak()](std::vector<Bytes> messages, std::optional<net::NWError> error) {
                auto self = weak.lock();
                auto tunnel = held.lock();
                if (!self || !tunnel) return;
                self->onQueue([pump = self.get(), messages = std::move(messages), error, tunnel = std::move(*tunnel)]() mutable {
                    pump->relayDatagramsReceived(std::move(messages), error, tunnel);
                });
            });
        return;
    }
    // A stream read completes with as little as one byte and takes at most 65535.
    tunnel.connection->receive(1, 65535, [weak, held = tunnel.weak()](std::optional<Bytes> data,
                                                                     std::optional<net::ContentContext> context,
                                                                     bool isComplete, std::optional<net::NWError> error) {
        auto self = weak.lock();
        auto tunnel = held.lock();
        if (!self || !tunnel) return;
        self->onQueue([pump = self.get(), data = std::move(data), context, isComplete, error,
                       tunnel = std::move(*tunnel)]() mutable {
            pump->relayReceiveCompleted(std::move(data), context, isComplete, error, tunnel);
        });
    });
}

// Session payloads arrive already decoded with their source, so they skip the codec, and no
// further read has to be armed. Each counts as a relay response and restarts the idle watch, even
// when it is empty.
void UDPDatagramPump::receiveFromSession(Bytes payload, std::string host, std::uint16_t port) {
    const auto entered = enterRunning();
    if (!entered) return;
    noteRelayResponse();
    restartIdleWatch();
    deliverToApp(std::move(payload), std::move(host), port);
}

// Handles every stream read, and also the errors of datagram reads, which relayDatagramsReceived
// passes on. A relay has ended when there is an error, or when an empty read carries the final
// message. The completion flag is left unnamed because it plays no part in that decision.
void UDPDatagramPump::relayReceiveCompleted(std::optional<Bytes> data, std::optional<net::ContentContext> context,
                                            bool, std::optional<net::NWError> error, const UDPRelayTunnel& tunnel) {
    const auto entered = enterRunning();
    if (!entered) return;
    const bool empty = !data || data->empty();
    if (error || (empty && context == net::ContentContext::finalMessage)) {
        // The same verdict serves errors and orderly closes. stopPump ends the whole flow, replace
        // gives up only this relay, and any other outcome returns quietly. No branch arms another
        // read, so an ended tunnel is not read again.
        const RelayEndOutcome outcome = judgeRelayEnd(tunnel);
        if (error) {
            const std::string text = error->readableText();
            if (outcome == RelayEndOutcome::stopPump) {
                PubLog::proxy().error(tag() + " Relay read error: " + text);
                recordEvent("UDP Relay Read Failed", text);
                judgeStreamRelayEnd(tunnel);
                endFlow(FlowCloseReason::finished());
            } else if (outcome == RelayEndOutcome::replace) {
                relayReplaced(tunnel, "could not be read: " + text);
            }
        } else if (outcome == RelayEndOutcome::stopPump) {
            // A close by the proxy is logged as information and records no event, unlike a read
            // error with the same outcome.
            PubLog::proxy().infoDeferred([&] { return tag() + " UDP relay closed by the proxy, stopping pump"; });
            judgeStreamRelayEnd(tunnel);
            endFlow(FlowCloseReason::finished());
        } else if (outcome == RelayEndOutcome::replace) {
            relayReplaced(tunnel, "was closed by the proxy");
        }
        return;
    }
    if (!empty) {
        // Stream data is wrapped as a batch of one so that both kinds of relay share the decoding
        // and writing below. That method calls enterRunning again while this one's result is still
        // held, so enterRunning has to allow nesting.
        std::vector<Bytes> one;
        one.push_back(std::move(*data));
        return relayDatagramsReceived(std::move(one), std::nullopt, tunnel);
    }
    // An empty read that is not final only arms the next one. It does not count as a response and
    // leaves the idle watch alone.
    receiveNext(tunnel);
}

// Decodes a batch and writes what survives to the app in one call, then arms the next read. A
// datagram that fails to decode costs only itself; the rest of the batch still goes out.
void UDPDatagramPump::relayDatagramsReceived(std::vector<Bytes> messages, std::optional<net::NWError> error,
                                             const UDPRelayTunnel& tunnel) {
    if (error) return relayReceiveCompleted(std::nullopt, std::nullopt, false, error, tunnel);
    const auto entered = enterRunning();
    if (!entered) return;
    // Empty datagrams are skipped.
    std::erase_if(messages, [](const Bytes& message) { return message.empty(); });
    if (!messages.empty()) {
        // The relay is credited before anything is decoded, so a datagram the codec rejects still
        // proves that the relay answers. A batch of nothing but empty datagrams proves nothing and
        // does not get here.
        noteRelayResponse();
        restartIdleWatch();
        std::vector<Bytes> payloads;
        std::vector<pp::HostEndpoint> sources;
        payloads.reserve(messages.size());
        sources.reserve(messages.size());
        for (const Bytes& message : messages) {
            try {
                RelayedDatagram decoded = tunnel.codec->decapsulate(message);
                // The source is worked out before the payload is moved away, since replySource
                // reads the DNS query ID from it. Both vectors must stay the same length, because
                // payloads and sources are paired by position. If the second of three messages
                // fails to decode, each vector ends up with two entries.
                sources.push_back(replySource(decoded.payload, decoded.host, decoded.port));
                payloads.push_back(std::move(decoded.payload));
            } catch (...) {
                droppedUndecodable_.fetch_add(1, std::memory_order_relaxed);
                // The datagram is dropped either way; only the telling is throttled, per proxy.
                if (services_.relayErrors->shouldLog("decapsulate " + route_.proxy.id.uuidString())) {
                    const std::string text = exceptionText(std::current_exception());
                    PubLog::proxy().error(tag() + " Decapsulate error: " + text);
                    recordEvent("UDP Decapsulation Error", text);
                }
            }
        }
        // When every message failed to decode there is nothing to write, but reading still goes
        // on.
        if (!payloads.empty()) writeToApp(std::move(payloads), std::move(sources), true);
    }
    receiveNext(tunnel);
}

// Runs for every sign of life from the relay. The first response, and then at most one per report
// interval, also clears the proxy's unhealthy mark, so a busy flow does not go to the health
// tracker for each datagram.
void UDPDatagramPump::noteRelayResponse() {
    const Date at = now();
    const bool due = !lastRelaySuccessReport_ || at.timeIntervalSince(*lastRelaySuccessReport_) >= relaySuccessReportInterval;
    if (due) lastRelaySuccessReport_ = at;
    // An answer ends a run of failed rebuilds, so the next failure is again reported in full by
    // relayBuildFailed.
    rebuildFailureReported_ = false;
    const bool first = !sawRelayResponse_;
    // Set before the watchdog is cancelled, so a watchdog that has already woken finds the flag
    // and leaves the proxy unmarked.
    sawRelayResponse_ = true;
    std::optional<Task<>> watchdog;
    // Only the first response takes the task, and the exchange empties the member so that it is
    // not cancelled twice.
    if (first) watchdog = std::exchange(relayWatchdogTask_, std::nullopt);
    if (due) {
        // clearMark yields a record only when there was a mark to clear, so the event is not sent
        // for a proxy that was healthy all along.
        if (auto cleared = udpHealth().clearMark(route_.proxy.id)) {
            ExtensionEventLogger* logger = &events();
            work_->spawn(
                          [logger, cleared = *cleared]() mutable -> asio::awaitable<void> {
                              co_await logger->udpRelayHealthMarkCleared(cleared.proxyName, "the relay returned a datagram",
                                                                         cleared.cooldown);
                          });
        }
    }
    if (watchdog) watchdog->cancel();
}

// The source has to be computed first, because the payload is moved into the write right after.
void UDPDatagramPump::deliverToApp(Bytes payload, std::string host, std::uint16_t port) {
    pp::HostEndpoint source = replySource(payload, host, port);
    std::vector<Bytes> payloads;
    payloads.push_back(std::move(payload));
    writeToApp(std::move(payloads), {std::move(source)});
}

// Chooses the address the app will see as the sender. A DNS answer matched to a redirected query
// takes the host and port that query was sent to. Failing that, a fake address known for the host
// replaces the host but keeps the port. With neither, the relay's own address is used unchanged.
pp::HostEndpoint UDPDatagramPump::replySource(const Bytes& payload, const std::string& host, std::uint16_t port) {
    // The test is on the port the relay reported, before any mapping, so an answer from a remote
    // DNS server on another port is not recorded here.
    if (port == 53) {
        services_.attribution->record(payload, route_.attribution.bundleID);
    }
    std::string sourceHost = host;
    std::uint16_t sourcePort = port;
    bool redirected = false;
    // Host and port must both match the configured DNS server, and two bytes are needed to read
    // the ID. Without the size test a shorter payload would be read past its end.
    if (route_.settings && host == route_.settings->remoteDNSServer && port == route_.settings->remoteDNSPort &&
        payload.size() >= 2) {
        // The answer returns from where its query was sent, found by the query's ID.
        const auto id = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
        if (auto it = redirectedQueries_.find(id); it != redirectedQueries_.end()) {
            sourceHost = it->second.first;
            sourcePort = it->second.second;
            // Each entry serves one answer. A repeated answer with the same ID finds nothing and
            // falls through to the fake address lookup.
            redirectedQueries_.erase(it);
            redirected = true;
        }
    }
    if (redirected) {
        PubLog::proxy().debugDeferred([&] {
            return tag() + " DNS response mapped: " + host + ":" + std::to_string(port) + " \u2192 " + sourceHost + ":" +
                   std::to_string(sourcePort);
        });
    } else {
        bool warn = false;
        if (auto fake = fakeSource(host)) {
            sourceHost = *fake;
        } else if (!hasLoggedUnmappedRelaySource_ && !sawNonFakeUpstream_ && fakeDestinationsByDomain_.size() >= 2) {
            hasLoggedUnmappedRelaySource_ = true;
            warn = true;
        }
        if (warn) {
            PubLog::proxy().warning(tag() + " Relay datagram from " + host + ":" + std::to_string(port) +
                                    " has no fake-IP mapping (multiple fake destinations); app will drop it");
        }
    }
    return pp::HostEndpoint{std::move(sourceHost), std::to_string(sourcePort)};
}

// Sends payloads to the app, each with the source at the same position, and does nothing once the
// drain has ended. The completion captures copies rather than the pump, so it can run after the
// pump is gone.
void UDPDatagramPump::writeToApp(std::vector<Bytes> payloads, std::vector<pp::HostEndpoint> sources,
                                 bool fromConnection) {
    if (drain_->hasEnded()) return;
    std::int64_t bytes = 0;
    // The size is added up now because the payloads are moved into the write and cannot be
    // measured in the completion.
    for (const Bytes& payload : payloads) bytes += static_cast<std::int64_t>(payload.size());
    auto written = [tag = tag(), proxyName = route_.proxy.name, app = route_.attribution.bundleID, traffic = traffic_,
                    events = &events(), work = work_, bytes](std::optional<pp::ProviderError> error) {
        if (error) {
            const std::string text = error->description();
            PubLog::proxy().error(tag + " Flow write error: " + text);
            work->spawn([events, text, app, proxyName]() mutable -> asio::awaitable<void> {
                co_await events->log("error", "proxy", "UDP Write Back Failed", std::move(text),
                                     std::move(app), std::move(proxyName));
            });
            return;
        }
        // Bytes count as received only after the app's flow has accepted them; a failed write
        // returns above and adds nothing.
        if (traffic && bytes > 0) traffic->addDown(bytes, TrafficLane::route);
    };
    if (fromConnection) {
        flow_->writeDatagrams(std::move(payloads), std::move(sources), queue_, std::move(written));
    } else {
        flow_->writeDatagrams(std::move(payloads), std::move(sources), std::move(written));
    }
}

// Marks the proxy for a relay that closed before it forwarded anything. If the tracker returns no
// new mark, the warning and the event are both skipped. The flow is not ended here; that is left
// to the caller.
void UDPDatagramPump::markClosedRelayUnhealthy() {
    auto mark = udpHealth().markUnhealthy(route_.proxy.id, route_.proxy.name, UDPFailureKind::closedRelay, now());
    if (!mark) return;
    PubLog::proxy().warning(tag() + " UDP relay ended before it forwarded anything \u2014 marking proxy UDP-unhealthy for " +
                            std::to_string(static_cast<long long>(mark->cooldown)) +
                            " s; DNS falls back to DNS-over-TCP, other UDP fails fast");
    ExtensionEventLogger* logger = &events();
    work_->spawn([logger, name = route_.proxy.name]() mutable -> asio::awaitable<void> {
        co_await logger->udpRelayMarkedUnhealthy(std::move(name), UDPFailureKind::closedRelay,
                                                 "the proxy ended the UDP relay before forwarding any datagram");
    });
}

// Updates the slot and the flow's state, and returns what relayBuildFailed needs to report it.
// Whether any relay of this flow has ever answered decides the outcome: if so, the slot goes idle
// and may be tried again; if not, it is marked failed and the flow is to end.
UDPDatagramPump::BuildFailure UDPDatagramPump::recordBuildFailure(const UDPRelayKey& key) {
    BuildFailure failure;
    auto it = relaySlots_.find(key);
    if (it != relaySlots_.end()) {
        // The count is taken before the queue is cleared, since the caller passes it to
        // finishWrites. If the slot is already gone, the rest of the decision is still made.
        failure.droppedCount = it->second.pending.size();
        it->second.pending.clear();
        it->second.task.reset();
    }
    if (sawRelayResponse_) {
        if (it != relaySlots_.end()) {
            it->second.state = TunnelState::idle;
            // Puts off the next attempt, so that a steady stream of datagrams does not start a new
            // build for each one.
            it->second.retryAfter = now().addingTimeInterval(retryDelay);
        }
        // True only for the first failure since the relay last answered, because noteRelayResponse
        // resets the flag.
        failure.firstRebuildFailure = !rebuildFailureReported_;
        rebuildFailureReported_ = true;
        failure.endsFlow = false;
    } else {
        if (it != relaySlots_.end()) it->second.state = TunnelState::failed;
        failure.endsFlow = true;
    }
    failure.isRunning = isRunning_;
    failure.firstDatagramRow = firstDatagramRow_;
    return failure;
}

// The slot is updated and published even when the pump has stopped; everything after that, from
// health samples to log lines, is for a running pump only.
void UDPDatagramPump::relayBuildFailed(const UDPRelayKey& key, std::exception_ptr error) {
    const BuildFailure failure = recordBuildFailure(key);
    publishSlots();
    if (!failure.isRunning) return;
    const ProxyConnectFailureKind kind = classifyConnectError(error);
    // Connections that fail because the tunnel itself is shutting down say nothing about the
    // proxy, so they reach neither the delivery health nor the group tests.
    const bool tunnelStopping = services_.connections && services_.connections->isTearingDown();
    // Only kinds of failure that countsAgainstProxy accepts become a failed sample. The group
    // weight below is judged separately from the error itself.
    if (!tunnelStopping && countsAgainstProxy(kind)) {
        ProxyDeliveryHealthTracker& delivery = *services_.deliveryHealth;
        delivery.record({now(), ProxyDeliveryHealthTracker::Sample::Outcome::connectFailed}, route_.proxy.id);
    }
    if (!tunnelStopping) {
        // Groups whose current member keeps failing live are tested again before their interval.
        const ProxyFailureWeight weight = ProxyGroupProbe::failureWeight(error);
        if (weight != ProxyFailureWeight::ignored) {
            services_.groupFailures->noteLiveFailure(route_.proxy.id, weight);
        }
    }
    const std::string text = exceptionText(error);
    if (failure.endsFlow) {
        PubLog::proxy().error(tag() + " UDP proxy connection failed: " + text);
        // The route can block although the proxy's own setting allows direct. The log names the
        // cause, so that the refusal to go direct does not look like an ignored setting.
        if (route_.failureBehavior == ProxyFailureBehavior::block &&
            route_.proxy.failureBehavior == ProxyFailureBehavior::direct) {
            PubLog::proxy().infoDeferred([&] {
                return tag() + (route_.proxy.storedPasswordUnreadable ? " Password unreadable" : " Kill Switch holds") +
                       ": not falling back to direct although proxy " + route_.proxy.name + " allows it";
            });
        }
        const auto reason = udpFailureReason(kind, route_.failureBehavior == ProxyFailureBehavior::direct);
        std::optional<FirstDatagramRow> row;
        // The first datagram's row is reused only if it was logged as going through the proxy. A
        // row with any other action stays as it is, and a new one is made for the failure.
        if (failure.firstDatagramRow && failure.firstDatagramRow->row.action == ConnectionLogDTO::ConnectionAction::proxy)
            row = failure.firstDatagramRow;
        reportUDPRelayFailure(error, reason, row);
        // Even a route that allows direct fallback closes the flow here, since UDP is not moved to
        // a direct connection after a failed relay.
        if (route_.failureBehavior == ProxyFailureBehavior::direct) {
            PubLog::proxy().infoDeferred(
                [&] { return tag() + " UDP proxy failed, closing flow (direct fallback not supported for UDP)"; });
        }
        endFlow(FlowCloseReason::couldNotConnect(FlowCloseReason::ConnectFailure::refused));
        return;
    }
    // The flow lives on in this branch, so the writes for the dropped datagrams have to be
    // settled. With three pending when the build failed, finishWrites gets 3.
    finishWrites(failure.droppedCount);
    if (failure.firstRebuildFailure) {
        PubLog::proxy().error(tag() + " UDP relay via " + route_.proxy.name + " could not be built again: " + text +
                              " \u2014 the flow stays open; datagrams are dropped and it is tried again every " +
                              std::to_string(static_cast<int>(retryDelay)) + " s until a relay answers");
        // The reason is asked for without the fallback flag because the flow stays open, and no
        // row is passed, so the first datagram's row is not turned into a failure.
        reportUDPRelayFailure(error, udpFailureReason(kind, false), std::nullopt);
    } else {
        // Repeats before the next answer go to the debug log only, so a proxy that stays down does
        // not fill the log or the event list.
        PubLog::proxy().debugDeferred(
            [&] { return tag() + " UDP relay via " + route_.proxy.name + " still cannot be built: " + text; });
    }
}

// Always records an event, but writes a connection row only when the connection log is enabled.
// The row is a copy of the first datagram's, or a fresh one with a dash for the host when none is
// given.
void UDPDatagramPump::reportUDPRelayFailure(std::exception_ptr error, ConnectionLogDTO::FailureReason reason,
                                            std::optional<FirstDatagramRow> row) {
    std::string details = exceptionText(error);
    if (reason == ConnectionLogDTO::FailureReason::udpRelayFailedWithoutFallback)
        details += " (UDP cannot fall back to a direct connection; the flow was closed)";
    recordEvent("UDP Proxy Failed", details);
    if (!rows().isEnabled()) return;
    ConnectionLogDTO failed;
    std::optional<Task<>> after;
    if (row) {
        failed = row->row;
        after = row->delivery;
    } else {
        failed = udpConnectionRow(route_.attribution, "-", now());
        failed.proxyName = route_.proxy.name;
    }
    failed.action = ConnectionLogDTO::ConnectionAction::failed;
    failed.failureReason = reason;
    ConnectionLogger* logger = &rows();
    work_->spawn([logger, after, failed = std::move(failed)]() mutable -> asio::awaitable<void> {
        // Waits until the original row has been delivered, so the failed copy cannot arrive ahead
        // of the row it was made from.
        if (after) co_await after->value();
        co_await logger->log(std::move(failed));
    });
}

// Only errors on a running pump matter. A tunnel that no longer has a slot key is ignored, so a
// late error from a relay already given up cannot disturb its successor.
void UDPDatagramPump::relaySendCompleted(std::optional<net::NWError> error, std::size_t, const UDPRelayTunnel& tunnel) {
    if (!error || !isRunning_) return;
    const auto key = slotKey(tunnel);
    if (!key) return;
    // These two codes concern the local end of the socket, as when the device changes networks.
    // The slot is erased and the relay replaced, and the proxy's health is left untouched.
    if (error->isPOSIX(EADDRNOTAVAIL) || error->isPOSIX(ENOTCONN)) {
        relaySlots_.erase(*key);
        publishSlots();
        relayReplaced(tunnel, "was left behind: the address it sent from is gone");
        return;
    }
    const std::string text = error->readableText();
    PubLog::proxy().error(tag() + " Relay write error: " + text);
    recordEvent("UDP Relay Write Failed", text);
    // Other write errors are logged and the flow goes on. A refusal counts against the proxy only
    // if no relay of this flow has answered yet, since an earlier answer shows that its UDP works.
    if (sawRelayResponse_ || !error->isPOSIX(ECONNREFUSED)) return;
    auto mark = udpHealth().markUnhealthy(route_.proxy.id, route_.proxy.name, UDPFailureKind::refusedRelay, now());
    if (mark) {
        PubLog::proxy().warning(tag() + " Relay refused the first datagram \u2014 marking proxy UDP-unhealthy for " +
                                std::to_string(static_cast<long long>(ProxyUDPHealthTracker::cooldown)) +
                                " s; DNS falls back to DNS-over-TCP, other UDP fails fast");
        ExtensionEventLogger* logger = &events();
        work_->spawn([logger, name = route_.proxy.name]() mutable -> asio::awaitable<void> {
            co_await logger->udpRelayMarkedUnhealthy(std::move(name), UDPFailureKind::refusedRelay,
                                                     "the relay refused its first datagram before returning any response");
        });
    }
    // The flow ends whether or not the tracker returned a new mark; only the warning and the event
    // depend on that.
    endFlow(FlowCloseReason::finished());
}

// Feeds the tracker's test for a relay that takes datagrams and returns none. Once this flow has
// had a response its writes are no longer counted. The port is passed on for the tracker to use in
// its judgement.
void UDPDatagramPump::noteUnansweredWrite(std::uint16_t port) {
    if (!isRunning_ || sawRelayResponse_) return;
    const ProxyUDPHealthTracker::RelayWriteUpdate update =
        udpHealth().recordRelayWrite(route_.proxy.id, route_.proxy.name, port, now());
    ExtensionEventLogger* logger = &events();
    // A recovery is reported on its own, before the verdict is looked at, so one write can report
    // both an expired cooldown and a new verdict.
    if (update.recovered) {
        work_->spawn([logger, recovered = *update.recovered]() mutable -> asio::awaitable<void> {
            co_await logger->udpRelayHealthMarkCleared(recovered.proxyName, "the cooldown expired and UDP is being retried",
                                                       recovered.cooldown);
        });
    }
    // Most of the work is in the tracker: without a verdict the write was merely counted and the
    // flow carries on.
    if (!update.verdict) return;
    char elapsed[32];
    // One decimal is enough for the message; 4.26 seconds is shown as 4.3.
    std::snprintf(elapsed, sizeof elapsed, "%.1f", update.verdict->elapsed);
    const std::string datagrams = std::to_string(update.verdict->datagrams);
    PubLog::proxy().warning(tag() + " Relay took " + datagrams + " datagrams over " + elapsed +
                            "s and returned none \u2014 marking proxy \"" + route_.proxy.name + "\" UDP-unhealthy for " +
                            std::to_string(static_cast<long long>(ProxyUDPHealthTracker::cooldown)) +
                            "s; DNS falls back to DNS-over-TCP, other UDP fails fast");
    work_->spawn(
                  [logger, name = route_.proxy.name,
                   reason = "the relay returned none of " + datagrams + " eligible datagrams over " + elapsed +
                            " seconds"]() mutable -> asio::awaitable<void> {
                      co_await logger->udpRelayMarkedUnhealthy(std::move(name), UDPFailureKind::silentRelay,
                                                               std::move(reason));
                  });
    endFlow(FlowCloseReason::finished());
}

} // namespace muvelo
