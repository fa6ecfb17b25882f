/*
 * Carries a UDP flow under a block rule that has a filter, deciding for each datagram on its own.
 * A batch shares one send run: carry() picks DNS handling, a drop or a direct send, and the run is
 * flushed at the end. DNS answers made on the device or fetched through the default proxy are
 * written straight back to the flow and do not pass through the relay. A direct send to a fake
 * address first waits for the real address of its name. start() has to come before such sends
 * because it creates the table they wait in.
 */
#include "extension/udp/FilteredBlockUDPFlowHandler.h"

#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSQueryRoutePolicy.h"
#include "extension/udp/UDPFlowRows.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"

#include <utility>

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::Executor;
using platform::runtime::Task;

namespace {

std::string modeText(ProxyMode mode) {
    switch (mode) {
    case ProxyMode::proxy: return "proxy";
    case ProxyMode::direct: return "direct";
    case ProxyMode::block: return "block";
    }
    // Reached only by a value outside the listed modes, which then reads as block.
    return "block";
}

} // namespace

// The handler needs a shared owner, because start() and the asynchronous sends call
// weak_from_this(). Without one the weak pointer would be empty and the late callbacks would all
// give up.
std::shared_ptr<FilteredBlockUDPFlowHandler> FilteredBlockUDPFlowHandler::make(UDPFlowSession& session, Route route,
                                                                               Seams seams) {
    return std::make_shared<FilteredBlockUDPFlowHandler>(session, std::move(route), std::move(seams));
}

// Members are initialised in declaration order, and namer_ and core_ read flow_, route_ and seams_
// rather than the parameters, which have been moved from by then. Those three must therefore stay
// declared ahead of them. A null flow_ is allowed for at this point: namer_ then gets no remote
// hostname.
FilteredBlockUDPFlowHandler::FilteredBlockUDPFlowHandler(UDPFlowSession& session, Route route, Seams seams)
    : flow_(session.flow()),
      traffic_(session.traffic()),
      route_(std::move(route)),
      seams_(std::move(seams)),
      namer_{route_.holder.keys, route_.attribution.bundleID, flow_ ? flow_->remoteHostname() : std::nullopt,
             seams_.dns.allocator, seams_.dns.attribution},
      core_(session, route_.attribution.bundleID, nullptr, seams_.dns.relay) {}

Date FilteredBlockUDPFlowHandler::now() const { return seams_.dns.now(); }

// True for the first call on a flag and false for later ones: exchange returns the old value and
// leaves true behind. The flags are plain bools, so two threads must not pass the same one at
// once.
bool FilteredBlockUDPFlowHandler::once(bool& flag) { return !std::exchange(flag, true); }

void FilteredBlockUDPFlowHandler::start() {
    core_.startCarrying();
    std::weak_ptr<FilteredBlockUDPFlowHandler> weak = weak_from_this();
    auto resolve = [weak](std::string name) -> asio::awaitable<std::optional<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        // The resolver belongs to the seams' provider and not to the handler, so the reference
        // stays usable after self.reset(), and the bundle identifier is copied for the same
        // reason. Letting go of the strong pointer before the co_await means that a slow lookup
        // does not keep a finished flow's handler alive.
        FakeNameResolver& names = *self->seams_.names;
        std::string bundleID = self->route_.attribution.bundleID;
        self.reset();
        auto resolving = names.resolve(std::move(name), std::move(bundleID));
        co_return co_await std::move(resolving);
    };
    {
        // The table is made once, so a second start() keeps the existing one. carryFilterMiss
        // reads the pointer under this same lock.
        std::lock_guard lock(core_.stateLock());
        if (!fakeDirectTargets_) fakeDirectTargets_ = ResolvedFakeDestinations::make(std::move(resolve));
    }
    PubLog::flow().infoDeferred([&] {
        return tag() + " Filtered block UDP: DNS serviced, filter hits dropped, filter misses use default=" +
               modeText(route_.context.defaultMode);
    });
}

void FilteredBlockUDPFlowHandler::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    // Datagrams in a row to one peer go to the relay in one call.
    DirectUDPRelaySendRun run;
    core_.carryEach(datagrams, endpoints, [this, &run](Bytes& datagram, const std::string& host, std::uint16_t port) {
        carry(datagram, host, port, run);
    });
    // carry() only queues its relay sends, so whatever the last peer's datagrams left in the run
    // is handed over here.
    run.flush();
}

bool FilteredBlockUDPFlowHandler::isIdle() const { return core_.relayIsIdle(); }

void FilteredBlockUDPFlowHandler::stop(const std::string& reason) {
    // drop() feeds this count through noteDropped(). DNS queries refused by the default route do
    // not go through drop().
    const int dropped = core_.stopCarrying();
    PubLog::flow().infoDeferred([&] {
        return tag() + " Filtered block UDP stopped (" + reason + "): " + std::to_string(dropped) + " datagrams dropped";
    });
}

// The order of the tests decides the outcome. Take a filter that lists one host, with default
// direct: port 53 on that host still goes to carryDNSQuery, port 443 on it is dropped as a hit,
// and port 443 on another host reaches carryFilterMiss. Only a miss gets as far as the default
// mode.
void FilteredBlockUDPFlowHandler::carry(Bytes& datagram, const std::string& host, std::uint16_t port,
                                        DirectUDPRelaySendRun& run) {
    // DNS is never tested against the filter.
    if (port == 53) {
        carryDNSQuery(datagram, host, port, run);
        return;
    }
    const CompiledFilter& filter = route_.context.filter;
    // A filter without terms blocks every destination.
    if (filter.isEmpty()) {
        // The outer optional is set and the inner one is empty, which means a hit with no term to
        // name. A plain std::nullopt would empty the outer one, and the row would be logged as a
        // filter miss.
        drop(host, port, "filter hit, block rule", std::optional<std::string>());
        return;
    }
    // The names known for the address are tested along with it, so a term for a hostname can hit a
    // datagram that was sent to a bare address.
    if (auto match = filter.matches(host, port, namer_.names(host, now()))) {
        // When the match carries no name of its own, the destination as the app addressed it is
        // recorded as what matched.
        drop(host, port, "filter hit, block rule", std::optional<std::string>(match->attributedName.value_or(host)));
        return;
    }
    switch (route_.context.defaultMode) {
    case ProxyMode::proxy: drop(host, port, "filter miss, default=proxy; TCP fallback", std::nullopt); return;
    case ProxyMode::block: drop(host, port, "filter miss, default=block", std::nullopt); return;
    case ProxyMode::direct: carryFilterMiss(datagram, host, port, run); return;
    }
}

// Every datagram is counted but the text line is written once, by the call that brings the count
// to 1. The row is claimed separately because it can be put off: if datagram 1 comes while rows
// are off and datagram 5 after they are turned on, datagram 1 writes the text line and datagram 5
// the row.
void FilteredBlockUDPFlowHandler::drop(const std::string& host, std::uint16_t port, const std::string& reason,
                                       std::optional<std::optional<std::string>> matchedVia) {
    const int dropped = core_.noteDropped();
    logDropRowOnce(host, port, std::move(matchedVia));
    if (dropped == 1) {
        PubLog::flow().infoDeferred(
            [&] { return tag() + " UDP dropped \u2192 " + host + ":" + std::to_string(port) + " (" + reason + ")"; });
    }
}

void FilteredBlockUDPFlowHandler::carryDNSQuery(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                DirectUDPRelaySendRun& run) {
    using Kind = DNSQueryRoutePolicy::Route::Kind;
    using Reason = DNSQueryRoutePolicy::OriginalResolverReason;
    // With redirection off the query is not even parsed, and no fake address is given out from
    // here.
    if (route_.settings.dnsRedirectMode == DNSRedirectMode::off) {
        if (once(hasLoggedDNSDirect_))
            PubLog::flow().info(tag() + " Filtered block DNS uses original resolver (DNS redirect off)");
        sendDNSDirect(datagram, host, port, TrafficLane::directInstead, run);
        return;
    }
    const auto question = DNSQueryResponder::question(datagram);
    // A query that could not be parsed is still put to the policy, with an empty question. The
    // name used in the log lines below is then an empty string.
    DNSQueryRoutePolicy::Route decided = DNSTCPHandler::routeQuestion(question, datagram, host, route_.settings,
                                                                      route_.holder, route_.asker, seams_.dns, now());
    const std::string name = question ? question->qname : std::string();
    const std::string at = host + ":" + std::to_string(port);
    switch (decided.kind) {
    case Kind::answerLocally:
        seams_.dns.observedResolvers->record(host, port);
        if (once(hasLoggedFakeIPAnswer_))
            PubLog::flow().info(tag() + " Filtered block DNS: answering locally with fake IP");
        answer(std::move(decided.response), host, port);
        return;
    case Kind::carryOn: dnsByDefaultRoute(datagram, host, port, false, question, run); return;
    case Kind::originalResolver: break;
    }
    switch (decided.reason) {
    case Reason::alwaysRealIP:
        if (once(hasLoggedAlwaysRealIP_))
            PubLog::flow().info(tag() + " \U0001F4CB Always-real-IP domain stays on the original resolver: " + name +
                                " \u2192 " + at);
        break;
    case Reason::ownMeasurement:
        // Written for each such query, unlike the neighbouring reasons that log once per flow.
        PubLog::flow().info(tag() + " The app's own measurement lookup stays on the original resolver: " + name +
                            " \u2192 " + at);
        break;
    case Reason::proxyServerName:
        PubLog::flow().info(tag() + " A proxy server's name stays on the original resolver: " + name + " \u2192 " + at);
        break;
    case Reason::localScope:
        if (once(hasLoggedLocalScope_))
            PubLog::flow().info(tag() + " \U0001F3E0 Local-scope query stays on the original resolver: " + name);
        break;
    // This returns instead of breaking because dnsByDefaultRoute does the sending itself. Going on
    // to the send below would pass the same query on twice.
    case Reason::foreignFakeIPResolver: dnsByDefaultRoute(datagram, host, port, true, question, run); return;
    }
    sendDNSDirect(datagram, host, port, TrafficLane::directInstead, run);
}

void FilteredBlockUDPFlowHandler::dnsByDefaultRoute(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                    bool foreignFakeResolver,
                                                    const std::optional<DNSQueryResponder::Question>& question,
                                                    DirectUDPRelaySendRun& run) {
    // Another fake-address resolver answers for itself, whatever the default.
    if (foreignFakeResolver) {
        if (once(hasLoggedForeignFakeDNS_))
            PubLog::flow().info(tag() + " \U0001F6E1\uFE0F Passing through foreign fake-IP DNS: " + host + ":" +
                                std::to_string(port));
        sendDNSDirect(datagram, host, port, TrafficLane::directInstead, run);
        return;
    }
    switch (route_.context.defaultMode) {
    // The proxied query does not join `run`: it travels over TCP in a task of its own.
    case ProxyMode::proxy: forwardDNSViaDefaultProxy(datagram, host, port, question); return;
    case ProxyMode::block:
        if (once(hasLoggedDNSDrop_))
            PubLog::flow().info(tag() + " Filtered block DNS upstream dropped (Configuration default block)");
        return;
    case ProxyMode::direct:
        // The redirect-off branch uses the same flag. The settings are const for the flow, so only
        // one of the two lines can ever be due.
        if (once(hasLoggedDNSDirect_))
            PubLog::flow().info(tag() + " Filtered block DNS uses original resolver (Configuration default direct)");
        // Carried by the configuration's default, and counted for it.
        sendDNSDirect(datagram, host, port, TrafficLane::filterMissed(TrafficDefaultRoute::direct()), run);
        return;
    }
}

// Ends in one of three ways: dropped when the configuration has no default proxy, answered empty
// on the device when the proxy is marked unhealthy for IPv6 and the query asks for AAAA, or
// otherwise forwarded by a spawned task whose reply is written back to the flow.
void FilteredBlockUDPFlowHandler::forwardDNSViaDefaultProxy(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                            const std::optional<DNSQueryResponder::Question>& question) {
    const auto& proxy = route_.context.defaultProxy;
    if (!proxy) {
        if (once(hasLoggedDNSDrop_))
            PubLog::flow().warning(tag() + " Filtered block DNS dropped: Configuration default proxy is unavailable");
        return;
    }
    const auto& dns = seams_.dns;
    ProxyIPv6HealthTracker& ipv6 = *dns.ipv6Health;
    // One observation serves both the recovery report and the AAAA test, so the two work from the
    // same moment.
    const ProxyIPv6HealthObservation observation = ipv6.observe((*proxy)->id, now());
    if (observation.recovered) dns.ipv6MarkCleared((*proxy)->name, observation.recovered->cooldown);
    // Type 28 is AAAA. The empty answer leaves the app to its IPv4 addresses, and an A query (type
    // 1) still goes through the proxy. A query that could not be parsed is forwarded as well,
    // since its type is unknown.
    if (observation.isUnhealthy && question && question->qtype == 28) {
        if (once(hasLoggedAAAAFilter_))
            PubLog::flow().info(tag() + " \U0001F6AB AAAA filtered (default proxy IPv6-unhealthy): answering NODATA locally");
        // The endpoint is the resolver the app asked, so the answer appears to come from there.
        flow_->writeDatagrams({DNSQueryResponder::emptyResponse(datagram, question->end)},
                              {pp::HostEndpoint{host, std::to_string(port)}}, [](std::optional<pp::ProviderError>) {});
        return;
    }
    if (once(hasLoggedDNSProxy_))
        PubLog::flow().info(tag() + " Filtered block DNS via Configuration default proxy " + (*proxy)->name + " \u2192 " +
                            route_.settings.remoteDNSServer + ":" + std::to_string(route_.settings.remoteDNSPort));
    // A raw pointer that the task below captures, so the forwarder must outlive every exchange it
    // was given.
    DNSOverTCPForwarder* forwarder = dns.forwarder;
    // Counted on the route's lane until the meter knows the default route's own.
    auto countUp = [traffic = traffic_](std::int64_t bytes) {
        // Holds the meter and not the handler, so the bytes can still be counted once the handler
        // is gone. A flow may have no meter.
        if (traffic) traffic->addUp(bytes, TrafficLane::route);
    };
    std::weak_ptr<FilteredBlockUDPFlowHandler> weak = weak_from_this();
    auto writeback = [weak, host, port](Bytes reply) {
        auto self = weak.lock();
        // A reply can come after the stop or after the handler's end. In both cases it is
        // discarded.
        if (!self || !self->core_.isCarrying()) return;
        // Taken before the reply is moved into the write, because the completion needs the size
        // and the moved vector no longer has it.
        const auto bytes = static_cast<std::int64_t>(reply.size());
        self->flow_->writeDatagrams({std::move(reply)}, {pp::HostEndpoint{host, std::to_string(port)}},
                                    [traffic = self->traffic_, bytes, tag = self->tag()](std::optional<pp::ProviderError> error) {
                                        if (error) {
                                            PubLog::flow().error(tag + " Filtered block DNS write error: " +
                                                                 error->description());
                                            return;
                                        }
                                        // Counted in the completion, so a reply whose write failed
                                        // adds nothing.
                                        if (traffic && bytes > 0) traffic->addDown(bytes, TrafficLane::route);
                                    });
    };
    // The query, proxy, settings and bundle identifier are copied into the task because the
    // exchange goes on after this call returns and may outlast the handler.
    Task<>::spawn(Executor::shared().executor(),
                  [forwarder, query = datagram, proxy = **proxy, settings = route_.settings,
                   bundleID = route_.attribution.bundleID, countUp = std::move(countUp),
                   writeback = std::move(writeback)]() mutable -> asio::awaitable<void> {
                      co_await forwarder->forward(std::move(query), std::move(proxy), std::move(settings),
                                                  std::move(countUp), std::move(bundleID), std::move(writeback));
                  });
}

// Moves the datagram into the run, so a caller must not read it afterwards. No reply source host
// is given, as the query goes to the very address the app used.
void FilteredBlockUDPFlowHandler::sendDNSDirect(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                TrafficLane lane, DirectUDPRelaySendRun& run) {
    run.add(core_.currentRelay(), std::move(datagram), host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
            lane);
}

void FilteredBlockUDPFlowHandler::answer(Bytes response, const std::string& host, std::uint16_t port) {
    // The completion copies the tag and does not capture the handler, which may be gone when the
    // write finishes.
    flow_->writeDatagrams({std::move(response)}, {pp::HostEndpoint{host, std::to_string(port)}},
                          [tag = tag()](std::optional<pp::ProviderError> error) {
                              if (error) PubLog::flow().error(tag + " Filtered block DNS write error: " + error->description());
                          });
}

// A real address is sent to as it stands. A fake one with a name waits for the real address behind
// it. A fake one that is unmapped or unowned has no usable destination, so the flow is closed.
void FilteredBlockUDPFlowHandler::carryFilterMiss(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                  DirectUDPRelaySendRun& run) {
    using K = FakeDestinationName::Kind;
    const FakeDestinationName named = namer_.name(host, now());
    switch (named.kind) {
    case K::notFake: sendMiss(datagram, host, host, std::nullopt, port, run); return;
    case K::unmapped:
    case K::unowned:
        run.flush();  // what was queued before the close still goes first
        closeForUnownedFakeDestination(host, port, named.kind == K::unowned);
        return;
    case K::mapped:
    case K::adopted:
    case K::systemHostname: break;
    }
    std::shared_ptr<ResolvedFakeDestinations> targets;
    {
        // The copied shared_ptr keeps the table alive after the lock is released, so the lock is
        // not held through the send. Before start() the pointer is null and the datagram goes no
        // further.
        std::lock_guard lock(core_.stateLock());
        targets = fakeDirectTargets_;
    }
    if (!targets) return;
    // The callback may run after this call has returned, so it holds the handler weakly and copies
    // the name, host and port.
    std::weak_ptr<FilteredBlockUDPFlowHandler> weak = weak_from_this();
    // Past the name's waiting room the datagram is given up without a count, as its wait would be.
    core_.sendWhenResolved(std::move(datagram), named.name, *targets,
                           [weak, name = named.name, host, port](const Bytes& waiting, const std::string& address) {
                               if (auto self = weak.lock()) {
                                   DirectUDPRelaySendRun alone;
                                   self->sendMiss(waiting, address, name, host, port, alone);
                               }
                           });
}

// The three hosts differ for a fake destination. If fake address F stands for name N, which
// resolves to R, then `to` is R, `loggedAs` is N and `replySourceHost` is F, the address the app
// sent to. For a real address `to` and `loggedAs` are equal and no reply source is given.
void FilteredBlockUDPFlowHandler::sendMiss(const Bytes& datagram, const std::string& to, const std::string& loggedAs,
                                           std::optional<std::string> replySourceHost, std::uint16_t port,
                                           DirectUDPRelaySendRun& run) {
    auto relay = core_.currentRelay();
    // Leaving before logRowOnce keeps the flow's one direct row from being spent on a datagram
    // that was not sent.
    if (!relay) return;
    logRowOnce(loggedAs, port);
    PubLog::flow().debugDeferred([&] {
        return tag() + " UDP direct \u2192 " + to + ":" + std::to_string(port) + " (" + std::to_string(datagram.size()) +
               " bytes; filter miss, default=direct)";
    });
    // Carried by the configuration's default, and counted for it.
    run.add(relay, datagram, to, port, std::move(replySourceHost), DirectUDPRelay::PeerBinding::appBound(),
            TrafficLane::filterMissed(TrafficDefaultRoute::direct()));
}

void FilteredBlockUDPFlowHandler::closeForUnownedFakeDestination(const std::string& host, std::uint16_t port,
                                                                 bool notHeld) {
    PubLog::flow().warning(tag() + " Filtered block UDP reached an unowned or unmapped fake IP " + host + ":" +
                           std::to_string(port) + " \u2014 closing flow to force re-resolution");
    {
        ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::failed,
                                          host + ":" + std::to_string(port), now());
        // K::unowned arrives as true and gives fakeIPNotHeld; K::unmapped arrives as false and
        // gives danglingFakeIP.
        row.failureReason = notHeld ? ConnectionLogDTO::FailureReason::fakeIPNotHeld
                                    : ConnectionLogDTO::FailureReason::danglingFakeIP;
        row.matchLevel = std::string(rawValue(MatchLevel::filterMissFallback));
        row.matchedVia.reset();
        seams_.dns.rowLog().log(std::move(row));
    }
    // Ending the flow comes last: the caller has flushed the earlier sends and the row has been
    // handed over by now.
    core_.endFlow(FlowCloseReason::finished(), "unowned or unmapped fake IP", this);
}

void FilteredBlockUDPFlowHandler::logDropRowOnce(const std::string& host, std::uint16_t port,
                                                 std::optional<std::optional<std::string>> matchedVia) {
    // Tested before the flag is claimed. The other way round, a drop while logging is off would
    // use up the flow's only drop row.
    if (!seams_.dns.rowLog().wantsRows()) return;
    // Relaxed order is enough, since only the exchange itself has to be atomic and no other data
    // is published through the flag.
    if (hasLoggedDrop_.exchange(true, std::memory_order_relaxed)) return;
    const Date at = now();
    ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::block,
                                      host + ":" + std::to_string(port), at);
    // A hit takes the given candidate, even an empty one, and keeps the level set by udpFlowRow. A
    // miss was decided by the default, so its level says so and no candidate remains.
    if (matchedVia) {
        row.matchedVia = *matchedVia;
    } else {
        row.matchLevel = std::string(rawValue(MatchLevel::filterMissFallback));
        row.matchedVia.reset();
    }
    const auto names = namer_.names(host, at);
    if (!names.empty()) row.sniHostname = names.front();
    seams_.dns.rowLog().log(std::move(row));
}

// Its flag is separate from the drop row's, so a flow that drops one destination and sends to
// another can write one row of each kind.
void FilteredBlockUDPFlowHandler::logRowOnce(const std::string& host, std::uint16_t port) {
    // While logging is off the row stays owed.
    if (!seams_.dns.rowLog().wantsRows()) return;
    if (hasLoggedDirect_.exchange(true, std::memory_order_relaxed)) return;
    const Date at = now();
    ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::direct,
                                      host + ":" + std::to_string(port), at);
    row.matchLevel = std::string(rawValue(MatchLevel::filterMissFallback));
    row.matchedVia.reset();
    const auto names = namer_.names(host, at);
    if (!names.empty()) row.sniHostname = names.front();
    seams_.dns.rowLog().log(std::move(row));
}

} // namespace muvelo
