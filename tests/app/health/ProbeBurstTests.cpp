// The probe burst (first success wins and cancels the rest), the report texts outside the tunnel, and
// the connection probe through the tunnel: a SOCKS5 CONNECT through a real SOCKS5 server (dante on
// 127.0.0.1, standing in for MuveloCore's local listener) and a plain connection where none is given.
#include "app/health/DataPlaneTunnelProber.h"
#include "app/health/ProbeBurst.h"

#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using ICMPEchoProbe::Outcome;
using ICMPEchoProbe::Result;

// Answers each host after its delay on the virtual clock (none: never), and notes cancellations.
class DelayedProber final : public DataPlaneProber {
public:
    // The clock is kept by reference and must outlive the prober. The answers are moved in and
    // belong to this prober, so a row's own table stays as it was.
    DelayedProber(rt::Clock& clock, std::map<std::string, std::pair<double, bool>> answers)
        : clock_(clock), answers_(std::move(answers)) {}
    // The host arrives by value, so the coroutine still has its name to note after the wait. The
    // port is ignored: answers are told apart by host alone.
    asio::awaitable<bool> probe(std::string host, std::uint16_t, double timeout) override {
        asked.push_back(host);
        // at() throws for a host the table lacks, so a row has to list an answer for each of its
        // targets.
        const auto [delay, answer] = answers_.at(host);
        // The wait ends at the earlier of the delay and the time limit. With a limit of 3, a delay
        // of 100 ends at 3 s and a delay of 1 at 1 s.
        const bool slept = co_await rt::sleepUnlessCancelled(rt::Seconds(std::min(delay, timeout)),
                                                              rt::ClockKind::continuous, clock_);
        // A false result of the sleep means it was cut short. A probe that runs into its own time
        // limit does not come here, so a timeout is never noted as a cancellation.
        if (!slept) {
            cancelled.push_back(host);
            co_return false;
        }
        // A delay equal to the limit still counts as in time. A delay of 4 under a limit of 3
        // gives false at 3 s, even though its answer would have been true.
        co_return delay <= timeout && answer;
    }
    // Hosts are noted before the first wait, so this also holds the probes that were cancelled
    // later.
    std::vector<std::string> asked;
    std::vector<std::string> cancelled;

private:
    rt::Clock& clock_;
    std::map<std::string, std::pair<double, bool>> answers_;
};

// The host doubles as the label, and the port is 443 throughout, since the prober above looks at
// neither.
std::vector<ProbeTarget> targets(std::initializer_list<const char*> hosts) {
    std::vector<ProbeTarget> list;
    for (const char* host : hosts) list.push_back({host, 443, host});
    return list;
}

TEST(ProbeBurst, TheFirstTargetToConnectAnswersAndTheOthersAreCancelled) {
    struct Row {
        const char* name;
        std::map<std::string, std::pair<double, bool>> answers;
        std::vector<ProbeTarget> targets;
        bool passed;
        double returnsAfter;
        std::vector<std::string> cancelled;
    };
    // In the first row b answers at 0 s, which ends the waits of a and c. In the second a fails at
    // 1 s without ending the burst, so the result comes with b's failure at 2 s. In the third the
    // limit of 3 s ends the wait before the delay of 4 s does. Without targets the burst fails at
    // once.
    const std::vector<Row> rows = {
        {"the second answers at once", {{"a", {3, false}}, {"b", {0, true}}, {"c", {100, true}}}, targets({"a", "b", "c"}),
         true, 0, {"a", "c"}},
        {"every target fails", {{"a", {1, false}}, {"b", {2, false}}}, targets({"a", "b"}), false, 2, {}},
        {"too late is a failure", {{"a", {4, true}}}, targets({"a"}), false, 3, {}},
        {"no targets", {}, {}, false, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new executor for each row gives it a clock and a task queue that no earlier row has
        // touched.
        rt::testing::VirtualTimeExecutor vt;
        auto prober = std::make_shared<DelayedProber>(vt.clock(), row.answers);
        const ProbeBurst burst{prober, row.targets};
        std::optional<bool> passed;
        // The lambda captures locals by reference, which holds because the loop below drives the
        // burst to its end before they go out of scope.
        rt::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> { passed = co_await burst.run(3); });
        vt.runUntilIdle();
        // The loop below jumps straight to each next wake, so the time read after it is the moment
        // the burst returned. It also stops when no wake is left, which turns a burst that hangs
        // into a failed assertion instead of an endless loop.
        const auto start = vt.clock().continuousNow();
        while (!passed && vt.clock().timeUntilNextWake()) vt.advance(*vt.clock().timeUntilNextWake());
        ASSERT_TRUE(passed);
        EXPECT_EQ(*passed, row.passed);
        // Comparing doubles exactly works here because the rows use whole seconds, which a double
        // holds without rounding.
        EXPECT_EQ(std::chrono::duration<double>(vt.clock().continuousNow() - start).count(), row.returnsAfter);
        // Each target is asked even where another one answers at 0 s: the burst starts its probes
        // together and does not go down the list one by one.
        EXPECT_EQ(prober->asked.size(), row.targets.size());
        std::vector<std::string> cancelled = prober->cancelled;
        // Sorted because the order in which the losing probes are ended is no part of what is
        // checked.
        std::sort(cancelled.begin(), cancelled.end());
        EXPECT_EQ(cancelled, row.cancelled) << "the burst returns once the cancelled probes have ended";
    }
}

TEST(ProbeReport, TheLinesAndVerdictsOutsideTheTunnel) {
    const OwnConnectionProbeResult cloud{"cloudflare", "1.1.1.1", 443, true, 12};
    const OwnConnectionProbeResult ali{"alidns", "223.5.5.5", 443, false, 3000};
    const OwnConnectionProbeResult portal{"apple-captive", "nmcheck.gnome.org", 80, true, 40};
    EXPECT_EQ(ProbeReport::line(cloud), "cloudflare 1.1.1.1:443 reachable in 12 ms");
    EXPECT_EQ(ProbeReport::line(ali), "alidns 223.5.5.5:443 unreachable after 3000 ms");
    // The last number is the time in milliseconds. The four results cover the kinds of outcome a
    // line can word: a reply, silence, an ICMP refusal and a ping that was never sent.
    const Result replied{"1.1.1.1", Outcome::reply(), 9};
    const Result silent{"223.5.5.5", Outcome::timeout(), 3000};
    const Result refused{"1.1.1.1", Outcome::unreachable(3), 1};
    const Result named{"dns.example", Outcome::failed("not an IPv4 address"), 0};
    EXPECT_EQ(ProbeReport::line(replied), "1.1.1.1 replied in 9 ms");
    EXPECT_EQ(ProbeReport::line(silent), "223.5.5.5 no reply after 3000 ms");
    EXPECT_EQ(ProbeReport::line(refused), "1.1.1.1 unreachable (ICMP code 3: port unreachable) after 1 ms");
    // Every code of the line names what it means, a code no standard assigns included.
    for (const auto& [code, words] : std::vector<std::pair<int, std::string>>{
             {0, "network unreachable"}, {1, "host unreachable"}, {13, "communication administratively prohibited"},
             {15, "precedence cutoff in effect"}, {16, "unassigned code"}, {255, "unassigned code"}}) {
        // Code 15 is the last one assigned for destination unreachable and 16 the first without a
        // meaning; 255 is the largest value the one-byte code field can carry.
        EXPECT_EQ(ProbeReport::line({"1.1.1.1", Outcome::unreachable(code), 1}),
                  "1.1.1.1 unreachable (ICMP code " + std::to_string(code) + ": " + words + ") after 1 ms");
    }
    // A ping that was not sent prints its reason and leaves out the time, since nothing was
    // measured.
    EXPECT_EQ(ProbeReport::line(named), "dns.example not sent \u2014 not an IPv4 address");
    EXPECT_EQ(ProbeReport::ownConnectionsLine({cloud, ali}),
              "Extension's own connections (outside the tunnel): cloudflare 1.1.1.1:443 reachable in 12 ms; alidns "
              "223.5.5.5:443 unreachable after 3000 ms");
    EXPECT_EQ(ProbeReport::pingLine({replied, silent}),
              "App's ping (outside the tunnel): 1.1.1.1 replied in 9 ms; 223.5.5.5 no reply after 3000 ms");

    struct Row {
        const char* name;
        std::vector<OwnConnectionProbeResult> own;
        std::vector<Result> icmp;
        bool reachable;
    };
    // The copy differs from the portal's result in its port alone, so the change of verdict
    // between the second and third row can come from nothing else.
    OwnConnectionProbeResult portalOn443 = portal;
    portalOn443.port = 443;
    // A refusal proves that some router answered, but not that the target was reached, so it
    // weighs no more than a timeout. One ping reply is enough, wherever it stands in the list.
    const std::vector<Row> rows = {
        {"nothing at all", {}, {}, false},
        {"only port 80 answers", {portal, ali}, {silent}, false},
        {"the same on 443", {portalOn443}, {}, true},
        {"a reply to a ping", {ali}, {silent, replied}, true},
        {"unreachables and timeouts count for nothing", {ali}, {refused, silent, named}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ProbeReport::outsideTunnel(row.own, row.icmp).reachableOutside, row.reachable) << row.name;
    }
    // The first argument spells out its type to name the overload that takes results, not the one
    // that takes a reason. With both lists empty the two headings remain, each followed by
    // nothing.
    EXPECT_EQ(ProbeReport::outsideTunnel(std::vector<OwnConnectionProbeResult>{}, {}).text,
              "Extension's own connections (outside the tunnel): . App's ping (outside the tunnel): ");
    const OutsideTunnelReading unprobed = ProbeReport::outsideTunnel("the extension did not answer", {silent, replied});
    EXPECT_TRUE(unprobed.reachableOutside);
    EXPECT_EQ(unprobed.text, "Extension's own connections (outside the tunnel): not probed \u2014 the extension did not "
                             "answer. App's ping (outside the tunnel): 223.5.5.5 no reply after 3000 ms; 1.1.1.1 "
                             "replied in 9 ms");
    // A reason in place of results does not count as reachable, and neither does the refused ping.
    EXPECT_FALSE(ProbeReport::outsideTunnel("x", {refused}).reachableOutside);

    // Where pings are refused, the app's own results are TCP connections, and say so.
    const Result connected{"1.1.1.1:443", Outcome::reply(), 14};
    const Result unconnected{"223.5.5.5:443", Outcome::timeout(), 3000};
    EXPECT_EQ(ProbeReport::connectLine({connected, unconnected}),
              "App's TCP connections (outside the tunnel): 1.1.1.1:443 connected in 14 ms; 223.5.5.5:443 no connection "
              "after 3000 ms");
    // The kind changes the heading and the wording of each result; the verdict still looks for a
    // reply outcome, which here stands for a completed connection.
    const OutsideTunnelReading overTCP =
        ProbeReport::outsideTunnel("the extension did not answer", {unconnected, connected}, OutsideTunnelProbe::Kind::tcpConnect);
    EXPECT_TRUE(overTCP.reachableOutside);
    EXPECT_EQ(overTCP.text, "Extension's own connections (outside the tunnel): not probed \u2014 the extension did not "
                            "answer. App's TCP connections (outside the tunnel): 223.5.5.5:443 no connection after 3000 "
                            "ms; 1.1.1.1:443 connected in 14 ms");
    EXPECT_FALSE(ProbeReport::outsideTunnel({ali}, {unconnected}, OutsideTunnelProbe::Kind::tcpConnect).reachableOutside);
}

TEST(ProbeReport, TheDetailGoesOnlyToWarningAndErrorEntries) {
    using A = HeartbeatAction;
    const std::vector<A> actions = {A::activity(ActivityLogLevel::info, "i", std::string("kept")),
                                    A::activity(ActivityLogLevel::warning, "w", std::nullopt),
                                    A::just(A::Case::startRecovery),
                                    A::activity(ActivityLogLevel::error, "e", std::string("before"))};
    // A warning without details takes the new text as its details, while the error keeps its own
    // and gains the text after a semicolon: "before" becomes "before; probe". The info entry and
    // the action that is no log entry pass unchanged, and the order stays.
    const std::vector<A> expected = {A::activity(ActivityLogLevel::info, "i", std::string("kept")),
                                     A::activity(ActivityLogLevel::warning, "w", std::string("probe")),
                                     A::just(A::Case::startRecovery),
                                     A::activity(ActivityLogLevel::error, "e", std::string("before; probe"))};
    EXPECT_EQ(ProbeReport::appendingDetail("probe", actions), expected);
}

// A listening socket on 127.0.0.1 that nobody accepts from: the kernel completes connections to it.
class Backlog {
public:
    Backlog() {
        // Close-on-exec keeps the descriptor out of programs started later, such as the SOCKS5
        // server, which would otherwise hold the port open after this object is gone.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind lets the kernel pick a free one. That is why the port
        // has to be read back with getsockname afterwards.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 16);
        // getsockname reads this as the size of the buffer and writes back the size of the
        // address, so it must be set before the call.
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port = ntohs(where.sin_port);
    }
    ~Backlog() { ::close(fd_); }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

// The test changes the proxy between probes and the same prober acts on the new value, so the
// route must stay alive as long as the prober. An empty proxy stands for the captured case.
struct FixedRoute final : DataPlaneTunnelProber::Route {
    std::optional<DataPlaneTunnelProber::LocalProxy> proxy;
    asio::awaitable<std::optional<DataPlaneTunnelProber::LocalProxy>> localProxy() override { co_return proxy; }
};

TEST(DataPlaneTunnelProber, ConnectsThroughTheLocalSOCKS5ListenerOrPlainlyWithoutOne) {
    Backlog open;
    const std::uint16_t closed = transporttest::freeTCPPort();
    FixedRoute route;
    const MainActor actor(rt::Executor::shared().executor(), rt::Clock::system());
    DataPlaneTunnelProber prober(route, actor);
    // Runs one probe to its end on the real clock and blocks the test thread meanwhile. The time
    // limit is in seconds.
    const auto probe = [&](std::uint16_t port, double timeout) {
        return transporttest::blockOn(prober.probe("127.0.0.1", port, timeout));
    };
    // Built without a route, this prober shows that both ports behave as the rest of the test
    // assumes: one accepts connections, the other refuses them.
    DataPlaneTunnelProber plainly(actor);
    EXPECT_TRUE(transporttest::blockOn(plainly.probe("127.0.0.1", open.port, 10))) << "no route: a plain connection";
    EXPECT_FALSE(transporttest::blockOn(plainly.probe("127.0.0.1", closed, 10)));
    // Captured (no local proxy): the app's connection to a target is handed back, so one that has
    // no captured-path probe in its stead cannot pass, however well it connects.
    EXPECT_FALSE(probe(open.port, 10)) << "captured, a target without a stand-in";

    transporttest::TempDir danteDir;
    transporttest::DanteServer dante(danteDir, false);
    // The skip comes after the checks that need no server, so those still run on a machine without
    // it.
    if (!dante.process) GTEST_SKIP() << "dante is not installed (scripts/setup installs it)";
    ASSERT_TRUE(dante.running) << transporttest::readFile(danteDir.file("danted.out"));
    route.proxy = DataPlaneTunnelProber::LocalProxy{"127.0.0.1", dante.port};
    EXPECT_TRUE(probe(open.port, 30)) << "the listener's success reply is the connection's readiness";
    EXPECT_FALSE(probe(closed, 30)) << "a refused CONNECT fails the probe, though the listener took the connection";
    // The proxy and the target are the ones that passed two lines earlier, so the limit of 0 is
    // the sole reason left for failing.
    EXPECT_FALSE(probe(open.port, 0)) << "no time, no probe";
    // The target itself still accepts connections, so a prober that fell back to a plain
    // connection when the listener refuses would pass here.
    route.proxy = DataPlaneTunnelProber::LocalProxy{"127.0.0.1", closed};
    EXPECT_FALSE(probe(open.port, 10)) << "no listener, no tunnel";
}

// Under capture the burst dials a stand-in for each target whose answer speaks of the internet, never
// one of the targets themselves, which the app's check outside the tunnel connects to.
TEST(DataPlaneTunnelProber, EveryConclusiveTargetHasAStandInOnTheCapturedPath) {
    for (const ProbeTarget& target : ProbeTarget::defaultTargets()) {
        SCOPED_TRACE(target.label);
        const auto standIn = OwnMeasurementDestinations::capturedPathProbeFor(target.host, target.port);
        EXPECT_EQ(standIn.has_value(), !ProbeReport::inconclusivePorts().contains(target.port));
        for (const ProbeTarget& other : ProbeTarget::defaultTargets())
            if (standIn) EXPECT_NE(standIn->host, other.host);
    }
}

// The app's check outside the tunnel where pings are refused: plain TCP connections to the targets,
// one result each in their order, the captive portal's port left out.
TEST(OutsideTunnelProbe, ConnectsPlainlyToEachTargetInTurn) {
    // A null socket means that no ping can be sent, which makes the probe choose TCP connections.
    // The clock is the real one because the connections go through real sockets.
    struct SystemClockPings final : ICMPEchoProbe::PingSystem {
        std::unique_ptr<platform::system::IcmpDatagramSocket> makeSocket() override { return nullptr; }
        std::uint16_t drawIdentifier() override { return 1; }
        rt::Clock& clock() override { return rt::Clock::system(); }
    } pings;
    Backlog open;
    const std::uint16_t closed = transporttest::freeTCPPort();
    const OutsideTunnelProbe probe = OutsideTunnelProbe::connecting(
        {{"127.0.0.1", open.port, "open"}, {"127.0.0.1", 80, "portal"}, {"127.0.0.1", closed, "closed"}},
        OutsideTunnelProbe::plainConnections(MainActor(rt::Executor::shared().executor(), rt::Clock::system())), pings);
    ASSERT_EQ(probe.kind(), OutsideTunnelProbe::Kind::tcpConnect);
    const std::vector<ICMPEchoProbe::Result> results = transporttest::blockOn(probe.run(10));
    // Three targets give two results: the one on port 80 is dropped without leaving a gap, so the
    // closed port comes second.
    ASSERT_EQ(results.size(), 2u);
    // The port is part of the host text, which tells apart results that share an address.
    EXPECT_EQ(results[0].host, "127.0.0.1:" + std::to_string(open.port));
    EXPECT_EQ(results[0].outcome, ICMPEchoProbe::Outcome::reply());
    EXPECT_EQ(results[1].host, "127.0.0.1:" + std::to_string(closed));
    // A refused connection carries the timeout outcome, which the report words as "no connection".
    EXPECT_EQ(results[1].outcome, ICMPEchoProbe::Outcome::timeout());
}

} // namespace
} // namespace muvelo
