/*
 * Drives a NewFlowIntake with test TCP and UDP flows and checks what it answers, what it starts
 * and what it logs. An IntakeWorld holds the answers a test wants given; its make() builds the
 * intake around one IntakeSeams object, which reads those answers from the world and writes back
 * the plans asked for, the senders identified and the task started. A test sets up the world,
 * builds the intake, sends a flow from a TestFlowDriver and then compares the return value, the
 * world and the captured log. The seams refer to the world, so it has to outlive the intake, and
 * its throttle and records carry over from one flow to the next.
 */
#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/flowrouting/UDPPassThroughPolicy.h"
#include "extension/identity/FilterFlowSenders.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "tests/support/AuditTokens.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::FlowMetaData;
using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;

// The pid is a single byte here, so tests that need the running process's own pid use
// testsupport::fakeAuditToken with a 32-bit value instead.
Bytes intakeTestToken(std::uint8_t pid) {
    return testsupport::fakeAuditTokenAs(pid, 501, 20);
}

// One fixed moment serves the fake address allocations, the recorded proxy handoff and the
// intake's own clock, so whatever a test records has age zero when the intake looks it up.
const Date intakeTestNow = Date::fromTimeIntervalSince1970(1'800'000'000);

// What the intake started for one flow.
struct IntakeStarted {
    std::string task;  // "relay", "system-proxy", "udp", "udp-planned", "discovery", "" = none
    // Filled by a relay start alone; the other starts leave it empty, so an expected empty value
    // also says that no relay began.
    std::optional<FakeIPFlowDisposition> disposition;
    // Copied from the relay start, and false for every other kind of start.
    bool ownMeasurementToFake = false;
};

// Everything a test can vary, with defaults that describe an ordinary app on a machine with one
// network. It must stay where it was built: filterSenders captures this, and the seams keep a
// reference to it.
struct IntakeWorld {
    ProxySettings settings;
    FlowPlan plan;
    // Empty by default, as opposed to an empty set: the answer is then that there are no holder
    // keys to compare with the holders of a fake address.
    std::optional<std::set<std::string>> holderKeys;
    bool ownApp = false;
    bool localProxySender = false;
    bool discoveryDirect = false;
    bool localProxy = false;
    OwnMeasurementDestinations measurements{{{"203.0.113.9", 8443}}, {}, {}};
    SystemProxyEndpoints proxyEndpoints;
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>&) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.168.1.20", "fe80::1"}, {"192.168.1.20/24"}, {});
    }};
    FakeIPAllocator fakeIPs;
    // The time filterSenders sees. It stays at 100 throughout these tests, so a recorded sender
    // does not age between its recording and its lookup.
    double filterNow = 100;
    // The lambda reads filterNow through this at each call, which is why filterNow is a member of
    // the same world and not a copy taken at construction.
    FilterFlowSenders filterSenders{[this] { return filterNow; }};
    // Shared by all flows of one world. A test that expects the same line twice needs two worlds,
    // and a test of the throttling itself needs one world for all its flows.
    LogThrottle throttle;
    // Counts each plan asked for, which tells a flow decided before the rules (0) from one the
    // rules decided (1).
    int planCalls = 0;
    // Whether each plan asked for was a UDP flow's.
    std::vector<bool> plannedUDP;
    // The tokens identified at once.
    std::vector<Bytes> identifiedAtOnce;
    // Holds the latest start and is not cleared between flows, so a flow that starts nothing
    // leaves the previous flow's entry standing.
    IntakeStarted started;

    IntakeWorld() {
        // The address store gets its snapshot from the lambda above through this call; the
        // own-address and local-link cases depend on that snapshot.
        addresses.refresh();
        // Makes port 8080 on loopback the system proxy. The same loopback destination on port 8081
        // or 5000 is thereby an ordinary local one.
        proxyEndpoints.loopback = {{"127.0.0.1", 8080}};
        // With redirection on, a UDP flow the plan takes is started as "udp" and not
        // "udp-planned"; tests that want the planned form switch it off before sending flows.
        settings.dnsRedirectMode = DNSRedirectMode::proxyAppsOnly;
        settings.bypassPrivateNetworks = true;
    }

    // Without a policy argument there is no UDP pass-through policy, and a UDP flow the plan
    // leaves is handed back.
    NewFlowIntake make(std::shared_ptr<UDPPassThroughPolicy> udp = nullptr);

    std::string fakeAddressFor(const std::string& domain, std::set<std::string> holders = {}) {
        return fakeIPs.allocate(domain, holders, std::nullopt, intakeTestNow)->text();
    }
};

// The intake's seams, answered from the world and writing down what it started.
class IntakeSeams final : public FlowIntakeHost, public FlowPlans, public FlowSenderChecks, public TakenFlowStarts {
public:
    // The world is read at every call and not copied, so a test can change a plan or a setting
    // between two flows of the same intake and the next flow sees it.
    explicit IntakeSeams(IntakeWorld& world) : world_(world) {}

    ProxySettings settings() const override { return world_.settings; }
    // Asks the real throttle, so the intake's own choice of keys decides which repeated lines are
    // dropped.
    bool shouldLogNoisy(std::string_view key) override { return world_.throttle.shouldLog(key); }
    bool servesLocalProxy() const override { return world_.localProxy; }

    // Gives the same plan whatever token or name is asked about. A test that cares which sender
    // was judged must therefore look at identifiedAtOnce or at the flow, not at the plan.
    FlowPlan plan(FlowPlans::Token, std::optional<std::string_view>, bool isUDP) override {
        ++world_.planCalls;
        world_.plannedUDP.push_back(isUDP);
        return world_.plan;
    }
    std::optional<std::set<std::string>> holderKeys(FlowPlans::Token) override { return world_.holderKeys; }
    // Passes the question to the real destination matcher, so the cases exercise its rules for
    // addresses, names and ports; the test decides just which destinations exist.
    OwnMeasurementMatch ownMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remote,
                                       std::optional<std::string_view> host, std::optional<std::int64_t> port) override {
        return world_.measurements.tcpMatch(source, remote, host, port);
    }
    bool udpOwnMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remote,
                           std::optional<std::string_view> host, std::optional<std::int64_t> port) override {
        return world_.measurements.matchesUDPFlow(source, remote, host, port);
    }
    SystemProxyEndpoints systemProxyEndpoints() override { return world_.proxyEndpoints; }

    // Answers from a flag and ignores the token, standing for the check of the sender's
    // executable. The signing identifier a flow declares has no influence on it.
    bool isOwnApp(FlowSenderChecks::Token) override { return world_.ownApp; }
    std::optional<std::string> executablePath(FlowSenderChecks::Token) override { return "/usr/bin/curl"; }
    bool isLocalProxySender(std::uint16_t, FlowSenderChecks::Token) override { return world_.localProxySender; }
    // The token's bytes are copied into the world in order of arrival, so they can be compared
    // after the flow has ended.
    void identifyAtOnce(platform::provider::AppProxyFlow&, FlowSenderChecks::Token token,
                        std::optional<std::string_view>) override {
        world_.identifiedAtOnce.emplace_back(token.begin(), token.end());
    }

    // The disposition and the measurement flag are kept along with the task, since a relay to a
    // fake address and a relay to a plain one would otherwise look the same.
    void startRelay(TCPRelayStart start) override {
        world_.started = {"relay", start.disposition, start.ownMeasurementToFakeAddress};
    }
    void startSystemProxyHandOn(NewFlowIntake::TCPFlow) override { world_.started = {"system-proxy", {}, false}; }
    void startUDPFlow(UDPFlowTake take) override {
        // The measurement mark is looked at first, so a take that carries it is never written down
        // as planned or plain.
        world_.started = {take.ownMeasurement ? "udp-own-measurement" : take.planned ? "udp-planned" : "udp", {}, false};
    }
    bool recordsDirectFlows() const override { return world_.discoveryDirect; }
    void recordDirectFlow(DirectFlowNote note) override {
        // Overwrites the same field a taken flow would fill. A flow handed back with a discovery
        // note is thus told apart by its text together with the intake's false answer.
        world_.started = {"discovery " + note.protocol + " " + note.endpointText, {}, false};
    }

private:
    IntakeWorld& world_;
};

NewFlowIntake IntakeWorld::make(std::shared_ptr<UDPPassThroughPolicy> udp) {
    // One object plays all four roles, so their answers come from the same world and their records
    // end up in it.
    auto seams = std::make_shared<IntakeSeams>(*this);
    return NewFlowIntake({.host = seams,
                          .plans = seams,
                          .senders = seams,
                          .starts = seams,
                          .localAddresses = addresses,
                          .fakeIPs = fakeIPs,
                          .filterSenders = filterSenders,
                          .udpPolicy = std::move(udp),
                          .now = [] { return intakeTestNow; }});
}

// One TCP flow and all that is expected of it. The members with defaults at the end let most rows
// stop at the log line.
struct IntakeCase {
    std::string name;
    std::string host;
    std::string port = "443";
    // Runs before the intake is built and may replace the host: a fake address exists only once
    // the world has allocated it, so those rows leave the host empty and fill it in here.
    std::function<void(IntakeWorld&, std::string& host)> arrange;
    bool taken;
    std::string task;
    std::optional<FakeIPFlowDisposition> disposition;
    std::string logLine;  // expected info line ("" = none)
    // False for a destination or sender that is settled before any rule is asked, so these rows
    // also check that no plan was requested.
    bool plansAsked = true;
    // The name the source was given for the destination.
    std::optional<std::string> remoteHostname = std::nullopt;
    // True where the relay must be told that it carries one of the app's own measurements. That
    // covers the probes of the captured path too, whose address is not a fake one.
    bool ownMeasurementToFake = false;
};

// A flow sent to the local proxy was sent on purpose: one the rules leave direct shows its decision
// by default like a taken one. Under transparent capture every flow of the system passes the
// intake, and those stay unsaid.
TEST(NewFlowIntake, AFlowTheRulesLeaveShowsItsDecisionOnlyFromTheLocalProxy) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "local proxy" : "transparent capture");
        // An empty specification leaves the log at its default levels, which is the point here:
        // the decision has to be visible without any setting.
        platform::log::testing::LogCapture capture("");
        IntakeWorld world;
        world.localProxy = local;
        auto intake = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        options.metaData.sourceAppSigningIdentifier = "com.example.app";
        // An IPv6 address is used so that the expected line also shows the brackets that keep
        // address and port apart.
        options.remoteEndpoint = {"2001:db8::5", "443"};
        auto tcp = driver.tcp(options);
        EXPECT_FALSE(intake.handleTCP(tcp.flow));
        std::vector<platform::log::testing::LogEntry> expected;
        if (local) {
            expected.push_back({"com.ravik.Muvelo.MuveloCore", "flow", platform::log::Level::notice,
                                "[com.example.app] to [2001:db8::5]:443 → Direct"});
        }
        // Compares whole entries, so subsystem, category and level count as well as the text;
        // under transparent capture the list must be empty.
        EXPECT_EQ(capture.entries(), expected);
    }
}

TEST(NewFlowIntake, HandsBackOrTakesByDestinationAndSender) {
    // Leaves the world at its defaults, under which the plan takes no ordinary flow.
    const auto none = [](IntakeWorld&, std::string&) {};
    const std::vector<IntakeCase> cases = {
        {"loopback literal", "127.0.0.1", "5000", none, false, "", {}, "Bypassing local destination 127.0.0.1:5000",
         false},
        {"localhost name", "localhost", "8081", none, false, "", {}, "Bypassing local destination localhost:8081", false},
        {"localhost on a system proxy port", "localhost", "8080", none, true, "system-proxy", {}, "", true},
        {"own interface address", "192.168.1.20", "22", none, false, "", {}, "Bypassing local destination 192.168.1.20:22",
         false},
        {"link-local", "169.254.10.1", "80", none, false, "", {},
         "Bypassing non-routable destination 169.254.10.1:80", false},
        {"unspecified", "0.0.0.0", "80", none, false, "", {}, "Bypassing local destination 0.0.0.0:80", false},
        {"private, no proxy reaches it", "10.0.0.1", "443",
         [](IntakeWorld& w, std::string&) {
             // The rules want this flow, and it is still handed back: the plan's private reach has
             // the last word for a private destination.
             w.plan.shouldHandle = true;
             w.plan.privateReach = PrivateNetworkReach::bypass();
         },
         false, "", {},
         "Bypassing private network destination 10.0.0.1:443 from com.example.app \u2014 no proxy declares it can reach "
         "private networks"},
        {"private, route all", "10.0.0.1", "443",
         [](IntakeWorld& w, std::string&) {
             w.plan.shouldHandle = true;
             w.plan.privateReach = PrivateNetworkReach::routeAll();
         },
         true, "relay", FakeIPFlowDisposition::notCandidate(), ""},
        {"private, bypass switched off", "192.168.1.5", "443",
         [](IntakeWorld& w, std::string&) {
             // With the setting off, no private reach needs to be given: shouldHandle alone gets
             // the flow taken.
             w.settings.bypassPrivateNetworks = false;
             w.plan.shouldHandle = true;
         },
         true, "relay", FakeIPFlowDisposition::notCandidate(), ""},
        {"private, on this machine's link", "192.168.1.77", "443",
         [](IntakeWorld& w, std::string&) {
             w.plan.shouldHandle = true;
             w.plan.privateReach = PrivateNetworkReach::routeExceptLocalLinks();
         },
         false, "", {},
         "Bypassing local-link destination 192.168.1.77:443 from com.example.app \u2014 this computer is directly attached to "
         "that network"},
        {"private, off this machine's links", "192.168.9.77", "443",
         [](IntakeWorld& w, std::string&) {
             // The same reach as in the row before, with the third part of the address changed
             // from 1 to 9. That puts it outside the /24, and the relay takes it.
             w.plan.shouldHandle = true;
             w.plan.privateReach = PrivateNetworkReach::routeExceptLocalLinks();
         },
         true, "relay", FakeIPFlowDisposition::notCandidate(), ""},
        {"own measurement of the installed app", "203.0.113.9", "8443",
         [](IntakeWorld& w, std::string&) {
             // The plan would take the flow, so a hand-back with no plan asked shows that the
             // measurement test comes before the rules.
             w.ownApp = true;
             w.plan.shouldHandle = true;
         },
         false, "", {}, "Passing the app's own measurement to 203.0.113.9:8443 back to the kernel", false},
        {"measurement endpoint from another process", "203.0.113.9", "8443",
         [](IntakeWorld& w, std::string&) { w.plan.shouldHandle = true; }, true, "relay",
         FakeIPFlowDisposition::notCandidate(), ""},
        {"measurement without a port number", "203.0.113.9", "https",
         [](IntakeWorld& w, std::string&) {
             // The port "https" has no numeric value to compare with 8443, so even the app's own
             // flow to the address is no measurement and the plan decides.
             w.ownApp = true;
             w.plan.shouldHandle = true;
         },
         true, "relay", FakeIPFlowDisposition::notCandidate(), ""},
        {"fake address of an app whose DNS we answer", "",
         "443",
         [](IntakeWorld& w, std::string& host) {
             // Nothing but servesDNS is set: an app whose DNS is answered here has its fake
             // addresses carried even though shouldHandle is not asked for.
             host = w.fakeAddressFor("mapped.example");
             w.plan.servesDNS = true;
         },
         true, "relay", FakeIPFlowDisposition::handleMapped("mapped.example"), ""},
        {"unmapped fake address of an app whose DNS we answer", "198.19.0.5", "443",
         [](IntakeWorld& w, std::string&) { w.plan.servesDNS = true; }, true, "relay",
         FakeIPFlowDisposition::handleRecoverableUnmapped(), ""},
        {"foreign fake address", "198.19.0.5", "443", [](IntakeWorld& w, std::string&) { w.plan.shouldHandle = true; },
         false, "", {},
         "Passing through fake-IP-range destination 198.19.0.5:443 from com.example.app \u2014 Muvelo does not answer "
         "this app's DNS, so the address is not ours to claim"},
        {"fake address handed to the app", "", "443",
         [](IntakeWorld& w, std::string& host) {
             // The holder given at allocation equals the key the sender is found under. That match
             // alone gets the flow taken, with neither servesDNS nor shouldHandle set.
             host = w.fakeAddressFor("held.example", {"com.example.app"});
             w.holderKeys = std::set<std::string>{"com.example.app"};
         },
         true, "relay", FakeIPFlowDisposition::handleMapped("held.example"), ""},
        {"fake address dialled back by a local proxy", "", "443",
         [](IntakeWorld& w, std::string& host) {
             host = w.fakeAddressFor("routed.example");
             // Records that routed.example was just handed to a local proxy under this address.
             // The handoff bears the intake's own time, so it counts as recent, and together with
             // localProxySender it explains why the proxy itself dials the fake address.
             w.fakeIPs.recordLocalProxyHandoff({"routed.example", 7890}, *ipv4AddressValue(host), intakeTestNow);
             w.localProxySender = true;
         },
         true, "relay", FakeIPFlowDisposition::handleHandedBack("routed.example"), "@handed-back"},
        {"own measurement dialled through the fake address of the DNS we answer", "", "8443",
         [](IntakeWorld& w, std::string& host) {
             host = w.fakeAddressFor("proxy.example");
             // An own measurement to a real address is handed back, but this one goes to a fake
             // address the kernel could not reach, so it is relayed with the measurement flag set.
             w.ownApp = true;
             w.plan.servesDNS = true;
             w.measurements = OwnMeasurementDestinations({{"proxy.example", 8443}}, {}, {});
         },
         true, "relay", FakeIPFlowDisposition::handleMapped("proxy.example"), "", true, "proxy.example", true},
        {"own measurement through a fake address its system name agrees with", "", "8443",
         [](IntakeWorld& w, std::string& host) {
             host = w.fakeAddressFor("proxy.example");
             // Here servesDNS stays unset. The name the system gives for the flow, proxy.example,
             // equals the name mapped to the address, and that agreement is enough to claim it.
             w.ownApp = true;
             w.measurements = OwnMeasurementDestinations({{"proxy.example", 8443}}, {}, {});
         },
         true, "relay", FakeIPFlowDisposition::handleMapped("proxy.example"), "", true, "proxy.example", true},
        // The installed app's probe of the captured path is carried by the relay, directly, whatever its
        // rule; its other flows are handed back, and another program's flow to the probe's address is
        // as any program's.
        {"the installed app's probe of the captured path, no rule", "1.0.0.1", "443",
         [](IntakeWorld& w, std::string&) { w.ownApp = true; }, true, "relay", FakeIPFlowDisposition::notCandidate(),
         "Carrying the app's probe of the captured path to 1.0.0.1:443", false, std::nullopt, true},
        {"the installed app's probe of the captured path, a rule takes the app", "223.6.6.6", "443",
         [](IntakeWorld& w, std::string&) {
             // A rule that takes the app changes nothing: the row expects the same relay as the
             // one without a rule, and no plan asked.
             w.ownApp = true;
             w.plan.shouldHandle = true;
         },
         true, "relay", FakeIPFlowDisposition::notCandidate(),
         "Carrying the app's probe of the captured path to 223.6.6.6:443", false, std::nullopt, true},
        {"the installed app's connection to a probe target", "1.1.1.1", "443",
         [](IntakeWorld& w, std::string&) { w.ownApp = true; }, false, "", {},
         "Passing the app's own measurement to 1.1.1.1:443 back to the kernel", false},
        {"the installed app's other flow, no rule", "93.184.216.34", "443",
         [](IntakeWorld& w, std::string&) { w.ownApp = true; }, false, "", {}, ""},
        {"the installed app at the probe's address on another port", "1.0.0.1", "80",
         [](IntakeWorld& w, std::string&) { w.ownApp = true; }, false, "", {}, ""},
        {"the installed app naming the probe's address for another one", "93.184.216.34", "443",
         [](IntakeWorld& w, std::string&) { w.ownApp = true; }, false, "", {}, "", true, "1.0.0.1"},
        {"another program at the probe's address, no rule", "1.0.0.1", "443", none, false, "", {}, ""},
        {"another program at the probe's address, a rule takes it", "1.0.0.1", "443",
         [](IntakeWorld& w, std::string&) { w.plan.shouldHandle = true; }, true, "relay",
         FakeIPFlowDisposition::notCandidate(), ""},
        {"no rule wants it", "93.184.216.34", "443", none, false, "", {}, ""},
        {"no rule wants it, discovery records it", "93.184.216.34", "443",
         [](IntakeWorld& w, std::string&) { w.discoveryDirect = true; }, false, "discovery TCP 93.184.216.34:443", {},
         ""},
    };

    // Each row gets its own world, intake and capture, so no throttled key or recorded start of
    // one row can reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture capture("flow=info");
        IntakeWorld world;
        std::string host = c.host;
        // Has to come before the options are filled in, because it may rewrite host, and before
        // the intake is used, because it sets the answers.
        c.arrange(world, host);
        auto intake = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        options.metaData.sourceAppSigningIdentifier = "com.example.app";
        options.remoteEndpoint = {host, c.port};
        options.origin.remoteHostname = c.remoteHostname;
        auto tcp = driver.tcp(options);

        EXPECT_EQ(intake.handleTCP(tcp.flow), c.taken);
        EXPECT_EQ(world.started.task, c.task);
        EXPECT_EQ(world.started.disposition, c.disposition);
        EXPECT_EQ(world.started.ownMeasurementToFake, c.ownMeasurementToFake);
        // Any number of plans above zero counts as asked; the single-plan rule is checked by the
        // tests with fewer cases.
        EXPECT_EQ(world.planCalls > 0, c.plansAsked);
        // Builds a list of false values as long as the record, so one UDP plan among them fails
        // the check and an empty record passes it.
        EXPECT_EQ(world.plannedUDP, std::vector<bool>(world.plannedUDP.size(), false)) << "planned as TCP";
        const auto texts = capture.texts();
        // A marker and not a log text: the expected line contains the allocated address, which is
        // unknown when the table is written, so it is put together here.
        if (c.logLine == "@handed-back") {
            EXPECT_EQ(texts, std::vector<std::string>{
                                 "Taking fake-IP-range destination " + host + ":443 from com.example.app \u2014 a proxy "
                                 "server on this computer dialling the address Muvelo routed into it moments ago as "
                                 "routed.example; carrying it to routed.example"});
        } else if (c.logLine.empty()) {
            EXPECT_TRUE(texts.empty()) << (texts.empty() ? "" : texts.front());
        } else {
            EXPECT_EQ(texts, std::vector<std::string>{c.logLine});
        }
    }
}

// A flow whose process could not be found is no app's: it takes the default route's plan (taken or
// handed back by it), and the log says it was unattributed, never passing it on unsaid.
TEST(NewFlowIntake, SenderWithoutTokenFollowsTheDefaultRouteAndIsLogged) {
    for (const bool defaultTakes : {true, false}) {
        SCOPED_TRACE(defaultTakes);
        platform::log::testing::LogCapture capture("flow=info");
        IntakeWorld world;
        world.plan.shouldHandle = defaultTakes;
        auto intake = world.make();
        TestFlowDriver driver;
        auto tcp = driver.tcp({});
        EXPECT_EQ(intake.handleTCP(tcp.flow), defaultTakes);
        // One plan is asked for whether the default takes the flow or not, so a missing token does
        // not skip the rules.
        EXPECT_EQ(world.planCalls, 1);
        EXPECT_EQ(world.started.task, defaultTakes ? "relay" : "");
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"TCP flow to 192.0.2.1:443 from an unattributed source "
                                                            "(its process could not be found): it follows the default route"});
    }
}

// Each flow's sender is identified as the flow arrives, while the platform holds its first packet and
// so while its process surely runs, whatever the flow's answer: the sender the content filter
// recorded for it where there is one; none without a token.
TEST(NewFlowIntake, TheSenderIsIdentifiedAtOnceWhatEverTheAnswer) {
    IntakeWorld world;
    world.settings.dnsRedirectMode = DNSRedirectMode::off;
    const UUID recorded = UUID::random();
    // Recorded for pid 77, which differs from the other pids in this test, so the sender found by
    // this record cannot be confused with the one the flow names.
    world.filterSenders.record(recorded, testsupport::fakeAuditToken(77));
    auto intake = world.make();
    TestFlowDriver driver;
    for (const bool takes : {true, false}) {
        // Changed on the world while the intake stays the same, which works because the seams read
        // the plan anew for every flow.
        world.plan.shouldHandle = takes;
        world.identifiedAtOnce.clear();
        TestFlowOptions own;
        own.metaData.sourceAppAuditToken = intakeTestToken(40);
        EXPECT_EQ(intake.handleTCP(driver.tcp(own).flow), takes);
        TestFlowOptions named;
        // The flow has to name the running process itself, since the filter's record is looked up
        // just for such a flow.
        named.metaData.sourceAppAuditToken = testsupport::fakeAuditToken(static_cast<std::int32_t>(::getpid()));
        named.metaData.filterFlowIdentifier = recorded;
        intake.handleUDP(driver.udp(named).flow, HostEndpoint{"203.0.113.9", "53"});
        intake.handleTCP(driver.tcp({}).flow);
        // Three flows were sent and two senders are expected, in order: the token of the first as
        // it is, the recorded pid 77 in place of the second's own, and nothing for the flow
        // without a token.
        EXPECT_EQ(world.identifiedAtOnce, (std::vector<Bytes>{intakeTestToken(40), testsupport::fakeAuditToken(77)}));
    }
}

TEST(NewFlowIntake, HandBackLinesAreThrottledPerKeyButFlowsStillHandedBack) {
    platform::log::testing::LogCapture capture("flow=info");
    IntakeWorld world;
    auto intake = world.make();
    TestFlowDriver driver;
    // The three flows share one world and so one throttle. All are handed back, but the key was
    // used up by the first, which leaves a single line.
    for (int i = 0; i < 3; ++i) {
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        options.remoteEndpoint = {"localhost", "9999"};
        auto tcp = driver.tcp(options);
        EXPECT_FALSE(intake.handleTCP(tcp.flow));
    }
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Bypassing local destination localhost:9999"});
}

TEST(NewFlowIntake, SystemProxyFlowsByPlanAndNeverForTheInstalledApp) {
    struct Case {
        std::string name;
        bool ownApp;
        // Three states: empty means the plan does not know yet, and the request is then taken just
        // as if it were true.
        std::optional<bool> takes;
        bool taken;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"undetermined plan takes it", false, std::nullopt, true, ""},
        {"plan takes it", false, true, true, ""},
        {"plan leaves it", false, false, false,
         "[com.example.app] Connection to the system proxy handed back: no rule is written for this app and its "
         "default is direct"},
        {"the installed app, judged by its executable", true, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture capture("flow=info");
        IntakeWorld world;
        world.ownApp = c.ownApp;
        // Set to true in the installed app's row as well, so its hand-back can come from nothing
        // but the ownApp answer.
        world.plan.takesSystemProxyRequests = c.takes;
        auto intake = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        options.metaData.sourceAppSigningIdentifier = "com.example.app";
        options.remoteEndpoint = {"127.0.0.1", "8080"};
        auto tcp = driver.tcp(options);
        EXPECT_EQ(intake.handleTCP(tcp.flow), c.taken);
        EXPECT_EQ(world.started.task, c.taken ? "system-proxy" : "");
        EXPECT_EQ(capture.texts(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(NewFlowIntake, DeclaredAppIdentifierDoesNotMakeAProcessOurApp) {
    // A process that names itself with the app's identifier but does not run the installed binary:
    // its flows to a measurement endpoint and to the system proxy are routed like any app's.
    IntakeWorld world;
    world.ownApp = false;
    world.plan.shouldHandle = true;
    world.plan.takesSystemProxyRequests = true;
    auto intake = world.make();
    TestFlowDriver driver;
    // The two destinations at which the app's own flows are handed back elsewhere in these tests.
    // Here both must be taken, although the flow declares the app's identifier.
    for (const auto& endpoint : {HostEndpoint{"203.0.113.9", "8443"}, HostEndpoint{"127.0.0.1", "8080"}}) {
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        options.metaData.sourceAppSigningIdentifier = "com.ravik.Muvelo";
        options.remoteEndpoint = endpoint;
        auto tcp = driver.tcp(options);
        EXPECT_TRUE(intake.handleTCP(tcp.flow)) << endpoint.hostname;
    }
}

TEST(NewFlowIntake, UDPFlowsSkipDestinationTestsAndFollowThePlan) {
    struct Case {
        std::string name;
        DNSRedirectMode redirect;
        bool shouldHandle;
        bool taken;
        std::string task;
    };
    const std::vector<Case> cases = {
        {"early take while DNS is redirected", DNSRedirectMode::proxyAppsOnly, true, true, "udp"},
        {"taken by plan without redirection", DNSRedirectMode::off, true, true, "udp-planned"},
        {"left by plan, no pass-through policy", DNSRedirectMode::off, false, false, ""},
        {"left by the early plan while DNS is redirected", DNSRedirectMode::proxyAppsOnly, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntakeWorld world;
        world.settings.dnsRedirectMode = c.redirect;
        world.plan.shouldHandle = c.shouldHandle;
        auto intake = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        auto udp = driver.udp(options);
        // A loopback destination is not a reason to hand a UDP flow back here.
        EXPECT_EQ(intake.handleUDP(udp.flow, HostEndpoint{"127.0.0.1", "53"}), c.taken);
        EXPECT_EQ(world.started.task, c.task);
        // Covers the redirected case in particular, where the plan is asked early and must not be
        // asked a second time.
        EXPECT_EQ(world.planCalls, 1) << "a flow is planned once";
        EXPECT_EQ(world.plannedUDP, std::vector<bool>{true}) << "planned as UDP";
    }
}

// The installed app's own UDP to a measurement destination is relayed directly before any rule is
// asked; another process's, or one without a port number, follows the plan.
TEST(NewFlowIntake, TheAppsOwnUDPMeasurementLeavesUnderNoRule) {
    struct Case {
        std::string name;
        bool ownApp;
        // Kept as text, as an endpoint carries it, so that a row can pass a port that is no
        // number.
        std::string port;
        std::string task;
        bool planned;
    };
    const std::vector<Case> cases = {
        {"own app to a measurement destination", true, "8443", "udp-own-measurement", false},
        {"another process to it", false, "8443", "udp-planned", true},
        {"own app without a port number", true, "https", "udp-planned", true},
        {"own app elsewhere", true, "9443", "udp-planned", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("flow=info");
        IntakeWorld world;
        // With redirection off, a flow taken by the rules is written down as "udp-planned", which
        // keeps it distinct from a plain early take.
        world.settings.dnsRedirectMode = DNSRedirectMode::off;
        world.plan.shouldHandle = true;
        world.ownApp = c.ownApp;
        auto intake = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.metaData.sourceAppAuditToken = intakeTestToken(42);
        auto udp = driver.udp(options);
        // Every row is taken, so the return value cannot tell the cases apart; the task and the
        // number of plans do.
        EXPECT_TRUE(intake.handleUDP(udp.flow, HostEndpoint{"203.0.113.9", c.port}));
        EXPECT_EQ(world.started.task, c.task);
        EXPECT_EQ(world.planCalls, c.planned ? 1 : 0);
        const auto lines = logs.texts();
        // Searches for a part of a line, so other lines the flow may log do not disturb the check.
        const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Relaying the app's own UDP to 203.0.113.9:8443 directly (dialled name: none)") !=
                   std::string::npos;
        });
        EXPECT_EQ(logged, !c.planned);
    }
}

// A UDP flow that names this extension as its sender is judged by the sender the content filter
// recorded for it, which is told (once per sender in the throttle's window); without a record it is told
// at debug level that none was found. Flows of other apps are not looked up.
TEST(NewFlowIntake, AUDPFlowNamingThisExtensionIsJudgedByTheSenderTheFilterRecorded) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const UUID recorded = UUID::random();
    const UUID unrecorded = UUID::random();
    struct Case {
        std::string name;
        std::optional<std::int32_t> flowPID;  // none: no audit token
        std::optional<UUID> filterFlow;
        // At most one of info and debug is filled in a row. Where both are empty, no line naming
        // this extension may appear at all.
        std::string info;   // "" = none
        std::string debug;  // "" = none
        std::string task;
    };
    const std::string named = "UDP to 203.0.113.9:8443 named for this extension";
    const std::vector<Case> cases = {
        {"a recorded sender", self, recorded,
         named + ": its sender, pid 77, had gone before the content filter's verdict, and is judged instead", "",
         "udp-planned"},
        {"the same sender again, within the window", self, recorded, "", "", "udp-planned"},
        {"no record for its filter flow", self, unrecorded, "",
         named + ", filter flow " + unrecorded.uuidString() + ": no other sender recorded", "udp-own-measurement"},
        {"no filter flow", self, std::nullopt, "", named + ", filter flow none: no other sender recorded",
         "udp-own-measurement"},
        {"another process", 42, recorded, "", "", "udp-planned"},
        {"no audit token", std::nullopt, recorded, "", "", "udp-planned"},
    };
    // One world serves all rows, unlike in the other table tests: the second row expects silence
    // because the first has already used the throttle's key, so the order of the rows matters.
    IntakeWorld world;
    world.settings.dnsRedirectMode = DNSRedirectMode::off;
    world.plan.shouldHandle = true;
    // The extension's own measurement were it judged as itself: a recorded sender never is one.
    world.ownApp = true;
    // Recorded once but found by both of the first two rows, so a lookup must leave the record in
    // place.
    world.filterSenders.record(recorded, testsupport::fakeAuditToken(77));
    auto intake = world.make();
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("flow=debug");
        // True for each flow that names this process. The two rows with a record still expect
        // "udp-planned", which shows that the recorded sender, not the named one, is put to the
        // measurement test. A missing pid compares unequal to self.
        world.ownApp = c.flowPID == self;
        TestFlowOptions options;
        if (c.flowPID) options.metaData.sourceAppAuditToken = testsupport::fakeAuditToken(*c.flowPID);
        options.metaData.filterFlowIdentifier = c.filterFlow;
        auto udp = driver.udp(options);
        EXPECT_TRUE(intake.handleUDP(udp.flow, HostEndpoint{"203.0.113.9", "8443"}));
        EXPECT_EQ(world.started.task, c.task);
        std::size_t infos = 0;
        std::size_t debugs = 0;
        for (const auto& line : logs.texts()) {
            if (line.find("named for this extension") == std::string::npos) continue;
            infos += !c.info.empty() && line == c.info;
            debugs += !c.debug.empty() && line == c.debug;
            // A line that mentions this extension must be exactly the one expected. An unused
            // expectation is the empty text, which such a line can never equal, so an unexpected
            // message fails here.
            EXPECT_TRUE(line == c.info || line == c.debug) << line;
        }
        EXPECT_EQ(infos, c.info.empty() ? 0u : 1u);
        EXPECT_EQ(debugs, c.debug.empty() ? 0u : 1u);
        // The replacement sender stays attached to the flow after the intake is done. It must be
        // there when the flow names this process and has a record, and absent for the other
        // process and the flow without a token, although both carry the recorded identifier.
        const auto sender = filteredSender(*udp.flow);
        EXPECT_EQ(sender != nullptr, c.flowPID == self && c.filterFlow == recorded);
    }
}

} // namespace
} // namespace muvelo
