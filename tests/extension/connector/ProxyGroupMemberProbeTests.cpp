// Member tests end to end against servers on 127.0.0.1 made by the test, a TLS server of the test PKI,
// and through dante (SOCKS5) and tinyproxy (HTTP CONNECT); the sorting of failures and live weights.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyGroupMemberProbe.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace muvelo {
namespace {

namespace P = ProxyGroupProbe;
using transporttest::blockOn;
using transporttest::TcpPeer;
using transporttest::TempDir;
using F = ProxyGroupTestFailure;

// Reads one byte at a time, so nothing after the blank line is taken from the socket and a
// following request stays whole for the next call. If the client closes first, it returns what had
// arrived; an empty string therefore means that the connection ended between requests, which is
// what the serving loops stop on.
std::string readHead(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got.push_back(c);
    return got;
}

// An HTTP server that answers every request on the connection with `reply` until the client closes.
std::function<void(int)> answering(std::string reply) {
    // The reply is captured by value because the returned function runs on after the argument is
    // gone. Nothing here closes the connection after a reply, even one that says `Connection:
    // close`, so whether a second request comes is up to the client.
    return [reply](int fd) {
        while (!readHead(fd).empty()) TcpPeer::writeAll(fd, reply);
    };
}

URLTestExchange::Target local(uint16_t port, bool tls = false) { return {"127.0.0.1", port, "/generate_204", tls}; }

// Blocks the calling thread until the probe is done. A test that has to move a manual clock in the
// meantime must use `startProbeDirect` instead, or nobody would be left to advance it.
ProxyGroupTestResult probeDirect(uint16_t port, double timeout, bool tls = false, P::Services services = {}) {
    return blockOn(P::probe(P::Direct{}, local(port, tls), timeout, services));
}

TEST(ProxyGroupMemberProbe, DirectTestsTimeTheReplyWhateverItsStatus) {
    struct Case {
        const char* reply;
        // Whether the reply leaves the connection usable for another request. HTTP/1.1 keeps it
        // open by default, the 503 gives that up with `Connection: close`, and HTTP/1.0 closes
        // unless told otherwise, so only the 204 expects a time with handshake.
        bool secondRound;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", true},
        {"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0 404 Not Found\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        TcpPeer server(answering(c.reply));
        auto result = probeDirect(server.port(), 10);
        EXPECT_EQ(result.failure, std::nullopt) << result.detail.value_or("");
        ASSERT_TRUE(result.milliseconds.has_value());
        EXPECT_GE(*result.milliseconds, 0);
        EXPECT_EQ(result.withHandshakeMilliseconds.has_value(), c.secondRound);
        EXPECT_FALSE(result.detail.has_value());
    }
}

// The probe on its own thread, so that the test can move the clock while it waits.
std::future<ProxyGroupTestResult> startProbeDirect(uint16_t port, double timeout, const P::Services& services) {
    // `services` is captured by reference, so it and the clock it points to must be declared
    // before the future. The destructor of a future from `std::async` waits for the thread, which
    // keeps both alive until the probe has ended.
    return std::async(std::launch::async, [port, timeout, &services] { return probeDirect(port, timeout, false, services); });
}

// The second round gets only what is left of the timeout, and never more than its own limit: a server
// that never answers it leaves the test with the first round's time and no failure.
TEST(ProxyGroupMemberProbe, ASecondRoundThatOverrunsLeavesTheFirstRoundsTime) {
    struct Case {
        const char* name;
        // Both fields are in seconds and set against a timeout of 10: after a first round of 8
        // only 2 are left for the second, while after a first round of 1 there are 9 left and the
        // round's own limit is what cuts it off.
        double firstRoundTakes;
        double secondRoundMayTake;
    };
    const Case cases[] = {
        {"less than its limit left", 8, 2},
        {"more than its limit left", 1, P::secondRoundLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::runtime::testing::ManualClock clock;
        std::promise<void> secondAsked;
        TcpPeer server([&clock, &c, &secondAsked](int fd) {
            readHead(fd);
            // The manual clock moves only when advanced, so stepping it between the request and
            // the reply makes the first round last exactly the case's time, however slow the
            // machine is.
            clock.advance(platform::runtime::Seconds(c.firstRoundTakes));
            TcpPeer::writeAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            readHead(fd);
            secondAsked.set_value();
            // Holds the connection open without answering. Returning here could end the second
            // round through a closed connection, and the deadline would go untested.
            TcpPeer::readAll(fd);
        });
        P::Services services;
        services.clock = &clock;
        auto running = startProbeDirect(server.port(), 10, services);
        // Once the second request has arrived, the first reply has been handled, so a wake that
        // shows up on the clock from here on belongs to the second round.
        secondAsked.get_future().wait();
        // The round's request may go before its deadline is armed; the first round's was disarmed by then.
        platform::runtime::testsupport::waitUntil([&clock] { return clock.timeUntilNextWake().has_value(); });
        const auto wait = clock.timeUntilNextWake();
        const auto mayTake = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::runtime::Seconds(c.secondRoundMayTake));
        // This has to stay a non-fatal check. An ASSERT would leave the test with the probe still
        // waiting on a clock that nobody moves, and the future's destructor would then block for
        // good.
        EXPECT_EQ(wait, mayTake);
        // Far enough for the deadline armed, when it is wrong, so that a failure ends at once.
        clock.advance(std::max(mayTake, wait.value_or(mayTake)));
        auto result = running.get();
        EXPECT_EQ(result.failure, std::nullopt) << result.detail.value_or("");
        // The result is exact, not a range: 8 seconds on the manual clock must come out as 8000
        // ms, and the time spent waiting on the second round must not be added.
        EXPECT_EQ(result.milliseconds, std::optional<int64_t>(static_cast<int64_t>(c.firstRoundTakes * 1000)));
        EXPECT_FALSE(result.withHandshakeMilliseconds.has_value());
        EXPECT_FALSE(result.detail.has_value());
    }
}

TEST(ProxyGroupMemberProbe, FailedDirectTestsSayWhy) {
    // Set on the server's thread and read by the test's thread, hence atomic. It is not reset
    // between cases, which works because only the silent server sets it and only that case waits
    // for it.
    std::atomic<bool> asked{false};
    struct Case {
        const char* name;
        std::function<void(int)> serve;
        F failure;
        std::string detail;
        bool waitsOut = false;  // the test moves the clock past the timeout once the request arrived
    };
    // The first two servers differ in whether any bytes came back: none at all is reported as a
    // closed connection, while a banner that is not HTTP is reported as a foreign reply. Both
    // count as `badReply`, so only the detail tells them apart.
    const Case cases[] = {
        {"closes without a byte", [](int fd) { readHead(fd); }, F::badReply, "the connection closed before any reply"},
        {"an SSH server", [](int fd) { TcpPeer::writeAll(fd, "SSH-2.0-OpenSSH_9.2\r\n"); readHead(fd); }, F::badReply,
         "the reply was not the test server's"},
        {"silent",
         [&asked](int fd) {
             readHead(fd);
             asked = true;
             TcpPeer::readAll(fd);
         },
         F::timedOut, "no reply within the group's timeout", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the cases that do not wait, this clock stands still, so their failure can only come
        // from what the server did and not from the one-second timeout.
        platform::runtime::testing::ManualClock clock;
        TcpPeer server(c.serve);
        P::Services services;
        services.clock = &clock;
        auto running = startProbeDirect(server.port(), 1, services);
        if (c.waitsOut) {
            // The first round's deadline may be armed only after its request went.
            platform::runtime::testsupport::waitUntil([&] { return asked.load() && clock.timeUntilNextWake().has_value(); });
            const auto wait = clock.timeUntilNextWake();
            // The clock has not moved since the probe began, so the first round's deadline must be
            // the full timeout of 1 second, with nothing taken off for connecting.
            const std::chrono::nanoseconds timeout = std::chrono::seconds(1);
            EXPECT_EQ(wait, timeout);
            clock.advance(std::max(timeout, wait.value_or(timeout)));
        }
        auto result = running.get();
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_FALSE(result.milliseconds || result.withHandshakeMilliseconds || result.frontProxyFailure);
    }
    // Runs on the default clock with no server behind the port. The refusal should come long
    // before the 5 seconds are over, so a `timedOut` here would mean that the refusal was lost.
    auto refused = probeDirect(platform::net::test::closedPort(), 5);
    EXPECT_EQ(refused.failure, F::unreachable) << refused.detail.value_or("");
}

// Reads the monotonic clock ahead by `skew` from its reading number `from` (t0 is reading 0), as if
// the connection or the reply had come late.
class SkewedClock final : public platform::runtime::Clock {
public:
    SkewedClock(std::chrono::nanoseconds skew, int from) : skew_(skew), from_(from) {}
    platform::runtime::UptimeInstant uptimeNow() const override { return system().uptimeNow(); }
    platform::runtime::ContinuousInstant continuousNow() const override {
        // The counter is compared before it is raised, so with `from` 1 the first call gives the
        // real time and every later one is ahead by the skew. It is atomic and mutable because
        // this const method may be called from more than one thread.
        return system().continuousNow() + (readings_++ >= from_ ? skew_ : std::chrono::nanoseconds(0));
    }
    Date wallNow() const override { return system().wallNow(); }
    std::shared_ptr<platform::runtime::ScheduledWake> schedule(platform::runtime::ClockKind kind,
                                                               std::optional<std::chrono::nanoseconds> deadline,
                                                               asio::any_io_executor executor,
                                                               std::function<void()> action) override {
        // Wakes go to the system clock without the skew and so still fire after the real delay.
        // With a timeout of 10 seconds none is due during the test, which leaves the probe's own
        // comparison of readings to find the lateness.
        return system().schedule(kind, deadline, std::move(executor), std::move(action));
    }

private:
    std::chrono::nanoseconds skew_;
    int from_;
    mutable std::atomic<int> readings_{0};
};

TEST(ProxyGroupMemberProbe, TimeSpentPastTheTimeoutFailsTheTest) {
    // Readings: t0, the time left after connecting, the send, the reply's arrival.
    struct Case {
        const char* name;
        // The index of the first late reading. With 1, the time left after connecting is 10 - 30 =
        // -20 seconds, so no request may go out. With 3, the send is still on time and the reply
        // seems to arrive 30 seconds later. A change in how often the probe reads the continuous
        // clock shifts these numbers.
        int from;
        // Only the start is compared, because the real time taken by the exchange is added to the
        // 30 seconds and differs from run to run.
        std::string detailStart;
    };
    const Case cases[] = {
        {"connected too late: no request", 1, "no reply within the group's timeout"},
        {"answered too late", 3, "answered after 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        TcpPeer server([&requests](int fd) {
            while (!readHead(fd).empty()) {
                ++requests;
                TcpPeer::writeAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            }
        });
        SkewedClock clock(std::chrono::seconds(30), c.from);
        P::Services services;
        services.clock = &clock;
        auto result = probeDirect(server.port(), 10, false, services);
        EXPECT_EQ(result.failure, F::timedOut);
        // `rfind` with position 0 can match only at the start of the string, so a result of 0
        // means that the detail begins with the expected text.
        EXPECT_EQ(result.detail.value_or("").rfind(c.detailStart, 0), 0u) << result.detail.value_or("");
        EXPECT_FALSE(result.milliseconds.has_value());
        if (c.from == 1) {
            EXPECT_EQ(requests.load(), 0);
        }
    }
}

TEST(ProxyGroupMemberProbe, HTTPSIsJudgedByTheServersFirstRecordAlone) {
    // The server needs a certificate and key to start, but the probe is given default services
    // with nothing about the test PKI. The test passes on the server's first TLS record, so there
    // is no HTTP exchange and no second round to time.
    test::OpenSSLServer server({"-cert", test::pkiPath("server.pem"), "-key", test::pkiPath("server.key")});
    auto result = probeDirect(server.port(), 10, true);
    EXPECT_EQ(result.failure, std::nullopt) << result.detail.value_or("");
    EXPECT_TRUE(result.milliseconds.has_value());
    EXPECT_FALSE(result.withHandshakeMilliseconds.has_value());
}

// Each call makes a new id, so two profiles for the same port still count as different proxies.
// Credentials are left unset; a caller that needs them adds them afterwards.
ProxyProfileDTO localProxy(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Probe";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

TEST(ProxyGroupMemberProbe, ProxiesAreTestedThroughTheConnector) {
    TempDir dir;
    transporttest::DanteServer dante(dir, false);
    transporttest::TinyproxyServer tinyproxy(dir);
    if (!dante.running || !tinyproxy.running) GTEST_SKIP() << "dante or tinyproxy is not installed";
    TcpPeer server(answering("HTTP/1.1 204 No Content\r\n\r\n"), 8);

    ProxyProfileDTO socks = localProxy(ProxyType::socks5, dante.port);
    ProxyProfileDTO http = localProxy(ProxyType::http, tinyproxy.port);
    http.username = "alice";
    http.password = "s3cret";
    std::atomic<int> resolved{0};
    P::Services services;
    services.pools = std::make_shared<ProxyConnectorPools>();
    // Hands the profile back unchanged, so no front proxy is involved, and counts the calls. The
    // profile is taken by value because a coroutine keeps its parameters in its own frame, where a
    // reference could dangle after a suspension.
    services.resolveProxyChain = [&resolved](ProxyProfileDTO p) -> asio::awaitable<ProxyProfileDTO> {
        ++resolved;
        co_return p;
    };
    // The braced list holds copies of both profiles, so the later change of password does not
    // reach back into these runs.
    for (const ProxyProfileDTO& proxy : {socks, http}) {
        SCOPED_TRACE(proxy.port);
        auto result = blockOn(P::probe(proxy, local(server.port()), 10, services));
        EXPECT_EQ(result.failure, std::nullopt) << result.detail.value_or("");
        EXPECT_TRUE(result.milliseconds.has_value());
    }
    // One resolution per probe, for SOCKS5 and HTTP alike. This has to be checked before the
    // failing probes below, which use the same services and could raise the count.
    EXPECT_EQ(resolved.load(), 2);

    // The id and the pools are the same as in the run that succeeded, so this also shows that an
    // earlier success does not cover for a password that has since changed.
    http.password = "wrong";
    auto refused = blockOn(P::probe(http, local(server.port()), 10, services));
    EXPECT_EQ(refused.failure, F::credentials) << refused.detail.value_or("");
    auto closed = blockOn(P::probe(localProxy(ProxyType::socks5, platform::net::test::closedPort()), local(server.port()), 10, services));
    EXPECT_EQ(closed.failure, F::unreachable) << closed.detail.value_or("");
}

TEST(ProxyGroupMemberProbe, ErrorsSortIntoTestFailuresAndLiveWeights) {
    using W = ProxyFailureWeight;
    using E = ProxyTransportConnectionError;
    struct Case {
        const char* name;
        std::exception_ptr error;
        // The two results are independent: `failure` is what a group test reports, `weight` is how
        // much the same error counts against a member in live use. A refused connection and a
        // denied local network are both `unreachable`, yet the first is `hard` and the second is
        // `ignored`.
        F failure;
        W weight;
    };
    const Case cases[] = {
        {"connector failed", std::make_exception_ptr(ProxyConnectorError::connectionFailed("refused")), F::unreachable, W::hard},
        {"connector timeout", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)), F::timedOut, W::soft},
        {"connector cancelled", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::connectionCancelled)), F::other, W::ignored},
        {"invalid type", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::invalidProxyType)), F::other, W::ignored},
        {"transport failed", std::make_exception_ptr(E(E::ConnectionFailed{"x"})), F::unreachable, W::hard},
        {"TLS handshake", std::make_exception_ptr(E(E::TLSHandshakeFailed{"x"})), F::badReply, W::hard},
        {"client certificate", std::make_exception_ptr(E(E::ClientCertificateRejected{"x"})), F::credentials, W::hard},
        {"local network", std::make_exception_ptr(E(E::LocalNetworkDenied{LocalNetworkDenial::path})), F::unreachable, W::ignored},
        {"invalid endpoint", std::make_exception_ptr(E(E::InvalidEndpoint{})), F::other, W::ignored},
        {"cancelled", std::make_exception_ptr(E(E::Cancelled{})), F::other, W::ignored},
        {"transport timeout", std::make_exception_ptr(E(E::Timeout{})), F::timedOut, W::soft},
        {"interface gone", std::make_exception_ptr(OutboundInterfaceError::unavailable("en9")), F::interfaceUnavailable, W::ignored},
        {"server alert", std::make_exception_ptr(ServerTLSAlert(-9806)), F::other, W::hard},
        {"unknown", std::make_exception_ptr(std::runtime_error("odd")), F::other, W::soft},
        {"exchange", std::make_exception_ptr(URLTestExchange::ExchangeFailure(URLTestExchange::ExchangeFailure::Case::noReply)), F::badReply, W::soft},
        {"test timeout", std::make_exception_ptr(P::TestTimedOut()), F::timedOut, W::soft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument says whether the member presents a client identity. It is false for
        // the whole table, so the server alert's row expects `other`; the checks after the loop
        // cover the other value.
        EXPECT_EQ(P::testFailure(c.error, false), c.failure);
        EXPECT_EQ(P::failureWeight(c.error), c.weight);
        EXPECT_FALSE(P::detail(c.error).empty());
    }
    // A member that presents a client identity and gets a TLS alert was refused for that identity.
    const auto alert = std::make_exception_ptr(ServerTLSAlert(-9806));
    EXPECT_EQ(P::testFailure(alert, true), F::credentials);
    EXPECT_EQ(P::testFailure(alert, false), F::other);
}

TEST(ProxyGroupMemberProbe, FailuresAtTheFrontProxySayWhere) {
    TcpPeer server(answering("HTTP/1.1 204 No Content\r\n\r\n"));
    struct Case {
        const char* name;
        std::function<ProxyFront()> front;
        F failure;
        FrontProxyTestFailure where;
    };
    const Case cases[] = {
        {"a chain that cannot be resolved", [] { return ProxyFront::unresolvable(ProxyChainResolution::Failure::tooDeep()); },
         F::other, FrontProxyTestFailure::unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P::Services services;
        services.pools = std::make_shared<ProxyConnectorPools>();
        // The lambda refers to the loop's case, which outlives the probe because `blockOn` returns
        // only when it is done. The front is put in during resolution, so the probe meets the
        // unusable chain just where a real resolver would report it.
        services.resolveProxyChain = [&c](ProxyProfileDTO p) -> asio::awaitable<ProxyProfileDTO> {
            p.frontProxyID = UUID::random();
            p.front = c.front();
            co_return p;
        };
        // The member's own port is one that accepts connections. If the probe skipped the broken
        // front and dialled the member directly, the failure would differ and `frontProxyFailure`
        // would not name the front.
        auto result = blockOn(P::probe(localProxy(ProxyType::socks5, server.port()), local(server.port()), 10, services));
        EXPECT_EQ(result.failure, c.failure) << result.detail.value_or("");
        EXPECT_EQ(result.frontProxyFailure, c.where);
        EXPECT_FALSE(result.detail.value_or("").empty());
        EXPECT_FALSE(result.milliseconds.has_value());
    }
}

TEST(ProxyGroupMemberProbe, MillisecondsRoundHalvesAwayFromZero) {
    using std::chrono::nanoseconds;
    // 1203.499999 ms lies just under the half and goes down, and one nanosecond more makes it
    // 1204. The negative case fixes the direction: -1.5 ms gives -2, where adding a half and
    // rounding down would give -1.
    EXPECT_EQ(P::milliseconds(nanoseconds(1'203'499'999)), 1203);
    EXPECT_EQ(P::milliseconds(nanoseconds(1'203'500'000)), 1204);
    EXPECT_EQ(P::milliseconds(nanoseconds(-1'500'000)), -2);
    EXPECT_EQ(P::milliseconds(nanoseconds(0)), 0);
}

} // namespace
} // namespace muvelo
