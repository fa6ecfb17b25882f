#pragma once

// DNS questions of proxied apps carried over TCP, through the app's proxy, to the remote DNS server
// of the settings: two shared connections ("slots") per proxy, a channel-wide identifier for every
// question in flight, the app's identifier put back into each answer.

#include "extension/dns/DNSMessageBookkeeping.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "platform/foundation/UUID.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Actor.h"
#include "platform/runtime/Timer.h"
#include "shared/model/EstablishedConnection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/ProxySettings.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

class DNSOverTCPForwarder : public platform::runtime::Actor, public std::enable_shared_from_this<DNSOverTCPForwarder> {
public:
    // An open, started connection to the DNS server through the proxy, and what arrived during the opening.
    using Established = EstablishedConnection;
    // Opens the connection through the proxy (the proxy connector); throws on failure.
    using Dial = std::function<asio::awaitable<Established>(ProxyProfileDTO proxy, std::string host, std::uint16_t port)>;
    using Writeback = std::function<void(Bytes answer)>;
    // Counts the bytes of a question sent upstream into the asking flow's meter and lane.
    using CountUp = std::function<void(std::int64_t bytes)>;

    static constexpr std::size_t slotCount = 2;
    static constexpr int pendingCapacity = 64;
    static constexpr double idleSeconds = 120;

    // The answers' names are learnt into `attribution`, which must outlive the forwarder.
    static std::shared_ptr<DNSOverTCPForwarder> make(Dial dial, platform::runtime::Clock& clock,
                                                     DestinationAttributionCache& attribution);

    // Sends one question; its answer, if any, reaches `writeback` later on the forwarder's queue.
    asio::awaitable<void> forward(Bytes query, ProxyProfileDTO proxy, ProxySettings settings, CountUp countUp,
                                  std::string bundleID, Writeback writeback);
    // Closes every channel; questions in flight or waiting are dropped.
    asio::awaitable<void> closeAllChannels();

    struct SlotView {
        bool isReady = false;
        bool isConnecting = false;
        bool hasDeliveredResponse = false;
        int generation = 0;
        friend bool operator==(const SlotView&, const SlotView&) = default;
    };
    struct ChannelView {
        std::vector<SlotView> slots;
        std::size_t inFlight = 0;
        std::size_t pending = 0;
        int roundRobin = 0;
        std::string remoteHost;
    };
    // The channel of a proxy as it stands, for diagnostics and tests.
    asio::awaitable<std::optional<ChannelView>> channelView(UUID proxyID);

    DNSOverTCPForwarder(Dial dial, platform::runtime::Clock& clock, DestinationAttributionCache& attribution);

private:
    struct OutgoingQuery {
        Bytes query;
        std::uint16_t originalID = 0;
        std::string bundleID;
        CountUp countUp;
        Writeback writeback;
        bool isResent = false;
    };
    struct QueryContext {
        OutgoingQuery outgoing;
        std::size_t slotIndex = 0;
    };
    struct Slot {
        std::shared_ptr<platform::net::Connection> connection;
        bool isReady = false;
        bool isConnecting = false;
        bool hasDeliveredResponse = false;
        DNSOverTCPDeframer deframer;
        ConnectionBackoff backoff;  // 1 s doubling to 10 s
        int generation = 0;
        std::optional<Date> lastActivityAt;
        platform::runtime::Timer idleTimer;
    };
    struct Channel {
        ProxyProfileDTO proxy;
        std::string remoteHost;
        std::uint16_t remotePort = 53;
        double dnsTimeout = 5;
        std::array<Slot, slotCount> slots;
        DNSRoutingTable<QueryContext> routing;
        DNSPendingQueries<OutgoingQuery> pending{pendingCapacity};
        int roundRobin = 0;
    };

    Date now() const { return clock_.wallNow(); }
    Channel* channelFor(const UUID& id, std::size_t slot, int generation);
    Channel& channel(const ProxyProfileDTO& proxy, const ProxySettings& settings);
    void forwardNow(Bytes query, const ProxyProfileDTO& proxy, const ProxySettings& settings, CountUp countUp,
                    std::string bundleID, Writeback writeback);
    void send(OutgoingQuery query, std::size_t slot, Channel& channel);
    void startConnecting(Channel& channel, std::size_t slot);
    bool startFirstAllowedSlot(Channel& channel);
    void connectionReady(UUID id, std::size_t slot, int generation, Established established);
    void connectFailed(UUID id, std::size_t slot, int generation);
    void connectionEnded(UUID id, std::size_t slot, int generation);
    void takeSlotDown(Channel& channel, std::size_t slot, bool answered);
    void receiveNext(UUID id, std::size_t slot, int generation, std::shared_ptr<platform::net::Connection> connection);
    void handleReceived(UUID id, std::size_t slot, int generation, const Bytes& bytes);
    void scheduleIdleCheck(UUID id, std::size_t slot, int generation);
    void checkIdle(UUID id, std::size_t slot, int generation);
    // Runs `work` on the forwarder's queue if the forwarder still exists.
    template <class Work>
    static void hop(const std::weak_ptr<DNSOverTCPForwarder>& weak, Work work);

    Dial dial_;
    platform::runtime::Clock& clock_;
    DestinationAttributionCache& attribution_;
    std::unordered_map<UUID, std::unique_ptr<Channel>> channels_;
    int connectAttempts_ = 0;
};

} // namespace muvelo
