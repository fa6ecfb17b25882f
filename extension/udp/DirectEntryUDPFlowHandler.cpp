/*
 * Routes one app flow's datagrams one at a time: a local DNS answer, the entry's interface, a
 * plain direct path, or a drop. carryDatagrams passes them to carry, which takes port 53 out first
 * and then asks the filter. carryOnRoute and carryFilterMiss turn a fake address into a name and
 * park the datagram in waitForAddress until a cache built by start has the real address, so start
 * has to run before them. What is sent goes through the core's current relay. The two cache
 * pointers are read and written under the core's state lock, while the once-per-flow flags are
 * atomics that need no lock.
 */
#include "extension/udp/DirectEntryUDPFlowHandler.h"

#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSQueryRoutePolicy.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/udp/UDPFlowRows.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"

#include <utility>

namespace muvelo {

namespace pp = platform::provider;

std::shared_ptr<DirectEntryUDPFlowHandler> DirectEntryUDPFlowHandler::make(UDPFlowSession& session, Route route,
                                                                           Seams seams) {
    return std::make_shared<DirectEntryUDPFlowHandler>(session, std::move(route), std::move(seams));
}

// The initialisers read route_ and seams_, not the parameters, which have been moved from by then.
// This works because both members are declared ahead of namer_ and core_; reordering the
// declarations would hand those two unset values. A session without a flow gives the namer no
// remote hostname.
DirectEntryUDPFlowHandler::DirectEntryUDPFlowHandler(UDPFlowSession& session, Route route, Seams seams)
    : route_(std::move(route)),
      seams_(std::move(seams)),
      namer_{route_.holder.keys, route_.attribution.bundleID, session.flow() ? session.flow()->remoteHostname() : std::nullopt,
             seams_.dns.allocator, seams_.dns.attribution},
      core_(session, route_.attribution.bundleID, nullptr, seams_.dns.relay) {}

OutboundInterfaceDirectory& DirectEntryUDPFlowHandler::interfaces() const {
    return *seams_.interfaces;
}

// Builds the resolvers behind the two address caches. Their lambdas hold the handler weakly
// because the handler owns the caches: a strong pointer would form a cycle. weak_from_this also
// means the handler must already be owned by a shared_ptr, as make arranges.
void DirectEntryUDPFlowHandler::start() {
    core_.startCarrying();
    std::weak_ptr<DirectEntryUDPFlowHandler> weak = weak_from_this();
    auto system = [weak](std::string name) -> asio::awaitable<std::optional<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        FakeNameResolver& names = self->names();
        std::string bundleID = self->route_.attribution.bundleID;
        // Everything needed has been taken out of the handler, so it is let go before the wait and
        // a slow lookup does not keep it alive. The name resolver itself must therefore outlast
        // the lookup.
        self.reset();
        auto resolving = names.resolve(std::move(name), std::move(bundleID));
        co_return co_await std::move(resolving);
    };
    auto throughEntry = [weak](std::string name) -> asio::awaitable<std::optional<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        // Here the handler stays held until the answer is in, because resolveThroughEntry is a
        // member coroutine that goes on using its fields.
        co_return co_await self->resolveThroughEntry(std::move(name));
    };
    {
        std::lock_guard lock(core_.stateLock());
        // A second start keeps the existing caches instead of replacing them.
        if (!fakeTargets_) {
            filterMissTargets_ = ResolvedFakeDestinations::make(std::move(system));
            fakeTargets_ = route_.entry.dnsFollowsInterface ? ResolvedFakeDestinations::make(std::move(throughEntry))
                                                             : filterMissTargets_;
        }
    }
    PubLog::flow().infoDeferred([&] {
        return tag() + " Direct entry UDP: " + route_.entry.name + " via " + route_.entry.outboundInterface.name +
               ", DNS answered locally";
    });
}

void DirectEntryUDPFlowHandler::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    // Datagrams in a row to one peer go to the relay in one call.
    DirectUDPRelaySendRun run;
    core_.carryEach(datagrams, endpoints, [this, &run](Bytes& datagram, const std::string& host, std::uint16_t port) {
        carry(datagram, host, port, run);
    });
    // add hands a streak over only when a datagram with another peer, binding or lane follows, so
    // the last streak is still held here. For datagrams to A, A, B the arrival of B sends the two
    // for A, and this call sends B.
    run.flush();
}

bool DirectEntryUDPFlowHandler::isIdle() const { return core_.relayIsIdle(); }

void DirectEntryUDPFlowHandler::stop(const std::string& reason) {
    // Done outside the log lambda, so that stopping does not depend on whether the line gets
    // built.
    const int dropped = core_.stopCarrying();
    PubLog::flow().infoDeferred([&] {
        return tag() + " Direct entry UDP stopped (" + reason + "); " + std::to_string(dropped) + " datagrams dropped";
    });
}

void DirectEntryUDPFlowHandler::carry(Bytes& datagram, const std::string& host, std::uint16_t port,
                                      DirectUDPRelaySendRun& run) {
    // DNS never meets the filter.
    if (port == 53) {
        carryDNSQuery(datagram, host, run);
        return;
    }
    // Without Target Hosts there is nothing to miss, so the entry takes the whole flow.
    const auto& context = route_.filterContext;
    if (!context || context->filter.isEmpty()) {
        carryOnRoute(datagram, host, port, run);
        return;
    }
    const Date now = seams_.dns.now();
    // A fake address says nothing to a filter written in host names, so the names known for this
    // address at this moment are matched along with it.
    if (context->filter.matches(host, port, namer_.names(host, now))) {
        carryOnRoute(datagram, host, port, run);
        return;
    }
    using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
    // A fallback to the very proxy id this flow's pump has is no change of route, so a miss is
    // carried like a match. With no pump id the comparison is skipped and the datagram goes on to
    // the tests below.
    if (const auto* through = std::get_if<DefaultRoute::Through>(&context->defaultRoute.value);
        through && context->pumpProxyID && through->_0 == *context->pumpProxyID) {
        carryOnRoute(datagram, host, port, run);
        return;
    }
    if (std::holds_alternative<DefaultRoute::Direct>(context->defaultRoute.value)) {
        carryFilterMiss(datagram, host, port, run);
        return;
    }
    // Blocked, or another outbound's: that one carries the app's TCP, not this flow's UDP.
    core_.noteDropped();
    // The exchange gives the line to one datagram per flow, even when several threads drop at
    // once; the count above still rises with every drop.
    if (!hasLoggedFilterDrop_.exchange(true, std::memory_order_relaxed))
        PubLog::flow().infoDeferred([&] {
            return tag() + " Direct entry UDP: filter miss \u2192 " + host + ":" + std::to_string(port) +
                   " dropped (the fallback carries no UDP here; TCP cascades)";
        });
}

// Sends a filter miss plainly direct. It handles names as carryOnRoute does but never asks
// egressFor, so the entry's interface and its fallback setting play no part, and the bytes are
// counted in the filter-missed lane.
void DirectEntryUDPFlowHandler::carryFilterMiss(Bytes& datagram, const std::string& host, std::uint16_t port,
                                                DirectUDPRelaySendRun& run) {
    using K = FakeDestinationName::Kind;
    const Date now = seams_.dns.now();
    const FakeDestinationName named = namer_.name(host, now);
    // Takes the handler as an argument and captures just the port, so it can be copied into a
    // delivery that runs later without holding the handler or pointing into this call.
    auto sendUnbound = [port](DirectEntryUDPFlowHandler& self, const Bytes& datagram, const std::string& to,
                              std::optional<std::string> replySource, DirectUDPRelaySendRun& run) {
        run.add(self.core_.currentRelay(), datagram, to, port, std::move(replySource),
                DirectUDPRelay::PeerBinding::unbound(), TrafficLane::filterMissed(TrafficDefaultRoute::direct()));
    };
    switch (named.kind) {
    // No reply source is given, so the relay uses the host itself, which is the address the app
    // sent to.
    case K::notFake: sendUnbound(*this, datagram, host, std::nullopt, run); return;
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
        // The pointer is copied under the lock and used after it is released, so the lock is not
        // held while the datagram is queued for its name.
        std::lock_guard lock(core_.stateLock());
        targets = filterMissTargets_;
    }
    // The fake host goes along as the reply source: the app knows that address and not the
    // resolved one, and replies have to appear to come from it.
    waitForAddress(datagram, named.name, targets,
                   [sendUnbound, host](DirectEntryUDPFlowHandler& self, const Bytes& waiting, const std::string& address) {
                       DirectUDPRelaySendRun alone;
                       sendUnbound(self, waiting, address, host, alone);
                   });
}

// Sends a DNS datagram on to the resolver the app chose, unbound and in a lane apart from the
// route's own traffic. If the core has no relay, add ignores the call.
void DirectEntryUDPFlowHandler::passToResolver(Bytes datagram, const std::string& host, DirectUDPRelaySendRun& run) {
    run.add(core_.currentRelay(), std::move(datagram), host, 53, std::nullopt, DirectUDPRelay::PeerBinding::unbound(),
            TrafficLane::directInstead);
}

// Answers a question on the device only when redirection is on, the datagram parses as a question
// and the policy says to answer locally. In the other cases the untouched datagram goes to the
// resolver, so it must not be moved from before those checks are done.
void DirectEntryUDPFlowHandler::carryDNSQuery(Bytes& datagram, const std::string& host, DirectUDPRelaySendRun& run) {
    if (route_.settings.dnsRedirectMode == DNSRedirectMode::off) {
        passToResolver(std::move(datagram), host, run);
        return;
    }
    const auto question = DNSQueryResponder::question(datagram);
    if (!question) {
        passToResolver(std::move(datagram), host, run);
        return;
    }
    const auto& dns = seams_.dns;
    DNSQueryRoutePolicy::Route answer = DNSTCPHandler::routeQuestion(
        question, datagram, host, route_.settings, route_.holder, route_.asker, dns, dns.now());
    // Whatever the policy would carry on through a proxy goes to the resolver the app asked.
    if (answer.kind != DNSQueryRoutePolicy::Route::Kind::answerLocally) {
        passToResolver(std::move(datagram), host, run);
        return;
    }
    // Recorded only for a resolver whose question is answered here; the paths that pass the
    // datagram on return earlier.
    dns.observedResolvers->record(host, 53);
    if (!hasLoggedFakeIPAnswer_.exchange(true, std::memory_order_relaxed)) PubLog::flow().infoDeferred([&] { return tag() + " Direct entry DNS: answering locally with fake IP"; });
    // The answer is written as coming from the host and port 53 the app asked, since a reply from
    // elsewhere would not match its question. The completion keeps its own copy of the tag and
    // needs no handler.
    core_.flow()->writeDatagrams({std::move(answer.response)}, {pp::HostEndpoint{host, "53"}},
                                 [tag = tag()](std::optional<pp::ProviderError> error) {
                                     if (error) PubLog::flow().error(tag + " Direct entry DNS write error: " + error->description());
                                 });
}

// Sends a datagram by the entry. A real address goes out at once, a fake one waits for its name,
// and a fake one that this flow cannot use ends the flow.
void DirectEntryUDPFlowHandler::carryOnRoute(Bytes& datagram, const std::string& host, std::uint16_t port,
                                             DirectUDPRelaySendRun& run) {
    using K = FakeDestinationName::Kind;
    const Date now = seams_.dns.now();
    const FakeDestinationName named = namer_.name(host, now);
    switch (named.kind) {
    case K::notFake: send(std::move(datagram), host, host, std::nullopt, port, run); return;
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
        std::lock_guard lock(core_.stateLock());
        targets = fakeTargets_;
    }
    // Three values travel apart from here. If the app sends to fake address F, which stands for
    // name N, and N resolves to R, the datagram goes to R, the log row shows N and replies are
    // written as coming from F. send picks the egress from R, so a name that resolves to a private
    // address leaves without the interface.
    waitForAddress(datagram, named.name, targets,
                   [name = named.name, host, port](DirectEntryUDPFlowHandler& self, const Bytes& waiting,
                                                   const std::string& address) {
                       // The caller's run belongs to a carryDatagrams call that may have returned
                       // by now, so the late datagram gets its own.
                       DirectUDPRelaySendRun alone;
                       self.send(waiting, address, name, host, port, alone);
                   });
}

void DirectEntryUDPFlowHandler::waitForAddress(Bytes& datagram, const std::string& name,
                                               const std::shared_ptr<ResolvedFakeDestinations>& targets,
                                               Delivery deliver) {
    if (!targets) return;
    // A parked datagram must not prolong the handler's life; if the handler is gone when the
    // address arrives, the delivery does nothing.
    std::weak_ptr<DirectEntryUDPFlowHandler> weak = weak_from_this();
    const bool waits = core_.sendWhenResolved(std::move(datagram), name, *targets,
                                              [weak, deliver = std::move(deliver)](const Bytes& waiting, const std::string& address) {
                                                  if (auto self = weak.lock()) deliver(*self, waiting, address);
                                              });
    // Past the names' waiting room the datagram is dropped, and counted like every other drop.
    if (!waits) core_.noteDropped();
}

// Worked out afresh for each datagram from the directory's present state, so an interface that
// comes or goes affects the next datagram without a restart of the flow. The port has no part in
// the choice.
DirectEntryEgress DirectEntryUDPFlowHandler::egressFor(const std::string& host, std::uint16_t) const {
    const LocalInterfaceAddressStore& addresses = *seams_.dns.localAddresses;
    const bool privateDestination =
        !isDirectEntryEgressAllowed(host, route_.entry, route_.settings.bypassPrivateNetworks, addresses);
    const OutboundInterfaceDirectory& directory = interfaces();
    return DirectEntryEgress::choose(privateDestination, directory.lookup(route_.entry.outboundInterface.name),
                                     directory.hasPath(), route_.fallsBack, route_.entry.outboundInterface.name);
}

// Puts the datagram into the run with the binding the egress asks for. `to` is the address
// dialled, while loggedAs appears just in log lines and rows.
void DirectEntryUDPFlowHandler::send(Bytes datagram, const std::string& to, const std::string& loggedAs,
                                     std::optional<std::string> replySourceHost, std::uint16_t port,
                                     DirectUDPRelaySendRun& run) {
    const DirectEntryEgress egress = egressFor(to, port);
    if (const auto* unavailable = std::get_if<DirectEntryEgress::Unavailable>(&egress.value)) {
        core_.noteDropped();
        reportUnavailableOnce(loggedAs, port, unavailable->name);
        return;
    }
    auto relay = core_.currentRelay();
    // Nothing is sent without a relay, so no row claims that it was.
    if (!relay) return;
    if (const auto* bound = std::get_if<DirectEntryEgress::Bound>(&egress.value)) {
        run.add(relay, std::move(datagram), to, port, std::move(replySourceHost),
                DirectUDPRelay::PeerBinding::boundTo(bound->interface), TrafficLane::route);
        logRowOnce(loggedAs, port, bound->interface.name);
        return;
    }
    // What is neither unavailable nor bound leaves unbound, and its row names no interface.
    run.add(relay, std::move(datagram), to, port, std::move(replySourceHost), DirectUDPRelay::PeerBinding::unbound(),
            TrafficLane::route);
    logRowOnce(loggedAs, port, std::nullopt);
}

// No real address can be found for this fake one, so further datagrams would fare no better.
// Ending the flow makes the app start over. The failed row is written first; its reason is
// fakeIPNotHeld for an unowned address and danglingFakeIP for an unmapped one.
void DirectEntryUDPFlowHandler::closeForUnownedFakeDestination(const std::string& host, std::uint16_t port, bool notHeld) {
    PubLog::flow().warning(tag() + " Direct entry UDP reached an unowned or unmapped fake IP " + host + ":" +
                           std::to_string(port) + " \u2014 closing flow to force re-resolution");
    {
        ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::failed,
                                          host + ":" + std::to_string(port), seams_.dns.now());
        row.failureReason = notHeld ? ConnectionLogDTO::FailureReason::fakeIPNotHeld
                                    : ConnectionLogDTO::FailureReason::danglingFakeIP;
        row.directEntryName = route_.entry.name;
        seams_.dns.rowLog().log(std::move(row));
    }
    core_.endFlow(FlowCloseReason::finished(), "unowned or unmapped fake IP", this);
}

void DirectEntryUDPFlowHandler::logRowOnce(const std::string& host, std::uint16_t port,
                                           std::optional<std::string> interfaceName) {
    // While logging is off the row stays owed: the first datagram sent after it is turned on writes it.
    UDPFlowRowLog& rows = seams_.dns.rowLog();
    if (!rows.wantsRows()) return;
    // Claimed only after the check above: the other way round, a datagram sent while logging is
    // off would use up the flag and the row would never be written.
    if (hasLoggedRow_.exchange(true, std::memory_order_relaxed)) return;
    const Date now = seams_.dns.now();
    ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::direct,
                                      host + ":" + std::to_string(port), now);
    const auto names = seams_.dns.attribution->candidateHostnames(route_.attribution.bundleID, host, now);
    // The first candidate is taken; with none the field stays unset.
    if (!names.empty()) row.sniHostname = names.front();
    row.directEntryName = route_.entry.name;
    row.outboundInterfaceName = std::move(interfaceName);
    rows.log(std::move(row));
}

// The flag is claimed without asking whether rows are wanted, because the warning is due either
// way. It is never reset, so an interface that returns and vanishes again is not reported twice
// for one flow.
void DirectEntryUDPFlowHandler::reportUnavailableOnce(const std::string& host, std::uint16_t port,
                                                      const std::string& interfaceName) {
    if (hasLoggedUnavailable_.exchange(true, std::memory_order_relaxed)) return;
    PubLog::flow().warning(tag() + " Direct entry " + route_.entry.name + ": " + interfaceName +
                           " is not available \u2014 dropping UDP to " + host + ":" + std::to_string(port));
    ConnectionLogDTO row = udpFlowRow(route_.attribution, ConnectionLogDTO::ConnectionAction::failed,
                                      host + ":" + std::to_string(port), seams_.dns.now());
    row.failureReason = ConnectionLogDTO::FailureReason::directEntryInterfaceUnavailable;
    row.directEntryName = route_.entry.name;
    seams_.dns.rowLog().log(std::move(row));
}

// Picks the resolver from the same lookup, path state and fallback setting that egressFor uses.
// The caller has to keep the handler alive until this finishes, since the fields are read through
// `this`.
asio::awaitable<std::optional<std::string>> DirectEntryUDPFlowHandler::resolveThroughEntry(std::string name) {
    OutboundInterfaceDirectory& directory = interfaces();
    const DirectEntryEgress::NameResolver resolver = DirectEntryEgress::resolverFor(
        directory.lookup(route_.entry.outboundInterface.name), directory.hasPath(), route_.fallsBack);
    if (const auto* through = std::get_if<DirectEntryEgress::NameResolver::Interface>(&resolver.value)) {
        auto resolving = names().resolveThroughInterface(std::move(name), through->interface, route_.attribution.bundleID);
        co_return co_await std::move(resolving);
    }
    if (std::holds_alternative<DirectEntryEgress::NameResolver::System>(resolver.value)) {
        auto resolving = names().resolve(std::move(name), route_.attribution.bundleID);
        co_return co_await std::move(resolving);
    }
    // Neither the interface nor the system resolver may be used, so the name gets no address.
    co_return std::nullopt;
}

} // namespace muvelo
