#pragma once

// A proxied UDP flow carried by the datagram pump inside a real flow session, with every neighbour of
// the pump its own: relays built by a script the test writes (a relay peer on 127.0.0.1 that speaks
// SOCKS5's datagram framing, a relay to it whose states, moves and send errors the test makes, a relay
// that is never ready, a build that fails), the health trackers,
// the connection log and the event log.

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/udp/UDPDatagramPump.h"
#include "extension/udp/testing/UDPCarrierFakes.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/transport/SOCKS5.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace muvelo::pumptest {

namespace pp = platform::provider;
namespace net = platform::net;

// A proxy's UDP relay on 127.0.0.1: it keeps each datagram it was asked to carry and answers the
// pump as whatever source the test names.
class RelayPeer {
public:
    RelayPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~RelayPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<RelayedDatagram> received() const {
        std::lock_guard lock(lock_);
        return received_;
    }
    bool waitForReceived(std::size_t count) const {
        return testsupport::eventually([&] { return received().size() >= count; });
    }
    // Sends bytes as they are, framed or not.
    void replyRaw(const Bytes& message) {
        std::lock_guard lock(lock_);
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }
    // Sends `payload` to the pump as coming from host:port.
    void reply(const std::string& host, std::uint16_t port, const Bytes& payload) {
        const Bytes message = SOCKS5UDPRelayCodec::encapsulate(payload, host, port);
        std::lock_guard lock(lock_);
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }

private:
    void serve() {
        Bytes buffer(65535);
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            try {
                auto decoded = SOCKS5UDPRelayCodec::decapsulate(Bytes(buffer.begin(), buffer.begin() + n));
                std::lock_guard lock(lock_);
                client_ = from;
                received_.push_back({std::move(decoded.payload), std::move(decoded.host), decoded.port});
            } catch (...) {
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    sockaddr_in client_{};
    std::vector<RelayedDatagram> received_;
};

// A session relay whose end the test decides; it keeps what the pump sends through it.
class ScriptedSession final : public MultiplexedUDPSession {
public:
    void setReceiver(Receiver) override {}
    void setEndHandler(EndHandler handler) override {
        std::exception_ptr ended;
        {
            std::lock_guard lock(lock_);
            if (!ended_) {
                handler_ = std::move(handler);
                return;
            }
            ended = ended_;
        }
        handler(ended);
    }
    void send(const Bytes& payload, const std::string&, std::uint16_t) override {
        std::lock_guard lock(lock_);
        if (ended_) std::rethrow_exception(ended_);
        if (refusal_) std::rethrow_exception(refusal_);
        sent_.push_back(payload);
    }
    // Every later send throws the error, and the session goes on.
    void refuseSends(std::exception_ptr error) {
        std::lock_guard lock(lock_);
        refusal_ = error;
    }
    void close() override {}
    // Ends the session now, or, before the pump watches it, as it is watched.
    void endWith(std::exception_ptr error) {
        EndHandler handler;
        {
            std::lock_guard lock(lock_);
            ended_ = error;
            handler = std::move(handler_);
        }
        if (handler) handler(error);
    }
    std::size_t sentCount() const {
        std::lock_guard lock(lock_);
        return sent_.size();
    }

private:
    mutable std::mutex lock_;
    EndHandler handler_;
    std::exception_ptr ended_;
    std::exception_ptr refusal_;
    std::vector<Bytes> sent_;
};

// A relay's UDP connection to the peer whose events the test makes: the states, network moves and send
// errors it reports are the test's, everything else is the real connection's.
class WatchedRelayConnection final : public net::Connection {
public:
    explicit WatchedRelayConnection(std::uint16_t peerPort)
        : inner_(net::Connection::make(net::Endpoint::hostPort("127.0.0.1", peerPort), net::Parameters::udp())) {}

    // Each of the next sends completes with the error instead of leaving.
    void failSends(std::vector<net::NWError> errors) {
        std::lock_guard lock(lock_);
        failures_.insert(failures_.end(), errors.begin(), errors.end());
    }
    // Reported to the handlers the pump installed, on the connection's queue.
    void emitState(net::ConnectionState state) {
        queue().async([this, state] {
            StateHandler handler;
            {
                std::lock_guard lock(lock_);
                handler = state_;
            }
            if (handler) handler(state);
        });
    }
    void emitBetterPath() {
        queue().async([this] {
            std::function<void(bool)> handler;
            {
                std::lock_guard lock(lock_);
                handler = betterPath_;
            }
            if (handler) handler(true);
        });
    }
    // The next send is held: it completes only when released, with the error given then.
    void holdNextSend() {
        std::lock_guard lock(lock_);
        holdNext_ = true;
    }
    bool holdsASend() const {
        std::lock_guard lock(lock_);
        return static_cast<bool>(held_);
    }
    void releaseHeldSend(std::optional<net::NWError> error) {
        net::SendCompletion held;
        {
            std::lock_guard lock(lock_);
            held = std::exchange(held_, nullptr);
        }
        queue().async([held, error] {
            if (held) held(error);
        });
    }
    int cancelCount() const { return cancels_; }
    // The queue the pump started the connection on, set from the pump's thread.
    platform::runtime::SerialQueue queue() const {
        std::lock_guard lock(lock_);
        return queue_;
    }

    void setStateUpdateHandler(StateHandler handler) override {
        {
            std::lock_guard lock(lock_);
            state_ = handler;
        }
        inner_->setStateUpdateHandler(std::move(handler));
    }
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override { inner_->setViabilityUpdateHandler(handler); }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override {
        {
            std::lock_guard lock(lock_);
            betterPath_ = handler;
        }
        inner_->setBetterPathUpdateHandler(std::move(handler));
    }
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)> handler) override {
        inner_->setPathUpdateHandler(std::move(handler));
    }
    void start(platform::runtime::SerialQueue queue) override {
        {
            std::lock_guard lock(lock_);
            queue_ = queue;
        }
        inner_->start(std::move(queue));
    }
    net::ConnectionState state() const override { return inner_->state(); }
    void send(std::optional<Bytes> content, net::ContentContext context, bool isComplete,
              net::SendCompletion completion) override {
        std::optional<net::NWError> failure;
        {
            std::lock_guard lock(lock_);
            if (std::exchange(holdNext_, false)) {
                held_ = std::move(completion);
                return;
            }
            if (!failures_.empty()) {
                failure = failures_.front();
                failures_.pop_front();
            }
        }
        if (!failure) return inner_->send(std::move(content), context, isComplete, std::move(completion));
        queue().async([completion = std::move(completion), failure] {
            if (completion) completion(failure);
        });
    }
    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        inner_->receive(minimum, maximum, std::move(completion));
    }
    void receiveDatagrams(std::size_t count, std::size_t size, net::DatagramsCompletion completion) override {
        inner_->receiveDatagrams(count, size, std::move(completion));
    }
    void cancel() override {
        ++cancels_;
        inner_->cancel();
    }
    void forceCancel() override {
        ++cancels_;
        inner_->forceCancel();
    }
    const net::Endpoint& endpoint() const override { return inner_->endpoint(); }
    const net::Parameters& parameters() const override { return inner_->parameters(); }
    std::optional<net::ConnectionPath> currentPath() const override { return inner_->currentPath(); }
    std::optional<net::TLSMetadata> tlsMetadata() const override { return std::nullopt; }
    std::optional<net::TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<net::PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

private:
    const std::shared_ptr<net::Connection> inner_;
    platform::runtime::SerialQueue queue_{"watched-relay"};
    mutable std::mutex lock_;
    StateHandler state_;
    std::function<void(bool)> betterPath_;
    std::deque<net::NWError> failures_;
    bool holdNext_ = false;
    net::SendCompletion held_;
    std::atomic<int> cancels_{0};
};

// The builds a pump asks for, in order: each step of the script is taken by one build; once the script
// is used up every build gives a relay to the peer.
class ScriptedRelays final : public UDPRelayBuilder {
public:
    struct Step {
        enum class Kind { peer, neverReady, fail, stream, session, watched };
        Kind kind = Kind::peer;
        std::exception_ptr error;                                   // fail
        std::shared_ptr<net::testing::FakeConnection> connection;  // stream: the relay's connection
        std::shared_ptr<ScriptedSession> session;                  // session
        std::shared_ptr<WatchedRelayConnection> watched;            // watched: the relay's connection
        std::shared_ptr<net::testing::FakeConnection> control;      // watched: its control connection, if any
    };

    explicit ScriptedRelays(const RelayPeer& peer) : peer_(peer) {}

    void then(Step step) {
        std::lock_guard lock(lock_);
        script_.push_back(std::move(step));
    }
    int builds() const { return builds_; }
    // The errors of the session relays that ended before any answer, as the pump told them.
    std::vector<std::exception_ptr> unansweredEnds() const {
        std::lock_guard lock(lock_);
        return unansweredEnds_;
    }
    asio::awaitable<void> sessionEndedUnanswered(const ProxyProfileDTO&, std::exception_ptr error,
                                                 const std::string&) override {
        std::lock_guard lock(lock_);
        unansweredEnds_.push_back(error);
        co_return;
    }
    // Builds that have been given up (cancelled) while never ready.
    int abandoned() const { return abandoned_; }

    asio::awaitable<UDPRelayTunnel> build(const ProxyProfileDTO&, const UDPRelayKey&, const RelayDatagram&,
                                          const std::string&, const std::optional<platform::runtime::SerialQueue>&) override {
        ++builds_;
        Step step;
        {
            std::lock_guard lock(lock_);
            if (!script_.empty()) {
                step = std::move(script_.front());
                script_.pop_front();
            }
        }
        UDPRelayTunnel tunnel;
        switch (step.kind) {
        case Step::Kind::fail: std::rethrow_exception(step.error);
        case Step::Kind::neverReady:
            try {
                co_await platform::runtime::sleepFor(std::chrono::hours(1));
            } catch (...) {
                ++abandoned_;
                throw;
            }
            break;
        case Step::Kind::stream:
            step.connection->start(queue_);
            tunnel.connection = step.connection;
            tunnel.codec = std::make_shared<SOCKS5RelayCodec>();
            tunnel.isStream = true;
            co_return tunnel;
        case Step::Kind::session: tunnel.session = step.session; co_return tunnel;
        case Step::Kind::watched: {
            step.watched->start(queue_);
            for (int i = 0; i < 6000 && step.watched->state().kind != net::ConnectionState::Kind::ready; ++i)
                co_await platform::runtime::sleepFor(std::chrono::milliseconds(10));
            if (step.control) step.control->start(queue_);
            tunnel.connection = step.watched;
            tunnel.codec = std::make_shared<SOCKS5RelayCodec>();
            tunnel.control = step.control;
            co_return tunnel;
        }
        case Step::Kind::peer: break;
        }
        auto connection = net::Connection::make(net::Endpoint::hostPort("127.0.0.1", peer_.port()), net::Parameters::udp());
        connection->start(queue_);
        for (int i = 0; i < 6000 && connection->state().kind != net::ConnectionState::Kind::ready; ++i)
            co_await platform::runtime::sleepFor(std::chrono::milliseconds(10));
        tunnel.connection = connection;
        tunnel.codec = std::make_shared<SOCKS5RelayCodec>();
        co_return tunnel;
    }

private:
    const RelayPeer& peer_;
    mutable std::mutex lock_;
    std::deque<Step> script_;
    std::vector<std::exception_ptr> unansweredEnds_;
    std::atomic<int> builds_{0};
    std::atomic<int> abandoned_{0};
    platform::runtime::SerialQueue queue_{"pump-test-relays"};
};

class TestLists final : public DNSPolicyLists {
public:
    std::optional<CompiledFilter> alwaysReal() const override { return AlwaysRealIPDomains::compile("real.muvelo.test"); }
    Names names() const override { return {{}, {"proxy.example.net"}}; }
};

struct PumpWorld {
    // First, so that it outlives the pump's idle timer and watchdog, which read it until they are cancelled.
    platform::runtime::testing::ManualClock manual;
    platform::log::testing::LogCapture logs{"debug"};
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    FakeIPAllocator allocator;
    ObservedResolvers observed;
    ProxyIPv6HealthTracker ipv6;
    ProxyUDPHealthTracker udpHealth;
    ProxyDeliveryHealthTracker delivery;
    DestinationAttributionCache attribution;
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"192.0.2.0/24"}, excluding);
    }};
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger rows{logging};
    ExtensionEventLogger events;
    // The settings a live relay builder opens its relays within: the defaults.
    ProxySettingsStore settingsStore;
    // The relay builders' session pools.
    ProxyConnectorPools pools;
    TrafficStats stats;
    TestLists lists;
    RelayPeer peer;
    ScriptedRelays relays{peer};
    // The system clock unless a test that steps time points it at `manual`.
    platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    // The real addresses of fake destinations that leave directly: none is known.
    testing::NamesBy names;
    // The builder of the pump's relays; the script when none.
    UDPRelayBuilder* builder = nullptr;
    // The throttle of relay errors; one of the world's own, on the manual clock.
    LogThrottle relayErrors{manual};

    ProxyProfileDTO proxy = [] {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "Edge";
        p.type = ProxyType::socks5;
        p.host = "proxy.example.net";
        p.port = 1080;
        return p;
    }();
    ProxySettings settings = [] {
        ProxySettings s;
        s.remoteDNSServer = "9.9.9.9";
        s.remoteDNSPort = 53;
        return s;
    }();
    std::optional<RuleStore::UDPFilterContext> filter;
    ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
    static constexpr const char* app = "com.pump.app";

    std::shared_ptr<UDPFlowSession> session;
    std::shared_ptr<UDPDatagramPump> pump;
    std::mutex pumpHandOver;

    UDPDatagramPump::Services services() {
        UDPDatagramPump::Services s;
        s.relays = builder ? builder : &relays;
        s.udpHealth = &udpHealth;
        s.ipv6Health = &ipv6;
        s.deliveryHealth = &delivery;
        s.allocator = &allocator;
        s.observedResolvers = &observed;
        s.localAddresses = &addresses;
        s.attribution = &attribution;
        s.rows = &rows;
        s.events = &events;
        s.stats = &stats;
        s.policyLists = &lists;
        s.relayErrors = &relayErrors;
        s.directRelay.attribution = nullptr;
        s.clock = clock;
        s.names = &names;
        s.groupFailures = std::shared_ptr<LiveFailureNotes>(std::shared_ptr<void>(), &groupFailures);
        return s;
    }
    // What the pump handed to the group tester.
    struct GroupFailures final : LiveFailureNotes {
        std::mutex lock;
        std::vector<std::pair<UUID, ProxyFailureWeight>> heard;
        void noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight) override {
            std::lock_guard guard(lock);
            heard.emplace_back(proxyID, weight);
        }
    } groupFailures;
    std::vector<std::pair<UUID, ProxyFailureWeight>> reportedGroupFailures() {
        std::lock_guard lock(groupFailures.lock);
        return groupFailures.heard;
    }

    void start() {
        UDPDatagramPump::Route route;
        route.proxy = proxy;
        route.failureBehavior = failureBehavior;
        route.filterContext = filter;
        route.settings = settings;
        route.attribution.bundleID = app;
        route.attribution.matchLevel = MatchLevel::exactPath;
        route.holder.keys = {app};
        route.asker = app;
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = app;
        // The carrier is made on the flow's queue: the lock hands it over to the test's thread.
        options.carriers = testing::carriersOf([this, route](const PlannedUDPRoute&, UDPFlowSession& s) {
            auto made = UDPDatagramPump::make(s, route, services());
            std::lock_guard lock(pumpHandOver);
            pump = made;
            return made;
        });
        session = UDPFlowSession::make(std::move(options));
        session->start();
        ASSERT_TRUE(testsupport::eventually([&] {
            std::lock_guard lock(pumpHandOver);
            return pump != nullptr;
        }));
    }

    // The pump's work reaches the world's loggers, trackers and relays: none of it may outlive them.
    ~PumpWorld() {
        if (session) session->end(FlowCloseReason::finished(), "test over");
        std::shared_ptr<UDPDatagramPump> made;
        {
            std::lock_guard lock(pumpHandOver);
            made = pump;
        }
        if (made) {
            made->stop("test over");
            EXPECT_TRUE(made->join(std::chrono::minutes(2))) << "the pump's work did not end";
        }
    }

    std::size_t linesWith(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Every line so far, for a failure's message.
    std::string transcript() const {
        std::string all;
        for (const auto& line : logs.texts()) all += line + "\n";
        return all;
    }
    bool waitForLine(const std::string& text) const {
        return testsupport::eventually([&] { return linesWith(text) > 0; });
    }
    std::vector<ConnectionLogDTO> rowsLogged(std::size_t count) {
        std::vector<ConnectionLogDTO> all;
        testsupport::eventually([&] {
            auto batch = platform::runtime::testsupport::blockOn(
                rows.drainLogs([](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
            all.insert(all.end(), batch.begin(), batch.end());
            return all.size() >= count;
        });
        return all;
    }
    // A relay that ended before it forwarded anything: the proxy is marked UDP-unhealthy, the app got nothing.
    void expectSilentRelayMarkedTheProxy() {
        EXPECT_TRUE(testsupport::eventually([&] { return udpHealth.isUnhealthy(proxy.id, Date::now()); })) << transcript();
        EXPECT_TRUE(waitForLine("UDP relay ended before it forwarded anything")) << transcript();
        EXPECT_TRUE(udp.app->received().empty());
    }
    std::vector<ExtensionEventDTO> eventsUntil(const std::string& title) {
        std::vector<ExtensionEventDTO> all;
        testsupport::eventually([&] {
            auto batch = platform::runtime::testsupport::blockOn(
                events.drainEvents([](const std::vector<ExtensionEventDTO>& logs) { return logs; }));
            all.insert(all.end(), batch.begin(), batch.end());
            return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.title == title; });
        });
        return all;
    }
};

} // namespace muvelo::pumptest
