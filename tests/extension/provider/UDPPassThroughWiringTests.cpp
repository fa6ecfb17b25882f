/*
 * Sends UDP flows through a NewFlowIntake joined to the pass-through policy and checks where each
 * one ends: handed back to the system, passed through, or refused. WiringWorld owns the process
 * table, sockets, clock, census and plan, and the intake from make() points into them, so the
 * world must outlive the intake. A flow the plan takes goes through WiringIntakeSeams to a
 * UDPFlowEntry, whose session start records it in `started` or closes it. A flow the policy passes
 * through reaches `started` by the wiring's own callback, so one list shows both paths. The first
 * test varies version, sender, socket and plan one flow at a time; the second counts declines over
 * many flows.
 */
#include "extension/provider/UDPPassThroughWiring.h"

#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/WakeWindow.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/udp/UDPFlowEntry.h"
#include "extension/udp/testing/FakeUDPPlanning.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "shared/model/ProxyProfileDTO.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/AuditTokens.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

// The one process WiringWorld puts in its table; a token with this pid belongs to a living sender.
constexpr std::int32_t wiringSenderPID = 4242;
// Deliberately never added to the table, so processGone answers true for it and the exited-sender
// case can be reached.
constexpr std::int32_t wiringExitedPID = 5151;

// The sender's one UDP socket (fd 3) on the flow's local port 51000.
struct WiringSocket {
    // Family and address use are separate because an AF_INET6 socket can also carry IPv4: the
    // test's ipv6ToIPv4 is AF_INET6 with usesIPv4. The defaults describe an unconnected IPv4
    // socket.
    int family = AF_INET;
    std::uint8_t uses = SocketInfo::usesIPv4;
    // Kept in host byte order here; WiringWorld converts it when it fills the SocketInfo.
    std::uint16_t remotePort = 0;  // 0: not connected
};

// The intake's other seams as a provider without DNS redirection, own measurements or system proxy
// gives them; the plan is the world's, and a taken UDP flow goes to `startUDP`.
class WiringIntakeSeams final : public FlowIntakeHost, public FlowPlans, public FlowSenderChecks, public TakenFlowStarts {
public:
    WiringIntakeSeams(const FlowPlan& plan, std::function<void(NewFlowIntake::UDPFlow)> startUDP)
        : plan_(plan), startUDP_(std::move(startUDP)) {}

    ProxySettings settings() const override {
        ProxySettings settings;
        settings.dnsRedirectMode = DNSRedirectMode::off;
        return settings;
    }
    // Says yes whatever the key, so no log line the tests look for is held back through this seam.
    bool shouldLogNoisy(std::string_view) override { return true; }
    bool servesLocalProxy() const override { return false; }
    // Sender, name and flag are ignored: every flow gets the world's plan as it stands at the time
    // of the call.
    FlowPlan plan(FlowPlans::Token, std::optional<std::string_view>, bool) override { return plan_; }
    std::optional<std::set<std::string>> holderKeys(FlowPlans::Token) override { return std::nullopt; }
    OwnMeasurementMatch ownMeasurement(MeasurementFlowSource, std::optional<std::string_view>,
                                       std::optional<std::string_view>, std::optional<std::int64_t>) override {
        return OwnMeasurementMatch::none;
    }
    bool udpOwnMeasurement(MeasurementFlowSource, std::optional<std::string_view>, std::optional<std::string_view>,
                           std::optional<std::int64_t>) override {
        return false;
    }
    SystemProxyEndpoints systemProxyEndpoints() override { return {}; }
    bool isOwnApp(FlowSenderChecks::Token) override { return false; }
    std::optional<std::string> executablePath(FlowSenderChecks::Token) override { return std::nullopt; }
    bool isLocalProxySender(std::uint16_t, FlowSenderChecks::Token) override { return false; }
    void identifyAtOnce(platform::provider::AppProxyFlow&, FlowSenderChecks::Token, std::optional<std::string_view>) override {}
    void startRelay(TCPRelayStart) override {}
    void startSystemProxyHandOn(NewFlowIntake::TCPFlow) override {}
    // Hands on the flow alone and drops the rest of the take, because udpStart builds its own
    // decision from the world's plannedRoute.
    void startUDPFlow(UDPFlowTake take) override { startUDP_(std::move(take.flow)); }
    bool recordsDirectFlows() const override { return false; }
    void recordDirectFlow(DirectFlowNote) override {}

private:
    // A reference to the world's plan, not a copy, so a test may still change shouldHandle after
    // make(). The world has to live longer than this object.
    const FlowPlan& plan_;
    std::function<void(NewFlowIntake::UDPFlow)> startUDP_;
};

// A machine with one sending process, a wake window on a hand-set clock, and the intake wired to
// the pass-through policy and the UDP flow entry as the provider wires them.
struct WiringWorld {
    // Declared before `identity`, which keeps a pointer to this table and reads `sockets` through
    // a lambda; members are destroyed in reverse order, so the identity goes first.
    FakeProcessTable processes;
    std::vector<SocketInfo> sockets;
    std::unique_ptr<SenderIdentity> identity;
    // Nanoseconds: the clock starts at 1000 s and moves only when a test adds to it.
    std::uint64_t now = 1'000'000'000'000ULL;
    // The lambda captures this, as do those made in the constructor and in make(), so a world must
    // stay where it was built and not be copied or moved.
    WakeWindow window{[this] { return now; }};
    UDPDeclineCensus census;
    // Decides only whether the intake takes the flow; where a taken flow goes is plannedRoute's
    // business.
    FlowPlan plan;
    // Read when a taken flow arrives, not when make() runs, so it can be set at any time before
    // handleUDP.
    FlowRoute plannedRoute = FlowRoute::direct();
    // bundle id and label of each pass-through session started.
    std::vector<std::pair<std::string, std::string>> started;
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    // The loader returns a snapshot of empty lists whatever names it is given, which keeps the
    // cases independent of the interfaces on the machine that runs them.
    LocalInterfaceAddressStore addresses{
        [](const std::vector<std::string>&) { return LocalInterfaceAddressSnapshot::fromTexts({}, {}, {}); }};
    FakeIPAllocator fakeIPs;
    FilterFlowSenders filterSenders{FilterFlowSenders::uptime()};

    // Without a socket the sender still exists but has no descriptors, so the socket checks find
    // nothing to judge it by.
    explicit WiringWorld(std::optional<WiringSocket> socket) {
        FakeProcess sender;
        sender.pid = wiringSenderPID;
        sender.executable = "/usr/bin/sender";
        if (socket) {
            // The number in this link text must equal the inode set below: on Linux that number is
            // how a process's descriptor is tied to its row in the socket table.
            sender.descriptors.emplace_back(3, "socket:[9001]");
            SocketInfo info;
            info.kind = SocketInfo::kindInternet;
            info.protocol = IPPROTO_UDP;
            info.family = socket->family;
            info.addressFlags = socket->uses;
            // Ports are stored in network byte order, so on a little-endian machine 51000 (0xC738)
            // is held as 0x38C7. Zero stays zero, which keeps "not connected" recognisable in
            // foreignPort.
            info.localPort = htons(51000);
            info.foreignPort = htons(socket->remotePort);
            info.inode = 9001;
            sockets.push_back(info);
        }
        processes.add(sender);
        SenderIdentity::Sources sources;
        sources.table = &processes.table();
        // Builds a new table from `sockets` at each query, so a later change to the vector would
        // be seen.
        sources.sockets = [this] { return SocketTable(sockets); };
        identity = std::make_unique<SenderIdentity>(std::move(sources));
    }

    // Builds an intake whose parts all refer back to this world: the window, census and identity
    // by plain pointer, the addresses and senders by reference. The version is the only input, as
    // it selects which of the policy's version-bound checks run.
    NewFlowIntake make(SystemVersion version) {
        // Records the session instead of opening one, and lets the flow pointer go. It is copied
        // into both the policy's wiring and udpStart, so in the results only the label tells which
        // of the two started a flow.
        auto start = [this](UDPPassThroughWiring::UDPFlowPtr, std::string bundleID, std::string label) {
            started.emplace_back(std::move(bundleID), std::move(label));
        };
        UDPPassThroughWiring wiring;
        wiring.version = version;
        wiring.wakeWindow = &window;
        UDPSenderSocketChecks::Sources checks;
        checks.identity = identity.get();
        // A clock that stands still: no time passes between one socket check and the next.
        checks.uptimeNanoseconds = [] { return std::uint64_t{0}; };
        wiring.sockets = std::make_shared<const UDPSenderSocketChecks>(std::move(checks));
        // Asks the same table that the identity reads, so both agree on which processes are alive.
        wiring.processGone = [this](std::int32_t pid) { return processes.table().isGone(pid); };
        wiring.census = &census;
        wiring.censusLine.executablePath = [](std::span<const std::uint8_t>) { return std::optional<std::string>(); };
        // The census line counts sockets through the same identity as the policy's checks, so what
        // is logged and what was decided rest on the same sockets.
        wiring.censusLine.census = [this](std::int32_t pid, std::uint16_t port) {
            return identity->countUDPSockets(pid, port);
        };
        wiring.censusLine.uptimeNanoseconds = [] { return std::uint64_t{0}; };
        wiring.startPassThrough = start;

        // Takes the place of the provider's UDP start: for each taken flow it makes a planning
        // source that answers with one prepared decision, and a fresh UDPFlowEntry to carry it
        // out.
        auto udpStart = [this, start](NewFlowIntake::UDPFlow flow) {
            auto planning = std::make_shared<testing::FakeUDPPlanningSources>();
            FlowDecision decision;
            decision.route = plannedRoute;
            // Fixed, whatever identifier the flow carries, so a plan-taken flow shows this bundle
            // id in `started`.
            decision.bundleID = "org.example.app";
            planning->decision = decision;
            // A session passes a pass-through plan on; no other carrier is made here, so the rest are
            // refused as the session refuses a plan without a carrier.
            class PassingOn final : public UDPFlowStarts {
            public:
                explicit PassingOn(decltype(start) passOn) : passOn_(std::move(passOn)) {}
                void countRefused(const TrafficAttribution&, std::optional<std::string>) override {}
                void logRow(ConnectionLogDTO) override {}
                std::shared_ptr<FlowTrafficMeter> meter(const FlowDecision&, std::optional<std::string>) override {
                    return nullptr;
                }
                // The label comes from the route the entry planned, which is how the direct case
                // gets "Direct UDP pass-through"; the policy's own labels never come this way.
                void startSession(UDPFlowSession::Options options) override {
                    if (std::holds_alternative<UDPCarriage::PassThrough>(options.route.carriage.value)) {
                        passOn_(options.flow, options.bundleID, options.route.label);
                    } else {
                        closeRefused(*options.flow);
                    }
                }

            private:
                decltype(start) passOn_;
            };
            UDPFlowEntry::Seams entry;
            entry.planning = planning;
            entry.starts = std::make_shared<PassingOn>(start);
            entry.udpHealth = &udpHealth;
            entry.events = &events;
            const UDPFlowEntry flowEntry(std::move(entry));
            // Waits for the handling to finish, because flowEntry is a local that must outlive it
            // and the test reads `started` as soon as handleUDP returns.
            platform::runtime::testsupport::blockOn(flowEntry.handle(std::move(flow)));
        };
        // One object plays all four intake roles. The intake shares ownership of it, so it stays
        // alive after make() returns.
        auto seams = std::make_shared<WiringIntakeSeams>(plan, std::move(udpStart));
        return NewFlowIntake({.host = seams,
                              .plans = seams,
                              .senders = seams,
                              .starts = seams,
                              .localAddresses = addresses,
                              .fakeIPs = fakeIPs,
                              .filterSenders = filterSenders,
                              .udpPolicy = std::make_shared<UDPPassThroughPolicy>(
                                  udpPassThroughEnvironment(std::move(wiring)))});
    }
};

// Only the pid varies. It is what links a flow to the process table, and through it to the
// sender's socket.
Bytes wiringToken(std::int32_t pid) {
    return testsupport::fakeAuditTokenAs(pid, 0, 502);
}

// The profile itself supports both protocols, so the case that uses it is refused for want of a
// UDP carrier in this world, not because of the profile's settings.
SharedProxyProfile wiringProxy() {
    ProxyProfileDTO proxy;
    proxy.name = "Edge";
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.type = ProxyType::vless;
    proxy.supportedProtocols = SupportedProtocols::both;
    return SharedProxyProfile(std::move(proxy));
}

TEST(UDPPassThroughWiring, EachUDPFlowThroughTheIntake) {
    // handedBack means handleUDP returned false and the flow was left alone. The other two return
    // true: passedThrough adds one session to `started`, refused adds none and closes the flow's
    // write side.
    enum class Fate { handedBack, passedThrough, refused };
    struct Case {
        std::string name;
        // The "reported version" of the case names. None of the version-bound checks run on it, so
        // the DNS, wake-window and IPv6 cases that keep it are handed back, while the
        // exited-sender check still applies.
        SystemVersion version{99, 0, 0};
        std::string signing = "org.example.app";
        std::int32_t pid = wiringSenderPID;
        std::optional<WiringSocket> socket = std::nullopt;
        bool planTakes = false;
        FlowRoute route = FlowRoute::direct();
        // The port is the one `connected` names as its remote port, so that socket counts as
        // connected to this destination; the case with 4501 misses by one.
        HostEndpoint initial{"192.0.2.8", "4500"};
        bool wakeNoted = false;
        Fate fate;
        std::pair<std::string, std::string> session{};  // bundle id, label when passed through
        std::int64_t windowRelayed = 0;
        std::int64_t windowDeclined = 0;
    };
    const WiringSocket connected{AF_INET, SocketInfo::usesIPv4, 4500};
    const WiringSocket ipv6ToIPv4{AF_INET6, SocketInfo::usesIPv4, 0};
    // Most cases have a neighbour that differs in one respect, so a failure points at one
    // condition. The IPv6 socket cases show that the versions are not a plain range: 26.6.1 and
    // 27.0.0 pass the flow through, 26.6.2 and 99 do not.
    const std::vector<Case> cases = {
        {.name = "no rule and nothing holds", .fate = Fate::handedBack},
        {.name = "taken by plan, routed direct",
         .planTakes = true,
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "Direct UDP pass-through"}},
        {.name = "taken by plan, proxy without a UDP carrier here",
         .planTakes = true,
         .route = FlowRoute::proxy(wiringProxy()),
         .fate = Fate::refused},
        {.name = "taken by plan, blocked", .planTakes = true, .route = FlowRoute::block(), .fate = Fate::refused},
        {.name = "DNS on 15.4",
         .version = {15, 4, 0},
         .initial = {"192.0.2.53", "53"},
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "Declined DNS pass-through"}},
        {.name = "NTP on 15.6",
         .version = {15, 6, 0},
         .initial = {"192.0.2.123", "123"},
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "Declined NTP pass-through"}},
        {.name = "DNS on the reported version", .initial = {"192.0.2.53", "53"}, .fate = Fate::handedBack},
        {.name = "wake window, sender connected from the local port",
         .version = {15, 5, 0},
         .socket = connected,
         .wakeNoted = true,
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "Wake-window UDP pass-through"},
         .windowRelayed = 1},
        {.name = "wake window, sender not connected",
         .version = {15, 5, 0},
         .socket = WiringSocket{},
         .wakeNoted = true,
         .fate = Fate::handedBack,
         .windowDeclined = 1},
        {.name = "wake window, connected elsewhere",
         .version = {15, 5, 0},
         .socket = WiringSocket{AF_INET, SocketInfo::usesIPv4, 4501},
         .wakeNoted = true,
         .fate = Fate::handedBack,
         .windowDeclined = 1},
        {.name = "no wake window on the reported version",
         .socket = connected,
         .wakeNoted = true,
         .fate = Fate::handedBack},
        {.name = "unconnected IPv6 socket to IPv4 on 26.6.1",
         .version = {26, 6, 1},
         .socket = ipv6ToIPv4,
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "IPv6 socket to IPv4 pass-through"}},
        {.name = "unconnected IPv6 socket on 27.0.0",
         .version = {27, 0, 0},
         .socket = ipv6ToIPv4,
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "IPv6 socket to IPv4 pass-through"}},
        {.name = "IPv6 test skipped on 26.6.2", .version = {26, 6, 2}, .socket = ipv6ToIPv4, .fate = Fate::handedBack},
        {.name = "IPv6 test skipped on the reported version", .socket = ipv6ToIPv4, .fate = Fate::handedBack},
        {.name = "native IPv6 destination",
         .version = {26, 6, 1},
         .socket = ipv6ToIPv4,
         .initial = {"2001:db8::8", "4500"},
         .fate = Fate::handedBack},
        {.name = "native IPv6 socket", .version = {26, 6, 1}, .socket = WiringSocket{AF_INET6, SocketInfo::usesIPv6, 0},
         .fate = Fate::handedBack},
        {.name = "sender has exited",
         .pid = wiringExitedPID,
         .fate = Fate::passedThrough,
         .session = {"org.example.app", "Exited sender UDP pass-through"}},
        {.name = "system resolver on 15.4",
         .version = {15, 4, 0},
         .signing = "com.apple.mDNSResponder",
         .fate = Fate::passedThrough,
         .session = {"com.apple.mDNSResponder", "System DNS pass-through"}},
        {.name = "system resolver on the reported version, before the plan",
         .signing = "com.apple.mDNSResponder",
         .planTakes = true,
         .fate = Fate::handedBack},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed before the flow is sent, and at debug level because the census line of a
        // single declined flow is written below info.
        platform::log::testing::LogCapture logs("flow=debug");
        // A new world for each case keeps window counters, census and started sessions from
        // leaking into the next one.
        WiringWorld world(c.socket);
        world.plan.shouldHandle = c.planTakes;
        world.plannedRoute = c.route;
        if (c.wakeNoted) {
            // The wake is noted at 1000 s and the flow arrives at 1010 s, well inside the 60 s for
            // which a wake opens the window. On the reported version the wake is noted too, yet
            // both counters must stay at zero.
            world.window.noteWake();
            world.now += 10'000'000'000ULL;  // 10 s into the minute after the wake
        }
        auto intake = world.make(c.version);
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = wiringToken(c.pid);
        options.metaData.sourceAppSigningIdentifier = c.signing;
        // The port must match the localPort of the world's socket, or the checks could not connect
        // the flow with the sender's descriptor.
        options.origin.localEndpoint = HostEndpoint{"10.0.0.2", "51000"};
        auto udp = driver.udp(options);

        const bool taken = intake.handleUDP(udp.flow, c.initial);

        EXPECT_EQ(taken, c.fate != Fate::handedBack);
        using Sessions = std::vector<std::pair<std::string, std::string>>;
        // Compares the whole list, so a flow started twice fails as surely as one not started at
        // all.
        EXPECT_EQ(world.started, c.fate == Fate::passedThrough ? Sessions{c.session} : Sessions{});
        // A refusal is waited for, while the others are looked at once: `start` only records a
        // passed-through flow, so nothing should have closed it.
        if (c.fate == Fate::refused) {
            EXPECT_TRUE(udp.app->waitForWriteClosed());
        } else {
            EXPECT_FALSE(udp.app->writeClosing().closed);
        }
        const auto texts = logs.texts();
        // The prefix stops at "IPv" so that it fits IPv4 and IPv6 destinations alike.
        const bool censusLine = std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.starts_with("Declined UDP census: [org.example.app] to IPv");
        });
        // The prefix looked for names org.example.app, so a handed-back resolver flow cannot
        // produce it and is left out of the expectation.
        const bool declined = c.fate == Fate::handedBack && c.signing != "com.apple.mDNSResponder";
        EXPECT_EQ(censusLine, declined);
        EXPECT_EQ(world.window.state().relayed, c.windowRelayed);
        EXPECT_EQ(world.window.state().declined, c.windowDeclined);
    }
}

// Flows 1 to 99 must leave nothing at info level and the hundredth exactly one line, which the
// comparison of the complete log proves.
TEST(UDPPassThroughWiring, EveryHundredthDeclineReportsTheCensus) {
    platform::log::testing::LogCapture logs("flow=info");
    WiringWorld world(std::nullopt);
    // One intake and one world serve all the flows, because the count lives in the world's census
    // and would start again with a new one.
    auto intake = world.make(SystemVersion{99, 0, 0});
    TestFlowDriver driver;
    TestFlowOptions options;
    options.metaData.sourceAppAuditToken = wiringToken(wiringSenderPID);
    options.metaData.sourceAppSigningIdentifier = "org.example.app";
    for (int i = 0; i < 100; ++i) {
        auto udp = driver.udp(options);
        // Stops at the first flow that is taken, since the total of 100 would no longer hold.
        ASSERT_FALSE(intake.handleUDP(udp.flow, HostEndpoint{"192.0.2.8", "4500"}));
    }
    EXPECT_EQ(logs.texts(),
              std::vector<std::string>{"UDP flows declined to the kernel this session: 100 \u2014 org.example.app 100"});
}

} // namespace
} // namespace muvelo
