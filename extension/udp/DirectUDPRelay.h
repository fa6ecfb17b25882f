#pragma once

// A UDP flow's datagrams sent straight to their destinations, as the extension: one connected socket
// per peer, and every reply written back into the app's flow as coming from the address the app sent
// to (or another the caller names, such as a fake address the app used). At most 32 peers, the least
// recently sent to dropped first; a peer idle for more than 30 seconds is let go, and so is one whose
// network moved under it (the next datagram dials it again on the network that is up now).
//
// The relay lives on the serial queue it is handed at construction (its flow's, the shared queue of an
// event loop): its peers' sockets are made on that loop and started on that queue, so every completion
// of theirs runs there, and what reaches it from elsewhere (a send, a stop, a sweep) is handed to it
// there. Its peer table is the queue's and takes no lock.

#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/PassThroughTally.h"
#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Interface.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/runtime/OutboundDrain.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/UpstreamMove.h"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace muvelo {

class DirectUDPRelaySweep;
class OutboundInterfaceDirectory;

// How the direct relay makes a peer's socket: the interface of the app's flow, and the connection.
class UDPPeerDialer {
public:
    virtual ~UDPPeerDialer() = default;
    // The interface the app's flow is bound to, as the directory knows it now, when binding is asked
    // for; none when the flow is unbound or the interface is gone.
    virtual std::optional<platform::net::Interface> appInterface(const platform::provider::AppProxyUDPFlow& flow,
                                                                 bool bind) = 0;
    // A peer's connection, not started; its I/O on the event loop of `loop` where it can choose.
    virtual std::shared_ptr<platform::net::Connection> connect(platform::net::Endpoint endpoint,
                                                               platform::net::Parameters parameters,
                                                               const platform::runtime::SerialQueue& loop) = 0;
};

// The interfaces of `interfaces` (which must outlive it), the platform's connections.
class LiveUDPPeerDialer final : public UDPPeerDialer {
public:
    explicit LiveUDPPeerDialer(const OutboundInterfaceDirectory& interfaces) : interfaces_(interfaces) {}
    std::optional<platform::net::Interface> appInterface(const platform::provider::AppProxyUDPFlow& flow,
                                                         bool bind) override;
    std::shared_ptr<platform::net::Connection> connect(platform::net::Endpoint endpoint,
                                                       platform::net::Parameters parameters,
                                                       const platform::runtime::SerialQueue& loop) override;

private:
    const OutboundInterfaceDirectory& interfaces_;
};

// What the direct relay reaches.
struct DirectUDPRelaySeams {
    // None: peers follow no app's interface (only a link-local one's scope or a given binding) and
    // connect over the platform's connections.
    UDPPeerDialer* dialer = nullptr;
    // None: DNS replies teach nothing.
    DestinationAttributionCache* attribution = nullptr;
    platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    // The pass-through account the relay fills in; none: no account is kept.
    std::shared_ptr<SharedPassThroughTally> tally;
};

class DirectUDPRelay : public std::enable_shared_from_this<DirectUDPRelay> {
public:
    static constexpr std::size_t peerLimit = 32;
    static constexpr double idleTimeout = 30;
    static constexpr double sweepInterval = 10;
    static constexpr std::size_t maxDatagram = 65535;
    // Replies taken from a peer's socket, and written back to the app, in one go at most.
    static constexpr std::size_t replyBatch = 32;

    // How a peer's socket is bound to a network interface.
    struct PeerBinding {
        enum class Kind { appBound, unbound, interface };
        Kind kind = Kind::appBound;
        std::optional<platform::net::Interface> interface;  // with interface

        static PeerBinding appBound() { return {}; }
        static PeerBinding unbound() { return {Kind::unbound, std::nullopt}; }
        static PeerBinding boundTo(platform::net::Interface interface) { return {Kind::interface, std::move(interface)}; }
        friend bool operator==(const PeerBinding&, const PeerBinding&) = default;
        friend std::strong_ordering operator<=>(const PeerBinding& a, const PeerBinding& b) {
            const auto name = [](const PeerBinding& p) { return p.interface ? p.interface->name : std::string(); };
            return std::make_tuple(a.kind, name(a)) <=> std::make_tuple(b.kind, name(b));
        }
    };

    using Seams = DirectUDPRelaySeams;

    // `queue`: where the relay runs; a queue over an event loop, whose loop its peers' sockets use.
    static std::shared_ptr<DirectUDPRelay> make(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow,
                                                std::string bundleID, platform::runtime::SerialQueue queue,
                                                std::shared_ptr<OutboundDrain> drain,
                                                std::shared_ptr<FlowTrafficMeter> traffic, Seams seams = {});
    DirectUDPRelay(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow, std::string bundleID,
                   platform::runtime::SerialQueue queue, std::shared_ptr<OutboundDrain> drain,
                   std::shared_ptr<FlowTrafficMeter> traffic, Seams seams);
    ~DirectUDPRelay();
    DirectUDPRelay(const DirectUDPRelay&) = delete;
    DirectUDPRelay& operator=(const DirectUDPRelay&) = delete;

    // Sends one datagram, dialling the peer on first use; replies reach the app as coming from
    // `replySourceHost` (the host itself when none). Never waits on the network: from another thread
    // than the relay's queue's, the datagram is handed to the queue (counted in the drain at once).
    void send(Bytes datagram, const std::string& host, std::uint16_t port, std::optional<std::string> replySourceHost,
              PeerBinding binding, TrafficLane lane);
    // Sends the datagrams to one peer as send() would each, in order, handed to the peer's connection in
    // one call: a window the app wrote goes out in one hand-off to the socket's loop, not one each.
    void sendAll(std::vector<Bytes> datagrams, const std::string& host, std::uint16_t port,
                 std::optional<std::string> replySourceHost, PeerBinding binding, TrafficLane lane);
    // Stops for good, from any thread: every peer is let go (on the queue); later sends are dropped.
    void cancel();
    // The peers. On the queue, or from a thread of no event loop (which may wait for the queue: it
    // counts every send made before), the table's own count; from another loop's thread, which must
    // not wait on a loop, the count as the queue last left it.
    std::size_t peerCount() const;
    // Whether the relay holds a peer, as its queue last left it: never waits (a carrier's idle check,
    // made on the datagram path).
    bool hasPeers() const { return peerCountSeen_.load(std::memory_order_acquire) != 0; }
    // The relay's queue. An app's flow whose completions are bound to it hands the relay each batch
    // where the relay runs: the send takes no hand-off.
    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

private:
    friend class DirectUDPRelaySweep;

    struct Key {
        std::string host;
        std::uint16_t port = 0;
        std::string replySourceHost;
        PeerBinding binding;
        friend auto operator<=>(const Key&, const Key&) = default;
        friend bool operator==(const Key&, const Key&) = default;
    };
    // A peer's key with what its handlers and completions reach: each holds only this one block.
    struct Link {
        Key key;
        std::weak_ptr<DirectUDPRelay> relay;
        // Set before any handler is installed on it.
        std::weak_ptr<platform::net::Connection> connection;
    };
    using LinkPtr = std::shared_ptr<const Link>;
    struct Peer {
        std::shared_ptr<platform::net::Connection> connection;
        Date lastActivity;
        bool isReceiving = false;
        bool isWaiting = false;
        TrafficLane lane = TrafficLane::route;
        // When the peer was last sent to, counted in sends: the least is the least recently used.
        std::uint64_t lastSent = 0;
    };
    // The table is filed under its peers' links, found by a key.
    struct KeyOrder {
        using is_transparent = void;
        static const Key& of(const Key& key) { return key; }
        static const Key& of(const LinkPtr& link) { return link->key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const { return of(a) < of(b); }
    };

    // Runs `work` on the queue: at once when called there, else queued behind what is there.
    template <class Work>
    void onQueue(Work&& work) {
        if (queue_.isCurrent()) std::forward<Work>(work)();
        else queue_.async(std::forward<Work>(work));
    }
    // `sentAt`: when the app's datagram was handed over, its peer's activity.
    void sendOnQueue(Bytes datagram, Key key, TrafficLane lane, Date sentAt);
    void sendAllOnQueue(std::vector<Bytes> datagrams, Key key, TrafficLane lane, Date sentAt);
    // Lets every peer go; on the queue, or from the destructor (nothing else holds the relay then).
    void letEveryPeerGo();
    void peersChanged() { peerCountSeen_.store(peers_.size(), std::memory_order_release); }
    std::shared_ptr<platform::net::Connection> makeConnection(const std::shared_ptr<Link>& link);
    void evictLeastRecentlyUsed(std::vector<std::shared_ptr<platform::net::Connection>>& cancelled);
    // Asked by the sweep, from its thread: the idle peers are let go on the queue.
    void sweepSoon();
    // Lets idle peers go; once the relay has none left it leaves the sweep until its next peer.
    void sweepIdlePeers();
    // A cancelled operation of a peer we let go (or of the stopped relay): an end we asked for.
    bool endedByOurCancel(const Key& key, const std::shared_ptr<platform::net::Connection>& connection,
                          const platform::net::NWError& error) const;
    // The peer's connection and link, dialled (and started) when the table has none for the key.
    struct Route {
        std::shared_ptr<platform::net::Connection> connection;
        LinkPtr link;
    };
    std::optional<Route> routeTo(Key key, TrafficLane lane, Date sentAt);
    static void sendFailed(const LinkPtr& link, const platform::net::NWError& error);
    void sendCompleted(const platform::net::NWError& error, const Key& key);
    void peerStateChanged(const LinkPtr& link, const std::shared_ptr<platform::net::Connection>& connection,
                          const platform::net::ConnectionState& state);
    void startReceiving(const LinkPtr& link, const std::shared_ptr<platform::net::Connection>& connection);
    void receiveNext(const LinkPtr& link, const std::shared_ptr<platform::net::Connection>& connection);
    void received(const LinkPtr& link, const std::shared_ptr<platform::net::Connection>& connection,
                  std::vector<Bytes> datagrams, std::optional<platform::net::NWError> error);
    void writeBack(const Key& key, std::vector<Bytes> datagrams);
    void peerMoved(const Key& key, const std::shared_ptr<platform::net::Connection>& connection, UpstreamMove move);
    // Takes the peer out of the table when it is still the one with `connection`; false when not.
    bool removePeer(const Key& key, const std::shared_ptr<platform::net::Connection>& connection, bool cancel);
    std::string peerText(const Key& key) const;
    Date now() const;
    std::uint64_t uptimeNanoseconds() const;

    const std::weak_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::string bundleID_;
    const std::shared_ptr<OutboundDrain> drain_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const Seams seams_;
    platform::runtime::Clock& clock_;
    const platform::runtime::SerialQueue queue_;

    // Set once, from any thread; the queue's work reads it too.
    std::atomic<bool> cancelled_{false};
    // The table's size, as the queue last left it.
    std::atomic<std::size_t> peerCountSeen_{0};
    // The queue's.
    std::map<LinkPtr, Peer, KeyOrder> peers_;
    std::uint64_t sends_ = 0;
    // The sweep of every relay on our clock, held while we have peers.
    std::shared_ptr<DirectUDPRelaySweep> sweep_;
};

// Sends to one peer in a row, gathered while a carrier walks a batch the app wrote, and handed to the
// relay in one call when the next send goes elsewhere or the walk ends (flush, or the run's end).
class DirectUDPRelaySendRun {
public:
    DirectUDPRelaySendRun() = default;
    ~DirectUDPRelaySendRun() { flush(); }
    DirectUDPRelaySendRun(const DirectUDPRelaySendRun&) = delete;
    DirectUDPRelaySendRun& operator=(const DirectUDPRelaySendRun&) = delete;

    // As relay.send(...) would, once flushed.
    void add(const std::shared_ptr<DirectUDPRelay>& relay, Bytes datagram, const std::string& host, std::uint16_t port,
             std::optional<std::string> replySourceHost, DirectUDPRelay::PeerBinding binding, TrafficLane lane);
    void flush();

private:
    std::shared_ptr<DirectUDPRelay> relay_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::optional<std::string> replySourceHost_;
    DirectUDPRelay::PeerBinding binding_;
    TrafficLane lane_ = TrafficLane::route;
    std::vector<Bytes> datagrams_;
};

} // namespace muvelo
