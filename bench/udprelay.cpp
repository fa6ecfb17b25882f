// The UDP relays of a flow. Datagrams per second sent by the direct relay to a UDP echo on 127.0.0.1
// and written back into the app's flow, handed what the app wrote into its flow as a direct carrier
// hands it (the flow's reads completing on the relay's queue) and as a pass-through session hands it
// what it read from the flow, against a plain socket exchanging the same windows with the same echo
// (sendmmsg/recvmmsg); through the flow's SOCKS5 relay (the datagram pump) via dante on
// 127.0.0.1 to the same kind of echo, against a bare SOCKS5 UDP association to the same dante. Each
// is run several times, interleaved; the figures give the spread of the runs, and each ratio of the
// medians and over the runs paired nearest in time: on a loaded machine one run says little. Both
// sides use the same window, payload, echo and thread count on the app's side (one thread sending
// and waiting), and neither is pinned. Then the heap an idle pass-through session keeps, over the
// driver flow's own.

#include "bench/BenchSupport.h"
#include "bench/LoopbackSockets.h"

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/UDPCarrierReach.h"
#include "extension/udp/UDPDatagramPump.h"
#include "extension/udp/UDPFlowSession.h"
#include "extension/udp/testing/UDPCarrierFakes.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/EventLoop.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "tests/support/ProxyServerPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace pp = muvelo::platform::provider;
namespace transporttest = muvelo::transporttest;
using muvelo::Bytes;
using muvelo::DirectUDPRelay;

// What the carriers take from the program's graph: the bench's own connection log, event log, names
// for addresses, proxies' health and open-connection counts, relays over default settings, fake addresses,
// resolvers, rules and local addresses (none refreshed), a DNS-over-TCP forwarder over those settings, an
// interface directory (never started) and peers over it, a group tester of its own, no census and no registry
// (the tunnel never stops).
muvelo::ExtensionComposition::UDPCarrierParts benchCarrierParts() {
    static auto* const rows = new muvelo::ConnectionLogger(*new muvelo::ConnectionLogger::LoggingStateBox);
    static auto* const flowRows = new muvelo::ConnectionLoggerUDPRows(*rows);
    static auto* const settings = new muvelo::ProxySettingsStore();
    static auto* const events = new muvelo::ExtensionEventLogger();
    static auto* const pools = new muvelo::ProxyConnectorPools();
    static auto* const health = new muvelo::ProxyHealthTrackers();
    static auto* const openConnections = new muvelo::TrafficStats();
    static auto* const relays = new muvelo::ProxyUDPRelayBuilder(health->udp, *events, *settings, *pools);
    static auto* const attributions = new muvelo::DestinationAttributionCache();
    static auto* const fakeIPs = new muvelo::FakeIPAllocator();
    static auto* const observedResolvers = new muvelo::ObservedResolvers();
    static auto* const localAddresses = new muvelo::LocalInterfaceAddressStore();
    static auto* const fakeNames = new muvelo::DirectFakeNameResolver(*fakeIPs, *observedResolvers);
    static auto* const snapshot = new muvelo::RuleStoreSnapshot();
    static auto* const alwaysReal = new muvelo::AlwaysRealIPDomains();
    static auto* const lists = new muvelo::SnapshotDNSPolicyLists(*alwaysReal, *snapshot);
    static auto* const interfaces =
        new std::shared_ptr<muvelo::OutboundInterfaceDirectory>(muvelo::OutboundInterfaceDirectory::make());
    static auto* const peers = new muvelo::LiveUDPPeerDialer(**interfaces);
    static auto* const dnsOverTCP = new std::shared_ptr<muvelo::DNSOverTCPForwarder>(
        muvelo::ExtensionComposition::dnsOverTCPForwarder(
            std::shared_ptr<muvelo::ProxySettingsStore>(std::shared_ptr<void>(), settings),
            std::shared_ptr<muvelo::ProxyConnectorPools>(std::shared_ptr<void>(), pools), *attributions));
    // With no rule store: a relay through a proxy that could not be built is weighed by nobody's groups.
    static auto* const noStore = new muvelo::ExtensionComposition::LatePart<muvelo::RuleStore>();
    static auto* const groupTester = new std::shared_ptr<muvelo::ProxyGroupTester>(
        muvelo::ExtensionComposition::makeGroupTester(
            std::make_shared<muvelo::ExtensionComposition::detail::CompositionTasks>(),
            std::shared_ptr<muvelo::ProxySettingsStore>(std::shared_ptr<void>(), settings),
            std::shared_ptr<muvelo::ProxyConnectorPools>(std::shared_ptr<void>(), pools), *noStore));
    return {.rows = rows,
            .flowRows = flowRows,
            .relays = relays,
            .health = health,
            .openConnections = openConnections,
            .fakeIPs = fakeIPs,
            .fakeNames = fakeNames,
            .observedResolvers = observedResolvers,
            .localAddresses = localAddresses,
            .policyLists = lists,
            .attributions = attributions,
            .events = events,
            .dnsOverTCP = dnsOverTCP->get(),
            .interfaces = interfaces->get(),
            .peers = peers,
            .groupTester = *groupTester};
}

constexpr std::size_t kWindow = 16;        // datagrams in flight per iteration, few enough not to overrun loopback
constexpr std::size_t kDatagram = 100;     // bytes, a small request
constexpr std::int64_t kIterations = 4000;
constexpr std::int64_t kSOCKSIterations = 2000;
constexpr int kRepetitions = 9;

// One run (repetition) of a benchmark: when it started and the time per window, in the order they
// ran, so that each run of ours is set against the reference's run nearest it in time.
struct Round {
    std::chrono::steady_clock::time_point start;
    double nanosecondsPerWindow = 0;
};
std::map<std::string, std::vector<Round>>& rounds() {
    static std::map<std::string, std::vector<Round>> all;
    return all;
}

// Times the windows of one run; records it unless the run failed.
class RoundClock {
public:
    RoundClock(std::string name, benchmark::State& state)
        : name_(std::move(name)), state_(state), start_(std::chrono::steady_clock::now()) {}
    ~RoundClock() {
        if (state_.error_occurred() || state_.iterations() == 0) return;
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start_;
        rounds()[name_].push_back({start_, took.count() / static_cast<double>(state_.iterations())});
    }

private:
    std::string name_;
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

sockaddr_in udpRelayLoopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The app's side of our flows counts the replies and keeps none, as the plain socket does: the driver
// would otherwise keep every one, its memory growing on the relay's thread for the whole run.
pp::testing::TestFlowOptions countingApp() {
    pp::testing::TestFlowOptions options;
    options.keepReceived = false;
    return options;
}

// A UDP echo on 127.0.0.1 answering batch by batch with recvmmsg/sendmmsg on a thread of its own.
class UDPRelayBatchEcho {
public:
    UDPRelayBatchEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = udpRelayLoopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPRelayBatchEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        constexpr std::size_t batch = 64;
        std::vector<std::vector<char>> buffers(batch, std::vector<char>(2048));
        std::vector<iovec> vectors(batch);
        std::vector<sockaddr_in> peers(batch);
        std::vector<mmsghdr> messages(batch);
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            for (std::size_t i = 0; i < batch; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &peers[i];
                messages[i].msg_hdr.msg_namelen = sizeof peers[i];
            }
            const int got = ::recvmmsg(fd_, messages.data(), batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) continue;
            for (int i = 0; i < got; ++i) vectors[i].iov_len = messages[i].msg_len;
            ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(got), 0);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A side's windows over a connected UDP socket: kWindow copies of `out` sent at once, then read back
// until all kWindow replies came (false when one is lost: the socket's receive time-out ran out).
class SocketWindows {
public:
    SocketWindows(int fd, std::vector<char> out)
        : fd_(fd), out_(std::move(out)), in_(kWindow, std::vector<char>(2048)),
          outVectors_(kWindow, iovec{out_.data(), out_.size()}), inVectors_(kWindow), sends_(kWindow), receives_(kWindow) {
        for (std::size_t i = 0; i < kWindow; ++i) {
            sends_[i].msg_hdr.msg_iov = &outVectors_[i];
            sends_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    SocketWindows(const SocketWindows&) = delete;
    SocketWindows& operator=(const SocketWindows&) = delete;

    bool operator()() {
        ::sendmmsg(fd_, sends_.data(), kWindow, 0);
        for (std::size_t received = 0; received < kWindow;) {
            for (std::size_t i = 0; i < kWindow; ++i) {
                inVectors_[i] = {in_[i].data(), in_[i].size()};
                receives_[i] = {};
                receives_[i].msg_hdr.msg_iov = &inVectors_[i];
                receives_[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd_, receives_.data(), kWindow - received, MSG_WAITFORONE, nullptr);
            if (got <= 0) return false;
            received += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::vector<char> out_;
    std::vector<std::vector<char>> in_;
    std::vector<iovec> outVectors_, inVectors_;
    std::vector<mmsghdr> sends_, receives_;
};

void BM_PlainSocketEcho(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = udpRelayLoopback(echo.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    SocketWindows window(fd, std::vector<char>(kDatagram, 'u'));
    // A first window untimed, as the relay's (which dials its peer with it).
    if (!window()) return state.SkipWithError("a datagram was lost");
    {
        RoundClock round("BM_PlainSocketEcho", state);
        for (auto _ : state) {
            if (!window()) {
                state.SkipWithError("a datagram was lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    ::close(fd);
}
BENCHMARK(BM_PlainSocketEcho)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime();

// The app's flow read as a direct carrier reads it: its completions bound to the relay's queue, each
// batch handed to the relay there, in runs to one peer. Reads until the flow's read side closes.
class FlowToRelay : public std::enable_shared_from_this<FlowToRelay> {
public:
    FlowToRelay(std::shared_ptr<pp::AppProxyUDPFlow> flow, std::shared_ptr<DirectUDPRelay> relay)
        : flow_(std::move(flow)), relay_(std::move(relay)) {
        flow_->bindCompletionQueue(relay_->queue());
    }
    void readNext() {
        flow_->readDatagrams([self = shared_from_this()](std::optional<std::vector<Bytes>> datagrams,
                                                         std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                                         std::optional<pp::ProviderError> error) {
            if (error || !datagrams || !endpoints) return;
            {
                muvelo::DirectUDPRelaySendRun run;
                muvelo::UDPFlowCarrier::forEachHostDatagram(
                    *datagrams, *endpoints, [&](Bytes& datagram, const std::string& host, std::uint16_t port) {
                        run.add(self->relay_, std::move(datagram), host, port, std::nullopt,
                                DirectUDPRelay::PeerBinding::unbound(), muvelo::TrafficLane::route);
                        return true;
                    });
            }
            self->readNext();
        });
    }

private:
    const std::shared_ptr<pp::AppProxyUDPFlow> flow_;
    const std::shared_ptr<DirectUDPRelay> relay_;
};

// The relay alone, driven as the program drives it: the app writes each window into its flow, whose
// reads complete on the relay's queue and hand the relay every batch there.
void BM_DirectUDPRelayEcho(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp(countingApp());
    std::promise<std::optional<pp::ProviderError>> opened;
    udp.flow->open(std::nullopt, [&](std::optional<pp::ProviderError> e) { opened.set_value(e); });
    if (opened.get_future().get()) {
        state.SkipWithError("the flow did not open");
        return;
    }
    auto relay = DirectUDPRelay::make(
        udp.flow, "bench.udp",
        muvelo::platform::runtime::EventLoop::sharedQueue(muvelo::platform::runtime::EventLoop::next()), nullptr, nullptr);
    std::make_shared<FlowToRelay>(udp.flow, relay)->readNext();
    const pp::HostEndpoint destination{"127.0.0.1", std::to_string(echo.port())};
    const Bytes datagram(kDatagram, 'u');
    std::size_t expected = 0;
    const auto window = [&] {
        for (std::size_t i = 0; i < kWindow; ++i) udp.app->send(datagram, destination);
        expected += kWindow;
        return udp.app->waitForReceived(expected, std::chrono::seconds(10));
    };
    // Ends the reads (their completion lets the reader go) and the relay's peers.
    const auto finish = [&] {
        udp.flow->closeRead(std::nullopt);
        relay->cancel();
    };
    // The first window dials the peer: untimed.
    if (!window()) {
        finish();
        return state.SkipWithError("a datagram was lost");
    }
    {
        RoundClock round("BM_DirectUDPRelayEcho", state);
        for (auto _ : state) {
            if (!window()) {
                state.SkipWithError("a datagram was lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    finish();
}
BENCHMARK(BM_DirectUDPRelayEcho)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime();

constexpr const char* kPassThroughApp = "com.muvelo.bench.passthrough";

// The same windows as a pass-through session carries them: the app's datagrams read from its flow by
// the session and handed to the direct relay, the carriers made as the program makes them.
void BM_PassThroughSessionEcho(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp(countingApp());
    muvelo::UDPFlowSession::Options options;
    options.flow = udp.flow;
    options.bundleID = kPassThroughApp;
    options.carriers =
        std::make_shared<const muvelo::UDPCarriers>(muvelo::ExtensionComposition::udpCarrierSeams(benchCarrierParts()));
    auto session = muvelo::UDPFlowSession::make(std::move(options));
    session->start();
    const pp::HostEndpoint destination{"127.0.0.1", std::to_string(echo.port())};
    const Bytes datagram(kDatagram, 'u');
    std::size_t expected = 0;
    const auto window = [&] {
        for (std::size_t i = 0; i < kWindow; ++i) udp.app->send(datagram, destination);
        expected += kWindow;
        return udp.app->waitForReceived(expected, std::chrono::seconds(10));
    };
    // The first window makes the carrier and dials the peer: untimed.
    if (!window()) {
        session->end(muvelo::FlowCloseReason::finished(), "bench over");
        return state.SkipWithError("a datagram was lost");
    }
    {
        RoundClock round("BM_PassThroughSessionEcho", state);
        for (auto _ : state) {
            if (!window()) {
                state.SkipWithError("a datagram was lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    session->end(muvelo::FlowCloseReason::finished(), "bench over");
}
BENCHMARK(BM_PassThroughSessionEcho)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime();

// ---- Through the SOCKS5 relay ----

constexpr const char* kEchoName = "echo.muvelo.test";
constexpr const char* kApp = "com.muvelo.bench.udp";

// dante on 127.0.0.1, resolving the echo's name to 127.0.0.1 by a hosts file of its own (root only).
struct BenchDante {
    transporttest::TempDir dir;
    transporttest::DanteServer server{dir, false, std::string("127.0.0.1 ") + kEchoName + "\n"};
    bool usable() const { return server.process && server.running; }
};

// Made on first use; main stops it once the benchmarks are over (else every run leaves a danted).
std::unique_ptr<BenchDante>& danteSlot() {
    static std::unique_ptr<BenchDante> shared;
    return shared;
}

BenchDante& dante() {
    auto& shared = danteSlot();
    if (!shared) shared = std::make_unique<BenchDante>();
    return *shared;
}

std::string skipReasonWithoutDante() {
    if (::geteuid() != 0) return "dante resolves the echo's name from a hosts file of its own, which needs root";
    if (!dante().usable()) return "danted did not start (scripts/setup installs dante-server)";
    return {};
}

bool readExactly(int fd, std::uint8_t* into, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::recv(fd, into + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The reference: a SOCKS5 UDP association made by hand (no authentication), each window of datagrams
// framed with the request header naming the echo by name and sent to dante's relay with sendmmsg.
void BM_BareSOCKS5Echo(benchmark::State& state) {
    if (const auto reason = skipReasonWithoutDante(); !reason.empty()) return state.SkipWithError(reason.c_str());
    UDPRelayBatchEcho echo;
    const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in proxy = udpRelayLoopback(dante().server.port);
    timeval patience{10, 0};
    ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::uint8_t greeting[] = {5, 1, 0};
    const std::uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    std::uint8_t answer[10] = {};
    if (::connect(control, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 ||
        ::send(control, greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting || !readExactly(control, answer, 2) ||
        answer[1] != 0 || ::send(control, associate, sizeof associate, MSG_NOSIGNAL) != sizeof associate ||
        !readExactly(control, answer, 10) || answer[1] != 0 || answer[3] != 1) {
        ::close(control);
        return state.SkipWithError("dante refused the UDP association");
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, answer + 4, 4);
    std::memcpy(&relay.sin_port, answer + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    const std::string name = kEchoName;
    std::vector<char> out{0, 0, 0, 3, static_cast<char>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<char>(echo.port() >> 8));
    out.push_back(static_cast<char>(echo.port() & 0xff));
    out.insert(out.end(), kDatagram, 'u');
    SocketWindows window(fd, std::move(out));
    {
        RoundClock round("BM_BareSOCKS5Echo", state);
        for (auto _ : state) {
            if (!window()) {
                state.SkipWithError("a datagram was lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    ::close(fd);
    ::close(control);
}
BENCHMARK(BM_BareSOCKS5Echo)->Iterations(kSOCKSIterations)->Repetitions(kRepetitions)->UseRealTime();

// Ours: a flow's datagrams to a fake address of the echo's name, handed to the flow's datagram pump
// in windows as the session hands it each batch the app wrote; the pump's SOCKS5 relay through the
// same dante carries them, and the replies are written back into the flow.
void BM_SOCKS5UDPRelayEcho(benchmark::State& state) {
    if (const auto reason = skipReasonWithoutDante(); !reason.empty()) return state.SkipWithError(reason.c_str());
    UDPRelayBatchEcho echo;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp(countingApp());
    muvelo::FakeIPAllocator allocator;
    muvelo::ProxyUDPHealthTracker health;
    muvelo::ExtensionEventLogger events;
    muvelo::ProxySettingsStore settings;
    muvelo::ProxyConnectorPools pools;
    muvelo::ProxyUDPRelayBuilder builder(health, events, settings, pools);

    muvelo::UDPDatagramPump::Route route;
    route.proxy.id = muvelo::UUID::random();
    route.proxy.name = "bench-dante";
    route.proxy.type = muvelo::ProxyType::socks5;
    route.proxy.host = "127.0.0.1";
    route.proxy.port = dante().server.port;
    route.settings = muvelo::ProxySettings{};
    route.attribution.bundleID = kApp;
    route.attribution.matchLevel = muvelo::MatchLevel::exactPath;
    route.holder.keys = {kApp};
    route.asker = kApp;
    // The rest as the program hands them.
    muvelo::UDPDatagramPump::Services services =
        muvelo::ExtensionComposition::udpCarrierSeams(benchCarrierParts()).pump;
    muvelo::ProxyIPv6HealthTracker ipv6;
    muvelo::ProxyDeliveryHealthTracker delivery;
    muvelo::ConnectionLogger::LoggingStateBox logging;
    muvelo::ConnectionLogger rows{logging};
    muvelo::TrafficStats stats;
    services.relays = &builder;
    services.udpHealth = &health;
    services.ipv6Health = &ipv6;
    services.deliveryHealth = &delivery;
    services.rows = &rows;
    services.events = &events;
    services.stats = &stats;
    services.allocator = &allocator;
    services.directRelay.attribution = nullptr;

    std::mutex handOver;
    std::shared_ptr<muvelo::UDPDatagramPump> pump;
    muvelo::UDPFlowSession::Options options;
    options.flow = udp.flow;
    options.bundleID = kApp;
    options.carriers = muvelo::testing::carriersOf([&](const muvelo::PlannedUDPRoute&, muvelo::UDPFlowSession& s) {
        auto made = muvelo::UDPDatagramPump::make(s, route, services);
        std::lock_guard lock(handOver);
        pump = made;
        return made;
    });
    auto session = muvelo::UDPFlowSession::make(std::move(options));
    session->start();
    const auto madeBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard lock(handOver);
            if (pump) break;
        }
        if (std::chrono::steady_clock::now() > madeBy) return state.SkipWithError("the session made no pump");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string fake = allocator.allocate(kEchoName, {kApp}, std::nullopt, muvelo::Date::now())->text();
    const pp::HostEndpoint destination{fake, std::to_string(echo.port())};
    const Bytes datagram(kDatagram, 'u');
    // The first datagram builds the relay.
    pump->carryDatagrams({datagram}, {destination});
    std::size_t expected = 1;
    if (!udp.app->waitForReceived(expected, std::chrono::seconds(30))) {
        session->end(muvelo::FlowCloseReason::finished(), "bench over");
        return state.SkipWithError("the relay through dante did not answer");
    }
    {
        RoundClock round("BM_SOCKS5UDPRelayEcho", state);
        for (auto _ : state) {
            pump->carryDatagrams(std::vector<Bytes>(kWindow, datagram), std::vector<pp::HostEndpoint>(kWindow, destination));
            expected += kWindow;
            if (!udp.app->waitForReceived(expected, std::chrono::seconds(10))) {
                state.SkipWithError("a datagram was lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    session->end(muvelo::FlowCloseReason::finished(), "bench over");
    pump->stop("bench over");
    pump->join(std::chrono::seconds(30));
}
BENCHMARK(BM_SOCKS5UDPRelayEcho)->Iterations(kSOCKSIterations)->Repetitions(kRepetitions)->UseRealTime();

// ---- Heap per idle session ----

constexpr int kIdleSessions = 400;
double gSessionHeap = 0, gFlowHeap = 0;

// The heap that idle pass-through sessions keep, each after one datagram to the echo and its reply
// (one peer socket, its receive pending): over the same number of the driver's flows opened alone,
// measured first in the same run. Each is the growth over the second half: the first half also
// makes what every event loop makes once (its datagram read area among them).
void BM_IdleUDPSessionHeap(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    pp::testing::TestFlowDriver driver;
    const pp::HostEndpoint destination{"127.0.0.1", std::to_string(echo.port())};
    for (auto _ : state) {
        std::vector<pp::testing::TestFlowDriver::UDP> bare;
        double before = 0;
        for (int i = 0; i < kIdleSessions; ++i) {
            if (i == kIdleSessions / 2) before = muvelo::bench::heapBytes();
            bare.push_back(driver.udp());
            std::promise<void> opened;
            bare.back().flow->open(std::nullopt, [&](std::optional<pp::ProviderError>) { opened.set_value(); });
            opened.get_future().get();
        }
        gFlowHeap = (muvelo::bench::heapBytes() - before) / (kIdleSessions - kIdleSessions / 2);

        std::vector<pp::testing::TestFlowDriver::UDP> flows;
        std::vector<std::shared_ptr<muvelo::UDPFlowSession>> sessions;
        flows.reserve(kIdleSessions);
        sessions.reserve(kIdleSessions);
        // As the program makes them: a DNS route reaches the forwarder, resolvers and addresses.
        const auto carriers = std::make_shared<const muvelo::UDPCarriers>(
            muvelo::ExtensionComposition::udpCarrierSeams(benchCarrierParts()));
        for (int i = 0; i < kIdleSessions; ++i) {
            if (i == kIdleSessions / 2) before = muvelo::bench::heapBytes();
            flows.push_back(driver.udp());
            muvelo::UDPFlowSession::Options options;
            options.flow = flows.back().flow;
            options.bundleID = kApp;
            options.carriers = carriers;
            sessions.push_back(muvelo::UDPFlowSession::make(std::move(options)));
            sessions.back()->start();
            flows.back().app->send(Bytes(kDatagram, 'u'), destination);
            if (!flows.back().app->waitForReceived(1, std::chrono::seconds(30))) {
                state.SkipWithError("a session's datagram was not answered");
                break;
            }
        }
        gSessionHeap = (muvelo::bench::heapBytes() - before) / (kIdleSessions - kIdleSessions / 2) - gFlowHeap;
        state.counters["heap_per_session"] = gSessionHeap;
        state.counters["heap_per_driver_flow"] = gFlowHeap;
        for (auto& session : sessions) session->end(muvelo::FlowCloseReason::finished(), "bench over");
    }
}
BENCHMARK(BM_IdleUDPSessionHeap)->Iterations(1)->UseRealTime();

// The figures of the runs: each benchmark's rate over its runs (least, median, most), and each ratio
// of ours to its reference twice: of the medians, and over the pairs of runs made nearest in time
// (each of ours with the reference's run just before or after it), which a busy spell of the
// machine meets on both sides.
class MedianRatioReporter final : public muvelo::bench::RatioReporter {
public:
    MedianRatioReporter() : RatioReporter({}) {}
    void Finalize() override {
        RatioReporter::Finalize();
        spread("BM_PlainSocketEcho");
        spread("BM_DirectUDPRelayEcho");
        ratio("direct UDP relay datagrams/s / plain recvmmsg/sendmmsg echo datagrams/s", "BM_DirectUDPRelayEcho",
              "BM_PlainSocketEcho", 0.7);
        spread("BM_PassThroughSessionEcho");
        ratio("pass-through session datagrams/s / plain recvmmsg/sendmmsg echo datagrams/s", "BM_PassThroughSessionEcho",
              "BM_PlainSocketEcho", 0.7);
        spread("BM_BareSOCKS5Echo");
        spread("BM_SOCKS5UDPRelayEcho");
        ratio("SOCKS5 UDP relay datagrams/s / bare SOCKS5 UDP client datagrams/s via the same dante",
              "BM_SOCKS5UDPRelayEcho", "BM_BareSOCKS5Echo", 0.8);
        if (gSessionHeap != 0)
            std::cout << "heap per idle UDP pass-through session: " << gSessionHeap / 1024 << " KiB (goal <= 4 KiB), "
                      << gSessionHeap / gFlowHeap << "x the driver flow's own " << gFlowHeap / 1024 << " KiB\n";
    }

private:
    struct Spread {
        double least = 0, median = 0, most = 0;
    };
    static Spread spreadOf(std::vector<double> values) {
        if (values.empty()) return {};
        std::sort(values.begin(), values.end());
        const std::size_t middle = values.size() / 2;
        const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        return {values.front(), median, values.back()};
    }
    static double perSecond(double nanosecondsPerWindow) { return kWindow * 1e9 / nanosecondsPerWindow; }

    static void spread(const std::string& name) {
        std::vector<double> rates;
        for (const auto& round : rounds()[name]) rates.push_back(perSecond(round.nanosecondsPerWindow));
        if (rates.empty()) return;
        const auto s = spreadOf(rates);
        std::cout << name << " datagrams/s over " << rates.size() << " runs: min " << s.least << ", median " << s.median
                  << ", max " << s.most << "\n";
    }

    static void ratio(const char* what, const std::string& ours, const std::string& reference, double goal) {
        const auto& mine = rounds()[ours];
        const auto& theirs = rounds()[reference];
        if (mine.empty() || theirs.empty()) return;
        std::vector<double> mineTimes, theirTimes, paired;
        for (const auto& r : mine) mineTimes.push_back(r.nanosecondsPerWindow);
        for (const auto& r : theirs) theirTimes.push_back(r.nanosecondsPerWindow);
        for (const auto& r : mine) {
            const auto nearest = std::min_element(theirs.begin(), theirs.end(), [&](const Round& a, const Round& b) {
                return std::chrono::abs(a.start - r.start) < std::chrono::abs(b.start - r.start);
            });
            paired.push_back(nearest->nanosecondsPerWindow / r.nanosecondsPerWindow);
        }
        const auto p = spreadOf(paired);
        // Datagrams per second are the inverse of the time per window: the reference's time over ours.
        std::cout << what << " (medians): " << spreadOf(theirTimes).median / spreadOf(mineTimes).median << " (goal >= "
                  << goal << "); over the runs paired in time: min " << p.least << ", median " << p.median << ", max "
                  << p.most << "\n";
    }
};

} // namespace

int main(int argc, char** argv) {
    // Interleaved, so that a busy spell of the machine falls on both.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    MedianRatioReporter reporter;
    const int result = muvelo::bench::runBenchmarks(count, arguments.data(), &reporter);
    danteSlot().reset();
    return result;
}
