// The latency tester's own exchange: its rounds against scripted servers on 127.0.0.1, the SOCKS5
// handshake's byte cases, the error mapping, and real dante and v2ray peers.
#include "app/reachability/ProbeFailureTexts.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyFailure.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"
#include "app/testing/latency/FailureTexts.h"
#include "app/testing/latency/LatencyError.h"
#include "app/testing/latency/LatencyExchange.h"
#include "app/testing/latency/TimedIO.h"
#include "platform/runtime/testing/CountingClock.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/options/ProxyKeyMaterial.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/V2RayServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <iostream>
#include <set>

namespace muvelo {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Clock;
using C = LatencyError::Case;
namespace tt = transporttest;
using platform::runtime::testsupport::blockOn;
using platform::net::test::TcpPeer;

// Reads until `end` has arrived; false when the client went away first.
bool readUntil(int fd, std::string_view end, std::string* read = nullptr) {
    // Bytes are taken one at a time, so the read stops exactly at the last byte of `end` and
    // whatever follows stays in the socket for the next call. A buffered read could swallow the
    // start of a second request and leave the next `readUntil` waiting. `read` receives the text
    // with `end` included, and is left untouched on failure.
    std::string held;
    char c;
    // The size test comes first because the subtraction is unsigned: with fewer bytes held than
    // `end` has, it would wrap to a huge offset and `compare` would throw. After that, just the
    // tail is compared.
    while (held.size() < end.size() || held.compare(held.size() - end.size(), end.size(), end) != 0) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        held.push_back(c);
    }
    if (read) *read = held;
    return true;
}
// Reads exactly `n` bytes, looping because a stream socket may deliver a message in pieces. With
// `n` 0 it returns true without touching the socket, which the SOCKS5 cases with empty credentials
// rely on. On a close or an error it returns false and leaves `read` as it was.
bool readBytes(int fd, std::size_t n, std::string* read = nullptr) {
    std::string held(n, '\0');
    for (std::size_t got = 0; got < n;) {
        const auto r = ::recv(fd, held.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    if (read) *read = held;
    return true;
}
// MSG_NOSIGNAL turns a write to a client that has already gone into an error return. Without it
// the SIGPIPE would end the whole test process.
void sendText(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
// Until the client cancels its connection.
void holdOpen(int fd) {
    char c;
    // Whatever still arrives is read and dropped; the loop ends at the client's close or at a
    // socket error. Returning earlier would end the handler and change a silent server into one
    // that hangs up.
    while (::recv(fd, &c, 1, 0) > 0) {}
}
// Takes ints so that values such as 0xFF can be written plainly, and appends byte by byte so that
// zeros are kept: {5, 0} gives a string of two bytes, where a C string literal would stop at the
// zero.
std::string bytesText(std::initializer_list<int> bytes) {
    std::string text;
    for (int b : bytes) text.push_back(static_cast<char>(b));
    return text;
}

// A complete head with no body and no Connection header. Under HTTP/1.1 that leaves the connection
// open, so a client may send its next request on it.
constexpr std::string_view noContent = "HTTP/1.1 204 No Content\r\n\r\n";

// Carries no credentials: callers hand the user name and password to `exchange` as separate
// arguments. The server is given as an address, so no name has to be resolved to reach it.
ProxyTransportEndpoint endpointAt(ProxyType type, std::uint16_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    return ProxyTransportEndpoint(profile);
}

// Counts its opens; the live dialer does the rest.
class CountingDialer final : public latency::ExchangeDialer {
public:
    asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                     ProxyTransportConnection::Protocols protocols,
                                                                     std::shared_ptr<ProxyLayerRecord> record,
                                                                     double timeout) override {
        // Counted before the live dialer is awaited, so an attempt that fails is counted too. A
        // test can then tell "refused before dialling" from "dialled and failed".
        ++opens;
        co_return co_await live->open(std::move(endpoint), std::move(protocols), std::move(record), timeout);
    }
    std::atomic<int> opens{0};
    const std::unique_ptr<latency::ExchangeDialer> live = latency::ExchangeDialer::live(nullptr);
};

// The SOCKS5 server half without authentication: greeting and CONNECT, the CONNECT kept in `connect`.
bool acceptSOCKS(int fd, std::string* connect = nullptr) {
    // A client without credentials offers one method, which makes the greeting three bytes:
    // version, method count, method. The handler relies on that length; a client offering two
    // methods would leave a byte behind that shifts the reads after it.
    if (!readBytes(fd, 3)) return false;
    sendText(fd, bytesText({5, 0}));
    std::string head;
    if (!readBytes(fd, 5, &head)) return false;
    std::string rest;
    // The fifth byte of the CONNECT is the length of the host name, and two port bytes follow the
    // name. For "test.example" that is 12 + 2 = 14 more bytes, 19 in all. The cast keeps a length
    // above 127 from turning negative. This works for a CONNECT by name, not for one that carries
    // an address.
    if (!readBytes(fd, static_cast<unsigned char>(head[4]) + 2, &rest)) return false;
    if (connect) *connect = head + rest;
    sendText(fd, bytesText({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
    return true;
}

// Runs the whole exchange to its end on behalf of the calling thread and lets its exception
// through, so callers that expect a failure wrap it in `caught`. The dialer is a temporary that
// lives until the full expression ends, which is after `blockOn` has returned.
latency::ExchangeRounds socksExchange(std::uint16_t port, Clock& clock, const std::string& url = "http://test.example/generate_204",
                                      std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
    return blockOn(latency::exchange(*latency::ExchangeDialer::live(nullptr), url, endpointAt(ProxyType::socks5, port), user,
                                         password, std::make_shared<VLESSEncryptionSessions>(), clock));
}

// Keeps whatever `f` throws as a pointer, so it can be carried out of another thread through a
// future and examined later. A null pointer means that `f` returned normally.
template <class F>
std::exception_ptr caught(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
// Gives the LatencyError itself so tests can compare case and payload at once. A null pointer and
// an exception of another type both come back as nullopt.
std::optional<LatencyError> latencyErrorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const LatencyError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

TEST(LatencyExchange, TheFirstRoundThenTheReuseRoundOnTheKeptConnection) {
    // The handler runs beside the test, so the promises carry what it read over to the test and
    // make the test wait for it. Each takes one value: a second `set_value` on the same promise
    // would throw.
    std::promise<std::string> connectSeen, secondSeen;
    TcpPeer server([&](int fd) {
        std::string connect, second;
        if (!acceptSOCKS(fd, &connect)) return;
        connectSeen.set_value(connect);
        if (!readUntil(fd, "\r\n\r\n")) return;
        sendText(fd, noContent);
        // This reads from the same `fd` as the first request, so a second request seen here proves
        // that the connection was reused and not dialled again.
        if (!readUntil(fd, "\r\n\r\n", &second)) return;
        secondSeen.set_value(second);
        sendText(fd, "HTTP/1.1 503 Busy\r\n\r\n");  // any status still times the round
        holdOpen(fd);
    });
    const auto rounds = socksExchange(server.port(), Clock::system());
    EXPECT_TRUE(rounds.reused.has_value());
    // The CONNECT is version 5, command 1, a reserved 0, address type 3 for a name, length 12, the
    // name, then port 80 as the bytes 0 and 80. The name goes to the proxy unresolved.
    EXPECT_EQ(connectSeen.get_future().get(), bytesText({5, 1, 0, 3, 12}) + "test.example" + bytesText({0, 80}));
    // The reuse round is the last one on the connection, and its request tells the server so.
    EXPECT_NE(secondSeen.get_future().get().find("Connection: close\r\n"), std::string::npos);
}

TEST(LatencyExchange, AReuseRoundThatCannotRunLeavesTheFirstRoundAlone) {
    // `head` is sent as the answer to the first request; with `closes` the handler returns
    // straight after it, and otherwise it stays to see whether a second request comes.
    struct Case {
        const char* name;
        std::string head;
        bool closes;
    };
    // Each head ends the first round but rules out a second. The 16 KiB case sends a 17-byte
    // status line and 16384 letters with no blank line, so the end of the head never comes. In the
    // last case the extra byte would be taken for the start of the next reply.
    const Case cases[] = {
        {"the server closes after the head", std::string(noContent), true},
        {"a head of 16 KiB without its end", "HTTP/1.1 200 OK\r\n" + std::string(16 * 1024, 'a'), false},
        {"a closing head", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 204 No Content\r\n\r\n", false},
        {"bytes after the head", std::string(noContent) + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        TcpPeer server([&](int fd) {
            if (!acceptSOCKS(fd) || !readUntil(fd, "\r\n\r\n")) return;
            ++requests;
            sendText(fd, c.head);
            if (c.closes) return;
            // Waits until a second request arrives or the client closes. A client that gives up
            // the reuse round closes its side, `readUntil` returns false and the count stays at 1.
            if (readUntil(fd, "\r\n\r\n")) ++requests;
        });
        // If a failed reuse round were allowed to fail the exchange, the exception would leave
        // this call and end the test. Returning normally is therefore part of what is checked.
        const auto rounds = socksExchange(server.port(), Clock::system());
        EXPECT_FALSE(rounds.reused.has_value());
        // When the server closes, its handler has stopped reading and could not count another
        // request, so the count is checked just for the cases that keep the connection.
        if (!c.closes) {
            EXPECT_EQ(requests.load(), 1) << "no second request on a connection that cannot carry it";
        }
    }
}

TEST(LatencyExchange, ASilentServerEndsEachWaitAtItsDeadlineInVirtualTime) {
    // Silent at the greeting, after the CONNECT, and after the request.
    for (int silentAfter = 0; silentAfter < 3; ++silentAfter) {
        SCOPED_TRACE(silentAfter);
        // Fulfilled once the server has read all that the client sends before the silence, so the
        // test doesn't look at the clock while the client is still in an earlier step.
        std::promise<void> waiting;
        TcpPeer server([&](int fd) {
            if (silentAfter == 0 && readBytes(fd, 3)) waiting.set_value();
            if (silentAfter == 1 && readBytes(fd, 3)) {
                sendText(fd, bytesText({5, 0}));
                // The CONNECT for "test.example" is 4 fixed bytes, 1 length byte, 12 for the name
                // and 2 for the port: 7 + 12 = 19. Reading it whole proves that the client has
                // moved on to waiting for the reply.
                if (readBytes(fd, 7 + 12)) waiting.set_value();
            }
            if (silentAfter == 2 && acceptSOCKS(fd) && readUntil(fd, "\r\n\r\n")) waiting.set_value();
            holdOpen(fd);
        });
        // Outlives the late completions of the cancelled connection's reads.
        static platform::runtime::testing::CountingClock clock;
        // The clock is shared by the three passes and its count keeps growing, so arms are
        // measured from this starting value.
        const int before = clock.armed;
        // The exchange blocks until virtual time moves, and it is this thread that moves it, so
        // the exchange needs a thread of its own.
        auto running = std::async(std::launch::async, [&] { return caught([&] { socksExchange(server.port(), clock); }); });
        waiting.get_future().wait();
        // Each step arms its send's deadline, settles it, then arms its read's: the silent read's is the
        // last of 2 per step, and the one left.
        const int armedByTheSilentRead = 2 * (silentAfter + 1);
        // Polled, because the server can finish reading before the client has settled its send and
        // armed the read. Advancing at that moment could expire the wrong deadline or none.
        // Exactly one pending wake means that the earlier deadlines were settled and not left
        // behind.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return clock.armed - before >= armedByTheSilentRead && clock.manual.pendingWakes() == 1; }))
            << clock.armed - before << " armed, " << clock.manual.pendingWakes() << " pending";
        // On the clock handed in (not the wall clock's), 10 s from the read's start.
        EXPECT_EQ(clock.manual.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(10s));
        // The two steps close in on the deadline from both sides: at 9.9 s the wake must still be
        // pending, and the last 0.1 s brings the total to 10 s and sets it off.
        clock.manual.advance(platform::runtime::Seconds(9.9));
        EXPECT_EQ(clock.manual.pendingWakes(), 1u) << "the wait ended before its deadline";
        clock.manual.advance(platform::runtime::Seconds(0.1));
        // These 60 seconds are real time, a bound for the other thread to finish after its
        // deadline. They keep a stuck exchange from passing as a slow one.
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(latencyErrorOf(running.get()), LatencyError::of(C::readTimedOut));
    }
}

TEST(LatencyExchange, SOCKS5HandshakeRepliesAndTheirErrors) {
    // A case scripts the server: `selection` answers the greeting, a non-empty `authStatus` makes
    // the server read a credentials message and answer it, and `connectReply` answers the CONNECT.
    // An empty `connectReply` means that the client should have failed by then.
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        std::string selection, authStatus, connectReply;
        std::optional<LatencyError> expected;  // none: the test request follows
    };
    // Ten bytes with a zero address and port: version 5, code 0, reserved, type 1, four address
    // bytes and two port bytes. The handler uses this length to tell success from the short
    // refusals.
    const std::string ok = bytesText({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    // For the credentials, {} is an absent value and "" a present but empty one, and the two
    // behave differently: two empty strings authenticate, while a user name without a password
    // ends in authenticationRequired when the server selects method 2. In the CONNECT cases the
    // second byte becomes the rejection code, and a reply with no second byte reports 0.
    const Case cases[] = {
        {"no authentication", {}, {}, bytesText({5, 0}), "", ok, {}},
        {"method 01 is taken as none", {}, {}, bytesText({5, 1}), "", ok, {}},
        {"empty credentials still authenticate", "", "", bytesText({5, 2}), bytesText({1, 0}), ok, {}},
        {"status 05 00 is a success", "u", "p", bytesText({5, 2}), bytesText({5, 0}), ok, {}},
        {"status 01 01", "u", "p", bytesText({5, 2}), bytesText({1, 1}), "", LatencyError::of(C::authenticationRejected)},
        {"02 asked without both credentials", "u", {}, bytesText({5, 2}), "", "", LatencyError::of(C::authenticationRequired)},
        {"FF after credentials", "u", "p", bytesText({5, 0xFF}), "", "", LatencyError::of(C::noSupportedAuthMethod)},
        {"FF without credentials", {}, {}, bytesText({5, 0xFF}), "", "", LatencyError::of(C::authenticationRequired)},
        {"a greeting reply of version 4", {}, {}, bytesText({4, 0}), "", "",
         LatencyError::malformedProxyResponse("the SOCKS5 greeting reply was malformed")},
        {"CONNECT 05 05", {}, {}, bytesText({5, 0}), "", bytesText({5, 5}), LatencyError::socks5Rejected(5)},
        {"CONNECT 04 00", {}, {}, bytesText({5, 0}), "", bytesText({4, 0}), LatencyError::socks5Rejected(0)},
        {"CONNECT of one byte", {}, {}, bytesText({5, 0}), "", bytesText({5}), LatencyError::socks5Rejected(0)},
        {"a user name of 256 bytes", std::string(256, 'u'), "p", bytesText({5, 2}), "", "", LatencyError::of(C::credentialsTooLong)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> authSent{false};
        TcpPeer server([&](int fd) {
            std::string greeting;
            if (!readBytes(fd, 3, &greeting)) return;
            // The second byte is the number of methods offered. With credentials the client offers
            // two, which makes the greeting four bytes, so the fourth is read here before the
            // answer goes out.
            if (greeting[1] == 2 && !readBytes(fd, 1)) return;
            sendText(fd, c.selection);
            if (!c.authStatus.empty()) {
                std::string head;
                if (!readBytes(fd, 2, &head)) return;
                // The first two bytes are the message's version and the user name's length. This
                // read replaces `head` with the name and the byte after it, which is the
                // password's length. For "u" and "p" the message is 1, 1, 'u', 1, 'p': `head`
                // becomes 'u', 1 and one more byte remains. Empty credentials send 1, 0, 0, and
                // nothing remains.
                readBytes(fd, static_cast<unsigned char>(head[1]) + 1, &head);
                authSent = true;
                if (!readBytes(fd, static_cast<unsigned char>(head.back()))) return;
                sendText(fd, c.authStatus);
            }
            // The connection is held and not closed, so the expected error has to come from the
            // bytes already sent and can't be a by-product of the server hanging up.
            if (c.connectReply.empty()) return holdOpen(fd);
            // 5 bytes up to and including the length, 12 for "test.example" and 2 for the port.
            // Another host in the URL below needs another number here.
            if (!readBytes(fd, 5 + 12 + 2)) return;
            sendText(fd, c.connectReply);
            // The refusals here are one or two bytes long. Returning after them ends the handler,
            // so a client that waits for the rest of a reply meets the end of the stream and not
            // an endless wait.
            if (c.connectReply.size() < 10) return;  // closes
            while (readUntil(fd, "\r\n\r\n")) sendText(fd, noContent);
        });
        const auto error = caught([&] { socksExchange(server.port(), Clock::system(), "http://test.example/", c.user, c.password); });
        EXPECT_EQ(latencyErrorOf(error), c.expected);
        if (c.expected && c.expected->errorCase() == C::credentialsTooLong) {
            EXPECT_FALSE(authSent.load());
        }
    }
}

TEST(LatencyExchange, AnUnusableTestURLFailsBeforeAnythingIsOpened) {
    struct Case {
        std::string url;
        C expected;
    };
    // The ports sit on both sides of the range: 65536 is one too many, 0 is not a usable port, and
    // 99999999 must not wrap into a valid one. A host of 256 letters is one more than a SOCKS5
    // length byte can hold. The control characters would otherwise end up inside the request line,
    // where CR LF starts a new header.
    const Case cases[] = {
        {"http://example.com:65536/", C::invalidTargetPort},
        {"http://example.com:99999999/", C::invalidTargetPort},
        {"http://example.com:0/", C::invalidTargetPort},
        {"http://" + std::string(256, 'a') + "/", C::invalidTestURL},
        {"http://example.com/a\r\nX: 1", C::invalidTestURL},
        {"http://example.com/\x7f", C::invalidTestURL},
        {"ftp:///nohost", C::invalidTestURL},
        {"not a url", C::invalidTestURL},
    };
    for (const Case& c : cases) {
        // The URL is judged the same way whichever protocol would carry the request, so both kinds
        // must give the same error. The password has the form of a user ID so that VMess has no
        // complaint of its own to raise first.
        for (ProxyType type : {ProxyType::socks5, ProxyType::vmess}) {
            SCOPED_TRACE(c.url.substr(0, 40));
            CountingDialer dialer;
            const auto error = caught([&] {
                blockOn(latency::exchange(dialer, c.url, endpointAt(type, 1), {}, "b831381d-6324-4d53-ad4f-8cda48b30811",
                                              std::make_shared<VLESSEncryptionSessions>(), Clock::system()));
            });
            EXPECT_EQ(latencyErrorOf(error), LatencyError::of(c.expected));
            // The error alone could also come after a dial. The count shows that no connection was
            // even attempted.
            EXPECT_EQ(dialer.opens.load(), 0);
        }
    }
    // The highest valid port, the counterpart of the 65536 refused above.
    EXPECT_EQ(latency::testTarget("http://example.com:65535/").port, 65535);
    // Another scheme is fetched as plain HTTP; the path keeps its escapes, the query stays behind.
    EXPECT_EQ(latency::testTarget("ftp://example.com"), (URLTestExchange::Target{"example.com", 80, "/", false}));
    // The scheme is matched without regard to case, the port defaults to 443, and the last field
    // turns true for HTTPS. `%20` stays as it is and `?x=1` is dropped.
    EXPECT_EQ(latency::testTarget("HTTPS://example.com/a%20b?x=1"), (URLTestExchange::Target{"example.com", 443, "/a%20b", true}));
    // The one-byte length of the CONNECT's host is never wrapped, however the target was made.
    URLTestExchange::Target longHost{std::string(256, 'h'), 80, "/", false};
    // A length of 256 stored in one byte would become 0, and the proxy would read the name as port
    // and request. The function refuses such a host itself and doesn't depend on the URL having
    // been checked.
    EXPECT_EQ(latencyErrorOf(caught([&] { latency::socks5ConnectRequest(longHost); })), LatencyError::of(C::invalidTestURL));
    // One letter fewer gives 255, the longest name that fits: 5 bytes up to the length, 255 for
    // the name and 2 for the port make 262.
    longHost.host.pop_back();
    EXPECT_EQ(latency::socks5ConnectRequest(longHost).size(), 5u + 255 + 2);
}

// The request the test server reads through a SOCKS5 proxy: escapes as written, so an escaped CR LF
// adds no header line, and no query.
TEST(LatencyExchange, TheTestServerReadsThePathAsWrittenWithoutTheQuery) {
    std::string request;
    TcpPeer proxy([&](int fd) {
        if (!acceptSOCKS(fd) || !readUntil(fd, "\r\n\r\n", &request)) return;
        // The closing head rules out a reuse round, so `request` holds the first request and isn't
        // followed by another. It is filled before this reply is sent, and the exchange needs the
        // reply to finish, so the test reads it after the handler has written it.
        sendText(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        holdOpen(fd);
    });
    socksExchange(proxy.port(), Clock::system(), "gopher://test.example/a%0d%0aX-Injected:%201?q=%0d%0a");
    // Compared whole, so an added header, a changed order or a decoded escape fails here. The
    // first request asks for keep-alive; the reuse round asks for close.
    EXPECT_EQ(request, "HEAD /a%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: test.example\r\nUser-Agent: Muvelo\r\n"
                       "Connection: keep-alive\r\n\r\n");
}

TEST(LatencyExchange, EveryErrorHasItsReason) {
    using R = LatencyFailure::Reason;
    struct Case {
        std::exception_ptr error;
        R reason;
    };
    // Several errors share a reason: a bad port and a bad URL are both the user's test URL, and a
    // proxy without a usable method counts as having refused. A change in this mapping changes the
    // sentence the user reads, not just a label.
    const Case cases[] = {
        {std::make_exception_ptr(LatencyError::malformedProxyResponse("x")), R::malformedResponse},
        {std::make_exception_ptr(LatencyError::socks5Rejected(5)), R::proxyRejected},
        {std::make_exception_ptr(LatencyError::linkFailed("reset")), R::unreachable},
        {std::make_exception_ptr(LatencyError::of(C::invalidTestURL)), R::invalidTestURL},
        {std::make_exception_ptr(LatencyError::of(C::invalidTargetPort)), R::invalidTestURL},
        {std::make_exception_ptr(LatencyError::of(C::authenticationRequired)), R::authenticationRequired},
        {std::make_exception_ptr(LatencyError::of(C::authenticationRejected)), R::authenticationRejected},
        {std::make_exception_ptr(LatencyError::of(C::noSupportedAuthMethod)), R::proxyRejected},
        {std::make_exception_ptr(LatencyError::of(C::noReply)), R::malformedResponse},
        {std::make_exception_ptr(LatencyError::of(C::readTimedOut)), R::timedOut},
        {std::make_exception_ptr(LatencyError::of(C::credentialsTooLong)), R::other},
        // A reset or a broken pipe on an open connection: the far end hung up, which no address fixes.
        {latency::mappedNetworkError(platform::net::NWError::posix(ECONNRESET)), R::malformedResponse},
        {latency::mappedNetworkError(platform::net::NWError::posix(EPIPE)), R::malformedResponse},
        {latency::mappedNetworkError(platform::net::NWError::posix(EHOSTUNREACH)), R::unreachable},
        {latency::mappedNetworkError(platform::net::NWError::tls(-9999)), R::unreachable},
    };
    for (const Case& c : cases) EXPECT_EQ(LatencyFailure::classify(c.error, "the proxy").reason, c.reason);
    // The payload takes part in equality. Without that, the handshake cases could not tell one
    // rejection code or message from another.
    EXPECT_NE(LatencyError::malformedProxyResponse("a"), LatencyError::malformedProxyResponse("b"));
    EXPECT_NE(LatencyError::socks5Rejected(1), LatencyError::socks5Rejected(2));
    // Rounds to the nearest millisecond, with halves going away from zero: 1.5 ms becomes 2, one
    // nanosecond less becomes 1, and -1.5 ms becomes -2.
    EXPECT_EQ(ExchangeLatencyProbe::milliseconds(1'500'000ns), 2);
    EXPECT_EQ(ExchangeLatencyProbe::milliseconds(1'499'999ns), 1);
    EXPECT_EQ(ExchangeLatencyProbe::milliseconds(-1'500'000ns), -2);
}

TEST(LatencyFailureTexts, EveryReasonHasItsOwnTextAndGRPCDetailsAreExact) {
    using R = ConnectionLogDTO::FailureReason;
    // A set, so two reasons with the same text collapse into one entry and the count after the
    // loop comes up short.
    std::set<std::string_view> texts;
    // Walks the enumeration by number from 0 to its last value. A reason added after that one has
    // to become the new bound, or its text and translation go unchecked.
    for (int i = 0; i <= int(R::udpRelayFailedWithoutFallback); ++i) {
        const std::string_view text = explanation(R(i));
        EXPECT_FALSE(text.empty()) << i;
        texts.insert(text);
        // A text without a translation comes back unchanged, so equality with the English is the
        // sign of a missing entry.
        const QString chinese = AppLanguage::localized(text, AppLanguage::simplifiedChinese);
        EXPECT_NE(chinese.toStdString(), std::string(text)) << "no Chinese text for " << text;
    }
    EXPECT_EQ(texts.size(), 26u);
    EXPECT_EQ(explanation(R::proxyRealityNotAuthenticated),
              "REALITY authentication failed. Check the public key, short ID and server name, and that this computer's clock is correct.");
    struct Case {
        GRPCError error;
        std::string detail;
    };
    // An HTTP status and a gRPC status are worded differently, because the first means that no
    // gRPC reply was read. A server's message follows after a colon, and an empty one leaves no
    // colon behind. Code 99 has no name, so the number is kept beside a general phrase.
    const Case cases[] = {
        {GRPCError::httpStatus(503), "gRPC: HTTP 503"},
        {GRPCError::notGRPC(std::nullopt), "gRPC: the reply is untyped, not application/grpc"},
        {GRPCError::notGRPC("text/html"), "gRPC: the reply is text/html, not application/grpc"},
        {GRPCError::status(16, ""), "Unauthenticated (gRPC status 16)"},
        {GRPCError::status(16, "no"), "Unauthenticated (gRPC status 16): no"},
        {GRPCError::status(14, ""), "Unavailable (gRPC status 14)"},
        {GRPCError::status(99, ""), "Unassigned status (gRPC status 99)"},
        {GRPCError::malformedMessage("a varint cut short"), "gRPC: a varint cut short"},
        {GRPCError::missingStatus(), "gRPC: the call ended without a status"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(latencyDetail(c.error), c.detail);
        // The detail has to come out the same when the error passes through `classify`, which is
        // the way a failed test reports it.
        EXPECT_EQ(LatencyFailure::classify(std::make_exception_ptr(c.error), "the proxy").technicalDetail, c.detail);
    }
}

// The codes of a SOCKS5 reply and a gRPC status are named in the interface language chosen when the test
// failed, the code beside the words; a server's own message stays as it came.
TEST(LatencyExchange, ProtocolCodesInTheDetailReadInTheInterfaceLanguage) {
    const auto chineseOf = [](const char* key) { return AppLanguage::localized(key, AppLanguage::simplifiedChinese); };
    // The stored choice is shared state that outlives this test, so it is switched just for the
    // two calls that build the texts and put back before anything is compared. The expected
    // strings name their language explicitly and don't depend on it.
    AppLanguage::setStoredChoice("zh-Hans");
    const std::string socks = socks5ReplyDetail(5);
    const std::string grpc = latencyDetail(GRPCError::status(14, "upstream down"));
    AppLanguage::setStoredChoice("system");
    EXPECT_EQ(QString::fromStdString(socks), chineseOf("%1 (SOCKS5 reply code %2)").arg(chineseOf("Connection refused")).arg(5));
    EXPECT_EQ(QString::fromStdString(grpc),
              chineseOf("%1 (gRPC status %2)").arg(chineseOf("Unavailable")).arg(14) + ": upstream down");
    // Every word has its Chinese, so no English is left but the protocol's name and the server's message.
    for (unsigned code = 0; code <= 9; ++code) {
        const std::string_view words = reachability::socks5ReplyWords(code);
        EXPECT_NE(chineseOf(std::string(words).c_str()), QString::fromUtf8(words.data(), qsizetype(words.size()))) << code;
    }
    // gRPC assigns 0 to 16; 17 covers the fallback in the same way.
    for (std::int64_t code = 0; code <= 17; ++code) {
        const std::string_view words = reachability::grpcStatusWords(code);
        EXPECT_NE(chineseOf(std::string(words).c_str()), QString::fromUtf8(words.data(), qsizetype(words.size()))) << code;
    }
}

// An HTTP server that answers every HEAD on a connection with 204 until the client closes.
void answerEveryHead(int fd) {
    while (readUntil(fd, "\r\n\r\n")) sendText(fd, noContent);
}

// MuveloCore as a test sees it: serving or not, and the answer it gives to a proxy test.
struct NoExtension final : FrontProxiedLatencyTests {
    bool serving = false;
    // Keeps each request in order, so a test can check both how often the core was asked and what
    // it was sent.
    std::vector<ProxyTestRequest> asked;
    // Called from `testProxy` alone. Cases that must not reach the core leave it empty, and
    // calling an empty function would throw.
    std::function<ProxyTestOutcome()> answer;
    bool outdated = false;
    bool isServing() override { return serving; }
    Readiness readiness() override {
        // Not running takes precedence: `outdated` counts only while `serving` is true.
        if (!serving) return Readiness::notRunning;
        return outdated ? Readiness::outdated : Readiness::ready;
    }
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) override {
        // The request is recorded before the answer is made, so an answer that throws still leaves
        // its request in `asked`.
        asked.push_back(std::move(request));
        co_return answer();
    }
};

// Knows a single profile, held as its own copy: changes the caller makes to its profile afterwards
// are not seen. Any other ID gives nullopt, as does every question about a direct entry.
class FixedSubjects final : public ProxyLatencySubjects {
public:
    explicit FixedSubjects(ProxyProfileDTO profile) : profile_(std::move(profile)) {}
    std::optional<ProxyProfileDTO> profile(const UUID& entry) override {
        return entry == profile_.id ? std::optional(profile_) : std::nullopt;
    }
    std::optional<DirectEntry> directEntry(const UUID&) override { return std::nullopt; }

private:
    ProxyProfileDTO profile_;
};

ProxyLatencyTester::LatencyResult measured(const ProxyProfileDTO& profile, const std::string& url,
                                           Clock& clock = Clock::system()) {
    // Subjects, extension, dialer and probe are built anew for each call and stay alive until
    // `blockOn` returns. Nothing learned in one measurement, such as encryption sessions, carries
    // over to the next.
    FixedSubjects subjects(profile);
    NoExtension extension;
    // The app's dialer holds the cache its client identities are made in.
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(std::make_shared<TLSClientIdentityCache>());
    ExchangeLatencyProbe probe(subjects, *dialer, extension,
                               std::make_shared<VLESSEncryptionSessions>(), clock);
    return blockOn(probe.measure(profile.id, url));
}

// A real peer that may answer the request with silence: once the request's own deadline has settled
// and only the reply's is armed, virtual time passes the reply's deadline. A peer that answers or
// hangs up first ends the exchange without it.
ProxyLatencyTester::LatencyResult measuredPastSilence(const ProxyProfileDTO& profile, const std::string& url) {
    // Outlives the late completions of the cancelled connection's reads.
    static platform::runtime::testing::CountingClock clock;
    const int before = clock.armed;
    auto running = std::async(std::launch::async, [&] { return measured(profile, url, clock); });
    // One deadline armed and pending would still be the request's own. Two armed with one pending
    // means that the request's has settled and the reply's is the one running; advancing earlier
    // would time out the wrong step.
    const auto replyAwaited = [&] { return clock.armed - before >= 2 && clock.manual.pendingWakes() == 1; };
    // Either outcome ends the wait: a peer that answers or hangs up finishes the exchange and
    // never reaches the state of waiting for a reply.
    EXPECT_TRUE(testsupport::eventually([&] { return running.wait_for(0s) == std::future_status::ready || replyAwaited(); }));
    // The reply's deadline lies `stepTimeout` ahead of the moment it was armed, and virtual time
    // has stood still since, so a single step of that length reaches it.
    if (running.wait_for(0s) != std::future_status::ready) clock.manual.advance(platform::runtime::Seconds(latency::stepTimeout));
    return running.get();
}

// Credentials, TLS settings and protocol options are left for the caller to fill in, so a test
// that sets none checks how their absence is handled.
ProxyProfileDTO peerProfile(ProxyType type, std::uint16_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "peer";
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    return profile;
}

TEST(LatencyExchangePeers, DanteWithAndWithoutAuthenticationGivesATime) {
    TcpPeer web(answerEveryHead, 4);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    for (bool withPassword : {false, true}) {
        SCOPED_TRACE(withPassword);
        // Leaves out this pass alone. GTEST_SKIP would end the test here and mark the pass without
        // a password, already done, as skipped as well.
        if (withPassword && !tt::privateAccountsUnavailable().empty()) {
            std::cout << "dante with a password skipped: " << tt::privateAccountsUnavailable() << "\n";
            continue;
        }
        tt::TempDir dir;
        tt::DanteServer dante(dir, withPassword);
        // No process means that the program is missing, which skips the test. A process that is
        // there but not running is a failure, caught by the next line.
        if (!dante.process) GTEST_SKIP() << "dante is not installed";
        ASSERT_TRUE(dante.running);
        ProxyProfileDTO profile = peerProfile(ProxyType::socks5, dante.port);
        if (withPassword) {
            profile.username = tt::interopUser;
            profile.password = tt::interopPassword;
        }
        const auto result = measured(profile, url);
        EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
        EXPECT_TRUE(result.latency.has_value());
        EXPECT_TRUE(result.latencyWithHandshake.has_value()) << "the kept connection gives the reuse round";
        if (withPassword) {
            // The same server and profile with another password, so the changed password is what
            // causes the refusal.
            profile.password = "wrong";
            const auto refused = measured(profile, url);
            ASSERT_TRUE(refused.failure.has_value());
            EXPECT_EQ(refused.failure->reason, LatencyFailure::Reason::authenticationRejected);
        }
    }
}

TEST(LatencyExchangePeers, EveryKindOnEveryStreamTransportIsMeasured) {
    // Goes through the full list of types, so a newly added proxy type fails here until it can be
    // measured. Just the predicate is asked; no server is started.
    for (ProxyType type : proxyTypeAllCases()) {
        SCOPED_TRACE(std::string(rawValue(type)));
        EXPECT_TRUE(latency::measures(ProxyTransportEndpoint(peerProfile(type, 1))));
    }
    for (auto transport : {ProxyStreamOptions::Transport::grpc, ProxyStreamOptions::Transport::xhttp}) {
        ProxyProfileDTO carried = peerProfile(ProxyType::vmess, 1);
        // The stream options are optional and empty by default, so they have to be created before
        // a transport can be set in them.
        carried.stream = ProxyStreamOptions{};
        carried.stream->transport = transport;
        EXPECT_TRUE(latency::measures(ProxyTransportEndpoint(carried)));
    }
}

TEST(LatencyExchangePeers, SOCKS5OverTLSThroughStunnelAndDanteGivesATime) {
    tt::TempDir dir;
    tt::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    tt::DanteServer dante(dir, false);
    if (!dante.process) GTEST_SKIP() << "dante is not installed";
    ASSERT_TRUE(dante.running);
    // stunnel ends the TLS and passes the plain SOCKS5 on to dante, whose port it needs, so dante
    // has to be up first.
    tt::StunnelServer tls(dir, dante.port, false);
    if (!tls.process) GTEST_SKIP() << "stunnel4 is not installed";
    ASSERT_TRUE(tls.running);
    TcpPeer web(answerEveryHead, 2);
    ProxyProfileDTO profile = peerProfile(ProxyType::socks5TLS, tls.port);
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    const auto result = measured(profile, "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
    EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
    EXPECT_TRUE(result.latency.has_value());
}

// A TLS server that requires a client certificate (stunnel with verifyPeer, dante behind it). Another
// certificate is refused as the client certificate, not as an unreachable server; without one no
// identity was presented, so the alert keeps its own reason and names the missing certificate; the
// right one gives a time.
TEST(LatencyExchangePeers, AServerThatRequiresAClientCertificateNamesItsRefusal) {
    tt::TempDir dir;
    tt::InteropPKI pki(dir);
    // The second set of certificates gets its own directory so that its files don't replace the
    // ones stunnel is started with. Its client certificate is well formed but unknown to that
    // server.
    tt::TempDir otherDir;
    tt::InteropPKI other(otherDir);
    ASSERT_TRUE(pki.ok && other.ok) << "openssl could not make the test certificates";
    tt::DanteServer dante(dir, false);
    if (!dante.process) GTEST_SKIP() << "dante is not installed";
    ASSERT_TRUE(dante.running);
    tt::StunnelServer tls(dir, dante.port, true);
    if (!tls.process) GTEST_SKIP() << "stunnel4 is not installed";
    ASSERT_TRUE(tls.running);
    TcpPeer web(answerEveryHead, 2);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    using R = LatencyFailure::Reason;
    struct Case {
        const char* name;
        std::optional<ProxyKeyMaterial> identity;
        // Chooses between the two outcomes: with a reason the failure is checked in full, without
        // one a time is expected.
        std::optional<R> reason;  // none: a time
        const char* detail;
    };
    for (const Case& c : {Case{"without a certificate", std::nullopt, R::unreachable, "a client certificate is required"},
                          Case{"with another certificate", other.client, R::clientCertificateRejected, "TLS alert"},
                          Case{"with the right certificate", pki.client, std::nullopt, ""}}) {
        SCOPED_TRACE(c.name);
        ProxyProfileDTO profile = peerProfile(ProxyType::socks5TLS, tls.port);
        profile.tls.serverName = "proxy.test";
        profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
        profile.tls.clientIdentity = c.identity;
        const auto result = measured(profile, url);
        const std::string detail = result.failure ? result.failure->technicalDetail.value_or("") : "";
        if (!c.reason) {
            EXPECT_FALSE(result.failure.has_value()) << detail;
            EXPECT_TRUE(result.latency.has_value());
            continue;
        }
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, *c.reason) << detail;
        // Just a part of the text is looked for, since the full detail carries more than the words
        // the case names.
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        EXPECT_EQ(result.failure->proxyType, ProxyType::socks5TLS);
        EXPECT_FALSE(result.latency.has_value());
    }
}

TEST(LatencyExchangePeers, TinyproxyGivesATimeWithItsCredentialsAndNamesWhatIsWrongWithout) {
    tt::TempDir dir;
    tt::TinyproxyServer tinyproxy(dir);
    if (!tinyproxy.process) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(tinyproxy.running);
    TcpPeer web(answerEveryHead, 3);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    struct Case {
        const char* name;
        std::optional<std::string> username, password;
        std::optional<LatencyFailure::Reason> refusal;
    };
    // A wrong password and a missing one must give different reasons, because the user has to do
    // different things: correct the credentials or enter some.
    const Case cases[] = {
        {"credentials", "alice", "s3cret", std::nullopt},
        {"wrong password", "alice", "wrong", LatencyFailure::Reason::authenticationRejected},
        {"none", std::nullopt, std::nullopt, LatencyFailure::Reason::authenticationRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProfileDTO profile = peerProfile(ProxyType::http, tinyproxy.port);
        profile.username = c.username;
        profile.password = c.password;
        const auto result = measured(profile, url);
        if (!c.refusal) {
            EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
            EXPECT_TRUE(result.latency.has_value());
            continue;
        }
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, *c.refusal);
        EXPECT_EQ(result.failure->proxyType, ProxyType::http);
    }
    // A port that was free a moment ago has no listener, so the connection itself is refused. This
    // sets an unreachable proxy apart from the refusals above, where the proxy did answer.
    const auto closed = measured(peerProfile(ProxyType::http, tt::freeTCPPort()), url);
    ASSERT_TRUE(closed.failure.has_value());
    EXPECT_EQ(closed.failure->reason, LatencyFailure::Reason::unreachable);
}

TEST(LatencyExchangePeers, SsServerGivesATimeAndAWrongPasswordNone) {
    tt::TempDir dir;
    tt::ShadowsocksLibevServer server(dir, "aes-256-gcm", "ss-latency-secret");
    if (!server.process) GTEST_SKIP() << "ss-server is not installed";
    ASSERT_TRUE(server.running);
    TcpPeer web(answerEveryHead, 2);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    ProxyProfileDTO profile = peerProfile(ProxyType::shadowsocks, server.port);
    profile.password = "ss-latency-secret";
    // The cipher has to be the one the server was started with; Shadowsocks doesn't negotiate it.
    profile.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    const auto result = measured(profile, url);
    EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
    EXPECT_TRUE(result.latency.has_value());
    // ss-server answers a stranger with silence and a close: no time, whatever the reason it names.
    profile.password = "wrong";
    // The server may keep quiet until the reply's deadline, so virtual time is used here; a normal
    // measurement could take the full wait in real time.
    EXPECT_FALSE(measuredPastSilence(profile, url).latency.has_value());
    // Refusals before any connection.
    profile.shadowsocks.reset();
    const auto noCipher = measured(profile, url);
    ASSERT_TRUE(noCipher.failure.has_value());
    EXPECT_EQ(noCipher.failure->reason, LatencyFailure::Reason::other);
    // Password and port are still set, so the missing cipher is what the detail has to name.
    EXPECT_EQ(noCipher.failure->technicalDetail.value_or("").find("the proxy has no cipher") != std::string::npos, true)
        << noCipher.failure->technicalDetail.value_or("");
}

TEST(LatencyExchangePeers, TrojanGivesATimeAndNoPasswordIsRefusedBeforeAnyConnection) {
    tt::TempDir dir;
    tt::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    TcpPeer fallback(answerEveryHead, 2);
    // The web server behind trojan is created first because its port is part of trojan's
    // configuration.
    tt::TrojanServer trojan(dir, "trojan-latency-pw", dir.file("server.crt"), dir.file("server.key"), fallback.port());
    if (!trojan.process) GTEST_SKIP() << "trojan is not installed";
    ASSERT_TRUE(trojan.running);
    TcpPeer web(answerEveryHead, 2);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    ProxyProfileDTO profile = peerProfile(ProxyType::trojan, trojan.port);
    profile.password = "trojan-latency-pw";
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    const auto result = measured(profile, url);
    EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
    EXPECT_TRUE(result.latency.has_value());
    // An absent password is not the same as a wrong one: it is reported as required, since there
    // is nothing to send.
    profile.password.reset();
    const auto refused = measured(profile, url);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->reason, LatencyFailure::Reason::authenticationRequired);
    const auto closed = measured(peerProfile(ProxyType::trojan, tt::freeTCPPort()), url);
    ASSERT_TRUE(closed.failure.has_value());
}

TEST(LatencyExchangePeers, AnUnreadablePasswordIsRefusedBeforeAnyConnection) {
    std::atomic<int> accepted{0};
    TcpPeer web([&accepted](int fd) {
        ++accepted;
        answerEveryHead(fd);
    });
    for (const ProxyType type : {ProxyType::http, ProxyType::socks5, ProxyType::trojan, ProxyType::hysteria2}) {
        // The port answers: a dial would show as a time or another failure.
        ProxyProfileDTO profile = peerProfile(type, web.port());
        // No password is set beside the flag, yet the reason must be passwordUnreadable and not
        // authenticationRequired: a password was saved, it just can't be read.
        profile.storedPasswordUnreadable = true;
        const auto result = measured(profile, "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, LatencyFailure::Reason::passwordUnreadable);
        EXPECT_EQ(result.failure->proxyType, type);
    }
    // The proxy and the test URL share this port, so a TCP connection to either would have been
    // counted.
    EXPECT_EQ(accepted.load(), 0);
}

TEST(LatencyExchangePeers, AProxyBehindAFrontProxyIsTestedByMuveloCoreAndNeverDialled) {
    std::atomic<int> accepted{0};
    TcpPeer web([&accepted](int fd) {
        ++accepted;
        answerEveryHead(fd);
    });
    ProxyProfileDTO profile = peerProfile(ProxyType::socks5, web.port());
    // The front proxy's ID belongs to no profile that `FixedSubjects` can return. Its presence is
    // what sends the measurement to the core.
    profile.frontProxyID = UUID::random();
    profile.password = "behind-front-pw";
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    FixedSubjects subjects(profile);
    NoExtension extension;
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ExchangeLatencyProbe probe(subjects, *dialer, extension,
                               std::make_shared<VLESSEncryptionSessions>(), Clock::system());
    using R = LatencyFailure::Reason;
    // Builds the core's report of a failed test. The failure of the proxy and that of its front
    // are separate fields, and either can be empty.
    auto failed = [](std::optional<ProxyGroupTestFailure> failure, std::optional<FrontProxyTestFailure> front) {
        ProxyGroupTestResult result;
        result.failure = failure;
        result.frontProxyFailure = front;
        result.detail = "from the core";
        return ProxyTestOutcome::latency(result);
    };
    struct Case {
        const char* name;
        bool serving;
        std::function<ProxyTestOutcome()> answer;
        std::optional<R> reason;
        bool outdated = false;
        // Empty stands for the shared `url`; a case sets its own just to test the URL check.
        std::string url;
    };
    // Two different numbers, so a mix-up of the time alone and the time with the handshake shows.
    ProxyGroupTestResult measuredResult;
    measuredResult.milliseconds = 42;
    measuredResult.withHandshakeMilliseconds = 80;
    // The URL case runs while the core is not serving and still expects invalidTestURL, so the URL
    // is judged before the core's state. When both failures are set, the front's wins over
    // unreachable. A transport answer to a latency question is reported as other, and the core's
    // 409 as not running.
    const Case cases[] = {
        {"not serving", false, nullptr, R::proxyNotRunning},
        {"outdated", true, nullptr, R::extensionOutdated, true},
        {"a URL the core cannot test", false, nullptr, R::invalidTestURL, false, "ftp://127.0.0.1/"},
        {"measured", true, [&] { return ProxyTestOutcome::latency(measuredResult); }, std::nullopt},
        {"front failed", true, [&] { return failed(ProxyGroupTestFailure::unreachable, FrontProxyTestFailure::failed); }, R::frontProxyFailed},
        {"front unusable", true, [&] { return failed(std::nullopt, FrontProxyTestFailure::unusable); }, R::frontProxyUnusable},
        {"credentials", true, [&] { return failed(ProxyGroupTestFailure::credentials, std::nullopt); }, R::authenticationRejected},
        {"bad reply", true, [&] { return failed(ProxyGroupTestFailure::badReply, std::nullopt); }, R::malformedResponse},
        {"transport", true, [] { return ProxyTestOutcome::transport({ProxyTransportCheckOutcome::NotReached{"x"}}); }, R::other},
        {"409", true, []() -> ProxyTestOutcome { throw IPCError::extensionError(409, "The tunnel is not running"); }, R::proxyNotRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        extension.serving = c.serving;
        extension.outdated = c.outdated;
        extension.answer = c.answer;
        // The extension is shared by the cases, so its list is emptied before each; otherwise the
        // count below would include earlier requests.
        extension.asked.clear();
        const auto result = blockOn(probe.measure(profile.id, c.url.empty() ? url : c.url));
        if (!c.reason) {
            EXPECT_FALSE(result.failure.has_value());
            EXPECT_EQ(result.latency, 42);
            EXPECT_EQ(result.latencyWithHandshake, 80);
        } else {
            ASSERT_TRUE(result.failure.has_value());
            EXPECT_EQ(result.failure->reason, *c.reason);
            EXPECT_FALSE(result.latency.has_value());
        }
        // One request if the core is serving and current, none otherwise. The 409 case counts as
        // one, because the core was asked before it threw.
        EXPECT_EQ(extension.asked.size(), c.serving && !c.outdated ? 1u : 0u);
        if (!extension.asked.empty()) {
            // The core dials in the app's place, so the password must travel with the request.
            EXPECT_EQ(extension.asked[0].proxy.password, "behind-front-pw") << "the core needs the record whole";
            EXPECT_EQ(extension.asked[0].timeout, 10.0);
            EXPECT_EQ(extension.asked[0].check, ProxyTestRequest::Check::latency(url));
        }
    }
    EXPECT_EQ(accepted.load(), 0);
}

TEST(LatencyExchangePeers, AClosedPortIsUnreachable) {
    const auto result = measured(peerProfile(ProxyType::socks5, tt::freeTCPPort()), "http://127.0.0.1/generate_204");
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->reason, LatencyFailure::Reason::unreachable);
    EXPECT_EQ(result.failure->proxyType, ProxyType::socks5);
    EXPECT_FALSE(result.latency.has_value());
}

// A server that takes the connection and then resets it was reached: it hung up on the request, and
// the sentence does not send the user to the address and port; so too in a TLS handshake (HTTPS, and
// Trojan over TLS) or an HTTP CONNECT, whose errors carry only the network error's text.
TEST(LatencyExchangePeers, AServerThatResetsAfterTheConnectHungUpWithoutReplying) {
    struct Case {
        const char* name;
        ProxyType type;
        // With false the server resets without reading; with true it first takes three bytes, so
        // the reset falls into a handshake that has already begun.
        bool readsGreeting;
    };
    for (const Case c : {Case{"at once", ProxyType::socks5, false}, Case{"after the greeting", ProxyType::socks5, true},
                         Case{"https in the TLS handshake", ProxyType::https, true},
                         Case{"vmess", ProxyType::vmess, true}, Case{"trojan", ProxyType::trojan, true},
                         Case{"shadowsocks", ProxyType::shadowsocks, true}, Case{"http in the CONNECT", ProxyType::http, true}}) {
        SCOPED_TRACE(c.name);
        TcpPeer resetting([&c](int fd) {
            if (c.readsGreeting) readBytes(fd, 3);
            // Lingering switched on with a time of zero makes the close send a reset in place of
            // an orderly end of stream. Without it these cases would test a plain hang-up.
            const ::linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        });
        ProxyProfileDTO profile = peerProfile(c.type, resetting.port());
        // VMess, Shadowsocks and Trojan get usable credentials so that the measurement reaches the
        // server and isn't refused for something missing in the profile.
        if (c.type == ProxyType::vmess) profile.password = "b831381d-6324-4d53-ad4f-8cda48b30811";
        if (c.type == ProxyType::shadowsocks) {
            profile.password = "pw";
            profile.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
        }
        if (c.type == ProxyType::trojan) profile.password = "pw";
        const auto result = measured(profile, "http://127.0.0.1/generate_204");
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, LatencyFailure::Reason::malformedResponse) << result.failure->technicalDetail.value_or("");
        // The same words for each protocol, although the reset reaches the exchange through quite
        // different errors.
        EXPECT_EQ(result.failure->technicalDetail, "the proxy closed the connection without replying");
        EXPECT_NE(result.failure->sentenceKey(), LatencyFailure::proxySentence(LatencyFailure::Reason::unreachable));
    }
}

// With a client identity presented, what the server refuses is the identity (or its credentials);
// without one the same errors keep their own reasons.
TEST(LatencyExchange, AServerRefusalOfAClientIdentityIsNamed) {
    struct RefusingDialer final : latency::ExchangeDialer {
        std::exception_ptr error;
        asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint, ProxyTransportConnection::Protocols,
                                                                         std::shared_ptr<ProxyLayerRecord>, double) override {
            // There is no `co_` keyword in this body, so it is an ordinary function: the error is
            // thrown by the call itself, before there is anything to await.
            std::rethrow_exception(error);
        }
    };
    using R = LatencyFailure::Reason;
    // Alert 42 is TLS's bad_certificate, turned here into the status the network layer would
    // report for it.
    const std::exception_ptr alert = std::make_exception_ptr(ServerTLSAlert(*ServerTLSAlert::statusByAlert(42)));
    const std::exception_ptr rejected = std::make_exception_ptr(AnyTLSError::authenticationRejected());
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool identity;
        R reason;
    };
    // The same two errors appear with and without an identity, so the identity is what changes the
    // reason. With one, an authentication refusal names both suspects, since the server doesn't
    // say which of the two it turned down.
    const Case cases[] = {
        {"an alert to an identity", alert, true, R::clientCertificateRejected},
        {"an authentication refusal with an identity", rejected, true, R::clientCertificateOrCredentialsRejected},
        {"an alert without an identity", alert, false, R::unreachable},
        {"an authentication refusal without an identity", rejected, false, R::authenticationRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProfileDTO profile = peerProfile(ProxyType::https, 443);
        // Empty key material is enough, because the dialer never starts a handshake. The assertion
        // below makes sure that it counts as an identity.
        if (c.identity) profile.tls.clientIdentity = ProxyKeyMaterial{};
        ASSERT_EQ(ProxyTransportEndpoint(profile).presentsClientIdentity(), c.identity);
        FixedSubjects subjects(profile);
        NoExtension extension;
        RefusingDialer dialer;
        dialer.error = c.error;
        ExchangeLatencyProbe probe(subjects, dialer, extension, std::make_shared<VLESSEncryptionSessions>(), Clock::system());
        const auto result = blockOn(probe.measure(profile.id, "http://127.0.0.1/generate_204"));
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->reason, c.reason);
        EXPECT_EQ(result.failure->proxyType, ProxyType::https);
        // Naming the refusal changes the reason but keeps the error's own text as the detail.
        if (c.identity) EXPECT_EQ(result.failure->technicalDetail, readableErrorText(c.error));
    }
}

TEST(LatencyExchangePeers, V2RayVMessAndVLESSGiveATimeAndAWrongUserIDFails) {
    const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const std::string wrong = "0b2e7f1a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    TcpPeer web(answerEveryHead, 8);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    struct Case {
        const char* protocol;
        std::string settings;
        ProxyType type;
        // Decides twice: it is the reason expected for the wrong ID, and it selects whether that
        // measurement runs in virtual or in real time.
        LatencyFailure::Reason refusal;
    };
    const Case cases[] = {
        {"vmess", "{\"clients\": [{\"id\": \"" + id + "\", \"alterId\": 0}]}", ProxyType::vmess, LatencyFailure::Reason::timedOut},
        {"vless", "{\"clients\": [{\"id\": \"" + id + "\"}], \"decryption\": \"none\"}", ProxyType::vless,
         LatencyFailure::Reason::malformedResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        tt::TempDir dir;
        tt::V2RayServer v2ray(dir, c.protocol, c.settings);
        if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed";
        ASSERT_TRUE(v2ray.running);
        ProxyProfileDTO profile = peerProfile(c.type, v2ray.port);
        profile.password = id;
        const auto result = measured(profile, url);
        EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
        EXPECT_TRUE(result.latency.has_value());
        // The ID is well formed, so it gets past the checks on the profile and is turned down by
        // the server itself.
        profile.password = wrong;
        // Virtual time would overtake VLESS's hang-up: only the silent refusal is waited out.
        const auto refused = c.refusal == LatencyFailure::Reason::timedOut ? measuredPastSilence(profile, url)
                                                                           : measured(profile, url);
        ASSERT_TRUE(refused.failure.has_value());
        // v2ray holds a VMess connection of an unknown user open in silence, and closes a VLESS one.
        EXPECT_EQ(refused.failure->reason, c.refusal);
        EXPECT_FALSE(refused.latency.has_value());
    }
}

} // namespace
} // namespace muvelo
