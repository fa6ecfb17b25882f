/*
 * Keeps a UDP connection for each peer key of one app flow, sends datagrams on it and writes the
 * replies back under the address the app expects. Senders count themselves in the drain and move
 * to the relay's queue, where routeTo finds or dials the peer; the peer table is worked on there.
 * Connection callbacks carry a Link with weak references, so they find their way back only while
 * the relay and the connection live. A peer leaves the table before its connection is cancelled,
 * which is how later errors are told from real faults. A shared timer removes idle peers, and
 * DirectUDPRelaySendRun gathers streaks into batches.
 */
#include "extension/udp/DirectUDPRelay.h"

#include "platform/net/Endpoint.h"
#include "platform/net/Parameters.h"
#include "platform/runtime/EventLoop.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace pp = platform::provider;

// A flow that names no interface gives none, and the relay then dials without requiring one.
std::optional<net::Interface> LiveUDPPeerDialer::appInterface(const pp::AppProxyUDPFlow& flow, bool bind) {
    if (!flow.networkInterface()) return std::nullopt;
    return interfaces_.currentInterface(net::interfaceNamed(*flow.networkInterface()), bind);
}

std::shared_ptr<net::Connection> LiveUDPPeerDialer::connect(net::Endpoint endpoint, net::Parameters parameters,
                                                            const platform::runtime::SerialQueue& loop) {
    return net::Connection::make(std::move(endpoint), std::move(parameters), loop);
}

// One sweep of idle peers for every relay with peers on one clock, instead of a timer each: many flows
// hold a peer or two for long. It lives while a relay holds it and ticks while it has any; each tick
// hands the sweep to every relay's own queue. Its lock is taken as a relay gains its first peer or
// loses its last, and at a tick: never on a datagram's way.
class DirectUDPRelaySweep : public std::enable_shared_from_this<DirectUDPRelaySweep> {
public:
    explicit DirectUDPRelaySweep(platform::runtime::Clock& clock) : clock_(clock) {}
    ~DirectUDPRelaySweep() {
        if (wake_) wake_->cancel();
    }

    // Gives the sweep shared by relays on this clock, making it on first use. The map holds weak
    // pointers, so a sweep goes away with the last relay that holds it and a later call makes a
    // new one.
    static std::shared_ptr<DirectUDPRelaySweep> of(platform::runtime::Clock& clock) {
        // Allocated and never freed, so that both the lock and the map still work for a relay that
        // is used while the process runs its static destructors.
        static auto* const lock = new std::mutex();
        static auto* const sweeps = new std::map<const platform::runtime::Clock*, std::weak_ptr<DirectUDPRelaySweep>>();
        std::lock_guard guard(*lock);
        // Clears out ended sweeps, which keeps the map from growing as clocks come and go.
        std::erase_if(*sweeps, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = (*sweeps)[&clock];
        auto sweep = slot.lock();
        if (!sweep) {
            sweep = std::make_shared<DirectUDPRelaySweep>(clock);
            slot = sweep;
        }
        return sweep;
    }

    // A relay that has no peers until now: swept from the next tick on.
    void add(std::weak_ptr<DirectUDPRelay> relay) {
        std::lock_guard guard(lock_);
        relays_.push_back(std::move(relay));
        // A set wake_ means a tick is already pending. The newcomer joins that one, so its first
        // sweep may come sooner than a full interval.
        if (!wake_) arm();
    }

    // A relay left with no peers (or stopped); the sweep stops ticking once none is left.
    void leave(const DirectUDPRelay* relay) {
        std::lock_guard guard(lock_);
        std::erase_if(relays_, [relay](const std::weak_ptr<DirectUDPRelay>& weak) {
            const auto held = weak.lock();
            // When the call comes from the relay's own destructor its weak pointer can no longer
            // be locked, so it is the expired test and not the address that removes it.
            return !held || held.get() == relay;
        });
        if (relays_.empty() && wake_) std::exchange(wake_, nullptr)->cancel();
    }

private:
    // Schedules one tick; the caller holds lock_. The wake holds the sweep weakly, so a pending
    // tick does not keep it alive after its relays are gone.
    void arm() {
        using platform::runtime::ClockKind;
        wake_ = clock_.schedule(ClockKind::uptime,
                                clock_.deadlineAfter(ClockKind::uptime, platform::runtime::Seconds(DirectUDPRelay::sweepInterval)),
                                platform::runtime::Executor::shared().executor(), [weak = weak_from_this()] {
                                    if (auto self = weak.lock()) self->tick();
                                });
    }

    void tick() {
        // Declared outside the locked block on purpose. Letting go of the last hold on a relay
        // runs its destructor, which calls leave and takes lock_ again; under the lock that would
        // be a deadlock.
        std::vector<std::shared_ptr<DirectUDPRelay>> due;
        {
            std::lock_guard guard(lock_);
            // This wake has fired. It is cleared so that add can arm a new one if no relay is left
            // to do so below.
            wake_ = nullptr;
            std::erase_if(relays_, [](const std::weak_ptr<DirectUDPRelay>& weak) { return weak.expired(); });
            for (const auto& weak : relays_)
                if (auto relay = weak.lock()) due.push_back(std::move(relay));
            if (!relays_.empty()) arm();
        }
        // Called without the lock; sweepSoon just queues the work, so a tick does not wait for any
        // relay's sweep.
        for (const auto& relay : due) relay->sweepSoon();
    }

    platform::runtime::Clock& clock_;
    std::mutex lock_;
    std::vector<std::weak_ptr<DirectUDPRelay>> relays_;
    std::shared_ptr<platform::runtime::ScheduledWake> wake_;
};

std::shared_ptr<DirectUDPRelay> DirectUDPRelay::make(const std::shared_ptr<pp::AppProxyUDPFlow>& flow, std::string bundleID,
                                                     platform::runtime::SerialQueue queue,
                                                     std::shared_ptr<OutboundDrain> drain,
                                                     std::shared_ptr<FlowTrafficMeter> traffic, Seams seams) {
    return std::make_shared<DirectUDPRelay>(flow, std::move(bundleID), std::move(queue), std::move(drain),
                                            std::move(traffic), std::move(seams));
}

// The flow is passed as a shared pointer but has to be locked at each use, so the relay copes with
// a flow that has gone. Without a clock in the seams the system clock is used.
DirectUDPRelay::DirectUDPRelay(const std::shared_ptr<pp::AppProxyUDPFlow>& flow, std::string bundleID,
                               platform::runtime::SerialQueue queue, std::shared_ptr<OutboundDrain> drain,
                               std::shared_ptr<FlowTrafficMeter> traffic, Seams seams)
    : flow_(flow),
      bundleID_(std::move(bundleID)),
      drain_(std::move(drain)),
      traffic_(std::move(traffic)),
      seams_(std::move(seams)),
      clock_(seams_.clock ? *seams_.clock : platform::runtime::Clock::system()),
      queue_(std::move(queue)) {}

// Nothing else holds the relay now: no work of its queue runs, and its peers' completions find it gone.
DirectUDPRelay::~DirectUDPRelay() {
    cancelled_.store(true);
    // Called directly and not through cancel, because shared_from_this throws once the object is
    // being destroyed.
    letEveryPeerGo();
}

Date DirectUDPRelay::now() const { return clock_.wallNow(); }

std::uint64_t DirectUDPRelay::uptimeNanoseconds() const {
    const auto since = clock_.uptimeNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string DirectUDPRelay::peerText(const Key& key) const { return key.host + ":" + std::to_string(key.port); }

// Gives the exact size on the relay's queue or on a thread without an event loop, which may wait
// for the queue. Any other loop gets the last published count, because two loops waiting for each
// other would never go on.
std::size_t DirectUDPRelay::peerCount() const {
    if (queue_.isCurrent() || !platform::runtime::EventLoop::current())
        return queue_.syncOrInline([this] { return peers_.size(); });
    return peerCountSeen_.load(std::memory_order_acquire);
}

// Finds or makes the peer for a key and returns its connection with its link, or nothing once the
// relay is cancelled. It must run on the queue, as it changes the table without a lock.
std::optional<DirectUDPRelay::Route> DirectUDPRelay::routeTo(Key key, TrafficLane lane, Date sentAt) {
    Route route;
    std::shared_ptr<net::Connection> fresh;
    std::vector<std::shared_ptr<net::Connection>> evicted;
    std::shared_ptr<DirectUDPRelaySweep> joinSweep;
    {
        if (cancelled_.load(std::memory_order_relaxed)) return std::nullopt;
        if (auto it = peers_.find(key); it != peers_.end()) {
            // Sending does not refresh a waiting peer. Otherwise an app that keeps sending would
            // hold a connection that never becomes ready, and the idle sweep would not remove it.
            if (!it->second.isWaiting) it->second.lastActivity = sentAt;
            // Replies are counted in the lane of the latest send, which writeBack reads from here.
            it->second.lane = lane;
            // A running number, not a time, orders the peers for eviction, so two sends with the
            // same timestamp still have a clear order.
            it->second.lastSent = ++sends_;
            route.connection = it->second.connection;
            route.link = it->first;
        } else {
            auto made = std::make_shared<Link>(Link{std::move(key), weak_from_this(), {}});
            fresh = makeConnection(made);
            route.connection = fresh;
            route.link = std::move(made);
            peers_.emplace(route.link, Peer{fresh, sentAt, false, false, lane, ++sends_});
            // The new peer has the highest number and is not the one evicted while others exist.
            // If the earlier sends reached 7, it gets 8, and the lowest number present leaves.
            if (peers_.size() > peerLimit) evictLeastRecentlyUsed(evicted);
            peersChanged();
            if (!sweep_) joinSweep = sweep_ = DirectUDPRelaySweep::of(clock_);
        }
    }
    if (joinSweep) joinSweep->add(weak_from_this());
    // The evicted peers are out of the table by now, so their cancellation errors are recognised
    // as the relay's own.
    for (auto& old : evicted) old->cancel();
    // The peer's socket is on our loop and its completions on our queue: a reply is written back where
    // it arrived, with no hand-off and no lock.
    if (fresh) fresh->start(queue_);
    return route;
}

void DirectUDPRelay::send(Bytes datagram, const std::string& host, std::uint16_t port,
                          std::optional<std::string> replySourceHost, PeerBinding binding, TrafficLane lane) {
    if (cancelled_.load(std::memory_order_relaxed)) return;
    // Counted before it is handed to the queue: the flow's end waits for it.
    if (drain_) drain_->begin();
    // The reply source is part of the key. One real address reached through two fake ones
    // therefore gets two peers, and each reply goes back under the right address. Without a given
    // source, the host stands for itself.
    Key key{host, port, replySourceHost.value_or(host), std::move(binding)};
    // Taken when the app's datagram arrives, so time spent in the queue does not make the peer
    // look more recent than it is.
    const Date sentAt = now();
    if (queue_.isCurrent()) return sendOnQueue(std::move(datagram), std::move(key), lane, sentAt);
    queue_.async([self = shared_from_this(), datagram = std::move(datagram), key = std::move(key), lane, sentAt]() mutable {
        self->sendOnQueue(std::move(datagram), std::move(key), lane, sentAt);
    });
}

// Sends one datagram on its peer. It settles the drain exactly once: here if the relay has
// stopped, or else in the send's completion.
void DirectUDPRelay::sendOnQueue(Bytes datagram, Key key, TrafficLane lane, Date sentAt) {
    // Copied first because the key is moved into routeTo, and the tally below still needs the host
    // and port.
    const std::string host = key.host;
    const std::uint16_t port = key.port;
    auto route = routeTo(std::move(key), lane, sentAt);
    if (!route) {
        if (drain_) {
            // begin was already called for this datagram; without the matching finish the flow's
            // end would wait for a write that never happens. finishOne may return a callback,
            // which is run here.
            if (auto settled = drain_->finishOne()) settled();
        }
        return;
    }
    if (const auto& tally = seams_.tally) {
        const std::uint64_t at = uptimeNanoseconds();
        tally->with([&](PassThroughTally& t) { t.noteSent(datagram, host, port, at); });
    }
    // Read before the datagram is moved into the send.
    const std::size_t bytes = datagram.size();
    // The completion holds the drain and the meter themselves but not the relay, so both are
    // brought up to date even if the relay has gone. Bytes are added before the drain settles, so
    // whatever runs at the flow's end already sees them.
    route->connection->send(std::move(datagram), net::ContentContext::defaultMessage, true,
                            [bytes, lane, link = std::move(route->link), drain = drain_,
                             traffic = traffic_](std::optional<net::NWError> error) {
                                if (!error && traffic) traffic->addUp(static_cast<std::int64_t>(bytes), lane);
                                if (drain) {
                                    if (auto settled = drain->finishOne()) settled();
                                }
                                if (error) sendFailed(link, *error);
                            });
}

void DirectUDPRelay::sendAll(std::vector<Bytes> datagrams, const std::string& host, std::uint16_t port,
                             std::optional<std::string> replySourceHost, PeerBinding binding, TrafficLane lane) {
    // An empty batch returns before begin, so it leaves no count in the drain.
    if (datagrams.empty() || cancelled_.load(std::memory_order_relaxed)) return;
    // The drain counts the batch as one write: the flow's end waits for all of it or none.
    if (drain_) drain_->begin();
    Key key{host, port, replySourceHost.value_or(host), std::move(binding)};
    const Date sentAt = now();
    if (queue_.isCurrent()) return sendAllOnQueue(std::move(datagrams), std::move(key), lane, sentAt);
    queue_.async([self = shared_from_this(), datagrams = std::move(datagrams), key = std::move(key), lane, sentAt]() mutable {
        self->sendAllOnQueue(std::move(datagrams), std::move(key), lane, sentAt);
    });
}

// The batch form of sendOnQueue: the tally notes each datagram, while the drain is settled once
// for them all.
void DirectUDPRelay::sendAllOnQueue(std::vector<Bytes> datagrams, Key key, TrafficLane lane, Date sentAt) {
    const std::string host = key.host;
    const std::uint16_t port = key.port;
    auto route = routeTo(std::move(key), lane, sentAt);
    if (!route) {
        if (drain_) {
            if (auto settled = drain_->finishOne()) settled();
        }
        return;
    }
    if (const auto& tally = seams_.tally) {
        const std::uint64_t at = uptimeNanoseconds();
        tally->with([&](PassThroughTally& t) {
            for (const auto& datagram : datagrams) t.noteSent(datagram, host, port, at);
        });
    }
    route->connection->sendDatagrams(std::move(datagrams), [lane, link = std::move(route->link), drain = drain_,
                                                           traffic = traffic_](net::DatagramBatchResult result) {
        // A batch can succeed in part. With five datagrams and two failures, the bytes reported as
        // sent are counted, the drain finishes one write and sendFailed runs twice.
        if (result.sent != 0 && traffic) traffic->addUp(static_cast<std::int64_t>(result.sentBytes), lane);
        if (drain) {
            if (auto settled = drain->finishOne()) settled();
        }
        for (const auto& [index, error] : result.failures) sendFailed(link, error);
    });
}

// Adds to the current streak or starts a new one. A change of relay, host, port, reply source,
// binding or lane ends the streak, because sendAll takes one value of each for the whole batch.
// Without a relay the datagram is discarded.
void DirectUDPRelaySendRun::add(const std::shared_ptr<DirectUDPRelay>& relay, Bytes datagram, const std::string& host,
                                std::uint16_t port, std::optional<std::string> replySourceHost,
                                DirectUDPRelay::PeerBinding binding, TrafficLane lane) {
    if (!relay) return;
    if (!datagrams_.empty() && (relay_ != relay || port_ != port || host_ != host || replySourceHost_ != replySourceHost ||
                                binding_ != binding || lane_ != lane))
        flush();
    // The streak's values are set by its first datagram. Those left over from the last flush may
    // have been moved from, but they are not compared while the list is empty.
    if (datagrams_.empty()) {
        relay_ = relay;
        host_ = host;
        port_ = port;
        replySourceHost_ = std::move(replySourceHost);
        binding_ = std::move(binding);
        lane_ = lane;
    }
    datagrams_.push_back(std::move(datagram));
}

void DirectUDPRelaySendRun::flush() {
    if (datagrams_.empty()) return;
    // The relay and the list are taken out before the call, so the run is already empty and ready
    // for a new streak.
    auto relay = std::exchange(relay_, nullptr);
    std::vector<Bytes> datagrams;
    datagrams.swap(datagrams_);
    if (datagrams.size() == 1) {
        relay->send(std::move(datagrams.front()), host_, port_, std::move(replySourceHost_), std::move(binding_), lane_);
    } else {
        relay->sendAll(std::move(datagrams), host_, port_, std::move(replySourceHost_), std::move(binding_), lane_);
    }
}

// Reports a failed send through the link. If the relay has gone, a cancellation is expected, as
// its destructor cancels the peers, and stays silent; other errors are logged without a bundle
// identifier.
void DirectUDPRelay::sendFailed(const LinkPtr& link, const net::NWError& error) {
    if (auto self = link->relay.lock()) {
        self->sendCompleted(error, link->key);
    } else if (!error.isPOSIX(ECANCELED)) {
        PubLog::flow().error("[][DirectUDP] send error to " + link->key.host + ":" + std::to_string(link->key.port) +
                             ": " + error.description());
    }
}

// Dials the key's peer and attaches its callbacks without starting it; routeTo starts it after the
// table is up to date. An interface binding fixes the interface, an appBound peer follows the
// app's, and an unbound one requires none unless it is link-local.
std::shared_ptr<net::Connection> DirectUDPRelay::makeConnection(const std::shared_ptr<Link>& link) {
    const Key& key = link->key;
    std::optional<net::Interface> required;
    auto flow = flow_.lock();
    if (key.binding.kind == PeerBinding::Kind::interface) {
        required = key.binding.interface;
    } else if (flow && seams_.dialer) {
        // Link-local peers follow the app's interface whatever their binding.
        if (canonicalLinkLocalIPv6(key.host)) {
            required = seams_.dialer->appInterface(*flow, true);
        } else if (key.binding.kind == PeerBinding::Kind::appBound) {
            required = seams_.dialer->appInterface(*flow, flow->isBound());
        }
    }
    // A link-local address has meaning only on one interface, so it is given the required one's
    // name. The key keeps the host as the app wrote it, and table lookups and reply addresses are
    // unaffected.
    const std::string dialled =
        scopedLinkLocalHost(key.host, required ? std::optional<std::string>(required->name) : std::nullopt);
    if (dialled != key.host) {
        PubLog::flow().debugDeferred([&] {
            return "[" + bundleID_ + "][DirectUDP] link-local peer " + peerText(key) + " dialled as " + dialled;
        });
    }
    net::Parameters parameters = ProxyTransportConnection::makeUDPParameters();
    parameters.requiredInterface = required;
    net::Endpoint endpoint = net::Endpoint::hostPort(dialled, key.port);
    auto connection = seams_.dialer ? seams_.dialer->connect(std::move(endpoint), std::move(parameters), queue_)
                                    : net::Connection::make(std::move(endpoint), std::move(parameters), queue_);
    // Set before the callbacks are attached, since they lock this pointer and would ignore events
    // while it is empty.
    link->connection = connection;
    // Only the first move lets the peer go: peerMoved takes it out of the table once.
    UpstreamMove::watch(connection, [link = LinkPtr(link)](UpstreamMove move) {
        auto self = link->relay.lock();
        auto live = link->connection.lock();
        if (self && live) self->peerMoved(link->key, live, move);
    });
    // The handler captures the link alone. Capturing the connection would make it own itself
    // through its handler and never be freed.
    connection->setStateUpdateHandler([link = LinkPtr(link)](net::ConnectionState state) {
        auto self = link->relay.lock();
        auto live = link->connection.lock();
        if (self && live) self->peerStateChanged(link, live, state);
    });
    return connection;
}

// Takes the peer with the lowest send number out of the table and leaves the cancelling to the
// caller. The scan covers the whole table but runs only when a new peer exceeds the limit.
void DirectUDPRelay::evictLeastRecentlyUsed(std::vector<std::shared_ptr<net::Connection>>& cancelled) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastSent < b.second.lastSent; });
    if (oldest == peers_.end()) return;
    // Holds the key for the log line after the entry has been erased.
    const LinkPtr link = oldest->first;
    cancelled.push_back(oldest->second.connection);
    peers_.erase(oldest);
    PubLog::flow().debugDeferred(
        [&] { return "[" + bundleID_ + "][DirectUDP] evicted LRU peer " + peerText(link->key); });
}

// Called from the shared tick, so it moves to the relay's own queue, the place where the table may
// be changed.
void DirectUDPRelay::sweepSoon() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sweepIdlePeers();
    });
}

// Removes peers silent for longer than idleTimeout; one at exactly the limit stays. Replies count
// as activity, and so do sends unless the peer is waiting.
void DirectUDPRelay::sweepIdlePeers() {
    if (cancelled_.load(std::memory_order_relaxed)) return;
    std::vector<std::pair<LinkPtr, std::shared_ptr<net::Connection>>> idle;
    const Date current = now();
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (current.timeIntervalSince(it->second.lastActivity) > idleTimeout) {
            idle.emplace_back(it->first, it->second.connection);
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
    peersChanged();
    // The next new peer joins the sweep again.
    if (peers_.empty() && sweep_) std::exchange(sweep_, nullptr)->leave(this);
    // Cancelled after the loop, when the table no longer lists them.
    for (auto& [link, connection] : idle) {
        PubLog::flow().debugDeferred(
            [&] { return "[" + bundleID_ + "][DirectUDP] idle timeout, cancelling peer " + peerText(link->key); });
        connection->cancel();
    }
}

// Tells a cancellation the relay caused from a fault. It is ours if the relay has stopped, the key
// has left the table, or the key now belongs to another connection, as when a peer was evicted and
// dialled again. With a null connection that last case cannot be seen.
bool DirectUDPRelay::endedByOurCancel(const Key& key, const std::shared_ptr<net::Connection>& connection,
                                      const net::NWError& error) const {
    if (!error.isPOSIX(ECANCELED)) return false;
    // Every peer leaves the table (or the relay stops) before its connection is cancelled.
    if (cancelled_.load(std::memory_order_relaxed)) return true;
    const auto it = peers_.find(key);
    return it == peers_.end() || (connection && it->second.connection != connection);
}

void DirectUDPRelay::sendCompleted(const net::NWError& error, const Key& key) {
    // Counted before the test for our own cancel, so the tally includes datagrams that were still
    // queued when their peer was let go.
    if (const auto& tally = seams_.tally) tally->with([](PassThroughTally& t) { ++t.sendFailures; });
    // A datagram still queued when we let its peer go was not lost to a fault.
    if (endedByOurCancel(key, nullptr, error)) return;
    // Both errors are taken to mean that the local address is gone. The peer is removed as if it
    // had moved, and the next datagram dials a new one.
    if (error.isPOSIX(EADDRNOTAVAIL) || error.isPOSIX(ENOTCONN)) {
        std::shared_ptr<net::Connection> connection;
        // A copy of the pointer is needed, because peerMoved erases the entry and still uses the
        // connection afterwards.
        if (auto it = peers_.find(key); it != peers_.end()) connection = it->second.connection;
        if (connection) {
            peerMoved(key, connection, UpstreamMove::localAddressGone);
            return;
        }
    }
    PubLog::flow().error("[" + bundleID_ + "][DirectUDP] send error to " + peerText(key) + ": " + error.description());
}

// Follows a connection's state on the relay's queue. A failed or answering peer is removed so that
// the next datagram dials afresh, while one that merely waits is kept and left to the idle sweep.
void DirectUDPRelay::peerStateChanged(const LinkPtr& link, const std::shared_ptr<net::Connection>& connection,
                                      const net::ConnectionState& state) {
    const Key& key = link->key;
    using K = net::ConnectionState::Kind;
    const std::string description = state.error ? state.error->description() : std::string();
    switch (state.kind) {
    case K::ready: {
        // The connection is compared as well as the key, since a late event from a replaced
        // connection must not touch its successor.
        if (auto it = peers_.find(key); it != peers_.end() && it->second.connection == connection)
            it->second.isWaiting = false;
        startReceiving(link, connection);
        return;
    }
    case K::waiting: {
        const auto& e = state.error;
        // These errors show that something replied or refused, so more waiting would not help and
        // the peer is dropped.
        const bool answered = e && (e->domain == net::NWError::Domain::tls || e->isPOSIX(ECONNRESET) ||
                                    e->isPOSIX(ECONNREFUSED) || e->isPOSIX(EHOSTDOWN) || e->isPOSIX(EHOSTUNREACH));
        if (answered) {
            PubLog::flow().warning("[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + " answered " + description);
            removePeer(key, connection, true);
            return;
        }
        // Checked only for peers tied to an interface: they cannot move to another one, so waiting
        // for it would hold their datagrams back.
        if (key.binding.kind == PeerBinding::Kind::interface && e && e->isInterfaceGone()) {
            PubLog::flow().warning("[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + " via " +
                                   key.binding.interface->name + ": " + description + " \u2014 removing it");
            removePeer(key, connection, true);
            return;
        }
        PubLog::flow().debugDeferred(
            [&] { return "[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + " waiting: " + description; });
        // From here on sends no longer refresh the peer, so it times out unless it becomes ready.
        if (auto it = peers_.find(key); it != peers_.end() && it->second.connection == connection)
            it->second.isWaiting = true;
        return;
    }
    case K::failed:
        PubLog::flow().warning("[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + " failed: " + description);
        removePeer(key, connection, true);
        return;
    // Already cancelled, so it is just taken out of the table, if it is still there.
    case K::cancelled: removePeer(key, connection, false); return;
    case K::setup:
    case K::preparing: return;
    }
}

// Begins the receive loop once per peer. A connection can become ready again after waiting, and
// without isReceiving a second loop would then run beside the first.
void DirectUDPRelay::startReceiving(const LinkPtr& link, const std::shared_ptr<net::Connection>& connection) {
    auto it = peers_.find(link->key);
    if (cancelled_.load(std::memory_order_relaxed) || it == peers_.end() || it->second.connection != connection ||
        it->second.isReceiving)
        return;
    it->second.isReceiving = true;
    receiveNext(link, connection);
}

// Asks for one batch; received calls it again after handling that batch, so one request is
// outstanding at a time. The callback holds just the link and does nothing if the relay or the
// connection has gone.
void DirectUDPRelay::receiveNext(const LinkPtr& link, const std::shared_ptr<net::Connection>& connection) {
    // Every reply that has arrived comes at once, and goes back to the app in one write.
    connection->receiveDatagrams(replyBatch, maxDatagram,
                                 [link](std::vector<Bytes> datagrams, std::optional<net::NWError> error) {
                                     auto self = link->relay.lock();
                                     auto live = link->connection.lock();
                                     if (self && live) self->received(link, live, std::move(datagrams), error);
                                 });
}

void DirectUDPRelay::received(const LinkPtr& link, const std::shared_ptr<net::Connection>& connection,
                              std::vector<Bytes> datagrams, std::optional<net::NWError> error) {
    const Key& key = link->key;
    if (error) {
        if (endedByOurCancel(key, connection, *error)) {
            PubLog::flow().debugDeferred(
                [&] { return "[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + ": receiving ended with its cancel"; });
            return;
        }
        PubLog::flow().warning("[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + " recv error: " +
                               error->description());
        removePeer(key, connection, true);
        return;
    }
    // Empty replies are skipped.
    std::erase_if(datagrams, [](const Bytes& datagram) { return datagram.empty(); });
    if (!datagrams.empty()) {
        if (const auto& tally = seams_.tally) {
            const std::uint64_t at = uptimeNanoseconds();
            tally->with([&](PassThroughTally& t) {
                for (const auto& datagram : datagrams) t.noteReply(datagram, at);
            });
        }
        // Replies from port 53 are recorded for this app's bundle before writeBack, which moves
        // the datagrams away.
        if (key.port == 53 && seams_.attribution)
            for (const auto& datagram : datagrams) seams_.attribution->record(datagram, bundleID_);
        writeBack(key, std::move(datagrams));
    }
    // Looked up again and not kept from before, so that a peer removed or replaced in the meantime
    // ends its loop here. A batch of nothing but empty replies still renews the activity time.
    auto it = peers_.find(key);
    if (cancelled_.load(std::memory_order_relaxed) || it == peers_.end() || it->second.connection != connection) return;
    it->second.lastActivity = now();
    receiveNext(link, connection);
}

// Writes replies to the app in one call. If the flow is gone or the drain has ended, they are
// counted as late and discarded.
void DirectUDPRelay::writeBack(const Key& key, std::vector<Bytes> datagrams) {
    auto flow = flow_.lock();
    const auto& tally = seams_.tally;
    const std::size_t count = datagrams.size();
    if (!flow || (drain_ && drain_->hasEnded())) {
        if (tally) tally->with([count](PassThroughTally& t) { t.repliesAfterAppClosed += static_cast<int>(count); });
        return;
    }
    TrafficLane lane = TrafficLane::route;
    // If the peer has already left the table, the replies are counted in the route's lane.
    if (auto it = peers_.find(key); it != peers_.end()) lane = it->second.lane;
    std::int64_t bytes = 0;
    for (const auto& datagram : datagrams) bytes += static_cast<std::int64_t>(datagram.size());
    // Each reply bears the key's reply source, not the address dialled, so an app that sent to a
    // fake address sees its answers come from there.
    std::vector<pp::HostEndpoint> sources(count, pp::HostEndpoint{key.replySourceHost, std::to_string(key.port)});
    // The completion only counts: it runs wherever the write completes, with no hand-off to a queue
    // (a turn of the peer's loop each, or a wake of it from the app's side).
    flow->writeDatagramsCompletingAnywhere(
        std::move(datagrams), std::move(sources),
        [traffic = traffic_, tally, bytes, count, lane](std::optional<pp::ProviderError> error) {
            if (tally)
                tally->with([&](PassThroughTally& t) {
                    (error ? t.writeBackFailures : t.repliesWrittenBack) += static_cast<int>(count);
                });
            if (error) {
                PubLog::flow().error("[DirectUDP] writeDatagrams error: " + error->description());
                return;
            }
            if (traffic) traffic->addDown(bytes, lane);
        });
}

void DirectUDPRelay::peerMoved(const Key& key, const std::shared_ptr<net::Connection>& connection, UpstreamMove move) {
    // Whichever move comes first takes the peer out; the others find it gone.
    if (!removePeer(key, connection, false)) return;
    PubLog::flow().infoDeferred([&] {
        return "[" + bundleID_ + "][DirectUDP] peer " + peerText(key) + ": " + std::string(move.description()) +
               " \u2014 the next datagram dials it again";
    });
    connection->cancel();
}

// Removes the peer only if the table still holds this very connection, so a late event from an old
// one cannot remove a peer dialled anew under the same key. With `cancel` set the connection is
// cancelled even if it was not found.
bool DirectUDPRelay::removePeer(const Key& key, const std::shared_ptr<net::Connection>& connection, bool cancel) {
    bool removed = false;
    if (auto it = peers_.find(key); it != peers_.end() && it->second.connection == connection) {
        peers_.erase(it);
        peersChanged();
        removed = true;
    }
    if (cancel) connection->cancel();
    return removed;
}

// Only the first call does anything. The published count drops to zero at once, while the peers
// are let go on the queue; the shared pointer keeps the relay alive until that has run.
void DirectUDPRelay::cancel() {
    if (cancelled_.exchange(true)) return;
    peerCountSeen_.store(0, std::memory_order_release);
    onQueue([self = shared_from_this()] { self->letEveryPeerGo(); });
}

// Empties the table, leaves the sweep, and then cancels. The connections are gathered first
// because clearing the table would drop the pointers needed to cancel them.
void DirectUDPRelay::letEveryPeerGo() {
    std::vector<std::shared_ptr<net::Connection>> connections;
    for (auto& [key, peer] : peers_) connections.push_back(peer.connection);
    peers_.clear();
    peersChanged();
    if (sweep_) std::exchange(sweep_, nullptr)->leave(this);
    for (auto& connection : connections) connection->cancel();
}

} // namespace muvelo
